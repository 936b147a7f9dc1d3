// TestScanner on the virtual scanner: the unknown-test rule, the light option, the chip test
// operation, the carriage tests with their link watch, and the level test.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "diag/scanner_test.h"
#include "ktscan/ktscan.h"
#include "link/registers.h"
#include "link/usb_link.h"
#include "sim/model_constants.h"
#include "state/shared_state.h"
#include "virtual_scanner.h"

namespace kt {
namespace {

using ktsim::Fault;
using ktsim::RegWrite;
using Writes = std::vector<RegWrite>;

class TestScannerTest : public test::VirtualScannerTest {
  protected:
    Writes WritesSince(uint64_t from) { return Trace().Since(from).Writes(); }
    size_t CommandsSince(uint64_t from, uint8_t command) {
        auto w = Trace().Since(from).WritesTo(0x07);
        return static_cast<size_t>(std::count(w.begin(), w.end(), command));
    }
    bool AtHome() { return Sim().CarriagePosition() < ktsim::model::kHomeSensorEnd; }
    void Initialize() { ASSERT_EQ(InitializeScanner(), 1) << Process().LastError.load(); }
};

TEST_F(TestScannerTest, UnknownTestsSucceedWithBadParameterAndSendNothing) {
    for (uint8_t test : {2, 3, 6, 15, 19, 255}) {
        const uint64_t start = Sim().TransactionCount();
        Process().LastError.store(0);
        EXPECT_EQ(TestScanner(test, 0x01, 0, 0), 1) << int(test);
        EXPECT_EQ(Process().LastError.load(), ErrBadParameter) << int(test);
        Trace();
        EXPECT_EQ(Sim().TransactionCount(), start) << int(test);
    }
}

TEST_F(TestScannerTest, LightTestDecodesItsOption) {
    const Writes idle = {{0x2C, 0x3F}, {0x2D, 0xFF}, {0x2E, 0x00}, {0x2F, 0x01},
                         {0x30, 0x3F}, {0x31, 0xFF}, {0x32, 0x00}, {0x33, 0x01},
                         {0x34, 0x3F}, {0x35, 0xFF}, {0x36, 0x00}, {0x37, 0x01}};
    auto on = [](uint8_t first) {
        return Writes{{0x26, 0x15},
                      {first, 0x00},
                      {uint8_t(first + 1), 0x17},
                      {uint8_t(first + 2), 0x05},
                      {uint8_t(first + 3), 0x00}};
    };
    Writes all = on(0x2C);
    for (uint8_t first : {0x30, 0x34}) {
        Writes w = on(first);
        all.insert(all.end(), w.begin() + 1, w.end());
    }
    struct Case {
        uint8_t option;
        uint32_t last_error;
        Writes writes;
    };
    const std::vector<Case> cases = {
        {0x00, 0, idle},
        {0xF0, 0, idle},      // lights idle, whatever the high bits
        {0x01, 0, on(0x30)},  // selector 0 stands for 2
        {0x31, 0, on(0x34)},
        {0x11, 0, on(0x2C)},
        {0x41, 0, all},  // selector 4 names no single light: all three
        {0x02, ErrBadParameter, {}},
        {0x3F, ErrBadParameter, {}},
    };
    for (const Case& c : cases) {
        const uint64_t start = Sim().TransactionCount();
        Process().LastError.store(0);
        EXPECT_EQ(TestScanner(1, c.option, 0, 0), 1) << int(c.option);
        EXPECT_EQ(Process().LastError.load(), c.last_error) << int(c.option);
        EXPECT_EQ(WritesSince(start), c.writes) << int(c.option);
    }
    // A failing light write is reported.
    CloseScannerDevice();
    EXPECT_EQ(TestScanner(1, 0x01, 0, 0), 0);
    EXPECT_EQ(Process().LastError.load(), ErrIo);
}

TEST_F(TestScannerTest, ChipTestOperationStartsAndStops) {
    uint64_t start = Sim().TransactionCount();
    EXPECT_EQ(TestScanner(17, 0, 0, 0), 1);
    EXPECT_EQ(WritesSince(start), (Writes{{0x57, 0x01}, {0x09, 0xC0}, {0x29, 0x00}, {0x07, 0x10}}));
    uint8_t command = 0;
    ASSERT_EQ(ReadRegister(0x07, &command), 1);
    EXPECT_EQ(command, 0x10);  // the chip runs its test operation

    start = Sim().TransactionCount();
    EXPECT_EQ(TestScanner(18, 0, 0, 0), 1);
    EXPECT_EQ(WritesSince(start), (Writes{{0x07, 0x00}}));
    ASSERT_EQ(ReadRegister(0x07, &command), 1);
    EXPECT_EQ(command, 0x00);

    // A failing write ends tests 17 and 18 with its code.
    CloseScannerDevice();
    EXPECT_EQ(TestScanner(17, 0, 0, 0), 0);
    EXPECT_EQ(Process().LastError.load(), ErrIo);
    Process().LastError.store(0);
    EXPECT_EQ(TestScanner(18, 0, 0, 0), 0);
    EXPECT_EQ(Process().LastError.load(), ErrIo);
}

TEST_F(TestScannerTest, RunsWhileAnotherCallHoldsTheGuardOrAScanIsOpen) {
    Shared().BusyCount.store(1);
    Shared().ScanOpenCount.store(1);
    const uint64_t start = Sim().TransactionCount();
    EXPECT_EQ(TestScanner(18, 0, 0, 0), 1);
    EXPECT_EQ(WritesSince(start), (Writes{{0x07, 0x00}}));
    EXPECT_EQ(Shared().BusyCount.load(), 1);  // raised and lowered again
    EXPECT_EQ(TestScanner(3, 0, 0, 0), 1);
    EXPECT_EQ(Shared().BusyCount.load(), 1);
    Shared().BusyCount.store(0);
    Shared().ScanOpenCount.store(0);
}

// ---- carriage tests ----

TEST_F(TestScannerTest, EnduranceRunsUntilTheEchoStopsEchoing) {
    Initialize();
    const bool started_home = AtHome();
    const uint64_t start = Sim().TransactionCount();
    // About 115 transactions per cycle: the echo breaks after a few hundred cycles.
    const uint64_t broken_at = start + 300 * 115;
    Sim().InjectFault(Fault::WrongRegister(0x73, 0x01, broken_at));
    Process().LastError.store(0);
    EXPECT_EQ(TestScanner(0, 0, 0, 0), 1);
    EXPECT_EQ(Process().LastError.load(), 0u);

    auto trace = Trace().Since(start);
    const size_t cycles = CommandsSince(start, 0x05);
    EXPECT_GE(cycles, 250u);
    // Every run away but the last was followed by a run home (the home check found the
    // carriage at home already when it started there).
    EXPECT_EQ(CommandsSince(start, 0x02), cycles - 1 + (started_home ? 0 : 1));
    // Each link check writes the next counter value and reads it back; the test ends at the
    // first read-back that differs, sending nothing after it.
    std::vector<uint8_t> echo_writes = trace.WritesTo(0x73);
    ASSERT_GT(echo_writes.size(), 1000u);
    for (size_t i = 1; i < echo_writes.size(); ++i)
        ASSERT_EQ(echo_writes[i], uint8_t(echo_writes[i - 1] + 1)) << i;
    const ktsim::Transaction& last = trace.All().back();
    EXPECT_EQ(last.direction, ktsim::Direction::Read);
    EXPECT_EQ(last.address, 0x73);
    ASSERT_EQ(last.bytes.size(), 1u);
    EXPECT_EQ(last.bytes[0], echo_writes.back() ^ 0x01);
    EXPECT_GE(last.index, broken_at);
    // The register table was verified and the test light windows written once, at the start.
    EXPECT_TRUE(trace.FindWriteRun(
        0x2C, {0x00, 0x14, 0x03, 0x20, 0x00, 0x14, 0x03, 0xE8, 0x00, 0x14, 0x03, 0xE8}));
    EXPECT_TRUE(trace.FindWriteRun(0x4A, {0x38, 0x1C}));
    EXPECT_TRUE(trace.FindWriteRun(0x48, {0x01, 0x1D}));  // move period 285
}

// Where a clean run of `test` after InitializeScanner does things, in transactions from its
// start. The virtual scanner and clock are deterministic, so a fresh run repeats them and a
// fault can be placed exactly.
struct Landmarks {
    uint64_t first_echo = 0;     // the first link check's write
    uint64_t last_home_run = 0;  // the last command 0x02 (the run back home)
};

class CarriageTests : public TestScannerTest {
  protected:
    Landmarks CleanRun(uint8_t test) {
        Landmarks l;
        Initialize();
        const uint64_t start = Sim().TransactionCount();
        EXPECT_EQ(TestScanner(test, 0, 0, 0), 1) << Process().LastError.load();
        const ktsim::TraceView trace = Trace().Since(start);
        for (const ktsim::Transaction& t : trace.All()) {
            if (t.direction != ktsim::Direction::Write) continue;
            if (t.address == 0x73 && l.first_echo == 0) l.first_echo = t.index - start;
            if (t.address == 0x07 && t.bytes == std::vector<uint8_t>{0x02})
                l.last_home_run = t.index - start;
        }
        EXPECT_GT(l.first_echo, 0u);
        EXPECT_GT(l.last_home_run, l.first_echo);
        TearDown();
        SetUp();
        return l;
    }
};

struct CycleFault {
    std::string name;
    uint8_t test;
    // Injects the fault given the run's start and the clean run's landmarks.
    std::function<void(ktsim::VirtualScanner&, uint64_t, const Landmarks&)> fault;
    uint32_t code;
    bool rest_level_last;  // 0x1F to 0x57 is the last write that reached the scanner (a
                           // silent chip still sees writes; a closed link none)
};

// The waits have no time-out of their own: a dead or closed link is what ends them, with its
// code. A broken echo fails the single cycles with ErrIo; a failing self-check stops test 4
// before the cycle.
TEST_F(CarriageTests, CyclesEndWithTheLinksCodeOrTheBrokenEcho) {
    using S = ktsim::VirtualScanner;
    const std::vector<CycleFault> cases = {
        {"endurance, link closed mid-run", 0,
         [](S& s, uint64_t at, const Landmarks&) { s.InjectFault(Fault::Disconnect(at + 2000)); },
         ErrIo, false},
        {"endurance, chip silent mid-run", 0,
         [](S& s, uint64_t at, const Landmarks&) { s.InjectFault(Fault::Silence(at + 2000)); },
         ErrIo, true},
        {"endurance, home never reached, then the link closes", 0,
         [](S& s, uint64_t at, const Landmarks&) {
             s.InjectFault(Fault::HomeNeverReached(at));
             s.InjectFault(Fault::Disconnect(at + 3000));
         },
         ErrIo, false},
        {"power-up cycle, echo broken", 4,
         [](S& s, uint64_t at, const Landmarks& l) {
             s.InjectFault(Fault::WrongRegister(0x73, 0x02, at + l.first_echo));
         },
         ErrIo, true},
        {"power-up cycle, link closed on the watched run away", 4,
         [](S& s, uint64_t at, const Landmarks& l) {
             s.InjectFault(Fault::Disconnect(at + l.first_echo + 30));
         },
         ErrIo, false},
        {"power-up cycle, home never reached on the unwatched run back, then the link closes", 4,
         [](S& s, uint64_t at, const Landmarks& l) {
             s.InjectFault(Fault::HomeNeverReached(at + l.last_home_run));
             s.InjectFault(Fault::Disconnect(at + l.last_home_run + 300));
         },
         ErrIo, false},
        {"power-up cycle, gamma bank wrong", 4,
         [](S& s, uint64_t, const Landmarks&) { s.InjectFault(Fault::WrongMemoryByte(2, 2, 7)); },
         ErrMemoryVerify, false},
        {"fast cycle, echo broken", 16,
         [](S& s, uint64_t at, const Landmarks& l) {
             s.InjectFault(Fault::WrongRegister(0x73, 0x01, at + l.first_echo));
         },
         ErrIo, false},
        {"fast cycle, home never reached on the run back, then the link closes", 16,
         [](S& s, uint64_t at, const Landmarks& l) {
             s.InjectFault(Fault::HomeNeverReached(at + l.last_home_run));
             s.InjectFault(Fault::Disconnect(at + l.last_home_run + 300));
         },
         ErrIo, false},
    };
    Landmarks power_up = CleanRun(4);
    Landmarks fast = CleanRun(16);
    for (const CycleFault& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Initialize();
        const uint64_t start = Sim().TransactionCount();
        c.fault(Sim(), start, c.test == 4 ? power_up : fast);
        Process().LastError.store(0);
        EXPECT_EQ(TestScanner(c.test, 0, 0, 0), 0);
        EXPECT_EQ(Process().LastError.load(), c.code);
        Writes w = WritesSince(start);
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w.back() == (RegWrite{0x57, 0x1F}), c.rest_level_last);
        if (c.code == ErrMemoryVerify) {
            EXPECT_EQ(CommandsSince(start, 0x05), 0u);  // the cycle never started
        }
    }
}

TEST_F(TestScannerTest, PowerUpCycleRedoesThePowerUpAndEndsAtHomeWithIdleBits) {
    Initialize();
    Shared().scan.control.StripOffset = 999;  // the strip location runs again
    const uint64_t start = Sim().TransactionCount();
    EXPECT_EQ(TestScanner(4, 0, 0, 0), 1) << Process().LastError.load();
    EXPECT_TRUE(AtHome());
    EXPECT_EQ(Sim().Register(0x09) & 0xC0, 0xC0);
    EXPECT_EQ(Sim().Register(0x57), 0x1F);
    EXPECT_EQ(Sim().Register(0x4A), 0x00);
    EXPECT_EQ(Sim().Register(0x4B), 0x00);
    EXPECT_EQ(Shared().scan.control.StripOffset, 120);
    // The power-up replaced the self-test's pattern with identity tone tables.
    auto bank = Sim().Memory(0, 2);
    ASSERT_EQ(bank.size(), 4096u);
    for (size_t i = 0; i < bank.size(); i += 97) EXPECT_EQ(bank[i], i >> 4) << i;
    auto trace = Trace().Since(start);
    auto windows = trace.FindWriteRun(
        0x2C, {0x00, 0x14, 0x03, 0x20, 0x00, 0x14, 0x03, 0xE8, 0x00, 0x14, 0x03, 0xE8});
    ASSERT_TRUE(windows);
    // After the preparation: one run away by the test distance.
    Writes w = trace.Writes();
    EXPECT_EQ(std::count(w.begin() + *windows, w.end(), RegWrite{0x07, 0x05}), 1);
    EXPECT_FALSE(trace.WritesTo(0x73).empty());  // the link was watched
}

TEST_F(TestScannerTest, FastCycleMovesOnceAtTheFastPeriodAndEndsAtHome) {
    Initialize();
    const uint64_t start = Sim().TransactionCount();
    EXPECT_EQ(TestScanner(16, 0, 0, 0), 1) << Process().LastError.load();
    EXPECT_TRUE(AtHome());
    EXPECT_EQ(Sim().Register(0x09) & 0xC0, 0xC0);
    EXPECT_EQ(Sim().Register(0x57), 0x1F);
    auto trace = Trace().Since(start);
    EXPECT_EQ(CommandsSince(start, 0x05), 1u);
    EXPECT_TRUE(trace.FindWriteRun(0x48, {0x00, 0xCB}));               // 203
    EXPECT_EQ(trace.ReadsOf(0x21), 0u);                                // no register table
    EXPECT_FALSE(trace.FindWriteRun(0x2C, {0x00, 0x14, 0x03, 0x20}));  // no test light windows
}

}  // namespace
}  // namespace kt
