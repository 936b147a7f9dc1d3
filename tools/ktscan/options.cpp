/*
 * Turns the words of a command line into checked option structures, or into one message that says
 * what to change. ParseScanOptions() builds getopt's table from kScanOptionTable, applies each
 * option as it comes while noting its id, and then runs the checks that need several options
 * together. ParseDeviceOptions() does the smaller job for the other subcommands, and both share
 * the device options. The parsers report failure by returning false with the message in
 * UsageError. Both entry points use getopt's global state, so they must not run at the same time
 * on two threads.
 */
#include "options.h"

#include <getopt.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ktscan_cli {
namespace {

std::string List(const uint16_t* values, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(values[i]);
    return s;
}

// Returns false so that a check can set the message and leave in one statement.
bool Fail(UsageError* error, std::string message) {
    error->message = std::move(message);
    return false;
}

std::string Lower(std::string s) {
    // tolower() is undefined for negative values other than EOF, and a plain char above 127 may be
    // negative; hence the cast.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Millimetres are shown and may be given to two decimals; anything that rounds to the glass's
// edge (within half of 1/600 inch) is on the glass.
constexpr double kMmSlack = 25.4 / 600 / 2;

std::string Mm(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", v);
    return b;
}

// Long options shared by every subcommand that talks to a scanner.
enum DeviceOption {
    // Ids for options without a short letter start above 255 so that they cannot collide with a
    // character. The scan options start at 2000 and the extra options of ParseDeviceOptions() at
    // 3000, so the ranges must stay apart.
    kOptSimulate = 1000,
    kOptDocument,
    kOptSimFailAfter,
    kOptSimPress,
};

// False has two meanings: a bad value, with the message set, or an id that is not a device option,
// with the message left as it was. ApplyScanOption() tells them apart by the empty message.
bool HandleDeviceOption(int c, const char* arg, DeviceOptions* dev, UsageError* error) {
    switch (c) {
        case 'd':
            dev->device = arg;
            if (dev->device.empty()) return Fail(error, "-d/--device: the device path is empty");
            return true;
        case kOptSimulate:
            dev->simulate = true;
            return true;
        case kOptDocument:
            dev->document = arg;
            if (dev->document.empty()) return Fail(error, "--document: the file name is empty");
            return true;
        case kOptSimFailAfter:
            // 0 is a real value here; CheckDevice() takes any number from 0 up as given, so only a
            // negative one means that the option is absent.
            return ParseLong("--sim-fail-after", arg, 0, 1000000, &dev->sim_fail_after, error);
        case kOptSimPress:
            // Kept as typed; CheckDevice() looks at its form once all options are in.
            dev->sim_press = arg;
            return true;
    }
    return false;
}

// Runs after the whole command line is read, so the order in which the options were typed does not
// matter.
bool CheckDevice(DeviceOptions* dev, UsageError* error) {
    if (!dev->device.empty() && dev->simulate)
        return Fail(error, "-d/--device and --simulate exclude each other; give one of them");
    if (!dev->device.empty() &&
        (!dev->document.empty() || dev->sim_fail_after >= 0 || !dev->sim_press.empty()))
        return Fail(error,
                    "--document, --sim-fail-after and --sim-press apply to the virtual "
                    "scanner only; leave out -d/--device");
    if (!dev->sim_press.empty()) {
        int button = 0;
        double seconds = 0;
        char tail = 0;
        if (std::sscanf(dev->sim_press.c_str(), "%d@%lf%c", &button, &seconds, &tail) != 2 ||
            button < 1 || button > 3 || seconds < 0)
            return Fail(error, "--sim-press: '" + dev->sim_press +
                                   "' is not valid; give BUTTON@SECONDS with BUTTON 1, 2 or 3");
    }
    return true;
}

// getopt leaves the letter of an unknown short option in optopt. For a long one it leaves 0, or
// the option's id when a value was given to an option that takes none (--simulate=1 gives 1000),
// so anything from 256 up falls back to the word just read, argv[index - 1].
std::string Unknown(int argc, char** argv, int index, int optopt_value) {
    const char* given = (index > 0 && index <= argc) ? argv[index - 1] : "?";
    if (optopt_value && optopt_value < 256)
        return std::string("unknown option '-") + static_cast<char>(optopt_value) + "'";
    return std::string("unknown option '") + given + "'";
}

}  // namespace

// The name is also used as the extension of the default batch name, so each one has to be a
// spelling that ParseFormat() accepts.
const char* FormatName(Format f) {
    switch (f) {
        case Format::Png:
            return "png";
        case Format::Pnm:
            return "pnm";
        case Format::Tiff:
            return "tiff";
        case Format::Jpeg:
            return "jpeg";
        case Format::Pdf:
            return "pdf";
    }
    return "?";
}

// ParseMode() matches what the user types against these names, so changing one changes the
// accepted input as well as the messages.
const char* ModeName(ColorMode m) {
    switch (m) {
        case ColorMode::Color:
            return "Color";
        case ColorMode::Gray:
            return "Gray";
        case ColorMode::Lineart:
            return "Lineart";
    }
    return "?";
}

// Accepts names of letters, digits and underscores joined by single plus signs. `name_started` is
// true once the current name has a character, which refuses "+eng" and "deu++eng" in the loop and
// "eng+" at the end. Slashes and dots are refused, so the text cannot lead to another directory.
bool ValidOcrLanguage(const std::string& lang) {
    if (lang.empty() || lang.size() > 200) return false;
    bool name_started = false;
    for (char c : lang) {
        if (c == '+') {
            if (!name_started) return false;
            name_started = false;
            continue;
        }
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
        name_started = true;
    }
    return name_started;
}

// Accepts any beginning of a mode's name in either case: "g" and "GRAY" both give Gray. The three
// names start with different letters today; counting the matches refuses an ambiguous beginning
// should a mode be added that shares one.
bool ParseMode(const std::string& option, const std::string& text, ColorMode* out,
               UsageError* error) {
    const ColorMode modes[] = {ColorMode::Color, ColorMode::Gray, ColorMode::Lineart};
    std::string t = Lower(text);
    int found = 0;
    for (ColorMode m : modes) {
        std::string name = Lower(ModeName(m));
        // An empty text would compare equal to the start of every name, so it is ruled out first.
        if (!t.empty() && name.compare(0, t.size(), t) == 0) {
            *out = m;
            ++found;
        }
    }
    if (found == 1) return true;
    return Fail(error,
                option + ": '" + text + "' is not a mode; valid modes: Color, Gray, Lineart");
}

// Accepts exactly the values in the table for the direction asked for, with an optional "dpi"
// directly after the number: "300dpi" passes, while "300 dpi" leaves a space behind and fails.
bool ParseResolution(const std::string& option, const std::string& text, bool vertical,
                     uint16_t* out, UsageError* error) {
    const uint16_t* values = vertical ? kYResolutions : kXResolutions;
    size_t n = vertical ? std::size(kYResolutions) : std::size(kXResolutions);
    std::string t = text;
    if (t.size() > 3 && Lower(t.substr(t.size() - 3)) == "dpi") t.resize(t.size() - 3);
    char* end = nullptr;
    errno = 0;
    // Compared as a long before anything is narrowed to 16 bits, so 65836 is refused and does not
    // wrap round to 300.
    long v = std::strtol(t.c_str(), &end, 10);
    if (!t.empty() && !errno && *end == '\0')
        for (size_t i = 0; i < n; ++i)
            if (values[i] == v) {
                *out = values[i];
                return true;
            }
    return Fail(error,
                option + ": " + text + " dpi is not supported; valid values: " + List(values, n));
}

// Lets a value pass the limit by up to kMmSlack and stores it unclamped, so later comparisons with
// the glass need the same slack, as in CheckArea().
bool ParseMillimetres(const std::string& option, const std::string& text, double limit, double* out,
                      UsageError* error) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    // strtod() also reads "inf" and "nan". A NaN would pass both range comparisons, since they are
    // false for it, so isfinite() is needed.
    if (text.empty() || errno || *end != '\0' || !std::isfinite(v) || v < 0 || v > limit + kMmSlack)
        return Fail(error, option + ": '" + text + "' is not valid; give millimetres from 0 to " +
                               Mm(limit));
    *out = v;
    return true;
}

