// A small scanning front end on the public scanner-access API (the SANE standard), written from
// the standard: it loads an eSCL client backend (Debian's sane-airscan) with dlopen, finds a
// scanner by name through the backend's discovery, and scans one image to a PNM file.
//   airscan_client BACKEND.so NAME MODE DPI LEFT TOP WIDTH HEIGHT OUT.pnm
// NAME: part of the device's name or model; MODE: Color, Gray or Lineart; the area in mm.
// Exit status 0 when the image was written; messages on standard error.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The types and functions of the standard that this program uses.
using SANE_Int = int;
using SANE_Word = int;
using SANE_Bool = int;
using SANE_Fixed = int;
using SANE_Status = int;
using SANE_Byte = unsigned char;
using SANE_String_Const = const char*;
using SANE_Handle = void*;
// Values fixed by the SANE standard. kEof is how a read reports that the image is complete, so the
// read loop treats it as success and not as an error.
constexpr SANE_Status kGood = 0, kEof = 5;
// SANE_Fixed carries 16 fraction bits, so 1 mm is 65536 and 25.4 mm becomes 1664614 after
// truncation.
constexpr int kFixedShift = 16;
// Compared with the type number in the backend's descriptors, so the numbering must stay as the
// standard has it.
enum ValueType { kBool = 0, kInt = 1, kFixed = 2, kString = 3, kButton = 4, kGroup = 5 };
enum Action { kGetValue = 0, kSetValue = 1 };
enum Frame { kFrameGray = 0, kFrameRgb = 1 };

// This struct and those below mirror the standard's C layout. The backend fills them or hands out
// pointers to its own, so field order and widths must not change.
struct SANE_Device {
    SANE_String_Const name, vendor, model, type;
};
struct SANE_Range {
    SANE_Word min, max, quant;
};
// constraint_type tells which member of the union is valid; 3 is the string list, which ends with
// a null pointer.
struct SANE_Option_Descriptor {
    SANE_String_Const name, title, desc;
    int type;
    int unit;
    SANE_Int size;
    SANE_Int cap;
    int constraint_type;
    union {
        const SANE_String_Const* string_list;
        const SANE_Word* word_list;
        const SANE_Range* range;
    } constraint;
};
struct SANE_Parameters {
    int format;
    SANE_Bool last_frame;
    SANE_Int bytes_per_line, pixels_per_line, lines, depth;
};
using AuthCallback = void (*)(SANE_String_Const, char*, char*);

// The backend's entry points. main binds each of them before calling the first, so no call has to
// check for a null pointer.
struct Api {
    SANE_Status (*init)(SANE_Int*, AuthCallback);
    void (*exit)();
    SANE_Status (*get_devices)(const SANE_Device***, SANE_Bool);
    SANE_Status (*open)(SANE_String_Const, SANE_Handle*);
    void (*close)(SANE_Handle);
    const SANE_Option_Descriptor* (*get_option_descriptor)(SANE_Handle, SANE_Int);
    SANE_Status (*control_option)(SANE_Handle, SANE_Int, int, void*, SANE_Int*);
    SANE_Status (*get_parameters)(SANE_Handle, SANE_Parameters*);
    SANE_Status (*start)(SANE_Handle);
    SANE_Status (*read)(SANE_Handle, SANE_Byte*, SANE_Int, SANE_Int*);
    void (*cancel)(SANE_Handle);
    SANE_String_Const (*strstatus)(SANE_Status);
};

// F is deduced from the Api member, so the symbol is cast to exactly that member's signature.
// Nothing compares it with the library's real one, so the declarations in Api have to be right.
template <typename F>
bool Bind(void* lib, const char* name, F* f) {
    *f = reinterpret_cast<F>(dlsym(lib, name));
    if (!*f) std::fprintf(stderr, "airscan_client: %s is missing\n", name);
    return *f != nullptr;
}

