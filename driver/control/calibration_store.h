// The host-side calibration store of the shared section: the two ShadingStores the calibration
// data exports hand out and the lamp data records. Cleared by the first process to attach.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kt {

constexpr size_t kCalibrationStoreSize = 61367;
// One shading table without its lead pixels: 2 x 5109 bytes of 16-bit words. It sizes the
// shading tables of a calibration and each bank of the host-side ShadingStores.
constexpr size_t kShadingTableBytes = 10218;
// Bytes 0.. hold the two host-side ShadingStores (type 4 first, then type 8), each of three
// banks of one shading table; the lamp data records follow them.
constexpr size_t kShadingStoreBanks = 3;
constexpr size_t kShadingStoreBytes = kShadingStoreBanks * kShadingTableBytes;
constexpr size_t kShadingStoreCount = 2;
struct CalibrationStore {
    uint8_t bytes[kCalibrationStoreSize];
    uint8_t* ShadingStore(size_t index) { return bytes + index * kShadingStoreBytes; }
};
static_assert(kShadingStoreCount * kShadingStoreBytes <= kCalibrationStoreSize);

// The shared section's store.
CalibrationStore& SharedCalibrationStore();

}  // namespace kt
