#include "photo_finder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace ktscan_cli {
namespace {

// How much darker than the lid, in some channel, a pixel must be to be photo: above the
// scanner's noise, below the palest borders photos have.
constexpr int kLidMargin = 12;
constexpr double kDegrees = 180.0 / std::numbers::pi;

struct Point {
    double x, y;
};

double Cross(Point o, Point a, Point b) {
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Andrew's monotone chain; the hull counter-clockwise in the plane, without repeats.
std::vector<Point> ConvexHull(std::vector<Point> p) {
    std::sort(p.begin(), p.end(),
              [](Point a, Point b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    p.erase(
        std::unique(p.begin(), p.end(), [](Point a, Point b) { return a.x == b.x && a.y == b.y; }),
        p.end());
    if (p.size() < 3) return p;
    std::vector<Point> h(2 * p.size());
    size_t k = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        while (k >= 2 && Cross(h[k - 2], h[k - 1], p[i]) <= 0) --k;
        h[k++] = p[i];
    }
    for (size_t i = p.size() - 1, t = k + 1; i > 0; --i) {
        while (k >= t && Cross(h[k - 2], h[k - 1], p[i - 1]) <= 0) --k;
        h[k++] = p[i - 1];
    }
    h.resize(k - 1);
    return h;
}

// The smallest rectangle around `points` (glass units), with its angle as seen.
GlassRect SmallestRectangle(const std::vector<Point>& points) {
    const std::vector<Point> hull = ConvexHull(points);
    GlassRect best;
    double best_area = -1;
    for (size_t i = 0; i < hull.size(); ++i) {
        const Point a = hull[i], b = hull[(i + 1) % hull.size()];
        const double len = std::hypot(b.x - a.x, b.y - a.y);
        if (len <= 0) continue;
        const Point d{(b.x - a.x) / len, (b.y - a.y) / len}, n{-d.y, d.x};
        double u0 = 1e300, u1 = -1e300, v0 = 1e300, v1 = -1e300;
        for (Point p : hull) {
            const double u = (p.x - a.x) * d.x + (p.y - a.y) * d.y;
            const double v = (p.x - a.x) * n.x + (p.y - a.y) * n.y;
            u0 = std::min(u0, u), u1 = std::max(u1, u), v0 = std::min(v0, v), v1 = std::max(v1, v);
        }
        const double area = (u1 - u0) * (v1 - v0);
        if (best_area >= 0 && area >= best_area) continue;
        best_area = area;
        const double um = (u0 + u1) / 2, vm = (v0 + v1) / 2;
        best.cx = a.x + d.x * um + n.x * vm;
        best.cy = a.y + d.y * um + n.y * vm;
        // The edge's angle as seen (y grows downwards), brought into (-45, 45]: an odd number
        // of quarter turns swaps the sides.
        double angle = std::atan2(-d.y, d.x) * kDegrees;
        const long quarters = std::lround(angle / 90);
        angle -= 90.0 * quarters;
        long turns = quarters;
        if (angle <= -45) angle += 90, --turns;
        const bool along = turns % 2 == 0;
        best.width = along ? u1 - u0 : v1 - v0;
        best.height = along ? v1 - v0 : u1 - u0;
        best.angle = angle;
    }
    return best;
}

// The unit vectors of a rectangle's width and height on the glass (y downwards).
std::array<Point, 2> Axes(double angle_degrees) {
    const double a = angle_degrees / kDegrees;
    return {Point{std::cos(a), -std::sin(a)}, Point{std::sin(a), std::cos(a)}};
}

struct Grid {
    double to_x, to_y;  // glass units per pixel
    RasterPlace place;
    Point Corner(double x, double y) const { return {place.left + x * to_x, place.top + y * to_y}; }
};

Grid GridOf(const Raster& r, RasterPlace place) {
    return {600.0 / r.info.x_dpi, 600.0 / r.info.y_dpi, place};
}

// The photo mask: 1 where some channel is darker than the lid by more than the noise.
std::vector<uint8_t> PhotoMask(const Raster& r, const std::vector<int>& lid) {
    const uint32_t w = r.info.width, h = r.info.height;
    const int channels = r.info.kind == PixelKind::Color ? 3 : 1;
    std::vector<uint8_t> mask(size_t{w} * h, 0);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* row = r.Row(y);
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c)
                if (row[x * channels + c] < lid[c] - kLidMargin) {
                    mask[size_t{y} * w + x] = 1;
                    break;
                }
    }
    return mask;
}

}  // namespace

