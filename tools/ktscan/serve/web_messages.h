// What the web page tells a person when a scan cannot run or fails: what happened, in plain
// words, and what to do about it. Built from the job table's reason (which carries the driver's
// error as "error N (Name): ...").
#pragma once

#include <string>

namespace ktscan_serve {

struct Explanation {
    std::string error;    // a short key for the page: "busy", "no-scanner", "motor", ...
    std::string message;  // what happened
    std::string advice;   // what to do
};

// A scan or preview that failed with `reason`.
Explanation ExplainFailure(const std::string& reason);
// Another client's scan holds the scanner.
Explanation ExplainBusy();

}  // namespace ktscan_serve
