/*
 * Derives the carriage position from the start point, start time and step period of the current
 * move instead of counting steps. Start and Stop first fix the position reached so far, and Update
 * turns an arrived move into a resting position.
 */
#include "carriage.h"

#include <cmath>
#include <cstdlib>

#include "model_constants.h"

namespace ktsim {

void Carriage::Start(uint64_t now, Move dir, int64_t target, double step_us, bool ends_on_arrival,
                     bool jammed) {
    // Must come first, since it still reads the old move's fields.
    pos_ = Position(now);
    move_ = dir;
    t0_ = now;
    if (target < 0) target = 0;
    if (target > model::kFarEnd) target = model::kFarEnd;
    // A target behind the carriage becomes its own position, so the move covers no steps.
    if (dir == Move::Away && target < pos_) target = pos_;
    if (dir == Move::Towards && target > pos_) target = pos_;
    target_ = target;
    step_us_ = step_us;
    ends_ = ends_on_arrival;
    stalled_ = jammed || step_us <= 0;
}

int64_t Carriage::Position(uint64_t now) const {
    if (move_ == Move::None || stalled_ || now <= t0_) return pos_;
    int64_t steps = static_cast<int64_t>(std::floor((now - t0_) / step_us_));
    int64_t room = std::llabs(target_ - pos_);
    if (steps > room) steps = room;
    return move_ == Move::Away ? pos_ + steps : pos_ - steps;
}

uint64_t Carriage::ArrivalUs() const {
    if (move_ == Move::None) return 0;
    if (stalled_ || !ends_) return UINT64_MAX;
    return t0_ + static_cast<uint64_t>(std::ceil(std::llabs(target_ - pos_) * step_us_));
}

void Carriage::Update(uint64_t now) {
    if (move_ == Move::None) return;
    if (ArrivalUs() <= now) {
        pos_ = target_;
        move_ = Move::None;
    }
}

void Carriage::Stop(uint64_t now) {
    pos_ = Position(now);
    move_ = Move::None;
}

uint64_t Carriage::CrossingUs(uint64_t now, int64_t boundary) const {
    if (move_ == Move::None || stalled_) return UINT64_MAX;
    int64_t p = Position(now);
    // Steps from the move's start until the position is on the other side of the boundary.
    int64_t need;
    if (move_ == Move::Away) {
        if (p >= boundary || target_ < boundary) return UINT64_MAX;
        need = boundary - pos_;
    } else {
        if (p < boundary || target_ >= boundary) return UINT64_MAX;
        // Towards home the carriage has crossed only once it is below the boundary: from 100 with
        // boundary 90 it takes 11 steps, to 89.
        need = pos_ - (boundary - 1);
    }
    return t0_ + static_cast<uint64_t>(std::ceil(need * step_us_));
}

}  // namespace ktsim
