#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kt::platform {

// Normal (non-real-time) threads differ only in their nice value: take the lowest one this
// process may use.
void RaiseThreadPriority() {
    rlimit lim{};
    int best = 0;
    if (getrlimit(RLIMIT_NICE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur > 0)
        best = 20 - static_cast<int>(lim.rlim_cur);
    if (best < 0) {
        pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
        setpriority(PRIO_PROCESS, static_cast<id_t>(tid), best);
    }
}

}  // namespace kt::platform
