// Files of the driver's own (the calibration cache). A file is opened without sharing: an
// exclusive, non-blocking lock on the open file, so a second open anywhere fails instead of
// waiting. The cache lives in the temporary directory, which other users can write, so a file
// is only ever taken when it is a regular file of this user reached without following a link,
// and a new one is created exclusively with mode 0600.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kt::platform {

// An open, locked file; closed (and unlocked) when it goes out of scope or by Close.
class File {
  public:
    File() = default;
    ~File() { Close(); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    File& operator=(File&& o) noexcept;

    bool IsOpen() const { return fd_ >= 0; }
    void Close();

    // Exactly `length` bytes at `offset`, or false (a short read at the end of the file is a
    // failure: nothing is ever taken from past the end).
    bool ReadAt(uint64_t offset, void* buffer, size_t length);
    bool WriteAt(uint64_t offset, const void* data, size_t length);
    // The file's current size, or -1.
    int64_t Size();

  private:
    friend bool OpenExisting(const char*, File&);
    friend bool CreateReplacing(const char*, File&, int*);
    friend bool CreateNew(const char*, File&, int*);
    int fd_ = -1;
};

// Opens an existing file for reading and writing. False when it is missing, is a symbolic link
// or not a regular file, belongs to another user, or is open elsewhere.
bool OpenExisting(const char* path, File& out);
// Creates the file anew, replacing any entry of that name (a planted link is removed, never
// followed); false when the name cannot be taken over (for example another user's file in a
// sticky directory, a directory, a missing directory) or the new file cannot be locked, with
// the system's error number in *error when given (EBUSY: the file is open elsewhere).
bool CreateReplacing(const char* path, File& out, int* error = nullptr);
// Creates the file only when no entry has that name (mode 0600, locked); false otherwise, with
// the system's error number in *error when given (EEXIST: the name is taken).
bool CreateNew(const char* path, File& out, int* error = nullptr);
// Removes the directory entry (a link itself, not its target). False when nothing was removed.
bool DeleteFile(const char* path);

// ---- test hooks ----
// The n-th file operation from now (an open, create, read, write, size query or delete; 1 = the
// next) fails as the system would fail it (EIO); 0 turns failure injection off.
void FailFileOperationAfter(uint64_t n);
uint64_t FileOperationCount();  // file operations attempted since start

}  // namespace kt::platform
