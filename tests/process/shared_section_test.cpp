// Several processes on one shared section: first-attach reset, crash safety, the busy count
// seen across processes, and separate sections for separate test runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "api/busy_guard.h"
#include "driver_env.h"
#include "platform/shared_section.h"
#include "probe_process.h"
#include "state/shared_state.h"

namespace kt {
namespace {

std::string RunReport(const std::string& tag) {
    Probe p(tag, "report");
    return p.Line();
}

class SharedSection : public ::testing::Test {
  protected:
    void SetUp() override {
        static std::atomic<int> n{0};
        tag = test::SectionTag() + "-multi-" + std::to_string(n++);
    }
    void TearDown() override {
        platform::SetSharedSectionTag(tag);
        platform::RemoveSharedSection(sizeof(SharedState));
        platform::SetSharedSectionTag(test::SectionTag());
    }
    std::string tag;
};

TEST_F(SharedSection, FirstAttachClearsTheStoreSecondDoesNot) {
    Probe holder(tag, "mark-and-hold");
    ASSERT_EQ(holder.Line(), "ready");
    // A second process attaching while the first is loaded sees its marks.
    EXPECT_EQ(RunReport(tag), "attach=2 store=165 init=7 busy=0");
    holder.Finish();
    // Everyone gone: the next process is the first again.
    EXPECT_EQ(RunReport(tag), "attach=1 store=0 init=0 busy=0");
}

TEST_F(SharedSection, KilledProcessDoesNotSurviveIntoTheNextFirstAttach) {
    Probe holder(tag, "mark-and-hold");
    ASSERT_EQ(holder.Line(), "ready");
    holder.Kill();  // never detaches: its attach count stays behind in the section
    EXPECT_EQ(RunReport(tag), "attach=1 store=0 init=0 busy=0");
}

TEST_F(SharedSection, BusyCountIsSeenAcrossProcesses) {
    Probe holder(tag, "hold-guard");
    ASSERT_EQ(holder.Line(), "ready");
    Probe other(tag, "try-guard");
    EXPECT_EQ(other.Line(), "guard=150");
    other.Finish();  // detached before the report counts the attached processes
    EXPECT_EQ(RunReport(tag), "attach=2 store=0 init=0 busy=1");
    holder.Finish();
}

TEST_F(SharedSection, SeparateTagsDoNotShare) {
    Probe holder(tag, "mark-and-hold");
    ASSERT_EQ(holder.Line(), "ready");
    EXPECT_EQ(RunReport(tag + "-other"), "attach=1 store=0 init=0 busy=0");
    // This test process has a section of its own too.
    EXPECT_EQ(Shared().calibration_store.bytes[0], 0);
    platform::SetSharedSectionTag(tag + "-other");
    platform::RemoveSharedSection(sizeof(SharedState));
    platform::SetSharedSectionTag(test::SectionTag());
}

TEST(SharedSectionName, PerUserAndModuleWithOwnerOnlyMode) {
    struct stat st {};
    std::string own = "/dev/shm" + platform::SharedSectionName(sizeof(SharedState));
    ASSERT_EQ(stat(own.c_str(), &st), 0) << own;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    platform::SetSharedSectionTag("");
    std::string name = platform::SharedSectionName(sizeof(SharedState));
    EXPECT_EQ(name.rfind("/ktscan-" + std::to_string(geteuid()) + "-", 0), 0u) << name;
    platform::SetSharedSectionTag("another module");
    EXPECT_NE(platform::SharedSectionName(sizeof(SharedState)), name);
    platform::SetSharedSectionTag(test::SectionTag());
}

}  // namespace
}  // namespace kt
