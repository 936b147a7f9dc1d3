// Test controls: the trace and its queries, read overrides, buttons, and every fault at
// exactly the transaction asked for.
#include <gtest/gtest.h>

#include "sim/model_constants.h"
#include "sim_host.h"

namespace {

using ktsim::Fault;
using ktsim::Reaction;
using simtest::SimHost;

// Exercises the controls that tests use to steer and observe the simulated scanner: the trace and
// its queries, overridden reads, buttons and injected faults. Each test sends transactions through
// its own SimHost and compares the answers with what the control promised. Faults are tied to a
// transaction number, to a count of uses, or stay until ClearFaults. The image faults need
// LitCapture first, which sets up light and gamma with the carriage standing still; PlaneMean then
// restarts the capture for every measurement, so the means can be compared.
TEST(Trace, RecordsEveryTransactionWithTimeAddressDirectionAndBytes) {
    SimHost h;
    h.WriteReg(0x26, 0x15);
    h.Write(0x30, {0x00});
    h.WriteReg(0x31, 0x17);
    h.WriteReg(0x32, 0x05);
    h.WriteReg(0x33, 0x00);
    h.ReadReg(0x02);
    ktsim::TraceView t = h.scanner.Trace();
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(t[0].index, 0u);
    EXPECT_EQ(t[5].index, 5u);
    EXPECT_EQ(t[5].direction, ktsim::Direction::Read);
    EXPECT_EQ(t[5].address, 0x02);
    EXPECT_EQ(t[5].requested, 1);
    EXPECT_EQ(t[5].answered, 1u);
    EXPECT_LT(t[0].time_us, t[1].time_us) << "each transaction costs bus time";
    EXPECT_TRUE(t.FindWrites({{0x26, 0x15}, {0x30, 0x00}, {0x31, 0x17}}).has_value());
    // A run is a start address and the bytes for the addresses that follow it; it is found
    // although the four registers were written by separate messages.
    EXPECT_TRUE(t.FindWriteRun(0x30, {0x00, 0x17, 0x05, 0x00}).has_value());
    // The same run with a different last byte must not match.
    EXPECT_FALSE(t.FindWriteRun(0x30, {0x00, 0x17, 0x05, 0x01}).has_value());
    EXPECT_EQ(t.WritesTo(0x31), (std::vector<uint8_t>{0x17}));
    EXPECT_EQ(t.ReadsOf(0x02), 1u);
    // The given index is included: transactions 4 and 5.
    EXPECT_EQ(t.Since(4).size(), 2u);
    EXPECT_NE(t.Dump().find("W 26 15"), std::string::npos);
    h.scanner.ClearTrace();
    EXPECT_EQ(h.scanner.Trace().size(), 0u);
    EXPECT_EQ(h.scanner.TransactionCount(), 6u) << "numbering goes on after a clear";
}

// A polling loop is stored once with a count; the trace still shows every read on its own.
TEST(Trace, RepeatedIdenticalPollsAreCountedAndShownOneByOne) {
    SimHost h;
    h.WriteReg(0x26, 0x15);
    for (int i = 0; i < 5; ++i) h.ReadReg(0x07);
    h.ReadReg(0x02);
    h.ReadReg(0x07);  // not a repeat of the one before
    ktsim::TraceView t = h.scanner.Trace();
    // One write, five polls, the read of 0x02 and the last read of 0x07.
    ASSERT_EQ(t.size(), 8u);
    for (size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t[i].index, i);
    EXPECT_EQ(t.ReadsOf(0x07), 6u);
    EXPECT_EQ(t.ReadsOf(0x02), 1u);
    for (size_t i = 1; i < t.size(); ++i) EXPECT_LE(t[i - 1].time_us, t[i].time_us);
    // Index 3 lies inside the run of five polls (1 to 5), so the view has to begin in the middle
    // of a counted entry. What remains is 3 to 7.
    EXPECT_EQ(t.Since(3).size(), 5u);
}

// Without a trace nothing is kept, and a polling loop still lets device time run ahead to the
// next event (the repeat is noticed without the trace).
TEST(Trace, OffKeepsNothingAndPollingStillSkipsToTheNextEvent) {
    ktsim::ScannerConfig config;
    // A limit of 0 turns the trace off.
    config.trace_limit = 0;
    SimHost h(config);
    h.LoadPowerUpTable();
    h.Write16(0x48, 500);
    h.WriteReg(0x07, 0x01);  // a move away from home: its end is the next event
    h.ReadReg(0x07);
    // Clears what the first poll may have left, so a value found below was set by the repeated
    // one.
    h.clock.hint = UINT64_MAX;
    h.ReadReg(0x07);
    EXPECT_NE(h.clock.hint, UINT64_MAX) << "the repeated poll named the next event";
    EXPECT_EQ(h.scanner.Trace().size(), 0u);
}

TEST(Trace, RejectsMalformedMessagesAndRecordsWhy) {
    SimHost h;
    std::vector<uint8_t> reply;
    // A message is a direction byte, an address and a two-byte count, high byte first, followed by
    // the data of a write. The second case announces two bytes but carries one; the third
    // announces 0x3D = 61, one above the largest write.
    struct Case {
        std::vector<uint8_t> message;
        const char* why;
    } cases[] = {
        {{0x00, 0x26}, "shorter"},
        {{0x00, 0x26, 0x00, 0x02, 0x15}, "differs"},
        {{0x00, 0x26, 0x00, 0x3D}, "1..60"},
        {{0x01, 0x02, 0x00, 0x00}, "0 bytes"},
        {{0x07, 0x02, 0x00, 0x01}, "unknown"},
    };
    // A rejected message leaves the connection usable: the reaction is Continue, not Close.
    for (const auto& c : cases) EXPECT_EQ(h.Send(c.message, &reply), Reaction::Continue);
    ktsim::TraceView t = h.scanner.Trace();
    ASSERT_EQ(t.size(), std::size(cases));
    for (size_t i = 0; i < t.size(); ++i) {
        EXPECT_EQ(t[i].direction, ktsim::Direction::Invalid);
        // Trace entries and cases are in the same order, so the index pairs each error text with
        // its message.
        EXPECT_NE(t[i].error.find(cases[i].why), std::string::npos) << t[i].error;
    }
    EXPECT_EQ(h.ReadReg(0x26), 0x00) << "nothing reached the register";
}

TEST(Overrides, ValueSequenceAndTimed) {
    SimHost h;
    h.scanner.OverrideRead(0x69, 0x0B);
    EXPECT_EQ(h.ReadReg(0x69), 0x0B);
    EXPECT_EQ(h.ReadReg(0x69), 0x0B);
    h.scanner.ClearOverride(0x69);
    // With the override gone the chip's own value shows again.
    EXPECT_EQ(h.ReadReg(0x69), 0x03);

    // Each read uses up one value; after the third the chip answers.
    h.scanner.OverrideReadSequence(0x01, {3, 3, 1});
    EXPECT_EQ(h.ReadReg(0x01), 3);
    EXPECT_EQ(h.ReadReg(0x01), 3);
    EXPECT_EQ(h.ReadReg(0x01), 1);
    EXPECT_EQ(h.ReadReg(0x01), 0) << "the chip answers again";

    // Taken right before the override, with no transaction between them, so 60000 ms later is
    // exactly t + 60,000,000 us.
    const uint64_t t = h.clock.now;
    h.scanner.OverrideReadFor(0x07, 0x20, 60000);
    EXPECT_EQ(h.ReadReg(0x07), 0x20);
    EXPECT_EQ(h.ReadReg(0x07), 0x20);  // polled again: now the clock may run on
    EXPECT_EQ(h.clock.hint, t + 60'000'000) << "the answer holds until the override ends";
    h.FastForward();
    EXPECT_EQ(h.ReadReg(0x07), 0x00);
}

TEST(Buttons, PressReleaseAndPressFor) {
    SimHost h;
    h.scanner.Press(ktsim::Button::First);
    // Bits 2 to 4 hold the three buttons: 0x04, 0x08 and 0x10. First and third together read 0x14.
    EXPECT_EQ(h.ReadReg(0x02) & 0x1C, 0x04);
    h.scanner.Press(ktsim::Button::Third);
    EXPECT_EQ(h.ReadReg(0x02) & 0x1C, 0x14);
    h.scanner.Release(ktsim::Button::First);
    h.scanner.Release(ktsim::Button::Third);
    EXPECT_EQ(h.ReadReg(0x02) & 0x1C, 0x00);
    h.scanner.PressFor(ktsim::Button::Second, 1500);
    EXPECT_EQ(h.ReadReg(0x02) & 0x1C, 0x08);
    // 1499 ms is just inside the 1500 ms press; the 2 ms that follow take the clock past its end.
    h.Sleep(1499);
    EXPECT_EQ(h.ReadReg(0x02) & 0x1C, 0x08);
    h.Sleep(2);
    EXPECT_EQ(h.ReadReg(0x02) & 0x1C, 0x00);
}

// Each transaction-keyed fault: transactions before `at` are normal, transaction `at` is not.
struct LinkFaultCase {
    const char* name;
    Fault fault;
    Reaction at_reaction;
    size_t answered;  // bytes answered by the faulty read
};

class LinkFaults : public ::testing::TestWithParam<LinkFaultCase> {};

TEST_P(LinkFaults, AppearExactlyAtTheTransactionAskedFor) {
    const auto& c = GetParam();
    SimHost h;
    h.WriteReg(0x73, 0x5A);
    // The count is also the number of the next transaction, so five normal reads come first. After
    // the one write above it is 1, which puts the fault at 6, behind reads 1 to 5.
    const uint64_t at = h.scanner.TransactionCount() + 5;
    // The parameter is const and shared, so the transaction number is set on a copy.
    Fault f = c.fault;
    f.at = at;
    h.scanner.InjectFault(f);
    std::vector<uint8_t> reply;
    const std::vector<uint8_t> read = {0x01, 0x73, 0x00, 0x04};
    while (h.scanner.TransactionCount() < at)
        ASSERT_EQ(h.Send(read, &reply), Reaction::Continue) << "before the fault";
    // Four bytes read from one register address repeat the same register, and the last read before
    // the fault is still normal.
    EXPECT_EQ(reply, (std::vector<uint8_t>(4, 0x5A)));
    EXPECT_EQ(h.Send(read, &reply), c.at_reaction);
    EXPECT_EQ(reply.size(), c.answered);
    if (c.at_reaction == Reaction::NoAnswer) {
        EXPECT_TRUE(h.clock.silent);
    }
}

// The transaction number 0 given here has no effect, since the test sets its own.
Fault Wrong() { return Fault::WrongRegister(0x73, 0x01, 0, 1); }

INSTANTIATE_TEST_SUITE_P(
    All, LinkFaults,
    ::testing::Values(LinkFaultCase{"disconnect", Fault::Disconnect(), Reaction::Close, 0},
                      LinkFaultCase{"silence", Fault::Silence(), Reaction::NoAnswer, 0},
                      LinkFaultCase{"shortRead", Fault::ShortRead(3), Reaction::Continue, 3},
                      LinkFaultCase{"wrongRegister", Wrong(), Reaction::Continue, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Faults, SilenceForACountThenAnswersAgain) {
    SimHost h;
    // The count of 2 covers the write and the read that follow; the third transaction is answered.
    h.scanner.InjectFault(Fault::Silence(Fault::kNow, 2));
    h.WriteReg(0x73, 0x11);  // swallowed
    EXPECT_TRUE(h.ReadOnce(0x73, 1).empty());
    EXPECT_TRUE(h.clock.silent);
    EXPECT_EQ(h.ReadReg(0x73), 0x00) << "the silenced write never arrived";
    EXPECT_FALSE(h.clock.silent);
}

TEST(Faults, WrongRegisterValueComesBackXoredOnlyAsOftenAsAsked) {
    SimHost h;
    h.WriteReg(0x21, 0xAD);
    // 0xAD with bit 4 flipped is 0xBD. The read of 0x20 in between does not use up the count, so
    // the next read of 0x21 is still wrong and the one after it is right.
    h.scanner.InjectFault(Fault::WrongRegister(0x21, 0x10, Fault::kNow, 2));
    EXPECT_EQ(h.ReadReg(0x21), 0xBD);
    EXPECT_EQ(h.ReadReg(0x20), 0x00) << "other registers are fine";
    EXPECT_EQ(h.ReadReg(0x21), 0xBD);
    EXPECT_EQ(h.ReadReg(0x21), 0xAD);
}

TEST(Faults, WrongMemoryByte) {
    SimHost h;
    h.WriteReg(0x03, 0x06);  // bank 1 gamma
    h.WriteReg(0x04, 0);
    h.WriteReg(0x05, 0);
    h.Write(0x06, std::vector<uint8_t>(4096, 0xAA));
    // Bank 1, memory 2, offset 4095: the same bank and memory that 0x06 selected above (1 * 4 +
    // 2).
    h.scanner.InjectFault(Fault::WrongMemoryByte(1, 2, 4095));
    h.WriteReg(0x04, 0x40);
    h.WriteReg(0x05, 0);
    std::vector<uint8_t> back = h.Read(0x06, 4096);
    // Exactly one byte may differ, and it is the last one, with its lowest bit flipped.
    EXPECT_EQ(std::count(back.begin(), back.end(), 0xAA), 4095);
    EXPECT_EQ(back[4095], 0xAB);
}

// Sets neither window nor mode, so the capture runs on the power-up table's values. As in the
// other captures, the move has to end before the start.
void StartCaptureOnGlass(SimHost& h) {
    h.LoadPowerUpTable();
    ASSERT_TRUE(h.FindHome());
    h.Write16(0x4A, 500);
    h.WriteReg(0x07, 0x05);
    ASSERT_TRUE(h.WaitIdle());
    h.WriteReg(0x07, 0x03);
}

TEST(Faults, DataStopsAtTheTransactionAskedFor) {
    SimHost h;
    StartCaptureOnGlass(h);
    h.Sleep(100);
    const uint8_t before = h.ReadReg(0x01);
    ASSERT_GT(before, 1);
    // The next transaction still runs normally; the fault belongs to the one after it. Sleep sends
    // nothing, so these are the two reads of 0x01 below.
    h.scanner.InjectFault(Fault::DataStops(h.scanner.TransactionCount() + 1));
    h.Sleep(100);
    const uint8_t at = h.ReadReg(0x01);  // still before the fault: more data
    EXPECT_GT(at, before);
    h.Sleep(100);
    const uint8_t stopped = h.ReadReg(0x01);  // the fault's transaction
    EXPECT_GT(stopped, at) << "lines made before it are there";
    h.Sleep(1000);
    EXPECT_EQ(h.ReadReg(0x01), stopped) << "no more lines";
    EXPECT_EQ(h.ReadReg(0x07), 0x03) << "the capture still shows as running";
}

TEST(Faults, CarriageThatNeverReachesHome) {
    SimHost h;
    h.LoadPowerUpTable();
    h.scanner.InjectFault(Fault::HomeNeverReached());
    EXPECT_FALSE(h.FindHome());
    EXPECT_EQ(h.ReadReg(0x07), 0x02) << "the move home never ends";
}

TEST(Faults, CarriageThatNeverLeavesHome) {
    SimHost h;
    h.LoadPowerUpTable();
    h.scanner.InjectFault(Fault::HomeNeverLeft());
    EXPECT_FALSE(h.FindHome());
}

TEST(Faults, JammedCarriageStaysPut) {
    SimHost h;
    h.LoadPowerUpTable();
    const int64_t pos = h.scanner.CarriagePosition();
    h.scanner.InjectFault(Fault::CarriageJammed());
    h.Write16(0x4A, 100);
    h.WriteReg(0x07, 0x05);
    // A jammed move does not finish by itself, so this wait ends by its timeout.
    EXPECT_FALSE(h.WaitIdle(1000));
    EXPECT_EQ(h.scanner.CarriagePosition(), pos);
}

// Mean of a capture's plane `plane` at 300 dpi, 8 bit.
double PlaneMean(SimHost& h, int plane) {
    // Stopping and starting again empties the buffer, so the line read next was made under the
    // faults and lights set now.
    h.WriteReg(0x07, 0x00);
    h.WriteReg(0x07, 0x03);
    std::vector<uint8_t> d = h.ReadImage(3 * 2554);
    double s = 0;
    // Planes follow each other, 2554 bytes apart; the last two bytes of each are not samples and
    // stay out of the mean.
    for (int i = 0; i < 2552; ++i) s += d[plane * 2554 + i];
    return s / 2552;
}

// Prepares a capture whose planes can be compared between runs. The identity gamma keeps the mean
// proportional to the 12-bit signal.
void LitCapture(SimHost& h) {
    h.LoadPowerUpTable();
    std::vector<uint8_t> ramp(4096);
    for (int i = 0; i < 4096; ++i) ramp[i] = static_cast<uint8_t>(i >> 4);
    for (uint8_t b = 0; b < 3; ++b) {
        h.WriteReg(0x03, static_cast<uint8_t>(b * 4 + 2));
        h.WriteReg(0x04, 0);
        h.WriteReg(0x05, 0);
        h.Write(0x06, ramp);
    }
    ASSERT_TRUE(h.FindHome());
    h.Write16(0x4A, 500);
    h.WriteReg(0x07, 0x05);
    ASSERT_TRUE(h.WaitIdle());
    h.WriteReg(0x29, 2);
    // Bit 4 is clear, so the carriage stays where it is and repeated captures look at the same
    // spot.
    h.WriteReg(0x45, 0x03);
    for (int l = 0; l < 3; ++l) {
        h.Write16(static_cast<uint8_t>(0x2C + 4 * l), 23);
        h.Write16(static_cast<uint8_t>(0x2E + 4 * l), 1280);
    }
}

TEST(Faults, DarkLampDarkensOnlyItsLight) {
    SimHost h;
    LitCapture(h);
    const double green = PlaneMean(h, 1), red = PlaneMean(h, 0);
    // The light's number matches the plane's: light 1 is plane 1, green here.
    h.scanner.InjectFault(Fault::DarkLamp(1));
    EXPECT_LT(PlaneMean(h, 1), 20.0);
    EXPECT_GT(green, 100.0);
    EXPECT_NEAR(PlaneMean(h, 0), red, 1.0);
    h.scanner.ClearFaults();
    EXPECT_NEAR(PlaneMean(h, 1), green, 1.0);
}

TEST(Faults, DimLightScalesOnlyItsLightsSignal) {
    SimHost h;
    LitCapture(h);
    const double red = PlaneMean(h, 0), green = PlaneMean(h, 1);
    h.WriteReg(0x29, 0);  // lights off: what is left is the dark level
    // The dark level has to be subtracted because dimming scales the light's share of the signal,
    // not the whole value.
    const double dark = PlaneMean(h, 1);
    h.WriteReg(0x29, 2);
    h.scanner.InjectFault(Fault::DimLight(1, 0.5));
    const double dimmed = PlaneMean(h, 1);
    EXPECT_GT(green - dark, 100.0);
    // With green at 200 and dark at 10, for example, half the signal is 95, and 5.7 either way is
    // accepted.
    EXPECT_NEAR(dimmed - dark, (green - dark) * 0.5, (green - dark) * 0.03);
    EXPECT_NEAR(PlaneMean(h, 0), red, 1.0);
    h.scanner.ClearFaults();
    EXPECT_NEAR(PlaneMean(h, 1), green, 1.0);
}

TEST(Faults, BrightDarkRaisesEveryPixelsDarkLevel) {
    SimHost h;
    LitCapture(h);
    h.WriteReg(0x29, 0);  // lights off
    double before[3], after[3];
    for (int p = 0; p < 3; ++p) before[p] = PlaneMean(h, p);
    // The value is on the 16-bit scale: 2560 / 256 = 10.
    h.scanner.InjectFault(Fault::BrightDark(2560));  // 10 steps of the 8-bit scale
    for (int p = 0; p < 3; ++p) after[p] = PlaneMean(h, p);
    for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE(p);
        // The front end's gain (1 or more) applies to the raised level as to the rest.
        EXPECT_GE(after[p] - before[p], 9.5);
        // Leaves room for a gain of up to about 2; the lower bound is for a gain of 1.
        EXPECT_LE(after[p] - before[p], 10.5 * 2);
    }
    h.scanner.ClearFaults();
    EXPECT_NEAR(PlaneMean(h, 1), before[1], 0.5);
}

TEST(Faults, DeadPixelsSeeNothing) {
    SimHost h;
    LitCapture(h);
    // The fault counts sensor pixels at 600 dpi and the window starts at 75. Offsets 200 and 201
    // merge into output pixel 100, so both have to be dead for it to go dark, and its neighbours
    // stay bright.
    h.scanner.InjectFault(Fault::DeadPixels({75 + 200, 75 + 201}));  // 300-dpi pixel 100
    h.WriteReg(0x07, 0x03);
    std::vector<uint8_t> d = h.ReadImage(3 * 2554);
    EXPECT_LT(d[100], 20);
    EXPECT_GT(d[99], 100);
    EXPECT_GT(d[101], 100);
}

}  // namespace
