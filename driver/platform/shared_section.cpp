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

namespace kt::platform {
namespace {

std::mutex g_mutex;
std::string g_tag;  // empty: derive from the module path
void* g_base = nullptr;
size_t g_size = 0;
int g_fd = -1;  // holds the shared lock while attached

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

}  // namespace

std::string SharedSectionName(size_t size) {
    std::string tag;
    {
        std::lock_guard<std::mutex> l(g_mutex);
        tag = g_tag;
    }
    if (tag.empty()) tag = ModulePath();
    char name[96];
    std::snprintf(name, sizeof name, "/ktscan-%u-%016llx", static_cast<unsigned>(geteuid()),
                  static_cast<unsigned long long>(Fnv1a(tag + "#" + std::to_string(size))));
    return name;
}

bool AttachSharedSection(size_t size, void** base, bool* first) {
    std::string name = SharedSectionName(size);
    std::lock_guard<std::mutex> l(g_mutex);
    if (g_fd >= 0) {  // already attached in this process
        *base = g_base;
        *first = false;
        return true;
    }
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
            if (g_base != nullptr && g_size == size) {
                p = g_base;
            } else {
                p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (p == MAP_FAILED) p = nullptr;
            }
        }
        if (p != nullptr && flock(fd, LOCK_SH) == 0) {
            if (sole) std::memset(p, 0, size);
            g_base = p;
            g_size = size;
            g_fd = fd;
            *base = p;
            *first = sole;
            ok = true;
        }
    }
    if (!ok && fd >= 0) close(fd);
    close(gate);  // also drops the gate lock
    return ok;
}

void DetachSharedSection() {
    std::lock_guard<std::mutex> l(g_mutex);
    if (g_fd >= 0) close(g_fd);
    g_fd = -1;
}

void SetSharedSectionTag(const std::string& tag) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_tag = tag;
}

void RemoveSharedSection(size_t size) {
    std::string name = SharedSectionName(size);
    shm_unlink(name.c_str());
    shm_unlink((name + ".gate").c_str());
}

}  // namespace kt::platform
