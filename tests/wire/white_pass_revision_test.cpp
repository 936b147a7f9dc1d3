// The white shading pass on both chip revisions of the virtual scanner, as the first StartScan
// of a colour setting runs it: the older revision (register 0x69 reads 3) takes its 16 lines in
// two captures of 8 with the motor level put back to 0x1F between them; the later one takes one
// capture of 16 lines inside the white capture window (0x4C:0x4D = 176, bit 5 of 0x58 cleared,
// buffer limit 100) and closes the window afterwards. Both give white gains that correct the
// same sensor alike.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "initialized_scanner.h"
#include "ktscan/ktscan.h"
#include "state/shared_state.h"

namespace kt {
namespace {

struct RevisionCase {
    const char* name;
    uint8_t revision;  // register 0x69
    uint32_t flag;     // ChipRevisionFlag the scan setup reads from it
    // What the white pass does after its data-rate motor level, in order.
    std::vector<std::string> steps;
};

const RevisionCase kRevisionCases[] = {
    {"OlderRevision", 0x03, 0, {"capture 8 lines", "0x57=1F", "capture 8 lines", "0x57=1F"}},
    {"LaterRevision",
     0x04,
     1,
     {"0x4C:0x4D=176", "0x58=45", "0x4E=100", "capture 16 lines", "0x4C:0x4D=0", "0x58=65",
      "0x57=1F"}},
};

constexpr uint32_t kLineBytes = 6 * 2552 + 6;  // one 300-dpi colour calibration line

class WhitePassRevisionTest : public test::InitializedScannerTest,
                              public ::testing::WithParamInterface<RevisionCase> {
  protected:
    ktsim::ScannerConfig Config() const override {
        ktsim::ScannerConfig c;
        c.revision = GetParam().revision;
        return c;
    }
};

// The steps of the white pass in the trace: from the end of its calibration values (register
// 0x42 at 0x24, then the rest of the register set up to 0x57) to its SetLampsIdle (the next
// write to 0x2C). `rate` receives the first motor level it writes, the one for its data rate.
std::vector<std::string> WhitePassSteps(const ktsim::TraceView& trace, std::string* rate) {
    enum { Before, Loading, Passing } state = Before;
    std::vector<std::string> steps;
    bool capturing = false;
    uint32_t read = 0;
    int window_high = -1;
    for (const ktsim::Transaction& t : trace.All()) {
        if (t.direction == ktsim::Direction::Read) {
            if (state != Passing) continue;
            if (t.address == 0x00 && capturing) read += t.requested;
            continue;
        }
        for (uint8_t v : t.bytes) {
            const uint8_t a = t.address;
            if (state == Before) {
                if (a == 0x42 && v == 0x24) state = Loading;
                continue;
            }
            if (state == Loading) {
                if (a == 0x57) state = Passing;  // the last register of the set
                continue;
            }
            if (a == 0x2C) return steps;
            char s[48] = "";
            if (a == 0x07 && v == 0x03) {
                capturing = true;
                read = 0;
            } else if (a == 0x07 && v == 0x00 && capturing) {
                capturing = false;
                std::snprintf(s, sizeof s, "capture %u lines", read / kLineBytes);
            } else if (a == 0x57) {
                if (rate->empty())
                    *rate = std::to_string(v);
                else
                    std::snprintf(s, sizeof s, "0x57=%02X", v);
            } else if (a == 0x4C) {
                window_high = v;
            } else if (a == 0x4D) {
                std::snprintf(s, sizeof s, "0x4C:0x4D=%d", window_high << 8 | v);
            } else if (a == 0x4E) {
                std::snprintf(s, sizeof s, "0x4E=%d", v);
            } else if (a == 0x58) {
                std::snprintf(s, sizeof s, "0x58=%02X", v);
            }
            if (s[0] != '\0') steps.push_back(s);
        }
    }
    return {"no white pass"};
}

TEST_P(WhitePassRevisionTest, CapturesAsTheRevisionNeedsAndShadesAlike) {
    const RevisionCase& c = GetParam();
    ScanParameter p{};
    ASSERT_EQ(ResetScanner(&p), 1);
    p.Mode = 4;
    p.BitDepth = 24;
    p.XResolution = 300;
    p.YResolution = 300;
    p.Left = 1200;
    p.Top = 1200;
    p.Width = 600;
    p.Height = 40;
    ASSERT_EQ(SetScanParameter(&p), 1) << Process().LastError.load();
    EXPECT_EQ(Shared().scan.setup.ChipRevisionFlag, c.flag);
    // Register 0x58 reads with bit 5 set, so clearing it and writing back what was read differ.
    Sim().OverrideRead(0x58, 0x65);
    const uint64_t start = Sim().TransactionCount();
    DataStatus ds{};
    ASSERT_EQ(GetDataStatus(&ds), 1);
    ASSERT_EQ(StartScan(), 1) << Process().LastError.load();
    std::vector<uint8_t> image(ds.TotalBytes);
    EXPECT_EQ(ReadScan(0, image.data(), ds.TotalBytes), 1) << Process().LastError.load();
    EXPECT_EQ(StopScan(), 1);
    Sim().ClearOverride(0x58);

    std::string rate;
    EXPECT_EQ(WhitePassSteps(Trace().Since(start), &rate), c.steps);
    EXPECT_FALSE(rate.empty()) << "no data-rate motor level";

    // The shaded scan has the tones of the ground truth, channel by channel.
    const ktsim::Image truth =
        Sim().GroundTruth({p.Left, p.Top, p.Width, p.Height}, ktsim::ScanMode::Color, 300, 300);
    ASSERT_EQ(size_t(truth.width) * truth.height * 3, image.size());
    for (int ch = 0; ch < 3; ++ch) {
        double got = 0, want = 0;
        for (size_t i = ch; i < image.size(); i += 3) {
            got += image[i];
            want += truth.pixels[i];
        }
        const double n = double(image.size() / 3);
        EXPECT_NEAR(got / n, want / n, 3.0) << "channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(Revisions, WhitePassRevisionTest, ::testing::ValuesIn(kRevisionCases),
                         [](const ::testing::TestParamInfo<RevisionCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kt
