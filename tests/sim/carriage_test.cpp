// Carriage mechanics: moves arrive where and when the move period and divider say, the home
// sensor, homing, the far end, and motion during captures.
#include <gtest/gtest.h>

#include <cmath>

#include "sim/model_constants.h"
#include "sim_host.h"

namespace {

using simtest::SimHost;
namespace model = ktsim::model;

struct MoveCase {
    uint8_t divider;
    uint16_t period;
    uint16_t distance;  // 1/1200 inch
};

class MoveByDistance : public ::testing::TestWithParam<MoveCase> {};

TEST_P(MoveByDistance, ArrivesWhereAndWhenThePeriodSays) {
    const MoveCase& c = GetParam();
    SimHost h;
    h.LoadPowerUpTable();
    ASSERT_TRUE(h.FindHome());
    const int64_t from = h.scanner.CarriagePosition();
    h.WriteReg(0x08, c.divider);
    h.Write16(0x48, c.period);
    h.Write16(0x4A, c.distance);
    h.WriteReg(0x07, 0x05);
    const uint64_t t0 = h.scanner.Trace().All().back().time_us;
    const int64_t steps = c.distance * model::kStepsPerUnit;
    const double step_us = c.period * (c.divider + 2) / 12.0;
    const uint64_t arrival = t0 + static_cast<uint64_t>(std::ceil(steps * step_us));
    // Just before the arrival the move still runs, one step short at most.
    h.clock.now = arrival - static_cast<uint64_t>(step_us) - 1;
    EXPECT_EQ(h.ReadReg(0x07), 0x05);
    EXPECT_GE(h.scanner.CarriagePosition(), from + steps - 2);
    EXPECT_LT(h.scanner.CarriagePosition(), from + steps);
    h.clock.now = arrival;
    EXPECT_EQ(h.ReadReg(0x07), 0x00);
    EXPECT_EQ(h.scanner.CarriagePosition(), from + steps);
}

INSTANTIATE_TEST_SUITE_P(Periods, MoveByDistance,
                         ::testing::Values(MoveCase{10, 500, 180},   // slow
                                           MoveCase{10, 285, 1000},  // fast
                                           MoveCase{6, 750, 228},    // slow at divider 6
                                           MoveCase{22, 250, 64},    // slow at divider 22
                                           MoveCase{0, 3000, 10}));

TEST(Carriage, SlowPeriodIsTheSameSpeedAtEveryDivider) {
    // The driver computes its period from the divider so the speed stays; so must the model.
    for (uint8_t d : {0, 6, 10, 22}) {
        SimHost h;
        h.LoadPowerUpTable();
        ASSERT_TRUE(h.FindHome());
        const int64_t from = h.scanner.CarriagePosition();
        h.WriteReg(0x08, d);
        h.Write16(0x48, static_cast<uint16_t>(2000 * 48 / ((d + 2) * 16)));
        h.WriteReg(0x07, 0x01);
        h.Sleep(1000);
        EXPECT_EQ(h.scanner.CarriagePosition() - from, 2000) << "divider " << int(d);
    }
}

TEST(Carriage, HomeSensorAndTheMoveHome) {
    SimHost h;
    h.LoadPowerUpTable();
    h.scanner.CarriagePosition();
    h.Write16(0x48, 500);
    h.Write16(0x4A, 200);
    h.WriteReg(0x07, 0x05);
    ASSERT_TRUE(h.WaitIdle());
    const int64_t far = h.scanner.CarriagePosition();
    EXPECT_EQ(h.ReadReg(0x02) & 1, 0);
    h.WriteReg(0x07, 0x02);
    ASSERT_TRUE(h.WaitHomeSensor(true));
    EXPECT_EQ(h.scanner.CarriagePosition(), model::kHomeSensorEnd - 1);
    EXPECT_EQ(h.ReadReg(0x07), 0x02) << "the move goes on to the stop";
    ASSERT_TRUE(h.WaitIdle());
    EXPECT_EQ(h.scanner.CarriagePosition(), 0);
    EXPECT_EQ(h.ReadReg(0x02) & 1, 1);
    EXPECT_GT(far, 800);
}

TEST(Carriage, PollingFastForwardsToTheNextEvent) {
    SimHost h;
    h.LoadPowerUpTable();
    h.Write16(0x48, 500);
    h.Write16(0x4A, 100);
    h.WriteReg(0x07, 0x05);
    // A first answer names nothing (the host may act on it at once); a poll that repeats it
    // names the arrival as the next event, and jumping there ends the move.
    EXPECT_EQ(h.ReadReg(0x07), 0x05);
    EXPECT_EQ(h.clock.hint, UINT64_MAX);
    EXPECT_EQ(h.ReadReg(0x07), 0x05);
    ASSERT_NE(h.clock.hint, UINT64_MAX);
    h.FastForward();
    EXPECT_EQ(h.ReadReg(0x07), 0x00);
    // Nothing scheduled: the repeated poll's hint says so.
    EXPECT_EQ(h.ReadReg(0x07), 0x00);
    EXPECT_EQ(h.clock.hint, UINT64_MAX);
}

TEST(Carriage, HomingLeavesTheCarriageAtTheParkedPosition) {
    SimHost h;
    h.LoadPowerUpTable();
    h.Write16(0x48, 500);
    ASSERT_TRUE(h.FindHome());
    EXPECT_NEAR(h.scanner.CarriagePosition(), model::kParkedNominal, 1);
    // From far away too.
    h.Write16(0x4A, 3000);
    h.WriteReg(0x07, 0x05);
    ASSERT_TRUE(h.WaitIdle());
    ASSERT_TRUE(h.FindHome());
    EXPECT_NEAR(h.scanner.CarriagePosition(), model::kParkedNominal, 1);
}

TEST(Carriage, MoveAwayStopsAtTheFarEnd) {
    SimHost h;
    h.LoadPowerUpTable();
    h.Write16(0x48, 285);
    h.WriteReg(0x07, 0x01);
    ASSERT_TRUE(h.WaitIdle(120000));
    EXPECT_EQ(h.scanner.CarriagePosition(), model::kFarEnd);
    EXPECT_EQ(h.ReadReg(0x03) & 0x10, 0x10) << "at the far end";
    // The far end lies beyond the 7016-row scan area.
    EXPECT_GT(model::kFarEnd, model::kGlassOrigin + 7016 * model::kStepsPerRow);
}

TEST(Carriage, FixedPositionsAreInOrder) {
    EXPECT_LT(model::kHomeSensorEnd, model::kParkedNominal);
    EXPECT_LT(model::kParkedNominal, model::kStripStart);
    EXPECT_LT(model::kStripStart, model::kStripEnd);
    EXPECT_LT(model::kStripEnd, model::kGlassOrigin);
    // The strip begins 120 units past the parked position and ends before the glass.
    EXPECT_EQ(model::kStripStart - model::kParkedNominal, 120 * model::kStepsPerUnit);
}

// The mechanics' running time counts a move from its start to its arrival, and nothing after.
TEST(Carriage, TheMechanicsTimeCountsAMoveUntilItArrives) {
    SimHost h;
    h.LoadPowerUpTable();
    ASSERT_TRUE(h.FindHome());
    h.WriteReg(0x08, 10);
    h.Write16(0x48, 285);
    h.Write16(0x4A, 1000);
    h.WriteReg(0x07, 0x05);
    const uint64_t t0 = h.scanner.Trace().All().back().time_us;
    const uint64_t looked = h.clock.now;  // the move has run since t0
    const uint64_t before = h.scanner.MechanicsUs();
    const double step_us = 285 * 12 / 12.0;
    const uint64_t arrival =
        t0 + static_cast<uint64_t>(std::ceil(1000 * model::kStepsPerUnit * step_us));
    h.clock.now = arrival + 2'000'000;  // long after
    EXPECT_NEAR(double(h.scanner.MechanicsUs() - before), double(arrival - looked), 2.0);
    EXPECT_GT(looked, t0);
}

struct CaptureMotionCase {
    const char* name;
    uint8_t channels;      // register 0x26
    uint16_t step_period;  // 0x46:0x47
    bool motor;            // bit 4 of 0x45
    int lines;
    int64_t expected_steps;
};

class CaptureMotion : public ::testing::TestWithParam<CaptureMotionCase> {};

TEST_P(CaptureMotion, CarriageAdvancesOneLinePerLineTime) {
    const auto& c = GetParam();
    SimHost h;
    h.LoadPowerUpTable();
    ASSERT_TRUE(h.FindHome());
    const int64_t from = h.scanner.CarriagePosition();
    h.Write16(0x20, 5306);
    h.WriteReg(0x26, c.channels);
    h.WriteReg(0x08, 10);
    h.Write16(0x46, c.step_period);
    h.WriteReg(0x45, c.motor ? 0x13 : 0x03);
    h.WriteReg(0x4E, 0);     // no limit
    h.WriteReg(0x09, 0x1E);  // 75 dpi, 8 bit: small lines
    h.WriteReg(0x07, 0x03);
    const uint64_t t0 = h.scanner.Trace().All().back().time_us;
    const int planes = (c.channels & 7) == 5 ? 3 : 1;
    const uint64_t line_us = static_cast<uint64_t>(planes) * 5312;  // divider 10: 1 us ticks
    h.clock.now = t0 + line_us * c.lines;
    EXPECT_EQ(h.scanner.CarriagePosition() - from, c.expected_steps);
}

INSTANTIATE_TEST_SUITE_P(
    Resolutions, CaptureMotion,
    ::testing::Values(CaptureMotionCase{"colour600", 0x15, 1992, true, 100, 800},
                      CaptureMotionCase{"colour300", 0x15, 996, true, 50, 800},
                      CaptureMotionCase{"colour1200", 0x15, 3984, true, 200, 800},
                      CaptureMotionCase{"gray600", 0x14, 664, true, 100, 800},
                      CaptureMotionCase{"gray75", 0x14, 83, true, 10, 640},
                      CaptureMotionCase{"motorOff", 0x15, 1992, false, 100, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
