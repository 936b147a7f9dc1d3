#include "temp_dir.h"

#include <cstdlib>
#include <cstring>

namespace kt::platform {

size_t TempDirectory(char* out, size_t capacity) {
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') dir = "/tmp/";
    size_t len = std::strlen(dir);
    bool slash = dir[len - 1] == '/';
    size_t total = len + (slash ? 0 : 1);
    if (out == nullptr || total + 1 > capacity) return 0;
    std::memcpy(out, dir, len);
    if (!slash) out[len] = '/';
    out[total] = '\0';
    return total;
}

}  // namespace kt::platform
