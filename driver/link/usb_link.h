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

bool PacketWrite(uint8_t address, const uint8_t* data, size_t length);
bool PacketRead(uint8_t address, uint8_t* buffer, size_t length);

// While kept (counted; a busy-guard hold or an open scan), a USB scanner's interface stays
// claimed by this process between exchanges.
void KeepScannerTaken(bool keep);

// Whether opening the scanner detached a kernel driver from its interface, and whether closing
// it gives that driver back (the default for the process that detached it).
bool ScannerKernelDriverDetached();
void GiveBackKernelDriverAtClose(bool give_back);

// Opens the device path into this process's handle (closing an earlier one first).
bool OpenScannerDevice(const char* path);
void CloseScannerDevice();

}  // namespace kt
