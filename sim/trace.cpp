/*
 * Answers questions about a recorded list of transactions by scanning it from the front, so
 * results keep the order of arrival. Searches for register writes first flatten the packets into
 * single bytes through Writes, and FindWriteRun is FindWrites on a sequence it builds. Nothing
 * here changes the view.
 */
#include "trace.h"

#include <cstdio>

namespace ktsim {

std::vector<uint8_t> TraceView::WritesTo(uint8_t address) const {
    std::vector<uint8_t> out;
    for (const auto& t : t_)
        if (t.direction == Direction::Write && t.address == address)
            out.insert(out.end(), t.bytes.begin(), t.bytes.end());
    return out;
}

std::vector<RegWrite> TraceView::Writes() const {
    std::vector<RegWrite> out;
    for (const auto& t : t_)
        if (t.direction == Direction::Write)
            for (uint8_t b : t.bytes) out.push_back({t.address, b});
    return out;
}

// Unanswered reads count too, since the request itself was made.
size_t TraceView::ReadsOf(uint8_t address) const {
    size_t n = 0;
    for (const auto& t : t_)
        if (t.direction == Direction::Read && t.address == address) ++n;
    return n;
}

// Malformed messages are left out whatever their address field holds.
std::vector<Transaction> TraceView::At(uint8_t address) const {
    std::vector<Transaction> out;
    for (const auto& t : t_)
        if (t.address == address && t.direction != Direction::Invalid) out.push_back(t);
    return out;
}

// The result counts written bytes, not transactions: after one packet of three bytes, the next
// write is at index 3.
std::optional<size_t> TraceView::FindWrites(const std::vector<RegWrite>& sequence,
                                            size_t from) const {
    std::vector<RegWrite> w = Writes();
    // An empty sequence matches at once at `from`, unless that lies past the end of the writes.
    if (sequence.empty()) return from <= w.size() ? std::optional<size_t>(from) : std::nullopt;
    for (size_t i = from; i + sequence.size() <= w.size(); ++i) {
        bool match = true;
        for (size_t j = 0; j < sequence.size() && match; ++j) match = w[i + j] == sequence[j];
        if (match) return i;
    }
    return std::nullopt;
}

std::optional<size_t> TraceView::FindWriteRun(uint8_t first, std::initializer_list<uint8_t> values,
                                              size_t from) const {
    std::vector<RegWrite> seq;
    // The address is eight bits wide, so a run that goes past 0xFF continues at 0x00.
    uint8_t a = first;
    for (uint8_t v : values) seq.push_back({a++, v});
    return FindWrites(seq, from);
}

// Compares the transactions' own numbers, not their places in the list, so it still works when the
// oldest entries have been dropped.
TraceView TraceView::Since(uint64_t index) const {
    std::vector<Transaction> out;
    for (const auto& t : t_)
        if (t.index >= index) out.push_back(t);
    return TraceView(std::move(out));
}

std::string TraceView::Dump(size_t max_lines) const {
    std::string s;
    char line[160];
    size_t n = 0;
    for (const auto& t : t_) {
        if (n++ >= max_lines) {
            s += "...\n";
            break;
        }
        if (t.direction == Direction::Invalid) {
            snprintf(line, sizeof line, "#%llu %8llu us invalid: %s\n", (unsigned long long)t.index,
                     (unsigned long long)t.time_us, t.error.c_str());
            s += line;
            continue;
        }
        snprintf(line, sizeof line, "#%llu %8llu us %s %02X", (unsigned long long)t.index,
                 (unsigned long long)t.time_us, t.direction == Direction::Write ? "W" : "R",
                 t.address);
        s += line;
        if (t.direction == Direction::Read) {
            snprintf(line, sizeof line, " n=%u got=%u", t.requested, t.answered);
            s += line;
        }
        size_t shown = 0;
        for (uint8_t b : t.bytes) {
            // Sixteen bytes are printed; a seventeenth puts the dots there instead, which keeps
            // image reads to one line.
            if (shown++ == 16) {
                s += " ...";
                break;
            }
            snprintf(line, sizeof line, " %02X", b);
            s += line;
        }
        s += '\n';
    }
    return s;
}

}  // namespace ktsim
