// Standard input read one byte at a time without blocking the tool: the batch prompt waits for
// <RETURN> while Ctrl-C stays effective.
#pragma once

namespace ktscan_cli {

enum class InputWait { Byte, End, Nothing };

// Waits up to `timeout_ms` for a byte of standard input: Byte (in `c`), End (end of input or a
// read error) or Nothing (no input yet).
InputWait ReadInputByte(int timeout_ms, char* c);

}  // namespace ktscan_cli
