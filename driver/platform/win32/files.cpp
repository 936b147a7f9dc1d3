// The calibration cache file on Windows: opened without sharing (share mode 0), so a second open
// anywhere fails with a sharing violation instead of waiting. A name that is a reparse point
// (a link someone planted) is never followed: it is refused, or removed when the file is made
// anew.
#include "platform/files.h"

#include <windows.h>
#undef DeleteFile

#include <atomic>
#include <cerrno>  // kt::platform::DeleteFile, not the Win32 macro
#include <string>

namespace kt::platform {
namespace {

static_assert(sizeof(HANDLE) == sizeof(int), "the 32-bit module keeps its handle in an int");

std::atomic<uint64_t> g_operations{0};
std::atomic<uint64_t> g_fail_at{0};

// Counts one file operation; true when the test hook makes this one fail.
bool Injected() {
    const uint64_t n = g_operations.fetch_add(1, std::memory_order_relaxed) + 1;
    return n == g_fail_at.load(std::memory_order_relaxed);
}

// The driver's paths are UTF-8 (TempDirectory): widened for the wide-character APIs, which
// reach every name. Empty for a path that is no valid UTF-8 (nothing is then opened).
std::wstring Wide(const char* path) {
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide.data(), n) != n)
        return {};
    wide.pop_back();  // the terminator the conversion counted
    return wide;
}

// The errno-style reason of the last Win32 failure, for the caller's message.
int ReasonOf(DWORD error) {
    switch (error) {
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EBUSY;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case ERROR_PATH_NOT_FOUND:
        case ERROR_FILE_NOT_FOUND:
            return ENOENT;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        default:
            return EIO;
    }
}

HANDLE ToHandle(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }
int FromHandle(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }

constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;

// A regular file reached without a link, or INVALID_HANDLE_VALUE after closing it.
HANDLE Checked(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (h != INVALID_HANDLE_VALUE &&
        (!GetFileInformationByHandle(h, &info) ||
         (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
             0)) {
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

bool Seek(HANDLE h, uint64_t offset) {
    LONG high = static_cast<LONG>(offset >> 32);
    DWORD low = SetFilePointer(h, static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN);
    return !(low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
}

}  // namespace

File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        Close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void File::Close() {
    if (fd_ >= 0) CloseHandle(ToHandle(fd_));
    fd_ = -1;
}

bool File::ReadAt(uint64_t offset, void* buffer, size_t length) {
    if (fd_ < 0 || Injected() || !Seek(ToHandle(fd_), offset)) return false;
    auto* p = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        DWORD n = 0;
        DWORD want = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
        if (!ReadFile(ToHandle(fd_), p, want, &n, nullptr) || n == 0) return false;
        p += n;
        length -= n;
    }
    return true;
}

bool File::WriteAt(uint64_t offset, const void* data, size_t length) {
    if (fd_ < 0 || Injected() || !Seek(ToHandle(fd_), offset)) return false;
    const auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        DWORD n = 0;
        DWORD want = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
        if (!WriteFile(ToHandle(fd_), p, want, &n, nullptr) || n == 0) return false;
        p += n;
        length -= n;
    }
    return true;
}

int64_t File::Size() {
    LARGE_INTEGER size{};
    if (fd_ < 0 || Injected() || !GetFileSizeEx(ToHandle(fd_), &size)) return -1;
    return size.QuadPart;
}

bool OpenExisting(const char* path, File& out) {
    out.Close();
    if (path == nullptr || path[0] == 0 || Injected()) return false;
    const std::wstring name = Wide(path);
    if (name.empty()) return false;
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           kFlags, nullptr);
    h = Checked(h);
    if (h == INVALID_HANDLE_VALUE) return false;
    out.fd_ = FromHandle(h);
    return true;
}

bool CreateReplacing(const char* path, File& out, int* error) {
    int ignored = 0;
    int& why = error != nullptr ? *error : ignored;
    out.Close();
    why = ENOENT;
    if (path == nullptr || path[0] == 0) return false;
    why = EIO;
    if (Injected()) return false;
    // Remove whatever has the name (a link itself, never its target); a file someone holds open
    // without sharing cannot be removed, and the exclusive create below then fails.
    const std::wstring name = Wide(path);
    if (name.empty()) {
        why = ENOENT;
        return false;
    }
    DeleteFileW(name.c_str());
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           kFlags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = ReasonOf(GetLastError());
        return false;
    }
    h = Checked(h);
    if (h == INVALID_HANDLE_VALUE) {
        why = EBUSY;
        return false;
    }
    out.fd_ = FromHandle(h);
    why = 0;
    return true;
}

bool CreateNew(const char* path, File& out, int* error) {
    int ignored = 0;
    int& why = error != nullptr ? *error : ignored;
    out.Close();
    why = ENOENT;
    if (path == nullptr || path[0] == 0) return false;
    why = EIO;
    if (Injected()) return false;
    HANDLE h =
        CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, kFlags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = ReasonOf(GetLastError());
        return false;
    }
    h = Checked(h);
    if (h == INVALID_HANDLE_VALUE) {
        why = EBUSY;
        return false;
    }
    out.fd_ = FromHandle(h);
    why = 0;
    return true;
}

bool DeleteFile(const char* path) {
    if (path == nullptr || path[0] == 0 || Injected()) return false;
    const std::wstring name = Wide(path);
    return !name.empty() && DeleteFileW(name.c_str()) != 0;
}

void FailFileOperationAfter(uint64_t n) {
    g_fail_at.store(n == 0 ? 0 : g_operations.load() + n, std::memory_order_relaxed);
}

uint64_t FileOperationCount() { return g_operations.load(std::memory_order_relaxed); }

}  // namespace kt::platform
