// Worker threads: bounded join on the driver's clock, and abandoning a thread that hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "driver_env.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/thread.h"

namespace kt::platform {
namespace {

class WorkerThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        test::ResetDriverState();
        UseVirtualClock(true);
        NowMicros();
    }
};

struct Job {
    std::atomic<int> runs{0};
    Event release;
};

void RunJob(void* arg) {
    auto* job = static_cast<Job*>(arg);
    job->runs++;
}

void WaitForRelease(void* arg) {
    auto* job = static_cast<std::shared_ptr<Job>*>(arg);
    std::shared_ptr<Job> keep = *job;  // the owner may have given up on us by now
    delete job;
    WaitEvent(keep->release, kInfinite);
    keep->runs++;
}

TEST_F(WorkerThreads, FinishedThreadIsJoined) {
    Job job;
    WorkerThread t;
    ASSERT_TRUE(StartThread(t, RunJob, &job));
    EXPECT_TRUE(JoinThread(t, 60000));
    EXPECT_FALSE(ThreadRunning(t));
    EXPECT_EQ(job.runs.load(), 1);
}

TEST_F(WorkerThreads, HangingThreadIsAbandonedAfterItsTimeOut) {
    auto job = std::make_shared<Job>();
    WorkerThread t;
    ASSERT_TRUE(StartThread(t, WaitForRelease, new std::shared_ptr<Job>(job)));
    uint64_t t0 = NowMicros();
    EXPECT_FALSE(JoinThread(t, 60000));
    EXPECT_GE(NowMicros() - t0, 60'000'000u);
    AbandonThread(t);
    EXPECT_FALSE(ThreadRunning(t));
    SetEvent(job->release);  // it finishes later on its own, on memory it owns
    while (job->runs.load() == 0) {
        ClockIdleScope idle;
    }
    EXPECT_EQ(job->runs.load(), 1);
}

TEST_F(WorkerThreads, CreationFailureIsReported) {
    Job job;
    WorkerThread t;
    FailThreadCreation(true);
    EXPECT_FALSE(StartThread(t, RunJob, &job));
    FailThreadCreation(false);
    EXPECT_FALSE(ThreadRunning(t));
}

}  // namespace
}  // namespace kt::platform
