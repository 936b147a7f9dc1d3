// The device list and the USB names: what is an entry, what is a comment, what is refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "ktscan/ktscan.h"
#include "platform/usb/device_list.h"

namespace kt::usb {
namespace {

// Feeds small text inputs to the device list parser and the USB name parser and compares the
// results with values written by hand. Accepted list lines become id pairs, while refused ones are
// kept as text with their line number, so a caller can report them. Names go through two stages:
// IsUsbName claims a string for USB, then ParseUsbName decides whether its form and numbers are
// acceptable.
TEST(DeviceList, EntriesCommentsAndBadLines) {
    DeviceList l = ParseDeviceList(
        "# scanners\n"
        "usb 0x04a9 0x2206\n"
        "   usb 0X1D6B 4b54   # trailing comment\n"
        "\n"
        "# usb 0x1234 0x5678\n"
        "usb 0x12345 0x0001\n"
        "usb 0x04a9\n"
        "pci 0x1234 0x5678\n"
        "usb 0x04a9 0x2206 extra\n");
    EXPECT_EQ(l.ids, (std::vector<UsbId>{{0x04a9, 0x2206}, {0x1d6b, 0x4b54}}));
    ASSERT_EQ(l.bad_lines.size(), 4u);
    EXPECT_EQ(l.bad_lines[0], "line 6: usb 0x12345 0x0001");
    EXPECT_EQ(l.bad_lines[3], "line 9: usb 0x04a9 0x2206 extra");
}

struct NameCase {
    const char* text;
    bool ok;
    UsbName::Kind kind;
    uint8_t bus, device;
    UsbId id;
};

TEST(UsbNames, ParseEveryFormAndRefuseTheRest) {
    const NameCase cases[] = {
        {"usb", true, UsbName::Kind::First, 0, 0, {}},
        {"usb:001:005", true, UsbName::Kind::BusDevice, 1, 5, {}},
        {"usb:3:17", true, UsbName::Kind::BusDevice, 3, 17, {}},
        {"usb:04a9:2206", true, UsbName::Kind::Ids, 0, 0, {0x04a9, 0x2206}},
        {"usb:04A9:22Z6", false, UsbName::Kind::Ids, 0, 0, {}},
        {"usb:000:005", false, UsbName::Kind::BusDevice, 0, 0, {}},
        {"usb:256:001", false, UsbName::Kind::BusDevice, 0, 0, {}},
        {"usb:1:2:3", false, UsbName::Kind::BusDevice, 0, 0, {}},
        {"usb:", false, UsbName::Kind::BusDevice, 0, 0, {}},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(IsUsbName(c.text));
        UsbName n;
        ASSERT_EQ(ParseUsbName(c.text, n), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(n.kind, c.kind);
        EXPECT_EQ(n.bus, c.bus);
        EXPECT_EQ(n.device, c.device);
        EXPECT_EQ(n.id, c.id);
    }
    for (const char* other : {"/dev/usb/scanner0", "usbscanner", "/tmp/usb.sock", ""})
        EXPECT_FALSE(IsUsbName(other)) << other;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Runs `body` in a child process whose address space is bounded (so a list read without bound
// ends in an allocation failure, not in a machine out of memory) and which is killed after
// 20 s (a read that blocks). The child's exit status: `body`'s result, or 128 + the signal.
int InBoundedChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        if (!kSanitized) {
            rlimit limit{512ull << 20, 512ull << 20};
            setrlimit(RLIMIT_AS, &limit);
        }
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct ListFixture : ::testing::Test {
    void SetUp() override {
        char tmpl[] = "/tmp/kt-device-list-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        unlink((dir + "/huge").c_str());
        unlink((dir + "/fifo").c_str());
        rmdir(dir.c_str());
        unsetenv("KTSCAN_DEVICES");
    }
    std::string dir;
};

// A list that is not a small regular file is refused with its name, promptly and without
// reading it whole: a file of valid lines beyond the bound, /dev/zero, a FIFO no one writes.
TEST_F(ListFixture, OnlyASmallRegularFileIsRead) {
    const std::string huge = dir + "/huge";
    {
        FILE* f = std::fopen(huge.c_str(), "w");
        ASSERT_NE(f, nullptr);
        for (size_t n = 0; n * 18 <= kMaxDeviceListBytes; ++n) std::fputs("usb 0x04a9 0x2206\n", f);
        std::fclose(f);
    }
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char* problem;
    };
    for (const Case& c :
         {Case{huge, "is larger than 64 KiB"}, Case{"/dev/zero", "is not a regular file"},
          Case{fifo, "is not a regular file"}}) {
        SCOPED_TRACE(c.path);
        setenv("KTSCAN_DEVICES", c.path.c_str(), 1);
        EXPECT_EQ(InBoundedChild([&] {
                      DeviceList l = ReadDeviceList();
                      const bool ok = l.ids.empty() && l.path == c.path &&
                                      l.problem == "the device list " + c.path + " " + c.problem;
                      return ok ? 0 : 1;
                  }),
                  0);
    }
}

// FindScannerEx("usb") with such a list fails as a missing device, in the calling process
// (no exception escapes the export and aborts the host).
TEST_F(ListFixture, FindScannerWithAnUnreadableListFailsCleanly) {
    setenv("KTSCAN_DEVICES", "/dev/zero", 1);
    EXPECT_EQ(InBoundedChild([] {
                  const int32_t r = FindScannerEx("usb");
                  uint32_t code = 0;
                  uint8_t a, b, c;
                  GetScannerStatusEx(&a, &b, &c, &code);
                  return r == 0 && code == ErrNoDevice ? 0 : 1;
              }),
              0);
}

}  // namespace
}  // namespace kt::usb
