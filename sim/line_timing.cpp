// How long the chip takes for one line: the line period plus the pixel overhead that the clock
// configuration registers (0x0A, 0x0B, 0x0D, 0x0E, 0x19) add, times the number of channel
// lines per line (register 0x26).
#include "registers.h"

namespace ktsim {

LineTiming ComputeLineTiming(const RegisterFile& r) {
    const int32_t lp = r.Get16(reg::kLinePeriod);
    const int a = (r.Get(0x0A) >> 2) & 3, b = r.Get(0x0A) & 3;
    const int eh = r.Get(0x0E) >> 4, el = r.Get(0x0E) & 0x0F;
    const int d = (r.Get(0x0D) >> 7) & 1;
    const int s = r.Get(reg::kChannelMode) & 7;
    const int c = (r.Get(0x0B) >> 3) & 3;
    const int m = r.Get(0x19) & 0x7F;
    static const int kClockFactor[4] = {2, 3, 4, 6};
    const int f = b == 0 ? 1 : kClockFactor[a];
    const int k = (s == 1 || s == 5) ? 3 : 1;
    int e;
    if (c != 0)
        e = c == 2 ? 3 : 1;
    else
        e = (d + 1) * (el + 2 * eh + 1) + (1 - d) * (m != 0 ? 1 : 0);
    int32_t clocks;
    if (m == 0) {
        clocks = lp + f * (e + 3 - d) + (c == 0 ? 1 : 0);
    } else {
        int32_t g, h, z;
        if (s != 0) {
            g = (m + 1) / 2 + 7;
            h = (g + 8 * lp + 8 * e + 4) / (8 * m) + 1;
            z = (((8 * m * h) % 65536) - g) % 8;
        } else {
            g = (m + 1) / 2 + 23;
            h = (g + 24 * lp + 24 * e + 12) / (24 * m) + 1;
            z = (((24 * m * h) % 65536) - g) % 24;
        }
        clocks = e + lp + h + 4 + (z == 0 ? 1 : 0);
    }
    LineTiming t;
    t.planes = k;
    t.channel_ticks = static_cast<uint32_t>(clocks > 0 ? clocks : 1) & 0xFFFF;
    if (t.channel_ticks == 0) t.channel_ticks = 1;
    t.line_ticks = t.channel_ticks * k;
    return t;
}

}  // namespace ktsim
