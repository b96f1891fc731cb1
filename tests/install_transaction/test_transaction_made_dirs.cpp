// The directories that AddDirs made, removed again by Abort: each is known by the inode of the
// directory made, never by a later lookup of its path. User 65534 owns root/home/u, where AddDirs
// makes new/sub; right after the mkdirat of sub (from an interposed mkdirat, so that the moment
// is the same every round) it moves new away and puts a link to root/srv under its name, where
// root keeps an empty directory sub of its own. Abort must leave root/srv/sub; where nothing was
// swapped, it removes both directories made.
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/root_dir.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "syslog_capture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using QRIX::PkgUtils::FileAttrs;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::RootDir;

constexpr int kRounds = 200;
constexpr uid_t kUser = 65534;

// When armed, the mkdirat that makes `name` is followed at once by the swap of `made`'s parent
// for a link to `linkTarget`.
struct SwapStrike {
    std::atomic<bool> armed{false};
    std::string name;
    std::string parent;
    std::string linkTarget;
    int strikes = 0;
};

SwapStrike swapStrike;

} // namespace

QRIX_INTERPOSE int mkdirat(int dirFd, const char *path, mode_t mode)
{
    const int result = static_cast<int>(syscall(SYS_mkdirat, dirFd, path, mode));
    if (result == 0 && swapStrike.armed.load() && swapStrike.name == path) {
        swapStrike.armed = false;
        const int saved = errno;
        const std::string away = swapStrike.parent + ".away";
        if (rename(swapStrike.parent.c_str(), away.c_str()) == 0 &&
            symlink(swapStrike.linkTarget.c_str(), swapStrike.parent.c_str()) == 0 &&
            lchown(swapStrike.parent.c_str(), kUser, kUser) == 0)
            ++swapStrike.strikes;
        errno = saved;
    }
    return result;
}

namespace {

bool Exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

struct SwapRow {
    const char *name;
    bool swap;
};

QRIXTEST_PRINT_BY_NAME(SwapRow);

class AbortRemovesMadeDirs : public testing::TestWithParam<SwapRow> {
protected:
    void SetUp() override
    {
        for (const char *name : {"root", "root/home", "root/home/u", "root/srv", "root/srv/sub"})
            ASSERT_EQ(mkdir((dir_ / name).c_str(), 0755), 0) << name;
        ASSERT_EQ(chown((dir_ / "root/home/u").c_str(), kUser, kUser), 0);
        ASSERT_TRUE(root_.Open(dir_ / "root"));
    }

    void TearDown() override { swapStrike.armed = false; }

    qrixtest::TempDir dir_;
    RootDir root_;
};

TEST_P(AbortRemovesMadeDirs, OnlyTheInodesMade)
{
    const SwapRow &row = GetParam();
    const std::string srvSub = dir_ / "root/srv/sub";
    swapStrike.strikes = 0;
    swapStrike.name = "sub";
    swapStrike.linkTarget = "/srv";
    int srvSubRemoved = 0;
    int madeLeft = 0;
    int movedAwayTouched = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string newDir = "home/u/new" + std::to_string(round);
        swapStrike.parent = dir_ / ("root/" + newDir);
        swapStrike.armed = row.swap;
        {
            InstallTransaction transaction(root_);
            ASSERT_TRUE(transaction.AddDirs(newDir + "/sub", FileAttrs{kUser, kUser, 0755}))
                << std::hex << QXCErrGet();
            transaction.Abort();
        }
        if (!Exists(srvSub)) {
            ++srvSubRemoved;
            ASSERT_EQ(mkdir(srvSub.c_str(), 0755), 0);
        }
        if (row.swap) {
            movedAwayTouched += Exists(swapStrike.parent + ".away/sub") ? 0 : 1;
        } else {
            madeLeft += Exists(swapStrike.parent) ? 1 : 0;
        }
    }
    std::printf("%s: %d rounds, %d strikes, root/srv/sub removed %d times, %d made left, "
                "%d moved away touched\n",
                row.name, kRounds, swapStrike.strikes, srvSubRemoved, madeLeft, movedAwayTouched);
    EXPECT_EQ(swapStrike.strikes, row.swap ? kRounds : 0);
    EXPECT_EQ(srvSubRemoved, 0);
    EXPECT_EQ(madeLeft, 0);
    EXPECT_EQ(movedAwayTouched, 0);
}

const SwapRow kSwapRows[] = {
    {"NothingSwapped", false},
    {"ParentSwappedForLinkToRootsDirectory", true},
};

INSTANTIATE_TEST_SUITE_P(Swaps, AbortRemovesMadeDirs, testing::ValuesIn(kSwapRows),
                         qrixtest::RowName());

} // namespace
