// Words for the driver's error codes, and the one way the tool reports a failed driver call.
#pragma once

#include <cstdint>
#include <functional>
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
// A busy failure names another program that holds the scanner's USB interface.
uint32_t ReportDriverFailure(const char* what);

// What keeps the open scanner from the driver when its code says only "busy": another program
// holding a USB scanner's interface, in words; empty when nothing outside the driver does. The
// session sets how to find out for the scanner it opened.
void SetBusyCause(std::function<std::string()> cause);
std::string BusyCause();

}  // namespace ktscan_cli
