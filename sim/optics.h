// The optics and pixel path of one capture: what each light gives during its window, what the
// sensor and the analog front end make of the glass under it, and how the chip corrects (dark
// subtraction, white gain), maps (gamma banks) and packs (16, 8 or 1 bit) every sample. All
// settings are taken when the capture starts; a line's content depends only on its index.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "document.h"
#include "memories.h"
#include "registers.h"
#include "sensor.h"

namespace ktsim {

struct OpticsFaults {
    bool lamp_dark[3] = {false, false, false};
    double lamp_factor[3] = {1.0, 1.0, 1.0};  // what is left of each light's output
    double dark_raise = 0;                    // raw units added to the dark signal
};

class LineGenerator {
  public:
    // `start` is the carriage position of line 0, `dy` the steps per line (0: standing still).
    LineGenerator(const RegisterFile& regs, const Memories& mem, const Sensor& sensor,
                  std::shared_ptr<const Document> doc, const OpticsFaults& faults, int64_t start,
                  double dy);

    int Planes() const { return planes_; }
    int Pixels() const { return pixels_; }
    int Bits() const { return bits_; }
    uint32_t PlaneBytes() const { return plane_bytes_; }
    uint32_t LineBytes() const { return plane_bytes_ * planes_; }
    // Writes line `n` (LineBytes() bytes). A line depends on nothing but `n` and what the
    // generator took at the start of the capture.
    void Generate(uint64_t n, uint8_t* out);
    // A generator that makes the same lines, for another thread (its own scratch rows).
    std::unique_ptr<LineGenerator> Twin() const;
    // Exposure of a plane's light in microseconds (for tests and the README's numbers).
    double ExposureUs(int plane) const { return exposure_us_[plane]; }

  private:
    struct Plane {
        int light = -1;           // -1: no light
        std::vector<uint16_t> a;  // signal per unit of tone (see optics.cpp)
        std::vector<int32_t> b;   // dark level after the front end
        std::vector<uint16_t> dark, gain;
        std::array<uint8_t, 4096> gamma;
        int noise_scale = 256;  // front-end gain, 8.8 fixed point
    };
    void Tone(int light, uint64_t n, uint16_t* out);
    const uint8_t* DocRow(int row);

    int planes_ = 1, bits_ = 8, step_ = 1, first_ = 0, pixels_ = 0;
    uint32_t plane_bytes_ = 2;
    bool dark_sub_ = false, white_gain_ = false;
    int64_t start_;
    double dy_;
    std::array<Plane, 3> plane_;
    std::array<double, 3> exposure_us_{};
    std::array<int32_t, 3> region_tone_housing_{}, region_tone_strip_{}, region_tone_frame_{};
    uint64_t seed_;
    const int16_t* noise_;
    std::shared_ptr<const Document> doc_;
    std::vector<uint16_t> tone_;
    std::vector<uint32_t> acc_;
    std::vector<uint16_t> corrected_;
    // Two cached document rows.
    int cached_row_[2] = {-1, -1};
    const uint8_t* cached_ptr_[2] = {nullptr, nullptr};
    std::vector<uint8_t> scratch_[2];
    int next_victim_ = 0;
};

}  // namespace ktsim
