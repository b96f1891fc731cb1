// Transactions while another thread rewires the tree below the root: the directory that holds
// the destinations exchanged, back and forth, with a link that leads outside as the host sees it
// (relative, absolute) or with a directory outside (moved out of the root during calls); or a
// link, a hard link or a FIFO leading to a victim planted at a destination name. Every call of a
// transaction is made (AddDirs, AddFile new and over an old file, AddSymlink, AddRemoval, Commit);
// some are refused, some commit. A victim tree outside stays exactly as it was (content, owner,
// mode, inode), and nothing new appears beside the root but in the directory moved out. One row
// installs a package tree into that directory instead (AddTree: a directory of it staged whole,
// one existing with a mode change, a file replaced, a link; AddObsolete removing a file) while
// the directory, in a user's directory, is exchanged with the relative link. Built with the
// kernel's lookup and with openat2 filtered (ENOSYS), so that the walk serves.
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/manifest.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "private_tmpfs.h"
#include "transaction_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::FileAttrs;
using QRIX::PkgUtils::InstallTransaction;
using transactiontest::Hex;

constexpr int kTransactions = 1500;

enum class Attack {
    ExchangeWithRelativeLink,
    ExchangeWithAbsoluteLink,
    MoveOutOfRoot,
    PlantLink,
    PlantHardLink,
    PlantFifo,
    TreeExchangeWithRelativeLink
};

struct RaceRow {
    const char *name;
    Attack attack;
};

QRIXTEST_PRINT_BY_NAME(RaceRow);

