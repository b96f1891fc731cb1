// Failed allocations in the path functions: every allocation a call makes is failed in turn, and
// each failure must leave the caller's result and the error state as they were.
#include <qrix/pkgutils/file_path.h>
#include <qrix/platform/core.h>

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>

namespace {

// Allocations left before operator new starts failing; negative: never fail.
long allocationsBeforeFailure = -1;

void *Allocate(std::size_t size)
{
    if (allocationsBeforeFailure == 0)
        throw std::bad_alloc();
    if (allocationsBeforeFailure > 0)
        --allocationsBeforeFailure;
    if (void *memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

} // namespace

// Every form of the plain operators, so that each allocation is freed by its own counterpart.
void *operator new(std::size_t size)
{
    return Allocate(size);
}
void *operator new[](std::size_t size)
{
    return Allocate(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return Allocate(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return Allocate(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void operator delete(void *memory) noexcept
{
    std::free(memory);
}
void operator delete[](void *memory) noexcept
{
    std::free(memory);
}
void operator delete(void *memory, std::size_t) noexcept
{
    std::free(memory);
}
void operator delete[](void *memory, std::size_t) noexcept
{
    std::free(memory);
}
void operator delete(void *memory, const std::nothrow_t &) noexcept
{
    std::free(memory);
}
void operator delete[](void *memory, const std::nothrow_t &) noexcept
{
    std::free(memory);
}

namespace {

namespace fs = std::filesystem;
using namespace QRIX::PkgUtils;

constexpr int kSentinelCode = 0x1234;
// Short enough for the string's own storage, so that a result must allocate.
const char *const kSentinelResult = "untouched";

struct Attempts {
    int failed = 0;
    bool succeeded = false;
};

// Calls `call` with the first, second, ... allocation failing until it gets through. Checks after
// each failure that `result` and the error state are untouched.
Attempts FailEachAllocationInTurn(const std::function<bool(std::string &)> &call)
{
    Attempts attempts;
    for (long allowed = 0; allowed < 64 && !attempts.succeeded; ++allowed) {
        std::string result = kSentinelResult;
        QXCErrSetEx(kSentinelCode, "before_the_call.cpp", 1);
        bool threw = false;
        allocationsBeforeFailure = allowed;
        try {
            attempts.succeeded = call(result);
        } catch (const std::bad_alloc &) {
            threw = true;
        }
        allocationsBeforeFailure = -1;
        if (!threw) {
            EXPECT_TRUE(attempts.succeeded) << "after " << allowed << " allocations";
            break;
        }
        ++attempts.failed;
        EXPECT_EQ(result, kSentinelResult) << "after " << allowed << " allocations";
        EXPECT_EQ(QXCErrGet(), kSentinelCode) << "after " << allowed << " allocations";
    }
    return attempts;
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
    EXPECT_GE(attempts.failed, 2) << "the candidate path and the result both allocate";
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
    EXPECT_GE(attempts.failed, 1) << "the joined target allocates";
}

} // namespace
