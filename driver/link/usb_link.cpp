/*
 * Carries register reads and writes to the device as framed messages: a 4-byte header (direction,
 * address, 16-bit length with the high byte first), followed by the data of a write or answered
 * with the data of a read. PacketWrite and PacketRead split a long run into such messages within
 * one exchange scope. Each message is tried at once and waited for only when its transfer is left
 * pending. The handle and packet buffer belong to the process, so callers pass neither.
 */
#include "usb_link.h"

#include <algorithm>

#include "link/link_state.h"
#include "platform/clock.h"
#include "platform/device_file.h"

namespace kt {
namespace {

platform::DeviceHandle& Handle() { return LocalLink().DeviceHandle; }

// A transfer the device could not finish at once: direction, buffer and size.
struct Transfer {
    bool write;
    uint8_t* buffer;
    size_t count;
    bool answered = false;  // a write the device answers (a read request)
};

// Finishes a pending transfer within timeout_ms; stores the bytes moved in `count`.
bool WaitTransfer(const Transfer& t, uint32_t timeout_ms, size_t& count) {
    const platform::DeviceHandle& h = Handle();
    uint32_t start = platform::TickCount();
    for (;;) {
        // Unsigned subtraction survives a wrap of the tick count: start 0xFFFFFFF0 and now 0x10
        // give 32. The limit covers the whole transfer, so a repeated wait gets only the time
        // left.
        uint32_t spent = platform::TickCount() - start;
        if (spent >= timeout_ms) return false;
        if (!platform::WaitDeviceReady(h, t.write, timeout_ms - spent)) return false;
        size_t moved = 0;
        // Readiness does not complete the transfer, so it is tried again in full; a result of
        // Pending goes round the loop.
        platform::TransferResult r =
            t.write ? platform::TryWrite(h, t.buffer, t.count, moved, t.answered)
                    : platform::TryRead(h, t.buffer, t.count, moved);
        if (r == platform::TransferResult::Failed) return false;
        if (r == platform::TransferResult::Done) {
            count = moved;
            return true;
        }
    }
}

bool PipeWrite(const uint8_t* bytes, size_t count, bool answered = false) {
    const platform::DeviceHandle& h = Handle();
    if (h.state != platform::DeviceHandle::State::Open) return false;
    size_t written = 0;
    switch (platform::TryWrite(h, bytes, count, written, answered)) {
        case platform::TransferResult::Done:
            return true;
        case platform::TransferResult::Failed:
            return false;
        case platform::TransferResult::Pending:
            break;
    }
    // The number of bytes written is not compared with the count: one packet is one message.
    return WaitTransfer(Transfer{true, const_cast<uint8_t*>(bytes), count, answered},
                        kWriteTimeoutMs, written);
}

// `count`: in, bytes wanted; out, bytes delivered.
bool PipeRead(uint8_t* buffer, size_t& count) {
    const platform::DeviceHandle& h = Handle();
    if (h.state != platform::DeviceHandle::State::Open) return false;
    size_t got = 0;
    switch (platform::TryRead(h, buffer, count, got)) {
        case platform::TransferResult::Done:
            count = got;
            return true;
        case platform::TransferResult::Failed:
            return false;
        case platform::TransferResult::Pending:
            break;
    }
    // Transfer copies the wanted size before `count` is overwritten. On failure `count` still
    // holds that size, so it means nothing unless the result is true.
    return WaitTransfer(Transfer{false, buffer, count}, kReadTimeoutMs, count);
}

}  // namespace

bool PacketWrite(uint8_t address, const uint8_t* data, size_t length) {
    if (length == 0) return true;
    platform::ExchangeScope exchange(Handle());
    if (!exchange.ok) return false;
    uint8_t* packet = LocalLink().PacketBuffer.data();
    size_t done = 0;
    while (done < length) {
        // Header and data share the 64-byte PacketBuffer, so kPacketData must not exceed 60.
        size_t n = std::min(kPacketData, length - done);
        packet[0] = 0x00;
        packet[1] = address;
        packet[2] = static_cast<uint8_t>(n >> 8);
        packet[3] = static_cast<uint8_t>(n & 0xFF);
        std::copy_n(data + done, n, packet + 4);
        // Packets sent before a failure are not undone, and the caller is not told how many went
        // out.
        if (!PipeWrite(packet, n + 4)) return false;
        done += n;
    }
    return true;
}

bool PacketRead(uint8_t address, uint8_t* buffer, size_t length) {
    if (length == 0) return true;
    platform::ExchangeScope exchange(Handle());
    if (!exchange.ok) return false;
    // An answer left from an earlier exchange would otherwise be taken as the data of this one.
    platform::DiscardStaleAnswers(Handle());
    size_t done = 0;
    size_t got = 0;
    while (done < length) {
        size_t n = std::min(kMaxReadRequest, length - done);
        const uint8_t request[4] = {0x01, address, static_cast<uint8_t>(n >> 8),
                                    static_cast<uint8_t>(n & 0xFF)};
        if (!PipeWrite(request, sizeof request, /*answered=*/true)) return false;
        got = n;
        if (!PipeRead(buffer + done, got)) return false;
        // A short answer is no error: if 64 of 100 requested bytes arrive, the next request asks
        // for the remaining 36.
        done += got;
        if (got == 0) break;
    }
    // Zero here means an empty answer ended the loop early, so true means the full length arrived;
    // after false the buffer may be partly filled.
    return got > 0;
}

bool OpenScannerDevice(const char* path) {
    // Closing comes first, so a failed open does not leave the previous device in use.
    platform::CloseDevice(Handle());
    return platform::OpenDevice(path, Handle());
}

void KeepScannerTaken(bool keep) { platform::KeepDeviceTaken(Handle(), keep); }

bool ScannerKernelDriverDetached() { return platform::DetachedKernelDriver(Handle()); }

void GiveBackKernelDriverAtClose(bool give_back) {
    platform::GiveBackKernelDriverAtClose(Handle(), give_back);
}

void CloseScannerDevice() { platform::CloseDevice(Handle()); }

}  // namespace kt
