// The per-process state of a running scan. The buffers belong to the process that started the
// scan; only its reader thread and its ReadScan calls touch them.
//
// Everything the reader thread uses lives in one ScanRun held by shared ownership: the thread
// keeps its own reference, so a thread that StopScan had to abandon still writes into memory
// that exists, and can never reach the ring, indexes or flags of a later scan.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/result.h"
#include "platform/event.h"
#include "platform/memory.h"
#include "platform/thread.h"

namespace kt {

// What the reader thread needs of the scan plan, copied when the ring is set up.
struct ReaderPlan {
    uint32_t BytesToRead = 0;
    uint32_t ChipTotalBytes = 0;
    uint16_t ChipMode = 0;
    uint16_t ChipXResolution = 0;
    uint16_t TailWait = 0;
    bool NearFarEnd = false;
    uint32_t PollWaitMs = 0;  // between fill-level polls that found nothing to fetch
};

// The ring of whole chip lines and both sides' indexes. Each index has one writer.
// Lines are numbered from 0 in the order the chip sends them; line k lives in slot
// k mod RingLines. Full and empty are told apart by the two line counts, never by the slot
// numbers alone (equal slots mean either).
struct ScanRun {
    platform::Buffer Ring;
    uint32_t RingBytes = 0;
    uint16_t RingLines = 0;
    uint16_t LineBytes = 0;  // ChipLineBytes
    ReaderPlan plan;

    // Writer (reader thread).
    std::atomic<uint16_t> WriteLine{0};     // whole lines in the current lap, 0..RingLines
    std::atomic<uint32_t> LinesWritten{0};  // whole lines written since the start
    std::atomic<uint32_t> DataStarted{0};   // a block of image data has arrived
    std::atomic<uint32_t> ReaderResult{0};  // the thread's failure, 0 while none
    std::atomic<uint32_t> ReaderEnded{0};   // the thread function is past its last step
    std::atomic<uint32_t> Pauses{0};        // times the thread blocked on a full ring

    // Consumer (ReadScan).
    std::atomic<uint16_t> ReadLine{0};       // slot of the line handed out last
    std::atomic<uint32_t> LinesReleased{0};  // lines the consumer no longer needs
    std::atomic<uint8_t> FirstLine{1};       // the next line handed out is the first
    uint32_t LinesTaken = 0;                 // consumer-private: lines handed out
    uint32_t WantBytes = 0;                  // consumer-private: what the read still asks for
    // The count of lines written at which the writer tells a waiting consumer: the lines its
    // read asks for, so that it is woken once for them rather than once per transfer.
    std::atomic<uint32_t> WakeAtLines{0};

    // Flags between the threads.
    std::atomic<uint32_t> StopRequest{0};   // set by StopScan
    std::atomic<uint32_t> ReaderPaused{0};  // set by the thread, cleared by whoever wakes it
    std::atomic<uint32_t> Abandoned{0};     // StopScan gave up waiting: hands off the device

    platform::Event Wake{false, false};       // resumes a paused thread
    platform::Event LineReady{false, false};  // lines arrived, or the thread ended
};

struct EngineProcess {
    std::shared_ptr<ScanRun> run;    // the ring and its protocol (Ring reference)
    platform::Buffer ColourLine;     // colour scans: 3 x ChipLineBytes
    platform::Buffer ChannelPlanes;  // colour scans: channels 0 and 1 of the line being built
    platform::Buffer XKeepMap;
    platform::Buffer YKeepMap;
    uint32_t XKeepMapSize = 0;
    uint32_t YKeepMapSize = 0;
    uint32_t YKeepCursor = 0;                // next YKeepMap entry to consult
    uint8_t ColourPhase = 2;                 // channel of the last channel line taken
    std::atomic<uint32_t> ReadScanCalls{0};  // read by the end-of-scan routine on the thread
    uint8_t* PendingData = nullptr;
    Result ScanFailure = Ok;  // the failure that ended reading this scan
    platform::WorkerThread ReaderThread;
    // Reader threads StopScan abandoned that have not ended yet (each holds its own ScanRun).
    std::atomic<uint32_t> AbandonedCount{0};
};

EngineProcess& Engine();

}  // namespace kt
