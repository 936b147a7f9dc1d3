// The libusb link against the emulated bus in its strict form, over the shapes a device may
// present and the ways a bulk pipe may deliver: the scanner is found and used in whichever
// configuration, alternate setting, endpoint order and packet size holds its interface; a
// device of another class with the scanner's IDs is never opened, detached or sent to; a
// stall, a late answer, an answer in pieces and a zero-length packet fail at most the exchange
// they hit, and no read ever returns another request's answer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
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
#include "platform/usb/usb_discovery.h"
#include "state/shared_state.h"
#include "virtual_scanner.h"

namespace kt {
namespace {

class UsbStrictBus : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::UnderUmockdev());
        test::ResetDriverState();
        platform::UseVirtualClock(true);
        platform::NowMicros();
        scanner_ = std::make_unique<ktsim::VirtualScanner>(test::VirtualClockTime());
        list_path_ = test::TempPath("devices.conf");
        std::ofstream(list_path_) << "usb 0x1d6b 0x4b54\n";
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
    void Plug(test::UsbShape shape = {}) {
        device_ = std::make_unique<test::EmulatedUsbDevice>(scanner_->Handler(), test::UsbIds{}, 1,
                                                            5, shape);
    }
    uint32_t LastError() { return Process().LastError.exchange(0); }
    const std::string& Why() { return Process().link.DeviceHandle.open_failure; }

    // Registers and a whole gamma bank (4096 bytes: many packets of any size) go there and
    // come back; "" or what went wrong.
    std::string RoundTrip(uint8_t seed) {
        if (WriteReg(0x2C, seed) != Ok) return "register write failed";
        uint8_t v = 0;
        if (ReadReg(0x2C, v) != Ok) return "register read failed";
        if (v != seed) return "register read back " + std::to_string(v);
        std::vector<uint8_t> bank(kGammaBankSize);
        for (size_t i = 0; i < bank.size(); ++i) bank[i] = static_cast<uint8_t>(i * 7 + seed);
        if (WriteGammaMemory(1, bank.data(), kGammaBankSize, 0) != Ok) return "memory write failed";
        std::vector<uint8_t> back(kGammaBankSize);
        if (ReadGammaMemory(1, back.data(), kGammaBankSize, 0) != Ok) return "memory read failed";
        if (back != bank) return "memory read back other bytes";
        if (ReadReg(0x2C, v) != Ok || v != seed) return "register after memory";
        return "";
    }

    std::unique_ptr<ktsim::VirtualScanner> scanner_;
    std::unique_ptr<test::EmulatedUsbDevice> device_;
    std::string list_path_;
};

// What the device presents, and whether it is the scanner.
struct ShapeCase {
    const char* what;
    test::UsbShape shape;
    const char* refusal;  // null: it opens and carries registers and memory
};

const ShapeCase kShapes[] = {
    {"vendor interface, OUT first, 512-byte packets", {}, nullptr},
    {"IN endpoint first", {0xFF, 0, 1, 1, true, 512}, nullptr},
    {"full-speed 64-byte packets", {0xFF, 0, 1, 1, false, 64}, nullptr},
    {"bulk pair on alternate setting 1", {0xFF, 1, 1, 1, false, 512}, nullptr},
    {"scanner in configuration 2 while 1 is active", {0xFF, 0, 2, 1, false, 512}, nullptr},
    {"unconfigured device", {0xFF, 0, 1, 0, false, 512}, nullptr},
    {"mass-storage interface", {0x08, 0, 1, 1, false, 512}, "not a scanner (a mass-storage"},
    {"printer interface", {0x07, 0, 1, 1, false, 512}, "not a scanner (a printer"},
    {"configuration 2 refused by the hub",
     {0xFF, 0, 2, 1, false, 512, EIO},
     "could not be switched to its configuration 2 (configuration 1 is active)"},
};

