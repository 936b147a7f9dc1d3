// Finding photos (or one document) on the glass and cutting them out straight.
//
// The lid behind them is the brightest large tone of a preview: a pixel darker than it by more
// than the noise in any channel is photo, so a photo's pale border counts. The photos are the
// large connected parts of that mask, each taken as the smallest rectangle around it (rotating
// calipers over the convex hull), measured on the preview first and then again on the scan at
// the asked resolution of the area around it, which gives the corners and the angle to a small
// part of a pixel. The cut-out is that rectangle turned straight (the angle to the nearest 0.1
// degree), sampled bilinearly.
#pragma once

#include <cstdint>
#include <vector>

#include "raster.h"

namespace ktscan_cli {

// A rectangle on the glass, in 1/600 inch from the glass origin: its centre, its sides (width
// the side nearer to across), and the angle the photo is turned by, in degrees counter-clockwise
// as seen, -45 < angle <= 45.
struct GlassRect {
    double cx = 0, cy = 0, width = 0, height = 0, angle = 0;
};

// Where a raster lies on the glass: its first pixel's corner in 1/600 inch.
struct RasterPlace {
    double left = 0, top = 0;
};

// The lid's level: per channel, the most common tone above the middle of the scale.
std::vector<int> LidLevels(const Raster& preview);

// The photos on a preview, largest parts of at least `min_side_units` across each way, in
// reading order (by rows of photos, then left to right).
std::vector<GlassRect> FindPhotos(const Raster& preview, RasterPlace place,
                                  const std::vector<int>& lid, double min_side_units);

// The rectangle of the photo that `rough` found, measured again on `scan` (the area around it
// at a higher resolution): only the photo pixels within `reach_units` of the rough rectangle
// count. False when none is there.
bool RefinePhoto(const Raster& scan, RasterPlace place, const std::vector<int>& lid,
                 const GlassRect& rough, double reach_units, GlassRect* out);

// The photo cut out of `scan` straight: turned back by its angle rounded to 0.1 degree, its
// sides at the scan's resolution.
Raster CutOut(const Raster& scan, RasterPlace place, const GlassRect& photo);

// The angle the cut-out is straightened by: the photo's to the nearest 0.1 degree.
double StraighteningAngle(const GlassRect& photo);

}  // namespace ktscan_cli
