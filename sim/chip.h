// The KT-30872P controller chip with its mechanics and optics, on device time (microseconds).
// No locking and no clock of its own: VirtualScanner serialises access and supplies the time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "capture.h"
#include "carriage.h"
#include "document.h"
#include "memories.h"
#include "registers.h"
#include "sensor.h"

namespace ktsim {

struct ChipFaults {
    bool home_never_reached = false;
    bool home_never_left = false;
    bool jammed = false;
    bool data_stops = false;
    OpticsFaults optics;
    bool wrong_memory = false;
    int wrong_bank = 0, wrong_kind = 2;
    uint32_t wrong_offset = 0;
    uint8_t wrong_mask = 0;
    std::vector<int> dead_pixels;
};

class Chip {
  public:
    Chip(uint64_t seed, uint8_t revision);

    void PowerCycle(uint64_t now);
    void SetDocument(std::shared_ptr<const Document> doc) { doc_ = std::move(doc); }
    const std::shared_ptr<const Document>& GetDocument() const { return doc_; }
    void SetButtons(uint8_t pressed_mask) { buttons_ = pressed_mask & 7; }

    // Brings the moves and the capture up to `now`.
    void Advance(uint64_t now);
    void Write(uint8_t address, uint8_t value, uint64_t now);
    // A register read (not the ports 0x00 and 0x06).
    uint8_t ReadRegister(uint8_t address, uint64_t now);
    // Reads up to `n` image bytes from port 0x00 into `out`. When fewer are buffered the read
    // waits for the capture to make them (up to 10 s); `wait_us` is how long it waited.
    uint32_t ReadImage(uint32_t n, uint64_t now, uint8_t* out, uint64_t* wait_us);
    uint8_t ReadMemoryByte();

    // The next moment at which something the host can observe changes by itself.
    uint64_t NextEventUs(uint64_t now) const;

    int64_t Position(uint64_t now) const;
    bool HomeSensor(uint64_t now) const;
    uint8_t Command(uint64_t now) const;
    uint8_t FillLevel() const;
    const RegisterFile& Registers() const { return regs_; }
    Memories& Mem() { return mem_; }
    const Capture* CurrentCapture() const { return capture_.get(); }
    ChipFaults& Faults() { return faults_; }
    // Apply changed faults (dead pixels, data stopping) at `now`.
    void FaultsChanged(uint64_t now);
    void PlaceCarriage(int64_t position) { carriage_.Place(position); }
    // Microseconds the mechanics have run so far (the carriage moving, a capture running and not
    // held), up to the last Advance.
    uint64_t MechanicsUs() const { return mechanics_us_; }

  private:
    void StopAll(uint64_t now);
    void StartMove(uint64_t now, Carriage::Move dir, int64_t target, uint8_t code);
    void StartCapture(uint64_t now);
    uint64_t LimitBytes() const;
    uint32_t BlockBytes() const;

    RegisterFile regs_;
    Memories mem_;
    Carriage carriage_;
    Sensor sensor_;
    std::unique_ptr<Capture> capture_;
    std::shared_ptr<const Document> doc_;
    ChipFaults faults_;
    uint8_t revision_;
    bool marker_ = false;
    uint8_t buttons_ = 0;
    uint8_t move_code_ = 0;
    bool test_op_ = false;
    uint64_t abort_until_ = 0;
    uint64_t mechanics_us_ = 0;
    uint64_t advanced_us_ = 0;  // the last Advance
};

}  // namespace ktsim