TEST_F(UsbStrictBus, EveryShapeOfTheScannerIsUsedAndNoOtherDeviceIsTouched) {
    for (const ShapeCase& c : kShapes) {
        SCOPED_TRACE(c.what);
        CloseScannerDevice();
        device_.reset();
        Plug(c.shape);
        // A device of another class has its class's kernel driver bound.
        const bool bound = c.shape.interface_class != 0xFF;
        if (bound)
            device_->BindKernelDriver(c.shape.interface_class == 0x08 ? "usb-storage" : "usblp");
        for (const std::string& name : {std::string("usb"), device_->Name()}) {
            SCOPED_TRACE(name);
            if (c.refusal == nullptr) {
                ASSERT_EQ(FindScannerEx(name.c_str()), 1) << Why();
                EXPECT_EQ(RoundTrip(0x21), "");
                EXPECT_EQ(device_->ClaimsHeld(), 0);
                continue;
            }
            EXPECT_EQ(FindScannerEx(name.c_str()), 0);
            EXPECT_EQ(LastError(), ErrNoDevice);
            EXPECT_NE(Why().find(c.refusal), std::string::npos) << Why();
            EXPECT_EQ(device_->KernelDriverBound(), bound);  // never detached
            EXPECT_TRUE(device_->Transfers().empty());       // nothing sent
            EXPECT_EQ(device_->ClaimsGranted(), 0);
        }
        if (c.refusal == nullptr) {
            EXPECT_EQ(device_->ActiveConfiguration(), c.shape.configuration);
        }
    }
}

// A disk with the scanner's IDs beside the scanner: "usb" and the IDs take the scanner, and the
// disk's bus name is refused before anything reaches it.
TEST_F(UsbStrictBus, ADiskWithTheScannersIdsBesideItIsNeverOpened) {
    Plug();
    const int disk = device_->AddOtherDevice({}, 3, {0x08, 0, 1, 1, false, 512});
    device_->BindKernelDriver("usb-storage", 0, disk);
    for (const std::string& name : {std::string("usb"), device_->IdName()}) {
        ASSERT_EQ(FindScannerEx(name.c_str()), 1) << Why();
        EXPECT_EQ(Process().link.DeviceHandle.identity, device_->Name());
        EXPECT_EQ(RoundTrip(0x33), "");
    }
    EXPECT_EQ(FindScannerEx("usb:001:003"), 0);
    EXPECT_NE(Why().find("usb:001:003 is not a scanner (a mass-storage"), std::string::npos)
        << Why();
    EXPECT_TRUE(device_->KernelDriverBound(disk));
    EXPECT_TRUE(device_->Transfers(disk).empty());
    // A disk of IDs no list names, given by its bus name: the same.
    const int stick = device_->AddOtherDevice({0x0781, 0x5581}, 4, {0x08, 0, 1, 1, false, 512});
    device_->BindKernelDriver("usb-storage", 0, stick);
    EXPECT_EQ(FindScannerEx("usb:001:004"), 0);
    EXPECT_NE(Why().find("usb:001:004 is not a scanner (a mass-storage"), std::string::npos)
        << Why();
    EXPECT_TRUE(device_->KernelDriverBound(stick));
    EXPECT_TRUE(device_->Transfers(stick).empty());
}

// Scanners come in bus and port order (the order a person reads them), whatever the device
// numbers and libusb's order: "usb" takes the first.
TEST_F(UsbStrictBus, ScannersAreFoundInPortOrder) {
    Plug();                                      // port 1
    const uint8_t numbers[] = {9, 3, 12, 2, 7};  // on ports 8, 9, 10, 11, 12
    for (uint8_t n : numbers) device_->AddOtherDevice({}, n);
    std::vector<std::string> found;
    for (const usb::FoundScanner& f : usb::FindScanners(usb::ReadDeviceList()))
        found.push_back(f.Name());
    EXPECT_EQ(found, (std::vector<std::string>{"usb:001:005", "usb:001:009", "usb:001:003",
                                               "usb:001:012", "usb:001:002", "usb:001:007"}));
    ASSERT_EQ(FindScannerEx("usb"), 1) << Why();
    EXPECT_EQ(Process().link.DeviceHandle.identity, device_->Name());
}

// How the pipe behaves for one exchange, and what that exchange gives.
struct BehaviourCase {
    const char* what;
    std::function<void(test::EmulatedUsbDevice&)> arm;
    bool register_read_fails;  // the read of register 0x2C right after arming
};

const BehaviourCase kBehaviours[] = {
    {"answers split by short packets", [](test::EmulatedUsbDevice& d) { d.SplitAnswers(100); },
     false},
    {"zero-length packet after an exact multiple",
     [](test::EmulatedUsbDevice& d) { d.EndAnswersWithZeroLengthPacket(true); }, false},
    {"stall once on IN", [](test::EmulatedUsbDevice& d) { d.StallOnce(true); }, true},
    {"stall once on OUT", [](test::EmulatedUsbDevice& d) { d.StallOnce(false); }, true},
    {"late answer",
     [](test::EmulatedUsbDevice& d) {
         d.DelayNextAnswer([] { platform::VirtualDeviceSilent(true); });
     },
     true},
};