int Fail(const std::string& text) {
    std::fprintf(stderr, "airscan_client: %s\n", text.c_str());
    return 1;
}

// Sets the option called `name` to `value` (an integer, a length in mm, or a string).
bool SetOption(const Api& api, SANE_Handle h, const char* name, double number,
               const char* text = nullptr) {
    // Option 0 holds the number of options, so the search starts at 1 and ends at the first index
    // without a descriptor. Each call searches afresh, because setting one option may change the
    // descriptors of others.
    for (SANE_Int i = 1;; ++i) {
        const SANE_Option_Descriptor* d = api.get_option_descriptor(h, i);
        if (!d) break;
        if (!d->name || std::strcmp(d->name, name) != 0) continue;
        SANE_Int info = 0;
        SANE_Status s;
        if (d->type == kString) {
            // control_option takes a writable buffer and may store the value it really used there,
            // so the text is copied into one of the option's size. The extra byte leaves room for
            // a terminator, and longer text is cut.
            std::vector<char> v(static_cast<size_t>(d->size) + 1, 0);
            std::snprintf(v.data(), v.size(), "%s", text ? text : "");
            s = api.control_option(h, i, kSetValue, v.data(), &info);
        } else {
            // A length of 10 mm in a fixed-point option is sent as 655360; a resolution of 300 in
            // an integer option goes as 300.
            SANE_Word w = d->type == kFixed ? static_cast<SANE_Word>(number * (1 << kFixedShift))
                                            : static_cast<SANE_Word>(number);
            s = api.control_option(h, i, kSetValue, &w, &info);
        }
        if (s != kGood) {
            std::fprintf(stderr, "airscan_client: setting %s failed: %s\n", name, api.strstatus(s));
            if (d->type == kString && d->constraint_type == 3 && d->constraint.string_list)
                for (int k = 0; d->constraint.string_list[k]; ++k)
                    std::fprintf(stderr, "airscan_client: %s may be %s\n", name,
                                 d->constraint.string_list[k]);
        }
        return s == kGood;
    }
    std::fprintf(stderr, "airscan_client: the backend has no option %s\n", name);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 10) return Fail("usage: BACKEND NAME MODE DPI LEFT TOP WIDTH HEIGHT OUT.pnm");
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a scan; RTLD_LOCAL
    // keeps the backend's symbols from resolving those of libraries loaded later.
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) return Fail(std::string("dlopen: ") + dlerror());
    Api api{};
    if (!Bind(lib, "sane_init", &api.init) || !Bind(lib, "sane_exit", &api.exit) ||
        !Bind(lib, "sane_get_devices", &api.get_devices) || !Bind(lib, "sane_open", &api.open) ||
        !Bind(lib, "sane_close", &api.close) ||
        !Bind(lib, "sane_get_option_descriptor", &api.get_option_descriptor) ||
        !Bind(lib, "sane_control_option", &api.control_option) ||
        !Bind(lib, "sane_get_parameters", &api.get_parameters) ||
        !Bind(lib, "sane_start", &api.start) || !Bind(lib, "sane_read", &api.read) ||
        !Bind(lib, "sane_cancel", &api.cancel) || !Bind(lib, "sane_strstatus", &api.strstatus))
        return 1;
    const std::string want = argv[2];
    const double dpi = std::atof(argv[4]);
    const double left = std::atof(argv[5]), top = std::atof(argv[6]);
    const double width = std::atof(argv[7]), height = std::atof(argv[8]);

    SANE_Int version = 0;
    if (api.init(&version, nullptr) != kGood) return Fail("sane_init failed");
    const SANE_Device** devices = nullptr;
    std::string name;
    // The 0 asks for more than locally attached devices; a network scanner would be left out
    // otherwise.
    if (api.get_devices(&devices, 0) == kGood && devices)
        for (int i = 0; devices[i]; ++i) {
            std::fprintf(stderr, "airscan_client: found %s (%s %s)\n", devices[i]->name,
                         devices[i]->vendor, devices[i]->model);
            // The first match wins and the comparison is case-sensitive. The loop goes on so that
            // the log lists every device found. The name is copied, as the list belongs to the
            // backend.
            if (name.empty() && (std::strstr(devices[i]->name, want.c_str()) ||
                                 std::strstr(devices[i]->model, want.c_str())))
                name = devices[i]->name;
        }
    if (name.empty()) return Fail("no scanner named " + want + " was discovered");
    SANE_Handle h = nullptr;
    SANE_Status s = api.open(name.c_str(), &h);
    if (s != kGood) return Fail(std::string("sane_open: ") + api.strstatus(s));
    // The chain stops at the first option that fails. The standard wants corners, not a size: left
    // 10 and width 50 give a br-x of 60.
    bool ok = SetOption(api, h, "mode", 0, argv[3]) && SetOption(api, h, "resolution", dpi) &&
              SetOption(api, h, "tl-x", left) && SetOption(api, h, "tl-y", top) &&
              SetOption(api, h, "br-x", left + width) && SetOption(api, h, "br-y", top + height);
    if (!ok) return Fail("the options could not be set");
    s = api.start(h);
    if (s != kGood) return Fail(std::string("sane_start: ") + api.strstatus(s));
    // Asked for after the start, since before it the standard promises only an estimate.
    SANE_Parameters p{};
    s = api.get_parameters(h, &p);
    if (s != kGood) return Fail(std::string("sane_get_parameters: ") + api.strstatus(s));
    std::vector<SANE_Byte> image;
    std::vector<SANE_Byte> buffer(65536);
    // A read may return fewer bytes than the buffer holds and may end inside a row, so the pieces
    // are joined first and split into rows later.
    for (;;) {
        SANE_Int n = 0;
        s = api.read(h, buffer.data(), static_cast<SANE_Int>(buffer.size()), &n);
        if (s == kEof) break;
        if (s != kGood) return Fail(std::string("sane_read: ") + api.strstatus(s));
        image.insert(image.end(), buffer.begin(), buffer.begin() + n);
    }
    // Closing order matters: the handle goes before the backend is shut down. The image and p are
    // this program's own copies and stay valid afterwards.
    api.cancel(h);
    api.close(h);
    api.exit();
    // Counted from the data received, because a backend may report -1 lines when the height is not
    // known in advance. With 1800 bytes per line, 540000 bytes make 300 lines; an incomplete last
    // row is dropped.
    const int lines = static_cast<int>(image.size() / static_cast<size_t>(p.bytes_per_line));
    // PNM: P6 colour, P5 gray, P4 one bit (1 = black, as the standard has it too).
    const char* magic = p.format == kFrameRgb ? "P6" : p.depth == 1 ? "P4" : "P5";
    FILE* out = std::fopen(argv[9], "wb");
    if (!out) return Fail(std::string("cannot write ") + argv[9]);
    std::fprintf(out, "%s\n%d %d\n", magic, p.pixels_per_line, lines);
    // The largest sample value, which P5 and P6 headers need and P4 does not have.
    if (p.depth != 1) std::fprintf(out, "255\n");
    // bytes_per_line may include padding that PNM does not allow, so it only locates the row, and
    // the length written comes from the pixels: 601 one-bit pixels take 76 bytes, 601 colour
    // pixels 1803.
    for (int y = 0; y < lines; ++y)
        std::fwrite(&image[static_cast<size_t>(y) * p.bytes_per_line], 1,
                    p.format == kFrameRgb ? size_t(p.pixels_per_line) * 3
                    : p.depth == 1        ? size_t(p.pixels_per_line + 7) / 8
                                          : size_t(p.pixels_per_line),
                    out);
    std::fclose(out);
    std::fprintf(stderr, "airscan_client: %d x %d, depth %d, %s\n", p.pixels_per_line, lines,
                 p.depth, p.format == kFrameRgb ? "RGB" : "gray");
    return 0;
}
