// The white level test: 8 lines of the white reference strip at 600 dpi, 8-bit, under the
// calibrated light windows; every channel's average line minimum must reach the floor.
#include "control/capture.h"
#include "control/carriage.h"
#include "control/lamps.h"
#include "control/motor_level.h"
#include "diag/level_limits.h"
#include "diag/scanner_test.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "platform/memory.h"

namespace kt {
namespace {

constexpr uint32_t kWhiteBytes = kWhiteLines * kWhiteLineBytes;
// Buffer limit: the capture's 1 KiB blocks of 16 lines, halved, plus 1.
constexpr uint8_t kWhiteBufferLimit = kWhiteLineBytes * 16 / 1024 / 2 + 1;
static_assert(kWhiteBufferLimit == 120);
constexpr uint8_t kLightWindowBytes = 12;  // registers 0x2C..0x37

Result CaptureWhite(uint8_t* lines, uint8_t& saved_control) {
    if (Result r = WriteReg(reg::MotorLevel, kRestingMotorLevel)) return r;
    if (Result r = ReadReg(reg::CaptureControl, saved_control)) return r;
    const uint8_t still = static_cast<uint8_t>(saved_control & ~bits::CaptureMotor);
    if (Result r = WriteReg(reg::CaptureControl, still)) return r;
    if (Result r = WriteReg(reg::LightSelect, 0x00)) return r;
    if (Result r = WriteReg(reg::BufferLimit, kWhiteBufferLimit)) return r;
    if (Result r = WriteReg(reg::ScanMode, ScanModeValue(600, 8))) return r;
    if (Result r = WriteReg(reg::PixelProcessing, 0x20)) return r;
    if (Result r = WriteReg(reg::ChannelMode, kLampChannelMode)) return r;
    if (Result r = LoadIdentityGamma()) return r;
    for (uint8_t i = 0; i < kLightWindowBytes; ++i) {
        const uint8_t r = static_cast<uint8_t>(reg::LightWindowBase + i);
        if (Result e = WriteReg(r, CalibrationValueOf(r))) return e;
    }
    if (Result r = WriteReg(reg::LightSelect, 0x02)) return r;
    // Only bit 4 of the saved value: the motor runs during the capture if it did before.
    const uint8_t motor = static_cast<uint8_t>(saved_control & bits::CaptureMotor);
    if (Result r = WriteReg(reg::CaptureControl, motor)) return r;
    if (Result r = WriteReg(reg::Command, cmd::Stop)) return r;
    if (Result r = WriteReg(reg::Command, cmd::Capture)) return r;
    if (Result r = ReadImageData(lines, kWhiteBytes)) return r;
    if (Result r = WriteReg(reg::Command, cmd::Stop)) return r;
    if (Result r = SetLampsIdle()) return r;
    return WhiteVerdict(WhiteMinimumAverages(lines));
}

Result FinishWhite(uint8_t saved_control) {
    if (Result r = WriteReg(reg::CaptureControl, saved_control)) return r;
    if (Result r = WriteReg(reg::MotorLevel, kRestingMotorLevel)) return r;
    if (Result r = WriteReg(reg::MoveDivider, 10)) return r;
    if (Result r = SetMovePeriod(MovePeriod(1, 10))) return r;
    if (Result r = ReturnHome()) return r;
    return WaitMotorIdle();
}

}  // namespace

Result WhiteLevelTest() {
    Result r = ErrNoMemory;
    uint8_t saved_control = 0;
    {
        platform::Buffer lines = platform::AllocateArray(kWhiteBytes);
        if (lines) r = CaptureWhite(lines.get(), saved_control);
    }  // the buffer is released before the carriage goes home
    if (r == Ok) r = FinishWhite(saved_control);
    // Whatever failed, the lights are not left selected; the first failure is reported.
    if (r) (void)WriteReg(reg::LightSelect, 0x00);
    return r;
}

}  // namespace kt
