/*
 * Turns register reads and writes into messages with a four-byte header and passes them to the
 * virtual scanner's handler, with a fake clock as device time. Writes go through Write and reads
 * through ReadOnce, and both end in Send, which trims or drops the reply. The scanner charges time
 * to the clock and leaves a hint of its next event; the polling loops read a register, then call
 * FastForward to jump to that hint. Time-outs therefore count device time, not real time.
 */
#include "sim_host.h"

#include <algorithm>

namespace simtest {

// The callbacks capture this, so the clock must stay at its address for as long as the scanner
// uses them. SimHost declares clock before scanner, so it is built first and destroyed last.
ktsim::SimTime FakeClock::Time() {
    ktsim::SimTime t;
    t.now_us = [this] { return now; };
    t.charge_us = [this](uint64_t us) { now += us; };
    t.idle_until_us = [this](uint64_t until) { hint = until; };
    t.device_silent = [this](bool s) { silent = s; };
    return t;
}

// clang-format off
const uint8_t kPowerUpTable[96] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x1A, 0x00, 0x15, 0x4C, 0x2F, 0x00, 0x00,
    0x00, 0x04, 0x05, 0x06, 0x07, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x4B,
    0x14, 0xAD, 0x00, 0x4B, 0x14, 0x3B, 0x15, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xFF, 0x00, 0x01,
    0x03, 0xFF, 0x00, 0x01, 0x03, 0xFF, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00,
    0x40, 0x00, 0x20, 0x00, 0x00, 0x13, 0x03, 0xE3, 0x01, 0xF2, 0x00, 0x00, 0x00, 0x00, 0x8C, 0x01,
    0x00, 0xFC, 0x35, 0x94, 0x00, 0x0F, 0x08, 0x1F, 0x04, 0x44, 0x94, 0x19, 0x01, 0x00, 0x00, 0x00,
};
// clang-format on

SimHost::SimHost(ktsim::ScannerConfig config) : scanner(clock.Time(), config) {}

ktsim::Reaction SimHost::Send(const std::vector<uint8_t>& message, std::vector<uint8_t>* reply) {
    auto handler = scanner.Handler();
    ktsim::HostMessage msg = ktsim::ParseHostMessage(message);
    reply->clear();
    ktsim::Reaction r = handler(msg, *reply);
    // The handler may supply more than was asked for: a read of 3 that yields 8 bytes is cut to 3,
    // while a shorter reply stays short.
    if (r == ktsim::Reaction::Continue && msg.valid && msg.command == ktsim::HostCommand::Read &&
        reply->size() > msg.count)
        reply->resize(msg.count);
    // Only a valid read that the handler lets continue has an answer; in other cases the reply is
    // emptied, which callers see as no answer.
    if (!(r == ktsim::Reaction::Continue && msg.valid && msg.command == ktsim::HostCommand::Read))
        reply->clear();
    return r;
}

void SimHost::Write(uint8_t address, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> reply;
    for (size_t done = 0; done < data.size();) {
        size_t n = std::min<size_t>(60, data.size() - done);
        // The vector starts zeroed, so m[0] stays 0x00, the write command. 130 bytes go out as
        // packets of 60, 60 and 10, and empty data sends nothing.
        std::vector<uint8_t> m(4 + n);
        m[1] = address;
        m[2] = static_cast<uint8_t>(n >> 8);
        m[3] = static_cast<uint8_t>(n);
        std::copy(data.begin() + done, data.begin() + done + n, m.begin() + 4);
        Send(m, &reply);
        done += n;
    }
}

void SimHost::Write16(uint8_t address, uint16_t value) {
    // Two separate writes are needed, because a two-byte Write would put both bytes into the same
    // register.
    WriteReg(address, static_cast<uint8_t>(value >> 8));
    WriteReg(static_cast<uint8_t>(address + 1), static_cast<uint8_t>(value));
}

std::vector<uint8_t> SimHost::ReadOnce(uint8_t address, uint16_t count) {
    std::vector<uint8_t> reply;
    Send({0x01, address, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)}, &reply);
    return reply;
}

std::vector<uint8_t> SimHost::Read(uint8_t address, uint32_t count) {
    std::vector<uint8_t> out;
    while (out.size() < count) {
        // The count field has 16 bits, so 100000 bytes are requested as 65535 and then 34465.
        uint32_t n = std::min<uint32_t>(65535, count - static_cast<uint32_t>(out.size()));
        std::vector<uint8_t> got = ReadOnce(address, static_cast<uint16_t>(n));
        // Without this an unanswered read would loop forever; the result may then be shorter than
        // count.
        if (got.empty()) break;
        out.insert(out.end(), got.begin(), got.end());
    }
    return out;
}

