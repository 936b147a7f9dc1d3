/*
 * Runs registers, memories, carriage and capture as one machine that has no clock and moves only
 * when a call supplies a time. Register accesses first bring the running move or capture up to
 * `now`, then read or change state. A command write stops whatever runs and then starts a move, a
 * capture, a test or an abort; ReadImage afterwards drains the capture's buffer. The carriage
 * position belongs to the capture while it runs and to `carriage_` otherwise, and StopAll hands it
 * back.
 */
#include "chip.h"

#include <algorithm>

#include "model_constants.h"

namespace ktsim {

Chip::Chip(uint64_t seed, uint8_t revision)
    : carriage_(model::kParkedNominal), sensor_(seed), revision_(revision) {}

// The stop must come before the capture is dropped, because StopAll takes the carriage position
// from it. Position, buttons, document and faults survive the power cycle.
void Chip::PowerCycle(uint64_t now) {
    Advance(now);
    StopAll(now);
    capture_.reset();
    regs_.Reset();
    mem_.Clear();
    marker_ = false;
}

uint32_t Chip::BlockBytes() const {
    return (regs_.Get(reg::kCorrection) & reg::kLargeBlockBit) ? model::kLargeBlock
                                                               : model::kSmallBlock;
}

// Zero selects the whole chip buffer; otherwise the limit is a number of blocks, so it also
// depends on the block size bit in kCorrection.
uint64_t Chip::LimitBytes() const {
    uint8_t k = regs_.Get(reg::kBufferLimit);
    return k == 0 ? model::kChipBufferBytes : static_cast<uint64_t>(k) * BlockBytes();
}

void Chip::Advance(uint64_t now) {
    // What ran since the last look: a capture the buffer does not hold, or a carriage move up to
    // its arrival (a state change in between comes with a message, which advances first).
    if (now > advanced_us_) {
        if (capture_ && capture_->Running() && !capture_->Held()) {
            mechanics_us_ += now - advanced_us_;
        } else if (carriage_.Moving() != Carriage::Move::None) {
            // Booked before Update below, which finishes an arrived move. Last advance at 100,
            // arrival at 250, now 400: 150 is added, not 300.
            const uint64_t end = std::min(now, carriage_.ArrivalUs());
            if (end > advanced_us_) mechanics_us_ += end - advanced_us_;
        }
        advanced_us_ = now;
    }
    carriage_.Update(now);
    if (capture_) capture_->Advance(now, LimitBytes());
}

int64_t Chip::Position(uint64_t now) const {
    if (capture_ && capture_->Running()) return capture_->Position(now);
    return carriage_.Position(now);
}

bool Chip::HomeSensor(uint64_t now) const {
    if (faults_.home_never_left) return true;
    if (faults_.home_never_reached) return false;
    return Position(now) < model::kHomeSensorEnd;
}

// A finished move or capture no longer reports its code, so the host sees 0x00 when all is idle.
// `move_code_` tells 0x01 from 0x05, which both move away.
uint8_t Chip::Command(uint64_t now) const {
    if (capture_ && capture_->Running()) return 0x03;
    if (carriage_.Moving() != Carriage::Move::None) return move_code_;
    if (test_op_) return 0x10;
    if (now < abort_until_) return 0x20;
    return 0x00;
}

// Rounds up, so a single buffered byte already reads as 1, and one byte more than a block reads as
// 2. Capped at 255 to fit the register.
uint8_t Chip::FillLevel() const {
    if (!capture_) return 0;
    uint64_t b = capture_->Buffered();
    uint64_t blocks = (b + BlockBytes() - 1) / BlockBytes();
    return static_cast<uint8_t>(std::min<uint64_t>(blocks, 255));
}

// The position is read before End, while the capture still tracks it. `capture_` itself is kept,
// so its buffered bytes can still be read after a stop.
void Chip::StopAll(uint64_t now) {
    if (capture_ && capture_->Running()) {
        carriage_.Place(capture_->Position(now));
        capture_->End();
    }
    carriage_.Stop(now);
    test_op_ = false;
    abort_until_ = 0;
}

void Chip::StartMove(uint64_t now, Carriage::Move dir, int64_t target, uint8_t code) {
    // A move period of 0 falls back to the step period; both 0 stall the motor.
    uint16_t period = regs_.Get16(reg::kMovePeriod);
    if (period == 0) period = regs_.Get16(reg::kStepPeriod);
    double step_us = period * model::TickUs(regs_.Get(reg::kDivider));
    // With this fault a homing move goes on after arrival, and 0x02 keeps being reported until
    // something stops it.
    bool ends = !(dir == Carriage::Move::Towards && faults_.home_never_reached);
    carriage_.Start(now, dir, target, step_us, ends, faults_.jammed);
    move_code_ = code;
}

void Chip::StartCapture(uint64_t now) {
    const LineTiming timing = ComputeLineTiming(regs_);
    const double line_us = timing.line_ticks * model::TickUs(regs_.Get(reg::kDivider));
    const uint16_t step = regs_.Get16(reg::kStepPeriod);
    const bool motor =
        (regs_.Get(reg::kCaptureControl) & reg::kCaptureMotorBit) && step > 0 && !faults_.jammed;
    // Steps per line: 6000 line ticks at a step period of 1500 give 4.0. Without the motor it is 0
    // and the lines are all taken at the start position.
    const double dy = motor ? static_cast<double>(timing.line_ticks) / step : 0.0;
    const int64_t start = carriage_.Position(now);
    auto gen =
        std::make_unique<LineGenerator>(regs_, mem_, sensor_, doc_, faults_.optics, start, dy);
    // Replaces the previous capture together with its unread bytes.
    capture_ = std::make_unique<Capture>(std::move(gen), line_us, dy, start, now);
    // A fault set earlier reached only the capture of that time, so a new one has to be frozen
    // here.
    if (faults_.data_stops) capture_->Freeze(true, now);
}

void Chip::Write(uint8_t a, uint8_t v, uint64_t now) {
    // Time already elapsed must run under the old register values.
    Advance(now);
    switch (a) {
        case reg::kDataPort:
        case reg::kFillLevel:
        case reg::kStatus:
        case reg::kChipRevision:
            return;  // read-only
        case reg::kMemorySelect:
        case reg::kMemoryAddressHigh:
        case reg::kMemoryAddressLow:
            regs_.Set(a, v);
            mem_.Select(regs_.Get(reg::kMemorySelect), regs_.Get(reg::kMemoryAddressHigh),
                        regs_.Get(reg::kMemoryAddressLow));
            return;
        case reg::kMemoryData:
            mem_.PortWrite(v);
            return;
        case reg::kCommand:
            // Precedes the switch so that the new command starts from the position where the old
            // one stopped.
            StopAll(now);
            regs_.Set(a, v);
            switch (v) {
                case 0x01:
                    StartMove(now, Carriage::Move::Away, model::kFarEnd, 0x01);
                    break;
                case 0x02:
                    StartMove(now, Carriage::Move::Towards, 0, 0x02);
                    break;
                case 0x03:
                    StartCapture(now);
                    break;
                case 0x05:
                    StartMove(now, Carriage::Move::Away,
                              carriage_.Position(now) +
                                  regs_.Get16(reg::kMoveDistance) * model::kStepsPerUnit,
                              0x05);
                    break;
                case 0x10:
                    test_op_ = true;
                    break;
                case 0x20:
                    abort_until_ = now + model::kAbortUs;
                    break;
                default:
                    break;  // 0x00 and unknown commands only stop
            }
            return;
        case reg::kChipMarker:
            // Sticky: once written as 1 the bit stays set through later writes of 0, until
            // PowerCycle clears `marker_`.
            if (v & reg::kChipMarkerBit) marker_ = true;
            regs_.Set(a, static_cast<uint8_t>((v & ~reg::kChipMarkerBit) |
                                              (marker_ ? reg::kChipMarkerBit : 0)));
            return;
        default:
            if (a >= reg::kCount) return;
            regs_.Set(a, v);
            // Both registers feed LimitBytes, so a held capture may now have room to go on.
            if (a == reg::kBufferLimit || a == reg::kCorrection) {
                if (capture_) capture_->Release(now, LimitBytes());
            }
            return;
    }
}

uint8_t Chip::ReadRegister(uint8_t a, uint64_t now) {
    Advance(now);
    switch (a) {
        case reg::kFillLevel:
            return FillLevel();
        case reg::kStatus:
            // Home sensor in bit 0, buttons from bit 2 up: buttons 5 with the carriage home read
            // as 0x15.
            return static_cast<uint8_t>((HomeSensor(now) ? 1 : 0) | (buttons_ << 2));
        case reg::kMemorySelect: {
            // Bit 0x10 is live state that replaces whatever the host wrote there; the other bits
            // read back as stored.
            bool held =
                capture_ && capture_->Running() && (capture_->Held() || capture_->AtFarEnd());
            bool far = Position(now) >= model::kFarEnd;
            return static_cast<uint8_t>((regs_.Get(a) & ~0x10) | ((held || far) ? 0x10 : 0));
        }
        case reg::kCommand:
            return Command(now);
        case reg::kChipRevision:
            return revision_;
        default:
            return a < reg::kCount ? regs_.Get(a) : 0;
    }
}

uint8_t Chip::ReadMemoryByte() {
    int bank, kind;
    uint32_t offset;
    // Taken before PortRead, so the fault is matched against the selection as it stood before the
    // read.
    bool exists = mem_.Selected(&bank, &kind, &offset);
    uint8_t v = mem_.PortRead();
    if (exists && faults_.wrong_memory && bank == faults_.wrong_bank &&
        kind == faults_.wrong_kind && offset == faults_.wrong_offset)
        v ^= faults_.wrong_mask;
    return v;
}

uint32_t Chip::ReadImage(uint32_t n, uint64_t now, uint8_t* out, uint64_t* wait_us) {
    *wait_us = 0;
    Advance(now);
    if (!capture_) return 0;
    uint64_t t = now;
    uint32_t done = 0;
    // Each pass takes what is buffered at `t`, then jumps `t` to the next line. With 1000 bytes
    // wanted, 500 buffered and a 500-byte line due 2000 us later, the second pass completes the
    // read and `wait_us` is 2000.
    for (;;) {
        capture_->Advance(t, LimitBytes());
        uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(capture_->Buffered(), n - done));
        capture_->Take(k, out + done);
        done += k;
        // Taking bytes may have made room; without this a held capture would offer no next line to
        // wait for.
        capture_->Release(t, LimitBytes());
        if (done == n) break;
        uint64_t next = capture_->NextLineUs();
        // Ends in a short read: the count returned is below `n`, and the wait covers only the
        // lines actually reached.
        if (next == UINT64_MAX || next - now > 10'000'000) break;
        t = std::max(t, next);
    }
    *wait_us = t - now;
    return done;
}

uint64_t Chip::NextEventUs(uint64_t now) const {
    uint64_t e = UINT64_MAX;
    if (carriage_.Moving() != Carriage::Move::None) {
        e = std::min(e, carriage_.ArrivalUs());
        // The home sensor bit can flip in the middle of a move, well before arrival.
        e = std::min(e, carriage_.CrossingUs(now, model::kHomeSensorEnd));
    }
    if (capture_ && capture_->Running()) e = std::min(e, capture_->NextLineUs());
    if (now < abort_until_) e = std::min(e, abort_until_);
    return e;
}

// Lines due before `now` are made before the fault takes hold. A changed `jammed` acts only from
// the next move or capture, as it is read when one starts.
void Chip::FaultsChanged(uint64_t now) {
    Advance(now);
    sensor_.SetDead(faults_.dead_pixels);
    if (capture_) capture_->Freeze(faults_.data_stops, now);
}

}  // namespace ktsim
