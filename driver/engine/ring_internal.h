// Writer-side ring operations, shared by the reader thread and StopScan.
#pragma once

#include <cstdint>

#include "engine/engine_state.h"

namespace kt {

// Lines the writer may still write without touching a line the consumer holds or has not read.
uint32_t RingFreeLines(const ScanRun& run);
// Bytes the writer may write next at `dst` (moved back to the ring's start when the ring is
// filled to its end); pauses the thread while the ring is full. 0 once a stop is requested.
uint32_t RingSpace(ScanRun& run, uint8_t*& dst, uint32_t left);
// Counts `lines` completed lines and tells the consumer.
void AdvanceWriteLine(ScanRun& run, uint32_t lines);
// Resumes the thread if it is paused.
void WakeReader(ScanRun& run);
void PauseReader(ScanRun& run);

// ScanRun.Abandoned values.
constexpr uint32_t kRunAbandoned = 1;  // StopScan gave up waiting for the thread
constexpr uint32_t kRunEnded = 2;      // the thread function has finished
// StopScan gives up on the thread: false when the thread ended meanwhile (join it instead).
bool MarkReaderAbandoned(ScanRun& run);

}  // namespace kt
