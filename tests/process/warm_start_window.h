// The window the warm-start probe scans (600-dpi pixels) and its resolution.
#pragma once

#include <cstdint>

namespace kt::test {

struct WarmStartWindow {
    uint16_t left, top, width, height;
};
constexpr WarmStartWindow kWarmStartWindow{1200, 1200, 1200, 240};
constexpr uint16_t kWarmStartDpi = 300;

}  // namespace kt::test
