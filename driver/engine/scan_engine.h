// The scan engine's internal operations. A scan is started (by StartScan) in this order:
//   BuildKeepMaps, SizeRingBudget (unless the host gave a block size), AllocateRing,
//   ... chip started ..., ResetEngineForScan, StartReaderThread, then wait for ReaderDataStarted.
// StopScan ends it; a failing start releases with FreeRing and FreeKeepMaps.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "engine/engine_shared.h"
#include "engine/engine_state.h"
#include "setup/scan_plan.h"

namespace kt {

constexpr uint32_t kRingBudgetCap = 2097152;  // ring budget on machines with enough memory
constexpr uint32_t kConsumerPollMs = 100;     // the consumer re-checks a missing line this often

// ---- buffers and keep maps ----
// The ring budget of `plan` raised to an eighth of the machine's memory (at most the cap).
void SizeRingBudget(ScanPlan& plan);
// The ring of `e` for the chip lines of `plan` (and the colour line and planes of a colour
// scan), halved until it can be allocated; ErrNoMemory below one line.
Result AllocateRing(EngineProcess& e, const ScanPlan& plan);
// The keep maps of `e` for the plan and request of `setup`; consumes the plan's WidthAdjust.
Result BuildKeepMaps(EngineProcess& e, ScanSetupState& setup);
void FreeRing();
void FreeKeepMaps();
// Marks m of the first n entries, spread evenly; widthAdjust as ScanPlan.WidthAdjust.
void SpreadKeepMap(std::span<uint8_t> map, uint16_t n, uint16_t m, uint8_t widthAdjust);
// Keeps the lines of resolution b out of n lines at resolution a.
void EvenKeepMap(std::span<uint8_t> map, uint16_t a, uint16_t b, uint16_t n);

// ---- reader thread and ring ----
// The state of a new scan in `e` and `shared`: indexes, flags, colour phase, pending bytes,
// ReadScan count, and what the reader thread needs of `plan`.
void ResetEngineForScan(EngineProcess& e, EngineShared& shared, const ScanPlan& plan);
// Creates the reader thread on the ring of `e`: ErrThread when that is not possible.
Result StartReaderThread(EngineProcess& e);
bool ReaderDataStarted();
// Returns once the reader thread has received the first image data, it ended, or after
// `timeoutMs`.
void WaitReaderDataStarted(uint32_t timeoutMs);
// The tail a near-far-end scan holds back; lowers `left` by it.
uint32_t TailBytes(uint32_t lineBytes, uint32_t& left, bool nearEnd, uint32_t chipTotalBytes,
                   uint16_t chipXResolution, uint16_t chipMode);
// Consumer side: the next chip line of the ring (ChipLineBytes bytes). The lines taken before
// are released, but for the last `hold` of them, which stay intact for the consumer (the
// channel lines of a colour line; at most RingLines - 1).
Result TakeRingLine(uint8_t*& line, uint32_t& length, uint32_t hold = 0);
// Consumer side, many lines at once: the next `lines` (1..max) lines of the ring, the ones that
// have arrived and lie in one stretch of slots from the next line on (waits for the first as
// TakeRingLine does). The lines taken before are released; none of these is taken yet.
Result PeekRingLines(uint8_t*& first, uint32_t& lines, uint32_t max);
// Takes the first `lines` lines of the last PeekRingLines, as that many TakeRingLine calls do.
void TakeRingLines(uint32_t lines);
// True while this process has a reader thread (running or ended, not yet stopped).
bool ScanRunning();

// ---- line assembly ----
// The next host line of a single-channel scan, or the next channel line of a colour scan (then
// `hold` is the number of channel lines taken before it that stay held).
// It reads and advances `plan` (the skipped lines, the converted-line count) and the vertical
// keep cursor of `e`; so do the other line assembly entry points.
Result NextScanLine(EngineProcess& e, ScanPlan& plan, uint8_t*& line, uint32_t& length,
                    uint32_t hold = 0);
// Whole host lines of a single-channel scan straight into `out`, as many as `count` holds and
// the ring has (at least one line of chip data is taken: waits for it as NextScanLine does);
// `out` and `count` advance by the bytes written. The same bytes as NextScanLine line by line.
Result NextScanLines(EngineProcess& e, ScanPlan& plan, uint8_t*& out, uint32_t& count);
// The bytes of one host line of a single-channel scan (as NextScanLine gives them).
uint32_t HostLineBytes(const ScanPlan& plan);
// The three channel lines of the next kept colour line, each cut to the host's samples. They
// stay valid until the next call (in the ring when it has 3 slots or more).
struct ColourChannels {
    uint8_t* c[3] = {nullptr, nullptr, nullptr};
    uint32_t samples = 0;
};
Result NextColourChannels(EngineProcess& e, ScanPlan& plan, ColourChannels& out);
// The next colour line interleaved into ColourLine.
Result NextColourLine(EngineProcess& e, ScanPlan& plan, uint8_t*& line, uint32_t& length);
// Keeps the samples whose map entry is non-zero, in order, from the start of `samples`.
// Returns the number kept.
uint32_t ApplyXKeepMap8(std::span<uint8_t> samples, std::span<const uint8_t> keep);
// The same for bits (most significant first): `bits` bits of `bytes`; only whole output bytes
// are stored. Returns the number of bits kept.
uint32_t ApplyXKeepMapBits(std::span<uint8_t> bytes, uint32_t bits, std::span<const uint8_t> keep);
// Moves `count` samples starting at `offset` to the start of the line.
void CropWindow8(std::span<uint8_t> line, uint32_t offset, uint32_t count);
// The same for bit pixels: bits offset..offset+count-1 of the first `available` bits become
// bits 0..count-1; bits past `available` read as 0, and the last byte's unused bits are 0.
void CropWindowBits(std::span<uint8_t> line, uint32_t available, uint32_t offset, uint32_t count);
// The same into `out` (which may be the line itself); returns the bytes written.
uint32_t CropWindowBits(uint8_t* out, std::span<const uint8_t> line, uint32_t available,
                        uint32_t offset, uint32_t count);
// Packs `samples` 8-bit samples into bits (1 = 128 or more), most significant first, in place.
// Returns the byte count.
uint32_t PackLineArt(std::span<uint8_t> line, uint32_t samples);
// The same into `out` (which may be the line itself).
uint32_t PackLineArt(uint8_t* out, std::span<const uint8_t> line, uint32_t samples);
// Colour line (3 bytes per pixel) to the second sample of each pixel; returns the byte count.
uint32_t ColourToGray(std::span<uint8_t> line, uint32_t pixels);
// Colour line to one bit per pixel from the second sample; returns the byte count.
uint32_t ColourToLineArt(std::span<uint8_t> line, uint32_t pixels);
// Interleaves three channel lines of n samples into pixels of 3 bytes, with the widest
// instructions this processor has.
void InterleaveChannels(uint8_t* out, const uint8_t* c0, const uint8_t* c1, const uint8_t* c2,
                        uint32_t n);
// The instruction sets the interleave can use, narrowest first: a processor without the wider
// ones takes a narrower path, which the tests run on any processor that has it.
enum class InterleaveLevel : uint8_t { Plain, Ssse3, Sse41, Avx2 };
InterleaveLevel BestInterleaveLevel();
// The interleave with no wider instructions than `level` (at most BestInterleaveLevel()).
void InterleaveChannelsAt(InterleaveLevel level, uint8_t* out, const uint8_t* c0, const uint8_t* c1,
                          const uint8_t* c2, uint32_t n);

// ---- end of scan ----
Result EndOfScan();
// A capture that a closed scan left running (its end of scan could not reach the chip) ended as
// a scan's end is; Ok at once when none runs. Only while no scan is open.
Result EndCaptureLeftRunning();

// ---- test hooks ----
// Reader threads that StopScan abandoned and that have not ended yet.
uint32_t AbandonedReaders();

}  // namespace kt
