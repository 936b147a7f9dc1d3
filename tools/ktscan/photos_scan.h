// `ktscan scan --photos` and `--crop` (photo_finder.h does the finding and cutting).
#pragma once

#include "gamma.h"
#include "options.h"

namespace ktscan_cli {

// Finds the pictures on the glass and writes them; the tool's exit status.
int ScanPhotos(const ScanOptions& o, const GammaTables& gamma);

}  // namespace ktscan_cli
