// Images the tools wrote, read back (PNM here; PNG and TIFF in run_tool.cpp, which needs the
// POSIX system). Portable: the Windows tests use it too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli_test {

// An image read back from a file, 8-bit samples (1-bit images expanded to 0 / 255).
struct Picture {
    uint32_t width = 0, height = 0;
    int channels = 0;
    int bit_depth = 0;
    double x_dpi = 0, y_dpi = 0;
    std::vector<uint8_t> pixels;
    std::string error;
};

Picture ReadPnm(const std::string& path);

}  // namespace cli_test
