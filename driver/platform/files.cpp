#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kt::platform {
namespace {

std::atomic<uint64_t> g_operations{0};
std::atomic<uint64_t> g_fail_at{0};

// Counts one file operation; true when the test hook makes this one fail.
bool Injected() {
    const uint64_t n = g_operations.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n != g_fail_at.load(std::memory_order_relaxed)) return false;
    errno = EIO;
    return true;
}

// Checks what was opened on the descriptor itself (no race with the name) and takes the lock;
// returns the descriptor, or -1 after closing it.
int Checked(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the name is a regular file that someone holds open without sharing: it is then
// neither replaced nor removed under its holder.
bool HeldElsewhere(const char* path) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool held = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return held;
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
    if (fd_ >= 0) close(fd_);  // closing the last descriptor drops the lock
    fd_ = -1;
}

bool File::ReadAt(uint64_t offset, void* buffer, size_t length) {
    if (Injected()) return false;
    auto* p = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        ssize_t n = pread(fd_, p, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return fd_ >= 0;
}

bool File::WriteAt(uint64_t offset, const void* data, size_t length) {
    if (Injected()) return false;
    const auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        ssize_t n = pwrite(fd_, p, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return fd_ >= 0;
}

int64_t File::Size() {
    struct stat st {};
    if (Injected() || fd_ < 0 || fstat(fd_, &st) != 0) return -1;
    return st.st_size;
}

bool OpenExisting(const char* path, File& out) {
    out.Close();
    if (path == nullptr || path[0] == 0 || Injected()) return false;
    // O_NONBLOCK keeps a planted FIFO from blocking the open; fstat then refuses it.
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    out.fd_ = Checked(fd);
    return out.fd_ >= 0;
}

bool CreateReplacing(const char* path, File& out, int* error) {
    int ignored = 0;
    int& why = error != nullptr ? *error : ignored;
    out.Close();
    why = ENOENT;
    if (path == nullptr || path[0] == 0) return false;
    why = EIO;
    if (Injected()) return false;
    why = EBUSY;
    if (HeldElsewhere(path)) return false;
    if (unlink(path) != 0 && errno != ENOENT) {
        why = errno;
        return false;
    }
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {  // a missing or closed directory, or someone took the name meanwhile
        why = errno;
        return false;
    }
    out.fd_ = Checked(fd);
    why = out.fd_ >= 0 ? 0 : EBUSY;
    return out.fd_ >= 0;
}

bool CreateNew(const char* path, File& out, int* error) {
    int ignored = 0;
    int& why = error != nullptr ? *error : ignored;
    out.Close();
    why = ENOENT;
    if (path == nullptr || path[0] == 0) return false;
    why = EIO;
    if (Injected()) return false;
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = errno;
        return false;
    }
    out.fd_ = Checked(fd);
    why = out.fd_ >= 0 ? 0 : EBUSY;
    return out.fd_ >= 0;
}

bool DeleteFile(const char* path) {
    if (path == nullptr || path[0] == 0 || Injected() || HeldElsewhere(path)) return false;
    return unlink(path) == 0;
}

void FailFileOperationAfter(uint64_t n) {
    g_fail_at.store(n == 0 ? 0 : g_operations.load() + n, std::memory_order_relaxed);
}

uint64_t FileOperationCount() { return g_operations.load(std::memory_order_relaxed); }

}  // namespace kt::platform
