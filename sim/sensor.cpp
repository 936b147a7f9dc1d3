/*
 * Draws a sensor's permanent character from one seed: the same seed gives the same sensitivity,
 * dark signal and noise. The constructor fills every table once; afterwards SetDead rewrites only
 * the response, from an untouched copy.
 */
#include "sensor.h"

#include <cmath>

#include "model_constants.h"

namespace ktsim {

namespace {
// Uniform in [0, 1) from a key.
double Unit(uint64_t key) { return (Mix64(key) >> 11) * (1.0 / 9007199254740992.0); }
}  // namespace

Sensor::Sensor(uint64_t seed) : seed_(seed) {
    using namespace model;
    response_.resize(kSensorPixels);
    dark_.resize(kSensorPixels);
    const double centre = kGlassLeftPixel + kGlassColumns / 2.0;
    const double half = kGlassColumns / 2.0;
    const double phase = Unit(seed ^ 0x51) * 6.283185307179586;
    for (int x = 0; x < kSensorPixels; ++x) {
        double u = Unit(seed * 0x1000193 + static_cast<uint64_t>(x) * 2 + 1) * 2.0 - 1.0;
        double wave = std::sin(x * (6.283185307179586 / 517.0) + phase);
        double sens = 1.0 + kSensitivitySpread * (0.6 * wave + 0.4 * u);
        double d = std::fabs((x - centre) / half);
        // The fourth power keeps the middle flat: halfway to the edge d is 0.5 and only 1/16 of
        // the edge loss applies. Pixels beyond the glass have d above 1, so the next line stops
        // the fall at 0.5.
        double fall = 1.0 - (1.0 - kFallOffEdge) * d * d * d * d;
        if (fall < 0.5) fall = 0.5;
        response_[x] = static_cast<float>(sens * fall);
        dark_[x] = static_cast<float>(
            kBlackLevel + kDarkSpread * Unit(seed * 0x3243F6A9 + static_cast<uint64_t>(x)));
    }
    healthy_ = response_;
    // Approximately normal noise: the sum of four uniforms, scaled to kNoiseSigma.
    noise_.resize(kNoisePeriod + kNoiseSlice);
    for (int i = 0; i < kNoisePeriod; ++i) {
        uint64_t h = Mix64(seed ^ (0xABCDEF12ull + i));
        double s = 0;
        for (int k = 0; k < 4; ++k) s += ((h >> (16 * k)) & 0xFFFF) / 65535.0 - 0.5;
        // The sum of 4 uniforms on [-0.5, 0.5] has variance 1/3.
        noise_[i] = static_cast<int16_t>(std::lround(s * std::sqrt(3.0) * kNoiseSigma));
    }
    // The table's start is repeated past its end, so a slice from any offset below kNoisePeriod
    // reads straight on without wrapping.
    for (int i = 0; i < kNoiseSlice; ++i) noise_[kNoisePeriod + i] = noise_[i];
}

// Each call replaces the earlier set of dead pixels, and an empty list revives them all. Indexes
// outside the sensor are ignored.
void Sensor::SetDead(const std::vector<int>& pixels) {
    response_ = healthy_;
    for (int x : pixels)
        if (x >= 0 && x < static_cast<int>(response_.size())) response_[x] = 0.0f;
}

}  // namespace ktsim
