#include "shading/shading_tables.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "link/register_map.h"
#include "link/registers.h"
#include "shading/cache_file.h"
#include "shading/cache_layout.h"
#include "shading/shading_state.h"

namespace kt {
namespace {

constexpr uint8_t kPixelProcessingDark = 0x20;  // dark subtraction only

uint16_t GetBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void PutBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Gathers column c of the n lines (converted to host values, divided by `divisor`), sorted.
size_t SortedColumn(const uint8_t* lines, size_t n, size_t width, size_t c, unsigned shift,
                    std::array<uint16_t, kMaxColumnLines>& v) {
    n = std::min(n, kMaxColumnLines);
    for (size_t i = 0; i < n; ++i) v[i] = GetBe16(lines + 2 * (c + i * width)) >> shift;
    std::sort(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

void StoreHost(uint8_t* lines, size_t c, uint16_t value) {
    std::memcpy(lines + 2 * c, &value, sizeof value);
}

void SetPixelProcessing(uint8_t value) { SetBothValues(reg::PixelProcessing, value); }

// The table must hold the D lead entries, the P pixels and the extra entry the cache block
// carries; a table that does not (none allocated, or a host-changed window) is not written.
bool TableFits(const ShadingProcess& s, const platform::Buffer& table, uint32_t words) {
    return table && size_t{words} * 2 <= s.TableBytes;
}

}  // namespace

void TrimmedColumnMean(uint8_t* lines, size_t n, size_t width) {
    std::array<uint16_t, kMaxColumnLines> v{};
    for (size_t c = 0; c < width; ++c) {
        const size_t m = SortedColumn(lines, n, width, c, 0, v);
        if (m == 0) return;
        // Fewer than 6 lines leave nothing after trimming: average them all then.
        const size_t lo = m >= 6 ? 2 : 0;
        const size_t hi = m >= 6 ? m - 3 : m;
        uint32_t sum = 0;
        for (size_t i = lo; i < hi; ++i) sum += v[i];
        StoreHost(lines, c, static_cast<uint16_t>(sum / (hi - lo)));
    }
}

void UpperHalfColumnMean(uint8_t* lines, size_t n, size_t width) {
    std::array<uint16_t, kMaxColumnLines> v{};
    for (size_t c = 0; c < width; ++c) {
        const size_t m = SortedColumn(lines, n, width, c, 2, v);
        if (m == 0) return;
        const size_t lo = m / 2;  // the lower half is dropped: 8 of 16
        uint32_t sum = 0;
        for (size_t i = lo; i < m; ++i) sum += v[i];
        StoreHost(lines, c, static_cast<uint16_t>(sum / (m - lo)));
    }
}

uint16_t DarkTableValue(uint16_t average) {
    return average <= kDarkFloor ? 0
                                 : static_cast<uint16_t>((average - kDarkFloor) & kDarkLowBitsMask);
}

uint16_t WhiteGain(uint16_t average, unsigned channel) {
    const double gain = kWhiteGainUnit * kWhiteChannelFactor[channel] * kWhiteTarget / average;
    return gain >= 65535.0 ? 65535 : static_cast<uint16_t>(gain);
}

uint16_t LeadPixels() {
    return static_cast<uint16_t>(CalibrationPairOf(reg::WindowStartHigh) -
                                 CalibrationPairOf(reg::SensorStartHigh));
}

Result StoreDarkShading(ShadingProcess& s, bool colour, std::span<const uint16_t> line,
                        uint32_t line_bytes) {
    const uint32_t p = line_bytes / (colour ? 6 : 2);
    const uint32_t d = LeadPixels();
    // Colour takes channel 1's plane: one dark table serves all three channels.
    const size_t plane = colour ? p + 1 : 0;
    if (line.size() < plane + p) return ErrBadParameter;
    if (!TableFits(s, s.DarkTable, d + p + 1)) return ErrNoMemory;
    SetPixelProcessing(kPixelProcessingDark);
    uint8_t* table = s.DarkTable.get();
    std::memset(table, 0, 2 * size_t{d});
    for (uint32_t j = 0; j < p; ++j) PutBe16(table + 2 * (d + j), DarkTableValue(line[plane + j]));
    s.ShadingUploadLength = 2 * p;
    // The block carries entries 0..P; with D lead entries the last D pixels are not stored (D
    // is 0 with the register tables the driver programs).
    const uint32_t block = 2 * p + 2;
    const uint32_t offset = static_cast<uint32_t>(cache::kRecordDataOffset) +
                            (colour ? cache::kColourDarkBlock : cache::kSingleDarkBlock) * block;
    return WriteRecordBytes(s, offset, table, block);
}

Result StoreWhiteShading(ShadingProcess& s, bool colour, std::span<const uint16_t> line,
                         uint32_t line_bytes) {
    const uint8_t planes = colour ? 3 : 1;
    const uint32_t p = line_bytes / (planes == 3 ? 6 : 2);
    const uint32_t d = LeadPixels();
    SetPixelProcessing(bits::ProcessingShaded);
    if (line.size() < size_t{planes} * (p + 1) - 1) return ErrBadParameter;
    // Every average is checked before any table changes: a missing white signal leaves the
    // tables and the cache record as they were.
    for (size_t i = 0; i < size_t{planes} * (p + 1); ++i)
        if (i % (p + 1) != p && line[i] == 0) return ErrNoWhiteSignal;
    const unsigned first = planes == 3 ? 0 : 1;  // single channel: channel 1's factor and table
    for (unsigned t = 0; t < planes; ++t)
        if (!TableFits(s, s.WhiteTables[first + t], d + p + 1)) return ErrNoMemory;
    for (unsigned t = 0; t < planes; ++t) {
        uint8_t* table = s.WhiteTables[first + t].get();
        std::memset(table, 0, 2 * size_t{d});
        for (uint32_t j = 0; j < p; ++j)
            PutBe16(table + 2 * (d + j), WhiteGain(line[t * (p + 1) + j], first + t));
    }
    s.ShadingUploadLength = 2 * p;
    const uint32_t block = 2 * p + 2;
    for (unsigned t = 0; t < planes; ++t) {
        const uint32_t offset = static_cast<uint32_t>(cache::kRecordDataOffset) + t * block;
        if (Result r = WriteRecordBytes(s, offset, s.WhiteTables[first + t].get(), block)) return r;
    }
    return Ok;
}

}  // namespace kt