std::vector<int> LidLevels(const Raster& preview) {
    const int channels = preview.info.kind == PixelKind::Color ? 3 : 1;
    std::vector<std::array<uint32_t, 256>> counts(channels);
    for (auto& c : counts) c.fill(0);
    for (uint32_t y = 0; y < preview.info.height; ++y) {
        const uint8_t* row = preview.Row(y);
        for (uint32_t x = 0; x < preview.info.width; ++x)
            for (int c = 0; c < channels; ++c) ++counts[c][row[x * channels + c]];
    }
    std::vector<int> lid(channels, 255);
    for (int c = 0; c < channels; ++c)
        lid[c] = static_cast<int>(std::max_element(counts[c].begin() + 128, counts[c].end()) -
                                  counts[c].begin());
    return lid;
}

std::vector<GlassRect> FindPhotos(const Raster& preview, RasterPlace place,
                                  const std::vector<int>& lid, double min_side_units) {
    const uint32_t w = preview.info.width, h = preview.info.height;
    const Grid grid = GridOf(preview, place);
    std::vector<uint8_t> mask = PhotoMask(preview, lid);
    std::vector<GlassRect> found;
    std::vector<uint32_t> stack;
    std::vector<Point> edge;
    // Each connected part (8 neighbours), taken out of the mask as it is walked; the corners of
    // its pixels that touch the outside are its outline.
    for (uint32_t start = 0; start < w * h; ++start) {
        if (mask[start] != 1) continue;
        edge.clear();
        stack.assign(1, start);
        mask[start] = 2;
        while (!stack.empty()) {
            const uint32_t i = stack.back();
            stack.pop_back();
            const int x = static_cast<int>(i % w), y = static_cast<int>(i / w);
            bool outline = false;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= int(w) || ny >= int(h)) {
                        outline = true;
                        continue;
                    }
                    uint8_t& m = mask[size_t(ny) * w + nx];
                    if (m == 0) outline = true;
                    if (m == 1) m = 2, stack.push_back(uint32_t(ny) * w + uint32_t(nx));
                }
            if (outline)
                for (int cy = 0; cy <= 1; ++cy)
                    for (int cx = 0; cx <= 1; ++cx) edge.push_back(grid.Corner(x + cx, y + cy));
        }
        if (edge.size() < 12) continue;
        const GlassRect rect = SmallestRectangle(edge);
        if (rect.width >= min_side_units && rect.height >= min_side_units) found.push_back(rect);
    }
    // Reading order: rows of photos from the top (a photo whose centre lies above the middle of
    // the row's first photo's lower half joins that row), each row from the left.
    std::sort(found.begin(), found.end(),
              [](const GlassRect& a, const GlassRect& b) { return a.cy < b.cy; });
    for (size_t row = 0; row < found.size();) {
        size_t end = row + 1;
        while (end < found.size() && found[end].cy < found[row].cy + found[row].height / 2) ++end;
        std::sort(found.begin() + long(row), found.begin() + long(end),
                  [](const GlassRect& a, const GlassRect& b) { return a.cx < b.cx; });
        row = end;
    }
    return found;
}

