/* A host program that leaves with a scan of the driver still running, in one of these ways:
 *   return    return from main after a few lines
 *   exit      exit() after a few lines
 *   all-read  every line read, then return without StopScan
 *   dlclose   dlclose after a few lines; then the library is loaded again and a whole scan
 *             must go through (the first load gave the scan and its guard back)
 * Usage: exiting_host LIBRARY DEVICE MODE. Prints "started" once the scan runs; exit status 0
 * when every step worked, 1 with the failing step on standard error. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ktscan/ktscan.h"

typedef int32_t (*NoArgs)(void);
typedef int32_t (*WithPath)(const char*);
typedef int32_t (*WithRecord)(ScanParameter*);
typedef int32_t (*WithConstRecord)(const ScanParameter*);
typedef int32_t (*WithStatus)(DataStatus*);
typedef int32_t (*WithRead)(uint32_t, uint8_t*, uint32_t);
typedef int32_t (*WithByte)(uint8_t*);

struct Driver {
    void* lib;
    WithPath find;
    NoArgs initialize;
    WithRecord reset;
    WithConstRecord set;
    WithStatus data_status;
    NoArgs start;
    WithRead read;
    NoArgs stop;
    WithByte status;
};

static int Fail(const struct Driver* d, const char* step) {
    uint8_t code = 0;
    if (d->status) d->status(&code);
    fprintf(stderr, "%s failed (error %u)\n", step, code);
    return 1;
}

static void* Symbol(void* lib, const char* name) {
    void* f = dlsym(lib, name);
    if (!f) fprintf(stderr, "no %s\n", name);
    return f;
}

static int Load(struct Driver* d, const char* library) {
    memset(d, 0, sizeof *d);
    d->lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!d->lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 0;
    }
    d->find = (WithPath)Symbol(d->lib, "FindScannerEx");
    d->initialize = (NoArgs)Symbol(d->lib, "InitializeScanner");
    d->reset = (WithRecord)Symbol(d->lib, "ResetScanner");
    d->set = (WithConstRecord)Symbol(d->lib, "SetScanParameter");
    d->data_status = (WithStatus)Symbol(d->lib, "GetDataStatus");
    d->start = (NoArgs)Symbol(d->lib, "StartScan");
    d->read = (WithRead)Symbol(d->lib, "ReadScan");
    d->stop = (NoArgs)Symbol(d->lib, "StopScan");
    d->status = (WithByte)Symbol(d->lib, "GetScannerStatus");
    return d->find && d->initialize && d->reset && d->set && d->data_status && d->start &&
           d->read && d->stop && d->status;
}

/* Opens the scanner and starts a gray 75-dpi scan of `height` rows (1/600 inch) at the top of
 * the glass; the line size and count go to *status. */
static int StartGrayScan(const struct Driver* d, const char* device, uint16_t height,
                         DataStatus* status) {
    ScanParameter p;
    if (!d->find(device)) return Fail(d, "FindScannerEx");
    if (!d->initialize()) return Fail(d, "InitializeScanner");
    d->reset(&p);
    p.XResolution = 75;
    p.YResolution = 75;
    p.Left = 0;
    p.Top = 0;
    p.Width = 472;
    p.Height = height;
    p.Mode = 2;
    p.BitDepth = 8;
    if (!d->set(&p)) return Fail(d, "SetScanParameter");
    d->data_status(status);
    if (!d->start()) return Fail(d, "StartScan");
    printf("started\n");
    fflush(stdout);
    return 0;
}

static int ReadLines(const struct Driver* d, const DataStatus* status, uint32_t lines) {
    uint8_t line[1024];
    if (status->LineBytes > sizeof line) return Fail(d, "line size");
    for (uint32_t i = 0; i < lines; ++i)
        if (!d->read(0, line, status->LineBytes)) return Fail(d, "ReadScan");
    return 0;
}

enum { kLongPage = 7016, kShortPage = 120, kFewLines = 5 };

int main(int argc, char** argv) {
    struct Driver d;
    DataStatus status;
    if (argc != 4) {
        fprintf(stderr, "usage: exiting_host LIBRARY DEVICE return|exit|all-read|dlclose\n");
        return 2;
    }
    const char* mode = argv[3];
    if (!Load(&d, argv[1])) return 1;
    if (strcmp(mode, "all-read") == 0) {
        if (StartGrayScan(&d, argv[2], kShortPage, &status)) return 1;
        return ReadLines(&d, &status, status.Lines);
    }
    if (StartGrayScan(&d, argv[2], kLongPage, &status)) return 1;
    if (ReadLines(&d, &status, kFewLines)) return 1;
    if (strcmp(mode, "return") == 0) return 0;
    if (strcmp(mode, "exit") == 0) exit(0);
    if (strcmp(mode, "dlclose") == 0) {
        if (dlclose(d.lib) != 0) return Fail(&d, "dlclose");
        if (!Load(&d, argv[1])) return 1;
        if (StartGrayScan(&d, argv[2], kShortPage, &status)) return 1;
        if (ReadLines(&d, &status, status.Lines)) return 1;
        if (!d.stop()) return Fail(&d, "StopScan");
        return dlclose(d.lib) == 0 ? 0 : Fail(&d, "dlclose");
    }
    fprintf(stderr, "unknown mode %s\n", mode);
    return 2;
}
