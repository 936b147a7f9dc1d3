// Tone tables for the driver: the identity, or tables read from a file of 16-bit
// little-endian entries (4096 or 65536 entries per table; one table for all three channels,
// or three tables in the order red, green, blue).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ktscan_cli {

struct GammaTables {
    std::vector<uint8_t> channel[3];  // the bytes handed to SetGammaTable, channels 1, 2, 3
};

GammaTables IdentityGamma();
// The tables in the bytes of a gamma file (`name` is for messages); false with the reason when
// the size is none of the four or a table would turn every level black.
bool ParseGammaTables(std::span<const uint8_t> data, const std::string& name, GammaTables* out,
                      std::string* error);
// Reads a gamma file; a FIFO's writer is waited for until `interrupted` turns true, which
// gives false with `error` empty.
bool LoadGammaFile(const std::string& path, GammaTables* out, std::string* error,
                   bool (*interrupted)() = nullptr);
// Hands the tables to the driver (used from the next scan start on).
bool ApplyGamma(const GammaTables& tables);

}  // namespace ktscan_cli
