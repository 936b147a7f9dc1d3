// The scanner's icon for clients (a flatbed drawn in a PNG), made once at start.
#pragma once

#include <string>

namespace ktscan_serve {

std::string ScannerIconPng();

}  // namespace ktscan_serve
