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
    std::string device;     // empty: the embedded virtual scanner
    bool simulate = false;  // --simulate given explicitly
    std::string document;   // --document: what the virtual scanner has on its glass
    // --sim-speed: the virtual scanner's time runs this many times faster than real time. The
    // driver's own waits stay real time, so only 1 gives faithful geometry (a testing aid).
    double sim_speed = 1.0;
    long sim_fail_after = -1;  // --sim-fail-after LINES: the link breaks after that many lines
    std::string sim_press;     // --sim-press BUTTON@SECONDS: the virtual panel is pressed
    bool Simulated() const { return device.empty(); }
};

enum class ColorMode { Color, Gray, Lineart };
enum class Format { Png, Pnm, Tiff };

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
    std::optional<Format> format;
    std::string output;  // empty: standard output
    bool progress = false;
    bool batch = false;
    std::string batch_pattern;  // printf-style with one %d
    long batch_count = -1;      // -1: one page, or until stopped with --batch-prompt/--on-button
    long batch_start = 1;
    bool batch_prompt = false;
    bool on_button = false;
};

// The area the scanner covers, in 1/600 inch and in millimetres.
constexpr uint16_t kAreaWidthUnits = 5104;
constexpr uint16_t kAreaHeightUnits = 7016;
constexpr double kAreaWidthMm = kAreaWidthUnits * 25.4 / 600.0;    // 216.07
constexpr double kAreaHeightMm = kAreaHeightUnits * 25.4 / 600.0;  // 297.01
constexpr uint16_t kMinLineartWidthUnits = 64;

// Values the driver accepts.
inline constexpr uint16_t kXResolutions[] = {75, 150, 300, 600};
inline constexpr uint16_t kYResolutions[] = {75, 150, 300, 600, 1200};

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
bool ParseLong(const std::string& option, const std::string& text, long low, long high, long* out,
               UsageError* error);
// The format an output name's extension stands for, if any.
std::optional<Format> FormatFromName(const std::string& name);
const char* FormatName(Format f);
const char* ModeName(ColorMode m);

// Parses `ktscan scan` arguments (argv[0] is "scan"). On failure fills `error`.
bool ParseScanOptions(int argc, char** argv, ScanOptions* out, UsageError* error);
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
