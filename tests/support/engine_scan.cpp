/*
 * Puts a scan into the state its tests need without going through the driver's parameter calls.
 * ApplyPlan writes plan and request into the shared setup; StartProgrammedScan then reads that
 * setup, so it must run second, with the device already open.
 */
#include "engine_scan.h"

#include "engine/scan_engine.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "state/shared_state.h"

namespace kt::test {

void ApplyPlan(const PlanSpec& spec) {
    ScanSetupState& setup = Shared().scan.setup;
    ScanPlan& p = setup.plan;
    // Cleared first so that fields the spec does not set keep nothing from an earlier plan.
    p = ScanPlan{};
    p.ChipMode = spec.chipMode;
    p.ChipLineBytes = spec.chipLineBytes;
    p.SkipLines = spec.skipLines;
    uint32_t channels = spec.chipMode == kChipColour ? 3 : 1;
    // Skipped lines already count every channel, so only scanLines is multiplied: colour with 6
    // skipped and 100 scan lines gives 6 + 100 * 3 = 306.
    p.ChipLines = spec.skipLines + spec.scanLines * channels;
    p.ChipTotalBytes = p.ChipLines * spec.chipLineBytes;
    p.BytesToRead = p.ChipTotalBytes;
    p.PlanLineBytes = spec.planLineBytes;
    p.PlanLines = spec.planLines;
    p.WidthAdjust = spec.widthAdjust;
    p.Widened = spec.widened ? 1 : 0;
    p.WindowOffset = spec.windowOffset;
    p.WindowPixels = spec.windowPixels;
    p.WindowBytes = spec.windowBytes;
    p.LineConversion = spec.lineConversion;
    p.ChipXResolution = spec.chipXResolution;
    p.HostXResolution = spec.chipXResolution;
    p.ChipYResolution = spec.chipYResolution;
    p.HostYResolution = spec.hostYResolution;
    p.RingBudget = spec.ringBudget;
    p.NearFarEnd = spec.nearFarEnd ? 1 : 0;
    p.TailWait = spec.tailWait;
    setup.request = ScanRequest{};
    setup.request.ColourConversion = spec.colourConversion;
    setup.request.ResampleVertical = spec.resample ? 1 : 0;
}

// Stops at the first step that fails and returns its result; ScanOwner and the raised open count
// then stay until ResetDriverState clears them.
Result StartProgrammedScan() {
    Process().ScanOwner = true;
    Shared().ScanOpenCount.fetch_add(1);
    for (const RegisterSetEntry& e : RegisterSetEntries())
        if (Result r = WriteReg(e.reg, e.scan_value)) return r;
    if (Result r = BuildKeepMaps(Engine(), Shared().scan.setup)) return r;
    if (Result r = AllocateRing(Engine(), Shared().scan.setup.plan)) return r;
    if (Result r = WriteReg(reg::Command, cmd::Capture)) return r;
    ResetEngineForScan(Engine(), Shared().scan.engine, Shared().scan.setup.plan);
    return StartReaderThread(Engine());
}

}  // namespace kt::test
