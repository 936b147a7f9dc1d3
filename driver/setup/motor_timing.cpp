#include "setup/motor_timing.h"

#include <cmath>

#include "link/register_map.h"
#include "link/registers.h"
#include "setup/scan_plan.h"

namespace kt {
namespace {

// A two-bit phase field, with both bits set standing for 8 on the later chip revision.
int32_t PhaseField(uint8_t v, bool revised) { return (revised && v == 3) ? 8 : v; }

}  // namespace

Result ReadChipRevision() {
    uint8_t v = 0;
    if (Result r = ReadReg(reg::ChipRevision, v)) return r;
    SharedSetup().ChipRevisionFlag = (v & 0x07) == 3 ? 0 : 1;
    return Ok;
}

MotorTimingResult MotorTiming(uint16_t yResolution) {
    const int32_t Lp = ShadowOf(reg::LinePeriodHigh) * 256 + ShadowOf(reg::LinePeriodLow);
    const uint8_t r0a = ShadowOf(reg::TimingA);
    const int32_t a = (r0a >> 2) & 3, b = r0a & 3;
    const int32_t eh = ShadowOf(reg::TimingE) >> 4, el = ShadowOf(reg::TimingE) & 0x0F;
    const int32_t d = (ShadowOf(reg::TimingD) >> 7) & 1;
    const int32_t s = ShadowOf(reg::ChannelMode) & 0x07;
    const int32_t c = (ShadowOf(reg::TimingB) >> 3) & 3;
    const int32_t m = ShadowOf(reg::TimingF) & 0x7F;

    (void)ReadChipRevision();  // a failed read keeps the previous flag
    const bool revised = SharedSetup().ChipRevisionFlag != 0;
    const uint8_t r51 = ShadowOf(reg::MotorControl);
    const int32_t p = PhaseField((r51 >> 4) & 3, revised);
    const int32_t q = PhaseField((r51 >> 6) & 3, revised);
    const int32_t r = revised ? ShadowOf(reg::MotorSetting) : (ShadowOf(reg::MotorSetting) & 0x3F);

    constexpr int32_t kClockFactor[4] = {2, 3, 4, 6};
    const int32_t f = b == 0 ? 1 : kClockFactor[a];
    const int32_t k = (s == 1 || s == 5) ? 3 : 1;  // three colour lines per scan line
    int32_t e;
    if (c != 0) {
        e = c == 2 ? 3 : 1;
    } else {
        // u is 1 when the divider m is set; with m = 0 it is taken as 0 (no table produces
        // c = d = m = 0; only a host writing registers 0x0B, 0x0D and 0x19 could).
        const int32_t u = m != 0 ? 1 : 0;
        e = (d + 1) * (el + 2 * eh + 1) + (1 - d) * u;
    }

    uint16_t lineClocks = static_cast<uint16_t>(k * (Lp + f * (e + 3 - d)));
    if (m == 0) {
        if (c == 0) lineClocks = static_cast<uint16_t>(lineClocks + k);
    } else {
        int32_t h, z;
        if (s != 0) {
            const int32_t g = (m + 1) / 2 + 7;
            h = (g + 8 * Lp + 8 * e + 4) / (8 * m) + 1;
            z = (((8 * m * h) % 65536) - g) % 8;
        } else {
            const int32_t g = (m + 1) / 2 + 23;
            h = (g + 24 * Lp + 24 * e + 12) / (24 * m) + 1;
            z = (((24 * m * h) % 65536) - g) % 24;
        }
        lineClocks = static_cast<uint16_t>(k * (e + Lp + h + 4 + (z == 0 ? 1 : 0)));
    }

    double q_step = m != 0 ? double(lineClocks) * yResolution * (m + 1) / (double(m) * 4800.0)
                           : double(lineClocks) * yResolution / 4800.0;
    const uint16_t stepPeriod = static_cast<uint16_t>(std::floor(q_step + 0.5));
    // A line of zero clocks (only from host-written registers) gives phase 0 instead of a
    // division by zero.
    uint16_t phase = 0;
    if (lineClocks != 0) {
        const uint32_t turn = (4u * uint32_t(4 * p + 2 * q + r) * stepPeriod) % lineClocks;
        phase = static_cast<uint16_t>(lineClocks - turn);
    }
    return {stepPeriod, phase, lineClocks};
}

uint8_t MotorLevelKey(uint8_t mode, uint16_t yResolution) {
    uint8_t row = mode == 2 ? 1 : mode == 4 ? 2 : 0;
    uint8_t column = 0;
    switch (yResolution) {
        case 150:
            column = 1;
            break;
        case 300:
            column = 2;
            break;
        case 600:
            column = 3;
            break;
        case 1200:
            column = 4;
            break;
        case 2400:
            column = 5;
            break;
        default:
            column = 0;
            break;
    }
    return static_cast<uint8_t>(row * 16 + column);
}

Result LoadScanValues() {
    for (const RegisterSetEntry& e : RegisterSetEntries())
        if (Result r = WriteReg(e.reg, e.scan_value)) return r;
    return Ok;
}

Result LoadCalibrationValues() {
    for (const RegisterSetEntry& e : RegisterSetEntries())
        if (Result r = WriteReg(e.reg, e.calibration_value)) return r;
    return Ok;
}

}  // namespace kt
