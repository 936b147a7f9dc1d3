// The USB pipe link: one device-file write per packet, one read per answer, each with its own
// time-out. Everything above talks to the chip only through PacketWrite and PacketRead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/device_file.h"

namespace kt {

constexpr uint32_t kWriteTimeoutMs = platform::kDeviceWriteTimeoutMs;
constexpr uint32_t kReadTimeoutMs = platform::kDeviceReadTimeoutMs;
constexpr size_t kPacketData = 60;  // data bytes per write packet
constexpr size_t kMaxReadRequest = 65535;

// A transfer the device could not finish at once: direction, buffer and size.
struct Transfer {
    bool write;
    uint8_t* buffer;
    size_t count;
    bool answered = false;  // a write the device answers (a read request)
};

bool PipeWrite(const uint8_t* bytes, size_t count, bool answered = false);
// `count`: in, bytes wanted; out, bytes delivered.
bool PipeRead(uint8_t* buffer, size_t& count);
// Finishes a pending transfer within timeout_ms; stores the bytes moved in `count`.
bool WaitTransfer(const Transfer& t, uint32_t timeout_ms, size_t& count);

bool PacketWrite(uint8_t address, const uint8_t* data, size_t length);
bool PacketRead(uint8_t address, uint8_t* buffer, size_t length);

// Opens the device path into this process's handle (closing an earlier one first).
bool OpenScannerDevice(const char* path);
void CloseScannerDevice();

}  // namespace kt
