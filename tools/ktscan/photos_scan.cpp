// `ktscan scan --photos` and `--crop`: a preview of the whole glass finds the pictures on the
// lid; each is then scanned at the asked resolution over the area around it (held in memory:
// the one picture being cut), measured again there, straightened and written.
#include "photos_scan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "destination.h"
#include "interrupt.h"
#include "photo_finder.h"
#include "raster.h"
#include "scan_page.h"
#include "session.h"

namespace ktscan_cli {
namespace {

// At 600 units to the inch a millimetre is about 23.62 units. Rectangles and places are kept in
// units; this constant converts them to the options' and messages' millimetres.
constexpr double kUnitsPerMm = 600 / 25.4;
constexpr uint16_t kPreviewDpi = 75;
constexpr double kMinSideMm = 10;
// How far the preview's rectangle may be off (a 75-dpi pixel and its angle over a long side),
// and so how much lid is scanned around each picture; pictures are to lie farther apart.
constexpr double kReachMm = 3;

// The area of the glass `rect` covers with `margin` units around it, in the options' terms.
void AreaAround(const GlassRect& rect, double margin, ScanOptions* o) {
    // The margin is added to the half sides before turning, so it is measured square to the
    // photo's own edges. The upright box around the turned rectangle then follows: sides of 1000 x
    // 600 with a margin of 100 give halves of 600 and 400, and at 30 degrees ex = 519.6 + 200 =
    // 719.6 and ey = 300 + 346.4 = 646.4.
    const double a = rect.angle * std::acos(-1.0) / 180;
    const double hw = rect.width / 2 + margin, hh = rect.height / 2 + margin;
    const double ex = std::abs(hw * std::cos(a)) + std::abs(hh * std::sin(a));
    const double ey = std::abs(hw * std::sin(a)) + std::abs(hh * std::cos(a));
    // Each edge is clamped by itself and the size taken from the clamped edges, so a photo near
    // the rim loses margin on that side only and the area stays on the glass.
    const double left = std::clamp(rect.cx - ex, 0.0, double(kAreaWidthUnits));
    const double top = std::clamp(rect.cy - ey, 0.0, double(kAreaHeightUnits));
    const double right = std::clamp(rect.cx + ex, 0.0, double(kAreaWidthUnits));
    const double bottom = std::clamp(rect.cy + ey, 0.0, double(kAreaHeightUnits));
    o->left_mm = left / kUnitsPerMm;
    o->top_mm = top / kUnitsPerMm;
    o->width_mm = (right - left) / kUnitsPerMm;
    o->height_mm = (bottom - top) / kUnitsPerMm;
}

// Scans the options' area into `into`; where it lies on the glass goes to `place`.
PageResult ScanToMemory(const ScanOptions& o, Session& session, const GammaTables& gamma,
                        const std::string& label, Raster* into, RasterPlace* place) {
    PagePlan plan;
    std::string error;
    if (!PlanPage(o, &plan, &error)) {
        std::fprintf(stderr, "ktscan scan: %s\n", error.c_str());
        return PageResult::Failed;
    }
    // Taken from the request that is scanned, not from the options, so that positions measured in
    // the raster turn into the right ones on the glass.
    place->left = plan.request.Left;
    place->top = plan.request.Top;
    ImageWriter writer(into);
    return ScanPage(o, plan, session, gamma, writer, label, nullptr);
}

// Only for results other than Done. A cancelled scan gets its own message and exit status; for a
// failure nothing is printed here.
int Ended(PageResult r) {
    if (r == PageResult::Interrupted) {
        std::fprintf(stderr, "ktscan: scan cancelled\n");
        return kExitInterrupted;
    }
    return kExitFailure;
}

}  // namespace

int ScanPhotos(const ScanOptions& o, const GammaTables& gamma) {
    std::unique_ptr<Session> session = Session::Open(o.dev, true);
    if (!session) return kExitFailure;

    // Everything but resolution and area stays as asked, so the lid levels read from the preview
    // can be compared channel by channel with the later scans. Unset sizes ask for the whole
    // glass.
    ScanOptions look = o;
    look.resolution = kPreviewDpi;
    look.y_resolution = kPreviewDpi;
    look.left_mm = look.top_mm = 0;
    look.width_mm.reset();
    look.height_mm.reset();
    Raster preview;
    RasterPlace preview_place;
    if (PageResult r = ScanToMemory(look, *session, gamma, "the preview", &preview, &preview_place);
        r != PageResult::Done)
        return Ended(r);
    const std::vector<int> lid = LidLevels(preview);
    // The least side is 10 mm, about 236 units, or some 29.5 pixels of the preview.
    std::vector<GlassRect> found =
        FindPhotos(preview, preview_place, lid, kMinSideMm * kUnitsPerMm);
    const char* what = o.photos ? "photo" : "document";
    if (found.empty()) {
        std::fprintf(stderr,
                     "ktscan scan: no %s found on the glass: nothing at least %.0f mm each way "
                     "differs from the lid (level %d); no file written\n",
                     what, kMinSideMm, lid[0]);
        return kExitFailure;
    }
    if (o.crop) {  // the document: the largest part
        // Puts the largest area first without sorting the rest. It needs at least one element,
        // which the empty check above ensures.
        std::nth_element(found.begin(), found.begin(), found.end(),
                         [](const GlassRect& a, const GlassRect& b) {
                             return a.width * a.height > b.width * b.height;
                         });
        found.resize(1);
    } else {
        std::fprintf(stderr, "Found %zu photo%s on the glass\n", found.size(),
                     found.size() == 1 ? "" : "s");
    }

    // A PDF takes all the pictures as its pages and a crop has just one picture, so in both cases
    // a single destination is opened before the loop and closed after it. It is opened only once
    // something has been found. The format must be set by now, as it is dereferenced.
    const bool one_document = o.format == Format::Pdf;
    Destination document;
    std::string error;
    if ((one_document || o.crop) &&
        !document.Open(o.output, *o.format, o.jpeg_quality, &error, &Interrupted)) {
        if (!error.empty()) std::fprintf(stderr, "ktscan: %s\n", error.c_str());
        return Interrupted() ? kExitInterrupted : kExitFailure;
    }
    for (size_t i = 0; i < found.size(); ++i) {
        const std::string name =
            one_document || o.crop ? o.output : o.batch_pattern.Name(static_cast<long>(i + 1));
        ScanOptions cut = o;
        // Equal resolution both ways keeps the pixels square for the turning, whatever vertical
        // resolution was asked for.
        cut.y_resolution = o.resolution;
        AreaAround(found[i], kReachMm * kUnitsPerMm, &cut);
        Raster scan;
        RasterPlace place;
        const std::string label = std::string(what) + " " + std::to_string(i + 1);
        if (PageResult r = ScanToMemory(cut, *session, gamma, label, &scan, &place);
            r != PageResult::Done)
            return Ended(r);
        GlassRect photo;
        // The reach equals the margin scanned around the picture, so the search covers that same
        // strip. The lid level is still the preview's: this area is mostly photo, whose own
        // commonest bright tone could pass for the lid.
        if (!RefinePhoto(scan, place, lid, found[i], kReachMm * kUnitsPerMm, &photo)) {
            std::fprintf(stderr, "ktscan scan: the %s seen on the preview is gone from the glass\n",
                         label.c_str());
            return kExitFailure;
        }
        Raster picture = CutOut(scan, place, photo);
        // The cut-out has its own pixels, so the larger scan can go before the writing starts.
        scan = Raster();
        Destination single;
        Destination& d = one_document || o.crop ? document : single;
        // A picture's own file is opened only when its pixels are ready, so a failed scan or a
        // vanished photo does not touch that name.
        if (&d == &single && !d.Open(name, *o.format, o.jpeg_quality, &error, &Interrupted)) {
            if (!error.empty()) std::fprintf(stderr, "ktscan: %s\n", error.c_str());
            return Interrupted() ? kExitInterrupted : kExitFailure;
        }
        bool ok = d.writer->Begin(picture.info);
        // The first failure stops the remaining rows and skips EndPage, so the error printed below
        // is that of the step that failed.
        for (uint32_t y = 0; ok && y < picture.info.height; ++y)
            ok = d.writer->WriteRow(picture.Row(y));
        ok = ok && d.writer->EndPage();
        if (!ok) {
            std::fprintf(stderr, "ktscan: %s\n", d.writer->Error().c_str());
            return kExitFailure;
        }
        // Closed before the report, so the line below speaks of a finished file. A shared document
        // stays open for the next page.
        if (&d == &single && !d.Close(&error)) {
            std::fprintf(stderr, "ktscan: %s\n", error.c_str());
            return kExitFailure;
        }
        const std::string page = one_document ? " page " + std::to_string(i + 1) : "";
        // The pixel counts are the cut-out's, while the millimetres come from the rectangle
        // measured again on the fine scan: a width of 2400 units is reported as 101.60 mm.
        std::fprintf(stderr,
                     "%s%s: %u x %u pixels, %.2f x %.2f mm, centre at %.2f, %.2f mm, "
                     "straightened by %.1f degrees\n",
                     name.c_str(), page.c_str(), picture.info.width, picture.info.height,
                     photo.width / kUnitsPerMm, photo.height / kUnitsPerMm, photo.cx / kUnitsPerMm,
                     photo.cy / kUnitsPerMm, StraighteningAngle(photo));
    }
    // Failing to finish the shared document fails the whole run, even though its pictures have
    // already been reported.
    if ((one_document || o.crop) && !document.Close(&error)) {
        std::fprintf(stderr, "ktscan: %s\n", error.c_str());
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace ktscan_cli
