/*
 * Finds the scanners a user can name and explains why one cannot be used. Candidates come from two
 * sources: USB devices matched against the device list, and Unix sockets of ktscan-sim daemons,
 * which are tested by connecting to them. The listing command prints both, while the default
 * choice of a scanner looks at USB devices alone. The remaining functions take one device path and
 * return a reason as text, where an empty string means that no reason was found. Nothing is kept
 * between calls, so each answer reflects the devices and sockets at that moment.
 */
#include "scanner_list.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/usb/device_kind.h"
#include "platform/usb/device_list.h"
#include "platform/usb/interface_holder.h"
#include "platform/usb/usb_discovery.h"
#include "session.h"

namespace ktscan_cli {
namespace {

// Where ktscan-sim puts its socket when it is started without --socket.
std::string SimSocketDirectory() {
    // Only an absolute path counts; an unset, empty or relative value falls through to the
    // directory under /tmp.
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run == '/')
        return std::string(run) + "/ktscan";
    // The effective user ID is also what SimSockets compares the directory's owner with, so the
    // two must stay the same kind of ID. User 1000 gets /tmp/ktscan-1000.
    return "/tmp/ktscan-" + std::to_string(static_cast<unsigned>(geteuid()));
}

// 0 when a packet socket at `path` accepts a connection, else the errno.
int TryConnect(const std::string& path) {
    sockaddr_un addr{};
    // A path as long as the array is refused too, because the copy below takes the terminating
    // zero along.
    if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    // errno is saved before close, which may overwrite it.
    int r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
    close(fd);
    return r;
}

// The sockets of running daemons in our own directory (one another user cannot write to).
std::vector<std::string> SimSockets() {
    std::vector<std::string> found;
    const std::string dir = SimSocketDirectory();
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in the directory's place fails the S_ISDIR
    // test. The mask 022 covers the write bits of group and others: mode 0755 passes, 0775 does
    // not.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 022) != 0)
        return found;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return found;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // The length test comes first because size() - 5 would wrap round for a shorter name. It
        // also asks for at least one character before the suffix: "a.sock" passes, ".sock" does
        // not.
        if (name.size() < 6 || name.compare(name.size() - 5, 5, ".sock") != 0) continue;
        std::string path = dir + "/" + name;
        // A socket file outlives a daemon that did not remove it; connecting to such a file fails,
        // which keeps it out of the list.
        if (TryConnect(path) == 0) found.push_back(path);
    }
    closedir(d);
    // readdir gives no fixed order; sorting makes repeated listings comparable.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

// Connects, sends one read request and judges the reply by its length alone. An empty result
// covers a normal answer as well as a failed connection, a failed send and a time-out, so it does
// not show that the link works.
std::string LinkRefusal(const std::string& path) {
    // A daemon that cannot serve a connection sends one message longer than any answer (an
    // answer is at most the 65535 bytes a read request can ask for), its reason first.
    constexpr ssize_t kLongestAnswer = 65535;
    constexpr int kAnswerTimeoutMs = 10000;  // the driver's read time-out
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    std::string why;
    const uint8_t ask_revision[4] = {0x01, 0x69, 0x00, 0x01};  // a read that changes nothing
    pollfd p{fd, POLLIN, 0};
    // At most 255 bytes are received into this zeroed buffer, so the text always ends in a zero; a
    // longer reason is cut there.
    char head[256] = {};
    // Each step runs only if the one before it succeeded. MSG_NOSIGNAL turns a closed peer into an
    // error instead of a SIGPIPE that would end the process. MSG_TRUNC makes recv return the
    // packet's full length although only its head fits, which is what the comparison with
    // kLongestAnswer relies on.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        send(fd, ask_revision, sizeof ask_revision, MSG_NOSIGNAL) == sizeof ask_revision &&
        poll(&p, 1, kAnswerTimeoutMs) > 0 &&
        recv(fd, head, sizeof head - 1, MSG_TRUNC) > kLongestAnswer) {
        why = head;
        for (char& c : why)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
                c = '?';
    }
    close(fd);
    return why;
}

