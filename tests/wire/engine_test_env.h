// Shared set-up of the scan engine's wire tests: a fresh driver on the virtual clock, an image
// source device opened as the scanner, and a scan started on a plan.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "state/shared_state.h"
#include "driver_env.h"
#include "engine/scan_engine.h"
#include "engine_scan.h"
#include "image_source_device.h"
#include "ktscan/ktscan.h"
#include "platform/clock.h"
#include "platform/memory.h"

namespace kt::test {

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetDriverState();
        platform::UseVirtualClock(true);
        live_ = platform::LiveAllocations();
    }
    void TearDown() override {
        StopScan();
        device_.reset();
        platform::UseVirtualClock(false);
        EXPECT_EQ(platform::LiveAllocations(), live_) << "buffers left after the scan";
    }
    // Opens a device for `spec`, lets `configure` set it up, and starts the scan on it.
    template <typename F>
    void Start(const PlanSpec& spec, F configure) {
        device_ = std::make_unique<ImageSourceDevice>(spec.chipLineBytes);
        configure(*device_);
        ASSERT_EQ(FindScannerEx(device_->Path().c_str()), 1);
        ApplyPlan(spec);
        ASSERT_EQ(StartProgrammedScan(), Ok);
    }
    void Start(const PlanSpec& spec) {
        Start(spec, [](ImageSourceDevice&) {});
    }
    uint32_t LastErrorCode() { return Process().LastError.load(); }

    std::unique_ptr<ImageSourceDevice> device_;
    int64_t live_ = 0;
};

}  // namespace kt::test
