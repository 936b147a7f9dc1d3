// Each scanner has a section of its own: two scanners, used by one process or by two, share
// no chip state and never block each other, while the processes using one scanner share its
// guard.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "state/shared_state.h"
#include "driver_env.h"
#include "ktscan/ktscan.h"
#include "link/usb_link.h"
#include "platform/shared_section.h"
#include "probe_process.h"
#include "virtual_scanner.h"

namespace kt {
namespace {

ScanParameter SmallScan() {
    ScanParameter p{};
    ResetScanner(&p);
    p.Mode = 2;
    p.BitDepth = 8;
    p.XResolution = p.YResolution = 300;
    p.Width = 300;
    p.Height = 30;
    return p;
}

class ScannerSections : public ::testing::Test {
  protected:
    void SetUp() override {
        test::ResetDriverState();
        platform::SetSectionPerDevice(true);
        platform::UseVirtualClock(true);
        platform::NowMicros();
        a_ = std::make_unique<test::SimulatedScanner>();
        b_ = std::make_unique<test::SimulatedScanner>();
        a_->Sim().LoadTestChart();
        b_->Sim().LoadTestChart();
    }
    void TearDown() override {
        StopScan();
        CloseScannerDevice();
        {
            platform::ClockIdleScope idle;
            a_.reset();
            b_.reset();
        }
        platform::RemoveSharedSection(sizeof(SharedState));
        platform::SetSectionPerDevice(false);
        platform::UseVirtualClock(false);
    }
    std::unique_ptr<test::SimulatedScanner> a_, b_;
};

TEST_F(ScannerSections, OneProcessKeepsEachScannersStateApart) {
    ASSERT_EQ(FindScannerEx(a_->Path().c_str()), 1);
    SharedState* section_a = &Shared();
    ASSERT_EQ(InitializeScanner(), 1) << Process().LastError.load();
    EXPECT_EQ(section_a->InitializationCount.load(), 1);

    ASSERT_EQ(FindScannerEx(b_->Path().c_str()), 1);
    SharedState& section_b = Shared();
    EXPECT_NE(&section_b, section_a);
    // Nothing of scanner A: not initialised, no register written, no guard or scan counted.
    EXPECT_EQ(section_b.InitializationCount.load(), 0);
    EXPECT_EQ(section_b.FeatureWord.load(), 0u);
    EXPECT_EQ(section_b.AttachCount.load(), 1);
    ASSERT_EQ(InitializeScanner(), 1) << Process().LastError.load();
    EXPECT_EQ(section_b.InitializationCount.load(), 1);
    const ScanParameter p = SmallScan();
    EXPECT_EQ(SetScanParameter(&p), 1) << Process().LastError.load();
    // An open scan belongs to its scanner: no other scanner is opened under it.
    EXPECT_EQ(FindScannerEx(a_->Path().c_str()), 0);
    EXPECT_EQ(Process().LastError.exchange(0), ErrBusy);
    EXPECT_EQ(&Shared(), &section_b);
    EXPECT_EQ(StopScan(), 1);
    EXPECT_EQ(FindScannerEx(a_->Path().c_str()), 1);
    EXPECT_EQ(&Shared(), section_a);
}

TEST_F(ScannerSections, AnotherProcessOnOneScannerKeepsTheGuardNotOnTheOther) {
    // Another process has a scan open on scanner A.
    Probe other({SECTION_PROBE, test::SectionTag(), "open-scan", a_->Path()});
    ASSERT_EQ(other.Line(), "ready");

    // Scanner B is not blocked by it.
    ASSERT_EQ(FindScannerEx(b_->Path().c_str()), 1);
    ASSERT_EQ(InitializeScanner(), 1) << Process().LastError.load();
    ScanParameter p = SmallScan();
    EXPECT_EQ(SetScanParameter(&p), 1) << Process().LastError.load();
    EXPECT_EQ(StopScan(), 1);
    {
        Probe on_b({SECTION_PROBE, test::SectionTag(), "try-guard", b_->Path()});
        EXPECT_EQ(on_b.Line(), "guard=0");
    }

    // Scanner A keeps its guard: the open scan refuses this process and a third one.
    ASSERT_EQ(FindScannerEx(a_->Path().c_str()), 1);
    const uint64_t sent = a_->Sim().TransactionCount();
    EXPECT_EQ(InitializeScanner(), 0);
    EXPECT_EQ(Process().LastError.exchange(0), ErrBusy);
    EXPECT_EQ(SetScanParameter(&p), 0);
    EXPECT_EQ(Process().LastError.exchange(0), ErrBusy);
    EXPECT_EQ(a_->Trace().Since(sent).size(), 0u) << "nothing is sent";
    {
        Probe on_a({SECTION_PROBE, test::SectionTag(), "try-guard", a_->Path()});
        EXPECT_EQ(on_a.Line(), "guard=150");
    }
    EXPECT_EQ(other.Finish(), 0);
    EXPECT_EQ(InitializeScanner(), 1) << Process().LastError.load();
}

TEST(ScannerSectionKey, NamesOfOneNodeAreOneScanner) {
    test::SimulatedScanner a, b;
    const std::string link = test::TempPath("scanner-link");
    ASSERT_EQ(symlink(a.Path().c_str(), link.c_str()), 0);
    EXPECT_EQ(platform::DeviceSectionKey(link.c_str()),
              platform::DeviceSectionKey(a.Path().c_str()));
    EXPECT_NE(platform::DeviceSectionKey(a.Path().c_str()),
              platform::DeviceSectionKey(b.Path().c_str()));
    EXPECT_NE(platform::SharedSectionName(sizeof(SharedState),
                                          platform::DeviceSectionKey(a.Path().c_str())),
              platform::SharedSectionName(sizeof(SharedState)));
    unlink(link.c_str());
}

}  // namespace
}  // namespace kt
