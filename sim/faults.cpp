/*
 * Builds Fault records for the virtual scanner. Each factory starts from Make, which sets the kind
 * and the starting transaction and leaves the other fields at their defaults, then fills in what
 * its kind needs.
 */
#include "faults.h"

#include <utility>

namespace ktsim {

namespace {
Fault Make(Fault::Kind k, uint64_t at) {
    Fault f;
    f.kind = k;
    f.at = at;
    return f;
}
}  // namespace

Fault Fault::Disconnect(uint64_t at) { return Make(Kind::Disconnect, at); }
Fault Fault::Silence(uint64_t at, uint32_t count) {
    Fault f = Make(Kind::Silence, at);
    f.count = count;
    return f;
}
Fault Fault::ShortRead(uint32_t bytes, uint64_t at) {
    Fault f = Make(Kind::ShortRead, at);
    // A request for 0 bytes becomes 1, keeping the minimum the header promises.
    f.bytes = bytes == 0 ? 1 : bytes;
    // Set explicitly because the default count is kForever, while this fault concerns one read.
    f.count = 1;
    return f;
}
Fault Fault::WrongRegister(uint8_t address, uint8_t mask, uint64_t at, uint32_t count) {
    Fault f = Make(Kind::WrongRegister, at);
    f.address = address;
    f.mask = mask;
    f.count = count;
    return f;
}
Fault Fault::WrongMemoryByte(uint8_t bank, uint8_t memory_kind, uint32_t offset, uint8_t mask) {
    // Takes no start index, so it applies from the next transaction.
    Fault f = Make(Kind::WrongMemoryByte, kNow);
    f.bank = bank;
    f.memory_kind = memory_kind;
    f.offset = offset;
    f.mask = mask;
    return f;
}
Fault Fault::DataStops(uint64_t at) { return Make(Kind::DataStops, at); }
Fault Fault::HomeNeverReached(uint64_t at) { return Make(Kind::HomeNeverReached, at); }
Fault Fault::HomeNeverLeft(uint64_t at) { return Make(Kind::HomeNeverLeft, at); }
Fault Fault::CarriageJammed(uint64_t at) { return Make(Kind::CarriageJammed, at); }
Fault Fault::DarkLamp(int light, uint64_t at) {
    Fault f = Make(Kind::DarkLamp, at);
    f.light = light;
    return f;
}
Fault Fault::DeadPixels(std::vector<int> pixels, uint64_t at) {
    Fault f = Make(Kind::DeadPixels, at);
    f.pixels = std::move(pixels);
    return f;
}

Fault Fault::BrightDark(uint32_t raw_units, uint64_t at) {
    Fault f = Make(Kind::BrightDark, at);
    f.dark_raise = raw_units;
    return f;
}
Fault Fault::DimLight(int light, double factor, uint64_t at) {
    Fault f = Make(Kind::DimLight, at);
    f.light = light;
    // Clamped to 0..1, so 1.5 becomes 1 and -0.2 becomes 0: a light can be dimmed but not boosted.
    f.factor = factor < 0 ? 0 : (factor > 1 ? 1 : factor);
    return f;
}

}  // namespace ktsim