// dir/root/a/sub holds the destinations (old.conf, gone, and what each transaction adds);
// dir/root/a/rel -> ../../outside/victim and dir/root/a/abs -> dir/outside/victim lead, as the
// host sees them, to the victim tree dir/outside/victim, which holds old.conf, gone and d/ too, so
// that an escape would find its way there; dir/parking is the directory that takes sub's place.
class TransactionRace : public ::testing::TestWithParam<RaceRow> {
protected:
    void SetUp() override
    {
        tmpfs_ = qrixtest::MountPrivateTmpfs(dir_.path(), 0755);
        for (const char *name : {"root", "root/a", "root/a/sub", "outside", "outside/victim",
                                 "outside/victim/d", "parking", "src"})
            ASSERT_EQ(mkdir((dir_ / name).c_str(), 0755), 0);
        for (const char *name : {"old.conf", "gone"})
            qrixtest::WriteFile(dir_ / ("outside/victim/" + std::string(name)), "victim", 0640);
        qrixtest::WriteFile(dir_ / "outside/victim/d/inner", "inner", 0600);
        ASSERT_EQ(chown((dir_ / "outside/victim").c_str(), 4000, 4000), 0);
        ASSERT_EQ(chown((dir_ / "outside/victim/old.conf").c_str(), 4001, 4001), 0);
        ASSERT_EQ(symlink("../../outside/victim", (dir_ / "root/a/rel").c_str()), 0);
        ASSERT_EQ(symlink((dir_ / "outside/victim").c_str(), (dir_ / "root/a/abs").c_str()), 0);
        source_ = dir_ / "src/new.conf";
        qrixtest::WriteFile(source_, "new content", 0644);
        sub_ = open((dir_ / "root/a/sub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(sub_, 0);
        ASSERT_TRUE(root_.Open(dir_ / "root"));
    }

    void TearDown() override
    {
        close(sub_);
        root_ = QRIX::PkgUtils::RootDir();
        if (tmpfs_) {
            EXPECT_EQ(umount2(dir_.path().c_str(), MNT_DETACH), 0);
        }
    }

    // One step of the attack; true when it changed the tree.
    bool Strike(Attack attack, long step) const
    {
        const std::string sub = dir_ / "root/a/sub";
        const std::string victim = dir_ / "outside/victim/old.conf";
        const std::string planted = dir_ / "root/a/planted";
        const char *exchanged = attack == Attack::ExchangeWithRelativeLink ||
                                        attack == Attack::TreeExchangeWithRelativeLink
                                    ? "root/a/rel"
                                : attack == Attack::ExchangeWithAbsoluteLink ? "root/a/abs"
                                : attack == Attack::MoveOutOfRoot            ? "parking"
                                                                             : nullptr;
        if (exchanged)
            return renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, (dir_ / exchanged).c_str(),
                             RENAME_EXCHANGE) == 0;
        unlink(planted.c_str());
        const bool made =
            attack == Attack::PlantLink
                ? symlink(step % 2 ? victim.c_str() : "../../../outside/victim/old.conf",
                          planted.c_str()) == 0
            : attack == Attack::PlantHardLink ? link(victim.c_str(), planted.c_str()) == 0
                                              : mkfifo(planted.c_str(), 0644) == 0;
        const char *target = step % 2 ? "root/a/sub/old.conf" : "root/a/sub/gone";
        return made && rename(planted.c_str(), (dir_ / target).c_str()) == 0;
    }

    // Puts back, through the held directory itself, the entry that the removals take away.
    void RestoreRemovalTarget() const
    {
        const int fd =
            openat(sub_, "gone", O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
    }

    bool RunOne(int i, std::map<int, int> &refused)
    {
        InstallTransaction transaction(root_);
        const std::string n = std::to_string(i);
        const bool calls[] = {
            transaction.AddDirs("a/sub/d" + n + "/e", {4321, 4321, 0750}),
            transaction.AddFile(source_, "a/sub/f" + n, {4321, 4321, 06755}, false),
            transaction.AddFile(source_, "a/sub/old.conf", {0, 0, 0600}, true),
            transaction.AddSymlink("/outside/victim/old.conf", "a/sub/l" + n, true),
            transaction.AddRemoval("a/sub/gone"),
        };
        for (const bool done : calls) {
            if (!done)
                ++refused[QXCErrGet()];
        }
        if (transaction.Commit(Durability::NoSync))
            return true;
        ++refused[QXCErrGet()];
        return false;
    }

    // The package tree of the tree row at dir/src/tree: old.conf (over the one in sub), l (a
    // link), d/ (sub has it, with another mode) with inner, and n0/ (sub has none) with inner, as
    // the victim has d/inner. "a" becomes a user's directory.
    void PrepareTree()
    {
        for (const char *name : {"src/tree", "src/tree/d", "src/tree/n0", "root/a/sub/d"})
            ASSERT_EQ(mkdir((dir_ / name).c_str(), 0755), 0);
        for (const char *name : {"src/tree/old.conf", "src/tree/d/inner", "src/tree/n0/inner"})
            qrixtest::WriteFile(dir_ / name, "tree content", 0644);
        ASSERT_EQ(symlink("/outside/victim/old.conf", (dir_ / "src/tree/l").c_str()), 0);
        ASSERT_EQ(chown((dir_ / "root/a").c_str(), 65534, 65534), 0);
        ASSERT_TRUE(tree_.Open(dir_ / "src/tree"));
        QRIX::PkgUtils::ManifestEntry gone;
        gone.path = "a/sub/gone";
        gone.sha256 = std::string(64, '0');
        ASSERT_TRUE(obsolete_.Add(gone));
    }

    // Each round a new directory for AddTree to stage whole, and another mode for "d".
    bool RunTree(int i, std::map<int, int> &refused)
    {
        const std::string fresh = dir_ / ("src/tree/n" + std::to_string(i));
        if (i > 0) {
            EXPECT_EQ(
                rename((dir_ / ("src/tree/n" + std::to_string(i - 1))).c_str(), fresh.c_str()), 0);
        }
        EXPECT_EQ(chmod((dir_ / "src/tree/d").c_str(), i % 2 ? 0700 : 0750), 0);
        InstallTransaction transaction(root_);
        const bool calls[] = {
            transaction.AddTree(tree_, "", "a/sub", true),
            transaction.AddObsolete(obsolete_),
        };
        for (const bool done : calls) {
            if (!done)
                ++refused[QXCErrGet()];
        }
        if (transaction.Commit(Durability::NoSync))
            return true;
        ++refused[QXCErrGet()];
        return false;
    }

    qrixtest::TempDir dir_;
    bool tmpfs_ = false;
    int sub_ = -1;
    std::string source_;
    QRIX::PkgUtils::RootDir root_;
    QRIX::PkgUtils::RootDir tree_;
    QRIX::PkgUtils::Manifest obsolete_;
};

TEST_P(TransactionRace, NothingOutsideTheRootChanges)
{
    const RaceRow &row = GetParam();
    const bool tree = row.attack == Attack::TreeExchangeWithRelativeLink;
    if (tree) {
        PrepareTree();
    }
    const transactiontest::TreeSnapshot before = transactiontest::Snapshot(dir_ / "outside");

    std::atomic<bool> stop{false};
    long strikes = 0;
    std::thread attacker([&] {
        for (long step = 0; !stop.load(std::memory_order_relaxed); ++step)
            strikes += Strike(row.attack, step) ? 1 : 0;
    });
    int committed = 0;
    std::map<int, int> refused;
    for (int i = 0; i < kTransactions; ++i) {
        committed += (tree ? RunTree(i, refused) : RunOne(i, refused)) ? 1 : 0;
        RestoreRemovalTarget();
    }
    stop = true;
    attacker.join();

    std::printf("%s: %d transactions, %d committed, %ld strikes, refused:", row.name, kTransactions,
                committed, strikes);
    for (const auto &[code, count] : refused)
        std::printf(" %s x%d", Hex(code).c_str(), count);
    std::printf("\n");

    EXPECT_EQ(transactiontest::Snapshot(dir_ / "outside"), before);
    for (const std::string &name : transactiontest::EntriesBelow(dir_.path())) {
        if (name.find('/') == std::string::npos) {
            EXPECT_TRUE(name == "root" || name == "outside" || name == "parking" || name == "src")
                << name;
        }
    }
    EXPECT_GT(strikes, 0);
    EXPECT_GT(committed, 0);
    // In the user's "a", the link that took sub's place is an unsafe transition: an Add call
    // that meets it is refused with 0xBE00.
    for (const auto &[code, count] : refused)
        EXPECT_TRUE(code == QXC_ERR_NOT_DIR || code == QXC_ERR_RACE || code == QXC_ERR_NOT_FOUND ||
                    code == QXC_ERR_EXISTS || (tree && code == QXC_ERR_BAD_PATH))
            << Hex(code) << " x" << count;
}

const RaceRow kRows[] = {
    {"ExchangeWithRelativeLink", Attack::ExchangeWithRelativeLink},
    {"ExchangeWithAbsoluteLink", Attack::ExchangeWithAbsoluteLink},
    {"MoveOutOfRoot", Attack::MoveOutOfRoot},
    {"PlantLink", Attack::PlantLink},
    {"PlantHardLink", Attack::PlantHardLink},
    {"PlantFifo", Attack::PlantFifo},
    {"TreeExchangeWithRelativeLink", Attack::TreeExchangeWithRelativeLink},
};

INSTANTIATE_TEST_SUITE_P(Attacks, TransactionRace, ::testing::ValuesIn(kRows), qrixtest::RowName());

} // namespace
