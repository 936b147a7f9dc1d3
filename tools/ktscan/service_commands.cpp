// `ktscan calibrate`, `status`, `buttons` and `lamp`.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "buttons.h"
#include "cache_location.h"
#include "commands.h"
#include "error_text.h"
#include "interrupt.h"
#include "ktscan/ktscan.h"
#include "progress.h"
#include "session.h"
#include "shell_command.h"

namespace ktscan_cli {
namespace {

// Parses the device options; prints the problem and returns false on a usage error.
bool DeviceArgs(int argc, char** argv, const char* help, DeviceOptions* dev,
                std::vector<std::string>* rest,
                std::vector<std::pair<std::string, std::string>>* values = nullptr,
                const std::vector<std::string>& extra = {}) {
    // Help is looked for in all arguments before any is parsed, so it wins over a usage error
    // elsewhere on the line, and even `--exec --help` prints it. The search starts at 1 because
    // argv[0] is the command's name, as the message below uses it. This exits the process, which
    // is why the commands call DeviceArgs before they open a session.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
            std::fputs(help, stdout);
            std::exit(kExitOk);
        }
    UsageError usage;
    // Gives the parser somewhere to write when the caller has no options of its own.
    std::vector<std::pair<std::string, std::string>> ignored;
    if (!ParseDeviceOptions(argc, argv, extra, dev, rest, values ? values : &ignored, &usage)) {
        std::fprintf(stderr, "ktscan %s: %s\n", argv[0], usage.message.c_str());
        return false;
    }
    return true;
}

const char kCalibrateHelp[] =
    "usage: ktscan calibrate [-d DEVICE | --simulate]\n"
    "Rebuilds the whole calibration cache (light calibration and the six calibrated scan\n"
    "settings), so later scans at those settings need no calibration of their own.\n";

const char kStatusHelp[] =
    "usage: ktscan status [-d DEVICE | --simulate]\n"
    "Shows the calibration status and the calibration cache file.\n"
    "It reads the cache file only, so it answers at once, also while another process scans.\n";

// Built at run time, unlike the other help texts, because the shell's name comes from a call.
std::string ButtonsHelp() {
    return std::string(
               "usage: ktscan buttons [-d DEVICE | --simulate] [--exec COMMAND] [--count N]\n"
               "Watches the scanner's three buttons and prints 'button N' for each press, or "
               "runs\nCOMMAND through ") +
           ShellName() +
           " with KTSCAN_BUTTON=N in its environment. Ends after N presses\n"
           "with --count, else on Ctrl-C. While another process scans, the buttons are not "
           "read.\n";
}

const char kLampHelp[] =
    "usage: ktscan lamp on|off [red|green|blue] [-d DEVICE | --simulate]\n"
    "Switches one light, or all three when no colour is given.\n";

}  // namespace

// The blocking driver call runs on a worker thread while this one shows the elapsed time. The
// outcome is judged only after the join, in the order failure by interrupt, failure of the driver,
// success.
int RunCalibrate(int argc, char** argv) {
    DeviceOptions dev;
    std::vector<std::string> rest;
    if (!DeviceArgs(argc, argv, kCalibrateHelp, &dev, &rest)) return kExitUsage;
    if (!rest.empty()) {
        std::fprintf(stderr, "ktscan calibrate: unexpected argument '%s'\n", rest[0].c_str());
        return kExitUsage;
    }
    std::unique_ptr<Session> session = Session::Open(dev, true);
    if (!session) return FailureExit();

    // DoCalibration reports nothing until it ends: show the time it has taken meanwhile.
    std::atomic<bool> done{false};
    // A plain int is enough: the worker writes it before it sets `done`, and this thread reads it
    // only after the join.
    int32_t result = 0;
    // Declared before the worker starts and destroyed only on return, after the join, so it covers
    // the whole driver call.
    Session::StopCutsShort stop(*session);
    // The worker holds references to `result` and `done`, so nothing between here and the join may
    // return early.
    std::thread worker([&] {
        result = DoCalibration(0, 0, 0);
        done = true;
    });
    const bool terminal = IsTerminal(stderr);
    const auto start = std::chrono::steady_clock::now();
    // -1 differs from second 0, so the first pass already prints.
    long shown = -1;
    std::fprintf(stderr, "Calibrating");
    // The loop does not look at Interrupted(): it ends only when DoCalibration returns, and
    // notices that up to about 100 ms late.
    while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::steady_clock::now() - start)
                                             .count());
        // Ten polls fall into one second, but each second is shown once. A terminal line is
        // rewritten in place; otherwise a dot goes out at 0, 5, 10 seconds and so on, so a run of
        // 12 seconds leaves three dots.
        if (seconds != shown) {
            shown = seconds;
            if (terminal)
                std::fprintf(stderr, "\rCalibrating... %ld s", seconds);
            else if (seconds % 5 == 0)
                std::fprintf(stderr, ".");
        }
    }
    worker.join();
    std::fprintf(stderr, "\n");
    // 1 is the driver's success value. A failure after an interrupt is reported as a cancellation
    // and not as a fault of the scanner.
    if (result != 1) {
        if (Interrupted()) {
            std::fprintf(stderr, "ktscan: calibration cancelled\n");
            return InterruptExitCode();
        }
        ReportDriverFailure("DoCalibration (calibrating the scanner)");
        return kExitFailure;
    }
    session->NoteCacheUse("the calibration is not kept");
    std::fprintf(stderr, "Calibration complete; cache file %s\n", session->CacheFile().c_str());
    // A calibration that finished despite a late interrupt is still announced as complete, but the
    // exit code tells of the interrupt.
    return Interrupted() ? InterruptExitCode() : kExitOk;
}

