#include "shared_section.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace kt::platform {
namespace {

struct Mapping {
    std::string name;
    std::string tag;  // the tag it was attached under (test clean-up)
    void* base;
    size_t size;
};

// Constant-initialised: the library's load-time constructor attaches before dynamic
// initialisation of this file would run, which would then wipe what the attach stored.
constinit std::mutex g_mutex;
constinit bool g_per_device = true;
// Every section this process mapped. A mapping is never undone: another thread may still
// touch the state of a section the process has left.
constinit std::vector<Mapping> g_mappings;
// The strings are reached through a function-local static, initialised on first use, so
// the load-time attach finds them ready whatever the order of initialisation.
struct SectionNames {
    std::string tag;   // empty: derive from the module path
    std::string name;  // the attached section
};
SectionNames& Names() {
    static SectionNames names;
    return names;
}
constinit int g_fd = -1;  // holds its shared lock while attached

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

// Opens (creating if needed) an object that must belong to us alone.
int OpenOwned(const std::string& name) {
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void* MappingOf(const std::string& name, size_t size) {
    for (const Mapping& m : g_mappings)
        if (m.name == name && m.size == size) return m.base;
    return nullptr;
}

std::string Tag() {
    std::lock_guard<std::mutex> l(g_mutex);
    return Names().tag;
}

// Attaches the section `name`, the caller holding g_mutex and no attachment.
bool AttachNamed(const std::string& name, size_t size, void** base, bool* first) {
    int gate = OpenOwned(name + ".gate");
    if (gate < 0) return false;
    bool ok = false;
    int fd = -1;
    if (flock(gate, LOCK_EX) == 0 && (fd = OpenOwned(name)) >= 0) {
        struct stat st {};
        bool sole = flock(fd, LOCK_EX | LOCK_NB) == 0;
        bool sized = fstat(fd, &st) == 0 &&
                     (static_cast<size_t>(st.st_size) >= size || ftruncate(fd, size) == 0);
        void* p = nullptr;
        if (sized) {
            p = MappingOf(name, size);
            if (p == nullptr) {
                p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (p == MAP_FAILED) p = nullptr;
                if (p != nullptr) g_mappings.push_back({name, Names().tag, p, size});
            }
        }
        if (p != nullptr && flock(fd, LOCK_SH) == 0) {
            if (sole) std::memset(p, 0, size);
            g_fd = fd;
            Names().name = name;
            *base = p;
            *first = sole;
            ok = true;
        }
    }
    if (!ok && fd >= 0) close(fd);
    close(gate);  // also drops the gate lock
    return ok;
}

void LeaveLocked() {
    if (g_fd >= 0) close(g_fd);
    g_fd = -1;
    Names().name.clear();
}

}  // namespace

std::string DeviceSectionKey(const char* device_path) {
    struct stat st {};
    if (stat(device_path, &st) == 0) {
        char key[64];
        if (S_ISCHR(st.st_mode)) {
            std::snprintf(key, sizeof key, "char:%llx",
                          static_cast<unsigned long long>(st.st_rdev));
            return key;
        }
        if (S_ISSOCK(st.st_mode)) {
            std::snprintf(key, sizeof key, "socket:%llx:%llx",
                          static_cast<unsigned long long>(st.st_dev),
                          static_cast<unsigned long long>(st.st_ino));
            return key;
        }
    }
    return std::string("name:") + device_path;
}

std::string SharedSectionName(size_t size, const std::string& device_key) {
    std::string tag = Tag();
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
        *base = MappingOf(Names().name, size);
        *first = false;
        return *base != nullptr;
    }
    return AttachNamed(name, size, base, first);
}

bool AttachDeviceSection(size_t size, const char* device_path, void** base, bool* first) {
    bool per_device;
    {
        std::lock_guard<std::mutex> l(g_mutex);
        per_device = g_per_device;
    }
    std::string name = SharedSectionName(
        size, per_device && device_path != nullptr ? DeviceSectionKey(device_path) : "");
    std::lock_guard<std::mutex> l(g_mutex);
    if (g_fd >= 0 && Names().name == name) {
        *base = MappingOf(name, size);
        *first = false;
        return *base != nullptr;
    }
    // The scanner's section is set up before the current one is left, so that a failure keeps
    // this process where it was.
    const int old_fd = g_fd;
    const std::string old_name = Names().name;
    g_fd = -1;
    if (!AttachNamed(name, size, base, first)) {
        g_fd = old_fd;
        Names().name = old_name;
        return false;
    }
    if (old_fd >= 0) close(old_fd);
    return true;
}

void DetachSharedSection() {
    std::lock_guard<std::mutex> l(g_mutex);
    LeaveLocked();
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
    std::vector<std::string> names = {SharedSectionName(size)};
    {
        std::lock_guard<std::mutex> l(g_mutex);
        for (const Mapping& m : g_mappings)
            if (m.tag == Names().tag && m.size == size) names.push_back(m.name);
    }
    for (const std::string& name : names) {
        shm_unlink(name.c_str());
        shm_unlink((name + ".gate").c_str());
    }
}

}  // namespace kt::platform
