// Capability records and the fixed status queries of features this scanner does not have
// (document feeder, transparency unit, print port, speed modes).
#include <cstring>

#include "control/control_state.h"
#include "ktscan/ktscan.h"
#include "setup/capability_copy.h"
#include "setup/scan_plan.h"

using kt::InfoShared;
using kt::SharedCapabilityCopy;
using kt::SharedFeatureWord;

namespace {

// The copy has no bound of its own, so the field must hold the text plus one byte: the
// nine-character product name writes ten bytes.
void PutText(char* field, const char* text) { std::memcpy(field, text, std::strlen(text) + 1); }

}  // namespace

// Assigns the caller's record member by member and touches no shared state, which lets
// GetScannerAbilityEx call it on a local. The record is not cleared as a whole first, so a member
// added to the struct needs its own assignment here.
KTSCAN_API int32_t GetScannerAbility(ScannerAbility* a) {
    // The product text goes in with its terminator; the version text then overwrites the
    // product's ninth character and that terminator, leaving twelve non-zero bytes.
    char* bytes = reinterpret_cast<char*>(a);
    PutText(bytes, "KT-30872P");
    // Four bytes without a terminator: bytes 0 to 11 now read KT-308722.05, so a reader must take
    // them by length.
    std::memcpy(bytes + 8, "2.05", 4);
    a->XResolution = 600;
    a->OpticalResolution = 600;
    a->YResolution = 1200;
    a->ImageTypes = 0x89;
    a->Reserved19 = 1;
    a->Reserved20 = 0xA0;
    a->Reserved21 = 0x80;
    a->MaxWidth = kt::kAreaWidth;
    a->MaxLength = kt::kAreaLength;
    a->AreaWidth = kt::kAreaWidth;
    a->AreaLength = kt::kAreaLength;
    a->Reserved30 = 0x80;
    a->Reserved31 = 2;
    a->Reserved32 = 0;
    a->Reserved33 = 1;
    std::memset(a->Zero, 0, sizeof a->Zero);
    return 1;
}

KTSCAN_API int32_t GetScannerAbilityEx(ScannerAbilityEx* a) {
    ScannerAbilityEx filled;
    // Clears text tails and padding too, since the record is later copied out byte for byte.
    std::memset(&filled, 0, sizeof filled);
    ScannerAbility base;
    // The area limits, XResolution and two reserved bytes come from the short record, so a change
    // there reaches both records: Reserved20 gives Value102 = 0xA0.
    GetScannerAbility(&base);
    PutText(filled.Vendor, "BRIXA");
    PutText(filled.Product, "KT-30872P");
    PutText(filled.Version, "2.05");
    PutText(filled.Interface, "USB");
    PutText(filled.Unknown, "UNKNOWN");
    PutText(filled.Sensor, "KSV600");
    filled.Capabilities = 0x80810000u;
    // The one field that is read at run time: two calls can differ here and nowhere else.
    filled.FeatureWord = SharedFeatureWord().load();
    filled.MaxWidth = base.MaxWidth;
    filled.MaxLength = base.MaxLength;
    filled.AreaWidth = base.AreaWidth;
    filled.AreaLength = base.AreaLength;
    filled.XResolution = base.XResolution;
    filled.OpticalResolution = 600;
    filled.YResolution = 1200;
    filled.OpticalXResolution = 600;
    filled.MaxYResolution = 1200;
    filled.Value102 = base.Reserved20;
    filled.Value104 = base.Reserved21;
    filled.Flags108 = 0xC0;
    filled.Flags109 = 0x90;
    filled.Value110 = 1;
    filled.Value111 = 1;
    filled.ColorBits = 8;
    filled.Value113 = 1;
    filled.LineArtBits = 1;
    filled.GrayBits = 8;
    filled.Value116 = 8;
    // Built aside and copied once, so the destination may be the shared copy itself.
    std::memcpy(a, &filled, sizeof filled);
    InfoShared& info = SharedCapabilityCopy();
    if (a != &info.CapabilityCopy) std::memcpy(&info.CapabilityCopy, &filled, sizeof filled);
    // Set after the copy, so the flag never goes up ahead of the record's bytes. Every call
    // refreshes the shared copy, whatever destination the caller passed.
    info.CapabilityCopyValid = 1;
    return 1;
}

// The argument is ignored, and LastError keeps its code because Report is not involved.
KTSCAN_API int32_t GetADFStatus(uint32_t) { return 1; }
KTSCAN_API int32_t GetADFMode(uint8_t* mode) {
    *mode = 0;
    return 1;
}
KTSCAN_API int32_t DoPaperFeed(void) { return 1; }
KTSCAN_API int32_t GetEOPStatus(void) { return 1; }
KTSCAN_API int32_t GetEOPStatusEx(uint8_t* status) {
    *status = 1;
    return 1;
}
// Accepts any mode and stores nothing, so there is no setting to read back.
KTSCAN_API int32_t SetSpeedMode(uint8_t) { return 1; }
KTSCAN_API int32_t SlowDownScanSpeed(void) { return 1; }
KTSCAN_API int32_t SpeedUpScanSpeed(void) { return 1; }
KTSCAN_API int32_t SetPrintPortMode(uint8_t) { return 1; }
KTSCAN_API int32_t GetTPUMode(uint8_t* mode) {
    *mode = 0;
    return 1;
}
KTSCAN_API int32_t SetTPUMode(uint32_t) { return 1; }
