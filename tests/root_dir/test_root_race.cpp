// MakeDirs while another thread rewires the tree below the root: an intermediate directory
// exchanged, back and forth, with a link that leads outside as the host sees it (relative, and
// absolute), or with a directory outside (so that it is moved out of the root during calls).
// Nothing outside the root may be created, except in the directory moved out, and a victim tree
// outside stays exactly as it was (content, owner, mode, inode). And a directory of root's
// exchanged with the one MakeDirs has just made is never changed. Built three times: with the
// kernel's lookup, and with openat2 filtered (ENOSYS, EPERM) so that the walk serves. The tree
// lives on a tmpfs of a private mount namespace where that can be had: 40,000 directories are
// made and removed per row, which some disks take seconds for.
#include <qrix/pkgutils/root_dir.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "error_code.h"
#include "private_tmpfs.h"
#include "syslog_capture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using QRIX::PkgUtils::FileAttrs;
using QRIX::PkgUtils::RootDir;

constexpr int kCalls = 20000;

enum class Attack { ExchangeWithRelativeLink, ExchangeWithAbsoluteLink, ExchangeWithOutside };

struct RaceRow {
    const char *name;
    Attack attack;
};

QRIXTEST_PRINT_BY_NAME(RaceRow);

// Everything below `top`, links not followed: path -> (inode, mode, owner, group, content).
using Entry = std::tuple<ino_t, mode_t, uid_t, gid_t, std::string>;
using Snapshot = std::map<std::string, Entry>;

Snapshot TakeSnapshot(const std::string &top)
{
    Snapshot snapshot;
    for (const auto &entry : fs::recursive_directory_iterator(top)) {
        struct stat st {};
        EXPECT_EQ(lstat(entry.path().c_str(), &st), 0);
        const std::string content = S_ISREG(st.st_mode) ? qrixtest::ReadFile(entry.path()) : "";
        snapshot[entry.path().string()] = {st.st_ino, st.st_mode, st.st_uid, st.st_gid, content};
    }
    return snapshot;
}

// dir/root/a/sub/d is the tree MakeDirs works in; dir/root/a/rel -> ../../outside/victim and
// dir/root/a/abs -> dir/outside/victim lead, as the host sees them, to the victim tree
// dir/outside/victim, which holds d/ as well, so that an escape would find its way there;
// dir/parking/d is the directory outside that takes sub's place.
class RootRace : public testing::TestWithParam<RaceRow> {
protected:
    void SetUp() override
    {
        tmpfs_ = qrixtest::MountPrivateTmpfs(dir_.path(), 0700);
        for (const char *name : {"root", "root/a", "root/a/sub", "root/a/sub/d", "outside",
                                 "outside/victim", "outside/victim/d", "parking", "parking/d"})
            ASSERT_EQ(mkdir((dir_ / name).c_str(), 0755), 0);
        qrixtest::WriteFile(dir_ / "outside/victim/keep.conf", "victim content", 0640);
        qrixtest::WriteFile(dir_ / "outside/victim/d/inner", "inner", 0600);
        ASSERT_EQ(chown((dir_ / "outside/victim").c_str(), 4000, 4000), 0);
        ASSERT_EQ(chown((dir_ / "outside/victim/keep.conf").c_str(), 4001, 4001), 0);
        ASSERT_EQ(chmod((dir_ / "outside/victim/d").c_str(), 0700), 0);
        ASSERT_EQ(symlink("../../outside/victim", (dir_ / "root/a/rel").c_str()), 0);
        ASSERT_EQ(symlink((dir_ / "outside/victim").c_str(), (dir_ / "root/a/abs").c_str()), 0);
        ASSERT_TRUE(root_.Open(dir_ / "root"));
    }

    void TearDown() override
    {
        root_ = RootDir();
        if (tmpfs_) {
            EXPECT_EQ(umount2(dir_.path().c_str(), MNT_DETACH), 0);
        }
    }

    // One step of the attack; true when it changed the tree. Each is its own inverse.
    bool Strike(Attack attack) const
    {
        const char *other = attack == Attack::ExchangeWithRelativeLink   ? "root/a/rel"
                            : attack == Attack::ExchangeWithAbsoluteLink ? "root/a/abs"
                                                                         : "parking";
        return renameat2(AT_FDCWD, (dir_ / "root/a/sub").c_str(), AT_FDCWD, (dir_ / other).c_str(),
                         RENAME_EXCHANGE) == 0;
    }

