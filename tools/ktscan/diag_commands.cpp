// `ktscan selftest` and `ktscan test N`: the driver's service routines.
#include <cstdlib>
#include <string>

#include "commands.h"
#include "error_text.h"
#include "interrupt.h"
#include "ktscan/ktscan.h"
#include "session.h"

namespace ktscan_cli {
namespace {

// One row of the table below: the number handed to the driver and the line that the help shows for
// it.
struct ServiceTest {
    int number;
    const char* what;
};

// RunTest accepts only the numbers listed here, and both the help and the error message are built
// from the same rows, so a new test needs just a row.
constexpr ServiceTest kTests[] = {
    {0, "carriage endurance: moves back and forth until the link check stops it (hours)"},
    {1,
     "lights: OPTION 0 sets them idle, 1 switches one on (OPTION 0x11/0x21/0x31: red/green/blue)"},
    {4, "self-test, then a full power-up cycle with a carriage run"},
    {5, "signal levels: dark level at home, white level on the reference strip"},
    {16, "one fast carriage run away from home and back"},
    {17, "start the chip's test operation"},
    {18, "stop the chip's operation"},
};

// Gives "0, 1, 4, 5, 16, 17, 18"; the comma is left out only while the string is still empty.
std::string TestList() {
    std::string s;
    for (const ServiceTest& t : kTests) s += (s.empty() ? "" : ", ") + std::to_string(t.number);
    return s;
}

std::string TestHelp() {
    std::string s =
        "usage: ktscan test N [OPTION] [-d DEVICE | --simulate]\n"
        "Runs one of the scanner's service tests (OPTION is a byte, default 0):\n";
    for (const ServiceTest& t : kTests) s += "  " + std::to_string(t.number) + "\t" + t.what + "\n";
    return s;
}

const char kSelfTestHelp[] =
    "usage: ktscan selftest [-d DEVICE | --simulate]\n"
    "Writes and reads back the chip's registers, gamma memory and shading memories.\n"
    "Afterwards the next scan reloads its tables.\n";

// Runs before the real parsing and looks at every argument, so a request for help wins even when
// the rest of the line is wrong, and no device is opened for it.
bool HelpAsked(int argc, char** argv, const std::string& help) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
            std::fputs(help.c_str(), stdout);
            return true;
        }
    return false;
}

}  // namespace

// Checks the whole command line before opening the device, so a usage error never touches the
// scanner.
int RunSelfTest(int argc, char** argv) {
    if (HelpAsked(argc, argv, kSelfTestHelp)) return kExitOk;
    DeviceOptions dev;
    std::vector<std::string> rest;
    std::vector<std::pair<std::string, std::string>> values;
    UsageError usage;
    if (!ParseDeviceOptions(argc, argv, {}, &dev, &rest, &values, &usage)) {
        std::fprintf(stderr, "ktscan selftest: %s\n", usage.message.c_str());
        return kExitUsage;
    }
    if (!rest.empty()) {
        std::fprintf(stderr, "ktscan selftest: unexpected argument '%s'\n", rest[0].c_str());
        return kExitUsage;
    }
    std::unique_ptr<Session> session = Session::Open(dev, false);
    if (!session) return FailureExit();
    // Declared after the session and so destroyed before it, which keeps the reference it was
    // given valid for its whole life.
    Session::StopCutsShort stop(*session);
    if (SelfCheck() != 1) {
        // After a stop the failed call is no news about the hardware, so the driver's error is not
        // reported.
        if (Interrupted()) return FailureExit();
        ReportDriverFailure("SelfCheck (the register and memory self-test)");
        return kExitFailure;
    }
    std::printf("Self-test passed: registers, gamma memory and shading memories read back right\n");
    // A stop that came too late to break the test still decides the exit status, though the result
    // has been printed.
    return Interrupted() ? InterruptExitCode() : kExitOk;
}

// Takes one or two plain arguments, the test number and its option byte, and runs the test only
// after both have been checked.
int RunTest(int argc, char** argv) {
    if (HelpAsked(argc, argv, TestHelp())) return kExitOk;
    DeviceOptions dev;
    std::vector<std::string> rest;
    std::vector<std::pair<std::string, std::string>> values;
    UsageError usage;
    if (!ParseDeviceOptions(argc, argv, {}, &dev, &rest, &values, &usage)) {
        std::fprintf(stderr, "ktscan test: %s\n", usage.message.c_str());
        return kExitUsage;
    }
    long number = -1, option = 0;
    bool known = false;
    // `known` turns true only for a number in kTests: "5" passes, while "2" parses well but
    // matches no row and is refused below.
    if (!rest.empty() && ParseLong("N", rest[0], 0, 255, &number, &usage))
        for (const ServiceTest& t : kTests) known |= t.number == number;
    // One branch covers a missing number and an unknown one. The temporary strings behind the
    // c_str() calls live until fprintf has returned.
    if (rest.empty() || rest.size() > 2 || !known) {
        std::fprintf(stderr, "ktscan test: %s; valid tests: %s (see 'ktscan test --help')\n",
                     rest.empty() ? "give the test number N"
                                  : ("'" + rest[0] + "' is not a test of this scanner").c_str(),
                     TestList().c_str());
        return kExitUsage;
    }
    if (rest.size() == 2) {
        char* end = nullptr;
        // Base 0 accepts the hexadecimal form that the help uses: "0x11" is 17. An empty argument
        // needs its own check, since strtol then leaves `end` at the terminating zero, as after a
        // good number. A value too large for long comes back as the limit of long and fails the
        // range check.
        option = std::strtol(rest[1].c_str(), &end, 0);
        if (rest[1].empty() || *end || option < 0 || option > 255) {
            std::fprintf(stderr,
                         "ktscan test: OPTION '%s' is not valid; give a byte, 0 to 255 "
                         "(0x00 to 0xFF)\n",
                         rest[1].c_str());
            return kExitUsage;
        }
    }
    std::unique_ptr<Session> session = Session::Open(dev, true);
    if (!session) return FailureExit();
    // Drops any error left from opening the session; otherwise the check after the test would take
    // it for a refusal by the test.
    TakeLastError();
    const std::string what = "TestScanner (service test " + std::to_string(number) + ")";
    std::fprintf(stderr, "Running test %ld (Ctrl-C stops it)\n", number);
    Session::StopCutsShort stop(*session);
    // Both numbers were checked to lie within 0 to 255, so the casts lose nothing.
    if (TestScanner(static_cast<uint8_t>(number), static_cast<uint8_t>(option), 0, 0) != 1) {
        if (Interrupted()) return FailureExit();
        ReportDriverFailure(what.c_str());
        return kExitFailure;
    }
    // Some refusals come back as success with the reason in the last error.
    const uint32_t code = TakeLastError();
    // The code was fetched after a call that reported success, so "passed" is printed only when
    // the return value and the last error both agree.
    if (code != 0) {
        std::fprintf(stderr, "ktscan: %s refused: %s\n", what.c_str(), DescribeError(code).c_str());
        return kExitFailure;
    }
    std::printf("Test %ld passed\n", number);
    return Interrupted() ? InterruptExitCode() : kExitOk;
}

}  // namespace ktscan_cli
