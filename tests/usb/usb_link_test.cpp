// The libusb device link through real libusb on an emulated USB bus: every name opens the
// scanner, transfers carry the register protocol, a read that times out is cancelled and
// leaves nothing outstanding, an unplugged device fails at once with ErrIo and a re-plugged one
// opens again; paths that are no scanner are refused with the system's reason before anything
// is sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "driver_env.h"
#include "emulated_usb_device.h"
#include "ktscan/ktscan.h"
#include "link/chip_memory.h"
#include "link/registers.h"
#include "link/usb_link.h"
#include "platform/clock.h"
#include "platform/usb/usb_device.h"
#include "platform/usb/usb_discovery.h"
#include "state/shared_state.h"
#include "virtual_scanner.h"

namespace kt {
namespace {

class UsbLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::UnderUmockdev());
        test::ResetDriverState();
        platform::UseVirtualClock(true);
        platform::NowMicros();
        scanner_ = std::make_unique<ktsim::VirtualScanner>(test::VirtualClockTime());
        device_ = std::make_unique<test::EmulatedUsbDevice>(scanner_->Handler());
        list_path_ = test::TempPath("devices.conf");
        WriteList(device_->Ids());
        setenv("KTSCAN_DEVICES", list_path_.c_str(), 1);
    }
    void TearDown() override {
        CloseScannerDevice();
        platform::ClockIdleScope idle;
        device_.reset();
        scanner_.reset();
        unsetenv("KTSCAN_DEVICES");
        unlink(list_path_.c_str());
    }
    void WriteList(test::UsbIds ids) {
        std::ofstream out(list_path_);
        char line[64];
        std::snprintf(line, sizeof line, "usb 0x%04x 0x%04x  # the test scanner\n", ids.vendor,
                      ids.product);
        out << "# scanners\n" << line;
    }
    uint32_t LastError() { return Process().LastError.exchange(0); }
    const std::string& Why() { return Process().link.DeviceHandle.open_failure; }

    std::unique_ptr<ktsim::VirtualScanner> scanner_;
    std::unique_ptr<test::EmulatedUsbDevice> device_;
    std::string list_path_;
};

TEST_F(UsbLinkTest, EveryNameOpensTheScannerAndCarriesRegisters) {
    const std::string names[] = {device_->Name(), device_->IdName(), "usb", "/dev/bus/usb/001/005"};
    uint8_t value = 0x11;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ASSERT_EQ(FindScannerEx(name.c_str()), 1) << Why();
        EXPECT_EQ(Process().link.DeviceHandle.identity, device_->Name());  // one device, one key
        ASSERT_EQ(WriteRegister(0x2C, value), 1);
        uint8_t got = 0;
        ASSERT_EQ(ReadRegister(0x2C, &got), 1);
        EXPECT_EQ(got, value);
        ++value;
    }
    EXPECT_EQ(scanner_->Trace().WritesTo(0x2C), (std::vector<uint8_t>{0x11, 0x12, 0x13, 0x14}));
    // Between calls no transfer is left and no process holds the interface.
    EXPECT_EQ(device_->OutstandingTransfers(), 0);
    EXPECT_EQ(device_->ClaimsHeld(), 0);
}

TEST_F(UsbLinkTest, AKernelDriverBoundToTheInterfaceIsDetachedWhileTheScannerIsOpen) {
    device_->BindKernelDriver("usblp");
    ASSERT_EQ(FindScannerEx(device_->Name().c_str()), 1) << Why();
    EXPECT_FALSE(device_->KernelDriverBound());
    uint8_t v = 0;
    EXPECT_EQ(ReadRegister(0x2C, &v), 1);
    CloseScannerDevice();
    EXPECT_TRUE(device_->KernelDriverBound());  // given back when the handle closes
}

