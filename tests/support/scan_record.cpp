/*
 * Builds a scan record by resetting it to the defaults and then overwriting every field that the
 * test can name.
 */
#include "scan_record.h"

#include <gtest/gtest.h>

namespace kt::test {

ScanParameter ScanRecord(const RecordFields& f) {
    ScanParameter p{};
    // A failed reset fails the test without ending it; the record is still filled and returned.
    if (ResetScanner(&p) != 1) ADD_FAILURE() << "ResetScanner";
    p.Mode = f.mode;
    // An explicit depth wins; otherwise mode 0 gives 1, mode 2 gives 8 and any other mode 24.
    p.BitDepth = f.depth != 0 ? f.depth : f.mode == 0 ? 1 : f.mode == 2 ? 8 : 24;
    p.XResolution = f.xres;
    p.YResolution = f.yres;
    p.Left = f.left;
    p.Top = f.top;
    p.Width = f.width;
    p.Height = f.height;
    p.Invert = f.invert;
    p.Flags = f.flags;
    return p;
}

}  // namespace kt::test
