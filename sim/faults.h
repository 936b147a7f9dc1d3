// Faults a test (or the daemon's control socket) can make the virtual scanner show. Each takes
// effect at a transaction index (see Transaction::index); kNow means "from the next one".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ktsim {

struct Fault {
    enum class Kind {
        Disconnect,        // the link breaks: the connection is closed
        Silence,           // the chip stops answering: reads are never answered, writes ignored
        ShortRead,         // one read is a short packet of `bytes` bytes (at least 1); the rest
                           // stays in the chip for the next request
        WrongRegister,     // reads of register `address` come back XOR `mask`
        WrongMemoryByte,   // memory (bank, kind) reads byte `offset` back XOR `mask`
        DataStops,         // the running capture stops producing lines
        HomeNeverReached,  // the home sensor never reports the carriage
        HomeNeverLeft,     // the home sensor always reports the carriage
        CarriageJammed,    // the motor turns but the carriage does not move
        DarkLamp,          // light `light` (0..2, or -1 for all) gives no light
        DeadPixels,        // sensor pixels `pixels` (600-dpi sensor index) see nothing
        BrightDark,        // every pixel's dark signal is `dark_raise` raw units higher
        DimLight,          // light `light` (0..2, or -1 for all) gives `factor` of its output
    };
    static constexpr uint64_t kNow = 0;
    static constexpr uint32_t kForever = UINT32_MAX;

    Kind kind = Kind::Disconnect;
    uint64_t at = kNow;         // first transaction index affected
    uint32_t count = kForever;  // Silence, WrongRegister: how many transactions/reads
    uint32_t bytes = 1;         // ShortRead
    uint8_t address = 0;        // WrongRegister
    uint8_t mask = 0x01;        // WrongRegister, WrongMemoryByte
    uint8_t bank = 0;           // WrongMemoryByte: bank or channel 0..2
    uint8_t memory_kind = 2;    // WrongMemoryByte: 2 gamma, 0 dark, 1 white
    uint32_t offset = 0;        // WrongMemoryByte: byte offset in that memory
    int light = -1;             // DarkLamp
    std::vector<int> pixels;    // DeadPixels
    uint32_t dark_raise = 0;    // BrightDark: raw 16-bit units, before the front end
    double factor = 1.0;        // DimLight: 0..1

    static Fault Disconnect(uint64_t at = kNow);
    static Fault Silence(uint64_t at = kNow, uint32_t count = kForever);
    static Fault ShortRead(uint32_t bytes, uint64_t at = kNow);
    static Fault WrongRegister(uint8_t address, uint8_t mask = 0x01, uint64_t at = kNow,
                               uint32_t count = kForever);
    static Fault WrongMemoryByte(uint8_t bank, uint8_t memory_kind, uint32_t offset,
                                 uint8_t mask = 0x01);
    static Fault DataStops(uint64_t at = kNow);
    static Fault HomeNeverReached(uint64_t at = kNow);
    static Fault HomeNeverLeft(uint64_t at = kNow);
    static Fault CarriageJammed(uint64_t at = kNow);
    static Fault DarkLamp(int light = -1, uint64_t at = kNow);
    static Fault DeadPixels(std::vector<int> pixels, uint64_t at = kNow);
    static Fault BrightDark(uint32_t raw_units, uint64_t at = kNow);
    static Fault DimLight(int light, double factor, uint64_t at = kNow);
};

}  // namespace ktsim
