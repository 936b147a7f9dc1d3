// Ctrl-C, Ctrl-Break and closing the console on Windows: the system runs the handler on a
// thread of its own, which only sets the flag (no transfer is cut short by it); the loops of
// the tool act on the flag. Closing the console ends the process once the handler returns, so
// that handler gives the tool a few seconds to stop the scanner first.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <utility>

#include "interrupt.h"

namespace ktscan_cli {
namespace {

std::atomic<bool> g_interrupted{false};
std::mutex g_action_mu;
std::function<void()> g_action;

BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (!g_interrupted.exchange(true)) {
        std::lock_guard<std::mutex> lock(g_action_mu);
        if (g_action) g_action();
    } else {
        static const char kMessage[] = "\nktscan: still stopping the scanner\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), kMessage, sizeof kMessage - 1, &written, nullptr);
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        Sleep(4000);
    return TRUE;
}

}  // namespace

void InstallInterruptHandlers() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

bool Interrupted() { return g_interrupted.load(); }

int InterruptExitCode() { return 130; }

void SetInterruptAction(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(g_action_mu);
    g_action = std::move(action);
    if (g_action && g_interrupted.load()) g_action();
}

}  // namespace ktscan_cli
