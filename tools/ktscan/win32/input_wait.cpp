// Standard input on Windows: a pipe is peeked (its handle is always signalled), a console is
// waited on (its line arrives with <RETURN>), a file is read at once.
#include "input_wait.h"

#include <windows.h>

namespace ktscan_cli {

InputWait ReadInputByte(int timeout_ms, char* c) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return InputWait::End;
    const DWORD type = GetFileType(in);
    if (type == FILE_TYPE_PIPE) {
        DWORD available = 0;
        if (!PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr)) return InputWait::End;
        if (available == 0) {
            Sleep(static_cast<DWORD>(timeout_ms));
            return InputWait::Nothing;
        }
    } else if (type == FILE_TYPE_CHAR) {
        if (WaitForSingleObject(in, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0)
            return InputWait::Nothing;
        // Key releases and mouse events signal the console too: read only once a key press
        // is queued, so the read below does not block on them.
        INPUT_RECORD record;
        DWORD n = 0;
        if (PeekConsoleInputA(in, &record, 1, &n) && n == 1 &&
            !(record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown)) {
            ReadConsoleInputA(in, &record, 1, &n);
            return InputWait::Nothing;
        }
    }
    DWORD n = 0;
    if (!ReadFile(in, c, 1, &n, nullptr) || n != 1) return InputWait::End;
    if (*c == '\r') return InputWait::Nothing;  // a console line ends in CR LF
    return InputWait::Byte;
}

}  // namespace ktscan_cli