// Used for the value of --format and for file name extensions, so a spelling added here is
// recognised in both places.
bool ParseFormat(const std::string& option, const std::string& text, Format* out,
                 UsageError* error) {
    std::string t = Lower(text);
    if (t == "png")
        *out = Format::Png;
    else if (t == "pnm" || t == "ppm" || t == "pgm" || t == "pbm")
        *out = Format::Pnm;
    else if (t == "tiff" || t == "tif")
        *out = Format::Tiff;
    else if (t == "jpeg" || t == "jpg")
        *out = Format::Jpeg;
    else if (t == "pdf")
        *out = Format::Pdf;
    else
        return Fail(error, option + ": '" + text +
                               "' is not a format; valid formats: png, pnm, tiff, jpeg, pdf");
    return true;
}

bool ParseLong(const std::string& option, const std::string& text, long low, long high, long* out,
               UsageError* error) {
    char* end = nullptr;
    // strtol() sets errno on overflow but does not clear it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    // `*end` must be the terminator, which refuses "12x"; both bounds are included, and `out` is
    // left alone on failure.
    if (text.empty() || errno || *end != '\0' || v < low || v > high)
        return Fail(error, option + ": '" + text + "' is not valid; give a whole number from " +
                               std::to_string(low) + " to " + std::to_string(high));
    *out = v;
    return true;
}

