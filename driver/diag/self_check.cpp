/*
 * Checks the controller's registers and memories by writing values and reading them back.
 * RunSelfCheck stops the chip, verifies the registers, then allocates two work buffers and lends
 * them to the gamma and channel stages. Both stages hand PatternPass a pair of lambdas bound to
 * one bank or channel, so the write, read and compare loop exists once. The first failure ends the
 * run and is returned together with its stage number.
 */
#include "diag/self_check.h"

#include <array>
#include <cstring>

#include "control/power_up.h"
#include "link/chip_memory.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "platform/memory.h"

namespace kt {
namespace {

// Alternating bits, then their complement: every data line and cell is seen at 0 and at 1.
constexpr std::array<uint8_t, 2> kPatterns = {0xAA, 0x55};
constexpr uint8_t kGammaBanks = 3;
constexpr uint8_t kChannels = 3;
// PatternPass does not check lengths, so this must also be at least kGammaBankSize.
constexpr size_t kWorkBufferBytes = kChannelMemorySize;  // the largest memory tested

// Borrowed pointers: the owning buffers live in RunSelfCheck until the last stage returns.
struct WorkBuffers {
    uint8_t* pattern;
    uint8_t* readback;
};

// Each pattern in turn: written by `write`, read back by `read` into a cleared buffer, then
// compared; a difference is `mismatch`, a transfer failure its own code.
template <typename Write, typename Read>
Result PatternPass(WorkBuffers b, uint16_t length, Result mismatch, Write write, Read read) {
    for (uint8_t p : kPatterns) {
        std::memset(b.pattern, p, length);
        // Zero matches neither pattern, so bytes that a read leaves untouched show up as a
        // difference.
        std::memset(b.readback, 0, length);
        if (Result r = write(b.pattern, length)) return r;
        if (Result r = read(b.readback, length)) return r;
        if (!CompareBytes(b.pattern, b.readback, length)) return mismatch;
    }
    return Ok;
}

Result GammaStage(WorkBuffers b) {
    for (uint8_t bank = 0; bank < kGammaBanks; ++bank) {
        Result r = PatternPass(
            b, kGammaBankSize, ErrMemoryVerify,
            [bank](const uint8_t* d, uint16_t n) { return WriteGammaMemory(bank, d, n, 0); },
            [bank](uint8_t* d, uint16_t n) { return ReadGammaMemory(bank, d, n, 0); });
        if (r) return r;
    }
    return Ok;
}

Result ChannelStage(WorkBuffers b, uint8_t kind) {
    for (uint8_t channel = 0; channel < kChannels; ++channel) {
        Result r = PatternPass(
            b, kChannelMemorySize, ErrChannelMemoryVerify,
            [channel, kind](const uint8_t* d, uint16_t n) {
                // The captured kind is const inside the lambda; the copy gives each call its own
                // modifiable byte.
                uint8_t k = kind;
                return WriteChannelMemory(channel, d, n, k);
            },
            [channel, kind](uint8_t* d, uint16_t n) {
                uint8_t k = kind;
                return ReadChannelMemory(channel, d, n, k);
            });
        if (r) return r;
    }
    return Ok;
}

}  // namespace

bool CompareBytes(const uint8_t* a, const uint8_t* b, size_t count) {
    return std::memcmp(a, b, count) == 0;
}

SelfCheckOutcome RunSelfCheck() {
    if (Result r = WriteReg(reg::Command, cmd::Stop)) return {kStageRegisters, r};
    if (Result r = WriteVerifyRegisters()) return {kStageRegisters, r};

    platform::Buffer pattern = platform::AllocateArray(kWorkBufferBytes);
    if (!pattern) return {kStageAllocation, ErrNoMemory};
    platform::Buffer readback = platform::AllocateArray(kWorkBufferBytes);
    if (!readback) return {kStageAllocation, ErrNoMemory};
    const WorkBuffers b{pattern.get(), readback.get()};

    if (Result r = GammaStage(b)) return {kStageGamma, r};
    // Both kinds fail a compare with ErrChannelMemoryVerify, so only the stage number tells them
    // apart.
    if (Result r = ChannelStage(b, 1)) return {kStageChannelKind1, r};
    if (Result r = ChannelStage(b, 0)) return {kStageChannelKind0, r};
    return {kStagePassed, Ok};
}

}  // namespace kt