int RunStatus(int argc, char** argv) {
    DeviceOptions dev;
    std::vector<std::string> rest;
    if (!DeviceArgs(argc, argv, kStatusHelp, &dev, &rest)) return kExitUsage;
    if (!rest.empty()) {
        std::fprintf(stderr, "ktscan status: unexpected argument '%s'\n", rest[0].c_str());
        return kExitUsage;
    }
    // The status comes from the cache file: the scanner is opened but not started up.
    std::unique_ptr<Session> session = Session::Open(dev, false);
    if (!session) return FailureExit();
    std::printf("Device:             %s\n",
                dev.Simulated() ? "embedded virtual scanner" : session->DevicePath().c_str());
    // Preset to a value outside 0..2: if the call fails without writing it, the line below reads
    // "255 (unknown)".
    uint8_t status = 0xFF;
    const bool ok = GetCalibrationStatus(&status) == 1;
    const char* words = status == 0   ? "complete: every calibrated setting is in the cache"
                        : status == 1 ? "due: 100 scans since the last calibration (count reset)"
                        : status == 2 ? "none usable: run 'ktscan calibrate'"
                                      : "unknown";
    // Printed even when the status call failed; `ok` decides only the exit code, so the cache line
    // still appears.
    std::printf("Calibration:        %u (%s)\n", status, words);
    // The entry itself, never what a link at the name points to. Each scanner has a cache of
    // its own: the line says whose.
    long long bytes = 0;
    const std::string& cache = session->CacheFile();
    const std::string whose =
        " for " +
        (dev.Simulated() ? std::string("the embedded virtual scanner") : session->DevicePath());
    // The problem is asked for first, so an unusable entry is shown with its reason and never with
    // a size. Only an entry without a problem and without a readable size counts as not present.
    const std::string problem = CacheProblem(cache);
    if (!problem.empty())
        std::printf("Cache file:         %s (not usable: %s)%s\n", cache.c_str(), problem.c_str(),
                    whose.c_str());
    else if (CacheFileSize(cache, &bytes))
        std::printf("Cache file:         %s (%lld bytes)%s\n", cache.c_str(), bytes, whose.c_str());
    else
        std::printf("Cache file:         %s (not present)%s\n", cache.c_str(), whose.c_str());
    // No "last error": the driver keeps it per process, so a new process has none to show,
    // and a failure of another program is not recorded anywhere; each command reports its own.
    if (Interrupted()) return InterruptExitCode();
    return ok ? kExitOk : kExitFailure;
}

