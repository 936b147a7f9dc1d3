// One use of a scanner: the embedded virtual scanner or a device path, opened through the
// driver's exports and, when asked, brought to the ready state.
#pragma once

#include <memory>
#include <string>

#include "embedded_scanner.h"
#include "options.h"

namespace ktscan_cli {

// The exit status for a command that failed: a stop request's when one came (the failure is
// then its doing), else kExitFailure.
int FailureExit();

// Why the driver could not open `path`, for a person: the problem found by opening it again, or,
// when it opens now, that the failure did not last.
std::string DeviceFailureReason(const std::string& path);

// Exit status of the tool.
enum ExitCode { kExitOk = 0, kExitFailure = 1, kExitUsage = 2, kExitInterrupted = 130 };

class Session {
  public:
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens the scanner; with `initialize`, runs InitializeScanner too. Prints what went wrong
    // and returns null on failure.
    static std::unique_ptr<Session> Open(const DeviceOptions& options, bool initialize);
    // Brings the scanner to the ready state (InitializeScanner) unless done already; prints
    // the failure and returns false.
    bool Initialize();
    EmbeddedScanner* Embedded() { return embedded_.get(); }
    // The calibration cache file the driver uses in this process.
    const std::string& CacheFile() const { return cache_file_; }
    // After a scan start or a calibration: says once, naming the file, why the driver could not
    // keep the calibration in its cache (`consequence` tells what that meant).
    void NoteCacheUse(const char* consequence);
    const std::string& DevicePath() const { return device_path_; }

    // While alive, a stop request (Ctrl-C, SIGTERM, SIGHUP) cuts short the driver call in
    // progress, which cannot stop itself: for the embedded virtual scanner by breaking its link
    // (the call fails at once, and nothing physical is left halfway); a real scanner's call
    // runs to its end, and the tool says it is stopping then.
    class StopCutsShort {
      public:
        explicit StopCutsShort(Session& session);
        ~StopCutsShort();
        StopCutsShort(const StopCutsShort&) = delete;
        StopCutsShort& operator=(const StopCutsShort&) = delete;
    };

  private:
    Session() = default;
    std::unique_ptr<EmbeddedScanner> embedded_;
    std::string device_path_;
    std::string cache_file_;
    bool initialized_ = false;
    bool cache_noted_ = false;
};

}  // namespace ktscan_cli
