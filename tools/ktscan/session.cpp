#include "session.h"

#include <cstdio>
#include <cstdlib>

#include "cache_location.h"
#include "error_text.h"
#include "interrupt.h"
#include "ktscan/ktscan.h"
#include "scanner_list.h"

namespace ktscan_cli {

std::unique_ptr<Session> Session::Open(const DeviceOptions& options, bool initialize) {
    std::unique_ptr<Session> s(new Session());
    std::string error;
    // Without -d a connected scanner is used, unless the virtual scanner is asked for (by
    // --simulate or an option that only it has). No scanner is an error: a test chart taken for
    // the person's page would be a scan that never happened.
    std::string real;
    if (options.Simulated() && !options.simulate && options.document.empty() &&
        options.sim_press.empty() && options.sim_fail_after < 0) {
        std::string why_none;
        real = FirstRealScanner(&why_none);
        if (real.empty() && !why_none.empty()) {
            std::fprintf(stderr,
                         "ktscan: no scanner found: %s\n"
                         "ktscan: name one with -d (see 'ktscan list'), or give --simulate to use "
                         "the embedded virtual scanner's test chart\n",
                         why_none.c_str());
            return nullptr;
        }
    }
    if (!real.empty()) {
        std::fprintf(stderr, "ktscan: using the scanner %s (--simulate for the virtual scanner)\n",
                     real.c_str());
        s->device_path_ = real;
    } else if (options.Simulated()) {
        s->embedded_ = EmbeddedScanner::Start(options, &error);
        if (!s->embedded_) {
            std::fprintf(stderr, "ktscan: the virtual scanner could not start: %s\n",
                         error.c_str());
            return nullptr;
        }
        if (!UseSimulationCacheDir(&error)) {
            std::fprintf(stderr, "ktscan: %s\n", error.c_str());
            return nullptr;
        }
        s->device_path_ = s->embedded_->SocketPath();
        // The embedded scanner is the one scanner of the simulation's cache directory, whatever
        // the socket of this run: its calibration stays in the directory's first file.
        if (!ClaimSimulationCache(s->device_path_, &error)) {
            std::fprintf(stderr, "ktscan: %s\n", error.c_str());
            return nullptr;
        }
    } else {
        s->device_path_ = options.device;
    }
    s->cache_file_ = CacheFilePath();
    SetBusyCause([path = s->device_path_] { return ForeignHolderOf(path); });

    StopCutsShort stop(*s);
    TakeLastError();  // start from a clean slate
    InitializeDriver();
    if (Interrupted()) return nullptr;
    if (FindScannerEx(s->device_path_.c_str()) != 1) {
        if (Interrupted()) return nullptr;
        std::string what = "opening the scanner at " + s->device_path_;
        ReportDriverFailure(what.c_str());
        std::fprintf(stderr, "ktscan: %s\n", DeviceFailureReason(s->device_path_).c_str());
        return nullptr;
    }
    // Each scanner has a cache file of its own: the one of the scanner just opened.
    char cache[4096];
    if (GetCalibrationCacheFile(cache, sizeof cache) == 1) s->cache_file_ = cache;
    TakeLastError();
    if (initialize && !s->Initialize()) return nullptr;
    return s;
}

Session::StopCutsShort::StopCutsShort(Session& session) {
    if (EmbeddedScanner* embedded = session.Embedded()) {
        SetInterruptAction([embedded] { embedded->Disconnect(); });
    } else {
        SetInterruptAction([] {
            std::fputs("\nktscan: stopping once the scanner has finished its current step\n",
                       stderr);
        });
    }
}

Session::StopCutsShort::~StopCutsShort() { SetInterruptAction(nullptr); }

int FailureExit() {
    if (!Interrupted()) return kExitFailure;
    std::fprintf(stderr, "ktscan: stopped\n");
    return InterruptExitCode();
}

bool Session::Initialize() {
    if (initialized_) return true;
    StopCutsShort stop(*this);
    if (Interrupted()) return false;
    if (InitializeScanner() != 1) {
        if (Interrupted()) return false;
        const uint32_t code =
            ReportDriverFailure("InitializeScanner (bringing the scanner to the ready state)");
        // A daemon that cannot serve one more driver says why; its link fails with ErrIo.
        if (code == ErrIo && !embedded_)
            if (const std::string why = LinkRefusal(device_path_); !why.empty())
                std::fprintf(stderr, "ktscan: %s\n", why.c_str());
        return false;
    }
    initialized_ = true;
    return true;
}

void Session::NoteCacheUse(const char* consequence) {
    if (cache_noted_) return;
    // Set before the check, so a problem that appears after the first call is not reported.
    cache_noted_ = true;
    const std::string problem = CacheProblem(cache_file_);
    if (!problem.empty())
        std::fprintf(stderr, "ktscan: the calibration cache %s is not used: %s; %s\n",
                     cache_file_.c_str(), problem.c_str(), consequence);
}

std::string DeviceFailureReason(const std::string& path) {
    std::string why = DeviceOpenProblem(path);
    if (why.empty())
        why = path + " opened when tried again: the failure did not last (run the command again)";
    return why;
}

Session::~Session() {
    SetBusyCause(nullptr);
    if (initialized_) TerminateDriver();
}

}  // namespace ktscan_cli
