// ktscan run as a user runs it, against a USB scanner on the emulated bus: the test process
// holds the bus and the virtual scanner (on real time, as the tool's clock is), every tool
// process reaches it through real libusb. `list` finds the listed scanner and no other device,
// `scan` without -d uses it, a button watcher in a second process works beside a scan, and a
// scanner unplugged mid-scan ends the tool with status 1 and no file, then scans once it is
// back.
#include <gtest/gtest.h>
#include <libusb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "emulated_usb_device.h"
#include "run_tool.h"
#include "sim/virtual_scanner.h"

namespace kt {
namespace {

using cli_test::Child;
using cli_test::RunResult;

const std::string kTool = KTSCAN_BIN;

std::string Mm(int units) {
    char b[32];
    std::snprintf(b, sizeof b, "%.6f", units * 25.4 / 600.0);
    return b;
}

class UsbCli : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::UnderUmockdev());
        dir_ = cli_test::MakeTempDir("ktscan-usb-cli");
        ASSERT_FALSE(dir_.empty());
        tmp_ = KTSCAN_USB_CLI_TMPDIR;  // calibration caches shared by the cases
        out_ = dir_ + "/out";
        ASSERT_TRUE(mkdir(tmp_.c_str(), 0700) == 0 || errno == EEXIST);
        ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
        sim_.LoadTestChart();
        list_ = dir_ + "/devices.conf";
        char line[64];
        std::snprintf(line, sizeof line, "usb 0x%04x 0x%04x\n", device_.Ids().vendor,
                      device_.Ids().product);
        std::ofstream(list_) << "# the emulated scanner\n" << line;
        setenv("KTSCAN_DEVICES", list_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KTSCAN_DEVICES");
        cli_test::Run("/bin/rm", {"-rf", dir_}, {});
    }
    RunResult Tool(const std::vector<std::string>& args) {
        return cli_test::Run(kTool, args, {tmp_, "", out_});
    }
    // A small gray scan at 75 dpi of the chart's corner.
    static std::vector<std::string> SmallScan(std::vector<std::string> args) {
        const std::string tail[] = {"--mode", "gray", "--resolution", "75",     "-l", "0",
                                    "-t",     "0",    "-x",           Mm(1200), "-y", Mm(600)};
        args.insert(args.end(), std::begin(tail), std::end(tail));
        return args;
    }

    ktsim::VirtualScanner sim_{ktsim::ScaledRealTime(1.0)};
    test::EmulatedUsbDevice device_{sim_.Handler()};
    std::string dir_, tmp_, out_, list_;
};

TEST_F(UsbCli, ListFindsTheListedScannerAndNoOtherDevice) {
    device_.AddOtherDevice({0x1234, 0x0001}, 9);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, std::vector<std::string>{"scan", "-L"}}) {
        RunResult r = Tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(device_.Name() + "  USB bus 001 device 005, ID 1d6b:4b54"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("usb:001:009"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("1234:0001"), std::string::npos) << r.out;
    }
}