// One packet is one bulk OUT transfer of at most 64 bytes; one read request is followed by
// one bulk IN transfer of exactly the size it asks for.
TEST_F(UsbLinkTest, EachPacketIsOneOutTransferAndEachRequestOneInTransferOfItsSize) {
    ASSERT_EQ(FindScannerEx(device_->Name().c_str()), 1) << Why();
    // The first read after the open first reads away what an earlier process may have left.
    uint8_t first = 0;
    ASSERT_EQ(ReadRegister(0x2C, &first), 1);
    const size_t from = device_->Transfers().size();
    std::vector<uint8_t> bank(kGammaBankSize);
    for (size_t i = 0; i < bank.size(); ++i) bank[i] = static_cast<uint8_t>(i * 5 + 1);
    ASSERT_EQ(WriteGammaMemory(2, bank.data(), kGammaBankSize, 0), Ok);
    EXPECT_EQ(VerifyGammaMemory(2, bank.data()), Ok);
    std::vector<test::EmulatedUsbDevice::Submitted> t = device_->Transfers();
    size_t requests = 0, data_bytes = 0;
    for (size_t i = from; i < t.size(); ++i) {
        SCOPED_TRACE(i);
        if (t[i].in) {
            ADD_FAILURE() << "an IN transfer without its request";
            continue;
        }
        ASSERT_GE(t[i].head.size(), 4u);
        ASSERT_LE(t[i].length, 64);
        const int count = t[i].head[2] << 8 | t[i].head[3];
        if (t[i].head[0] == 0x01) {  // a read request: the next transfer takes its answer
            ASSERT_EQ(t[i].length, 4);
            ASSERT_LT(i + 1, t.size());
            EXPECT_TRUE(t[i + 1].in);
            EXPECT_EQ(t[i + 1].length, count);
            ++requests;
            ++i;
        } else {
            EXPECT_EQ(t[i].length, 4 + count);
            data_bytes += static_cast<size_t>(count);
        }
    }
    EXPECT_GT(requests, 0u);
    EXPECT_GE(data_bytes, kGammaBankSize);
}

TEST_F(UsbLinkTest, AReadThatTimesOutIsCancelledAndLeavesNothingOutstanding) {
    ASSERT_EQ(FindScannerEx(device_->Name().c_str()), 1) << Why();
    scanner_->InjectFault(ktsim::Fault::Silence(scanner_->TransactionCount() + 1));
    ASSERT_EQ(WriteReg(0x2C, 7), Ok);
    uint8_t v = 0;
    uint64_t t0 = platform::NowMicros();
    EXPECT_EQ(ReadReg(0x2C, v), ErrIo);
    EXPECT_GE(platform::NowMicros() - t0, uint64_t{kReadTimeoutMs} * 1000);
    EXPECT_EQ(device_->OutstandingTransfers(), 0);
    EXPECT_EQ(device_->ClaimsHeld(), 0);
    // The scanner answers again: the next read gets its own answer, not a late one.
    scanner_->ClearFaults();
    platform::VirtualDeviceSilent(false);
    ASSERT_EQ(WriteReg(0x2C, 9), Ok);
    ASSERT_EQ(ReadReg(0x2C, v), Ok);
    EXPECT_EQ(v, 9);
}

TEST_F(UsbLinkTest, AnUnpluggedDeviceFailsAtOnceAndOpensAgainWhenItReturns) {
    ASSERT_EQ(FindScannerEx("usb"), 1) << Why();
    uint8_t v = 0;
    ASSERT_EQ(ReadRegister(0x2C, &v), 1);
    device_->Unplug();
    uint64_t t0 = platform::NowMicros();
    EXPECT_EQ(ReadRegister(0x2C, &v), 0);
    EXPECT_EQ(LastError(), ErrIo);
    EXPECT_LT(platform::NowMicros() - t0, 1'000'000u);
    EXPECT_TRUE(usb::UsbGone(Process().link.DeviceHandle.usb));
    EXPECT_EQ(WriteRegister(0x2C, 1), 0);  // the handle stays invalid
    EXPECT_EQ(LastError(), ErrIo);
    EXPECT_EQ(FindScannerEx("usb"), 0);  // nothing on the bus
    EXPECT_NE(Why().find("no USB device"), std::string::npos) << Why();
    device_->Plug();
    ASSERT_EQ(FindScannerEx("usb"), 1) << Why();
    ASSERT_EQ(WriteRegister(0x2C, 3), 1);
    ASSERT_EQ(ReadRegister(0x2C, &v), 1);
    EXPECT_EQ(v, 3);
}

TEST_F(UsbLinkTest, OnlyListedDevicesAreFoundAsScanners) {
    device_->AddOtherDevice({0x1234, 0x0001}, 9);
    std::vector<usb::FoundScanner> found = usb::FindScanners(usb::ReadDeviceList());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Name(), device_->Name());
    EXPECT_EQ(found[0].id.vendor, device_->Ids().vendor);
    // The list decides: naming only the other device's IDs finds only that one.
    WriteList({0x1234, 0x0001});
    found = usb::FindScanners(usb::ReadDeviceList());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].device, 9);
    // A list that does not exist: "usb" names nothing, and says so.
    setenv("KTSCAN_DEVICES", "/nonexistent/devices.conf", 1);
    EXPECT_EQ(FindScannerEx("usb"), 0);
    EXPECT_EQ(LastError(), ErrNoDevice);
    EXPECT_NE(
        Why().find("no scanner IDs: the device list /nonexistent/devices.conf does not exist"),
        std::string::npos)
        << Why();
}

