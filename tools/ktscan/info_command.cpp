// `ktscan info`: both capability records, field by field.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "interrupt.h"
#include "ktscan/ktscan.h"
#include "session.h"

namespace ktscan_cli {
namespace {

// Stops at the first zero byte or after `size` bytes, whichever comes first, so a fixed-size field
// filled to its last byte without a terminator is still read within its bounds.
std::string Text(const char* field, size_t size) {
    size_t n = 0;
    while (n < size && field[n] != '\0') ++n;
    return std::string(field, n);
}

double Mm(unsigned pixels) { return pixels * 25.4 / 600.0; }

const char kInfoHelp[] =
    "usage: ktscan info [-d DEVICE | --simulate] [--raw]\n"
    "Prints what the scanner can do, as the driver reports it, after bringing the scanner to\n"
    "the ready state (without -d, the embedded virtual scanner). --raw adds the fields of\n"
    "both ability records whose meaning the scanner does not document, by offset.\n";

void Line(const char* label, const std::string& value) {
    std::printf("%-23s%s\n", label, value.c_str());
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Meant for short values: vsnprintf() cuts the text at 255 characters rather than overrun the
// buffer, and the result is copied into a string before the buffer goes away. The attribute above
// lets the compiler check the arguments against the format.
std::string Printf(const char* format, ...) {
    char b[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(b, sizeof b, format, args);
    va_end(args);
    return b;
}

// The offsets in the text are typed by hand beside the members they label, so a change to the
// layout of either record has to be carried over here.
void PrintRaw(const ScannerAbility& a, const ScannerAbilityEx& x) {
    std::printf("Undocumented fields, by offset (--raw):\n");
    std::printf(
        "  ability record:        18: 0x%02X, 19: %u, 20: 0x%02X, 21: 0x%02X, 30: 0x%02X, "
        "31: %u, 32: %u, 33: %u\n",
        a.ImageTypes, a.Reserved19, a.Reserved20, a.Reserved21, a.Reserved30, a.Reserved31,
        a.Reserved32, a.Reserved33);
    std::printf(
        "  extended record:       52: \"%s\", 72: 0x%08X, 102: %u, 104: %u, 108: 0x%02X, "
        "109: 0x%02X, 110: %u, 111: %u, 113: %u, 116: %u\n",
        Text(x.Unknown, sizeof x.Unknown).c_str(), x.Capabilities, x.Value102, x.Value104,
        x.Flags108, x.Flags109, x.Value110, x.Value111, x.Value113, x.Value116);
}

}  // namespace

// The arguments are read in two passes: this loop takes out --help and --raw, and
// ParseDeviceOptions() gets the remainder, since it refuses options it does not know. The first
// pass judges nothing, so `info --bogus --help` still prints the help.
int RunInfo(int argc, char** argv) {
    bool raw = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (i > 0 && (a == "--help" || a == "-h")) {
            std::fputs(kInfoHelp, stdout);
            return kExitOk;
        }
        if (i > 0 && a == "--raw")
            raw = true;
        else
            args.push_back(argv[i]);
    }
    // Ends the array with a null pointer, as a real argv ends; the count passed below is size() -
    // 1 to leave it out.
    args.push_back(nullptr);
    DeviceOptions dev;
    std::vector<std::string> rest;
    std::vector<std::pair<std::string, std::string>> values;
    UsageError usage;
    if (!ParseDeviceOptions(static_cast<int>(args.size() - 1), args.data(), {}, &dev, &rest,
                            &values, &usage)) {
        std::fprintf(stderr, "ktscan info: %s\n", usage.message.c_str());
        return kExitUsage;
    }
    if (!rest.empty()) {
        std::fprintf(stderr, "ktscan info: unexpected argument '%s'\n", rest[0].c_str());
        return kExitUsage;
    }
    // Started up like every other command, so the feature word is filled in.
    std::unique_ptr<Session> session = Session::Open(dev, true);
    if (!session) return FailureExit();
    // A stop request can arrive while the session is opening; the exit status then tells which
    // signal it was and no report is begun.
    if (Interrupted()) return InterruptExitCode();
    // Zeroed first, so a field the two calls leave alone prints as 0 or as empty text.
    ScannerAbility a{};
    ScannerAbilityEx x{};
    GetScannerAbility(&a);
    GetScannerAbilityEx(&x);

    Line("Device:", dev.Simulated() ? "embedded virtual scanner" : session->DevicePath());
    Line("Vendor:", Text(x.Vendor, sizeof x.Vendor));
    Line("Product:", Text(x.Product, sizeof x.Product));
    Line("Version:", Text(x.Version, sizeof x.Version));
    Line("Interface:", Text(x.Interface, sizeof x.Interface));
    Line("Sensor:",
         Text(x.Sensor, sizeof x.Sensor) + Printf(", %u dpi optical (%u sensor pixels per inch)",
                                                  x.OpticalResolution, x.OpticalXResolution));
    Line("Resolution:", Printf("75, 150, 300 or %u dpi across; 75, 150, 300, 600 or %u lpi down "
                               "(up to %u lpi)",
                               x.XResolution, x.MaxYResolution, a.YResolution));
    Line("Scan area:", Printf("%u x %u pixels (%.2f x %.2f mm) at 600 dpi", x.AreaWidth,
                              x.AreaLength, Mm(x.AreaWidth), Mm(x.AreaLength)));
    // Printed only when the largest image differs from the scan area in either direction;
    // otherwise the line would repeat the one above.
    if (x.MaxWidth != x.AreaWidth || x.MaxLength != x.AreaLength)
        Line("Largest image:", Printf("%u x %u pixels at 600 dpi", x.MaxWidth, x.MaxLength));
    Line("Modes:", Printf("Color (3 x %u bits), Gray (%u bits, green light), Lineart (%u bit)",
                          x.ColorBits, x.GrayBits, x.LineArtBits));
    Line("Started up:", x.FeatureWord ? Printf("yes (feature word 0x%08X)", x.FeatureWord)
                                      : std::string("no (the driver has not powered it up)"));
    if (raw) PrintRaw(a, x);
    return kExitOk;
}

}  // namespace ktscan_cli
