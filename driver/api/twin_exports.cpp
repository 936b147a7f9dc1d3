// The '_'-prefixed twins: the same operation under the second name, arguments passed on.
#include "ktscan/ktscan.h"

// Offers callers a second set of exported symbols over the same driver. Each wrapper keeps no
// state and makes a single call, so any guard, exception shield or error code comes from the
// export it calls, and the two names can be mixed within one session. A trace written by Report
// carries the name without the underscore, because its default argument is evaluated inside the
// called export.
KTSCAN_API int32_t _InitializeDriver(void) { return InitializeDriver(); }
// Fails with ErrBusy while a living process, this one included, has a scan open. If only another
// call holds the guard, it polls for up to 500 ms first.
KTSCAN_API int32_t _InitializeScanner(void) { return InitializeScanner(); }
// Only writes the idle bits to the chip: the device stays open and an open scan is not closed.
KTSCAN_API int32_t _TerminateDriver(void) { return TerminateDriver(); }
// The argument is dropped, so every value gives the same result of 1.
KTSCAN_API int32_t _ChooseScanner(uint32_t) { return ChooseScanner(); }
// Reading clears the stored code, so a second query under either name gets 0. Only the low byte
// survives: 0x0105 would read as 0x05.
KTSCAN_API int32_t _GetScannerStatus(uint8_t* status) { return GetScannerStatus(status); }
// Delivers all 32 bits of the code and clears it too, so it cannot follow _GetScannerStatus for
// the same failure.
KTSCAN_API int32_t _GetScannerStatusEx(uint8_t* a, uint8_t* b, uint8_t* c, uint32_t* code) {
    return GetScannerStatusEx(a, b, c, code);
}
KTSCAN_API int32_t _GetScannerAbility(ScannerAbility* a) { return GetScannerAbility(a); }
KTSCAN_API int32_t _GetScannerAbilityEx(ScannerAbilityEx* a) { return GetScannerAbilityEx(a); }
KTSCAN_API int32_t _GetADFStatus(uint32_t v) { return GetADFStatus(v); }
KTSCAN_API int32_t _DoPaperFeed(void) { return DoPaperFeed(); }
KTSCAN_API int32_t _GetEOPStatus(void) { return GetEOPStatus(); }
KTSCAN_API int32_t _GetEOPStatusEx(uint8_t* status) { return GetEOPStatusEx(status); }
KTSCAN_API int32_t _SetSpeedMode(uint8_t v) { return SetSpeedMode(v); }
KTSCAN_API int32_t _SlowDownScanSpeed(void) { return SlowDownScanSpeed(); }
KTSCAN_API int32_t _SpeedUpScanSpeed(void) { return SpeedUpScanSpeed(); }
KTSCAN_API int32_t _SetPrintPortMode(uint8_t v) { return SetPrintPortMode(v); }
KTSCAN_API int32_t _SetTPUMode(uint32_t v) { return SetTPUMode(v); }
KTSCAN_API int32_t _LampOn(void) { return LampOn(); }
KTSCAN_API int32_t _LampOff(void) { return LampOff(); }
KTSCAN_API int32_t _LampOnEx(uint8_t selector, uint16_t v) { return LampOnEx(selector, v); }
KTSCAN_API int32_t _LampOffEx(uint8_t selector, uint16_t v) { return LampOffEx(selector, v); }
KTSCAN_API int32_t _ReadLampOnOffData(uint8_t kind, LampOnOffData* d) {
    return ReadLampOnOffData(kind, d);
}
KTSCAN_API int32_t _WriteLampOnOffData(uint8_t kind, const LampOnOffData* d) {
    return WriteLampOnOffData(kind, d);
}
KTSCAN_API int32_t _FlatbedTransLightSwitch(uint8_t v) { return FlatbedTransLightSwitch(v); }
KTSCAN_API int32_t _InitialButton(ButtonInfo* info) { return InitialButton(info); }
KTSCAN_API int32_t _ReadPushButton(ButtonReport* report) { return ReadPushButton(report); }
KTSCAN_API int32_t _CheckPushButton(uint32_t v) { return CheckPushButton(v); }
KTSCAN_API int32_t _ResetPushButton(void) { return ResetPushButton(); }
KTSCAN_API int32_t _ResetScanner(ScanParameter* p) { return ResetScanner(p); }
KTSCAN_API int32_t _ResetScannerParameter(ScanParameter* p) { return ResetScannerParameter(p); }
KTSCAN_API int32_t _SetScanParameter(const ScanParameter* p) { return SetScanParameter(p); }
KTSCAN_API int32_t _SetScanBlockSizes(uint32_t size) { return SetScanBlockSizes(size); }
KTSCAN_API int32_t _SetGammaTable(const uint8_t* t, uint8_t channel, uint32_t length) {
    return SetGammaTable(t, channel, length);
}
KTSCAN_API int32_t _ReadScan(uint32_t reserved, uint8_t* buffer, uint32_t count) {
    return ReadScan(reserved, buffer, count);
}
KTSCAN_API int32_t _StopScan(void) { return StopScan(); }
KTSCAN_API int32_t _GetCalibrationStatus(uint8_t* status) { return GetCalibrationStatus(status); }
// Length comes before offset and both are 16-bit, so swapping them here would still compile.
KTSCAN_API int32_t _WriteGammaShadingTable(uint8_t type, uint8_t target, uint8_t bank,
                                           const uint8_t* data, uint16_t length, uint16_t offset) {
    return WriteGammaShadingTable(type, target, bank, data, length, offset);
}
KTSCAN_API int32_t _ReadGammaShadingTable(uint8_t type, uint8_t target, uint8_t bank,
                                          uint8_t* buffer, uint16_t length, uint16_t offset) {
    return ReadGammaShadingTable(type, target, bank, buffer, length, offset);
}
KTSCAN_API int32_t _StartScan(void) { return StartScan(); }
KTSCAN_API int32_t _DoCalibration(uint8_t a, uint8_t b, uint8_t c) {
    return DoCalibration(a, b, c);
}
