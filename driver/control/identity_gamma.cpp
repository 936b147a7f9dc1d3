#include "control/capture.h"

#include "link/chip_memory.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "platform/memory.h"

namespace kt {

Result LoadIdentityGamma() {
    if (Result r = WriteReg(reg::Command, cmd::Stop)) return r;
    platform::Buffer ramp = platform::AllocateArray<uint8_t>(kGammaBankSize);
    if (!ramp) return ErrNoMemory;
    platform::Buffer readback = platform::AllocateArray<uint8_t>(kGammaBankSize);
    if (!readback) return ErrNoMemory;
    FillIdentityGamma(std::span<uint8_t>(ramp.get(), kGammaBankSize));
    for (uint8_t bank = 0; bank < 3; ++bank) {
        if (Result r = WriteGammaMemory(bank, ramp.get(), kGammaBankSize, 0)) return r;
        // The read-back only completes the chip's memory cycle; its bytes are not compared
        // (LoadIdentityGammaVerified is the verifying load).
        (void)ReadGammaMemory(bank, readback.get(), kGammaBankSize, 0);
    }
    return Ok;
}

}  // namespace kt