    qrixtest::TempDir dir_;
    bool tmpfs_ = false;
    RootDir root_;
};

TEST_P(RootRace, NothingOutsideTheRootChanges)
{
    const RaceRow &row = GetParam();
    const Snapshot before = TakeSnapshot(dir_ / "outside");
    const Snapshot parkingBefore = TakeSnapshot(dir_ / "parking");

    std::atomic<bool> stop{false};
    long strikes = 0;
    std::thread attacker([&] {
        while (!stop.load(std::memory_order_relaxed))
            strikes += Strike(row.attack) ? 1 : 0;
    });

    const FileAttrs attrs{4321, 4321, 0750};
    int made = 0;
    std::map<int, int> refused;
    for (int i = 0; i < kCalls; ++i) {
        const std::string relDir =
            (i % 2 == 0 ? "a/sub/n" : "a/sub/d/n") + std::to_string(i) + "/m";
        if (root_.MakeDirs(relDir, attrs))
            ++made;
        else
            ++refused[QXCErrGet()];
    }
    stop = true;
    attacker.join();

    std::printf("%s: %d MakeDirs, %d made, %ld strikes, refused:", row.name, kCalls, made, strikes);
    for (const auto &[code, count] : refused)
        std::printf(" %s x%d", qrixtest::Hex(code).c_str(), count);
    std::printf("\n");

    EXPECT_EQ(TakeSnapshot(dir_ / "outside"), before);
    // The directory outside that took sub's place may have received entries; nothing else.
    if (row.attack != Attack::ExchangeWithOutside) {
        EXPECT_EQ(TakeSnapshot(dir_ / "parking"), parkingBefore);
    }
    for (const auto &entry : fs::directory_iterator(dir_.path())) {
        const std::string name = entry.path().filename();
        EXPECT_TRUE(name == "root" || name == "outside" || name == "parking") << name;
    }
    EXPECT_GT(strikes, 0);
    EXPECT_GT(made, 0);
    // The refusals a lost race may give: a link in the way, or an entry raced away.
    for (const auto &[code, count] : refused)
        EXPECT_TRUE(code == QXC_ERR_NOT_DIR || code == QXC_ERR_RACE || code == QXC_ERR_NOT_FOUND)
            << qrixtest::Hex(code) << " x" << count;
}

const RaceRow kRows[] = {
    {"ExchangeWithRelativeLink", Attack::ExchangeWithRelativeLink},
    {"ExchangeWithAbsoluteLink", Attack::ExchangeWithAbsoluteLink},
    {"ExchangeWithOutside", Attack::ExchangeWithOutside},
};

INSTANTIATE_TEST_SUITE_P(Attacks, RootRace, testing::ValuesIn(kRows), qrixtest::RowName());

// A user who owns root/home/u, which also holds root's private directory (0700, with a secret
// in it), exchanges private with the directory that MakeDirs has just made there, before the call
// gives it its attributes. Same-parent renames of root's directories are his to make. MakeDirs
// must then refuse the directory it finds: private keeps its owner, mode and content, and
// receives nothing. The exchange is made inside the window itself, by the mkdirat below, every
// other round: a thread racing for that window of microseconds wins it rarely on a busy machine.
struct SwapRow {
    const char *name;
    FileAttrs attrs;
};

QRIXTEST_PRINT_BY_NAME(SwapRow);

constexpr int kSwapRounds = 200;
constexpr unsigned int kUser = 65534;

// When armed, the mkdirat that makes `name` is followed at once by the exchange of `made` with
// `swapIn`, as the attacker would make it.
struct SwapStrike {
    std::atomic<bool> armed{false};
    std::string name;
    std::string made;
    std::string swapIn;
    int strikes = 0;
};

SwapStrike swapStrike;

} // namespace

QRIX_INTERPOSE int mkdirat(int dirFd, const char *path, mode_t mode)
{
    const int result = static_cast<int>(syscall(SYS_mkdirat, dirFd, path, mode));
    if (result == 0 && swapStrike.armed.load() && swapStrike.name == path) {
        const int saved = errno;
        if (renameat2(AT_FDCWD, swapStrike.made.c_str(), AT_FDCWD, swapStrike.swapIn.c_str(),
                      RENAME_EXCHANGE) == 0)
            ++swapStrike.strikes;
        errno = saved;
    }
    return result;
}

