// The ring between the reader thread and the consumer: rings of 1, 2, 4 and many lines, a
// consumer that stalls, reads a byte at a time or everything; every line arrives once, in
// order, intact while held; the thread pauses exactly on a full ring.
#include <chrono>
#include <thread>

#include "engine/engine_state.h"
#include "engine_test_env.h"
#include "eventually.h"

namespace kt::test {
namespace {

constexpr uint16_t kLineBytes = 302;
constexpr uint32_t kLines = 40;

PlanSpec GrayPlan(uint32_t ringLines) {
    return {.chipMode = 2,
            .chipLineBytes = kLineBytes,
            .scanLines = kLines,
            .planLineBytes = kLineBytes - 2,
            .planLines = kLines,
            .ringBudget = ringLines * kLineBytes};
}

bool LineIs(const uint8_t* line, uint32_t j) {
    for (uint32_t i = 0; i < kLineBytes; ++i)
        if (line[i] != ImageByte(j, i)) return false;
    return true;
}

class RingProtocol : public EngineTest {};

TEST_F(RingProtocol, StallingConsumerHoldsItsLineAndPausesTheThreadOnAFullRing) {
    constexpr uint32_t kLong = 120;
    for (uint32_t ring : {1u, 2u, 4u, 25u}) {
        SCOPED_TRACE(std::to_string(ring) + " lines");
        PlanSpec plan = GrayPlan(ring);
        plan.scanLines = plan.planLines = kLong;
        Start(plan);
        ScanRun& run = *Engine().run;
        auto pausedAt = [&](uint64_t lines) {
            return Eventually([&] {
                return run.ReaderPaused.load() == 1 && device_->BytesServed() == lines * kLineBytes;
            });
        };
        // Nothing taken: the thread fills the ring and pauses.
        ASSERT_TRUE(pausedAt(ring));
        const uint32_t pauses = run.Pauses.load();
        uint8_t* line = nullptr;
        uint32_t length = 0;
        uint32_t next = 0;
        // The lines in the ring come out without waking it; nothing more is fetched.
        for (; next < ring; ++next) {
            ASSERT_EQ(TakeRingLine(line, length), Ok);
            ASSERT_EQ(length, kLineBytes);
            ASSERT_TRUE(LineIs(line, next)) << next;
        }
        EXPECT_EQ(device_->BytesServed(), uint64_t{ring} * kLineBytes);
        EXPECT_EQ(run.Pauses.load(), pauses);
        EXPECT_EQ(run.ReaderPaused.load(), 1u);
        // One more resumes it. Held while the consumer stalls, that line stays intact while
        // the thread fills every other slot and pauses again.
        ASSERT_EQ(TakeRingLine(line, length), Ok);
        ASSERT_TRUE(LineIs(line, next));
        const uint32_t heldLine = next++;
        ASSERT_TRUE(pausedAt(heldLine + ring));
        EXPECT_TRUE(LineIs(line, heldLine)) << "held line overwritten";
        // The rest, in order.
        for (; next < kLong; ++next) {
            ASSERT_EQ(TakeRingLine(line, length), Ok);
            ASSERT_TRUE(LineIs(line, next)) << next;
        }
        EXPECT_EQ(device_->BytesServed(), uint64_t{kLong} * kLineBytes);
        EXPECT_EQ(StopScan(), 1);
        device_.reset();
    }
}

TEST_F(RingProtocol, ByteAtATimeAndAllAtOnceGiveEveryLineOnce) {
    for (uint32_t ring : {1u, 2u, 4u, 200u}) {
        for (bool bytewise : {true, false}) {
            SCOPED_TRACE(std::to_string(ring) + (bytewise ? " bytewise" : " at once"));
            Start(GrayPlan(ring), [](ImageSourceDevice& d) { d.SetFillLevels({3, 1, 2, 7}); });
            std::vector<uint8_t> got(kLines * (kLineBytes - 2));
            if (bytewise) {
                for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(ReadScan(0, &got[i], 1), 1);
            } else {
                ASSERT_EQ(ReadScan(0, got.data(), static_cast<uint32_t>(got.size())), 1);
            }
            for (uint32_t j = 0; j < kLines; ++j)
                for (uint32_t i = 0; i < kLineBytes - 2u; ++i)
                    ASSERT_EQ(got[j * (kLineBytes - 2) + i], ImageByte(j, i)) << j << " " << i;
            EXPECT_EQ(device_->BytesServed(), uint64_t{kLines} * kLineBytes);
            EXPECT_EQ(StopScan(), 1);
            device_.reset();
        }
    }
}

}  // namespace
}  // namespace kt::test
