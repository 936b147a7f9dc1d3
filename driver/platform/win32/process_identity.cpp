// Who a process is on Windows: its id and its creation time (an id alone may be reused).
#include "platform/process_identity.h"

#include <windows.h>

namespace kt::platform {
namespace {

// The creation time of an open process in 100 ns units since 1601, or 0.
uint64_t CreationTime(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

ProcessIdentity CurrentProcess() {
    return {static_cast<uint32_t>(GetCurrentProcessId()), CreationTime(GetCurrentProcess())};
}

bool ProcessAlive(const ProcessIdentity& id) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id.pid);
    if (h == nullptr) {
        // No such process; a process we may not look at is assumed alive.
        return GetLastError() == ERROR_ACCESS_DENIED;
    }
    const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    const uint64_t start = CreationTime(h);
    CloseHandle(h);
    if (ended) return false;
    // The id now names a process started later: the recorded one has ended.
    return id.start == 0 || start == 0 || start == id.start;
}

}  // namespace kt::platform
