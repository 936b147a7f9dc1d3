#include "shared_section.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "temp_dir.h"

namespace kt::platform {
namespace {

// Where a section lives: a POSIX shared-memory object, or a file of that name in this user's
// private directory when /dev/shm cannot hold it (full, read-only, or a name taken by others).
enum class Place : uint8_t { SharedMemory, PrivateDirectory };

struct Object {
    Place place = Place::SharedMemory;
    std::string path;    // the shm name ("/ktscan-...") or the file's full path
    std::string device;  // the scanner's device name; empty for the module's own section
};

struct Mapping {
    Object object;
    std::string tag;  // the tag it was attached under (test clean-up)
    void* base;
    size_t size;
    dev_t dev;  // the object it maps: a name removed and made again is another object
    ino_t ino;
};

// Constant-initialised: the library's load-time constructor attaches before dynamic
// initialisation of this file would run, which would then wipe what the attach stored.
constinit std::mutex g_mutex;
constinit bool g_per_device = true;
// Every section this process has mapped and not unmapped yet: a section left stays mapped
// until UnmapLeftSections (another thread may still be finishing with it).
constinit std::vector<Mapping> g_mappings;
// The strings are reached through a function-local static, initialised on first use, so
// the load-time attach finds them ready whatever the order of initialisation.
struct SectionNames {
    std::string tag;   // empty: derive from the module path
    std::string name;  // the attached section's name (its hash name, whatever its place)
    Object object;     // the attached section's object
    void* base = nullptr;
};
SectionNames& Names() {
    static SectionNames names;
    return names;
}
constinit int g_fd = -1;  // holds its shared lock while attached
constinit bool g_told_fallback = false;
constinit bool g_told_refusal = false;

// Whether a section stays in place once no process uses it: a scanner's section does when the
// process leaving it said its state is worth keeping (KeepSectionWhenLeft) and the scanner is
// there (a device name that is no file, such as a USB name, or a node that still exists), so
// that the next process finds the scanner's state and can skip the power-up when the chip says
// it is still valid. One per scanner, never one per run: a section of a node that has gone (a
// daemon's socket, an embedded run's) is removed by its last process, as is the module's own.
constinit bool g_keep_when_left = false;
bool SectionOutlivesItsProcesses(const Object& o) {
    if (o.device.empty() || !g_keep_when_left) return false;
    struct stat st {};
    return o.device.find('/') == std::string::npos || stat(o.device.c_str(), &st) == 0;
}

std::string ModulePath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&AttachSharedSection), &info) == 0 || !info.dli_fname)
        return "ktscan";
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved) == nullptr) return info.dli_fname;
    return resolved;
}

