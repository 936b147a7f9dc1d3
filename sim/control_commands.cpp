/*
 * Turns one line of text into a call on a VirtualScanner and a reply that starts with "ok" or
 * "error: ". The line is split at whitespace, ExecuteControlCommand picks a branch by the first
 * word, and numbers are parsed and range-checked before the scanner is called. Lines that start
 * with "fault" go on to FaultCommand, where Args walks the words with a cursor: required values
 * first, then options up to the last word. Only a fault that parses whole is injected. No state is
 * kept here between calls; what lasts is in the scanner.
 */
#include "control_commands.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "faults.h"
#include "virtual_scanner.h"

namespace ktsim {

namespace {

// Runs of blanks count as one separator and quotes have no meaning, so a blank line gives an empty
// vector and no word is empty.
std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string s;
    while (in >> s) w.push_back(s);
    return w;
}

// Decimal or 0x-prefixed hexadecimal, within [lo, hi].
bool Number(const std::string& s, uint64_t lo, uint64_t hi, uint64_t* out) {
    // strtoull itself accepts a sign and turns "-1" into the largest 64-bit value, so signs are
    // refused first.
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    // Overflow shows only in errno, which strtoull does not reset on success, so an old value must
    // be cleared.
    errno = 0;
    char* end = nullptr;
    // Base 0 lets the prefix choose the radix: "10" is 10, "0x10" is 16, and a leading zero means
    // octal, so "010" is 8.
    unsigned long long v = strtoull(s.c_str(), &end, 0);
    // The number must use up the whole string, so "12ms" is refused. `out` is written only on
    // success.
    if (errno != 0 || end == s.c_str() || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Cursor over the words of one command. It refers to the caller's vector, so it must not outlive
// it; `i` is the next unread word, and `error` is set when Take or Options returns false.
struct Args {
    const std::vector<std::string>& w;
    size_t i;
    std::string error;

    bool More() const { return i < w.size(); }
    // The cursor moves and `out` is written only on success, so callers must not use the value
    // after a false return. `what` names the value in the error, as in "missing offset".
    bool Take(const char* what, uint64_t lo, uint64_t hi, uint64_t* out) {
        if (i >= w.size()) {
            error = std::string("missing ") + what;
            return false;
        }
        if (!Number(w[i], lo, hi, out)) {
            error = std::string("bad ") + what + " '" + w[i] + "' (expected " + std::to_string(lo) +
                    ".." + std::to_string(hi) + ")";
            return false;
        }
        ++i;
        return true;
    }
    // Optional "at N", "count N", "mask N" in any order.
    bool Options(Fault* f, bool allow_count, bool allow_mask) {
        // Runs to the last word, so a leftover word ends in the error below. A repeated option is
        // accepted and the later value wins.
        while (i < w.size()) {
            std::string key = w[i++];
            uint64_t v;
            if (key == "at") {
                if (!Take("transaction", 0, UINT64_MAX, &v)) return false;
                f->at = v;
            } else if (key == "count" && allow_count) {
                if (!Take("count", 1, UINT32_MAX, &v)) return false;
                f->count = static_cast<uint32_t>(v);
            } else if (key == "mask" && allow_mask) {
                // The mask is XORed into what is read, so 0 would change nothing and lies outside
                // the range.
                if (!Take("mask", 1, 255, &v)) return false;
                f->mask = static_cast<uint8_t>(v);
            } else {
                // Also reached by "count" or "mask" when the caller does not allow them for its
                // kind of fault.
                error = "unexpected '" + key + "'";
                return false;
            }
        }
        return true;
    }
};

std::string Fail(const std::string& why) { return "error: " + why; }

std::string FaultCommand(VirtualScanner& s, const std::vector<std::string>& w) {
    if (w.size() < 2) return Fail("fault needs a kind (see help)");
    const std::string& kind = w[1];
    // Starts at word 2, past "fault" and the kind.
    Args a{w, 2, {}};
    Fault f;
    uint64_t v;
    bool ok = true;
    if (kind == "disconnect") {
        f = Fault::Disconnect();
        ok = a.Options(&f, false, false);
    } else if (kind == "silence") {
        f = Fault::Silence();
        ok = a.Options(&f, true, false);
    } else if (kind == "short-read") {
        ok = a.Take("byte count", 1, 65534, &v);
        // The assignment replaces the whole Fault, so it has to come before Options fills in `at`,
        // or the option would be lost.
        if (ok) f = Fault::ShortRead(static_cast<uint32_t>(v));
        ok = ok && a.Options(&f, false, false);
    } else if (kind == "wrong-register") {
        ok = a.Take("register", 0, 0x7F, &v);
        if (ok) f = Fault::WrongRegister(static_cast<uint8_t>(v));
        ok = ok && a.Options(&f, true, true);
    } else if (kind == "wrong-memory") {
        uint64_t bank, mk, off;
        // The && chain runs in order and stops at the first failure, so `mk` is set before it
        // picks the offset limit: 4095 for a 4096-byte gamma bank (kind 2), 32767 for a 32768-byte
        // dark or white table.
        ok = a.Take("bank", 0, 2, &bank) && a.Take("memory kind", 0, 2, &mk) &&
             a.Take("offset", 0, mk == 2 ? 4095 : 32767, &off);
        if (ok)
            f = Fault::WrongMemoryByte(static_cast<uint8_t>(bank), static_cast<uint8_t>(mk),
                                       static_cast<uint32_t>(off));
        ok = ok && a.Options(&f, false, true);
    } else if (kind == "data-stops") {
        f = Fault::DataStops();
        ok = a.Options(&f, false, false);
    } else if (kind == "home-never-reached") {
        f = Fault::HomeNeverReached();
        ok = a.Options(&f, false, false);
    } else if (kind == "home-never-left") {
        f = Fault::HomeNeverLeft();
        ok = a.Options(&f, false, false);
    } else if (kind == "jammed") {
        f = Fault::CarriageJammed();
        ok = a.Options(&f, false, false);
    } else if (kind == "dark-lamp") {
        int light = -1;
        // The light may be left out: with no further word, or with "at" next, it stays -1, which
        // means all lights. "fault dark-lamp at 5" thus darkens all of them from transaction 5.
        if (a.More() && a.w[a.i] != "at") {
            ok = a.Take("light", 0, 2, &v);
            light = static_cast<int>(v);
        }
        f = Fault::DarkLamp(light);
        ok = ok && a.Options(&f, false, false);
    } else if (kind == "dead-pixels") {
        if (!a.More()) return Fail("dead-pixels needs a list of sensor pixels, e.g. 100,101");
        std::vector<int> pixels;
        std::stringstream list(w[a.i++]);
        std::string item;
        while (std::getline(list, item, ',')) {
            // "100,101" gives two pixels, while "100,,101" fails on its empty item. The early
            // return leaves the scanner without the fault.
            if (!Number(item, 0, 5279, &v)) return Fail("bad sensor pixel '" + item + "'");
            pixels.push_back(static_cast<int>(v));
        }
        f = Fault::DeadPixels(pixels);
        ok = a.Options(&f, false, false);
    } else if (kind == "bright-dark") {
        ok = a.Take("raw units", 1, 65535, &v);
        if (ok) f = Fault::BrightDark(static_cast<uint32_t>(v));
        ok = ok && a.Options(&f, false, false);
    } else if (kind == "dim-light") {
        uint64_t light, percent;
        ok = a.Take("light", 0, 2, &light) && a.Take("percent", 0, 100, &percent);
        // The percentage becomes a fraction, so 25 is passed as 0.25.
        if (ok) f = Fault::DimLight(static_cast<int>(light), static_cast<double>(percent) / 100.0);
        ok = ok && a.Options(&f, false, false);
    } else {
        return Fail("unknown fault '" + kind + "' (see help)");
    }
    if (!ok) return Fail(a.error);
    s.InjectFault(f);
    return "ok";
}

bool ButtonArg(const std::string& s, Button* b) {
    uint64_t v;
    // Commands number buttons from 1 and the enum values start at 0, so "3" becomes value 2.
    if (!Number(s, 1, 3, &v)) return false;
    *b = static_cast<Button>(v - 1);
    return true;
}

}  // namespace

// This text is separate from the checks in the code, so a changed command, option or range has to
// be changed here as well.
std::string ControlHelp() {
    return "commands:\n"
           "  press N [for MS] | release N          button N = 1..3\n"
           "  power-cycle\n"
           "  load chart | load FILE                 PNG or PNM (P5/P6) at 600 dpi\n"
           "  fault disconnect|silence|data-stops|home-never-reached|home-never-left|jammed\n"
           "        [at N] [count C]                 from transaction N (silence: C transactions)\n"
           "  fault short-read BYTES [at N]          the next read answers at most BYTES, the "
           "rest\n"
           "                                         stays for the next request\n"
           "  fault wrong-register ADDR [mask M] [at N] [count C]\n"
           "  fault wrong-memory BANK KIND OFFSET [mask M]   kind 2 gamma, 0 dark, 1 white\n"
           "  fault dark-lamp [LIGHT] [at N]         light 0..2, all when omitted\n"
           "  fault dead-pixels X[,X...] [at N]      600-dpi sensor pixels 0..5279\n"
           "  fault bright-dark RAW [at N]           dark signal RAW 16-bit units higher\n"
           "  fault dim-light LIGHT PERCENT [at N]   light 0..2 gives PERCENT of its output\n"
           "  clear-faults\n"
           "  override ADDR VALUE [for MS] | clear-override ADDR\n"
           "  position | transactions | holds | help   holds: carriage holds of the last capture\n"
           "                                          and the image bytes made before the first\n"
           "  mechanics   microseconds the carriage has moved or captured since the start";
}

std::string ExecuteControlCommand(VirtualScanner& s, const std::string& line) {
    std::vector<std::string> w = Words(line);
    if (w.empty()) return Fail("empty command");
    const std::string& cmd = w[0];
    Button b;
    uint64_t v, addr;
    if (cmd == "help") return "ok\n" + ControlHelp();
    if (cmd == "press" || cmd == "release") {
        if (w.size() < 2 || !ButtonArg(w[1], &b)) return Fail(cmd + " needs a button 1..3");
        if (cmd == "release") {
            if (w.size() != 2) return Fail("release takes only a button");
            s.Release(b);
            return "ok";
        }
        if (w.size() == 2) {
            s.Press(b);
            return "ok";
        }
        // A timed press needs exactly four words, with 1 ms to one hour as the time; other forms
        // fall through to the usage error.
        if (w.size() == 4 && w[2] == "for" && Number(w[3], 1, 3600000, &v)) {
            s.PressFor(b, static_cast<uint32_t>(v));
            return "ok";
        }
        return Fail("usage: press N [for MS]");
    }
    if (cmd == "power-cycle") {
        if (w.size() != 1) return Fail("power-cycle takes no arguments");
        s.PowerCycle();
        return "ok";
    }
    if (cmd == "load") {
        // Words are split at blanks, so a path containing one makes more than two words and is
        // refused here.
        if (w.size() != 2) return Fail("usage: load chart | load FILE");
        // "chart" is taken as the built-in chart before any file is tried; a file of that name
        // needs a spelling such as "./chart".
        if (w[1] == "chart") {
            s.LoadTestChart();
            return "ok";
        }
        std::string error;
        if (!s.LoadDocument(w[1], &error)) return Fail(error);
        return "ok";
    }
    if (cmd == "fault") return FaultCommand(s, w);
    if (cmd == "clear-faults") {
        s.ClearFaults();
        return "ok";
    }
    if (cmd == "override") {
        // The word count is tested first because || stops there, which keeps w[1] and w[2] from
        // being read when they do not exist.
        if (w.size() < 3 || !Number(w[1], 0, 0x7F, &addr) || !Number(w[2], 0, 255, &v))
            return Fail("usage: override ADDR VALUE [for MS]");
        if (w.size() == 3) {
            s.OverrideRead(static_cast<uint8_t>(addr), static_cast<uint8_t>(v));
            return "ok";
        }
        uint64_t ms;
        // The time may be 1 ms to 24 hours (86400000 ms).
        if (w.size() == 5 && w[3] == "for" && Number(w[4], 1, 86400000, &ms)) {
            s.OverrideReadFor(static_cast<uint8_t>(addr), static_cast<uint8_t>(v),
                              static_cast<uint32_t>(ms));
            return "ok";
        }
        return Fail("usage: override ADDR VALUE [for MS]");
    }
    if (cmd == "clear-override") {
        if (w.size() != 2 || !Number(w[1], 0, 0x7F, &addr))
            return Fail("usage: clear-override ADDR");
        s.ClearOverride(static_cast<uint8_t>(addr));
        return "ok";
    }
    if (cmd == "position") return "ok " + std::to_string(s.CarriagePosition());
    if (cmd == "transactions") return "ok " + std::to_string(s.TransactionCount());
    if (cmd == "mechanics") return "ok " + std::to_string(s.MechanicsUs());
    if (cmd == "holds") {
        const VirtualScanner::CarriageHolds h = s.CaptureHolds();
        // With no holds there is no first position to report, so the reply is "ok 0 none".
        return "ok " + std::to_string(h.count) + " " +
               (h.count ? std::to_string(h.first_at_bytes) : std::string("none"));
    }
    return Fail("unknown command '" + cmd + "' (try help)");
}

}  // namespace ktsim
