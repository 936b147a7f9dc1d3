/* ktscan: driver for the KT-30872P USB flatbed scanner.
 *
 * Exported functions return 1 for success and 0 for failure; after a failure the code below is
 * kept in the calling process's last-error word until GetScannerStatus or GetScannerStatusEx
 * reports and clears it. Names starting with '_' are twins of the plain names: same arguments,
 * same result, except _ChooseScanner, which takes one ignored 32-bit value where ChooseScanner
 * takes none. Multi-byte fields of the records are little-endian.
 *
 * The header compiles as C89 and later and as C++98 and later. */
#ifndef KTSCAN_KTSCAN_H
#define KTSCAN_KTSCAN_H

#include <stdint.h>

#ifdef __cplusplus
#define KTSCAN_EXTERN_C extern "C"
#else
#define KTSCAN_EXTERN_C
#endif
/* Every export uses the calling convention a Windows host expects when it loads the module and
 * calls the functions it found with GetProcAddress (WINAPI, __stdcall on 32-bit Windows); other
 * systems have only one. A definition takes the convention from its declaration here. On
 * Windows the module's .def file names the exports; elsewhere they are the visible symbols. */
#ifdef _WIN32
#define KTSCAN_CALL __stdcall
#define KTSCAN_API KTSCAN_EXTERN_C
#else
#define KTSCAN_CALL
#define KTSCAN_API KTSCAN_EXTERN_C __attribute__((visibility("default")))
#endif

#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1600))
#define KTSCAN_HAS_STATIC_ASSERT 1
#define KTSCAN_STATIC_ASSERT(c, m) static_assert(c, m)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define KTSCAN_STATIC_ASSERT(c, m) _Static_assert(c, m)
#else /* a negative array size stands in for the assertion */
#define KTSCAN_ASSERT_NAME2(line) ktscan_layout_check_##line
#define KTSCAN_ASSERT_NAME(line) KTSCAN_ASSERT_NAME2(line)
#define KTSCAN_STATIC_ASSERT(c, m) typedef char KTSCAN_ASSERT_NAME(__LINE__)[(c) ? 1 : -1]
#endif

/* ---- error codes ---- */
enum KtScanError {
    ErrNoDevice = 1,             /* opening the device file failed */
    ErrChannelMemoryVerify = 4,  /* a channel memory read back differs from the pattern */
    ErrNoWhiteSignal = 7,        /* a white shading average came out as zero */
    ErrLevelTest = 10,           /* the scanner test found a signal level outside its limit */
    ErrBusy = 150,               /* another call holds the driver, or a scan is open */
    ErrBadParameter = 151,       /* a parameter record or argument was rejected */
    ErrNoMemory = 152,           /* allocating a buffer failed */
    ErrIo = 155,                 /* a transfer to or from the scanner failed */
    ErrDataTimeout = 173,        /* image data did not arrive within 60 s */
    ErrRegisterVerify = 174,     /* a register read back differs from the value written */
    ErrMemoryVerify = 175,       /* an on-chip memory block read back differs */
    ErrMotorTimeout = 176,       /* the carriage did not stop, reach or leave home in 60 s */
    ErrStripNotFound = 177,      /* no line of the white reference strip was bright enough */
    ErrExposureCalibration = 178,/* exposure calibration failed or found uneven light */
    ErrMotorStopTimeout = 180,   /* the motor did not stop within 60 s */
    ErrThread = 250,             /* creating the scan reader thread failed */
    ErrFile = 252                /* the calibration cache file could not be used */
};

#pragma pack(push, 1)

/* Capability record, 44 bytes. */
typedef struct ScannerAbility {
    char Product[8];            /* "KT-30872" (first eight characters, no terminator) */
    char Version[4];            /* "2.05", no terminator */
    uint16_t XResolution;       /* 600: highest horizontal resolution accepted */
    uint16_t OpticalResolution; /* 600 */
    uint16_t YResolution;       /* 1200: highest vertical resolution accepted */
    uint8_t ImageTypes;         /* 0x89 */
    uint8_t Reserved19;         /* 1 */
    uint8_t Reserved20;         /* 0xA0 */
    uint8_t Reserved21;         /* 0x80 */
    uint16_t MaxWidth;          /* 5104 pixels at 600 dpi */
    uint16_t MaxLength;         /* 7016 */
    uint16_t AreaWidth;         /* 5104 */
    uint16_t AreaLength;        /* 7016 */
    uint8_t Reserved30;         /* 0x80 */
    uint8_t Reserved31;         /* 2 */
    uint8_t Reserved32;         /* 0 */
    uint8_t Reserved33;         /* 1 */
    uint8_t Zero[10];
} ScannerAbility;

