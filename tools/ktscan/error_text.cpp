/*
 * Turns the driver's numeric error codes into names, meanings and advice, and prints the report
 * for a failed driver call. The words come from constant tables searched by code, with fallback
 * words for a code that has no row. ReportDriverFailure joins the pieces: it takes the last error,
 * asks the busy cause hook if the code is ErrBusy, and writes to standard error. No lock guards
 * the hook, so setting it must not overlap with a report on another thread.
 */
#include "error_text.h"

#include <cstdio>

#include "ktscan/ktscan.h"

namespace ktscan_cli {
namespace {

struct ErrorEntry {
    uint32_t code;
    const char* name;
    const char* meaning;
};

constexpr ErrorEntry kErrors[] = {
    {0, "none", "no error was recorded"},
    {ErrNoDevice, "ErrNoDevice", "the scanner's device could not be opened"},
    {ErrChannelMemoryVerify, "ErrChannelMemoryVerify",
     "a channel memory read back differs from the pattern written"},
    {ErrNoWhiteSignal, "ErrNoWhiteSignal", "a white shading average came out as zero"},
    {ErrLevelTest, "ErrLevelTest", "the scanner test found a signal level outside its limit"},
    {ErrBusy, "ErrBusy", "the scanner is busy: another call holds the driver, or a scan is open"},
    {ErrBadParameter, "ErrBadParameter", "a parameter record or argument was rejected"},
    {ErrNoMemory, "ErrNoMemory", "allocating a buffer failed"},
    {ErrIo, "ErrIo", "a transfer to or from the scanner failed"},
    {ErrDataTimeout, "ErrDataTimeout", "image data did not arrive within 60 seconds"},
    {ErrRegisterVerify, "ErrRegisterVerify", "a register read back differs from the value written"},
    {ErrMemoryVerify, "ErrMemoryVerify", "an on-chip memory block read back differs"},
    {ErrMotorTimeout, "ErrMotorTimeout",
     "the carriage did not stop, reach or leave home within 60 seconds"},
    {ErrStripNotFound, "ErrStripNotFound",
     "no line of the white reference strip was bright enough"},
    {ErrExposureCalibration, "ErrExposureCalibration",
     "exposure calibration failed or found uneven light"},
    {ErrMotorStopTimeout, "ErrMotorStopTimeout", "the motor did not stop within 60 seconds"},
    {ErrThread, "ErrThread", "creating the scan reader thread failed"},
    {ErrFile, "ErrFile", "the calibration cache file could not be used"},
};

struct Advice {
    uint32_t code;
    const char* text;
};

constexpr const char* kCarriage =
    "check that nothing stops the carriage: the transport lock released, nothing heavy on the "
    "lid, nothing caught under it; then switch the scanner off and on (or unplug it) and try "
    "again";
constexpr const char* kLight =
    "check that the lid is closed and the white strip under the glass at the home end is clean "
    "and uncovered, and that the light comes on ('ktscan lamp on'); then try 'ktscan calibrate'";

// A code without a row here gets no advice line; ErrIo, for one, is reported by its meaning alone.
constexpr Advice kAdvice[] = {
    {ErrMotorTimeout, kCarriage}, {ErrMotorStopTimeout, kCarriage}, {ErrStripNotFound, kLight},
    {ErrNoWhiteSignal, kLight},   {ErrExposureCalibration, kLight},
};

// The function-local static is built on first use, so SetBusyCause works even while other static
// objects are still being set up. Until a cause is set, the function is empty and tests false.
std::function<std::string()>& BusyCauseFinder() {
    static std::function<std::string()> finder;
    return finder;
}

// The first match wins, so a second row for the same code would never be seen. Null sends
// ErrorName and ErrorMeaning to their fallback words.
const ErrorEntry* Find(uint32_t code) {
    for (const ErrorEntry& e : kErrors)
        if (e.code == code) return &e;
    return nullptr;
}

}  // namespace

const char* ErrorName(uint32_t code) {
    const ErrorEntry* e = Find(code);
    return e ? e->name : "unknown";
}

const char* ErrorMeaning(uint32_t code) {
    const ErrorEntry* e = Find(code);
    return e ? e->meaning : "the driver reported a code this tool does not know";
}

const char* ErrorAdvice(uint32_t code) {
    for (const Advice& a : kAdvice)
        if (a.code == code) return a.text;
    return nullptr;
}

std::string DescribeError(uint32_t code) {
    return "error " + std::to_string(code) + " (" + ErrorName(code) + "): " + ErrorMeaning(code);
}

uint32_t TakeLastError() {
    uint8_t a = 0, b = 0, c = 0;
    // Starts at 0, so the result reads as "none" if the call leaves it unwritten.
    uint32_t code = 0;
    GetScannerStatusEx(&a, &b, &c, &code);
    return code;
}

uint32_t ReportDriverFailure(const char* what) {
    uint32_t code = TakeLastError();
    // The hook is asked for ErrBusy alone; its words replace the whole "error N (name): meaning"
    // part below.
    const std::string cause = code == ErrBusy ? BusyCause() : std::string();
    // The temporary string from DescribeError lives until this fprintf call ends, which keeps its
    // c_str() valid; the pointer must not be stored for later.
    std::fprintf(stderr, "ktscan: %s failed: %s\n", what,
                 cause.empty() ? DescribeError(code).c_str() : cause.c_str());
    if (const char* advice = ErrorAdvice(code)) std::fprintf(stderr, "ktscan: %s\n", advice);
    return code;
}

void SetBusyCause(std::function<std::string()> cause) { BusyCauseFinder() = std::move(cause); }

// Calling an empty std::function throws std::bad_function_call, hence the test first.
std::string BusyCause() { return BusyCauseFinder() ? BusyCauseFinder()() : std::string(); }

}  // namespace ktscan_cli
