// The level test of TestScanner on the virtual scanner: dark lines at home, white lines on the
// reference strip, and every saved register written back whatever the outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "diag/scanner_test.h"
#include "ktscan/ktscan.h"
#include "link/registers.h"
#include "platform/memory.h"
#include "sim/model_constants.h"
#include "state/shared_state.h"
#include "virtual_scanner.h"

namespace kt {
namespace {

using ktsim::Fault;
using ktsim::RegWrite;

// The registers the level test saves: 0x03..0x5E except 0x07, 0x28, 0x59, 0x5A, 0x5B.
std::vector<uint8_t> SavedRegisters() {
    std::vector<uint8_t> regs;
    for (unsigned r = 0x03; r <= 0x5E; ++r)
        if (r != 0x07 && r != 0x28 && (r < 0x59 || r > 0x5B)) regs.push_back(uint8_t(r));
    return regs;
}

class SignalLevelTest : public test::VirtualScannerTest {
  protected:
    void SetUp() override {
        test::VirtualScannerTest::SetUp();
        ASSERT_EQ(InitializeScanner(), 1) << Process().LastError.load();
    }
    std::map<uint8_t, uint8_t> ChipRegisters() {
        Trace();
        std::map<uint8_t, uint8_t> m;
        for (uint8_t r : SavedRegisters()) m[r] = Sim().Register(r);
        return m;
    }
    size_t Captures(const ktsim::TraceView& t) {
        auto w = t.WritesTo(0x07);
        return size_t(std::count(w.begin(), w.end(), 0x03));
    }
};

struct LevelCase {
    std::string name;
    std::function<void(ktsim::VirtualScanner&)> fault;
    int32_t result;
    uint32_t last_error;
    size_t captures;  // one dark capture, then one white capture if the dark level passed
};

TEST_F(SignalLevelTest, PassesOnAHealthyScannerAndFailsOnBadLevelsAlwaysRestoring) {
    const std::vector<LevelCase> cases = {
        {"healthy", [](ktsim::VirtualScanner&) {}, 1, 0, 2},
        // Every image byte with bit 6 flipped: the dark samples come out far above 13824.
        {"too-bright dark level",
         [](ktsim::VirtualScanner& s) { s.InjectFault(Fault::WrongRegister(0x00, 0x40)); }, 0,
         ErrLevelTest, 1},
        {"green light dark", [](ktsim::VirtualScanner& s) { s.InjectFault(Fault::DarkLamp(1)); }, 0,
         ErrLevelTest, 2},
        // Between a healthy level and the limits: a raised dark level below the 13824 ceiling
        // and a dimmed light whose line minima stay above 89 pass; beyond them the test fails
        // (the healthy levels reach the ceiling at about 10500 raw units more dark signal, the
        // floor below half the green light).
        {"dark level 6000 higher",
         [](ktsim::VirtualScanner& s) { s.InjectFault(Fault::BrightDark(6000)); }, 1, 0, 2},
        {"dark level 12000 higher",
         [](ktsim::VirtualScanner& s) { s.InjectFault(Fault::BrightDark(12000)); }, 0, ErrLevelTest,
         1},
        {"green light at 60 %",
         [](ktsim::VirtualScanner& s) { s.InjectFault(Fault::DimLight(1, 0.6)); }, 1, 0, 2},
        {"green light at 40 %",
         [](ktsim::VirtualScanner& s) { s.InjectFault(Fault::DimLight(1, 0.4)); }, 0, ErrLevelTest,
         2},
        {"red light at 40 %",
         [](ktsim::VirtualScanner& s) { s.InjectFault(Fault::DimLight(0, 0.4)); }, 0, ErrLevelTest,
         2},
        // Whichever buffer the dark test allocates first, nothing is captured.
        {"allocation fails", [](ktsim::VirtualScanner&) { platform::FailAllocationAfter(1); }, 0,
         ErrNoMemory, 0},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ScanPlan& plan = Shared().scan.setup.plan;
        plan.ChipXResolution = 300;
        plan.ChipMode = 2;
        const auto before = ChipRegisters();
        const uint64_t start = Sim().TransactionCount();
        const int64_t live = platform::LiveAllocations();
        c.fault(Sim());
        Process().LastError.store(0);
        EXPECT_EQ(TestScanner(5, 0, 0, 0), c.result);
        EXPECT_EQ(Process().LastError.load(), c.last_error);
        platform::FailAllocationAfter(0);
        EXPECT_EQ(platform::LiveAllocations(), live);
        EXPECT_EQ(ChipRegisters(), before);
        EXPECT_EQ(plan.ChipXResolution, 300);
        EXPECT_EQ(plan.ChipMode, 2);

        auto trace = Trace().Since(start);
        EXPECT_EQ(Captures(trace), c.captures);
        // The saved registers were read first and written back last, in ascending order.
        std::vector<RegWrite> writes = trace.Writes();
        const std::vector<uint8_t> saved = SavedRegisters();
        ASSERT_GE(writes.size(), saved.size());
        for (size_t i = 0; i < saved.size(); ++i) {
            const RegWrite& w = writes[writes.size() - saved.size() + i];
            EXPECT_EQ(w.address, saved[i]);
            EXPECT_EQ(w.value, before.at(saved[i])) << int(saved[i]);
        }
        for (size_t i = 0; i < saved.size(); ++i) {
            EXPECT_EQ(trace[i].direction, ktsim::Direction::Read);
            EXPECT_EQ(trace[i].address, saved[i]);
        }
        if (c.result == 1) {
            EXPECT_LT(Sim().CarriagePosition(), ktsim::model::kHomeSensorEnd);
            // The white capture: buffer limit 120, 600 dpi 8-bit, the calibrated windows.
            EXPECT_TRUE(trace.FindWrites({{0x4E, 120}}));
            EXPECT_TRUE(trace.FindWrites({{0x09, 0x18}, {0x42, 0x20}, {0x26, 0x15}}));
            EXPECT_TRUE(
                trace.FindWriteRun(0x2C, {CalibrationValueOf(0x2C), CalibrationValueOf(0x2D),
                                          CalibrationValueOf(0x2E), CalibrationValueOf(0x2F)}));
        }
    }
}

TEST_F(SignalLevelTest, DarkTestRaisesTheOffsetForTwentyCapturesThenFails) {
    Sim().OverrideRead(0x00, 0x00);  // every dark sample 0: the floor is never reached
    const uint64_t start = Sim().TransactionCount();
    EXPECT_EQ(DarkLevelTest(), ErrLevelTest);
    auto trace = Trace().Since(start);
    EXPECT_EQ(Captures(trace), 20u);
    std::vector<uint8_t> offsets = {0x00};  // the front end's start value, then 1 per capture
    for (uint8_t i = 1; i <= 20; ++i) offsets.push_back(i);
    EXPECT_EQ(trace.WritesTo(0x38), offsets);
    EXPECT_EQ(trace.WritesTo(0x3A), offsets);
    // The motor entries at their 600-dpi values, kept in the register set and written in order.
    const uint8_t ph = ScanValueOf(0x46), pl = ScanValueOf(0x47);
    EXPECT_TRUE(trace.FindWrites({{0x46, ph},
                                  {0x47, pl},
                                  {0x48, ph},
                                  {0x49, pl},
                                  {0x4A, 0},
                                  {0x4B, 0},
                                  {0x4E, 137},
                                  {0x4F, 1},
                                  {0x50, 0},
                                  {0x52, ScanValueOf(0x52)},
                                  {0x53, ScanValueOf(0x53)}}));
    EXPECT_EQ(ScanValueOf(0x4E), 137);
    EXPECT_NE((ph << 8) | pl, 0);
    // It ends by restoring register 0x45 and the motor level.
    std::vector<RegWrite> w = trace.Writes();
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w[w.size() - 2].address, 0x45);
    EXPECT_EQ(w.back(), (RegWrite{0x57, 0x33}));
    // 16-bit samples at 600 dpi: register 0x09 = 0x38.
    EXPECT_TRUE(trace.FindWrites({{0x08, 10}, {0x09, 0x38}}));
}

}  // namespace
}  // namespace kt
