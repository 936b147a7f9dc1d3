/*
 * Turns a job's failure text into words for the page. ExplainFailure takes the driver's number out
 * of the text with CodeIn and looks it up in a fixed table; a text without a known number is
 * sorted by its wording, and what remains gets a general answer that quotes the reason.
 * ExplainBusy needs no text and is the same each time.
 */
#include "web_messages.h"

#include <cstdlib>

#include "ktscan/ktscan.h"

namespace ktscan_serve {

namespace {

struct Known {
    uint32_t code;
    const char* error;
    const char* message;
    const char* advice;
};

constexpr const char* kReplug =
    "Check that the scanner is plugged in and switched on (unplug it and plug it in again if "
    "it was), then scan again: the server opens it anew.";
constexpr const char* kCarriage =
    "Check that nothing stops the carriage: the transport lock released, nothing heavy on the "
    "lid, nothing caught under it. Then switch the scanner off and on and scan again.";
constexpr const char* kLight =
    "Close the lid and check that the white strip under the glass at the home end is clean "
    "and uncovered, then scan again.";

// Several codes may share one key, so the page sees "motor" for both motor faults while the
// message still tells them apart.
constexpr Known kKnown[] = {
    {ErrNoDevice, "no-scanner", "No scanner was found.", kReplug},
    {ErrIo, "unplugged", "The scanner stopped answering (unplugged or switched off?).", kReplug},
    {ErrDataTimeout, "unplugged", "The scanner sent no image for a minute.", kReplug},
    {ErrBusy, "busy-elsewhere", "Another program on the server is using the scanner.",
     "Wait until it has finished (or close it), then scan again."},
    {ErrMotorTimeout, "motor", "The carriage did not move as it should (motor fault).", kCarriage},
    {ErrMotorStopTimeout, "motor", "The motor did not stop (motor fault).", kCarriage},
    {ErrStripNotFound, "light", "The scanner's light did not find its white strip (light fault).",
     kLight},
    {ErrNoWhiteSignal, "light", "The scanner's light gave no signal (light fault).", kLight},
    {ErrExposureCalibration, "light", "The scanner's light is too weak or uneven (light fault).",
     kLight},
};

// The driver's code in "... error N (Name): ...", or 0.
uint32_t CodeIn(const std::string& reason) {
    const size_t at = reason.find("error ");
    if (at == std::string::npos) return 0;
    // 6 is the length of "error ". strtoul stops at the first character that is no digit, so
    // "error 12 (Name)" gives 12; without digits it gives 0.
    return static_cast<uint32_t>(std::strtoul(reason.c_str() + at + 6, nullptr, 10));
}

}  // namespace

Explanation ExplainFailure(const std::string& reason) {
    const uint32_t code = CodeIn(reason);
    // The number goes first: a text with both a known code and the word "open" gets the table's
    // more exact advice.
    for (const Known& k : kKnown)
        if (k.code == code) return {k.error, k.message, k.advice};
    if (reason.find("could not be started") != std::string::npos ||
        reason.find("open") != std::string::npos)
        return {"no-scanner", "The scanner could not be opened: " + reason + ".", kReplug};
    return {"failed", "The scan failed: " + reason + ".",
            "Scan again; if it fails again, switch the scanner off and on."};
}

Explanation ExplainBusy() {
    return {"busy", "Busy, scanning for another user.",
            "Wait until that scan has finished (the line at the top says when the scanner is "
            "ready), then press Scan again."};
}

}  // namespace ktscan_serve