/* Extended capability record, 148 bytes; texts are zero-terminated and zero-padded. */
typedef struct ScannerAbilityEx {
    char Vendor[12];            /* "BRIXA" */
    char Product[20];           /* "KT-30872P" */
    char Version[8];            /* "2.05" */
    char Interface[12];         /* "USB" */
    char Unknown[8];            /* "UNKNOWN" */
    char Sensor[12];            /* "KSV600" */
    uint32_t Capabilities;      /* 0x80810000 */
    uint32_t FeatureWord;       /* 0x7A412BF7 after the first full power-up, 0 before */
    uint32_t Zero80;
    uint16_t MaxWidth;          /* 5104 */
    uint16_t MaxLength;         /* 7016 */
    uint16_t AreaWidth;         /* 5104 */
    uint16_t AreaLength;        /* 7016 */
    uint16_t XResolution;       /* 600 */
    uint16_t OpticalResolution; /* 600 */
    uint16_t YResolution;       /* 1200 */
    uint16_t OpticalXResolution;/* 600 */
    uint16_t MaxYResolution;    /* 1200 */
    uint16_t Value102;          /* 160 */
    uint16_t Value104;          /* 128 */
    uint16_t Zero106;
    uint8_t Flags108;           /* 0xC0 */
    uint8_t Flags109;           /* 0x90 */
    uint8_t Value110;           /* 1 */
    uint8_t Value111;           /* 1 */
    uint8_t ColorBits;          /* 8 */
    uint8_t Value113;           /* 1 */
    uint8_t LineArtBits;        /* 1 */
    uint8_t GrayBits;           /* 8 */
    uint8_t Value116;           /* 8 */
    uint8_t Zero117[31];
} ScannerAbilityEx;

#pragma pack(pop)

KTSCAN_STATIC_ASSERT(sizeof(ScannerAbility) == 44, "ScannerAbility is 44 bytes");
KTSCAN_STATIC_ASSERT(sizeof(ScannerAbilityEx) == 148, "ScannerAbilityEx is 148 bytes");
#ifdef KTSCAN_HAS_STATIC_ASSERT
#include <cstddef>
static_assert(offsetof(ScannerAbility, XResolution) == 12 && offsetof(ScannerAbility, ImageTypes) == 18 &&
              offsetof(ScannerAbility, MaxWidth) == 22 && offsetof(ScannerAbility, Reserved30) == 30 &&
              offsetof(ScannerAbility, Zero) == 34, "ScannerAbility layout");
static_assert(offsetof(ScannerAbilityEx, Product) == 12 && offsetof(ScannerAbilityEx, Version) == 32 &&
              offsetof(ScannerAbilityEx, Interface) == 40 && offsetof(ScannerAbilityEx, Unknown) == 52 &&
              offsetof(ScannerAbilityEx, Sensor) == 60 && offsetof(ScannerAbilityEx, Capabilities) == 72 &&
              offsetof(ScannerAbilityEx, FeatureWord) == 76 && offsetof(ScannerAbilityEx, MaxWidth) == 84 &&
              offsetof(ScannerAbilityEx, XResolution) == 92 && offsetof(ScannerAbilityEx, Value102) == 102 &&
              offsetof(ScannerAbilityEx, Flags108) == 108 && offsetof(ScannerAbilityEx, Value116) == 116 &&
              offsetof(ScannerAbilityEx, Zero117) == 117, "ScannerAbilityEx layout");
#endif

#pragma pack(push, 1)

/* Scan request, 32 bytes, exchanged with the host byte for byte. Distances in 1/600 inch from
 * the first usable pixel (Left) and the top of the usable area (Top). ResetScanner's defaults
 * are given in brackets. */
