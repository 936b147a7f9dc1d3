/*
 * Frees the shading tables by resetting their owning buffers; the full reset also closes the cache
 * file and clears the upload values and flags.
 */
#include "shading/shading_state.h"

namespace kt {
void ReleaseShadingTables() {
    ShadingProcess& s = Shading();
    s.DarkTable.reset();
    for (auto& t : s.WhiteTables) t.reset();
}

void ResetShadingState() {
    ReleaseShadingTables();
    ShadingProcess& s = Shading();
    s.CacheFile.Close();
    s.TableBytes = 0;
    s.CalibrationResolution = 0;
    s.ShadingUploadLength = 0;
    s.ShadingUploadOffset = 0;
    s.ForceRecalibration = false;
    s.CacheUnused = false;
    s.RecordPosition = 0;
}

}  // namespace kt
