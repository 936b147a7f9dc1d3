// Per-process state of the shading code: the four shading tables of the current calibration,
// the quantities the table upload needs, the calibration cache file's path, and the file while
// PrepareShading holds it open (the shading passes' store steps write into the current record
// through WriteRecordBytes, cache_file.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/files.h"
#include "platform/memory.h"

namespace kt {

constexpr size_t kCacheFilePathSize = 260;

struct ShadingProcess {
    // Shading tables, 16-bit words most significant byte first, each TableBytes long
    // (2D + 10218, D = lead pixels); allocated by PrepareShading, released by its caller.
    platform::Buffer DarkTable;
    std::array<platform::Buffer, 3> WhiteTables;
    uint32_t TableBytes;
    uint16_t CalibrationResolution;  // R: 300 or 600
    uint32_t ShadingUploadLength;    // bytes of each table from entry 0 that a scan uses
    uint16_t ShadingUploadOffset;    // table entry at which the scan window begins
    bool ForceRecalibration;         // set while DoCalibration rebuilds the file
    platform::File CacheFile;        // open only inside PrepareShading
    uint64_t RecordPosition;         // file offset of the current record
    // Inside PrepareShading: the file could not be opened or made, so this calibration is
    // measured for the scan in memory and its store steps write nothing.
    bool CacheUnused;
    // Temporary directory + cache file name, zero-terminated; empty until InitializeScanner
    // succeeded in this process.
    char CacheFilePath[kCacheFilePathSize];
};

ShadingProcess& Shading();

// Frees the four tables and clears their references (safe when none are allocated).
void ReleaseShadingTables();

// Puts the per-process shading state back to a fresh process's (tests).
void ResetShadingState();

}  // namespace kt