typedef struct ScanParameter {
    uint16_t XResolution;   /* [600] 75, 150, 300 or 600 dpi */
    uint16_t YResolution;   /* [600] 75, 150, 300, 600 or 1200 lpi */
    uint16_t Left;          /* [0] below 5104 */
    uint16_t Top;           /* [0] below 7016 */
    uint16_t Width;         /* [5104] 1..5104 (at least 64 for line art), Left + Width <= 5104 */
    uint16_t Height;        /* [7016] 1..7016, Top + Height <= 7016 */
    uint16_t PixelsPerLine; /* [5104] not read from the host */
    uint16_t LineCount;     /* [7016] not read from the host */
    uint8_t Mode;           /* [4] 0 line art, 2 gray, 4 colour, 5 colour reduced from 600 lpi */
    uint8_t Source;         /* [0] must be 0 */
    uint8_t BitDepth;       /* [24] 1 with mode 0, 8 with mode 2, 24 with modes 4 and 5 */
    uint8_t Reserved19;     /* [1] any value */
    uint8_t Reserved20;     /* [0] any value */
    uint8_t Reserved21;     /* [0] any value */
    uint8_t Reserved22;     /* [1] any value */
    uint8_t Reserved23;     /* [255] must not be 0 */
    uint8_t Reserved24;     /* [0] must not be 255 */
    uint8_t Reserved25;     /* [2] at most 4 */
    uint8_t Invert;         /* [0] 0 or 1: inverted tone tables */
    uint8_t Reserved27;     /* [0] any value */
    uint16_t Flags;         /* [0] bits 15 and 14 both set: alternative motor setting */
    uint8_t Threshold;      /* [0] line-art threshold, 0 stands for 128 */
    uint8_t Reserved31;     /* [0] any value */
} ScanParameter;

/* Size of the scan as the host receives it. ReadScan delivers the image top line first, each
 * line LineBytes long, pixels from left to right:
 *   colour (Mode 4, 5): 3 bytes a pixel, red, green, blue, 0 = dark, 255 = full light;
 *   gray (Mode 2): 1 byte a pixel, 0 = dark, 255 = light, taken with the green light alone
 *     (red ink comes out dark; a host wanting another light scans colour and picks a channel);
 *   line art (Mode 0): 8 pixels a byte, the leftmost in the most significant bit, 1 = light
 *     (white paper), 0 = dark; LineBytes counts whole bytes only, so a host that wants a width
 *     that is no multiple of 8 pixels asks for the next multiple and ignores the extra bits.
 * Invert = 1 turns every tone (and every line-art bit) over. */
typedef struct DataStatus {
    uint32_t LineBytes;  /* bytes of one line */
    uint32_t Lines;      /* lines of the scan */
    uint32_t TotalBytes; /* LineBytes x Lines */
} DataStatus;

/* Button description filled by InitialButton. */
typedef struct ButtonInfo {
    uint32_t ButtonCount; /* 3 */
    uint16_t Value4;      /* 1 */
    uint16_t Value6;      /* 4 */
} ButtonInfo;

/* One ReadPushButton report. */
typedef struct ButtonReport {
    uint8_t Pressed; /* 0x80 when a press is reported, else 0 */
    uint8_t Code;    /* 1, 2 or 4 for the button, 0 for none */
} ButtonReport;

/* A lamp data record the driver keeps for the host without interpreting it. */
typedef struct LampOnOffData {
    uint8_t Data[12];
} LampOnOffData;

#pragma pack(pop)

KTSCAN_STATIC_ASSERT(sizeof(ScanParameter) == 32, "ScanParameter is 32 bytes");
KTSCAN_STATIC_ASSERT(sizeof(DataStatus) == 12, "DataStatus is 12 bytes");
KTSCAN_STATIC_ASSERT(sizeof(ButtonInfo) == 8, "ButtonInfo is 8 bytes");
KTSCAN_STATIC_ASSERT(sizeof(ButtonReport) == 2, "ButtonReport is 2 bytes");
KTSCAN_STATIC_ASSERT(sizeof(LampOnOffData) == 12, "LampOnOffData is 12 bytes");
#ifdef KTSCAN_HAS_STATIC_ASSERT
static_assert(offsetof(ScanParameter, PixelsPerLine) == 12 && offsetof(ScanParameter, Mode) == 16 &&
              offsetof(ScanParameter, BitDepth) == 18 && offsetof(ScanParameter, Reserved23) == 23 &&
              offsetof(ScanParameter, Invert) == 26 && offsetof(ScanParameter, Flags) == 28 &&
              offsetof(ScanParameter, Threshold) == 30 && offsetof(ScanParameter, Reserved31) == 31,
              "ScanParameter layout");