std::optional<Format> FormatFromName(const std::string& name) {
    size_t dot = name.find_last_of('.');
    size_t slash = name.find_last_of('/');
    // A dot before the last slash belongs to a directory: "scans.v2/page" has no extension, while
    // "scans.v2/page.tif" gives TIFF.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    Format f;
    UsageError ignored;
    if (ParseFormat("", name.substr(dot + 1), &f, &ignored)) return f;
    return {};
}

namespace {

// The options of `ktscan scan`: one row each, read by the parser (getopt's table is built from
// it) and by -A, which prints the values or range of every option.
enum ScanOptionId {
    kOptMode = 2000,
    kOptResolution,
    kOptYResolution,
    kOptPage,
    kOptPreview,
    kOptThreshold,
    kOptInvert,
    kOptGamma,
    kOptGrayLight,
    kOptFormat,
    kOptJpegQuality,
    kOptBatch,
    kOptBatchCount,
    kOptBatchStart,
    kOptBatchPrompt,
    kOptOnButton,
    kOptHelp,
    kOptOcr,
    kOptOcrLang,
    kOptPhotos,
    kOptCrop,
};

// `values` is only text for the -A list. The limits that are enforced stand in ApplyScanOption(),
// so a changed range has to be changed in both places.
struct ScanOptionSpec {
    const char* name;  // long name
    int id;            // the short letter, or an id above
    int has_arg;       // getopt's no_argument, required_argument, optional_argument
    const char* values;
};

// Rows may share an id, which makes one name a synonym of another: --x-resolution acts as
// --resolution does. The -A list prints the rows in this order.
constexpr ScanOptionSpec kScanOptionTable[] = {
    {"device", 'd', required_argument, "PATH: a scanner device or a ktscan-sim socket"},
    {"device-name", 'd', required_argument, "PATH: the same as --device"},
    {"simulate", kOptSimulate, no_argument, "the embedded virtual scanner"},
    {"document", kOptDocument, required_argument, "FILE: a PNG/PNM page at 600 dpi"},
    {"sim-fail-after", kOptSimFailAfter, required_argument, "0..1000000 lines"},
    {"sim-press", kOptSimPress, required_argument, "BUTTON@SECONDS, BUTTON 1|2|3"},
    {"mode", kOptMode, required_argument, "Color|Gray|Lineart [Color]"},
    {"resolution", kOptResolution, required_argument,
     "50|75|100|150|200|300|400|600 dpi [300] (50, 100, 200, 400 resampled)"},
    {"x-resolution", kOptResolution, required_argument,
     "50|75|100|150|200|300|400|600 dpi [300] (50, 100, 200, 400 resampled)"},
    {"y-resolution", kOptYResolution, required_argument,
     "50|75|100|150|200|300|400|600|1200 lpi [--resolution]"},
    {"page", kOptPage, required_argument, "A4|A5|Letter|Legal (Legal: as far as the glass goes)"},
    {"preview", kOptPreview, no_argument, "the whole glass at 75 dpi"},
    {"threshold", kOptThreshold, required_argument, "1..255 [128], line art only"},
    {"invert", kOptInvert, no_argument, "inverted tones"},
    {"gamma", kOptGamma, required_argument,
     "FILE: 16-bit little-endian entries 0..65535, 4096 or 65536 per table, 1 or 3 tables"},
    {"color-filter", kOptGrayLight, required_argument,
     "Red|Green|Blue|Luminance [Green], gray and line art"},
    {"format", kOptFormat, required_argument,
     "png|pnm|tiff|jpeg|pdf [from the -o name; pnm for standard output]"},
    {"jpeg-quality", kOptJpegQuality, required_argument, "1..100 [75], jpeg and pdf"},
    {"output-file", 'o', required_argument, "FILE, or - for standard output [-]"},
    {"progress", 'p', no_argument, "progress on standard error"},
    {"batch", kOptBatch, optional_argument,
     "NAME with one %d (flags 0 - + space, width up to 9) [out%d.pnm]; a pdf NAME without %d "
     "gets every page"},
    {"batch-count", kOptBatchCount, required_argument, "1..1000000 pages"},
    {"batch-start", kOptBatchStart, required_argument, "0..100000000 [1]"},
    {"batch-prompt", kOptBatchPrompt, no_argument, "<RETURN> before each page"},
    {"on-button", kOptOnButton, no_argument, "a front-panel button before each page"},
    {"ocr", kOptOcr, no_argument, "a searchable PDF: the recognised words under the image"},
    {"ocr-lang", kOptOcrLang, required_argument,
     "LANG: tesseract languages, e.g. eng or deu+eng [eng], with --ocr"},
    {"photos", kOptPhotos, no_argument,
     "every photo on the glass cut out straight, one file each (-o NAME with one %d) or one "
     "PDF page each"},
    {"crop", kOptCrop, no_argument, "the document on the glass cut to its edges, straight"},
    {"all-options", 'A', no_argument, "this list"},
    {"help", kOptHelp, no_argument, "the description of every option"},
};

struct PagePreset {
    const char* name;
    double width_mm, height_mm;
};
constexpr PagePreset kPages[] = {
    {"A4", 210.0, 297.0},
    {"A5", 148.0, 210.0},
    {"Letter", 215.9, 279.4},
    {"Legal", 215.9, 355.6},
};

// The name must be complete, in either case. It fills the same width and height as -x and -y
// would, which is why CheckArea() refuses them together.
bool ParsePage(const std::string& text, ScanOptions* o, UsageError* error) {
    for (const PagePreset& p : kPages)
        if (Lower(text) == Lower(p.name)) {
            // Each side is cut to the glass, so a page larger than the glass is scanned as far as
            // it goes. Only a cut in length leaves a note for the user.
            o->width_mm = std::min(p.width_mm, kAreaWidthMm);
            o->height_mm = std::min(p.height_mm, kAreaHeightMm);
            if (p.height_mm > kAreaHeightMm)
                o->note = std::string("--page ") + p.name + ": the glass holds " +
                          Mm(kAreaHeightMm) + " mm of the page's " + Mm(p.height_mm) + " mm";
            return true;
        }
    return Fail(error,
                "--page: '" + text + "' is not a page size; valid sizes: A4, A5, Letter, Legal");
}

// Takes whole names in either case; unlike --mode, a shortened name is refused.
bool ParseGrayLight(const std::string& text, GrayLight* out, UsageError* error) {
    struct Name {
        const char* name;
        GrayLight light;
    };
    static constexpr Name kNames[] = {{"red", GrayLight::Red},
                                      {"green", GrayLight::Green},
                                      {"blue", GrayLight::Blue},
                                      {"luminance", GrayLight::Luminance}};
    for (const Name& n : kNames)
        if (Lower(text) == n.name) {
            *out = n.light;
            return true;
        }
    return Fail(error, "--color-filter: '" + text +
                           "' is not valid; valid values: Red, Green, Blue, Luminance");
}

// Applies one option of `ktscan scan` to `o`.
bool ApplyScanOption(int c, const std::string& arg, ScanOptions& o, ScanRequest* request,
                     std::vector<int>* given, UsageError* error) {
    // Noted even when the value equals the default, so the later checks can tell `-l 0` from no -l
    // at all. A repeated option is noted twice, which does no harm because only presence is looked
    // up.
    given->push_back(c);
    double v = 0;
    long n = 0;
    switch (c) {
        case 'l':
            return ParseMillimetres("-l", arg, kAreaWidthMm, &o.left_mm, error);
        case 't':
            return ParseMillimetres("-t", arg, kAreaHeightMm, &o.top_mm, error);
        case 'x':
            // Read into a local first because the width is optional: it stays empty when -x is
            // absent, and the area then runs to the end of the glass.
            if (!ParseMillimetres("-x", arg, kAreaWidthMm, &v, error)) return false;
            o.width_mm = v;
            return true;
        case 'y':
            if (!ParseMillimetres("-y", arg, kAreaHeightMm, &v, error)) return false;
            o.height_mm = v;
            return true;
        case 'o':
            // Standard output is stored as an empty name, the same as when -o is absent. An empty
            // argument must therefore be refused here, as it could not be told apart later.
            o.output = arg == "-" ? "" : arg;
            return !arg.empty() || Fail(error, "-o: the output file name is empty");
        case 'p':
            o.progress = true;
            return true;
        case 'A':
            *request = ScanRequest::AllOptions;
            return true;
        case kOptHelp:
            *request = ScanRequest::Help;
            return true;
        case kOptMode:
            return ParseMode("--mode", arg, &o.mode, error);
        case kOptResolution:
            return ParseResolution("--resolution", arg, false, &o.resolution, error);
        case kOptYResolution: {
            uint16_t r = 0;
            if (!ParseResolution("--y-resolution", arg, true, &r, error)) return false;
            o.y_resolution = r;
            return true;
        }
        case kOptPage:
            return ParsePage(arg, &o, error);
        case kOptPreview:
            o.preview = true;
            return true;
        case kOptThreshold:
            if (!ParseLong("--threshold", arg, 1, 255, &n, error)) return false;
            o.threshold = static_cast<int>(n);
            return true;
        case kOptInvert:
            o.invert = true;
            return true;
        case kOptGamma:
            o.gamma_file = arg;
            return !arg.empty() || Fail(error, "--gamma: the file name is empty");
        case kOptGrayLight:
            return ParseGrayLight(arg, &o.gray_light, error);
        case kOptFormat: {
            Format f;
            if (!ParseFormat("--format", arg, &f, error)) return false;
            o.format = f;
            return true;
        }
        case kOptJpegQuality:
            if (!ParseLong("--jpeg-quality", arg, 1, 100, &n, error)) return false;
            o.jpeg_quality = static_cast<int>(n);
            return true;
        case kOptBatch:
            o.batch = true;
            // getopt passes an optional value only when it is joined on, as in --batch=NAME.
            // Without one the text is empty, and ResolveBatchAndFormat() fills in the default name
            // once the format is known.
            o.batch_text = arg;
            return true;
        case kOptBatchCount:
            return ParseLong("--batch-count", arg, 1, 1000000, &o.batch_count, error);
        case kOptBatchStart:
            return ParseLong("--batch-start", arg, 0, 100000000, &o.batch_start, error);
        case kOptBatchPrompt:
            o.batch_prompt = true;
            return true;
        case kOptOnButton:
            o.on_button = true;
            return true;
        case kOptOcr:
            o.ocr = true;
            return true;
        case kOptPhotos:
            o.photos = true;
            return true;
        case kOptCrop:
            o.crop = true;
            return true;
        case kOptOcrLang:
            if (!ValidOcrLanguage(arg))
                return Fail(error, "--ocr-lang: '" + arg +
                                       "' is not a language list; give tesseract's names of the "
                                       "languages joined by +, e.g. eng or deu+eng");
            o.ocr_lang = arg;
            return true;
    }
    // The scan ids are all handled above, so what arrives here is a device option or something
    // unknown. The message is filled in only when the device code gave none, so its own reason is
    // kept.
    if (HandleDeviceOption(c, arg.c_str(), &o.dev, error)) return true;
    if (error->message.empty()) error->message = "unexpected option";
    return false;
}

bool Given(const std::vector<int>& given, int id) {
    return std::find(given.begin(), given.end(), id) != given.end();
}

// The area must lie on the glass, and --page and --preview name it themselves.
bool CheckArea(ScanOptions& o, const std::vector<int>& given, UsageError* error) {
    // Only the size clashes with --page; -l and -t may still place a page on the glass. --preview
    // refuses all four.
    const bool area = Given(given, 'x') || Given(given, 'y');
    if (Given(given, kOptPage) && area)
        return Fail(error, "--page gives the width and length itself; leave out -x and -y");
    if (o.preview) {
        if (area || Given(given, 'l') || Given(given, 't') || Given(given, kOptPage) ||
            Given(given, kOptResolution) || Given(given, kOptYResolution))
            return Fail(error,
                        "--preview scans the whole glass at 75 dpi; leave out the area, --page "
                        "and the resolutions");
        // Set here rather than in ApplyScanOption(), so that --preview overrides the default
        // resolution wherever it stands on the command line.
        o.resolution = 75;
        o.y_resolution = 75;
    }
    // ParseMillimetres() accepts the far edge itself, which is right for a size but would leave
    // nothing to scan from there on.
    if (o.left_mm >= kAreaWidthMm)
        return Fail(error, "-l: the left edge must be below " + Mm(kAreaWidthMm) + " mm");
    if (o.top_mm >= kAreaHeightMm)
        return Fail(error, "-t: the top edge must be below " + Mm(kAreaHeightMm) + " mm");
    const char* what_w = Given(given, kOptPage) ? "-l + --page" : "-l + -x";
    const char* what_h = Given(given, kOptPage) ? "-t + --page" : "-t + -y";
    // Position and size have each passed their own check, but their sum can still leave the glass:
    // -l 100 with -x 150 is judged by its end at 250.00 mm. An absent size needs no check.
    if (o.width_mm && o.left_mm + *o.width_mm > kAreaWidthMm + kMmSlack)
        return Fail(error, std::string(what_w) + ": the area ends at " +
                               Mm(o.left_mm + *o.width_mm) + " mm, past the glass width of " +
                               Mm(kAreaWidthMm) + " mm");
    if (o.height_mm && o.top_mm + *o.height_mm > kAreaHeightMm + kMmSlack)
        return Fail(error, std::string(what_h) + ": the area ends at " +
                               Mm(o.top_mm + *o.height_mm) + " mm, past the glass length of " +
                               Mm(kAreaHeightMm) + " mm");
    return true;
}

bool CheckModeOptions(const ScanOptions& o, UsageError* error) {
    if (o.threshold && o.mode != ColorMode::Lineart)
        return Fail(error, "--threshold applies to --mode Lineart only");
    // Judged by value and not by presence: an explicit `--color-filter Green` is the default and
    // passes with a colour scan.
    if (o.gray_light != GrayLight::Green && o.mode == ColorMode::Color)
        return Fail(error, "--color-filter applies to --mode Gray and Lineart only");
    return true;
}

// The anymap kinds: .pbm line art, .pgm gray, .ppm colour (.pnm any of them).
const char* PnmExtensionOf(ColorMode m) {
    return m == ColorMode::Color ? "ppm" : m == ColorMode::Gray ? "pgm" : "pbm";
}
const char* PnmKindOf(ColorMode m) {
    return m == ColorMode::Color  ? "a colour pixmap"
           : m == ColorMode::Gray ? "a graymap"
                                  : "a bitmap";
}
// What `name`'s anymap extension stands for when it is not the kind `mode` writes, else null.
const char* PnmKindMismatch(const std::string& name, ColorMode mode) {
    const size_t dot = name.find_last_of('.');
    const size_t slash = name.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
    const std::string ext = Lower(name.substr(dot + 1));
    // "page.pgm" with a colour scan returns "a graymap" for the message. A .pnm name equals none
    // of the three extensions, so it fits every mode.
    for (ColorMode m : {ColorMode::Color, ColorMode::Gray, ColorMode::Lineart})
        if (ext == PnmExtensionOf(m) && m != mode) return PnmKindOf(m);
    return nullptr;
}

// Settles the name first, then the format, then the options that depend on the format. On success
// `o.format` is set, which CheckPhotoOptions() and the last checks here rely on.
bool ResolveBatchAndFormat(ScanOptions& o, const std::vector<int>& given, UsageError* error) {
    if (o.batch && !o.output.empty())
        return Fail(error, "--batch names its files itself; leave out -o");
    if (!o.batch && (o.batch_count > 0 || o.batch_prompt))
        return Fail(error, "--batch-count and --batch-prompt need --batch");
    if (o.batch) {
        // The default name takes its extension from --format: png gives "out%d.png", and no format
        // gives "out%d.pnm". The comparison of name and format below then agrees by itself.
        if (o.batch_text.empty())
            o.batch_text = std::string("out%d.") + FormatName(o.format.value_or(Format::Pnm));
        if (!ParseBatchPattern(o.batch_text, &o.batch_pattern, error)) return false;
    }
    // An explicit --format wins; else the name's extension; else PNM for standard output. A
    // known extension that says otherwise than --format is refused, as is a .pgm, .ppm or .pbm
    // name for an image of another kind.
    const std::string& name = o.batch ? o.batch_text : o.output;
    // The raw text will do for a batch, as the page number does not touch the part after the last
    // dot in names such as "pg-%03d.png".
    const std::optional<Format> named = FormatFromName(name);
    if (o.format && named && *named != *o.format)
        return Fail(error, "--format " + std::string(FormatName(*o.format)) + " and the name '" +
                               name + "' (a " + FormatName(*named) +
                               " name) disagree; give one, or make them the same");
    // An unknown extension is an error only without --format: "page.dat" alone is refused, but
    // with --format png it is written as PNG.
    if (!o.format && !name.empty()) {
        o.format = named;
        if (!o.format)
            return Fail(error, "cannot tell the format from '" + name +
                                   "'; give --format png, pnm, tiff, jpeg or pdf, or end the "
                                   "name with .png, .pnm, .tiff, .jpg or .pdf");
    }
    // Reached without a format only when there is no name, that is for standard output.
    if (!o.format) o.format = Format::Pnm;
    if (const char* kind = PnmKindMismatch(name, o.mode))
        return Fail(error, "'" + name + "' names " + kind + ", but --mode " + ModeName(o.mode) +
                               " gives " + PnmKindOf(o.mode) + "; end the name with ." +
                               PnmExtensionOf(o.mode) + " or .pnm");
    if (o.batch && !o.batch_pattern.has_number && o.format != Format::Pdf)
        return Fail(error, "--batch: '" + o.batch_text +
                               "' must hold one %d for the page number (only a PDF takes every "
                               "page in one file)");
    if (o.ocr && o.format != Format::Pdf)
        return Fail(error,
                    "--ocr makes a searchable PDF; give -o NAME.pdf, --batch=NAME.pdf or "
                    "--format pdf");
    // Looks at what was typed, because the option has a default and its value alone does not show
    // whether the user gave it.
    if (Given(given, kOptOcrLang) && !o.ocr)
        return Fail(error, "--ocr-lang applies with --ocr only");
    if (Given(given, kOptJpegQuality) && o.format != Format::Jpeg && o.format != Format::Pdf)
        return Fail(error, "--jpeg-quality applies to --format jpeg and pdf only");
    return true;
}

// --photos and --crop look at the whole glass themselves, and cut colour or gray pictures.
bool CheckPhotoOptions(ScanOptions& o, const std::vector<int>& given, UsageError* error) {
    if (!o.photos && !o.crop) return true;
    const char* what = o.photos ? "--photos" : "--crop";
    if (o.photos && o.crop) return Fail(error, "give --photos or --crop, not both");
    if (Given(given, 'l') || Given(given, 't') || Given(given, 'x') || Given(given, 'y') ||
        Given(given, kOptPage) || o.preview)
        return Fail(error, std::string(what) +
                               " looks for the pictures on the whole glass; leave out the area, "
                               "--page and --preview");
    if (o.batch || o.ocr)
        return Fail(error, std::string(what) + " cannot be combined with --batch or --ocr");
    if (o.mode == ColorMode::Lineart)
        return Fail(error, std::string(what) +
                               " cuts colour or gray pictures; give --mode Color "
                               "or Gray");
    // With no --y-resolution the lines follow --resolution, so only an explicit, different value
    // is refused.
    if (o.y_resolution && *o.y_resolution != o.resolution)
        return Fail(error, std::string(what) + " needs the same resolution across and down");
    if (o.output.empty() || o.output == "-")
        return Fail(error, std::string(what) + " writes files; give -o NAME");
    if (o.photos && o.format != Format::Pdf) {
        // Reuses the batch pattern for the photo numbers, although `o.batch` is false here.
        if (!ParseBatchPattern(o.output, &o.batch_pattern, error)) {
            // The parser's messages start with "--batch"; that beginning is swapped for the option
            // the user really gave.
            error->message.replace(0, std::strlen("--batch"), "--photos");
            return false;
        }
        if (!o.batch_pattern.has_number)
            return Fail(error, "--photos: '" + o.output +
                                   "' must hold one %d for the photo's number (e.g. "
                                   "photo-%02d.jpg), or be a PDF, which gets a page for each");
    }
    return true;
}

}  // namespace

