// `ktscan info`: both capability records, field by field.
#include <cstring>
#include <string>

#include "commands.h"
#include "ktscan/ktscan.h"
#include "session.h"

namespace ktscan_cli {
namespace {

std::string Text(const char* field, size_t size) {
    size_t n = 0;
    while (n < size && field[n] != '\0') ++n;
    return std::string(field, n);
}

double Mm(unsigned pixels) { return pixels * 25.4 / 600.0; }

const char kInfoHelp[] =
    "usage: ktscan info [-d DEVICE | --simulate]\n"
    "Prints what the driver reports the scanner can do. With a device (or --simulate) the\n"
    "scanner is brought to the ready state first, which fills in the feature word.\n";

}  // namespace

int RunInfo(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
            std::fputs(kInfoHelp, stdout);
            return kExitOk;
        }
    DeviceOptions dev;
    std::vector<std::string> rest;
    std::vector<std::pair<std::string, std::string>> values;
    UsageError usage;
    if (!ParseDeviceOptions(argc, argv, {}, &dev, &rest, &values, &usage)) {
        std::fprintf(stderr, "ktscan info: %s\n", usage.message.c_str());
        return kExitUsage;
    }
    if (!rest.empty()) {
        std::fprintf(stderr, "ktscan info: unexpected argument '%s'\n", rest[0].c_str());
        return kExitUsage;
    }
    std::unique_ptr<Session> session;
    if (!dev.device.empty() || dev.simulate) {
        session = Session::Open(dev, true);
        if (!session) return kExitFailure;
    }
    ScannerAbility a{};
    ScannerAbilityEx x{};
    GetScannerAbility(&a);
    GetScannerAbilityEx(&x);

    std::printf("Scanner ability (44 bytes)\n");
    std::printf("  Product:               %s\n", Text(a.Product, sizeof a.Product).c_str());
    std::printf("  Version:               %s\n", Text(a.Version, sizeof a.Version).c_str());
    std::printf("  Horizontal resolution: up to %u dpi (optical %u dpi)\n", a.XResolution,
                a.OpticalResolution);
    std::printf("  Vertical resolution:   up to %u lpi\n", a.YResolution);
    std::printf("  Image types:           0x%02X\n", a.ImageTypes);
    std::printf("  Maximum size:          %u x %u pixels at 600 dpi\n", a.MaxWidth, a.MaxLength);
    std::printf("  Scan area:             %u x %u pixels (%.2f x %.2f mm)\n", a.AreaWidth,
                a.AreaLength, Mm(a.AreaWidth), Mm(a.AreaLength));
    std::printf(
        "  Other bytes:           19: %u, 20: 0x%02X, 21: 0x%02X, 30: 0x%02X, 31: %u, "
        "32: %u, 33: %u\n",
        a.Reserved19, a.Reserved20, a.Reserved21, a.Reserved30, a.Reserved31, a.Reserved32,
        a.Reserved33);

    std::printf("Extended scanner ability (148 bytes)\n");
    std::printf("  Vendor:                %s\n", Text(x.Vendor, sizeof x.Vendor).c_str());
    std::printf("  Product:               %s\n", Text(x.Product, sizeof x.Product).c_str());
    std::printf("  Version:               %s\n", Text(x.Version, sizeof x.Version).c_str());
    std::printf("  Interface:             %s\n", Text(x.Interface, sizeof x.Interface).c_str());
    std::printf("  Sensor:                %s\n", Text(x.Sensor, sizeof x.Sensor).c_str());
    std::printf("  Capabilities:          0x%08X\n", x.Capabilities);
    std::printf("  Feature word:          0x%08X%s\n", x.FeatureWord,
                x.FeatureWord ? "" : " (the scanner has not been powered up by the driver yet)");
    std::printf("  Maximum size:          %u x %u pixels\n", x.MaxWidth, x.MaxLength);
    std::printf("  Scan area:             %u x %u pixels (%.2f x %.2f mm)\n", x.AreaWidth,
                x.AreaLength, Mm(x.AreaWidth), Mm(x.AreaLength));
    std::printf(
        "  Resolution:            %u dpi across (optical %u, sensor %u), %u lpi down "
        "(most %u)\n",
        x.XResolution, x.OpticalResolution, x.OpticalXResolution, x.YResolution, x.MaxYResolution);
    std::printf("  Bits per pixel:        colour %u x 3, gray %u, line art %u\n", x.ColorBits,
                x.GrayBits, x.LineArtBits);
    std::printf(
        "  Other values:          102: %u, 104: %u, 108: 0x%02X, 109: 0x%02X, 110: %u, "
        "111: %u, 113: %u, 116: %u\n",
        x.Value102, x.Value104, x.Flags108, x.Flags109, x.Value110, x.Value111, x.Value113,
        x.Value116);
    std::printf(
        "Resolutions accepted:    across 75, 150, 300, 600 dpi; down 75, 150, 300, 600, "
        "1200 lpi\n");
    std::printf("Modes:                   Color (24 bits), Gray (8 bits), Lineart (1 bit)\n");
    return kExitOk;
}

}  // namespace ktscan_cli
