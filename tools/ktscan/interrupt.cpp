/*
 * Turns SIGINT, SIGTERM and SIGHUP into a flag that ordinary code can poll. A detached thread
 * collects the blocked signals with sigwait(), so its work is not bound by the limits on signal
 * handlers. The first signal sets the flag and runs the registered action under a mutex; later
 * ones only print a message.
 */
#include "interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

namespace ktscan_cli {
namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<int> g_signal{SIGINT};  // the first request's signal
std::mutex g_action_mu;
std::function<void()> g_action;

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void InstallInterruptHandlers() {
    signal(SIGPIPE, SIG_IGN);  // a closed pipe shows as a write error instead
    sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            // Stored before the flag is raised, so whoever sees Interrupted() true also finds the
            // right number for the exit status.
            if (!g_interrupted.load()) g_signal.store(sig);
            if (!g_interrupted.exchange(true)) {
                std::lock_guard<std::mutex> lock(g_action_mu);
                if (g_action) g_action();
            } else {
                static const char kMessage[] = "\nktscan: still stopping the scanner\n";
                ssize_t ignored = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
                (void)ignored;
            }
        }
    }).detach();
}

bool Interrupted() { return g_interrupted.load(); }

int InterruptExitCode() { return 128 + g_signal.load(); }

void SetInterruptAction(std::function<void()> action) {
    // Held while the action runs, so an action must not call this function itself.
    std::lock_guard<std::mutex> lock(g_action_mu);
    g_action = std::move(action);
    if (g_action && g_interrupted.load()) g_action();
}

}  // namespace ktscan_cli
