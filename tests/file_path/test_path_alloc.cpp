// Failed allocations in the path functions: every allocation a call makes is failed in turn, and
// each failure must leave the caller's result and the error state as they were.
#include <qrix/pkgutils/file_path.h>
#include <qrix/platform/core.h>

#include "alloc_failure.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace QRIX::PkgUtils;

constexpr int kSentinelCode = 0x1234;
// Short enough for the string's own storage, so that a result must allocate.
const char *const kSentinelResult = "untouched";

struct Attempts {
    std::size_t failed = 0;
    bool succeeded = false;
};

// Calls `call` with the first, second, ... allocation refused until it gets through. Checks after
// each refusal that std::bad_alloc escaped and that `result` and the error state are untouched.
Attempts FailEachAllocationInTurn(const std::function<bool(std::string &)> &call)
{
    std::string result = kSentinelResult;
    QXCErrSetEx(kSentinelCode, "before_the_call.cpp", 1);
    const qrixtest::SweepSummary summary = qrixtest::SweepAllocFailures(
        [&] { return call(result); },
        [&](const qrixtest::FailedRun &run) {
            EXPECT_TRUE(run.threw) << "allocation " << run.failAt;
            EXPECT_EQ(result, kSentinelResult) << "allocation " << run.failAt;
            EXPECT_EQ(QXCErrGet(), kSentinelCode) << "allocation " << run.failAt;
        });
    return {summary.failedRuns, summary.finalResult};
}

class FailedAllocation : public testing::Test {
protected:
    void SetUp() override
    {
        const fs::path root = dir_.path();
        fs::create_directories(root / "data/demo/etc");
        fs::create_directories(root / "data/demo/bin");
        qrixtest::WriteFile(dir_ / "data/demo/etc/app.conf", "content\n");
        fs::create_directories(root / "opt");
        fs::create_directory_symlink(root / "data/demo", root / "opt/demo");
        fs::create_symlink("demo/etc/app.conf", root / "data/link");
    }

    qrixtest::TempDir dir_;
};

TEST_F(FailedAllocation, ResolveRelPathLeavesResultUntouched)
{
    const std::string top = dir_ / "opt/demo";
    const Attempts attempts = FailEachAllocationInTurn(
        [&](std::string &result) { return ResolveRelPath(top, "bin/../etc/app.conf", result); });
    EXPECT_TRUE(attempts.succeeded);
    EXPECT_GE(attempts.failed, 2u) << "the candidate path and the result both allocate";
}

TEST_F(FailedAllocation, IsPathUnderTopDirAndIsLegalRelPathPropagateIt)
{
    const std::string top = dir_ / "opt/demo";
    const std::string path = dir_ / "data/demo/etc/app.conf";
    EXPECT_TRUE(FailEachAllocationInTurn([&](std::string &) {
                    return IsPathUnderTopDir(top, path);
                }).succeeded);
    EXPECT_TRUE(FailEachAllocationInTurn([&](std::string &) {
                    return IsLegalRelPath(top, "etc/app.conf");
                }).succeeded);
}

TEST_F(FailedAllocation, GetVolumePathOfARelativeLinkLeavesResultUntouched)
{
    const std::string link = dir_ / "data/link";
    const Attempts attempts =
        FailEachAllocationInTurn([&](std::string &result) { return GetVolumePath(link, result); });
    EXPECT_TRUE(attempts.succeeded);
    EXPECT_GE(attempts.failed, 1u) << "the joined target allocates";
}

} // namespace
