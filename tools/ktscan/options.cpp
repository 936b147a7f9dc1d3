#include "options.h"

#include <getopt.h>
#include <strings.h>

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

bool Fail(UsageError* error, std::string message) {
    error->message = std::move(message);
    return false;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Mm(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", v);
    return b;
}

// Long options shared by every subcommand that talks to a scanner.
enum DeviceOption {
    kOptSimulate = 1000,
    kOptDocument,
    kOptSimSpeed,
    kOptSimFailAfter,
    kOptSimPress,
};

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
        case kOptSimSpeed: {
            char* end = nullptr;
            errno = 0;
            double v = std::strtod(arg, &end);
            if (errno || end == arg || *end || !(v >= 1 && v <= 1000))
                return Fail(error, std::string("--sim-speed: '") + arg +
                                       "' is not valid; give a factor from 1 to 1000");
            dev->sim_speed = v;
            return true;
        }
        case kOptSimFailAfter:
            return ParseLong("--sim-fail-after", arg, 0, 1000000, &dev->sim_fail_after, error);
        case kOptSimPress:
            dev->sim_press = arg;
            return true;
    }
    return false;
}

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

std::string Unknown(int argc, char** argv, int index, int optopt_value) {
    const char* given = (index > 0 && index <= argc) ? argv[index - 1] : "?";
    if (optopt_value && optopt_value < 256)
        return std::string("unknown option '-") + static_cast<char>(optopt_value) + "'";
    return std::string("unknown option '") + given + "'";
}

}  // namespace

const char* FormatName(Format f) {
    switch (f) {
        case Format::Png:
            return "png";
        case Format::Pnm:
            return "pnm";
        case Format::Tiff:
            return "tiff";
    }
    return "?";
}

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

bool ParseMode(const std::string& option, const std::string& text, ColorMode* out,
               UsageError* error) {
    const ColorMode modes[] = {ColorMode::Color, ColorMode::Gray, ColorMode::Lineart};
    std::string t = Lower(text);
    int found = 0;
    for (ColorMode m : modes) {
        std::string name = Lower(ModeName(m));
        if (!t.empty() && name.compare(0, t.size(), t) == 0) {
            *out = m;
            ++found;
        }
    }
    if (found == 1) return true;
    return Fail(error,
                option + ": '" + text + "' is not a mode; valid modes: Color, Gray, Lineart");
}

bool ParseResolution(const std::string& option, const std::string& text, bool vertical,
                     uint16_t* out, UsageError* error) {
    const uint16_t* values = vertical ? kYResolutions : kXResolutions;
    size_t n = vertical ? std::size(kYResolutions) : std::size(kXResolutions);
    std::string t = text;
    if (t.size() > 3 && Lower(t.substr(t.size() - 3)) == "dpi") t.resize(t.size() - 3);
    char* end = nullptr;
    errno = 0;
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

bool ParseMillimetres(const std::string& option, const std::string& text, double limit, double* out,
                      UsageError* error) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || errno || *end != '\0' || !std::isfinite(v) || v < 0 || v > limit)
        return Fail(error, option + ": '" + text + "' is not valid; give millimetres from 0 to " +
                               Mm(limit));
    *out = v;
    return true;
}

bool ParseFormat(const std::string& option, const std::string& text, Format* out,
                 UsageError* error) {
    std::string t = Lower(text);
    if (t == "png")
        *out = Format::Png;
    else if (t == "pnm" || t == "ppm" || t == "pgm" || t == "pbm")
        *out = Format::Pnm;
    else if (t == "tiff" || t == "tif")
        *out = Format::Tiff;
    else
        return Fail(error,
                    option + ": '" + text + "' is not a format; valid formats: png, pnm, tiff");
    return true;
}

bool ParseLong(const std::string& option, const std::string& text, long low, long high, long* out,
               UsageError* error) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || errno || *end != '\0' || v < low || v > high)
        return Fail(error, option + ": '" + text + "' is not valid; give a whole number from " +
                               std::to_string(low) + " to " + std::to_string(high));
    *out = v;
    return true;
}

std::optional<Format> FormatFromName(const std::string& name) {
    size_t dot = name.find_last_of('.');
    size_t slash = name.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    Format f;
    UsageError ignored;
    if (ParseFormat("", name.substr(dot + 1), &f, &ignored)) return f;
    return {};
}

