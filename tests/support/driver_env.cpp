#include "driver_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "link/usb_link.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/shared_section.h"
#include "platform/temp_dir.h"
#include "state/shared_state.h"

namespace kt::test {
#ifdef _WIN32
constexpr size_t kMaxPathBytes = 260;
#endif

const std::string& SectionTag() {
    static const std::string tag = "ktscan-test-" + std::to_string(getpid());
    return tag;
}

std::string TempPath(const std::string& stem) {
    static std::atomic<int> n{0};
#ifdef _WIN32
    char dir[kMaxPathBytes];
    const std::string prefix = platform::TempDirectory(dir, sizeof dir) ? dir : "";  // %TEMP%
#else
    // In TMPDIR when set: process ids are not unique across machines' containers sharing /tmp.
    const char* dir = std::getenv("TMPDIR");
    const std::string prefix = std::string(dir && *dir == '/' ? dir : "/tmp") + "/";
#endif
    return prefix + "kt-" + std::to_string(getpid()) + "-" + std::to_string(n++) + "-" + stem;
}

void ResetDriverState() {
    CloseScannerDevice();
    platform::FailAllocationAfter(0);
    platform::UseVirtualClock(false);
    SharedState& s = Shared();
    s.AttachCount.store(1);
    s.BusyCount.store(0);
    s.ScanOpenCount.store(0);
    s.InitializationCount.store(0);
    s.FeatureWord.store(0);
    for (GuardHolder& h : s.holders.slot) {
        h.Pid.store(0);
        h.Busy.store(0);
        h.Scans.store(0);
    }
    std::memset(&s.calibration_store, 0, sizeof s.calibration_store);
    std::memset(&s.scan, 0, sizeof s.scan);
    std::memset(&s.link, 0, sizeof s.link);
    ProcessState& p = Process();
    p.LastError.store(0);
    p.ScanOwner = false;
    p.control = {};
    p.setup = {};
    p.calib = {};
    p.shading.CacheFilePath[0] = '\0';
}

namespace {

// Attaches this test process to its own section before any test and removes it afterwards.
class DriverEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
#ifndef _WIN32
        // A temporary directory of this test process's own: the calibration caches (and the
        // owner of their first file) of one test never meet another's.
        const char* base = std::getenv("TMPDIR");
        std::string dir = std::string(base && *base == '/' ? base : "/tmp") + "/kt-env-XXXXXX";
        if (mkdtemp(dir.data()) != nullptr) {
            own_tmpdir_ = dir;
            setenv("TMPDIR", dir.c_str(), 1);
        }
#endif
        platform::SetSharedSectionTag(SectionTag());
        // Tests set up a section's state before they open their device: one section for all
        // the devices of a test process, unless a test asks for the scanners' own.
        platform::SetSectionPerDevice(false);
        ProcessAttach();
    }
    void TearDown() override {
        ProcessDetach();
        platform::RemoveSharedSection(sizeof(SharedState));
        std::error_code ignored;
        if (!own_tmpdir_.empty()) std::filesystem::remove_all(own_tmpdir_, ignored);
    }

  private:
    std::string own_tmpdir_;
};

}  // namespace

void InstallDriverEnvironment() { ::testing::AddGlobalTestEnvironment(new DriverEnvironment); }
}  // namespace kt::test
