// The dark level test: lamp-off lines at 600 dpi with 16-bit samples while the front-end offset
// rises from 0 until the red minimum reaches the floor; that capture's maximum must stay below
// the ceiling.
#include <array>
#include <span>
#include <utility>

#include "control/capture.h"
#include "control/carriage.h"
#include "control/lamps.h"
#include "control/motor_level.h"
#include "control/register_table.h"
#include "diag/level_limits.h"
#include "diag/scanner_test.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "platform/memory.h"
#include "setup/motor_timing.h"

namespace kt {
namespace {

constexpr uint16_t kDarkResolution = 600;
constexpr uint8_t kDarkScanMode = 0x38;  // 600 dpi, 16-bit samples

// The buffer limit for one dark line L: k lines fit in 320 KiB, m image blocks of 1024 bytes
// hold k lines, and the chip's threshold is half of that plus 2.
constexpr uint32_t kDarkLimitLines = 327680 / kDarkLineBytes - 1;
constexpr uint32_t kDarkLimitBlocks = kDarkLineBytes * kDarkLimitLines / 1024 + 1;
constexpr uint8_t kDarkBufferLimit = kDarkLimitBlocks / 2 + 2;
static_assert(kDarkLimitLines == 9 && kDarkLimitBlocks == 270 && kDarkBufferLimit == 137);

// Front end for dark lines: offsets 0, minimal gain, registers 0x3E..0x42.
constexpr std::array<std::pair<uint8_t, uint8_t>, 11> kDarkFrontEnd = {{
    {reg::FrontEndOffsetBase, 0x00},
    {reg::FrontEndOffsetBase + 1, 0x00},
    {reg::FrontEndOffsetBase + 2, 0x00},
    {reg::FrontEndGainBase, 0x01},
    {reg::FrontEndGainBase + 1, 0x01},
    {reg::FrontEndGainBase + 2, 0x01},
    {reg::TestBase, 0x00},
    {reg::TestBase + 1, 0x00},
    {reg::TestBase + 2, 0x40},
    {reg::TestBase + 3, 0x00},
    {reg::PixelProcessing, 0x21},
}};

Result WriteAll(std::span<const std::pair<uint8_t, uint8_t>> writes) {
    for (auto [r, v] : writes)
        if (Result e = WriteReg(r, v)) return e;
    return Ok;
}

Result WriteOffsets(uint8_t offset) {
    for (uint8_t c = 0; c < 3; ++c)
        if (Result r = WriteReg(static_cast<uint8_t>(reg::FrontEndOffsetBase + c), offset))
            return r;
    return Ok;
}

// The motor entries of the register set at their 600-dpi values (also kept as scan values),
// written to the chip in this order.
Result ProgramDarkMotor() {
    const MotorTimingResult t = MotorTiming(kDarkResolution);
    const uint8_t period_high = static_cast<uint8_t>(t.stepPeriod >> 8);
    const uint8_t period_low = static_cast<uint8_t>(t.stepPeriod);
    const std::array<std::pair<uint8_t, uint8_t>, 11> motor = {{
        {reg::StepPeriodHigh, period_high},
        {reg::StepPeriodLow, period_low},
        {reg::MovePeriodHigh, period_high},
        {reg::MovePeriodLow, period_low},
        {reg::MoveDistanceHigh, 0},
        {reg::MoveDistanceLow, 0},
        {reg::BufferLimit, kDarkBufferLimit},
        {reg::ScanEnable, 1},
        {reg::MotorSetting, 0},
        {reg::PhaseHigh, static_cast<uint8_t>(t.phase >> 8)},
        {reg::PhaseLow, static_cast<uint8_t>(t.phase)},
    }};
    // The chip gets the values themselves, so an unbuilt register set changes nothing here.
    for (auto [r, v] : motor) SetScanValue(r, v);
    return WriteAll(motor);
}

Result PrepareDarkCapture(uint8_t& saved_control) {
    if (Result r = StopOperation()) return r;
    if (Result r = WriteReg(reg::MoveDivider, 10)) return r;
    if (Result r = WriteReg(reg::ScanMode, kDarkScanMode)) return r;
    for (uint8_t r = reg::SensorStartHigh; r <= reg::WindowEndLow; ++r)
        if (Result e = WriteReg(r, kRegisterTableA[r])) return e;
    if (Result r = WriteReg(reg::ChannelMode, kLampChannelMode)) return r;
    if (Result r = WriteReg(reg::LightSelect, 0x00)) return r;
    if (Result r = SetLampsIdle()) return r;
    if (Result r = WriteAll(kDarkFrontEnd)) return r;
    if (Result r = ReadReg(reg::CaptureControl, saved_control)) return r;
    const uint8_t still = static_cast<uint8_t>(saved_control & ~bits::CaptureMotor);
    if (Result r = WriteReg(reg::CaptureControl, still)) return r;
    if (Result r = ProgramDarkMotor()) return r;
    if (Result r = WriteReg(reg::MotorLevel, kRestingMotorLevel)) return r;
    if (Result r = LoadIdentityGamma()) return r;
    return WriteReg(reg::LightSelect, 0x02);
}

}  // namespace

Result DarkLevelTest() {
    uint8_t saved_control = 0;
    if (Result r = PrepareDarkCapture(saved_control)) return r;
    platform::Buffer line = platform::AllocateArray(kDarkBufferBytes);
    if (!line) return ErrNoMemory;

    SampleRange range{};
    bool reached = false;
    for (uint8_t offset = 0, capture = 0; capture < kDarkCaptures; ++capture) {
        if (Result r = WriteReg(reg::Command, cmd::Capture)) return r;
        if (Result r = ReadImageData(line.get(), kDarkLineBytes)) return r;
        if (Result r = WriteReg(reg::Command, cmd::Stop)) return r;
        range = RedPlaneRange(line.get());
        if (range.min >= kDarkFloor) {
            reached = true;
            break;
        }
        ++offset;
        if (Result r = WriteOffsets(offset)) return r;
    }

    if (Result r = WriteReg(reg::CaptureControl, saved_control)) return r;
    if (Result r = WriteReg(reg::MotorLevel, 0x33)) return r;
    line.reset();
    // After 20 captures that never reached the floor the test fails with ErrLevelTest.
    return DarkVerdict(reached, range.max);
}

}  // namespace kt