// Puts the name together from the parts found by ParseBatchPattern(): "pg-%03d.png" and page 7
// give "pg-007.png". Without a number every page gets the same name, which --batch allows only for
// a PDF.
std::string BatchPattern::Name(long page) const {
    if (!has_number) return before;
    // The format is built here from checked flags only.
    const std::string format = "%" + number_flags + "ld";
    // Large enough for any long, since the pattern's width has one digit and so pads to 9
    // characters at most.
    char number[64];
    std::snprintf(number, sizeof number, format.c_str(), page);
    return before + number + after;
}

// Splits the name at its single %d into the text before, the flags with the width, and the text
// after. `part` points at the string being filled and moves to `after` once the number is found.
bool ParseBatchPattern(const std::string& text, BatchPattern* out, UsageError* error) {
    BatchPattern p;
    std::string* part = &p.before;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *part += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '%') {
            *part += '%';
            ++i;
            continue;
        }
        // Skips the flags first, then counts the digits that remain. strchr() also finds the
        // terminating zero, so a zero byte is excluded separately. In "pg-%03d.png" the 0 is a
        // flag and the 3 is the width.
        size_t j = i + 1;
        while (j < text.size() && std::strchr("0-+ ", text[j]) && text[j] != '\0') ++j;
        const size_t digits = j;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
        // Refuses a second number, a text that ends too early, any conversion but d, and a width
        // of two digits: "%012d" has the flag 0 and the width 12. Name() builds its printf format
        // from what passes here, so loosening this test would let other conversions reach
        // snprintf().
        if (p.has_number || j >= text.size() || text[j] != 'd' || j - digits > 1)
            return Fail(error, "--batch: '" + text +
                                   "' must hold one %d for the page number, with at most flags "
                                   "0 - + or space and a width of one digit (e.g. pg-%03d.png); "
                                   "write %% for a percent sign");
        // Everything between the percent sign and the d: "03" for "%03d", empty for "%d".
        p.number_flags = text.substr(i + 1, j - i - 1);
        p.has_number = true;
        part = &p.after;
        // Leaves `i` on the d; the loop's own step then moves past it.
        i = j;
    }
    if (!p.has_number) p.before = text;
    *out = p;
    return true;
}