// Another process in the middle of an exchange holds the device's lock: the call waits, and
// when the other keeps it too long it is refused as busy, never as an I/O error; a program
// that holds the interface without the lock is met the same way.
TEST_F(UsbLinkTest, ADeviceKeptByAnotherHolderIsBusyNotAnIoError) {
    ASSERT_EQ(FindScannerEx(device_->Name().c_str()), 1) << Why();
    int other = open("/sys/bus/usb/devices/1-1", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    uint8_t v = 0;
    uint64_t t0 = platform::NowMicros();
    EXPECT_EQ(ReadRegister(0x2C, &v), 0);
    EXPECT_EQ(LastError(), ErrBusy);
    EXPECT_GE(platform::NowMicros() - t0, uint64_t{usb::kExchangeWaitMs} * 1000);
    EXPECT_EQ(scanner_->TransactionCount(), 0u);  // nothing reached the scanner
    flock(other, LOCK_UN);
    close(other);
    EXPECT_EQ(ReadRegister(0x2C, &v), 1);

    // A claim held by a program that does not take the lock.
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device_handle* foreign =
        libusb_open_device_with_vid_pid(ctx, device_->Ids().vendor, device_->Ids().product);
    ASSERT_NE(foreign, nullptr);
    ASSERT_EQ(libusb_claim_interface(foreign, 0), 0);
    EXPECT_EQ(WriteRegister(0x2C, 1), 0);
    EXPECT_EQ(LastError(), ErrBusy);
    libusb_release_interface(foreign, 0);
    libusb_close(foreign);
    libusb_exit(ctx);
    EXPECT_EQ(WriteRegister(0x2C, 1), 1);
}

// Starting libusb can fail for a moment (its hot-plug monitor's socket could not be set up, as
// when another process starts libusb at the same instant): the open starts it again, and only
// a start that keeps failing is a failed open, with libusb's reason.
TEST_F(UsbLinkTest, ALibusbStartThatFailsForAMomentDoesNotStopTheOpen) {
    struct Case {
        int failing_starts;
        bool opens;
    };
    for (const Case c : {Case{1, true}, Case{2, true}, Case{3, false}}) {
        SCOPED_TRACE(c.failing_starts);
        usb::FailLibusbStarts(c.failing_starts);
        EXPECT_EQ(FindScannerEx(device_->Name().c_str()), c.opens ? 1 : 0) << Why();
        if (!c.opens) {
            EXPECT_EQ(LastError(), ErrNoDevice);
            EXPECT_NE(Why().find("libusb cannot start"), std::string::npos) << Why();
        }
        usb::FailLibusbStarts(0);
        CloseScannerDevice();
    }
    // Finding the scanner (a scan without a device name) starts libusb the same way.
    usb::FailLibusbStarts(2);
    EXPECT_EQ(usb::FindScanners(usb::ReadDeviceList()).size(), 1u);
    usb::FailLibusbStarts(0);
}

// Processes that open the scanner at the same instant (a button watcher started beside a scan)
// all open it. On the emulated bus two libusb starts at once can collide as above.
TEST_F(UsbLinkTest, ProcessesOpeningTheScannerAtOnceAllOpenIt) {
    constexpr int kProcesses = 3;
    constexpr int kOpens = 100;
    std::vector<pid_t> children;
    for (int k = 0; k < kProcesses; ++k) {
        pid_t p = fork();
        ASSERT_GE(p, 0);
        if (p == 0) {
            int failed = 0;
            for (int i = 0; i < kOpens; ++i) {
                std::string why;
                usb::UsbDevice* d = usb::OpenUsb(device_->Name().c_str(), why);
                if (d == nullptr) {
                    std::fprintf(stderr, "open %d failed: %s\n", i, why.c_str());
                    ++failed;
                }
                usb::CloseUsb(d);
            }
            _exit(failed == 0 ? 0 : 1);
        }
        children.push_back(p);
    }
    for (pid_t p : children) {
        int status = -1;
        ASSERT_EQ(waitpid(p, &status, 0), p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << p;
    }
}

struct Refusal {
    const char* path;
    const char* reason;
};

TEST_F(UsbLinkTest, PathsThatAreNoScannerAreRefusedWithTheReason) {
    const std::string file = test::TempPath("not-a-scanner");
    std::ofstream(file) << "x";
    const Refusal cases[] = {
        {"/nonexistent/scanner", "No such file or directory"},
        {"/dev/null", "not a scanner"},
        {file.c_str(), "not a scanner"},
        {"usb:1:2:3", "not a USB scanner name"},
        {"usb:0bad:0001", "no USB device"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FindScannerEx(c.path), 0);
        EXPECT_EQ(LastError(), ErrNoDevice);
        EXPECT_NE(Why().find(c.reason), std::string::npos) << Why();
        EXPECT_LT(Process().link.DeviceHandle.fd, 0);  // nothing was opened to send to
    }
    unlink(file.c_str());
}

}  // namespace
}  // namespace kt