bool RefinePhoto(const Raster& scan, RasterPlace place, const std::vector<int>& lid,
                 const GlassRect& rough, double reach_units, GlassRect* out) {
    const uint32_t w = scan.info.width, h = scan.info.height;
    const Grid grid = GridOf(scan, place);
    const std::array<Point, 2> axes = Axes(rough.angle);
    const double half_w = rough.width / 2 + reach_units, half_h = rough.height / 2 + reach_units;
    auto within = [&](uint32_t x, uint32_t y) {
        const Point p = grid.Corner(x + 0.5, y + 0.5);
        const double dx = p.x - rough.cx, dy = p.y - rough.cy;
        return std::abs(dx * axes[0].x + dy * axes[0].y) <= half_w &&
               std::abs(dx * axes[1].x + dy * axes[1].y) <= half_h;
    };
    const std::vector<uint8_t> mask = PhotoMask(scan, lid);
    const int channels = scan.info.kind == PixelKind::Color ? 3 : 1;
    // How much darker than the lid a pixel is, in its darkest channel.
    auto darkness = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= int(w) || y >= int(h)) return 0;
        const uint8_t* p = scan.Row(uint32_t(y)) + size_t(x) * channels;
        int d = 0;
        for (int c = 0; c < channels; ++c) d = std::max(d, lid[c] - p[c]);
        return d;
    };
    // The edge between the lid and the first photo pixel (x, y) met walking by (sx, sy): where
    // the darkness crosses half the photo's just inside, between pixel centres; in pixels.
    auto edge_at = [&](int x, int y, int sx, int sy) {
        const double half = darkness(x + 2 * sx, y + 2 * sy) / 2.0;
        for (int k = -1; k <= 1; ++k) {
            const double a = darkness(x + (k - 1) * sx, y + (k - 1) * sy);
            const double b = darkness(x + k * sx, y + k * sy);
            if (a < half && b >= half) return k - 1 + 0.5 + (half - a) / (b - a);
        }
        return 0.5;  // no clean crossing: the pixel's centre
    };
    auto photo = [&](int x, int y) { return mask[size_t(y) * w + x] && within(x, y); };
    // Per line and per column, the outermost photo pixels within reach that have a photo
    // neighbour inwards (a lone dark pixel is noise or dust), each refined to its edge.
    std::vector<Point> edge;
    for (int y = 0; y < int(h); ++y) {
        for (int x = 0; x + 1 < int(w); ++x)
            if (photo(x, y) && photo(x + 1, y)) {
                edge.push_back(grid.Corner(x + edge_at(x, y, 1, 0), y + 0.5));
                break;
            }
        for (int x = int(w) - 1; x >= 1; --x)
            if (photo(x, y) && photo(x - 1, y)) {
                edge.push_back(grid.Corner(x + 1 - edge_at(x, y, -1, 0), y + 0.5));
                break;
            }
    }
    for (int x = 0; x < int(w); ++x) {
        for (int y = 0; y + 1 < int(h); ++y)
            if (photo(x, y) && photo(x, y + 1)) {
                edge.push_back(grid.Corner(x + 0.5, y + edge_at(x, y, 0, 1)));
                break;
            }
        for (int y = int(h) - 1; y >= 1; --y)
            if (photo(x, y) && photo(x, y - 1)) {
                edge.push_back(grid.Corner(x + 0.5, y + 1 - edge_at(x, y, 0, -1)));
                break;
            }
    }
    if (edge.size() < 6) return false;
    *out = SmallestRectangle(edge);
    return true;
}

double StraighteningAngle(const GlassRect& photo) { return std::round(photo.angle * 10) / 10; }

Raster CutOut(const Raster& scan, RasterPlace place, const GlassRect& photo) {
    const Grid grid = GridOf(scan, place);
    const std::array<Point, 2> axes = Axes(StraighteningAngle(photo));
    Raster out;
    out.info = scan.info;
    out.info.width = static_cast<uint32_t>(std::max(1L, std::lround(photo.width / grid.to_x)));
    out.info.height = static_cast<uint32_t>(std::max(1L, std::lround(photo.height / grid.to_y)));
    const int channels = scan.info.kind == PixelKind::Color ? 3 : 1;
    out.pixels.assign(size_t{out.info.LineBytes()} * out.info.height, 255);
    const int sw = static_cast<int>(scan.info.width), sh = static_cast<int>(scan.info.height);
    auto at = [&](int x, int y, int c) -> double {
        if (x < 0 || y < 0 || x >= sw || y >= sh) return 255;  // beyond the scan: the lid
        return scan.Row(uint32_t(y))[x * channels + c];
    };
    for (uint32_t j = 0; j < out.info.height; ++j) {
        uint8_t* row = out.Row(j);
        const double ov = (j + 0.5 - out.info.height / 2.0) * grid.to_y;
        for (uint32_t i = 0; i < out.info.width; ++i) {
            const double ou = (i + 0.5 - out.info.width / 2.0) * grid.to_x;
            const double gx = photo.cx + ou * axes[0].x + ov * axes[1].x;
            const double gy = photo.cy + ou * axes[0].y + ov * axes[1].y;
            // The sample's position in scan pixels, from pixel centres.
            const double sx = (gx - place.left) / grid.to_x - 0.5;
            const double sy = (gy - place.top) / grid.to_y - 0.5;
            const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
            const double fx = sx - x0, fy = sy - y0;
            for (int c = 0; c < channels; ++c) {
                const double v = (1 - fy) * ((1 - fx) * at(x0, y0, c) + fx * at(x0 + 1, y0, c)) +
                                 fy * ((1 - fx) * at(x0, y0 + 1, c) + fx * at(x0 + 1, y0 + 1, c));
                row[i * channels + c] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
            }
        }
    }
    return out;
}

}  // namespace ktscan_cli
