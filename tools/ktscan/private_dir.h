// Directories only this user can reach: for the embedded scanner's socket and for its
// calibration cache (kept apart from the cache of a real scanner).
#pragma once

#include <string>

namespace ktscan_cli {

// The temporary-file directory of this process: TMPDIR if set and not empty, else /tmp.
std::string BaseTempDir();

// Makes sure `path` is a directory owned by this user with no access for anyone else and not a
// symbolic link, creating it with mode 0700 if it does not exist. False with the reason in
// `error` otherwise.
bool EnsurePrivateDir(const std::string& path, std::string* error);

// A private directory of this user under `base` whose name begins with `prefix` and ends in
// a random part, so that nobody else can take the name first: one made earlier is found again
// (only a real directory of this user's own with mode 0700 counts), else one is made. False with
// the reason otherwise.
bool FindOrMakePrivateDir(const std::string& base, const std::string& prefix, std::string* path,
                          std::string* error);

// A fresh private directory (mode 0700) under `base`, removed with its socket by the owner.
// While it lives, the owner holds a lock on it: a directory of an earlier run killed before it
// could remove it (SIGKILL) is recognised by its free lock and removed by the next Create.
class ScratchDir {
  public:
    ScratchDir() = default;
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    bool Create(const std::string& base, std::string* error);
    const std::string& Path() const { return path_; }
    // Removes `name` inside the directory when the directory goes.
    void RemoveLater(const std::string& name) { entry_ = name; }
    // Removes every file inside the directory when it goes (for a directory the driver writes).
    void RemoveAllLater() { remove_all_ = true; }

  private:
    std::string path_;
    std::string entry_;
    int lock_fd_ = -1;
    bool remove_all_ = false;
};

}  // namespace ktscan_cli
