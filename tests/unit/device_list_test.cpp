// The device list and the USB names: what is an entry, what is a comment, what is refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/usb/device_list.h"

namespace kt::usb {
namespace {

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

// A byte-order mark (as some editors write) is no part of the first line.
TEST(DeviceList, AByteOrderMarkIsPassedOver) {
    DeviceList l = ParseDeviceList("\xEF\xBB\xBFusb 0x04a9 0x2206\nusb 0x1d6b 0x4b54\n");
    EXPECT_EQ(l.ids, (std::vector<UsbId>{{0x04a9, 0x2206}, {0x1d6b, 0x4b54}}));
    EXPECT_TRUE(l.bad_lines.empty());
}

// A list named by $KTSCAN_DEVICES that is missing or cannot be read says so, and names no IDs.
TEST(DeviceList, AListThatCannotBeReadSaysWhy) {
    struct Case {
        std::string path, problem;
    };
    const std::string dir = ::testing::TempDir();
    for (const Case& c :
         {Case{"/nonexistent/devices.conf",
               "the device list /nonexistent/devices.conf does not exist"},
          Case{dir, "the device list " + dir + " cannot be read: Is a directory"}}) {
        SCOPED_TRACE(c.path);
        setenv("KTSCAN_DEVICES", c.path.c_str(), 1);
        DeviceList l = ReadDeviceList();
        EXPECT_TRUE(l.ids.empty());
        EXPECT_EQ(l.problem, c.problem);
        EXPECT_EQ(NoScannerIds(l), "no scanner IDs: " + c.problem);
    }
    unsetenv("KTSCAN_DEVICES");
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

}  // namespace
}  // namespace kt::usb
