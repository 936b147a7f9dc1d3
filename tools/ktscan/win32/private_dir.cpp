// Directories of the tool on Windows: under the user's temporary directory (GetTempPathA),
// which lies in the user's profile; a directory is used only when it is one and not a link.
#include "private_dir.h"

#include <windows.h>

namespace ktscan_cli {

std::string BaseTempDir() {
    char path[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathA(sizeof path, path);
    // GetTempPathA gives 0 on failure and the size it needs when the buffer is too small, so both
    // cases fall back to the current directory.
    std::string base = (n > 0 && n < sizeof path) ? std::string(path, n) : std::string(".");
    while (base.size() > 3 && (base.back() == '\\' || base.back() == '/')) base.pop_back();
    return base;
}

bool EnsurePrivateDir(const std::string& path, std::string* error) {
    if (!CreateDirectoryA(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        *error = "cannot create " + path + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    // An existing name passes the step above whatever it is, so its attributes decide whether it
    // is a directory.
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *error = path + " is not a directory";
        return false;
    }
    // A junction or directory link carries the directory flag too, so the test above lets it
    // through.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        *error = path + " is a link (reparse point); refusing to use it";
        return false;
    }
    return true;
}

ScratchDir::~ScratchDir() {
    if (path_.empty()) return;
    // RemoveDirectoryA removes only an empty directory, so the entry must go first; with any other
    // file inside, the directory stays.
    if (!entry_.empty()) DeleteFileA((path_ + "\\" + entry_).c_str());
    RemoveDirectoryA(path_.c_str());
}

// A directory that already exists is never taken over, unlike in EnsurePrivateDir: the next number
// is tried, and any other error ends the search at once.
bool ScratchDir::Create(const std::string& base, std::string* error) {
    for (unsigned n = 0; n < 100; ++n) {
        const std::string path = base + "\\ktscan-" + std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(GetTickCount() + n);
        if (CreateDirectoryA(path.c_str(), nullptr)) {
            path_ = path;
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    *error = "cannot create a private directory in " + base;
    return false;
}

}  // namespace ktscan_cli