bool ParseScanOptions(int argc, char** argv, ScanOptions* out, UsageError* error) {
    enum {
        kOptMode = 2000,
        kOptResolution,
        kOptYResolution,
        kOptThreshold,
        kOptInvert,
        kOptGamma,
        kOptFormat,
        kOptBatch,
        kOptBatchCount,
        kOptBatchStart,
        kOptBatchPrompt,
        kOptOnButton,
    };
    static const option kLong[] = {
        {"device", required_argument, nullptr, 'd'},
        {"device-name", required_argument, nullptr, 'd'},
        {"simulate", no_argument, nullptr, kOptSimulate},
        {"document", required_argument, nullptr, kOptDocument},
        {"sim-speed", required_argument, nullptr, kOptSimSpeed},
        {"sim-fail-after", required_argument, nullptr, kOptSimFailAfter},
        {"sim-press", required_argument, nullptr, kOptSimPress},
        {"mode", required_argument, nullptr, kOptMode},
        {"resolution", required_argument, nullptr, kOptResolution},
        {"x-resolution", required_argument, nullptr, kOptResolution},
        {"y-resolution", required_argument, nullptr, kOptYResolution},
        {"threshold", required_argument, nullptr, kOptThreshold},
        {"invert", no_argument, nullptr, kOptInvert},
        {"gamma", required_argument, nullptr, kOptGamma},
        {"format", required_argument, nullptr, kOptFormat},
        {"output-file", required_argument, nullptr, 'o'},
        {"progress", no_argument, nullptr, 'p'},
        {"batch", optional_argument, nullptr, kOptBatch},
        {"batch-count", required_argument, nullptr, kOptBatchCount},
        {"batch-start", required_argument, nullptr, kOptBatchStart},
        {"batch-prompt", no_argument, nullptr, kOptBatchPrompt},
        {"on-button", no_argument, nullptr, kOptOnButton},
        {nullptr, 0, nullptr, 0},
    };
    ScanOptions& o = *out;
    optind = 0;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":d:l:t:x:y:o:p", kLong, nullptr)) != -1) {
        const std::string arg = optarg ? optarg : "";
        switch (c) {
            case 'l':
                if (!ParseMillimetres("-l", arg, kAreaWidthMm, &o.left_mm, error)) return false;
                break;
            case 't':
                if (!ParseMillimetres("-t", arg, kAreaHeightMm, &o.top_mm, error)) return false;
                break;
            case 'x': {
                double v;
                if (!ParseMillimetres("-x", arg, kAreaWidthMm, &v, error)) return false;
                o.width_mm = v;
                break;
            }
            case 'y': {
                double v;
                if (!ParseMillimetres("-y", arg, kAreaHeightMm, &v, error)) return false;
                o.height_mm = v;
                break;
            }
            case 'o':
                o.output = arg;
                if (arg.empty()) return Fail(error, "-o: the output file name is empty");
                break;
            case 'p':
                o.progress = true;
                break;
            case kOptMode:
                if (!ParseMode("--mode", arg, &o.mode, error)) return false;
                break;
            case kOptResolution:
                if (!ParseResolution("--resolution", arg, false, &o.resolution, error))
                    return false;
                break;
            case kOptYResolution: {
                uint16_t v;
                if (!ParseResolution("--y-resolution", arg, true, &v, error)) return false;
                o.y_resolution = v;
                break;
            }
            case kOptThreshold: {
                long v;
                if (!ParseLong("--threshold", arg, 1, 255, &v, error)) return false;
                o.threshold = static_cast<int>(v);
                break;
            }
            case kOptInvert:
                o.invert = true;
                break;
            case kOptGamma:
                o.gamma_file = arg;
                if (arg.empty()) return Fail(error, "--gamma: the file name is empty");
                break;
            case kOptFormat: {
                Format f;
                if (!ParseFormat("--format", arg, &f, error)) return false;
                o.format = f;
                break;
            }
            case kOptBatch:
                o.batch = true;
                o.batch_pattern = arg;
                break;
            case kOptBatchCount:
                if (!ParseLong("--batch-count", arg, 1, 1000000, &o.batch_count, error))
                    return false;
                break;
            case kOptBatchStart:
                if (!ParseLong("--batch-start", arg, 0, 100000000, &o.batch_start, error))
                    return false;
                break;
            case kOptBatchPrompt:
                o.batch_prompt = true;
                break;
            case kOptOnButton:
                o.on_button = true;
                break;
            case ':':
                return Fail(error, std::string("option '") + argv[optind - 1] + "' needs a value");
            case '?':
                return Fail(error,
                            Unknown(argc, argv, optind, optopt) + "; see 'ktscan scan --help'");
            default:
                if (!HandleDeviceOption(c, optarg, &o.dev, error)) {
                    if (error->message.empty()) error->message = "unexpected option";
                    return false;
                }
        }
    }
    if (optind < argc)
        return Fail(error, std::string("unexpected argument '") + argv[optind] +
                               "'; see 'ktscan scan --help'");
    if (!CheckDevice(&o.dev, error)) return false;

    // The area must lie on the glass.
    if (o.left_mm >= kAreaWidthMm)
        return Fail(error, "-l: the left edge must be below " + Mm(kAreaWidthMm) + " mm");
    if (o.top_mm >= kAreaHeightMm)
        return Fail(error, "-t: the top edge must be below " + Mm(kAreaHeightMm) + " mm");
    if (o.width_mm && o.left_mm + *o.width_mm > kAreaWidthMm + 1e-9)
        return Fail(error, "-l + -x: the area ends at " + Mm(o.left_mm + *o.width_mm) +
                               " mm, past the glass width of " + Mm(kAreaWidthMm) + " mm");
    if (o.height_mm && o.top_mm + *o.height_mm > kAreaHeightMm + 1e-9)
        return Fail(error, "-t + -y: the area ends at " + Mm(o.top_mm + *o.height_mm) +
                               " mm, past the glass length of " + Mm(kAreaHeightMm) + " mm");
    if (o.threshold && o.mode != ColorMode::Lineart)
        return Fail(error, "--threshold applies to --mode Lineart only");
    if (o.batch && !o.output.empty())
        return Fail(error, "--batch names its files itself; leave out -o");
    if (!o.batch && (o.batch_count > 0 || o.batch_prompt))
        return Fail(error, "--batch-count and --batch-prompt need --batch");
    if (o.batch) {
        if (o.batch_pattern.empty())
            o.batch_pattern = std::string("out%d.") + FormatName(o.format.value_or(Format::Pnm));
        size_t pct = o.batch_pattern.find('%');
        bool one_d = pct != std::string::npos && o.batch_pattern.compare(pct, 2, "%d") == 0 &&
                     o.batch_pattern.find('%', pct + 1) == std::string::npos;
        if (!one_d)
            return Fail(error, "--batch: '" + o.batch_pattern +
                                   "' must hold exactly one %d for the page number");
    }
    const std::string& name = o.batch ? o.batch_pattern : o.output;
    if (!o.format && !name.empty()) {
        o.format = FormatFromName(name);
        if (!o.format)
            return Fail(error, "cannot tell the format from '" + name +
                                   "'; give --format png, pnm or tiff, or end the name with "
                                   ".png, .pnm or .tiff");
    }
    if (!o.format) o.format = Format::Pnm;
    return true;
}

bool ParseDeviceOptions(int argc, char** argv, const std::vector<std::string>& extra_long,
                        DeviceOptions* out, std::vector<std::string>* rest,
                        std::vector<std::pair<std::string, std::string>>* values,
                        UsageError* error) {
    std::vector<option> longs = {
        {"device", required_argument, nullptr, 'd'},
        {"device-name", required_argument, nullptr, 'd'},
        {"simulate", no_argument, nullptr, kOptSimulate},
        {"document", required_argument, nullptr, kOptDocument},
        {"sim-speed", required_argument, nullptr, kOptSimSpeed},
        {"sim-fail-after", required_argument, nullptr, kOptSimFailAfter},
        {"sim-press", required_argument, nullptr, kOptSimPress},
    };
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
        if (!HandleDeviceOption(c, optarg, out, error)) return false;
    }
    for (int i = optind; i < argc; ++i) rest->push_back(argv[i]);
    return CheckDevice(out, error);
}

}  // namespace ktscan_cli