uint8_t SimHost::ReadReg(uint8_t address) {
    std::vector<uint8_t> r = ReadOnce(address, 1);
    // 0xEE stands for no answer. It is not zero, so WaitIdle does not take silence for idle, but
    // its bit 0 is clear, which a sensor poll reads as away from home.
    return r.empty() ? 0xEE : r[0];
}

void SimHost::FastForward() {
    // The clock never moves back, and each hint is used once; without a new one, only charged time
    // advances the loop.
    if (clock.hint != UINT64_MAX && clock.hint > clock.now) clock.now = clock.hint;
    clock.hint = UINT64_MAX;
}

void SimHost::LoadPowerUpTable() {
    for (int r = 0x08; r <= 0x5E; ++r)
        if (r != 0x28 && (r < 0x59 || r > 0x5B))
            WriteReg(static_cast<uint8_t>(r), kPowerUpTable[r]);
}

bool SimHost::WaitIdle(uint64_t timeout_ms) {
    const uint64_t start = clock.now;
    // The limit is checked between polls, so one jump may overshoot it, and a zero time-out
    // returns false without reading.
    while (clock.now - start < timeout_ms * 1000) {
        if (ReadReg(0x07) == 0) return true;
        FastForward();
    }
    return false;
}

bool SimHost::WaitHomeSensor(bool home, uint64_t timeout_ms) {
    const uint64_t start = clock.now;
    while (clock.now - start < timeout_ms * 1000) {
        if (((ReadReg(0x02) & 1) != 0) == home) return true;
        FastForward();
    }
    return false;
}

std::vector<uint8_t> SimHost::ReadImage(uint32_t length) {
    std::vector<uint8_t> out;
    uint64_t t0 = clock.now;
    const uint32_t block = (scanner.Register(0x42) & 0x40) ? 8192 : 2048;
    while (out.size() < length) {
        uint8_t v = ReadReg(0x01);
        if (v > 1) {
            // At level 4 with 2048-byte blocks this asks for 6144 bytes, or for what is left of
            // length if that is less.
            uint32_t n =
                std::min<uint32_t>((v - 1) * block, length - static_cast<uint32_t>(out.size()));
            Sleep(10);
            std::vector<uint8_t> got = Read(0x00, n);
            if (got.size() != n) return {};
            out.insert(out.end(), got.begin(), got.end());
            // The 60 s limit restarts with each delivery, so it bounds the gap between blocks and
            // not the whole read.
            t0 = clock.now;
        } else {
            if (clock.now - t0 > 60'000'000) return {};
            FastForward();
        }
    }
    return out;
}

bool SimHost::FindHome() {
    Sleep(50);
    if (!(ReadReg(0x02) & 1)) {
        // Around each start 0x51 goes to 0xFC, its power-up value, and is zeroed 50 ms later.
        WriteReg(0x51, 0xFC);
        WriteReg(0x07, 0x02);
        Sleep(50);
        WriteReg(0x51, 0x00);
        if (!WaitHomeSensor(true)) return false;
    }
    // The move towards home must have ended by itself before the move away is started.
    if (!WaitIdle()) return false;
    Sleep(20);
    WriteReg(0x51, 0xFC);
    WriteReg(0x07, 0x01);
    Sleep(50);
    WriteReg(0x51, 0x00);
    const uint64_t start = clock.now;
    while (clock.now - start < 60'000'000) {
        if (!(ReadReg(0x02) & 1)) {
            WriteReg(0x07, 0x00);
            Sleep(50);
            WriteReg(0x51, 0xFC);
            Sleep(50);
            WriteReg(0x07, 0x00);
            return true;
        }
        FastForward();
    }
    // On a time-out the move away is stopped too, so a failed search does not leave it running.
    WriteReg(0x07, 0x00);
    return false;
}

std::vector<uint8_t> SimHost::Capture(uint32_t length) {
    WriteReg(0x07, 0x00);
    Sleep(10);
    WriteReg(0x07, 0x03);
    std::vector<uint8_t> data = ReadImage(length);
    // The stop also follows a failed read, where data is empty.
    WriteReg(0x07, 0x00);
    return data;
}

}  // namespace simtest
