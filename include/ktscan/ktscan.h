/* ktscan: driver for the KT-30872P USB flatbed scanner.
 *
 * Exported functions return 1 for success and 0 for failure; after a failure the code below is
 * kept in the calling process's last-error word until GetScannerStatus or GetScannerStatusEx
 * reports and clears it. Names starting with '_' are twins of the plain names: same arguments,
 * same result. Multi-byte fields of the records are little-endian. */
#ifndef KTSCAN_KTSCAN_H
#define KTSCAN_KTSCAN_H

#include <stdint.h>

#ifdef __cplusplus
#define KTSCAN_EXTERN_C extern "C"
#else
#define KTSCAN_EXTERN_C
#endif
#define KTSCAN_API KTSCAN_EXTERN_C __attribute__((visibility("default")))

#ifdef __cplusplus
#define KTSCAN_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define KTSCAN_STATIC_ASSERT(c, m) _Static_assert(c, m)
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
#ifdef __cplusplus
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

/* ---- module entry and driver frame ---- */
/* Loader entry: reason 1 process attach, 0 detach, 2/3 thread attach/detach; 0 for a null instance. */
KTSCAN_API int32_t DllMain(void* instance, uint32_t reason, void* reserved);
KTSCAN_API int32_t InitializeDriver(void);                 /* does nothing, returns 1 */
KTSCAN_API int32_t _InitializeDriver(void);
KTSCAN_API int32_t TerminateDriver(void);                  /* sets the chip's idle bits */
KTSCAN_API int32_t _TerminateDriver(void);
KTSCAN_API int32_t ChooseScanner(void);                    /* does nothing, returns 1 */
KTSCAN_API int32_t _ChooseScanner(uint32_t ignored);
KTSCAN_API int32_t FindScannerEx(const char* path);        /* opens the scanner's device path */
KTSCAN_API int32_t GetScannerStatus(uint8_t* status);      /* reports and clears the last error (low byte) */
KTSCAN_API int32_t _GetScannerStatus(uint8_t* status);
/* Stores 0 in a, b, c and the whole last error in code, then clears it. */
KTSCAN_API int32_t GetScannerStatusEx(uint8_t* a, uint8_t* b, uint8_t* c, uint32_t* code);
KTSCAN_API int32_t _GetScannerStatusEx(uint8_t* a, uint8_t* b, uint8_t* c, uint32_t* code);
KTSCAN_API int32_t ReadRegister(uint8_t reg, uint8_t* value);   /* reads one chip register */
KTSCAN_API int32_t WriteRegister(uint8_t reg, uint8_t value);   /* writes one chip register */

/* ---- information and fixed status queries ---- */
KTSCAN_API int32_t GetScannerAbility(ScannerAbility* ability);       /* fills the 44-byte record */
KTSCAN_API int32_t _GetScannerAbility(ScannerAbility* ability);
KTSCAN_API int32_t GetScannerAbilityEx(ScannerAbilityEx* ability);   /* fills the 148-byte record */
KTSCAN_API int32_t _GetScannerAbilityEx(ScannerAbilityEx* ability);
KTSCAN_API int32_t GetADFStatus(uint32_t ignored);          /* no document feeder: returns 1 */
KTSCAN_API int32_t _GetADFStatus(uint32_t ignored);
KTSCAN_API int32_t GetADFMode(uint8_t* mode);               /* stores 0 */
KTSCAN_API int32_t DoPaperFeed(void);                       /* nothing to feed: returns 1 */
KTSCAN_API int32_t _DoPaperFeed(void);
KTSCAN_API int32_t GetEOPStatus(void);                      /* returns 1 */
KTSCAN_API int32_t _GetEOPStatus(void);
KTSCAN_API int32_t GetEOPStatusEx(uint8_t* status);         /* stores 1 */
KTSCAN_API int32_t _GetEOPStatusEx(uint8_t* status);
KTSCAN_API int32_t SetSpeedMode(uint8_t ignored);           /* single speed: returns 1 */
KTSCAN_API int32_t _SetSpeedMode(uint8_t ignored);
KTSCAN_API int32_t SlowDownScanSpeed(void);                 /* returns 1 */
KTSCAN_API int32_t _SlowDownScanSpeed(void);
KTSCAN_API int32_t SpeedUpScanSpeed(void);                  /* returns 1 */
KTSCAN_API int32_t _SpeedUpScanSpeed(void);
KTSCAN_API int32_t SetPrintPortMode(uint8_t ignored);       /* no print port: returns 1 */
KTSCAN_API int32_t _SetPrintPortMode(uint8_t ignored);
KTSCAN_API int32_t GetTPUMode(uint8_t* mode);               /* no transparency unit: stores 0 */
KTSCAN_API int32_t SetTPUMode(uint32_t ignored);            /* returns 1 */
KTSCAN_API int32_t _SetTPUMode(uint32_t ignored);

#endif /* KTSCAN_KTSCAN_H */