std::string AllScanOptions() {
    std::string s = "Options of 'ktscan scan' and their values [default]:\n";
    for (const ScanOptionSpec& spec : kScanOptionTable) {
        std::string name = std::string("--") + spec.name;
        // Ids below 256 are short letters and are shown in front of the long name, as in "-o,
        // --output-file". The letter d is shown for --device only, so its synonym does not repeat
        // it.
        if (spec.id < 256 && spec.id != 'd' && std::string(spec.name) != "device-name")
            name = std::string("-") + static_cast<char>(spec.id) + ", " + name;
        else if (spec.id == 'd' && std::string(spec.name) == "device")
            name = "-d, " + name;
        char line[512];
        std::snprintf(line, sizeof line, "  %-22s %s\n", name.c_str(), spec.values);
        s += line;
    }
    // The four area options have no long names and so no row in the table; their ranges are built
    // here from the size of the glass.
    for (const char* area : {"-l MM", "-t MM", "-x MM", "-y MM"}) {
        const bool across = area[1] == 'l' || area[1] == 'x';
        char line[256];
        std::snprintf(line, sizeof line, "  %-22s 0..%s mm [%s]\n", area,
                      Mm(across ? kAreaWidthMm : kAreaHeightMm).c_str(),
                      area[1] == 'l' || area[1] == 't' ? "0" : "to the end of the glass");
        s += line;
    }
    return s;
}

