// A small host for the virtual scanner's own tests: it sends wire messages straight to the
// chip's handler on a fake clock (no sockets, no driver), the way a link layer would, and
// offers the few register idioms the tests need.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/virtual_scanner.h"

namespace simtest {

// Device time for tests: a counter that transactions charge and that polling may fast-forward
// to the time the chip names as its next event.
struct FakeClock {
    uint64_t now = 0;
    uint64_t hint = UINT64_MAX;  // last idle_until_us reported
    bool silent = false;
    ktsim::SimTime Time();
};

// Power-up register values 0x00..0x5F (the model variant the driver normally uses).
extern const uint8_t kPowerUpTable[96];

class SimHost {
  public:
    explicit SimHost(ktsim::ScannerConfig config = {});

    FakeClock clock;
    ktsim::VirtualScanner scanner;

    // Raw message; returns the reaction and fills `reply`.
    ktsim::Reaction Send(const std::vector<uint8_t>& message, std::vector<uint8_t>* reply);
    // Writes `data` to one address in packets of at most 60 bytes.
    void Write(uint8_t address, const std::vector<uint8_t>& data);
    void WriteReg(uint8_t address, uint8_t value) { Write(address, {value}); }
    void Write16(uint8_t address, uint16_t value);
    // One read request; returns what came back (empty when not answered).
    std::vector<uint8_t> ReadOnce(uint8_t address, uint16_t count);
    // Reads `count` bytes from one address in requests of at most 65535 bytes.
    std::vector<uint8_t> Read(uint8_t address, uint32_t count);
    uint8_t ReadReg(uint8_t address);
    void Sleep(uint64_t ms) { clock.now += ms * 1000; }
    // Jumps the clock to the last idle hint (what a virtual clock does in a polling loop).
    void FastForward();

    // Writes the power-up table to 0x08..0x5E (as a power-up sequence does).
    void LoadPowerUpTable();
    // Polls register 0x07 until it reads 0; false after `timeout_ms` of device time.
    bool WaitIdle(uint64_t timeout_ms = 60000);
    // Polls register 0x02 until bit 0 equals `home`.
    bool WaitHomeSensor(bool home, uint64_t timeout_ms = 60000);
    // Reads exactly `length` image bytes as a calibration capture does: fill level v, then
    // (v - 1) blocks at a time. Empty on a 60 s data time-out.
    std::vector<uint8_t> ReadImage(uint32_t length);
    // Homing as the driver does it: towards home until the sensor, then away until it clears
    // (50 ms after starting the move away) and stop.
    bool FindHome();
    // Starts a capture (command 0x03) and reads `length` bytes, then stops.
    std::vector<uint8_t> Capture(uint32_t length);
};

}  // namespace simtest