int RunButtons(int argc, char** argv) {
    DeviceOptions dev;
    std::vector<std::string> rest;
    std::vector<std::pair<std::string, std::string>> values;
    // The temporary help string lives until the end of this full expression, so its c_str() stays
    // valid throughout the call.
    if (!DeviceArgs(argc, argv, ButtonsHelp().c_str(), &dev, &rest, &values, {"exec", "count"}))
        return kExitUsage;
    std::string command;
    // Negative means no limit. ParseLong is given the range 1 to 1000000, so --count cannot
    // produce that value or zero.
    long count = -1;
    // Values are taken in order, so a later entry of the same name replaces an earlier one.
    for (auto& [name, value] : values) {
        UsageError usage;
        if (name == "exec") command = value;
        if (name == "count" && !ParseLong("--count", value, 1, 1000000, &count, &usage)) {
            std::fprintf(stderr, "ktscan buttons: %s\n", usage.message.c_str());
            return kExitUsage;
        }
    }
    if (!rest.empty()) {
        std::fprintf(stderr, "ktscan buttons: unexpected argument '%s'\n", rest[0].c_str());
        return kExitUsage;
    }
    // Not brought to the ready state: a scan of another process may be running.
    std::unique_ptr<Session> session = Session::Open(dev, false);
    if (!session) return FailureExit();
    // A stop that lands in a driver call of the embedded scanner cuts its link short: the call
    // then fails, and the status is the stop's.
    std::unique_ptr<ButtonWatch> watch = ButtonWatch::Start();
    if (!watch) return Interrupted() ? InterruptExitCode() : kExitFailure;
    // Counts presses, not successful commands: with --count 2, two presses end the loop even if
    // COMMAND failed both times.
    for (long n = 0; count < 0 || n < count; ++n) {
        int button = 0;
        ButtonWatch::Result r = watch->WaitForPress(&button);
        if (r == ButtonWatch::Result::Interrupted) return InterruptExitCode();
        if (r == ButtonWatch::Result::Failed)
            return Interrupted() ? InterruptExitCode() : kExitFailure;
        if (command.empty()) {
            std::printf("button %d\n", button);
            // Output to a pipe or file is buffered, so without the flush a reading program would
            // see presses late.
            std::fflush(stdout);
            continue;
        }
        // The next WaitForPress comes only after this returns. A non-zero status is reported and
        // the watch goes on; it does not change the exit code.
        const int status = RunButtonCommand(command, button);
        if (status != 0)
            std::fprintf(stderr, "ktscan buttons: '%s' exited with status %d\n", command.c_str(),
                         status);
    }
    return kExitOk;
}

int RunLamp(int argc, char** argv) {
    DeviceOptions dev;
    std::vector<std::string> rest;
    if (!DeviceArgs(argc, argv, kLampHelp, &dev, &rest)) return kExitUsage;
    // The emptiness test comes first because the later ones read rest[0]. After this check the
    // first word is either "on" or "off", so comparing with "on" alone decides the direction
    // below.
    if (rest.empty() || rest.size() > 2 || (rest[0] != "on" && rest[0] != "off")) {
        std::fprintf(stderr,
                     "ktscan lamp: give 'on' or 'off', then optionally red, green or blue\n");
        return kExitUsage;
    }
    // Stays 0 when no colour is given; `lamp on green` ends up as LampOnEx(2, 0).
    uint8_t selector = 0;  // all three lights
    if (rest.size() == 2) {
        const std::string& c = rest[1];
        if (c == "red")
            selector = 1;
        else if (c == "green")
            selector = 2;
        else if (c == "blue")
            selector = 3;
        else {
            std::fprintf(stderr,
                         "ktscan lamp: '%s' is not a light; valid lights: red, green, blue\n",
                         c.c_str());
            return kExitUsage;
        }
    }
    // Opened only after all words have been checked, so a mistyped colour never reaches the
    // scanner.
    std::unique_ptr<Session> session = Session::Open(dev, false);
    if (!session) return FailureExit();
    const bool on = rest[0] == "on";
    Session::StopCutsShort stop(*session);
    if ((on ? LampOnEx(selector, 0) : LampOffEx(selector, 0)) != 1) {
        // A call that failed because of an interrupt is not reported as a driver failure.
        if (Interrupted()) return FailureExit();
        ReportDriverFailure(on ? "LampOnEx (switching the light on)"
                               : "LampOffEx (switching the light off)");
        return kExitFailure;
    }
    // The light has been switched by now, so this is printed even if an interrupt then sets the
    // exit code.
    std::printf("%s %s\n", rest.size() == 2 ? rest[1].c_str() : "all lights", on ? "on" : "off");
    return Interrupted() ? InterruptExitCode() : kExitOk;
}

}  // namespace ktscan_cli