// A disk with the scanner's IDs beside it: listed as "not a scanner" only with --all, never
// picked without -d, never opened by name.
TEST_F(UsbCli, ADiskWithTheScannersIdsIsListedOnlyWithAllAndNeverUsed) {
    const int disk = device_.AddOtherDevice(device_.Ids(), 3, {0x08, 0, 1, 1, false, 512});
    device_.BindKernelDriver("usb-storage", 0, disk);
    const std::string scanner_line = device_.Name() + "  USB bus 001 device 005, ID 1d6b:4b54";
    RunResult r = Tool({"list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(scanner_line + "  (ktscan scan -d usb:001:005)"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("usb:001:003"), std::string::npos) << r.out;
    r = Tool({"list", "--all"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(scanner_line), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("usb:001:003  USB bus 001 device 003, ID 1d6b:4b54  not a scanner (a "
                         "mass-storage interface"),
              std::string::npos)
        << r.out;
    r = Tool({"selftest"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("using the scanner " + device_.Name()), std::string::npos) << r.err;
    r = Tool({"selftest", "-d", "usb:001:003"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("usb:001:003 is not a scanner (a mass-storage interface"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(device_.KernelDriverBound(disk));
    EXPECT_TRUE(device_.Transfers(disk).empty());
}

// Without -d and no scanner, nothing is scanned: the tool says what it looked for and why
// nothing was found, suggests --simulate, and exits 1; --simulate scans the chart.
TEST_F(UsbCli, NoScannerWithoutADeviceIsAnErrorThatSuggestsSimulate) {
    const std::string empty_list = dir_ + "/empty.conf";
    std::ofstream(empty_list) << "# no scanner yet\n";
    struct Case {
        std::string list;
        bool unplugged;
        std::string reason;
    };
    const Case cases[] = {
        {list_, true, "no USB device with the IDs of " + list_ + " (1d6b:4b54) is connected"},
        {empty_list, false, "no scanner IDs in the device list " + empty_list},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        setenv("KTSCAN_DEVICES", c.list.c_str(), 1);
        if (c.unplugged) device_.Unplug();
        RunResult r = Tool(SmallScan({"scan", "-o", "page.pnm"}));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("ktscan: no scanner found: " + c.reason), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("--simulate"), std::string::npos) << r.err;
        EXPECT_TRUE(cli_test::ListDir(out_).empty());
        if (c.unplugged) device_.Plug();
    }
    RunResult sim = Tool(SmallScan({"scan", "--simulate", "-o", "chart.pnm"}));
    EXPECT_EQ(sim.status, 0) << sim.err;
    EXPECT_EQ(cli_test::ListDir(out_), std::vector<std::string>{"chart.pnm"});
    EXPECT_EQ(sim_.TransactionCount(), 0u);  // the USB scanner was never asked
}

TEST_F(UsbCli, ScanWithoutADeviceUsesTheScannerAndAButtonWatcherWorksBeside) {
    Child watcher(kTool, {"buttons", "-d", device_.Name(), "--count", "1"},
                  {tmp_, dir_ + "/buttons.txt", out_});
    Child scan(kTool, SmallScan({"scan", "-p", "-o", "page.pnm"}), {tmp_, "", out_});
    ASSERT_TRUE(scan.WaitForText("Scanning", 120)) << "the scan did not get going";
    sim_.PressFor(ktsim::Button::Second, 30000);
    RunResult w = watcher.Wait(60);
    RunResult s = scan.Wait(180);
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_NE(s.err.find("using the scanner " + device_.Name()), std::string::npos) << s.err;
    cli_test::Picture pic = cli_test::ReadPnm(out_ + "/page.pnm");
    ASSERT_TRUE(pic.error.empty()) << pic.error;
    EXPECT_EQ(pic.width, 150u);
    EXPECT_EQ(pic.height, 75u);
    EXPECT_EQ(w.status, 0) << w.err;
    std::ifstream in(dir_ + "/buttons.txt");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "button 2");
    EXPECT_EQ(w.err.find("ErrIo"), std::string::npos) << w.err;
    // The two processes took turns: no claim ever met another's.
    EXPECT_EQ(device_.ClaimsRefused(), 0);
}

// While another program holds the scanner's interface, a button watcher says so once (naming
// the holder as far as the system tells), polls on, and sees a press once it has let go.
TEST_F(UsbCli, AButtonWatcherSaysOnceThatAnotherProgramHoldsTheInterface) {
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device_handle* other =
        libusb_open_device_with_vid_pid(ctx, device_.Ids().vendor, device_.Ids().product);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(libusb_claim_interface(other, 0), 0);
    Child watcher(kTool, {"buttons", "-d", device_.Name(), "--count", "1"},
                  {tmp_, dir_ + "/buttons.txt", out_});
    const std::string said =
        "another program holds the scanner's USB interface at " + device_.Name();
    EXPECT_TRUE(watcher.WaitForText(said, 60)) << watcher.ErrSoFar();
    // A scan meanwhile fails, naming the holder, not another call of the driver.
    RunResult scan = Tool({"scan", "-d", device_.Name(), "-o", "page.pnm"});
    EXPECT_EQ(scan.status, 1) << scan.err;
    EXPECT_NE(scan.err.find("failed: " + said), std::string::npos) << scan.err;
    EXPECT_EQ(scan.err.find("another call holds the driver"), std::string::npos) << scan.err;
    // More looks meet the holder meanwhile (each waits seconds for the interface).
    const int refused = device_.ClaimsRefused();
    for (int i = 0; i < 100 && device_.ClaimsRefused() < refused + 4000; ++i) usleep(100'000);
    libusb_release_interface(other, 0);
    libusb_close(other);
    libusb_exit(ctx);
    EXPECT_TRUE(watcher.WaitForText("the scanner answers again", 60)) << watcher.ErrSoFar();
    sim_.PressFor(ktsim::Button::Second, 30000);
    RunResult w = watcher.Wait(60);
    EXPECT_EQ(w.status, 0) << w.err;
    std::ifstream in(dir_ + "/buttons.txt");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "button 2");
    size_t times = 0;
    for (size_t at = w.err.find(said); at != std::string::npos; at = w.err.find(said, at + 1))
        ++times;
    EXPECT_EQ(times, 1u) << w.err;
    EXPECT_EQ(w.err.find("another call holds the driver"), std::string::npos) << w.err;
}

// A device that does not open: the tool says why, exits 1 and writes nothing.
TEST_F(UsbCli, ADeviceThatDoesNotOpenSaysWhy) {
    const std::string dead = dir_ + "/dead.sock";  // a socket nobody listens on
    {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dead.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(fd);
    }
    const std::string empty_list = dir_ + "/empty.conf";
    std::ofstream(empty_list) << "# usb 0x1234 0x5678\n";
    struct Case {
        std::string device, list, reason;
    };
    const Case cases[] = {
        // (The class is the emulated sysfs's here: 'unknown'; on a machine, 'mem'.)
        {"/dev/null", list_, "/dev/null is not a scanner (a character device of the '"},
        {dir_ + "/nothing", list_, dir_ + "/nothing: No such file or directory"},
        {dir_, list_, dir_ + " is not a scanner (neither a socket nor a device)"},
        {dead, list_, dead + ": Connection refused (no ktscan-sim daemon listens on it)"},
        {"usb", empty_list, "no scanner IDs in the device list " + empty_list},
        {"usb:0bad:0001", list_, "no USB device usb:0bad:0001 is connected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        setenv("KTSCAN_DEVICES", c.list.c_str(), 1);
        RunResult r = Tool({"scan", "-d", c.device, "-o", "page.png"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("ktscan: " + c.reason), std::string::npos) << r.err;
        EXPECT_TRUE(cli_test::ListDir(out_).empty());
    }
    EXPECT_EQ(sim_.TransactionCount(), 0u);  // nothing reached the scanner
}

TEST_F(UsbCli, DebugTracePrintsTheCallsAndAtLevelTwoTheTransfers) {
    struct Level {
        const char* value;
        bool calls, transfers;
    };
    for (const Level& l :
         {Level{"", false, false}, Level{"1", true, false}, Level{"2", true, true}}) {
        SCOPED_TRACE(l.value);
        if (*l.value) setenv("KTSCAN_DEBUG", l.value, 1);
        RunResult r = Tool({"selftest", "-d", device_.Name()});
        unsetenv("KTSCAN_DEBUG");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("ktscan: FindScannerEx -> 1 (LastError 0)") != std::string::npos,
                  l.calls)
            << r.err;
        EXPECT_EQ(r.err.find("ktscan: SelfCheck -> 1") != std::string::npos, l.calls) << r.err;
        // A read request of one register, and its answer.
        EXPECT_EQ(r.err.find("ktscan:   OUT 4 bytes: 01 ") != std::string::npos, l.transfers)
            << r.err;
        EXPECT_EQ(r.err.find("ktscan:   IN ") != std::string::npos, l.transfers) << r.err;
    }
}

TEST_F(UsbCli, UnpluggedMidScanExitsOneWithNoFileAndScansOnceItIsBack) {
    Child scan(kTool, {"scan", "-d", "usb", "--resolution", "150", "-p", "-o", "big.png"},
               {tmp_, "", out_});
    ASSERT_TRUE(scan.WaitForText("Scanning: 3%", 180)) << "the scan did not get going";
    device_.Unplug();
    RunResult r = scan.Wait(60);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("ErrIo"), std::string::npos) << r.err;
    EXPECT_TRUE(cli_test::ListDir(out_).empty());
    device_.Plug();
    RunResult again = Tool(SmallScan({"scan", "-d", "usb", "-o", "page.png"}));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(cli_test::ListDir(out_), std::vector<std::string>{"page.png"});
}

}  // namespace
}  // namespace kt