// Fills a local structure and copies it to `out` only after every check has passed, so a failure
// leaves `out` as it was. For help and -A it returns true without touching `out`; the caller has
// to look at `request` before using the options.
bool ParseScanOptions(int argc, char** argv, ScanOptions* out, UsageError* error,
                      ScanRequest* request) {
    std::vector<option> longs;
    for (const ScanOptionSpec& spec : kScanOptionTable)
        longs.push_back({spec.name, spec.has_arg, nullptr, spec.id});
    // getopt_long() finds the end of the table by this row of zeros.
    longs.push_back({nullptr, 0, nullptr, 0});
    ScanRequest asked = ScanRequest::Scan;
    ScanOptions o;
    std::vector<int> given;
    // Setting optind to 0 makes glibc's getopt start afresh, including its hidden position inside
    // a group of short options, so a second parse in one process works.
    optind = 0;
    // Keeps getopt from printing its own messages; the errors go through UsageError.
    opterr = 0;
    int c;
    // The leading colon makes getopt return ':' for a missing value and '?' for an unknown option,
    // so the two get different messages.
    while ((c = getopt_long(argc, argv, ":d:l:t:x:y:o:pAh", longs.data(), nullptr)) != -1) {
        if (c == 'h') c = kOptHelp;
        if (c == ':')
            return Fail(error, std::string("option '") + argv[optind - 1] + "' needs a value");
        if (c == '?')
            return Fail(error, Unknown(argc, argv, optind, optopt) + "; see 'ktscan scan --help'");
        // optarg is null for an option without a value, and a std::string must not be built from
        // null.
        if (!ApplyScanOption(c, optarg ? optarg : "", o, &asked, &given, error)) return false;
        // Words after --help or -A are not looked at, so `--help --bogus` succeeds, while `--bogus
        // --help` fails at the first word.
        if (asked != ScanRequest::Scan) break;  // help and -A need nothing else
    }
    if (request) *request = asked;
    if (asked != ScanRequest::Scan) return true;
    // getopt moves the words that are not options to the end, so any that are left start at optind
    // wherever they were typed.
    if (optind < argc)
        return Fail(error, std::string("unexpected argument '") + argv[optind] +
                               "'; see 'ktscan scan --help'");
    // The order matters: CheckArea() sets the resolutions of --preview, ResolveBatchAndFormat()
    // sets the format, and CheckPhotoOptions() reads it. The first check that fails supplies the
    // message.
    if (!CheckDevice(&o.dev, error) || !CheckArea(o, given, error) || !CheckModeOptions(o, error) ||
        !ResolveBatchAndFormat(o, given, error) || !CheckPhotoOptions(o, given, error))
        return false;
    *out = o;
    return true;
}

