// Where an image goes, on Windows. A file is written under a temporary name beside it (made
// with CREATE_NEW, so nothing else is ever overwritten) and given its name at the end with
// MoveFileExA(MOVEFILE_REPLACE_EXISTING); on failure the temporary file is deleted. Standard
// output and devices (\\.\ names, NUL, CON, ...) are written directly, in binary mode.
#include "output_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "output_file_system.h"
#include "win32/system_message.h"

namespace ktscan_cli {
namespace {

// Room in a file name for "." before and ".XXXXXX" after the name's start.
constexpr size_t kMaxTempBase = 200;

size_t BaseStart(const std::string& path) {
    const size_t sep = path.find_last_of("\\/:");
    return sep == std::string::npos ? 0 : sep + 1;
}

// A name the system takes for a device rather than a file: \\.\NAME, or a reserved DOS name
// (with any extension) in any directory.
bool IsDeviceName(const std::string& path) {
    if (path.rfind("\\\\.\\", 0) == 0 || path.rfind("//./", 0) == 0) return true;
    std::string base = path.substr(BaseStart(path));
    base = base.substr(0, base.find('.'));
    for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (base == "NUL" || base == "CON" || base == "PRN" || base == "AUX") return true;
    return base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) &&
           base[3] >= '1' && base[3] <= '9';
}

FILE* StreamOf(HANDLE h) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    FILE* f = _fdopen(fd, "wb");
    if (!f) _close(fd);
    return f;
}

}  // namespace

std::string SystemReason(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + SystemMessage(GetLastError());
}

bool RenameOver(const std::string& from, const std::string& to) {
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

void RemoveFile(const std::string& path) { DeleteFileA(path.c_str()); }

std::string TemporaryPattern(const std::string& target) {
    const size_t start = BaseStart(target);
    return target.substr(0, start) + "." + target.substr(start, kMaxTempBase) + ".XXXXXX";
}

bool OutputFile::Open(const std::string& path, std::string* error, bool (*)()) {
    path_ = path;
    if (path.empty()) {
        _setmode(_fileno(stdout), _O_BINARY);  // no CR before every LF byte of the image
        stream_ = stdout;
        direct_ = true;
        return true;
    }
    if (IsDeviceName(path)) return OpenDirect(path, error, nullptr);
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            *error = "cannot write the image to " + path + ": it is a directory";
            return false;
        }
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            *error = "cannot write the image to " + path +
                     ": it is a link (reparse point); give the name of its target";
            return false;
        }
    }
    return OpenBeside(path, error);
}

// A device opens at once (a pipe's server end is already there), so there is no wait to cut
// short.
bool OutputFile::OpenDirect(const std::string& target, std::string* error, bool (*)()) {
    HANDLE h = CreateFileA(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = SystemReason("cannot open", path_);
        return false;
    }
    stream_ = StreamOf(h);
    if (!stream_) {
        *error = "cannot write " + path_;
        return false;
    }
    direct_ = true;
    target_ = target;
    return true;
}
bool OutputFile::OpenBeside(const std::string& target, std::string* error) {
    const std::string pattern = TemporaryPattern(target);
    const std::string stem = pattern.substr(0, pattern.size() - 6);
    HANDLE h = INVALID_HANDLE_VALUE;
    std::string name;
    for (unsigned n = 0; n < 1000 && h == INVALID_HANDLE_VALUE; ++n) {
        char suffix[8];
        std::snprintf(suffix, sizeof suffix, "%06lu",
                      (GetTickCount() * 7919ul + GetCurrentProcessId() * 31ul + n) % 1000000ul);
        name = stem + suffix;
        h = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS &&
            GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    if (h == INVALID_HANDLE_VALUE) {
        *error = SystemReason("cannot create", path_);
        return false;
    }
    temp_ = name;
    target_ = target;
    stream_ = StreamOf(h);
    if (!stream_) {
        *error = "cannot write " + path_;
        Discard();
        return false;
    }
    return true;
}

// Windows files are always created under their hidden name.
bool OutputFile::NameFinishedFile(FILE*, std::string*) { return true; }

}  // namespace ktscan_cli
