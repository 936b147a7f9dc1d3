// The register and memory self-tests on the virtual scanner: a clean board passes, a fault in
// each stage gives that stage's value (PCBCheck) and its code (SelfCheck), and every buffer is
// released on every exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "state/shared_state.h"
#include "diag/self_check.h"
#include "ktscan/ktscan.h"
#include "link/usb_link.h"
#include "platform/memory.h"
#include "virtual_scanner.h"

namespace kt {
namespace {

// Unlike a scripted device, the virtual scanner has memories that keep what is written, so the
// pattern tests can really pass and single bytes can be made to fail.
class SelfCheckTest : public test::VirtualScannerTest {
  protected:
    // Every gamma bank (kind 2) and channel memory (kinds 0, 1) holds only `value`.
    bool AllMemoriesHold(uint8_t value) {
        for (int kind : {2, 1, 0})
            for (int bank = 0; bank < 3; ++bank) {
                auto m = Sim().Memory(bank, kind);
                // An empty memory has to fail explicitly, because all_of is true for an empty
                // range.
                if (m.empty() ||
                    !std::all_of(m.begin(), m.end(), [&](uint8_t b) { return b == value; }))
                    return false;
            }
        return true;
    }
    // The data written to the memory data port, byte after byte.
    std::vector<uint8_t> DataPortWrites() { return Trace().WritesTo(0x06); }
};

TEST_F(SelfCheckTest, CleanBoardPassesAndLeavesThePatternInEveryMemory) {
    // 77 is a marker: PCBCheck reports only through its return value, while SelfCheck reports
    // through LastError.
    Process().LastError.store(77);
    EXPECT_EQ(PCBCheck(), 0);
    EXPECT_EQ(Process().LastError.load(), 77u);  // PCBCheck does not touch it
    EXPECT_TRUE(AllMemoriesHold(0x55));
    // Three gamma banks and six channel memories, each 0xAA then 0x55.
    auto port = DataPortWrites();
    // 3 * 4096 is 12288 and 6 * 32768 is 196608; two passes over both make 417792 bytes.
    ASSERT_EQ(port.size(), 2u * (3 * 4096 + 6 * 32768));
    EXPECT_TRUE(
        std::all_of(port.begin(), port.begin() + 4096, [](uint8_t b) { return b == 0xAA; }));
    EXPECT_TRUE(
        std::all_of(port.begin() + 4096, port.begin() + 8192, [](uint8_t b) { return b == 0x55; }));
    // The register stage comes first: the chip is stopped before anything else.
    auto writes = Trace().Writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front(), (ktsim::RegWrite{0x07, 0x00}));

    // Starts a new trace so that only SelfCheck's traffic is counted. An equal byte count shows
    // that it runs the same memory stages as PCBCheck.
    Sim().ClearTrace();
    Process().LastError.store(0);
    EXPECT_EQ(SelfCheck(), 1);
    EXPECT_EQ(Process().LastError.load(), 0u);
    EXPECT_EQ(DataPortWrites().size(), port.size());
}

// One fault with both of its reports: stage is what PCBCheck returns, code is what SelfCheck
// leaves in LastError. The fault is applied after SetUp, to the scanner of that run.
struct StageCase {
    std::string name;
    std::function<void(SelfCheckTest&, ktsim::VirtualScanner&)> fault;
    uint16_t stage;
    uint32_t code;
};

TEST_F(SelfCheckTest, EachStageReportsItsFailure) {
    const std::vector<StageCase> cases = {
        {"register read back wrong",
         [](SelfCheckTest&, ktsim::VirtualScanner& s) {
             s.InjectFault(ktsim::Fault::WrongRegister(0x21, 0x04));
         },
         1, ErrRegisterVerify},
        {"no device", [](SelfCheckTest&, ktsim::VirtualScanner&) { CloseScannerDevice(); }, 1,
         ErrIo},
        {"gamma bank 1, one byte",
         [](SelfCheckTest&, ktsim::VirtualScanner& s) {
             s.InjectFault(ktsim::Fault::WrongMemoryByte(1, 2, 1234));
         },
         2, ErrMemoryVerify},
        {"channel 2 kind 1, last byte",
         [](SelfCheckTest&, ktsim::VirtualScanner& s) {
             // 32767 is the last offset of a 32768-byte memory, so a comparison that stops one
             // byte early would miss it. Kind 1 is stage 3 and kind 0 stage 4; they share an error
             // code, and only PCBCheck tells them apart.
             s.InjectFault(ktsim::Fault::WrongMemoryByte(2, 1, 32767, 0x80));
         },
         3, ErrChannelMemoryVerify},
        {"channel 0 kind 0, one byte",
         [](SelfCheckTest&, ktsim::VirtualScanner& s) {
             s.InjectFault(ktsim::Fault::WrongMemoryByte(0, 0, 100));
         },
         4, ErrChannelMemoryVerify},
        {"link breaks in the gamma stage",
         [](SelfCheckTest&, ktsim::VirtualScanner& s) {
             // Counted from the transactions SetUp has already used. 2 * 83 covers the write and
             // read-back of the register table; with the 2 and the 10 the link drops 178
             // transactions later, past the register stage.
             s.InjectFault(ktsim::Fault::Disconnect(s.TransactionCount() + 2 * 83 + 2 + 10));
         },
         2, ErrIo},
        {"first work buffer",
         [](SelfCheckTest&, ktsim::VirtualScanner&) { platform::FailAllocationAfter(1); }, 1001,
         ErrNoMemory},
        {"second work buffer",
         [](SelfCheckTest&, ktsim::VirtualScanner&) { platform::FailAllocationAfter(2); }, 1001,
         ErrNoMemory},
    };
    for (const StageCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool pcb : {true, false}) {
            // Gives each run a new scanner, since a fault such as a broken link would carry over.
            // The framework's own SetUp comes before the first pair and its TearDown after the
            // last, so the calls stay balanced.
            TearDown();
            SetUp();
            // Taken after SetUp, so the fixture's own allocations are part of the baseline and any
            // difference at the end is a buffer the check kept.
            const int64_t live = platform::LiveAllocations();
            c.fault(*this, Sim());
            Process().LastError.store(0);
            if (pcb) {
                EXPECT_EQ(PCBCheck(), c.stage);
                EXPECT_EQ(Process().LastError.load(), 0u);
            } else {
                EXPECT_EQ(SelfCheck(), 0);
                EXPECT_EQ(Process().LastError.load(), c.code);
            }
            // Disarms the allocation failure before the next SetUp allocates.
            platform::FailAllocationAfter(0);
            EXPECT_EQ(platform::LiveAllocations(), live);
        }
    }
}

// The arrays differ only at index 3: a count of 3 stops before it, 4 includes it, and a count of 0
// compares nothing and is equal.
TEST(CompareBytes, EqualOnlyUpToTheFirstDifference) {
    const uint8_t a[] = {1, 2, 3, 4};
    const uint8_t b[] = {1, 2, 3, 5};
    struct Case {
        size_t count;
        bool equal;
    };
    for (Case c : {Case{0, true}, Case{3, true}, Case{4, false}})
        EXPECT_EQ(CompareBytes(a, b, c.count), c.equal) << c.count;
}

}  // namespace
}  // namespace kt