static_assert(offsetof(ButtonInfo, Value4) == 4 && offsetof(ButtonInfo, Value6) == 6, "ButtonInfo layout");
#endif

/* The steps of a start-up, as GetStartupPhase reports them. */
enum KtStartupPhase {
    kPhaseNone = 0,
    kPhasePoweringUp = 1,    /* the register table and the chip's power-up sequence */
    kPhaseHoming = 2,        /* the carriage sent to its home position */
    kPhaseWarmingLights = 3, /* the lights warmed and calibrated at the white strip */
    kPhaseCalibrating = 4,   /* the calibration of the scan's setting (not in the cache) */
    kPhaseMovingToPage = 5   /* the carriage fed to the first line, the scan started */
};

/* ---- module entry and driver frame ---- */
/* The driver's DllMain is declared only for its own build (and its tests): a host that is
 * itself a module has a DllMain of its own. */
#ifdef KTSCAN_BUILDING_DRIVER
/* Loader entry: reason 1 process attach, 0 detach, 2/3 thread attach/detach; 0 for a null
 * instance. */
KTSCAN_API int32_t KTSCAN_CALL DllMain(void* instance, uint32_t reason, void* reserved);
#endif
KTSCAN_API int32_t KTSCAN_CALL InitializeDriver(void);                 /* does nothing, returns 1 */
KTSCAN_API int32_t KTSCAN_CALL _InitializeDriver(void);
KTSCAN_API int32_t KTSCAN_CALL TerminateDriver(void);                  /* sets the chip's idle bits */
KTSCAN_API int32_t KTSCAN_CALL _TerminateDriver(void);
KTSCAN_API int32_t KTSCAN_CALL ChooseScanner(void);                    /* does nothing, returns 1 */
KTSCAN_API int32_t KTSCAN_CALL _ChooseScanner(uint32_t ignored);
KTSCAN_API int32_t KTSCAN_CALL FindScannerEx(const char* path);        /* opens the scanner's device path */
/* Brings the scanner to the ready state: full power-up and light calibration when the chip was
 * freshly powered or no process initialised it yet, otherwise the carriage is sent home. */
KTSCAN_API int32_t KTSCAN_CALL InitializeScanner(void);
KTSCAN_API int32_t KTSCAN_CALL _InitializeScanner(void);
KTSCAN_API int32_t KTSCAN_CALL GetScannerStatus(uint8_t* status);      /* reports and clears the last error (low byte) */
/* What this process's running InitializeScanner or StartScan is doing (one of KtStartupPhase),
 * for a host that shows the start-up: takes no busy guard, so another thread may ask while the
 * call runs. kPhaseNone when neither runs. Returns 1 (0 with ErrBadParameter for a null phase). */
KTSCAN_API int32_t KTSCAN_CALL GetStartupPhase(uint8_t* phase);
KTSCAN_API int32_t KTSCAN_CALL _GetScannerStatus(uint8_t* status);
/* Stores 0 in a, b, c and the whole last error in code, then clears it. */
KTSCAN_API int32_t KTSCAN_CALL GetScannerStatusEx(uint8_t* a, uint8_t* b, uint8_t* c, uint32_t* code);
KTSCAN_API int32_t KTSCAN_CALL _GetScannerStatusEx(uint8_t* a, uint8_t* b, uint8_t* c, uint32_t* code);
KTSCAN_API int32_t KTSCAN_CALL ReadRegister(uint8_t reg, uint8_t* value);   /* reads one chip register */
KTSCAN_API int32_t KTSCAN_CALL WriteRegister(uint8_t reg, uint8_t value);   /* writes one chip register */

