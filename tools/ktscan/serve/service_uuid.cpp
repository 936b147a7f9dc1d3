/*
 * Gives each scanner a UUID that stays the same across restarts by keeping it in a small text
 * file. ServiceUuid finds the state directory, reads the stored line and returns it if IsUuid
 * accepts it; otherwise NewUuid makes one, which is written to a temporary file and renamed into
 * place. When storing fails, the caller still gets a valid UUID, and the note says why it will not
 * last.
 */
#include "service_uuid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>

#include "private_dir.h"

namespace ktscan_serve {
namespace {

std::string StateDir() {
    // Only absolute paths count, since a relative one would change with the working directory. The
    // empty result tells ServiceUuid to do without storage.
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') return std::string(state) + "/ktscan";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.local/state/ktscan";
    return "";
}

// A file name for the scanner: hex of a hash, so no path text reaches the file system.
std::string FileFor(const std::string& scanner) {
    char b[32];
    std::snprintf(b, sizeof b, "serve-%016zx.uuid", std::hash<std::string>{}(scanner));
    return b;
}

}  // namespace

bool IsUuid(const std::string& t) {
    if (t.size() != 36) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        // The groups 8-4-4-4-12 put dashes at 8, 8+1+4 = 13, 18 and 23.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (t[i] == '-')) return false;
        if (!dash && !((t[i] >= '0' && t[i] <= '9') || (t[i] >= 'a' && t[i] <= 'f'))) return false;
    }
    return true;
}

std::string NewUuid() {
    std::random_device rd;
    static const char kHex[] = "0123456789abcdef";
    std::string h;
    for (int i = 0; i < 32; ++i) h += kHex[rd() % 16];
    // Digit 12 is the version and digit 16 the variant, whose top bits 10 leave 8, 9, a or b.
    h[12] = '4';
    h[16] = "89ab"[rd() % 4];
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20);
}

std::string ServiceUuid(const std::string& scanner, std::string* note) {
    const std::string dir = StateDir();
    if (dir.empty()) {
        *note = "no home directory: the scanner gets a new UUID at every start";
        return NewUuid();
    }
    std::string error;
    // ~/.local/state may not exist yet; its parent is made too.
    const std::string parent = dir.substr(0, dir.rfind('/'));
    ::mkdir(parent.c_str(), 0700);
    if (!ktscan_cli::EnsurePrivateDir(dir, &error)) {
        *note = error + ": the scanner gets a new UUID at every start";
        return NewUuid();
    }
    const std::string path = dir + "/" + FileFor(scanner);
    {
        std::ifstream in(path);
        std::string line;
        if (in && std::getline(in, line) && IsUuid(line)) return line;
    }
    const std::string uuid = NewUuid();
    const std::string temp = path + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    const std::string text = uuid + "\n";
    // The chain stops at the first failure, so the rename never puts a partly written file under
    // the final name.
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        if (fd >= 0) ::unlink(temp.c_str());
        *note =
            "the UUID could not be kept in " + dir + ": the scanner gets a new UUID at every start";
    }
    return uuid;
}

}  // namespace ktscan_serve
