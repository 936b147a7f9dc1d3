// A scan that ends near the far end of the bed: the reader holds the tail back, waits for the
// chip to hold the carriage, then judges from the fill level (8 KiB blocks: (8v - 9) x 1024
// bytes held) whether the chip has the whole tail. If it has, the motor is stopped and the tail
// read from the chip's buffer; if not, the buffer limit is lowered by what it holds and the
// tail read on with the motor running. Either way the host gets the whole image once.
#include <vector>

#include "engine_test_env.h"
#include "link/register_map.h"
#include "link/registers.h"

namespace kt::test {
namespace {

// A single-channel line for which the tail (89262 bytes, 87 lines) lies between what 12 and 13
// large blocks hold: 12 gives (8 x 12 - 9) x 1024 = 89088 bytes, 13 gives 97280.
constexpr uint16_t kLineBytes = 1026;
constexpr uint32_t kLines = 200;
constexpr uint8_t kBufferLimit = 40;

struct TailCase {
    const char* name;
    uint8_t fill;              // register 0x01 throughout
    bool motor_stopped;        // register 0x07 <- 0 before the tail
    int buffer_limit_written;  // register 0x4E, -1 for none
};

const TailCase kTailCases[] = {
    {"ChipHoldsTheTail", 13, true, -1},
    {"ChipHoldsLess", 12, false, kBufferLimit - 12 + 2},
};

class FarEndTail : public EngineTest {};

TEST_F(FarEndTail, StopsTheMotorOrLowersTheLimitByWhatTheChipHolds) {
    for (const TailCase& c : kTailCases) {
        SCOPED_TRACE(c.name);
        ShadowOf(reg::PixelProcessing) = 0x60;  // 8 KiB blocks
        ShadowOf(reg::BufferLimit) = kBufferLimit;
        const PlanSpec plan{.chipMode = 2,
                            .chipLineBytes = kLineBytes,
                            .scanLines = kLines,
                            .planLineBytes = kLineBytes - 2,
                            .planLines = kLines,
                            .nearFarEnd = true};
        Start(plan, [&](ImageSourceDevice& d) {
            d.SetFillLevels({c.fill});
            d.SetRegister(reg::MemorySelect, bits::CarriageHeld);
        });
        std::vector<uint8_t> image(size_t{kLines} * (kLineBytes - 2));
        ASSERT_EQ(ReadScan(0, image.data(), static_cast<uint32_t>(image.size())), 1)
            << LastErrorCode();
        for (uint32_t j = 0; j < kLines; ++j)
            for (uint32_t i = 0; i < kLineBytes - 2u; ++i)
                ASSERT_EQ(image[size_t{j} * (kLineBytes - 2) + i], ImageByte(j, i))
                    << j << " " << i;
        EXPECT_EQ(StopScan(), 1);

        // Before the end of the scan (which starts with 0x51 <- 0): the tail decision.
        const auto writes = device_->Writes();
        size_t motor_stops = 0;
        std::vector<uint8_t> limits;
        for (size_t k = 0; k < writes.size(); ++k) {
            if (writes[k] == std::pair<uint8_t, uint8_t>{reg::MotorControl, 0}) break;
            if (writes[k] == std::pair<uint8_t, uint8_t>{reg::Command, cmd::Stop}) ++motor_stops;
            if (writes[k].first == reg::BufferLimit) limits.push_back(writes[k].second);
        }
        EXPECT_EQ(motor_stops, c.motor_stopped ? 1u : 0u);
        EXPECT_EQ(limits, c.buffer_limit_written < 0
                              ? std::vector<uint8_t>{}
                              : std::vector<uint8_t>{uint8_t(c.buffer_limit_written)});
        device_.reset();
        ResetDriverState();
        platform::UseVirtualClock(true);
    }
}

}  // namespace
}  // namespace kt::test