uint64_t Fnv1a(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

std::string Describe(const Object& o) {
    return o.place == Place::SharedMemory ? "/dev/shm" + o.path : o.path;
}

Object GateOf(const Object& o) { return {o.place, o.path + ".gate", o.device}; }

// Opens (creating it when `create`) an object that must belong to us alone; -1 with the reason
// in `why` otherwise.
int OpenOwned(const Object& o, bool create, std::string& why) {
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    const int fd = o.place == Place::SharedMemory ? shm_open(o.path.c_str(), flags, 0600)
                                                  : open(o.path.c_str(), flags | O_NOCTTY, 0600);
    if (fd < 0) {
        why = Describe(o) + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        why = Describe(o) + (st.st_uid != geteuid() ? " belongs to another user"
                                                    : " can be reached by other users");
        close(fd);
        return -1;
    }
    return fd;
}

void Unlink(const Object& o) {
    if (o.place == Place::SharedMemory)
        shm_unlink(o.path.c_str());
    else
        unlink(o.path.c_str());
}

// Opens and locks the gate of `o`. A gate that the last process out removed between the open
// and the lock is opened anew, so every process meets at the one gate of the name.
int LockGate(const Object& o, std::string& why) {
    const Object gate = GateOf(o);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int fd = OpenOwned(gate, true, why);
        if (fd < 0) return -1;
        struct stat st {};
        if (flock(fd, LOCK_EX) == 0 && fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
        close(fd);
    }
    why = Describe(gate) + ": removed again and again while being locked";
    return -1;
}

// A process is attached to the section `o` (it holds its lock).
bool InUse(const Object& o) {
    std::string why;
    const int fd = OpenOwned(o, false, why);
    if (fd < 0) return false;
    const bool used = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return used;
}

void* MappingOf(const Object& o, size_t size, const struct stat& st) {
    for (const Mapping& m : g_mappings)
        if (m.object.path == o.path && m.size == size && m.dev == st.st_dev && m.ino == st.st_ino)
            return m.base;
    return nullptr;
}

// Attaches the section `o`, the caller holding g_mutex and no attachment, and its gate unless
// `gate_held`. The space is reserved before the section is used (posix_fallocate): a file
// system without room is a failure here, never a SIGBUS at the first write.
bool AttachObject(const std::string& name, const Object& o, size_t size, bool gate_held,
                  void** base, bool* first, std::string& why) {
    const int gate = gate_held ? -1 : LockGate(o, why);
    if (!gate_held && gate < 0) return false;
    bool ok = false;
    const int fd = OpenOwned(o, true, why);
    if (fd >= 0) {
        struct stat st {};
        const bool sole = flock(fd, LOCK_EX | LOCK_NB) == 0;
        int reserved =
            fstat(fd, &st) == 0 ? posix_fallocate(fd, 0, static_cast<off_t>(size)) : errno;
        void* p = nullptr;
        if (reserved != 0) {
            why = Describe(o) + ": no room for " + std::to_string(size) + " bytes (" +
                  std::strerror(reserved) + ")";
        } else {
            p = MappingOf(o, size, st);
            if (p == nullptr) {
                p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (p == MAP_FAILED) {
                    why = Describe(o) + ": " + std::strerror(errno);
                    p = nullptr;
                } else {
                    g_mappings.push_back({o, Names().tag, p, size, st.st_dev, st.st_ino});
                }
            }
        }
        if (p != nullptr && flock(fd, LOCK_SH) == 0) {
            // A scanner's section keeps what its last process left: the state layer decides
            // what of it is still valid (state.cpp).
            if (sole && o.device.empty()) std::memset(p, 0, size);
            g_fd = fd;
            Names().name = name;
            Names().object = o;
            Names().base = p;
            *base = p;
            *first = sole;
            ok = true;
        } else {
            // Nothing is left behind by a section that could not be set up.
            if (sole) {
                Unlink(o);
                Unlink(GateOf(o));
            }
            close(fd);
        }
    }
    if (gate >= 0) close(gate);  // also drops the gate lock
    return ok;
}

void SayOnce(bool& told, const std::string& text) {
    if (told) return;
    told = true;
    std::fprintf(stderr, "ktscan: %s\n", text.c_str());
}

// Attaches the section `name` (a hash name, see SharedSectionName), the caller holding g_mutex
// and no attachment. Every process of this user using the name must meet in one section, or two
// of them would drive one scanner at once: the place is chosen under the gate of the private
// directory's object, which no other user can take. A section already in use there is joined;
// otherwise /dev/shm is tried, and the private directory taken when /dev/shm cannot be used.
bool AttachNamed(const std::string& name, const std::string& device, size_t size, void** base,
                 bool* first) {
    const Object shm{Place::SharedMemory, name, device};
    const std::string dir = PrivateStateDirectory();
    std::string why_private;
    Object file{Place::PrivateDirectory, dir + name, device};
    const int decision = dir.empty() ? -1 : LockGate(file, why_private);
    if (dir.empty()) why_private = "this user has no private directory for it";
    bool ok = false;
    std::string why_shm;
    if (decision >= 0 && InUse(file)) {
        ok = AttachObject(name, file, size, true, base, first, why_private);
    } else {
        ok = AttachObject(name, shm, size, false, base, first, why_shm);
        if (ok && decision >= 0) Unlink(GateOf(file));  // under its lock: nothing left there
        if (!ok && decision >= 0) {
            ok = AttachObject(name, file, size, true, base, first, why_private);
            if (ok)
                SayOnce(g_told_fallback, "the shared section " + why_shm +
                                             "; the busy guard is kept in " + file.path +
                                             " instead");
        }
    }
    if (decision >= 0) close(decision);
    if (!ok)
        SayOnce(g_told_refusal,
                "no section shared by this user's processes can be set up (" +
                    (why_shm.empty() ? why_private : why_shm + "; " + why_private) +
                    "): the scanner is not used, since another process could drive it at the "
                    "same time");
    return ok;
}

// Gives up the attachment, the caller holding g_mutex; the last process out removes the
// section and its gate (under the gate, so no process is attaching meanwhile).
void LeaveLocked() {
    if (g_fd < 0) return;
    const Object o = Names().object;
    if (!SectionOutlivesItsProcesses(o)) {
        std::string why;
        const int gate = LockGate(o, why);
        if (gate >= 0) {
            if (flock(g_fd, LOCK_EX | LOCK_NB) == 0) {
                Unlink(o);
                Unlink(GateOf(o));
            }
            close(gate);
        }
    }
    close(g_fd);
    g_fd = -1;
    g_keep_when_left = false;
    Names().name.clear();
    Names().object = Object{};
    Names().base = nullptr;
}

}  // namespace

