#include "process_identity.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kt::platform {
namespace {

enum class Seen : uint8_t { Gone, Running, Unknown };

// Reads the state letter and the start time of `pid` from /proc/<pid>/stat.
Seen ReadStat(uint32_t pid, uint64_t& start) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Seen::Gone : Seen::Unknown;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return Seen::Unknown;
    buf[n] = '\0';
    // The command name in parentheses may hold spaces and parentheses: fields count from the
    // last ')'. After it come the state (field 3) and, 19 fields on, the start time (field 22).
    char* p = std::strrchr(buf, ')');
    if (p == nullptr || p[1] != ' ') return Seen::Unknown;
    p += 2;
    const char state = *p;
    if (state == 'Z' || state == 'X') return Seen::Gone;
    for (int field = 3; field < 22 && p != nullptr; ++field) {
        p = std::strchr(p, ' ');
        if (p != nullptr) ++p;
    }
    if (p == nullptr) return Seen::Unknown;
    start = std::strtoull(p, nullptr, 10);
    return Seen::Running;
}

}  // namespace

ProcessIdentity CurrentProcess() {
    // Read once per process (a forked child has an id of its own and reads it again).
    static std::atomic<uint32_t> cached_pid{0};
    static std::atomic<uint64_t> cached_start{0};
    ProcessIdentity id;
    id.pid = static_cast<uint32_t>(getpid());
    if (cached_pid.load(std::memory_order_acquire) == id.pid) {
        id.start = cached_start.load(std::memory_order_relaxed);
        return id;
    }
    uint64_t start = 0;
    if (ReadStat(id.pid, start) == Seen::Running) id.start = start;
    cached_start.store(id.start, std::memory_order_relaxed);
    cached_pid.store(id.pid, std::memory_order_release);
    return id;
}

bool ProcessAlive(const ProcessIdentity& id) {
    if (id.pid == 0) return false;
    uint64_t start = 0;
    switch (ReadStat(id.pid, start)) {
        case Seen::Gone:
            return false;
        case Seen::Running:
            return id.start == 0 || start == id.start;
        case Seen::Unknown:
            break;
    }
    return kill(static_cast<pid_t>(id.pid), 0) == 0 || errno == EPERM;
}

}  // namespace kt::platform