// Also serves a caller whose argv[0] is "scan". In that case --all has no effect and unknown
// arguments are passed over, since they may be options of the scan command.
int RunList(int argc, char** argv) {
    bool all = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--all" && std::strcmp(argv[0], "scan") != 0) {
            all = true;
            continue;
        }
        if (a == "-h" || a == "--help") {
            std::printf(
                "usage: ktscan list [--all]\n"
                "Prints every scanner found: USB scanners whose IDs are in the device list\n"
                "($KTSCAN_DEVICES, else %s), and the sockets of ktscan-sim daemons\n"
                "started without --socket (in %s). Pass the name shown to -d. --all also\n"
                "shows the devices with a listed ID that are not a scanner.\n",
                kt::usb::DefaultDeviceListPath().c_str(), SimSocketDirectory().c_str());
            return kExitOk;
        }
        if (a != "-L" && a != "--list-devices" && std::strcmp(argv[0], "scan") != 0) {
            std::fprintf(stderr, "ktscan list: unknown argument '%s' (see 'ktscan list --help')\n",
                         a.c_str());
            return kExitUsage;
        }
    }
    kt::usb::DeviceList list = kt::usb::ReadDeviceList();
    int count = 0;
    std::string start_failure;
    for (const kt::usb::FoundScanner& s : kt::usb::FindScanners(list, true, &start_failure)) {
        if (!s.scanner && !all) continue;
        std::printf("%s  USB bus %03u device %03u, ID %04x:%04x  ", s.Name().c_str(), s.bus,
                    s.device, s.id.vendor, s.id.product);
        if (!s.scanner)
            std::printf("%s\n", s.problem.c_str());
        else if (!s.problem.empty())
            std::printf("(cannot be opened: %s)\n", s.problem.c_str());
        else
            std::printf("(ktscan scan -d %s)\n", s.Name().c_str());
        // Devices shown only because of --all are not counted, so the "no scanner found" text can
        // follow them. A scanner that cannot be opened does count.
        if (s.scanner) ++count;
    }
    // A failed USB search does not end the listing: the sockets are still shown, and the failure
    // decides the exit code at the end. Finding nothing is not a failure.
    if (!start_failure.empty())
        std::fprintf(stderr, "ktscan: USB scanners cannot be looked for: %s\n",
                     start_failure.c_str());
    for (const std::string& path : SimSockets()) {
        std::printf("%s  ktscan-sim virtual scanner  (ktscan scan -d %s)\n", path.c_str(),
                    path.c_str());
        ++count;
    }
    if (!list.problem.empty()) std::fprintf(stderr, "ktscan: %s\n", list.problem.c_str());
    if (count == 0) {
        std::printf("no scanner found (device list %s: %zu IDs)\n",
                    list.path.empty() ? "none" : list.path.c_str(), list.ids.size());
        std::printf(
            "a USB scanner is found once its IDs are in the device list; "
            "'ktscan scan --simulate' uses the embedded virtual scanner\n");
    }
    if (!list.problem.empty()) std::fprintf(stderr, "ktscan: %s\n", list.problem.c_str());
    for (const std::string& bad : list.bad_lines)
        std::fprintf(stderr, "ktscan: %s: not a 'usb 0xVVVV 0xPPPP' entry: %s\n", list.path.c_str(),
                     bad.c_str());
    return start_failure.empty() ? kExitOk : kExitFailure;
}

const char* DeviceNamesHelp() {
    return "Every command takes -d/--device NAME: usb (the first USB scanner of the device\n"
           "list), usb:BBB:DDD (bus and device), usb:VVVV:PPPP (USB IDs), or the socket of a\n"
           "ktscan-sim daemon. Without it the first USB scanner found is used; --simulate\n"
           "uses the embedded virtual scanner.\n";
}

const char* DeviceOptionHelp() {
    return "usb, usb:BBB:DDD, usb:VVVV:PPPP, or a ktscan-sim socket\n"
           "      --simulate          the embedded virtual scanner (its test chart, or\n"
           "                          --document)\n";
}

// Returns the first device marked as a scanner, even if its problem field is set. *why_none is
// written only when the result is empty.
std::string FirstRealScanner(std::string* why_none) {
    kt::usb::DeviceList list = kt::usb::ReadDeviceList();
    if (list.ids.empty()) {
        *why_none =
            kt::usb::NoScannerIds(list) + " (a line `usb 0xVVVV 0xPPPP` names a scanner model)";
        return {};
    }
    std::string start_failure;
    std::vector<kt::usb::FoundScanner> found = kt::usb::FindScanners(list, true, &start_failure);
    if (!start_failure.empty()) {
        *why_none = start_failure;
        return {};
    }
    for (const kt::usb::FoundScanner& s : found)
        if (s.scanner) return s.Name();
    std::string ids;
    for (const kt::usb::UsbId& id : list.ids) {
        // With four-digit IDs the longest entry, such as ", 1234:abcd", takes 11 characters and
        // the zero.
        char t[16];
        std::snprintf(t, sizeof t, "%s%04x:%04x", ids.empty() ? "" : ", ", id.vendor, id.product);
        ids += t;
    }
    *why_none = "no USB device with the IDs of " + list.path + " (" + ids + ") is connected";
    // No entry here is a scanner, as the loop above would have returned it; each one is named with
    // what it is instead.
    for (const kt::usb::FoundScanner& s : found)
        *why_none += "; " + s.Name() + " has them but is " + s.problem;
    return {};
}

// Tests the path afresh according to its kind, so a cause that has passed in the meantime gives an
// empty string.
std::string DeviceOpenProblem(const std::string& path) {
    std::string why;
    switch (kt::usb::ClassifyDevicePath(path.c_str(), why)) {
        // The reason is whatever ClassifyDevicePath left in why.
        case kt::usb::DeviceKind::Refused:
            break;
        case kt::usb::DeviceKind::Usb:
            why = kt::usb::WhyUsbOpenFails(path.c_str());
            break;
        case kt::usb::DeviceKind::Socket:
            if (int e = TryConnect(path); e != 0)
                why = path + ": " + std::strerror(e) +
                      (e == ECONNREFUSED ? " (no ktscan-sim daemon listens on it)" : "");
            break;
        case kt::usb::DeviceKind::ScannerCharacterDevice:
            if (access(path.c_str(), R_OK | W_OK) != 0) why = path + ": " + std::strerror(errno);
            break;
    }
    return why;
}

// Only USB paths can have a holder here; for other kinds the result is empty, and the text in why
// is dropped.
std::string ForeignHolderOf(const std::string& path) {
    std::string why;
    if (kt::usb::ClassifyDevicePath(path.c_str(), why) != kt::usb::DeviceKind::Usb) return {};
    return kt::usb::ForeignInterfaceHolder(path.c_str());
}

}  // namespace ktscan_cli
