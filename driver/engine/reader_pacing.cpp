/*
 * Works out how long the reader thread sleeps between polls, from the time the chip needs to fill
 * its buffer to the limit. Timing comes from the register shadow, so the registers must be
 * programmed before ResetEngineForScan asks.
 */
#include "engine/reader_pacing.h"

#include <algorithm>
#include <cmath>

#include "link/register_map.h"
#include "link/registers.h"
#include "setup/scan_plan.h"

namespace kt {
namespace {

constexpr double kMasterClockMHz = 12.0;  // the chip's tick is (divider + 2) master clocks
constexpr uint32_t kStepsPerInch = 4800;  // motor steps; one line is 4800 / resolution steps
constexpr uint32_t kSmallBlock = 2048, kLargeBlock = 8192;  // fill-level units
constexpr uint32_t kBlocksWhenUnlimited = 256;  // limit 0: as much as the register counts

}  // namespace

uint32_t ReaderPollWaitMs(double lineUs, uint32_t bytesPerLine, uint32_t limitBytes) {
    // The negated test also catches NaN, which the clamp below would let through to the cast.
    if (!(lineUs > 0) || bytesPerLine == 0) return 0;
    const double fillUs = static_cast<double>(limitBytes) / bytesPerLine * lineUs;
    const double waitMs = fillUs / kPollShareOfFill / 1000.0;
    // Whole milliseconds, rounded down: 524288 bytes at 5000 per 1000 us line fill in 104858 us,
    // an eighth is 13.1 ms, so 13.
    return static_cast<uint32_t>(std::clamp(std::floor(waitMs), 0.0, double{kMaxPollWaitMs}));
}

uint32_t ScanPollWaitMs(const ScanPlan& plan) {
    if (plan.ChipYResolution == 0) return 0;
    const uint32_t step = ShadowOf(reg::StepPeriodHigh) * 256u + ShadowOf(reg::StepPeriodLow);
    const double tickUs = (ShadowOf(reg::MoveDivider) + 2) / kMasterClockMHz;
    const double lineUs = step * (double{kStepsPerInch} / plan.ChipYResolution) * tickUs;
    // Colour sends three channel lines per carriage line, so the buffer fills three times as fast.
    const uint32_t channels = plan.ChipMode == kChipColour ? 3 : 1;
    const uint32_t block =
        (ShadowOf(reg::PixelProcessing) & bits::LargeImageBlock) ? kLargeBlock : kSmallBlock;
    const uint32_t limit = ShadowOf(reg::BufferLimit);
    // Limit 0 with small blocks means 256 * 2048 = 524288 bytes.
    const uint32_t limitBytes = (limit == 0 ? kBlocksWhenUnlimited : limit) * block;
    return ReaderPollWaitMs(lineUs, plan.ChipLineBytes * channels, limitBytes);
}

}  // namespace kt