/* ---- information and fixed status queries ---- */
KTSCAN_API int32_t KTSCAN_CALL GetScannerAbility(ScannerAbility* ability);       /* fills the 44-byte record */
KTSCAN_API int32_t KTSCAN_CALL _GetScannerAbility(ScannerAbility* ability);
KTSCAN_API int32_t KTSCAN_CALL GetScannerAbilityEx(ScannerAbilityEx* ability);   /* fills the 148-byte record */
KTSCAN_API int32_t KTSCAN_CALL _GetScannerAbilityEx(ScannerAbilityEx* ability);
KTSCAN_API int32_t KTSCAN_CALL GetADFStatus(uint32_t ignored);          /* no document feeder: returns 1 */
KTSCAN_API int32_t KTSCAN_CALL _GetADFStatus(uint32_t ignored);
KTSCAN_API int32_t KTSCAN_CALL GetADFMode(uint8_t* mode);               /* stores 0 */
KTSCAN_API int32_t KTSCAN_CALL DoPaperFeed(void);                       /* nothing to feed: returns 1 */
KTSCAN_API int32_t KTSCAN_CALL _DoPaperFeed(void);
KTSCAN_API int32_t KTSCAN_CALL GetEOPStatus(void);                      /* returns 1 */
KTSCAN_API int32_t KTSCAN_CALL _GetEOPStatus(void);
KTSCAN_API int32_t KTSCAN_CALL GetEOPStatusEx(uint8_t* status);         /* stores 1 */
KTSCAN_API int32_t KTSCAN_CALL _GetEOPStatusEx(uint8_t* status);
KTSCAN_API int32_t KTSCAN_CALL SetSpeedMode(uint8_t ignored);           /* single speed: returns 1 */
KTSCAN_API int32_t KTSCAN_CALL _SetSpeedMode(uint8_t ignored);
KTSCAN_API int32_t KTSCAN_CALL SlowDownScanSpeed(void);                 /* returns 1 */
KTSCAN_API int32_t KTSCAN_CALL _SlowDownScanSpeed(void);
KTSCAN_API int32_t KTSCAN_CALL SpeedUpScanSpeed(void);                  /* returns 1 */
KTSCAN_API int32_t KTSCAN_CALL _SpeedUpScanSpeed(void);
KTSCAN_API int32_t KTSCAN_CALL SetPrintPortMode(uint8_t ignored);       /* no print port: returns 1 */
KTSCAN_API int32_t KTSCAN_CALL _SetPrintPortMode(uint8_t ignored);
KTSCAN_API int32_t KTSCAN_CALL GetTPUMode(uint8_t* mode);               /* no transparency unit: stores 0 */
KTSCAN_API int32_t KTSCAN_CALL SetTPUMode(uint32_t ignored);            /* returns 1 */
KTSCAN_API int32_t KTSCAN_CALL _SetTPUMode(uint32_t ignored);

/* ---- lamps ---- */
KTSCAN_API int32_t KTSCAN_CALL LampOn(void);                            /* does nothing, returns 1 */
KTSCAN_API int32_t KTSCAN_CALL _LampOn(void);
KTSCAN_API int32_t KTSCAN_CALL LampOff(void);                           /* does nothing, returns 1 */
KTSCAN_API int32_t KTSCAN_CALL _LampOff(void);
KTSCAN_API int32_t KTSCAN_CALL FlatbedTransLightSwitch(uint8_t ignored); /* does nothing, returns 1 */
KTSCAN_API int32_t KTSCAN_CALL _FlatbedTransLightSwitch(uint8_t ignored);
/* Lights on. Selector 1, 2, 3: that light only (channel 0, 1, 2); any other value: all three. */
KTSCAN_API int32_t KTSCAN_CALL LampOnEx(uint8_t selector, uint16_t ignored);
KTSCAN_API int32_t KTSCAN_CALL _LampOnEx(uint8_t selector, uint16_t ignored);
KTSCAN_API int32_t KTSCAN_CALL LampOffEx(uint8_t selector, uint16_t ignored); /* the same lights off */
KTSCAN_API int32_t KTSCAN_CALL _LampOffEx(uint8_t selector, uint16_t ignored);
/* Kinds 4 and 8 name the two records; other kinds do nothing. */
KTSCAN_API int32_t KTSCAN_CALL ReadLampOnOffData(uint8_t kind, LampOnOffData* data);
KTSCAN_API int32_t KTSCAN_CALL _ReadLampOnOffData(uint8_t kind, LampOnOffData* data);
KTSCAN_API int32_t KTSCAN_CALL WriteLampOnOffData(uint8_t kind, const LampOnOffData* data); /* kept as given */
KTSCAN_API int32_t KTSCAN_CALL _WriteLampOnOffData(uint8_t kind, const LampOnOffData* data);

