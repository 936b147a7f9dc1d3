// The carriage and its motor outside captures: position in 1/4800-inch steps, the moves that
// commands 0x01, 0x02 and 0x05 start, at one step per move period. Times in microseconds.
#pragma once

#include <cstdint>

namespace ktsim {

class Carriage {
  public:
    enum class Move { None, Away, Towards };

    explicit Carriage(int64_t position = 0) : pos_(position) {}

    // Starts a move from the position at `now` to `target` (clamped to the bed), one step per
    // `step_us`. `ends_on_arrival` false keeps the move running after arrival (a towards-home
    // move whose home sensor never reports). step_us <= 0 or `jammed`: the carriage stays.
    void Start(uint64_t now, Move dir, int64_t target, double step_us, bool ends_on_arrival,
               bool jammed);
    // Stops at the position reached at `now`.
    void Stop(uint64_t now);
    // Finishes a move that has arrived by `now`.
    void Update(uint64_t now);

    int64_t Position(uint64_t now) const;
    void Place(int64_t position) {
        pos_ = position;
        move_ = Move::None;
    }
    Move Moving() const { return move_; }
    // When the running move arrives (UINT64_MAX when it never does).
    uint64_t ArrivalUs() const;
    // When the position first crosses `boundary` (from below when moving away, from above when
    // moving towards home); UINT64_MAX when it does not during this move.
    uint64_t CrossingUs(uint64_t now, int64_t boundary) const;

  private:
    int64_t pos_;  // position when no move runs; the start of the running move otherwise
    Move move_ = Move::None;
    uint64_t t0_ = 0;
    int64_t target_ = 0;
    double step_us_ = 0;
    bool ends_ = true;
    bool stalled_ = false;
};

}  // namespace ktsim
