// The built-in test chart, drawn row by row from a list of rectangles.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "document.h"
#include "model_constants.h"

namespace ktsim {

namespace {

struct Shape {
    enum Fill { Solid, RampX, RampY } fill;
    int x0, y0, x1, y1;  // half-open
    uint8_t r, g, b;
};

class TestChartDocument : public Document {
  public:
    TestChartDocument() : Document(model::kGlassColumns, model::kGlassRows) { Build(); }

    const uint8_t* Row(int y, std::vector<uint8_t>& scratch) const override {
        scratch.resize(static_cast<size_t>(Width()) * 3);
        memset(scratch.data(), 255, scratch.size());
        for (const Shape& s : shapes_) {
            if (y < s.y0 || y >= s.y1) continue;
            uint8_t* p = scratch.data() + static_cast<size_t>(s.x0) * 3;
            for (int x = s.x0; x < s.x1; ++x, p += 3) {
                if (s.fill == Shape::Solid) {
                    p[0] = s.r, p[1] = s.g, p[2] = s.b;
                } else {
                    int pos = s.fill == Shape::RampX ? x - s.x0 : y - s.y0;
                    int len = s.fill == Shape::RampX ? s.x1 - s.x0 : s.y1 - s.y0;
                    uint8_t v = static_cast<uint8_t>(pos * 256 / len);
                    p[0] = p[1] = p[2] = v;
                }
            }
        }
        return scratch.data();
    }

  private:
    void Add(Shape::Fill f, int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b) {
        shapes_.push_back({f, std::max(0, x0), std::max(0, y0), std::min(Width(), x1),
                           std::min(Height(), y1), r, g, b});
    }
    void Box(int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b) {
        Add(Shape::Solid, x0, y0, x1, y1, r, g, b);
    }
    void Black(int x0, int y0, int x1, int y1) { Box(x0, y0, x1, y1, 0, 0, 0); }

    void Build() {
        // Registration crosses, 240 pixels across, 4 wide, centred 150 pixels in from each
        // corner, with a 40-pixel square at the centre.
        const int cx[2] = {150, Width() - 150}, cy[2] = {150, Height() - 150};
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j) {
                Black(cx[i] - 120, cy[j] - 2, cx[i] + 120, cy[j] + 2);
                Black(cx[i] - 2, cy[j] - 120, cx[i] + 2, cy[j] + 120);
                Black(cx[i] - 20, cy[j] - 20, cx[i] + 20, cy[j] + 20);
            }
        // Continuous grey ramp, 0 at the left to 255 at the right.
        Add(Shape::RampX, 300, 400, 4804, 800, 0, 0, 0);
        // Stepped ramp: 16 steps of 17.
        for (int k = 0; k < 16; ++k) {
            uint8_t v = static_cast<uint8_t>(k * 17);
            Box(300 + k * 281, 850, 300 + (k + 1) * 281, 1150, v, v, v);
        }
        // Colour patches, two rows of eight, 500 pixels square.
        static const uint8_t row1[8][3] = {{255, 0, 0},   {0, 255, 0},    {0, 0, 255},
                                           {0, 255, 255}, {255, 0, 255},  {255, 255, 0},
                                           {0, 0, 0},     {128, 128, 128}};
        static const uint8_t row2[8][3] = {{224, 172, 138}, {255, 128, 0}, {128, 0, 128},
                                           {0, 0, 128},     {128, 128, 0}, {0, 128, 128},
                                           {192, 192, 192}, {64, 64, 64}};
        for (int k = 0; k < 8; ++k) {
            Box(300 + k * 560, 1300, 800 + k * 560, 1800, row1[k][0], row1[k][1], row1[k][2]);
            Box(300 + k * 560, 1900, 800 + k * 560, 2400, row2[k][0], row2[k][1], row2[k][2]);
        }
        // Fine vertical lines (horizontal resolution): groups of 20 lines of width w, gap w.
        int x = 300;
        for (int w : {1, 2, 4, 8}) {
            for (int k = 0; k < 20; ++k) Black(x + 2 * w * k, 2700, x + 2 * w * k + w, 3500);
            x += 40 * w + 200;
        }
        // Fine horizontal lines (vertical resolution).
        int y = 3700;
        for (int w : {1, 2, 4, 8}) {
            for (int k = 0; k < 20; ++k) Black(300, y + 2 * w * k, 2300, y + 2 * w * k + w);
            y += 40 * w + 100;
        }
        // Framed square: black 1000 x 1000 with a white 600 x 600 inside, for edge geometry.
        Black(2800, 3700, 3800, 4700);
        Box(3000, 3900, 3600, 4500, 255, 255, 255);
        // Vertical grey ramp.
        Add(Shape::RampY, 4300, 2700, 4700, 6400, 0, 0, 0);
        // A mid-grey field for noise and evenness measurements.
        Box(300, 5200, 4000, 6400, 128, 128, 128);
    }

    std::vector<Shape> shapes_;
};

}  // namespace

std::shared_ptr<const Document> TestChart() {
    static std::once_flag once;
    static std::shared_ptr<const Document> chart;
    std::call_once(once, [] { chart = std::make_shared<TestChartDocument>(); });
    return chart;
}

}  // namespace ktsim
