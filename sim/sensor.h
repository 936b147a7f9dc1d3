// The contact image sensor's fixed properties, per 600-dpi sensor pixel, drawn once from the
// seed: sensitivity (with light fall-off towards the ends) and dark signal; and the temporal
// noise table from which every line takes a slice chosen by its position.
#pragma once

#include <cstdint>
#include <vector>

namespace ktsim {

// A small, fast hash for keying noise and fixed patterns (splitmix64 finaliser).
inline uint64_t Mix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

class Sensor {
  public:
    explicit Sensor(uint64_t seed);

    // Sensitivity times fall-off, about 0.73 .. 1.03; 0 for a dead pixel.
    const std::vector<float>& Response() const { return response_; }
    // Dark signal in raw units before the front end.
    const std::vector<float>& Dark() const { return dark_; }
    void SetDead(const std::vector<int>& pixels);

    static constexpr int kNoiseSlice = 8192;  // longer than any line
    static constexpr int kNoisePeriod = 65536;
    // kNoisePeriod + kNoiseSlice noise samples (raw units, zero mean).
    const int16_t* Noise() const { return noise_.data(); }
    uint64_t Seed() const { return seed_; }

  private:
    uint64_t seed_;
    std::vector<float> response_, dark_, healthy_;
    std::vector<int16_t> noise_;
};

}  // namespace ktsim
