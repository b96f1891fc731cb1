// When the walk stands in for openat2: after ENOSYS for the rest of the process, after EPERM for
// that call only, and never after another refusal. syscall() is this executable's own
// (qrix_syscall_refusal), so the library's openat2 calls are counted and refused here.
#include <qrix/pkgutils/root_dir.h>
#include <qrix/platform/core.h>

#include "syscall_refusal.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using QRIX::PkgUtils::FileAttrs;
using QRIX::PkgUtils::RootDir;

class Openat2Refused : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir((dir_ / "root").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir_ / "root/etc").c_str(), 0755), 0);
        ASSERT_EQ(symlink("/etc", (dir_ / "root/abs").c_str()), 0);
        ASSERT_TRUE(root_.Open(dir_ / "root"));
    }
    void TearDown() override { qrixtest::RefuseSyscall(SYS_openat2, 0); }

    bool Exists(const std::string &relative) const
    {
        struct stat st {};
        return lstat((dir_ / ("root/" + relative)).c_str(), &st) == 0;
    }
    // MakeDirs of one missing directory: the lookup of the whole path, then of its parent.
    static constexpr int kLookupsPerMake = 2;

    qrixtest::TempDir dir_;
    RootDir root_;
};

TEST_F(Openat2Refused, ByEpermEachCallAsksAgainAndWalks)
{
    qrixtest::RefuseSyscall(SYS_openat2, EPERM);
    for (const char *relDir : {"abs/a", "abs/b", "etc/a/c"}) {
        const int before = qrixtest::SyscallCalls(SYS_openat2);
        EXPECT_TRUE(root_.MakeDirs(relDir, FileAttrs{0, 0, 0755})) << relDir;
        EXPECT_EQ(qrixtest::SyscallCalls(SYS_openat2) - before, kLookupsPerMake) << relDir;
    }
    EXPECT_TRUE(Exists("etc/a/c") && Exists("etc/b"));
}

// A refusal that is the kernel's verdict on the lookup stands: no second chance by walking.
TEST_F(Openat2Refused, ByAnotherErrorFailsWithoutWalking)
{
    qrixtest::RefuseSyscall(SYS_openat2, EACCES);
    const int before = qrixtest::SyscallCalls(SYS_openat2);
    EXPECT_FALSE(root_.MakeDirs("etc/a", FileAttrs{}));
    EXPECT_EQ(QXCErrGet(), QXC_ERR_BAD_PATH);
    EXPECT_EQ(qrixtest::SyscallCalls(SYS_openat2) - before, 1);
    EXPECT_FALSE(Exists("etc/a"));
}

TEST_F(Openat2Refused, ByEagainIsRetriedThenFailsAsARace)
{
    qrixtest::RefuseSyscall(SYS_openat2, EAGAIN);
    const int before = qrixtest::SyscallCalls(SYS_openat2);
    EXPECT_FALSE(root_.MakeDirs("etc/a", FileAttrs{}));
    EXPECT_EQ(QXCErrGet(), QXC_ERR_RACE);
    EXPECT_EQ(qrixtest::SyscallCalls(SYS_openat2) - before, 1 + 32);
    EXPECT_FALSE(Exists("etc/a"));
}

// In a child of its own: the memory of ENOSYS lasts for the process.
TEST_F(Openat2Refused, ByEnosysIsRememberedForTheProcess)
{
    EXPECT_EXIT(
        {
            qrixtest::RefuseSyscall(SYS_openat2, ENOSYS);
            const int before = qrixtest::SyscallCalls(SYS_openat2);
            const bool first = root_.MakeDirs("abs/a", FileAttrs{0, 0, 0755});
            const int firstCalls = qrixtest::SyscallCalls(SYS_openat2) - before;
            const bool second = root_.MakeDirs("abs/a/b", FileAttrs{0, 0, 0755});
            const int laterCalls = qrixtest::SyscallCalls(SYS_openat2) - before - firstCalls;
            std::exit(
                first && second && firstCalls == 1 && laterCalls == 0 && Exists("etc/a/b") ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