TEST_F(UsbStrictBus, APipeBehaviourFailsAtMostItsExchangeAndNoReadTakesAnotherAnswer) {
    Plug();
    ASSERT_EQ(FindScannerEx(device_->Name().c_str()), 1) << Why();
    uint8_t seed = 0x40;
    for (const BehaviourCase& c : kBehaviours) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(WriteReg(0x2C, 0x5A), Ok);
        c.arm(*device_);
        uint8_t v = 0;
        Result r = ReadReg(0x2C, v);
        platform::VirtualDeviceSilent(false);
        if (c.register_read_fails) {
            EXPECT_EQ(r, ErrIo);
        } else {
            EXPECT_EQ(r, Ok);
            EXPECT_EQ(v, 0x5A);
        }
        // Every later exchange is in step: its own answers, in this process and the next.
        EXPECT_EQ(RoundTrip(++seed), "");
        EXPECT_EQ(RoundTrip(++seed), "");
        CloseScannerDevice();
        ASSERT_EQ(FindScannerEx(device_->Name().c_str()), 1) << Why();
        EXPECT_EQ(RoundTrip(++seed), "");
        EXPECT_FALSE(device_->Halted(true));
        EXPECT_FALSE(device_->Halted(false));
        EXPECT_EQ(device_->OutstandingTransfers(), 0);
        device_->SplitAnswers(0);
        device_->EndAnswersWithZeroLengthPacket(false);
    }
    EXPECT_GE(device_->HaltsCleared(), 2);
}

// The kernel keeps its driver: the open says so at once, instead of seconds of claims that end
// as "busy".
TEST_F(UsbStrictBus, AKernelDriverTheKernelWillNotDetachIsSaidAtOnce) {
    for (int refusal : {EPERM, EACCES}) {
        SCOPED_TRACE(refusal);
        CloseScannerDevice();
        device_.reset();
        Plug();
        device_->BindKernelDriver("usblp", refusal);
        const uint64_t t0 = platform::NowMicros();
        EXPECT_EQ(FindScannerEx(device_->Name().c_str()), 0);
        EXPECT_EQ(LastError(), ErrNoDevice);
        EXPECT_NE(Why().find("did not let it be detached"), std::string::npos) << Why();
        EXPECT_LT(platform::NowMicros() - t0, 100'000u);
        EXPECT_TRUE(device_->KernelDriverBound());
        EXPECT_EQ(device_->ClaimsRefused(), 0);
        EXPECT_TRUE(device_->Transfers().empty());
    }
}

// A kernel driver detached by the first process is given back only when the last process of
// the scanner closes it: a second process (a button watcher) keeps working after the first
// has gone.
TEST_F(UsbStrictBus, TheKernelDriverIsGivenBackOnlyByTheLastProcessToClose) {
    Plug();
    device_->BindKernelDriver("usblp");
    ASSERT_EQ(FindScannerEx(device_->Name().c_str()), 1) << Why();
    EXPECT_FALSE(device_->KernelDriverBound());
    int opened[2], closed[2];
    ASSERT_EQ(pipe(opened), 0);
    ASSERT_EQ(pipe(closed), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The second process: on real time (the virtual clock's other threads are not here).
        platform::UseVirtualClock(false);
        char c = 0;
        bool ok = FindScannerEx(device_->Name().c_str()) == 1;
        ok = write(opened[1], "o", 1) == 1 && ok;
        ok = read(closed[0], &c, 1) == 1 && ok;
        uint8_t v = 0;
        ok = WriteRegister(0x2C, 0x66) == 1 && ReadRegister(0x2C, &v) == 1 && v == 0x66 && ok;
        FindScannerEx("/nonexistent/scanner");  // closes the scanner: the last one open
        _exit(ok ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(read(opened[0], &c, 1), 1);
    FindScannerEx("/nonexistent/scanner");  // this process closes the scanner first
    EXPECT_FALSE(device_->KernelDriverBound()) << "given back under the other process";
    ASSERT_EQ(write(closed[1], "c", 1), 1);
    int status = -1;
    {
        platform::ClockIdleScope idle;
        ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the other process's exchanges failed";
    EXPECT_TRUE(device_->KernelDriverBound());  // the last close gave it back
    for (int fd : {opened[0], opened[1], closed[0], closed[1]}) close(fd);
}

}  // namespace
}  // namespace kt
