/*
 * Finds the white strip by brightness in captured colour lines and sets the full-line pixel
 * window.
 */
#include <algorithm>

#include "calib/exposure_calibration.h"
#include "calib/light_calibration.h"
#include "control/capture.h"
#include "control/control_state.h"
#include "link/register_map.h"
#include "link/registers.h"

namespace kt {

// Each division truncates: 250 x 224 / 255 gives 219, and 219 x 63 / 100 gives 137.
uint8_t StripThreshold(uint8_t green_level) {
    // The strip's edge counts once the green maximum reaches 63 % of 224/255 of the level.
    return static_cast<uint8_t>(green_level * 224u / 255u * 63u / 100u);
}

Result LocateReferenceStrip(ControlScanState& control, const uint8_t* lines, uint32_t count) {
    const uint8_t t = StripThreshold(GreenLevel());
    for (uint32_t i = 0; i < count; ++i) {
        // Green is the second plane of a line, hence one plane is skipped.
        const uint8_t* green =
            lines + size_t{i} * kColourCalibrationLineBytes + kCalibrationPlaneBytes;
        if (*std::max_element(green, green + kCalibrationSamples) >= t) {
            control.StripOffset = control.ScanOriginOffset =
                static_cast<uint16_t>(kStepsPerCalibrationLine * i);
            return Ok;
        }
    }
    return ErrStripNotFound;
}

// The bytes form 0x004B = 75 and 0x143B = 5179.
Result SetFullLineWindow() {
    if (Result r = WriteReg(reg::WindowStartHigh, 0x00)) return r;
    if (Result r = WriteReg(reg::WindowStartLow, 0x4B)) return r;
    if (Result r = WriteReg(reg::WindowEndHigh, 0x14)) return r;
    return WriteReg(reg::WindowEndLow, 0x3B);
}

}  // namespace kt
