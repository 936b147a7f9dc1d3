// Benchmark (not a test): how fast the virtual scanner makes image data for a whole 600-dpi
// colour page (5104 x 7016, three 8-bit channels with shading) on virtual time.
#include <benchmark/benchmark.h>

#include "tests/sim/sim_host.h"

namespace {

// Loads the tables and registers for a colour page but starts nothing; the caller still writes
// register 0x07.
void PrepareColourPage(simtest::SimHost& h) {
    h.scanner.LoadTestChart();
    h.LoadPowerUpTable();
    std::vector<uint8_t> ramp(4096), dark(10208), gain(10208);
    // Maps 4096 table entries linearly onto 8 bits: entry 4095 gives 255.
    for (int i = 0; i < 4096; ++i) ramp[i] = static_cast<uint8_t>(i >> 4);
    // Two bytes per pixel, so 5104 pixels fill the 10208 bytes; every pixel gets the same pair.
    for (int i = 0; i < 5104; ++i) {
        dark[2 * i] = 0x02, dark[2 * i + 1] = 0x00;
        gain[2 * i] = 0x50, gain[2 * i + 1] = 0x00;
    }
    for (uint8_t b = 0; b < 3; ++b) {
        for (auto [kind, data] : {std::pair{2, &ramp}, std::pair{0, &dark}, std::pair{1, &gain}}) {
            // The table choice packs the channel above the two kind bits: channel 2 with kind 1
            // writes 9.
            h.WriteReg(0x03, static_cast<uint8_t>(b << 2 | kind));
            h.WriteReg(0x04, 0);
            h.WriteReg(0x05, 0);
            h.Write(0x06, *data);
        }
    }
    h.WriteReg(0x08, 10);
    h.WriteReg(0x09, 0x18);
    h.Write16(0x20, 5306);
    h.Write16(0x22, 75);
    // 5179 - 75 = 5104, the page width in pixels.
    h.Write16(0x24, 5179);
    h.WriteReg(0x26, 0x15);
    h.WriteReg(0x29, 0x02);
    for (int l = 0; l < 3; ++l) {
        h.Write16(static_cast<uint8_t>(0x2C + 4 * l), 23);
        h.Write16(static_cast<uint8_t>(0x2E + 4 * l), 1280);
    }
    h.WriteReg(0x42, 0x26);
    h.WriteReg(0x45, 0x13);
    h.Write16(0x46, 1992);
    h.Write16(0x48, 1992);
    h.WriteReg(0x4E, 0);
}

void BM_WholeColourPage600(benchmark::State& state) {
    // Each channel line carries two bytes beyond its 5104 pixels, which makes 107,471,088 bytes in
    // all.
    const uint64_t page = 7016ull * 3 * (5104 + 2);
    for (auto _ : state) {
        state.PauseTiming();
        simtest::SimHost h;
        PrepareColourPage(h);
        // Start on the glass.
        h.Write16(0x4A, 432);
        h.WriteReg(0x07, 0x05);
        // The move started above has to end before the scan is started, and both stay outside the
        // timing.
        h.WaitIdle();
        h.WriteReg(0x07, 0x03);
        state.ResumeTiming();
        uint64_t got = 0;
        while (got < page) {
            // The count is 16 bits wide, so a request is capped at 65535; a shorter answer is
            // fine, as the loop adds what arrived.
            uint16_t n = static_cast<uint16_t>(std::min<uint64_t>(65535, page - got));
            std::vector<uint8_t> d = h.ReadOnce(0x00, n);  // waits on virtual time
            // An empty read ends the loop early, and the size check below then reports the error.
            if (d.empty()) break;
            got += d.size();
        }
        benchmark::DoNotOptimize(got);
        // SetBytesProcessed replaces the total, so each pass adds to the earlier one.
        state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(got));
        if (got != page) state.SkipWithError("the page was not delivered");
    }
}
BENCHMARK(BM_WholeColourPage600)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
