// Captures: line sizes for every mode, resolution and sample width, fill level and image
// blocks, the buffer limit holding the carriage without a seam, and determinism whatever the
// read pattern.
#include <gtest/gtest.h>

#include "sim/model_constants.h"
#include "sim_host.h"

namespace {

using simtest::SimHost;

// Runs whole captures on the simulated scanner through its registers and checks the bytes, fill
// level and carriage position that come out. StartCapture is the common path: it loads the tables
// and homes, moves onto the glass, programs the window and timing, and writes 0x03 to register
// 0x07 as its last transaction. The tests then let device time pass, by Sleep or by setting the
// clock, and read the fill level from 0x01 and image data from 0x00. A SimHost is built afresh for
// each capture that gets compared, so position, buffer and noise start equal.
void LoadIdentityGamma(SimHost& h) {
    std::vector<uint8_t> ramp(4096);
    // Maps a 12-bit index to its upper 8 bits: 0 to 15 give 0, 16 gives 1 and 4095 gives 255.
    for (int i = 0; i < 4096; ++i) ramp[i] = static_cast<uint8_t>(i >> 4);
    for (uint8_t bank = 0; bank < 3; ++bank) {
        // The bank number sits from bit 2 up, so the three banks are selected by 0x02, 0x06 and
        // 0x0A. The address goes back to 0 for each bank because the transfers advance it.
        h.WriteReg(0x03, static_cast<uint8_t>(bank * 4 + 2));
        h.WriteReg(0x04, 0);
        h.WriteReg(0x05, 0);
        h.Write(0x06, ramp);
    }
}

// The defaults describe a full-width colour capture at 600 dpi and 8 bits: 5104 pixels, so 3 *
// (5104 + 2) = 15318 bytes per line.
struct CaptureSetup {
    uint8_t channels = 0x15;  // 0x26
    uint8_t mode = 0x18;      // 0x09
    // The end is exclusive: 5179 - 75 = 5104 pixels.
    uint16_t start = 75, end = 5179;
    bool motor = true;
    uint8_t limit = 0;  // 0x4E; 0: the whole buffer
};

// Homes, moves onto the glass, programs a lamp-on capture at 600 lines per inch and starts it.
void StartCapture(SimHost& h, const CaptureSetup& s) {
    h.LoadPowerUpTable();
    LoadIdentityGamma(h);
    // A failed ASSERT returns from this helper alone; the calling test carries on after it.
    ASSERT_TRUE(h.FindHome());
    h.Write16(0x48, 285);
    h.Write16(0x4A, 500);
    h.WriteReg(0x07, 0x05);
    // The move must be over before the registers below are written, because 0x48 holds its period
    // here and is reused for the capture.
    ASSERT_TRUE(h.WaitIdle());
    h.WriteReg(0x08, 10);
    h.Write16(0x20, 5306);
    h.WriteReg(0x26, s.channels);
    // The low three bits of the channel value decide between colour (5, three planes per line) and
    // a single plane. The same test picks the step period below.
    h.WriteReg(0x29, (s.channels & 7) == 5 ? 2 : 3);
    h.WriteReg(0x09, s.mode);
    h.Write16(0x22, s.start);
    h.Write16(0x24, s.end);
    for (int l = 0; l < 3; ++l) {
        // The three register pairs lie four addresses apart: 0x2C/0x2E, 0x30/0x32 and 0x34/0x36.
        h.Write16(static_cast<uint8_t>(0x2C + 4 * l), 23);
        h.Write16(static_cast<uint8_t>(0x2E + 4 * l), 1280);
    }
    // The two values differ in bit 4, which lets the carriage move during the capture.
    h.WriteReg(0x45, s.motor ? 0x13 : 0x03);
    // Eight steps make one 600-dpi line, and they must take as long as the line's exposure. At 1
    // us per tick, colour takes 8 * 1992 = 15936 us, which is three planes of 5312 us; a single
    // plane takes 8 * 664 = 5312 us.
    h.Write16(0x46, (s.channels & 7) == 5 ? 1992 : 664);
    h.Write16(0x48, (s.channels & 7) == 5 ? 1992 : 664);
    h.WriteReg(0x42, 0x20);
    h.WriteReg(0x4E, s.limit);
    // This write starts the capture and stays last: the tests take its trace time as the start of
    // the first line.
    h.WriteReg(0x07, 0x03);
}

struct SizeCase {
    const char* name;
    uint8_t channels;
    uint8_t mode;
    uint16_t width;  // 600-dpi pixels
    // Samples of one plane plus the two extra bytes; colour lines hold three such planes.
    uint32_t plane_bytes;
};

class CaptureSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(CaptureSize, LinesHaveTheWindowsSamplesAndTwoExtraBytesPerChannel) {
    const SizeCase& c = GetParam();
    SimHost h;
    h.scanner.SetDocument(nullptr);  // an empty glass: the white lid
    CaptureSetup s;
    s.channels = c.channels;
    s.mode = c.mode;
    s.end = static_cast<uint16_t>(s.start + c.width);
    StartCapture(h, s);
    const int planes = (c.channels & 7) == 5 ? 3 : 1;
    const uint32_t line = c.plane_bytes * planes;
    const int lines = 6;
    // The last transaction in the trace is the write that started the capture, so the time counts
    // from the first line's start.
    const uint64_t t0 = h.scanner.Trace().All().back().time_us;
    h.clock.now = t0 + static_cast<uint64_t>(planes) * 5312 * lines;
    const uint8_t fill = h.ReadReg(0x01);
    // The level is the byte count rounded up to blocks of 2048. Six lines of colour600x8 are 91908
    // bytes, which gives 45.
    EXPECT_EQ(fill, (line * lines + 2047) / 2048);
    std::vector<uint8_t> data = h.Read(0x00, line * lines);
    ASSERT_EQ(data.size(), line * lines);
    for (int n = 0; n < lines; ++n)
        for (int p = 0; p < planes; ++p) {
            const uint8_t* plane = data.data() + n * line + p * c.plane_bytes;
            EXPECT_EQ(plane[c.plane_bytes - 2], 0) << "line " << n << " plane " << p;
            EXPECT_EQ(plane[c.plane_bytes - 1], 0);
            // A lit white lid: every sample (the high byte of 16-bit ones) is bright.
            const int stride = (c.mode & 0x20) ? 2 : 1;
            // The bound leaves out the two zero bytes at the end of the plane. With 16-bit samples
            // the stride of 2 visits the high bytes, which come first.
            for (uint32_t i = 0; i + 2 < c.plane_bytes; i += stride)
                ASSERT_GT(plane[i], 0x40) << "sample byte " << i;
        }
    EXPECT_EQ(h.ReadReg(0x01), 0) << "everything produced was read";
}

// The mode's low bits divide the width: 5104 pixels become 2552, 1276 and 638 for 0x1A, 0x1C and
// 0x1E. Line art packs eight pixels into a byte and drops an incomplete last one, so 638 pixels
// give 79 bytes.
INSTANTIATE_TEST_SUITE_P(ModesResolutionsWidths, CaptureSize,
                         ::testing::Values(SizeCase{"colour600x8", 0x15, 0x18, 5104, 5104 + 2},
                                           SizeCase{"colour300x8", 0x15, 0x1A, 5104, 2552 + 2},
                                           SizeCase{"colour150x8", 0x15, 0x1C, 5104, 1276 + 2},
                                           SizeCase{"colour75x8", 0x15, 0x1E, 5104, 638 + 2},
                                           SizeCase{"colour600x16", 0x15, 0x38, 5104, 2 * 5104 + 2},
                                           SizeCase{"colour300x16", 0x15, 0x3A, 5104, 2 * 2552 + 2},
                                           SizeCase{"colour300x8narrow", 0x15, 0x1A, 1440, 720 + 2},
                                           SizeCase{"gray600x8", 0x14, 0x18, 5104, 5104 + 2},
                                           SizeCase{"gray300x8", 0x14, 0x1A, 5104, 2552 + 2},
                                           SizeCase{"gray150x8", 0x14, 0x1C, 5104, 1276 + 2},
                                           SizeCase{"gray75x8", 0x14, 0x1E, 5104, 638 + 2},
                                           SizeCase{"gray300x16", 0x14, 0x3A, 5104, 2 * 2552 + 2},
                                           SizeCase{"gray600x16", 0x14, 0x38, 5104, 2 * 5104 + 2},
                                           SizeCase{"lineart75", 0x14, 0x06, 5104, 638 / 8 + 2},
                                           SizeCase{"lineart75narrow", 0x14, 0x06, 512, 64 / 8 + 2},
                                           SizeCase{"gray600odd", 0x14, 0x18, 1001, 1001 + 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bit 6 of the correction value changes the unit of the fill level from 2048 to 8192 bytes.
struct BlockCase {
    uint8_t correction;  // 0x42
    uint32_t block;
};

class FillLevel : public ::testing::TestWithParam<BlockCase> {};

TEST_P(FillLevel, CountsStartedBlocksOfTheSelectedSize) {
    SimHost h;
    StartCapture(h, CaptureSetup{});
    // Written after the start, so the block size is changed while a capture is running.
    h.WriteReg(0x42, GetParam().correction);
    const uint64_t t0 = h.clock.now;
    for (int lines = 1; lines <= 12; ++lines) {
        // Sets an absolute time, so the bus time of the reads does not add up over the loop. One
        // colour line takes 3 * 5312 = 15936 us.
        h.clock.now = t0 + 15936ull * lines;
        uint8_t v = h.ReadReg(0x01);
        // 15318 bytes per colour line at 600 dpi 8 bit; the capture began before t0.
        EXPECT_GE(v, (15318u * lines + GetParam().block - 1) / GetParam().block);
        // One more line is allowed because the capture started slightly before t0. With blocks of
        // 2048 the first pass accepts 8 to 15.
        EXPECT_LE(v, (15318u * (lines + 1) + GetParam().block - 1) / GetParam().block);
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, FillLevel,
                         ::testing::Values(BlockCase{0x20, 2048}, BlockCase{0x60, 8192}));

TEST(Capture, StartClearsTheBufferAndStopKeepsIt) {
    SimHost h;
    StartCapture(h, CaptureSetup{});
    // 100 ms is enough for six colour lines of 15.936 ms, so the level is well above one block
    // when the stop comes.
    h.Sleep(100);
    h.WriteReg(0x07, 0x00);
    const uint8_t kept = h.ReadReg(0x01);
    EXPECT_GT(kept, 1);
    h.Sleep(100);
    EXPECT_EQ(h.ReadReg(0x01), kept) << "no lines after the stop";
    h.WriteReg(0x07, 0x03);
    EXPECT_EQ(h.ReadReg(0x01), 0) << "a new capture starts empty";
}

TEST(Capture, BufferLimitHoldsTheCarriageAndResumesWithoutASeam) {
    const uint32_t line = 3 * (5104 + 2);
    const int lines = 40;
    // Reference: no limit, read at the end.
    SimHost ref;
    ref.LoadPowerUpTable();
    ref.scanner.LoadTestChart();
    StartCapture(ref, CaptureSetup{});
    std::vector<uint8_t> expected = ref.ReadImage(line * lines);
    ASSERT_EQ(expected.size(), line * lines);

    SimHost h;
    h.scanner.LoadTestChart();
    CaptureSetup s;
    // Two lines are 30636 bytes, below the limit; the third brings 45954 and passes it.
    s.limit = 20;  // 40960 bytes: the chip holds after three lines
    StartCapture(h, s);
    const int64_t start = h.scanner.CarriagePosition();
    h.Sleep(1000);  // long enough for 60 lines without the limit
    const int64_t held_at = h.scanner.CarriagePosition();
    // A 600-dpi line is eight carriage steps.
    EXPECT_EQ(held_at - start, 3 * 8) << "held after three lines";
    EXPECT_EQ(h.ReadReg(0x03) & 0x10, 0x10) << "bit 4 of 0x03 shows the hold";
    h.Sleep(1000);
    EXPECT_EQ(h.scanner.CarriagePosition(), held_at);
    // Reading drains the buffer below the limit, so the carriage starts and holds again many times
    // within these 40 lines. A line lost or doubled at one of the holds would shift the bytes
    // after it.
    std::vector<uint8_t> got = h.ReadImage(line * lines);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the held capture gives the same image";
    EXPECT_EQ(h.ReadReg(0x03) & 0x10, 0x00) << "running again";
}

TEST(Capture, SameSeedSameImageWhateverTheReadPattern) {
    const uint32_t line = 3 * (2552 + 2);
    const uint32_t total = line * 30;
    std::vector<uint8_t> first;
    // The sizes cover everything in one request, pieces that cut through lines (1000), exactly one
    // line (7662), the largest 16-bit count and a power of two.
    for (uint32_t chunk : {total, 1000u, 7662u, 65535u, 1u << 14}) {
        SimHost h;
        h.scanner.LoadTestChart();
        CaptureSetup s;
        s.mode = 0x1A;
        StartCapture(h, s);
        std::vector<uint8_t> data;
        while (data.size() < total) {
            // The pause depends on the chunk: 6 ms for 1000 and 1 ms for 65535, so the fill level
            // differs when the reads come.
            h.Sleep(chunk % 7);  // a different rhythm every time
            uint32_t n = std::min<uint32_t>(chunk, total - static_cast<uint32_t>(data.size()));
            std::vector<uint8_t> got = h.Read(0x00, n);  // waits for the data when needed
            ASSERT_EQ(got.size(), n);
            data.insert(data.end(), got.begin(), got.end());
        }
        if (first.empty())
            first = data;
        else
            EXPECT_TRUE(data == first) << "chunk " << chunk;
    }
    // A different seed gives different noise.
    ktsim::ScannerConfig other;
    other.seed = 2;
    SimHost h(other);
    h.scanner.LoadTestChart();
    CaptureSetup s;
    s.mode = 0x1A;
    StartCapture(h, s);
    EXPECT_FALSE(h.Read(0x00, total) == first);
}

// A short packet is only a shorter transfer: what the chip did not send is the start of the
// next answer, so the image is the same byte for byte.
TEST(Capture, ShortReadsLeaveTheRestForTheNextRequest) {
    const uint32_t line = 3 * (2552 + 2);
    const uint32_t total = line * 12;
    auto capture = [&](bool short_reads) {
        SimHost h;
        h.scanner.LoadTestChart();
        CaptureSetup s;
        s.mode = 0x1A;
        StartCapture(h, s);
        std::vector<uint8_t> data;
        for (uint32_t k = 0; data.size() < total; ++k) {
            // Gives limits from 1 to 5000 in a scattered order: 1, 998, 1995 and so on, wrapping
            // to 983 at k = 6. It is never 0, so each answer brings the loop forward.
            const uint32_t limit = 1 + 997 * k % 5000;
            if (short_reads) h.scanner.InjectFault(ktsim::Fault::ShortRead(limit));
            // 7000 is less than the line of 7662 bytes, so requests drift across line and plane
            // borders.
            uint32_t n = std::min<uint32_t>(7000, total - static_cast<uint32_t>(data.size()));
            // ReadOnce takes a single answer as it comes, which leaves the shortened length
            // visible here.
            std::vector<uint8_t> got = h.ReadOnce(0x00, static_cast<uint16_t>(n));
            // An empty answer would repeat forever; leaving the loop turns it into a size or
            // content mismatch below.
            if (got.empty()) break;
            EXPECT_LE(got.size(), short_reads ? limit : n);
            data.insert(data.end(), got.begin(), got.end());
        }
        return data;
    };
    const std::vector<uint8_t> clean = capture(false);
    ASSERT_EQ(clean.size(), total);
    EXPECT_TRUE(capture(true) == clean);
}

TEST(Capture, AShortMemoryReadLeavesTheAddressAtTheFirstByteNotSent) {
    SimHost h;
    std::vector<uint8_t> ramp(256);
    // Each byte equals its own address, so a read from the wrong place shows in the values.
    for (int i = 0; i < 256; ++i) ramp[i] = static_cast<uint8_t>(i);
    h.WriteReg(0x03, 0x02);  // gamma bank 0
    h.WriteReg(0x04, 0);
    h.WriteReg(0x05, 0);
    h.Write(0x06, ramp);
    // The upload moved the address on, so it is set back to 0 before reading.
    h.WriteReg(0x04, 0);
    h.WriteReg(0x05, 0);
    h.scanner.InjectFault(ktsim::Fault::ShortRead(10));
    std::vector<uint8_t> first = h.ReadOnce(0x06, 100);
    ASSERT_EQ(first.size(), 10u);
    // The address is not written again. The answer has to begin with 10; had the address moved by
    // the 100 bytes asked for, it would begin with 100.
    std::vector<uint8_t> rest = h.ReadOnce(0x06, 90);
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_EQ(first, std::vector<uint8_t>(ramp.begin(), ramp.begin() + 100));
}

TEST(Capture, StopsAtTheFarEnd) {
    SimHost h;
    CaptureSetup s;
    s.mode = 0x1E;  // small lines
    StartCapture(h, s);
    // The capture is stopped so that a plain move can bring the carriage close to the far end
    // first.
    h.WriteReg(0x07, 0x00);
    h.Write16(0x48, 285);
    h.Write16(0x4A, 14000);
    h.WriteReg(0x07, 0x05);
    ASSERT_TRUE(h.WaitIdle());
    // Makes sure the end is not reached yet, so the bit seen later comes from the capture.
    ASSERT_EQ(h.ReadReg(0x03) & 0x10, 0x00);
    h.WriteReg(0x07, 0x03);
    h.Sleep(10000);
    EXPECT_EQ(h.ReadReg(0x03) & 0x10, 0x10);
    EXPECT_EQ(h.ReadReg(0x07), 0x03) << "the capture command still shows";
    EXPECT_LE(h.scanner.CarriagePosition(), ktsim::model::kFarEnd);
    // The carriage may stop up to one line, eight steps, before the end.
    EXPECT_GE(h.scanner.CarriagePosition(), ktsim::model::kFarEnd - 8);
}

}  // namespace
