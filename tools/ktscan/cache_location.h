// Where the driver keeps its calibration cache, and whether it can keep it there. The driver
// writes no log: after a scan start or a calibration the tool looks at the cache path itself
// and says once why the cache is not used, when the driver had to calibrate without it.
#pragma once

#include <string>

namespace ktscan_cli {

// The driver's rule: TMPDIR if set, else $XDG_CACHE_HOME/ktscan, else ~/.cache/ktscan (no
// trailing slash).
std::string CacheDirectory();
// CacheDirectory() + "/R415VA.shd".
std::string CacheFilePath();

// The size of the entry at `path` itself (never what a link there points to); false when there
// is none.
bool CacheFileSize(const std::string& path, long long* bytes);

// For the virtual scanner: points the driver's cache directory of this process at a private
// per-user directory of its own, so its calibration cache never mixes with a real scanner's.
// False with the reason otherwise.
bool UseSimulationCacheDir(std::string* error);

// For the virtual scanner, after UseSimulationCacheDir: names the embedded scanner at `socket`
// the owner of the directory's first cache file (the driver's owner file), so every run of
// the embedded scanner, whatever its socket, uses that calibration. False with the reason.
bool ClaimSimulationCache(const std::string& socket, std::string* error);

// Why the cache file at `path` cannot serve this user ("it is a directory", "the directory ...
// does not exist", ...), or "" when it can or is only not made yet.
std::string CacheProblem(const std::string& path);

}  // namespace ktscan_cli
