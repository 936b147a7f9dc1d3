// A scan whose process is stopped for longer than the 60 s data wait (SIGSTOP and continue, a
// suspended machine) while the image data keeps arriving in the chip: once it runs again the
// data is read, not given up for lost. On the virtual clock the pause is a stop of 70 s that
// the host takes right after an answer of the chip reached it.
#include <vector>

#include "engine_test_env.h"
#include "link/register_map.h"
#include "link/registers.h"

namespace kt::test {
namespace {

constexpr uint16_t kLineBytes = 1002;
constexpr uint32_t kLines = 30;
constexpr uint32_t kHostBytes = kLineBytes - 2;
constexpr uint64_t kPauseUs = 70'000'000;

PlanSpec Plan() {
    return {.chipMode = 2,
            .chipLineBytes = kLineBytes,
            .scanLines = kLines,
            .planLineBytes = kHostBytes,
            .planLines = kLines,
            .ringBudget = 8 * kLineBytes};
}

class PausedScan : public EngineTest {
  protected:
    // The whole image of one scan; `pause_at`: the fill level read (0: none) that the pause
    // falls into, the chip answering "no data yet" to it.
    std::vector<uint8_t> Scan(uint64_t pause_at) {
        Start(Plan(), [&](ImageSourceDevice& d) {
            d.SetFillLevels({1, 5});
            if (pause_at != 0) d.PauseAtFillRead(pause_at, kPauseUs);
        });
        std::vector<uint8_t> image(kLines * kHostBytes);
        EXPECT_EQ(ReadScan(0, image.data(), static_cast<uint32_t>(image.size())), 1)
            << LastErrorCode();
        EXPECT_EQ(StopScan(), 1);
        device_.reset();
        return image;
    }
};

TEST_F(PausedScan, DataThatArrivedDuringThePauseIsRead) {
    const std::vector<uint8_t> unpaused = Scan(0);
    // Before the first line (ReadScan waiting for it) and in the middle of the image.
    for (uint64_t pause_at : {1u, 9u}) {
        SCOPED_TRACE(pause_at);
        const uint64_t t0 = platform::NowMicros();
        EXPECT_EQ(Scan(pause_at), unpaused);
        EXPECT_GE(platform::NowMicros() - t0, kPauseUs) << "the pause took place";
    }
}

// The stop is the host's: it comes after the answer reached the thread that asked and before
// that thread does anything else, so the next transfer has its whole time-out. (Taken by the
// device's thread instead, it landed, on a loaded machine, inside the host's next read, whose
// 10 s then ran out while the device was still busy taking the stop: ErrIo.)
TEST_F(PausedScan, TheHostStopsAfterTheAnswerAndBeforeItsNextTransfer) {
    device_ = std::make_unique<ImageSourceDevice>(kLineBytes);
    ASSERT_EQ(FindScannerEx(device_->Path().c_str()), 1);
    device_->SetFillLevels({1, 5});
    device_->PauseAtFillRead(1, kPauseUs);
    const uint64_t t0 = platform::NowMicros();
    uint8_t level = 0;
    ASSERT_EQ(ReadReg(reg::FillLevel, level), Ok);
    EXPECT_EQ(level, 1);
    EXPECT_GE(platform::NowMicros() - t0, kPauseUs) << "the stop came before the thread went on";
    ASSERT_EQ(ReadReg(reg::FillLevel, level), Ok);
    EXPECT_EQ(level, 5);
    EXPECT_LT(platform::NowMicros() - t0, kPauseUs + 1'000'000) << "one stop, for one answer";
}

}  // namespace
}  // namespace kt::test
