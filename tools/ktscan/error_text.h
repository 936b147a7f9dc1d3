// Words for the driver's error codes, and the one way the tool reports a failed driver call.
#pragma once

#include <cstdint>
#include <string>

namespace ktscan_cli {

// "ErrIo" for 155; "unknown" for a code the driver does not define.
const char* ErrorName(uint32_t code);
// What the code means, in words ("a transfer to or from the scanner failed").
const char* ErrorMeaning(uint32_t code);
// What the user can check for a code that points at the hardware, or null.
const char* ErrorAdvice(uint32_t code);
// "error 155 (ErrIo): a transfer to or from the scanner failed".
std::string DescribeError(uint32_t code);

// Takes (and clears) the driver's last error of this process.
uint32_t TakeLastError();
// Prints "ktscan: <what> failed: error N (Name): meaning" to standard error for the driver's
// last error, with what to check where the code points at the hardware, clears it, and
// returns the code.
uint32_t ReportDriverFailure(const char* what);

}  // namespace ktscan_cli
