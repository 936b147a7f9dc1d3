// Layout of the calibration cache file ("R415VA.shd" / "R415VB.shd" in the temporary directory).
//
//   offset 0   CacheHeader (40 bytes)
//   offset 40  record, record, ..., end marker
//   record  =  RecordHeader (16) | RegisterBlock (20) | data (RecordDataLength bytes)
//   end marker = a RecordHeader alone with last flag 1
//
// The header, record headers and register block are little-endian; the shading words of the
// data area are most significant byte first, as the chip takes them. The data area is a run of
// equal blocks of 2P + 2 bytes (P + 1 words, one per calibration pixel, P = R x 5104 / 600):
//   colour (ChipMode 4), six blocks: 0..2 white gains of channels 0..2, 3 reserved (zero),
//                                    4 dark values, 5 reserved (zero);
//   single channel (ChipMode 2, and 0 for line art), two blocks: 0 white gains, 1 dark values.
//
// Everything here is plain data and constexpr arithmetic so that the record writer, the store
// steps of the shading passes and the calibration data exports agree on every byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "control/calibration_store.h"
#include "ktscan/ktscan.h"
#include "setup/scan_plan.h"

namespace kt::cache {

// ---- file ----
constexpr char kFileNameA[] = KTSCAN_CACHE_FILE_NAME;  // model variant A
constexpr char kFileNameB[] = "R415VB.shd";            // model variant B
// The files of the scanners after the first: stem, "-", 16 hex digits, suffix.
constexpr char kFileStemA[] = "R415VA";
constexpr char kFileSuffix[] = ".shd";
// Names the scanner whose file kFileNameA is: its lasting identity and a newline.
constexpr char kOwnerFileName[] = "R415VA.owner";
constexpr size_t kOwnerFileMaxBytes = 4096;

// ---- CacheHeader, offset 0 ----
constexpr size_t kHeaderSize = 40;
constexpr size_t kVendorOffset = 0;
constexpr size_t kVendorSize = 10;
constexpr size_t kProductOffset = 10;
constexpr size_t kProductSize = 20;
constexpr size_t kRevisionOffset = 30;
constexpr size_t kRevisionSize = 8;
constexpr size_t kUseCountOffset = 38;  // scans started since last cleared; wraps 255 -> 0
constexpr size_t kHeaderReservedOffset = 39;

constexpr char kVendorText[] = "BRIXA";
constexpr char kProductText[] = "KT-30872P";
constexpr char kRevisionText[] = "2.05";
static_assert(sizeof kVendorText <= kVendorSize && sizeof kProductText <= kProductSize &&
              sizeof kRevisionText <= kRevisionSize);

// The header as bytes, exactly as in the file (no padding: all members are bytes).
struct CacheHeader {
    uint8_t vendor[kVendorSize];
    uint8_t product[kProductSize];
    uint8_t revision[kRevisionSize];
    uint8_t use_count;
    uint8_t reserved;
};
static_assert(sizeof(CacheHeader) == kHeaderSize);
static_assert(offsetof(CacheHeader, product) == kProductOffset);
static_assert(offsetof(CacheHeader, revision) == kRevisionOffset);
static_assert(offsetof(CacheHeader, use_count) == kUseCountOffset);
static_assert(offsetof(CacheHeader, reserved) == kHeaderReservedOffset);

// ---- records ----
constexpr size_t kFirstRecordOffset = kHeaderSize;  // 40

constexpr size_t kRecordHeaderSize = 16;
constexpr size_t kRecModeOffset = 0;        // u16 ChipMode of the record
constexpr size_t kRecResolutionOffset = 2;  // u16 calibration resolution R (300 or 600)
constexpr size_t kRecClockOffset = 4;       // u16 scan value of register 0x08, zero-extended
constexpr size_t kRecReservedOffset = 6;    // u16 0
constexpr size_t kRecDataLengthOffset = 8;  // u32 bytes of the data area
constexpr size_t kRecLastFlagOffset = 12;   // u32 1 = end marker, 0 = record
constexpr size_t kEndMarkerSize = kRecordHeaderSize;

// The record header in host values; EncodeRecordHeader / DecodeRecordHeader give its bytes.
struct RecordHeader {
    uint16_t mode;
    uint16_t resolution;
    uint16_t clock;
    uint16_t reserved;
    uint32_t data_length;
    uint32_t last;
};

// A file holds at most one record per key.
struct RecordKey {
    uint16_t mode;        // ChipMode: 4, 2 or 0
    uint16_t resolution;  // calibration resolution R
    uint16_t clock;       // scan value of register 0x08
    constexpr bool operator==(const RecordKey&) const = default;
};

// RegisterBlock, 20 bytes right after the record header: the calibration values of registers
// 0x2C..0x3D. Words k = 0..5 (little-endian) carry register 0x2C + 2k in their high byte and
// 0x2D + 2k in their low byte; bytes 12..17 carry registers 0x38..0x3D; bytes 18, 19 are zero.
constexpr size_t kRegisterBlockSize = 20;
constexpr size_t kRegisterBlockOffset = kRecordHeaderSize;  // 16, from the start of a record
constexpr uint8_t kBlockFirstRegister = 0x2C;
constexpr size_t kBlockWordCount = 6;         // registers 0x2C..0x37 as pairs
constexpr uint8_t kBlockByteRegister = 0x38;  // registers 0x38..0x3D as single bytes
constexpr size_t kBlockByteOffset = 12;
constexpr size_t kBlockByteCount = 6;
constexpr size_t kBlockRegisterCount = 18;  // 0x2C..0x3D
static_assert(kBlockFirstRegister + 2 * kBlockWordCount == kBlockByteRegister);
static_assert(kBlockByteOffset + kBlockByteCount <= kRegisterBlockSize);

struct RegisterBlock {
    std::array<uint8_t, kBlockRegisterCount> values;  // values[i] is register 0x2C + i
};

constexpr size_t kRecordDataOffset = kRecordHeaderSize + kRegisterBlockSize;  // 36
static_assert(kRecordDataOffset == 36);

// ---- data area ----
constexpr uint16_t kColourMode = 4;  // ChipMode of a colour record
constexpr size_t kColourBlocks = 6;
constexpr size_t kSingleBlocks = 2;
constexpr size_t kColourDarkBlock = 4;
constexpr size_t kSingleDarkBlock = 1;

constexpr bool IsColour(uint16_t mode) { return mode == kColourMode; }

// P: calibration pixels of one channel (2552 at 300 dpi, 5104 at 600 dpi).
constexpr uint32_t CalibrationPixels(uint16_t resolution) {
    return uint32_t{resolution} * kAreaWidth / 600;
}
// One block: P + 1 big-endian words.
constexpr uint32_t BlockBytes(uint16_t resolution) { return 2 * CalibrationPixels(resolution) + 2; }
constexpr size_t BlockCount(uint16_t mode) {
    return IsColour(mode) ? kColourBlocks : kSingleBlocks;
}
// 12 x (P + 1) for colour, 4 x (P + 1) for the single-channel modes.
constexpr uint32_t RecordDataLength(uint16_t mode, uint16_t resolution) {
    return static_cast<uint32_t>(BlockCount(mode)) * BlockBytes(resolution);
}
constexpr uint32_t RecordSize(uint32_t data_length) {
    return static_cast<uint32_t>(kRecordDataOffset) + data_length;
}

// Offsets from the start of a record, where the store steps write.
// White block of `channel` (0..2 in colour; the single-channel white block is channel 1's table
// and sits at block 0, so any channel gives block 0 there).
constexpr uint32_t WhiteBlockOffset(uint16_t mode, uint16_t resolution, unsigned channel) {
    return static_cast<uint32_t>(kRecordDataOffset) +
           (IsColour(mode) ? channel * BlockBytes(resolution) : 0u);
}
constexpr uint32_t DarkBlockOffset(uint16_t mode, uint16_t resolution) {
    return static_cast<uint32_t>(kRecordDataOffset) +
           static_cast<uint32_t>(IsColour(mode) ? kColourDarkBlock : kSingleDarkBlock) *
               BlockBytes(resolution);
}

// The per-process shading tables are 2D + kShadingTableBytes bytes (D = lead pixels); a block
// of the largest record fits into one of them.
static_assert(BlockBytes(600) <= kShadingTableBytes);

// Calibration resolutions a record may carry.
constexpr uint16_t kCalibrationLow = 300;
constexpr uint16_t kCalibrationHigh = 600;

// Size of a file holding exactly the given records (header, records, end marker).
constexpr uint32_t FileSizeWithRecords(std::initializer_list<uint32_t> data_lengths) {
    uint32_t size = kHeaderSize + kEndMarkerSize;
    for (uint32_t d : data_lengths) size += RecordSize(d);
    return size;
}

static_assert(CalibrationPixels(300) == 2552 && CalibrationPixels(600) == 5104);
static_assert(RecordDataLength(4, 300) == 30636 && RecordDataLength(2, 300) == 10212);
static_assert(RecordDataLength(0, 300) == 10212);  // line art: two-block layout
static_assert(RecordDataLength(4, 600) == 61260 && RecordDataLength(2, 600) == 20420);
static_assert(FileSizeWithRecords({RecordDataLength(4, 300)}) == 30728);
static_assert(FileSizeWithRecords({RecordDataLength(2, 300)}) == 10304);
static_assert(WhiteBlockOffset(4, 300, 1) == 36 + 5106 && DarkBlockOffset(4, 300) == 36 + 4 * 5106);
static_assert(DarkBlockOffset(2, 300) == 36 + 5106 && DarkBlockOffset(0, 600) == 36 + 10210);

// ---- byte encoding (little-endian fields) ----
constexpr uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
constexpr uint32_t GetLe32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
constexpr void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
constexpr void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr std::array<uint8_t, kRecordHeaderSize> EncodeRecordHeader(const RecordHeader& h) {
    std::array<uint8_t, kRecordHeaderSize> b{};
    PutLe16(&b[kRecModeOffset], h.mode);
    PutLe16(&b[kRecResolutionOffset], h.resolution);
    PutLe16(&b[kRecClockOffset], h.clock);
    PutLe16(&b[kRecReservedOffset], h.reserved);
    PutLe32(&b[kRecDataLengthOffset], h.data_length);
    PutLe32(&b[kRecLastFlagOffset], h.last);
    return b;
}
constexpr RecordHeader DecodeRecordHeader(const uint8_t* b) {
    return RecordHeader{GetLe16(b + kRecModeOffset),       GetLe16(b + kRecResolutionOffset),
                        GetLe16(b + kRecClockOffset),      GetLe16(b + kRecReservedOffset),
                        GetLe32(b + kRecDataLengthOffset), GetLe32(b + kRecLastFlagOffset)};
}

constexpr std::array<uint8_t, kRegisterBlockSize> EncodeRegisterBlock(const RegisterBlock& r) {
    std::array<uint8_t, kRegisterBlockSize> b{};
    for (size_t k = 0; k < kBlockWordCount; ++k)
        PutLe16(&b[2 * k], static_cast<uint16_t>(r.values[2 * k] << 8 | r.values[2 * k + 1]));
    for (size_t k = 0; k < kBlockByteCount; ++k)
        b[kBlockByteOffset + k] = r.values[2 * kBlockWordCount + k];
    return b;
}
constexpr RegisterBlock DecodeRegisterBlock(const uint8_t* b) {
    RegisterBlock r{};
    for (size_t k = 0; k < kBlockWordCount; ++k) {
        uint16_t w = GetLe16(b + 2 * k);
        r.values[2 * k] = static_cast<uint8_t>(w >> 8);
        r.values[2 * k + 1] = static_cast<uint8_t>(w);
    }
    for (size_t k = 0; k < kBlockByteCount; ++k)
        r.values[2 * kBlockWordCount + k] = b[kBlockByteOffset + k];
    return r;
}

// Whether the register block of a record of `mode` can come from a calibration: each light the
// mode scans with (all three in colour, green otherwise) is on for part of the line, its on time
// before its off time. The exposure search never ends with such a light dark, so a record of
// impossible values (a file filled with 0xFF bytes, say) is measured again rather than loaded
// into black pages.
constexpr bool PlausibleRegisterBlock(const RegisterBlock& b, uint16_t mode) {
    const size_t first = IsColour(mode) ? 0 : 1, last = IsColour(mode) ? 2 : 1;
    for (size_t c = first; c <= last; ++c) {
        const auto time = [&b](size_t i) { return b.values[i] << 8 | b.values[i + 1]; };
        if (time(4 * c) >= time(4 * c + 2)) return false;
    }
    return true;
}

static_assert(EncodeRecordHeader({4, 300, 10, 0, 30636, 1})[8] == (30636 & 0xFF) &&
              EncodeRecordHeader({4, 300, 10, 0, 30636, 1})[12] == 1);
static_assert(EncodeRegisterBlock({{0x03, 0xFF}})[0] == 0xFF &&
              EncodeRegisterBlock({{0x03}})[1] == 0x03);

}  // namespace kt::cache
