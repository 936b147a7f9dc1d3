/*
 * Polls standard input first and reads only once something is reported; a poll that fails or is
 * interrupted gives Nothing.
 */
#include "input_wait.h"

#include <poll.h>
#include <unistd.h>

namespace ktscan_cli {

InputWait ReadInputByte(int timeout_ms, char* c) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return InputWait::Nothing;
    return read(STDIN_FILENO, c, 1) == 1 ? InputWait::Byte : InputWait::End;
}

}  // namespace ktscan_cli
