// The code of this process's last failure, as GetScannerStatus hands it out: written by the
// exports, the power-up and the reader thread, exchanged for 0 when read. Its storage is in
// ProcessState (state/).
#pragma once

#include <atomic>
#include <cstdint>

namespace kt {

std::atomic<uint32_t>& LastErrorCode();

}  // namespace kt
