// The calibration cache on Windows: the driver keeps it in the user's temporary directory
// (GetTempPathA, which follows TMP, then TEMP, then the profile).
#include "cache_location.h"

#include <windows.h>

#include "ktscan/ktscan.h"
#include "private_dir.h"
#include "win32/system_message.h"

namespace ktscan_cli {
std::string CacheDirectory() { return BaseTempDir(); }

std::string CacheFilePath() { return CacheDirectory() + "\\" KTSCAN_CACHE_FILE_NAME; }

// The driver asks GetTempPathA, which looks at TMP first: a directory of its own under the
// temporary directory.
bool UseSimulationCacheDir(std::string* error) {
    const std::string dir = BaseTempDir() + "\\ktscan-sim";
    if (!EnsurePrivateDir(dir, error)) return false;
    if (!SetEnvironmentVariableA("TMP", dir.c_str())) {
        *error = "cannot set TMP to " + dir + ": " + SystemMessage(GetLastError());
        return false;
    }
    return true;
}

bool ClaimSimulationCache(const std::string& socket, std::string* error) {
    const std::string owner = CacheDirectory() + "\\R415VA.owner";
    const std::string text = "path:" + socket + "\n";
    HANDLE h = CreateFileA(owner.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD done = 0;
    const bool written =
        h != INVALID_HANDLE_VALUE &&
        WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr) &&
        done == text.size();
    const DWORD why = GetLastError();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!written) *error = "cannot write " + owner + ": " + SystemMessage(why);
    return written;
}

bool CacheFileSize(const std::string& path, long long* bytes) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return false;
    *bytes = (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

std::string CacheProblem(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "it is a directory";
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
            return "it is a link (reparse point), which the driver does not follow";
        if (attributes & FILE_ATTRIBUTE_READONLY) return "it is read-only";
        return "";
    }
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return SystemMessage(code);
    const std::string dir = path.substr(0, path.find_last_of("\\/"));
    const DWORD dir_attributes = GetFileAttributesA(dir.c_str());
    if (dir_attributes == INVALID_FILE_ATTRIBUTES)
        return "the directory " + dir + " cannot be reached: " + SystemMessage(GetLastError());
    if (!(dir_attributes & FILE_ATTRIBUTE_DIRECTORY)) return dir + " is not a directory";
    return "";
}

}  // namespace ktscan_cli
