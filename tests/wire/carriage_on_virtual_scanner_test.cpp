// The carriage primitives against the virtual scanner: homing from anywhere, the 60 s limits of
// the waits reached on virtual time, and a stop that waits only as long as the chip takes.
#include <gtest/gtest.h>

#include <algorithm>

#include "control/carriage.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "platform/clock.h"
#include "virtual_scanner.h"

namespace kt {
namespace {

class CarriageOnVirtualScanner : public test::VirtualScannerTest {
  protected:
    void SetUp() override {
        test::VirtualScannerTest::SetUp();
        ASSERT_EQ(SetMovePeriod(MovePeriod(0, kPowerUpDivider)), Ok);  // the slow period
    }
    bool AtHome() {
        uint8_t s = 0;
        return ReadReg(reg::Status, s) == Ok && (s & bits::HomeSensor);
    }
    // Drives the carriage `distance` 1/1200 inch away from home and waits for it to stop.
    void MoveAway(uint16_t distance) {
        ASSERT_EQ(WriteReg(reg::MoveDistanceHigh, distance >> 8), Ok);
        ASSERT_EQ(WriteReg(reg::MoveDistanceLow, distance & 0xFF), Ok);
        ASSERT_EQ(WriteReg(reg::Command, cmd::MoveDistance), Ok);
        ASSERT_EQ(WaitMotorIdle(), Ok);
    }
};

struct WaitCase {
    const char* name;
    uint8_t command_reads;
    Result wait, wait_alt;
};

TEST_F(CarriageOnVirtualScanner, WaitsGiveUpAfterSixtySecondsByWhatStayedSet) {
    const WaitCase cases[] = {
        {"abort bit only", 0x20, Ok, Ok},
        {"test bit only", 0x10, Ok, Ok},
        {"move towards home", 0x02, ErrMotorTimeout, ErrMotorStopTimeout},
        {"capture", 0x03, ErrMotorTimeout, ErrMotorStopTimeout},
    };
    for (const WaitCase& c : cases) {
        Sim().OverrideRead(reg::Command, c.command_reads);
        // The limit is counted in whole ticks of the tick count, as the wait counts it.
        uint32_t t0 = platform::TickCount();
        EXPECT_EQ(WaitMotorIdle(), c.wait) << c.name;
        EXPECT_GE(platform::TickCount() - t0, 60'000u) << c.name;
        EXPECT_EQ(WaitMotorIdleAlt(), c.wait_alt) << c.name;
        Sim().ClearOverride(reg::Command);
    }
    // An idle chip is seen at once.
    uint64_t t0 = platform::NowMicros();
    EXPECT_EQ(WaitMotorIdle(), Ok);
    EXPECT_LT(platform::NowMicros() - t0, 1'000'000u);
}

struct StopCase {
    const char* name;
    bool moving;              // a move is running when the stop is written
    uint32_t abort_ms;        // the command register reads the abort bit this long after the stop
    uint64_t min_us, max_us;  // the virtual time the stop takes
};

TEST_F(CarriageOnVirtualScanner, StopWaitsUntilTheChipReportsItsOperationEndedAtMostTenMs) {
    const StopCase cases[] = {
        {"idle chip", false, 0, 0, 1'000},
        {"running move", true, 0, 0, 1'000},
        {"abort still winding down", false, 4, 4'000, 6'000},
    };
    for (const StopCase& c : cases) {
        if (c.moving) {
            ASSERT_EQ(WriteReg(reg::MoveDistanceHigh, 0x10), Ok);
            ASSERT_EQ(WriteReg(reg::MoveDistanceLow, 0x00), Ok);
            ASSERT_EQ(WriteReg(reg::Command, cmd::MoveDistance), Ok);
        }
        if (c.abort_ms) Sim().OverrideReadFor(reg::Command, 0x20, c.abort_ms);
        const size_t first = Trace().size();
        const uint64_t t0 = platform::NowMicros();
        EXPECT_EQ(StopOperation(), Ok) << c.name;
        const uint64_t took = platform::NowMicros() - t0;
        EXPECT_GE(took, c.min_us) << c.name;
        EXPECT_LT(took, c.max_us) << c.name;
        // The stop is written first, then the command register is watched.
        const ktsim::TraceView since = Trace().Since(first);
        EXPECT_EQ(since.WritesTo(reg::Command), std::vector<uint8_t>{cmd::Stop}) << c.name;
        EXPECT_GE(since.ReadsOf(reg::Command), 1u) << c.name;
        Sim().ClearOverride(reg::Command);
        uint8_t v = 0xFF;
        ASSERT_EQ(ReadReg(reg::Command, v), Ok);
        EXPECT_EQ(v, 0) << c.name;  // the move was stopped
    }
}

TEST_F(CarriageOnVirtualScanner, FindHomeFromHomeAndFromAfarEndsJustOffTheSensor) {
    ASSERT_EQ(FindHome(), Ok);
    int64_t parked = Sim().CarriagePosition();
    EXPECT_FALSE(AtHome());
    size_t first = Trace().size();
    MoveAway(3000);
    EXPECT_GT(Sim().CarriagePosition(), parked);
    ASSERT_EQ(FindHome(), Ok);
    EXPECT_NEAR(static_cast<double>(Sim().CarriagePosition()), static_cast<double>(parked), 4.0);
    // From afar the carriage went towards home first, then stepped off the sensor.
    std::vector<uint8_t> commands = Trace().Since(first).WritesTo(reg::Command);
    auto towards = std::find(commands.begin(), commands.end(), cmd::MoveHome);
    ASSERT_NE(towards, commands.end());
    EXPECT_NE(std::find(towards, commands.end(), cmd::MoveAway), commands.end());
}

TEST_F(CarriageOnVirtualScanner, FindHomeTimesOutWhenTheSensorNeverChanges) {
    MoveAway(2000);
    Sim().InjectFault(ktsim::Fault::HomeNeverReached());
    uint64_t t0 = platform::NowMicros();
    EXPECT_EQ(FindHome(), ErrMotorTimeout);
    EXPECT_GE(platform::NowMicros() - t0, 60'000'000u);
    // It did not reach the sensor: the homing move is left running.
    std::vector<uint8_t> commands = Trace().WritesTo(reg::Command);
    EXPECT_EQ(commands.back(), cmd::MoveHome);

    Sim().ClearFaults();
    ASSERT_EQ(StopOperation(), Ok);
    ASSERT_EQ(WaitMotorIdle(), Ok);
    Sim().InjectFault(ktsim::Fault::HomeNeverLeft());
    t0 = platform::NowMicros();
    EXPECT_EQ(FindHome(), ErrMotorTimeout);
    EXPECT_GE(platform::NowMicros() - t0, 60'000'000u);
    // It failed to leave the sensor: the motor is stopped.
    EXPECT_EQ(Trace().WritesTo(reg::Command).back(), cmd::Stop);
}

}  // namespace
}  // namespace kt