std::string DeviceSectionKey(const char* device_path) {
    struct stat st {};
    if (stat(device_path, &st) == 0) {
        if (S_ISCHR(st.st_mode)) {
            char key[64];
            std::snprintf(key, sizeof key, "char:%llx",
                          static_cast<unsigned long long>(st.st_rdev));
            return key;
        }
        // By its resolved path, which a restarted daemon binds again (its inode is new).
        if (S_ISSOCK(st.st_mode)) {
            char resolved[PATH_MAX];
            return std::string("socket:") +
                   (realpath(device_path, resolved) != nullptr ? resolved : device_path);
        }
    }
    return std::string("name:") + device_path;
}

std::string SharedSectionName(size_t size, const std::string& device_key) {
    std::string tag;
    {
        std::lock_guard<std::mutex> l(g_mutex);
        tag = Names().tag;
    }
    if (tag.empty()) tag = ModulePath();
    std::string what = tag + "#" + std::to_string(size);
    if (!device_key.empty()) what += "#" + device_key;
    char name[96];
    std::snprintf(name, sizeof name, "/ktscan-%u-%016llx", static_cast<unsigned>(geteuid()),
                  static_cast<unsigned long long>(Fnv1a(what)));
    return name;
}

bool AttachSharedSection(size_t size, void** base, bool* first) {
    std::string name = SharedSectionName(size);
    std::lock_guard<std::mutex> l(g_mutex);
    if (g_fd >= 0) {  // already attached in this process
        *base = Names().base;
        *first = false;
        return *base != nullptr;
    }
    return AttachNamed(name, "", size, base, first);
}

bool AttachDeviceSection(size_t size, const char* device_path, void** base, bool* first) {
    bool per_device;
    {
        std::lock_guard<std::mutex> l(g_mutex);
        per_device = g_per_device;
    }
    const std::string device = per_device && device_path != nullptr ? device_path : "";
    std::string name = SharedSectionName(size, device.empty() ? "" : DeviceSectionKey(device_path));
    std::lock_guard<std::mutex> l(g_mutex);
    if (g_fd >= 0 && Names().name == name) {
        *base = Names().base;
        *first = false;
        return *base != nullptr;
    }
    // The scanner's section is set up before the current one is left, so that a failure keeps
    // this process where it was.
    const int old_fd = g_fd;
    const SectionNames old = Names();
    g_fd = -1;
    if (!AttachNamed(name, device, size, base, first)) {
        g_fd = old_fd;
        Names() = old;
        return false;
    }
    if (old_fd >= 0) {
        const int new_fd = g_fd;
        const SectionNames now = Names();
        g_fd = old_fd;
        Names() = old;
        LeaveLocked();
        g_fd = new_fd;
        Names() = now;
    }
    return true;
}

void KeepSectionWhenLeft(bool keep) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_keep_when_left = keep;
}

void DetachSharedSection() {
    std::lock_guard<std::mutex> l(g_mutex);
    LeaveLocked();
}

void UnmapLeftSections() {
    std::lock_guard<std::mutex> l(g_mutex);
    std::erase_if(g_mappings, [](const Mapping& m) {
        if (m.base == Names().base) return false;
        munmap(m.base, m.size);
        return true;
    });
}

void SetSharedSectionTag(const std::string& tag) {
    std::lock_guard<std::mutex> l(g_mutex);
    Names().tag = tag;
}

void SetSectionPerDevice(bool on) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_per_device = on;
}

void RemoveSharedSection(size_t size) {
    const std::string own = SharedSectionName(size);
    const std::string dir = PrivateStateDirectory();
    std::vector<Object> objects = {{Place::SharedMemory, own, ""}};
    if (!dir.empty()) objects.push_back({Place::PrivateDirectory, dir + own, ""});
    {
        std::lock_guard<std::mutex> l(g_mutex);
        for (const Mapping& m : g_mappings)
            if (m.tag == Names().tag && m.size == size) objects.push_back(m.object);
    }
    for (const Object& o : objects) {
        Unlink(o);
        Unlink(GateOf(o));
    }
}

}  // namespace kt::platform
