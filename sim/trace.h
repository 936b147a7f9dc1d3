// The record of every transaction the virtual scanner served, with queries for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ktsim {

enum class Direction : uint8_t {
    Write,    // a write packet: `bytes` are the data bytes
    Read,     // a read request: `requested` bytes asked, `bytes` what was answered
    Invalid,  // a message that could not be parsed: `error` says why
};

struct Transaction {
    uint64_t index = 0;    // 0, 1, 2, ... in order of arrival since the scanner was made
    uint64_t time_us = 0;  // device time when it arrived
    Direction direction = Direction::Write;
    uint8_t address = 0;
    uint16_t requested = 0;       // reads: bytes asked for
    uint32_t answered = 0;        // reads: bytes sent back (0 when not answered)
    bool answered_at_all = true;  // false when the read was left unanswered (a fault)
    std::vector<uint8_t> bytes;   // write data, or read reply (image data only when kept)
    std::string error;            // invalid messages
    // Stored form only: this many identical reads followed (indexes index + 1 ..), the last at
    // last_time_us. A TraceView holds every transaction on its own (repeats 0).
    uint32_t repeats = 0;
    uint64_t last_time_us = 0;
};

// One register write: a byte sent to an address (a multi-byte packet gives one per byte).
struct RegWrite {
    uint8_t address;
    uint8_t value;
    bool operator==(const RegWrite&) const = default;
};

// A copy of the trace at one moment; all queries are on that copy.
class TraceView {
  public:
    TraceView() = default;
    explicit TraceView(std::vector<Transaction> t) : t_(std::move(t)) {}

    // On a temporary (scanner.Trace().All()) the transactions are moved out, so a range-for
    // over them stays valid.
    const std::vector<Transaction>& All() const& { return t_; }
    std::vector<Transaction> All() && { return std::move(t_); }
    size_t size() const { return t_.size(); }
    const Transaction& operator[](size_t i) const { return t_[i]; }

    // Every byte written to `address`, in order.
    std::vector<uint8_t> WritesTo(uint8_t address) const;
    // Every byte written anywhere, in order, as (address, value).
    std::vector<RegWrite> Writes() const;
    // Number of read requests for `address`.
    size_t ReadsOf(uint8_t address) const;
    // Transactions whose address is `address` (either direction).
    std::vector<Transaction> At(uint8_t address) const;
    // Index into Writes() where `sequence` appears as consecutive writes, searching from
    // `from`; nullopt when it does not.
    std::optional<size_t> FindWrites(const std::vector<RegWrite>& sequence, size_t from = 0) const;
    // Consecutive writes of `values` to `first`, first + 1, ... (e.g. 0x30..0x33).
    std::optional<size_t> FindWriteRun(uint8_t first, std::initializer_list<uint8_t> values,
                                       size_t from = 0) const;
    // Transactions with index >= `index`.
    TraceView Since(uint64_t index) const;
    // One line per transaction, for failure messages.
    std::string Dump(size_t max_lines = 200) const;

  private:
    std::vector<Transaction> t_;
};

}  // namespace ktsim