/* ---- push buttons (refused with ErrBusy while any call runs or a scan is open) ---- */
KTSCAN_API int32_t KTSCAN_CALL InitialButton(ButtonInfo* info);
KTSCAN_API int32_t KTSCAN_CALL _InitialButton(ButtonInfo* info);
/* Reports at most one press, none within two seconds of this process's last report. */
KTSCAN_API int32_t KTSCAN_CALL ReadPushButton(ButtonReport* report);
KTSCAN_API int32_t KTSCAN_CALL _ReadPushButton(ButtonReport* report);
KTSCAN_API int32_t KTSCAN_CALL CheckPushButton(uint32_t ignored);       /* does nothing, returns 1 */
KTSCAN_API int32_t KTSCAN_CALL _CheckPushButton(uint32_t ignored);
KTSCAN_API int32_t KTSCAN_CALL ResetPushButton(void);                   /* does nothing, returns 1 */
KTSCAN_API int32_t KTSCAN_CALL _ResetPushButton(void);

/* ---- scan parameters ---- */
KTSCAN_API int32_t KTSCAN_CALL ResetScanner(ScanParameter* record);     /* fills the defaults */
KTSCAN_API int32_t KTSCAN_CALL _ResetScanner(ScanParameter* record);
KTSCAN_API int32_t KTSCAN_CALL ResetScannerParameter(ScanParameter* record); /* same as ResetScanner */
KTSCAN_API int32_t KTSCAN_CALL _ResetScannerParameter(ScanParameter* record);
/* Checks and programs the scan; on success the scan stays open until StopScan. */
KTSCAN_API int32_t KTSCAN_CALL SetScanParameter(const ScanParameter* record);
KTSCAN_API int32_t KTSCAN_CALL _SetScanParameter(const ScanParameter* record);
KTSCAN_API int32_t KTSCAN_CALL GetScanParameter(ScanParameter* record); /* the last accepted or reset record */
/* Caps the scan buffer; call after SetScanParameter, which resets it. */
KTSCAN_API int32_t KTSCAN_CALL SetScanBlockSizes(uint32_t size);
KTSCAN_API int32_t KTSCAN_CALL _SetScanBlockSizes(uint32_t size);
KTSCAN_API int32_t KTSCAN_CALL GetDataStatus(DataStatus* status); /* the size of the accepted scan */

/* ---- scanning ---- */
/* The next `count` bytes of the image (a stream of DataStatus.LineBytes-byte lines); any count
 * per call. Fails with ErrBusy when this process has no running scan; after a failure of the
 * scan (its code in LastError) it refuses further reads until StopScan. `reserved` is ignored. */
KTSCAN_API int32_t KTSCAN_CALL ReadScan(uint32_t reserved, uint8_t* buffer, uint32_t count);
KTSCAN_API int32_t KTSCAN_CALL _ReadScan(uint32_t reserved, uint8_t* buffer, uint32_t count);
/* Ends the scan this process opened: stops the reader, frees the buffers, closes the scan.
 * Returns 1 at once in a process without an open scan. */
KTSCAN_API int32_t KTSCAN_CALL StopScan(void);
KTSCAN_API int32_t KTSCAN_CALL _StopScan(void);

/* ---- scanning and calibration ---- */
/* Starts the scan that SetScanParameter opened: calibration (from the cache or measured),
 * tables into the chip, carriage to the first line; returns once data flows. */
KTSCAN_API int32_t KTSCAN_CALL StartScan(void);
KTSCAN_API int32_t KTSCAN_CALL _StartScan(void);
/* The calibration cache file's name in the temporary directory (InitializeScanner builds the
 * path); a host shows the cache by it. */
#define KTSCAN_CACHE_FILE_NAME "R415VA.shd"
/* Rebuilds the whole calibration cache; the three arguments are ignored. */
KTSCAN_API int32_t KTSCAN_CALL DoCalibration(uint8_t a, uint8_t b, uint8_t c);
KTSCAN_API int32_t KTSCAN_CALL _DoCalibration(uint8_t a, uint8_t b, uint8_t c);

