// What the Windows platform layer adds to the link and the cache file: a read that times out
// is cancelled and finished before the link gives up its buffer, the cache file is opened
// without sharing, and the temporary directory is Windows' own.
#include <windows.h>
#undef DeleteFile

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver_env.h"
#include "initialized_scanner.h"
#include "ktscan/ktscan.h"
#include "link/usb_link.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/temp_dir.h"
#include "scripted_device.h"
#include "shading/shading_state.h"
#include "state/shared_state.h"
#include "virtual_scanner.h"

namespace kt {
namespace {

using Bytes = std::vector<uint8_t>;

class OverlappedLink : public ::testing::Test {
  protected:
    void SetUp() override {
        test::ResetDriverState();
        ASSERT_TRUE(OpenScannerDevice(dev.Path().c_str()));
    }
    test::ScriptedDevice dev;
};

// After the time-out nothing is left outstanding: the answer that comes late does not land in
// the buffer the timed-out read was given (a read still pending would fill it), and the next
// exchange gets its own answer.
TEST_F(OverlappedLink, TimedOutReadLeavesNothingOutstanding) {
    platform::UseVirtualClock(true);
    dev.ScriptNoAnswer();
    Bytes buffer(16, 0x55);
    ASSERT_FALSE(PacketRead(0x02, buffer.data(), buffer.size()));
    dev.SendLateAnswer(Bytes(16, 0xEE));
    dev.Messages();  // the device has handled everything, the late answer is sent
    Sleep(50);       // real time for a transfer that was still pending to complete
    EXPECT_EQ(buffer, Bytes(16, 0x55));
    platform::VirtualDeviceSilent(false);
    dev.ScriptRead({0x01, 0x02});
    Bytes next(2);
    ASSERT_TRUE(PacketRead(0x03, next.data(), next.size()));
    EXPECT_EQ(next, (Bytes{0x01, 0x02}));
}

std::string WindowsTempDirectory() {
    char dir[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof dir, dir);
    return std::string(dir, n);
}

TEST(WindowsFiles, TempDirectoryIsGetTempPath) {
    char dir[MAX_PATH + 1];
    ASSERT_GT(platform::TempDirectory(dir, sizeof dir), 0u);
    EXPECT_EQ(std::string(dir), WindowsTempDirectory());
    EXPECT_EQ(platform::TempDirectory(dir, 3), 0u);  // does not fit: nothing
}

// The driver's file shares nothing: while it is open nobody else opens it, and while someone
// else holds it the driver neither opens nor replaces nor deletes it.
TEST(WindowsFiles, CacheFileIsOpenedWithoutSharing) {
    const std::string path = test::TempPath("R415VA.shd");
    platform::File file;
    ASSERT_TRUE(platform::CreateReplacing(path.c_str(), file));
    ASSERT_TRUE(file.WriteAt(0, "KTSCAN", 6));
    HANDLE other = CreateFileA(path.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    platform::File second;
    EXPECT_FALSE(platform::OpenExisting(path.c_str(), second));
    file.Close();

    HANDLE holder = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(platform::OpenExisting(path.c_str(), second));
    EXPECT_FALSE(platform::CreateReplacing(path.c_str(), second));
    EXPECT_FALSE(platform::DeleteFile(path.c_str()));
    CloseHandle(holder);

    ASSERT_TRUE(platform::OpenExisting(path.c_str(), second));
    char head[6] = {};
    EXPECT_TRUE(second.ReadAt(0, head, sizeof head));
    EXPECT_EQ(std::memcmp(head, "KTSCAN", 6), 0);
    EXPECT_EQ(second.Size(), 6);
    second.Close();
    EXPECT_TRUE(platform::DeleteFile(path.c_str()));
}

class CachePathTest : public test::VirtualScannerTest {};

// InitializeScanner puts the calibration cache into the user's temporary directory; the first
// scanner there keeps today's file name.
TEST_F(CachePathTest, CacheFileIsInTheTemporaryDirectory) {
    Sim().LoadTestChart();
    DeleteFileA((WindowsTempDirectory() + "R415VA.owner").c_str());  // no scanner used it yet
    ASSERT_EQ(InitializeScanner(), 1) << Process().LastError.load();
    EXPECT_EQ(std::string(Shading().CacheFilePath), WindowsTempDirectory() + "R415VA.shd");
}

class HeldCacheFile : public test::InitializedScannerTest {};

// While another holder has the cache file open (without sharing, as the driver itself opens
// it), the scan is calibrated in memory and runs, and the held file is left as it is; once the
// file is free, the same scan runs with it.
TEST_F(HeldCacheFile, ScanRunsCalibratedInMemoryAndLeavesTheHeldFileAlone) {
    HANDLE holder = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    ScanParameter p{};
    ResetScanner(&p);
    p.XResolution = p.YResolution = 150;
    p.Width = p.Height = 600;
    ASSERT_EQ(SetScanParameter(&p), 1);
    EXPECT_EQ(StartScan(), 1) << Process().LastError.load();
    EXPECT_EQ(StopScan(), 1);
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(holder, &size));
    EXPECT_EQ(size.QuadPart, 0);  // nothing written into the held file
    CloseHandle(holder);

    ASSERT_EQ(SetScanParameter(&p), 1);
    EXPECT_EQ(StartScan(), 1) << Process().LastError.load();
    EXPECT_EQ(StopScan(), 1);
}

// A temporary directory whose name is outside the ANSI code page (Cyrillic here): the driver
// still finds it and keeps its calibration cache there, as the wide-character file APIs reach
// every name.
class NonAnsiTempDirectory : public test::VirtualScannerTest {
  protected:
    void SetUp() override {
        test::VirtualScannerTest::SetUp();
        wchar_t base[MAX_PATH + 1];
        DWORD n = GetTempPathW(MAX_PATH + 1, base);
        ASSERT_GT(n, 0u);
        dir_ = std::wstring(base, n) + L"\u0421\u043a\u0430\u043d\u044b-" +
               std::to_wstring(GetCurrentProcessId()) + L"\\";
        ASSERT_TRUE(CreateDirectoryW(dir_.c_str(), nullptr) ||
                    GetLastError() == ERROR_ALREADY_EXISTS);
        for (const wchar_t* name : {L"TMP", L"TEMP"}) {
            wchar_t old[MAX_PATH + 1] = {};
            saved_.push_back(GetEnvironmentVariableW(name, old, MAX_PATH + 1) ? old : L"");
            SetEnvironmentVariableW(name, dir_.c_str());
        }
    }
    void TearDown() override {
        const wchar_t* names[] = {L"TMP", L"TEMP"};
        for (size_t i = 0; i < saved_.size(); ++i)
            SetEnvironmentVariableW(names[i], saved_[i].empty() ? nullptr : saved_[i].c_str());
        DeleteFileW((dir_ + L"R415VA.shd").c_str());
        RemoveDirectoryW(dir_.c_str());
        test::VirtualScannerTest::TearDown();
    }
    std::wstring dir_;
    std::vector<std::wstring> saved_;
};

TEST_F(NonAnsiTempDirectory, TheCalibrationCacheIsKeptThere) {
    Sim().LoadTestChart();
    ASSERT_EQ(InitializeScanner(), 1) << Process().LastError.load();
    ScanParameter p{};
    ResetScanner(&p);
    p.XResolution = p.YResolution = 150;
    p.Width = p.Height = 600;
    ASSERT_EQ(SetScanParameter(&p), 1);
    EXPECT_EQ(StartScan(), 1) << Process().LastError.load();
    EXPECT_EQ(StopScan(), 1);
    EXPECT_NE(GetFileAttributesW((dir_ + L"R415VA.shd").c_str()), INVALID_FILE_ATTRIBUTES)
        << "no calibration cache in the temporary directory";
}

}  // namespace
}  // namespace kt
