// `ktscan serve`.
#pragma once

namespace ktscan_serve {

int RunServe(int argc, char** argv);

}  // namespace ktscan_serve
