// The shared section when /dev/shm cannot give it: names planted by another user, a read-only or
// full /dev/shm. Each case runs in a child with a private mount namespace and a tmpfs of its
// own on /dev/shm (it needs root; it is skipped otherwise): two processes on one scanner still
// share its guard, no process dies at load, and with no place for a section the scanner is
// refused rather than driven unguarded. The section objects are also counted over many runs.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver_env.h"
#include "ktscan/ktscan.h"
#include "platform/shared_section.h"
#include "probe_process.h"
#include "state/shared_state.h"

namespace kt {
namespace {

constexpr uid_t kOtherUser = 65534;

struct ShmMount {
    const char* name;
    unsigned long flags;  // mount flags of the tmpfs on /dev/shm
    const char* options;
};

// Runs `body` in a child with a private mount namespace and a fresh tmpfs on /dev/shm; its
// gtest failures are reported by the child and counted by its exit status. 77: no namespace.
int InPrivateShm(const ShmMount& m, const std::function<void()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(120);
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(77);
        if (mount("tmpfs", "/dev/shm", "tmpfs", m.flags, m.options) != 0) _exit(77);
        body();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

size_t CountEntries(const std::string& dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
        closedir(d);
    }
    return n;
}

class SectionExhaustion : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
        static std::atomic<int> n{0};
        tag_ = test::SectionTag() + "-exhaust-" + std::to_string(n++);
        char tmpl[] = "/tmp/kt-runtime-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        runtime_ = tmpl;
        scanner_ = runtime_ + "/no-such-scanner";  // named, never opened
    }
    void TearDown() override {
        if (!runtime_.empty()) std::system(("rm -rf " + runtime_).c_str());
    }
    // Runs the case; a child that could not set up its namespace skips it.
    void Run(const ShmMount& m, const std::function<void()>& body) {
        const int status = InPrivateShm(m, [&] {
            setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
            body();
        });
        if (status == 77) GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(status, 0) << m.name;
    }
    // Two processes on one scanner: the second is refused the guard the first holds.
    void ExpectOneGuard() {
        Probe holder({SECTION_PROBE, tag_, "hold-guard", scanner_});
        ASSERT_EQ(holder.Line(), "ready");
        Probe other({SECTION_PROBE, tag_, "try-guard", scanner_});
        EXPECT_EQ(other.Line(), "guard=150") << "two processes drive one scanner at once";
    }
    // The section names of this test's module and scanner, and their gates.
    std::vector<std::string> Names() {
        platform::SetSharedSectionTag(tag_);
        const size_t size = sizeof(SharedState);
        const std::string module = platform::SharedSectionName(size);
        const std::string scanner =
            platform::SharedSectionName(size, platform::DeviceSectionKey(scanner_.c_str()));
        platform::SetSharedSectionTag(test::SectionTag());
        return {module, module + ".gate", scanner, scanner + ".gate"};
    }
    std::string tag_, runtime_, scanner_;
};

constexpr ShmMount kWritable{"writable", 0, "mode=1777"};
constexpr ShmMount kReadOnly{"read-only", MS_RDONLY, "mode=1777"};
// Room for the gates, not for a section.
constexpr ShmMount kFull{"full", 0, "mode=1777,size=16k"};

// Another user owns every name a process of this user would use: the processes meet in a
// section of this user's private directory instead, and share the guard.
TEST_F(SectionExhaustion, PlantedNamesLeaveTheGuardShared) {
    const std::vector<std::string> names = Names();
    Run(kWritable, [&] {
        for (const std::string& name : names) {
            const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(fd, 0) << name;
            ASSERT_EQ(fchown(fd, kOtherUser, kOtherUser), 0);
            close(fd);
        }
        ExpectOneGuard();
        for (const std::string& name : names) {
            struct stat st {};
            EXPECT_EQ(stat(("/dev/shm" + name).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, kOtherUser) << "a planted object was replaced";
        }
    });
}

// A read-only or full /dev/shm: the same, and a program that merely loads the library lives.
TEST_F(SectionExhaustion, ReadOnlyOrFullShmLeavesTheGuardSharedAndTheHostAlive) {
    for (const ShmMount& m : {kReadOnly, kFull}) {
        SCOPED_TRACE(m.name);
        Run(m, [&] {
            ExpectOneGuard();
            const pid_t pid = fork();
            if (pid == 0) _exit(dlopen(KTSCAN_LIBRARY, RTLD_NOW) != nullptr ? 0 : 1);
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "loading the library ends the host (status " << status << ")";
        });
    }
}

// No section anywhere (a read-only /dev/shm and no private directory): the scanner is refused,
// never driven with a state of the process's own.
TEST_F(SectionExhaustion, NoPlaceForASectionRefusesTheScanner) {
    Run(kReadOnly, [&] {
        ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);  // no /run/user/<uid>
        ASSERT_EQ(chmod(runtime_.c_str(), 0777), 0);  // others could write it: not private
        setenv("HOME", "/nonexistent", 1);
        setenv("XDG_CACHE_HOME", runtime_.c_str(), 1);
        Probe probe({SECTION_PROBE, tag_, "try-guard", scanner_});
        EXPECT_EQ(probe.Line(), "refused");
    });
}

// The section objects in /dev/shm after 50 restarts of a daemon, each used by a `ktscan status`,
// and 50 runs on the embedded scanner: as many as after one (none is left once its users end).
TEST_F(SectionExhaustion, NothingAccumulatesOverRestartsAndRuns) {
    Run(kWritable, [&] {
        const std::string socket = runtime_ + "/scanner.sock";
        const std::string control = runtime_ + "/control.sock";
        setenv("TMPDIR", runtime_.c_str(), 1);
        auto run = [](std::vector<std::string> argv, bool wait) {
            const pid_t pid = fork();
            if (pid == 0) {
                const int null = open("/dev/null", O_RDWR);
                dup2(null, 1);
                dup2(null, 2);
                std::vector<char*> args;
                for (std::string& a : argv) args.push_back(a.data());
                args.push_back(nullptr);
                execv(args[0], args.data());
                _exit(127);
            }
            int status = 0;
            if (wait) waitpid(pid, &status, 0);
            return wait ? (WIFEXITED(status) ? WEXITSTATUS(status) : 128) : pid;
        };
        auto daemon_round = [&] {
            const pid_t daemon =
                run({KTSCAN_SIM_BIN, "--socket", socket, "--control", control}, false);
            for (int i = 0; i < 200 && access(control.c_str(), F_OK) != 0; ++i) usleep(20000);
            EXPECT_EQ(run({KTSCAN_BIN, "status", "-d", socket}, true), 0);
            kill(daemon, SIGTERM);
            waitpid(daemon, nullptr, 0);
        };
        auto embedded_round = [&] {
            EXPECT_EQ(run({KTSCAN_BIN, "status", "--simulate"}, true), 0);
        };
        daemon_round();
        embedded_round();
        const size_t after_one = CountEntries("/dev/shm");
        for (int i = 1; i < 50 && !::testing::Test::HasFailure(); ++i) {
            daemon_round();
            embedded_round();
        }
        EXPECT_EQ(CountEntries("/dev/shm"), after_one);
    });
}

}  // namespace
}  // namespace kt
