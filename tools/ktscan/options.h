// The command line: subcommands, their options, and the checks that turn text into values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ktscan_cli {

// The scanner to use: a device path (a character device or the socket of `ktscan-sim`), or
// the embedded virtual scanner.
struct DeviceOptions {
    std::string device;        // empty: the embedded virtual scanner
    bool simulate = false;     // --simulate given explicitly
    std::string document;      // --document: what the virtual scanner has on its glass
    long sim_fail_after = -1;  // --sim-fail-after LINES: the link breaks after that many lines
    std::string sim_press;     // --sim-press BUTTON@SECONDS: the virtual panel is pressed
    bool Simulated() const { return device.empty(); }
};

enum class ColorMode { Color, Gray, Lineart };
// The light of a gray (or line-art) scan: the scanner's own gray is taken with the green light;
// the others come from a colour scan, one channel or the luminance of all three.
enum class GrayLight { Red = 0, Green = 1, Blue = 2, Luminance = 3 };
enum class Format { Png, Pnm, Tiff, Jpeg, Pdf };

// A --batch file name: the text around one printf-style page number (%d with optional flags
// and width), kept apart so the user's text never reaches printf.
struct BatchPattern {
    std::string before, after;
    std::string number_flags;  // e.g. "03" for %03d
    bool has_number = false;
    std::string Name(long page) const;
};

struct ScanOptions {
    DeviceOptions dev;
    ColorMode mode = ColorMode::Color;
    uint16_t resolution = 300;
    std::optional<uint16_t> y_resolution;
    double left_mm = 0, top_mm = 0;
    std::optional<double> width_mm, height_mm;
    std::optional<int> threshold;
    bool invert = false;
    std::string gamma_file;
    GrayLight gray_light = GrayLight::Green;
    std::optional<Format> format;
    int jpeg_quality = 75;
    std::string output;  // empty or "-": standard output
    bool progress = false;
    bool preview = false;
    bool batch = false;
    std::string batch_text;  // as given
    BatchPattern batch_pattern;
    long batch_count = -1;  // -1: one page, or until stopped with --batch-prompt/--on-button
    long batch_start = 1;
    bool batch_prompt = false;
    bool on_button = false;
    bool ocr = false;              // --ocr: a text layer of the recognised words
    std::string ocr_lang = "eng";  // tesseract's language list
    bool photos = false;           // --photos: every photo on the glass, cut out straight
    bool crop = false;             // --crop: the one document on the glass, cut out straight
    std::string note;  // something the user should know about the options (not an error)
};

// The area the scanner covers, in 1/600 inch and in millimetres.
constexpr uint16_t kAreaWidthUnits = 5104;
constexpr uint16_t kAreaHeightUnits = 7016;
constexpr double kAreaWidthMm = kAreaWidthUnits * 25.4 / 600.0;    // 216.07
constexpr double kAreaHeightMm = kAreaHeightUnits * 25.4 / 600.0;  // 297.01
constexpr uint16_t kMinLineartWidthUnits = 64;

// The resolutions a scan can be asked for: the scanner's own (75, 150, 300, 600 and 1200 lines
// per inch) and those the tool makes from the next higher one as the lines stream
// (resample.h): 50, 100, 200 and 400.
inline constexpr uint16_t kXResolutions[] = {50, 75, 100, 150, 200, 300, 400, 600};
inline constexpr uint16_t kYResolutions[] = {50, 75, 100, 150, 200, 300, 400, 600, 1200};

// A usage error: which argument, and what is valid.
struct UsageError {
    std::string message;
};

// Parsers for one value each; on failure they fill `error` with what was wrong and what is
// valid, naming `option`.
bool ParseMode(const std::string& option, const std::string& text, ColorMode* out,
               UsageError* error);
bool ParseResolution(const std::string& option, const std::string& text, bool vertical,
                     uint16_t* out, UsageError* error);
bool ParseMillimetres(const std::string& option, const std::string& text, double limit, double* out,
                      UsageError* error);
bool ParseFormat(const std::string& option, const std::string& text, Format* out,
                 UsageError* error);
bool ParseBatchPattern(const std::string& text, BatchPattern* out, UsageError* error);
// Whether `lang` is a tesseract language list (eng, deu+eng, chi_sim): names of letters, digits
// and underscores joined by '+', so that it can only name data files in tesseract's directory.
bool ValidOcrLanguage(const std::string& lang);
bool ParseLong(const std::string& option, const std::string& text, long low, long high, long* out,
               UsageError* error);
// The format an output name's extension stands for, if any.
std::optional<Format> FormatFromName(const std::string& name);
const char* FormatName(Format f);
const char* ModeName(ColorMode m);

// What `ktscan scan` was asked to do.
enum class ScanRequest { Scan, Help, AllOptions };
// Parses `ktscan scan` arguments (argv[0] is "scan") without side effects beyond getopt's
// state. On failure fills `error`.
bool ParseScanOptions(int argc, char** argv, ScanOptions* out, UsageError* error,
                      ScanRequest* request = nullptr);
// Every option of `ktscan scan` with its values or range (-A).
std::string AllScanOptions();
// A multi-page document: a PDF batch whose name holds no page number.
inline bool OneDocument(const ScanOptions& o) {
    return o.batch && !o.batch_pattern.has_number && o.format == Format::Pdf;
}
// Parses the device options shared by the other subcommands; the remaining (non-option)
// arguments go to `rest`. `extra_long` lists subcommand-specific options with a value, which
// land in `values` as "name=value".
bool ParseDeviceOptions(int argc, char** argv, const std::vector<std::string>& extra_long,
                        DeviceOptions* out, std::vector<std::string>* rest,
                        std::vector<std::pair<std::string, std::string>>* values,
                        UsageError* error);

std::string ScanHelp();
std::string MainHelp();

}  // namespace ktscan_cli
