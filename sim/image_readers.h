// Readers of the document file formats. Each returns false and says why in `error`.
#pragma once

#include <string>

#include "document.h"

namespace ktsim {

// The largest document accepted, in pixels per side (a sheet well beyond the glass).
constexpr int kMaxDocumentSide = 20000;

bool ReadPng(const std::string& path, Image* rgb, std::string* error);
bool ReadPnm(const std::string& path, Image* image, std::string* error);

}  // namespace ktsim