namespace {

class SwapInPrivate : public testing::TestWithParam<SwapRow> {
protected:
    void SetUp() override
    {
        tmpfs_ = qrixtest::MountPrivateTmpfs(dir_.path(), 0700);
        for (const char *name : {"root", "root/home", "root/home/u", "root/home/u/private"})
            ASSERT_EQ(mkdir((dir_ / name).c_str(), 0755), 0) << name;
        ASSERT_EQ(chown((dir_ / "root/home/u").c_str(), kUser, kUser), 0);
        ASSERT_EQ(chmod((dir_ / "root/home/u/private").c_str(), 0700), 0);
        qrixtest::WriteFile(dir_ / "root/home/u/private/secret", "secret", 0600);
        ASSERT_TRUE(root_.Open(dir_ / "root"));
    }

    void TearDown() override
    {
        swapStrike.armed = false;
        root_ = RootDir();
        if (tmpfs_) {
            EXPECT_EQ(umount2(dir_.path().c_str(), MNT_DETACH), 0);
        }
    }

    std::string Pub(int round) const { return dir_ / ("root/home/u/pub" + std::to_string(round)); }

    qrixtest::TempDir dir_;
    bool tmpfs_ = false;
    RootDir root_;
};

TEST_P(SwapInPrivate, PrivateDirectoryKeepsOwnerModeAndContent)
{
    const SwapRow &row = GetParam();
    const std::string privateDir = dir_ / "root/home/u/private";
    const Snapshot before = TakeSnapshot(privateDir);
    struct stat privateBefore {};
    ASSERT_EQ(stat(privateDir.c_str(), &privateBefore), 0);

    swapStrike.strikes = 0;
    swapStrike.swapIn = privateDir;
    int made = 0;
    int changed = 0;
    std::map<int, int> refused;
    for (int round = 0; round < kSwapRounds; ++round) {
        const bool strike = round % 2 == 1;
        swapStrike.name = "pub" + std::to_string(round);
        swapStrike.made = Pub(round);
        swapStrike.armed = strike;
        if (root_.MakeDirs("home/u/pub" + std::to_string(round) + "/inner", row.attrs))
            ++made;
        else
            ++refused[QXCErrGet()];
        swapStrike.armed = false;
        // Private back under its name, wherever the exchange left it.
        struct stat st {};
        if (stat(Pub(round).c_str(), &st) == 0 && st.st_ino == privateBefore.st_ino) {
            ASSERT_EQ(renameat2(AT_FDCWD, Pub(round).c_str(), AT_FDCWD, privateDir.c_str(),
                                RENAME_EXCHANGE),
                      0);
        }
        ASSERT_EQ(stat(privateDir.c_str(), &st), 0);
        ASSERT_EQ(st.st_ino, privateBefore.st_ino);
        if (st.st_uid != privateBefore.st_uid || st.st_gid != privateBefore.st_gid ||
            st.st_mode != privateBefore.st_mode || TakeSnapshot(privateDir) != before)
            ++changed;
    }

    std::printf("%s: %d MakeDirs, %d made, %d strikes, %d changed private, refused:", row.name,
                kSwapRounds, made, swapStrike.strikes, changed);
    for (const auto &[code, count] : refused)
        std::printf(" %s x%d", qrixtest::Hex(code).c_str(), count);
    std::printf("\n");

    EXPECT_EQ(changed, 0);
    EXPECT_EQ(swapStrike.strikes, kSwapRounds / 2);
    EXPECT_EQ(made, kSwapRounds / 2);
    EXPECT_EQ(refused[QXC_ERR_RACE], kSwapRounds / 2);
    EXPECT_EQ(refused.size(), 1u);
}

const SwapRow kSwapRows[] = {
    {"ModeOpened", FileAttrs{0, 0, 0755}},
    {"OwnerGivenAway", FileAttrs{kUser, kUser, 0700}},
};

INSTANTIATE_TEST_SUITE_P(Attrs, SwapInPrivate, testing::ValuesIn(kSwapRows), qrixtest::RowName());

} // namespace