// Used by the subcommands that need little more than a device. Options named in `extra_long` each
// take a value and are returned as name and value pairs in the order typed, repeats included.
// Other words go to `rest` for the caller to judge. Unlike ParseScanOptions(), it writes to `out`
// as it goes, so `out` may be partly filled after a failure.
bool ParseDeviceOptions(int argc, char** argv, const std::vector<std::string>& extra_long,
                        DeviceOptions* out, std::vector<std::string>* rest,
                        std::vector<std::pair<std::string, std::string>>* values,
                        UsageError* error) {
    std::vector<option> longs = {
        {"device", required_argument, nullptr, 'd'},
        {"device-name", required_argument, nullptr, 'd'},
        {"simulate", no_argument, nullptr, kOptSimulate},
        {"document", required_argument, nullptr, kOptDocument},
        {"sim-fail-after", required_argument, nullptr, kOptSimFailAfter},
        {"sim-press", required_argument, nullptr, kOptSimPress},
    };
    // The id carries the index, 3000 + i, and is turned back into the name below. The table only
    // points at the strings, so `extra_long` must not change while getopt runs.
    for (size_t i = 0; i < extra_long.size(); ++i)
        longs.push_back(
            {extra_long[i].c_str(), required_argument, nullptr, 3000 + static_cast<int>(i)});
    longs.push_back({nullptr, 0, nullptr, 0});
    optind = 0;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":d:", longs.data(), nullptr)) != -1) {
        if (c >= 3000) {
            values->emplace_back(extra_long[static_cast<size_t>(c - 3000)], optarg);
            continue;
        }
        if (c == ':')
            return Fail(error, std::string("option '") + argv[optind - 1] + "' needs a value");
        if (c == '?')
            return Fail(error, Unknown(argc, argv, optind, optopt) + "; see 'ktscan " + argv[0] +
                                   " --help'");
        // Only device options are left at this point, so a false here comes with its message set.
        if (!HandleDeviceOption(c, optarg, out, error)) return false;
    }
    for (int i = optind; i < argc; ++i) rest->push_back(argv[i]);
    return CheckDevice(out, error);
}

}  // namespace ktscan_cli