/* ---- gamma and calibration data ---- */
/* Replaces one tone table (channel 1..3, other values table 2) from a table of 16-bit entries;
 * a length below 8192 bytes is refused with ErrBadParameter. Used from the next scan on. */
KTSCAN_API int32_t KTSCAN_CALL SetGammaTable(const uint8_t* table, uint8_t channel, uint32_t length);
KTSCAN_API int32_t KTSCAN_CALL _SetGammaTable(const uint8_t* table, uint8_t channel, uint32_t length);
/* Status of the calibration cache: 0 complete, 1 calibration due (the use count was cleared),
 * 2 no usable calibration. */
KTSCAN_API int32_t KTSCAN_CALL GetCalibrationStatus(uint8_t* status);
KTSCAN_API int32_t KTSCAN_CALL _GetCalibrationStatus(uint8_t* status);
/* The full path of the calibration cache of the scanner FindScannerEx opened (each scanner has
 * its own: the first keeps KTSCAN_CACHE_FILE_NAME, the others R415VA-<16 hex digits>.shd beside
 * it), zero-terminated into path[0..size); ErrBadParameter when it does not fit. The cache that
 * GetCalibrationStatus reports and a scan uses. */
KTSCAN_API int32_t KTSCAN_CALL GetCalibrationCacheFile(char* path, uint32_t size);
/* Reads length bytes of one shading block (kind 0 dark, 1 white; channel 1..3) of the cache
 * record (current chip mode, resolution, clock); a channel above 3 or a length past the block is
 * refused with ErrBadParameter. */
KTSCAN_API int32_t KTSCAN_CALL GetShadingData(uint8_t* buffer, uint8_t kind, uint8_t channel,
                                  uint16_t resolution, uint32_t length, uint8_t clock);
/* Writes length bytes into that block, with the same arguments and bounds. */
KTSCAN_API int32_t KTSCAN_CALL SetShadingData(const uint8_t* buffer, uint8_t kind, uint8_t channel,
                                  uint16_t resolution, uint32_t length, uint8_t clock);
/* Writes the chip's gamma memory (target 0) or a host-side shading store (type 4 or 8). */
KTSCAN_API int32_t KTSCAN_CALL WriteGammaShadingTable(uint8_t type, uint8_t target, uint8_t bank,
                                          const uint8_t* data, uint16_t length, uint16_t offset);
KTSCAN_API int32_t KTSCAN_CALL _WriteGammaShadingTable(uint8_t type, uint8_t target, uint8_t bank,
                                           const uint8_t* data, uint16_t length, uint16_t offset);
/* Reads the chip's gamma memory (target 0, at most 1024 bytes) or a host-side shading store. */
KTSCAN_API int32_t KTSCAN_CALL ReadGammaShadingTable(uint8_t type, uint8_t target, uint8_t bank,
                                         uint8_t* buffer, uint16_t length, uint16_t offset);
KTSCAN_API int32_t KTSCAN_CALL _ReadGammaShadingTable(uint8_t type, uint8_t target, uint8_t bank,
                                          uint8_t* buffer, uint16_t length, uint16_t offset);
KTSCAN_API int32_t KTSCAN_CALL GetLightModulationData(void* data, uint8_t kind); /* does nothing, returns 1 */
KTSCAN_API int32_t KTSCAN_CALL SetLightModulationData(void* data, uint8_t kind); /* does nothing, returns 1 */

/* ---- diagnostics: none checks the busy guard; run them only while nothing else runs ---- */
/* Register, gamma and channel memory self-test: 0 passed, 1 registers, 2 gamma memory,
 * 3 channel memory kind 1, 4 channel memory kind 0, 1001 no memory. LastError is not touched. */
KTSCAN_API uint16_t KTSCAN_CALL PCBCheck(void);
KTSCAN_API int32_t KTSCAN_CALL SelfCheck(void);  /* the same self-test, reported as 1 / 0 with LastError */
/* Runs service test `test` (0 carriage endurance, 1 lights, 4 self-test and power-up cycle,
 * 5 signal levels, 16 fast cycle, 17/18 start/stop the chip test); c and d are ignored. */
KTSCAN_API int32_t KTSCAN_CALL TestScanner(uint8_t test, uint8_t option, uint8_t c, uint8_t d);

#endif /* KTSCAN_KTSCAN_H */
