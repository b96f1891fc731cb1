// Unsafe transitions: a user who owns home/att below the root plants there a link (absolute, or
// relative with "..") into root's etc, where a package has a directory or where an obsolete entry
// lies, before the Add call or at Commit's first rename; or names root's etc by ".." out of the
// user's directory. Root's etc stays exactly as it was. A merged-/usr root (bin -> usr/bin,
// lib -> usr/lib, root's) keeps installing, upgrading and removing through its links.
// VerifyManifest lists an entry that only such a transition reaches as changed. Built with the
// kernel's lookup and with openat2 filtered (ENOSYS), so that the walk serves.
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/manifest.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "syslog_capture.h"
#include "temp_dir.h"
#include "transaction_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <dlfcn.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::Manifest;
using QRIX::PkgUtils::ManifestEntry;
using QRIX::PkgUtils::RootDir;
using transactiontest::Hex;
using transactiontest::Snapshot;
using transactiontest::StateOf;

constexpr uid_t kUser = 4000;

// Armed: runs once, right before the first renameat2 of the process (in Commit, the first entry
// put in place), and is disarmed.
std::function<void()> beforeFirstRename;

} // namespace

QRIX_INTERPOSE int renameat2(int fromDir, const char *from, int toDir, const char *to,
                             unsigned int flags)
{
    using Function = int (*)(int, const char *, int, const char *, unsigned int);
    static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "renameat2"));
    if (beforeFirstRename) {
        const auto strike = std::move(beforeFirstRename);
        beforeFirstRename = nullptr;
        strike();
    }
    return real(fromDir, from, toDir, to, flags);
}

namespace {

enum class Call { NewFileTree, TreeOverwrite, Obsolete, FileByDotDot };
enum class When { BeforeAdd, InCommit };

struct AttackRow {
    const char *name;
    const char *dir;    // made below home/att first, unless null: "cfg" (root's), "d", "sub"
    const char *link;   // planted as home/att/<link> -> <target> at `when` (null: none)
    const char *target; // the link's text
    When when;
    Call call;
    const char *relDst;  // FileByDotDot: the destination named
    int addCode;         // of the main Add call; 0: succeeds
    int commitCode;      // 0: commits
    const char *dirThen; // below home/att: a directory there afterwards (null: no check)
};

QRIXTEST_PRINT_BY_NAME(AttackRow);

// root/etc (root's) holds settings (0600) and victim; root/home/att is the user's. The package
// tree "cfg-all" ships cfg/settings and cfg/newfile (set-user-ID root), "cfg-new" cfg/newfile
// alone, which nothing in etc stands in the way of.
class TransitionRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *dir : {"root", "root/etc", "root/home", "root/home/att", "pkg",
                                "pkg/cfg-all", "pkg/cfg-all/cfg", "pkg/cfg-new", "pkg/cfg-new/cfg"})
            ASSERT_EQ(mkdir((temp_ / dir).c_str(), 0755), 0);
        ASSERT_EQ(chown(Att("").c_str(), kUser, kUser), 0);
        qrixtest::WriteFile(temp_ / "root/etc/settings", "secret", 0600);
        qrixtest::WriteFile(temp_ / "root/etc/victim", "victim", 0644);
        qrixtest::WriteFile(temp_ / "pkg/cfg-all/cfg/settings", "package settings", 0644);
        for (const char *tree : {"cfg-all", "cfg-new"}) {
            const std::string program = temp_ / ("pkg/" + std::string(tree) + "/cfg/newfile");
            qrixtest::WriteFile(program, "program", 0755);
            ASSERT_EQ(chmod(program.c_str(), 04755), 0);
        }
        qrixtest::WriteFile(temp_ / "first", "first", 0644);
        ASSERT_TRUE(root_.Open(temp_ / "root"));
        ASSERT_TRUE(pkg_.Open(temp_ / "pkg"));
    }
    void TearDown() override { beforeFirstRename = nullptr; }

    std::string Att(const std::string &rel) const { return temp_ / ("root/home/att/" + rel); }

    // The manifest of an installed version that shipped home/att/d/victim: the entry that an
    // install of root's etc/victim records, under that path.
    Manifest OldManifest()
    {
        qrixtest::TempDir source;
        qrixtest::WriteFile(source / "victim", "victim", 0644);
        RootDir sourceDir;
        EXPECT_TRUE(sourceDir.Open(source.path()));
        InstallTransaction probe(root_);
        EXPECT_TRUE(probe.AddTree(sourceDir, "", "etc", true));
        ManifestEntry entry = probe.GetManifest().GetEntry(0);
        probe.Abort();
        entry.path = "home/att/d/victim";
        Manifest old;
        EXPECT_TRUE(old.Add(entry));
        return old;
    }

    void Plant(const AttackRow &row)
    {
        const std::string link = Att(row.link);
        if (row.when == When::InCommit) {
            ASSERT_EQ(rename(link.c_str(), (link + ".old").c_str()), 0);
        }
        ASSERT_EQ(symlink(row.target, link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), kUser, kUser), 0);
    }

    qrixtest::TempDir temp_;
    RootDir root_;
    RootDir pkg_;
};

class TransitionAttack : public TransitionRoot, public ::testing::WithParamInterface<AttackRow> {};

TEST_P(TransitionAttack, LeavesRootsEtcAlone)
{
    const AttackRow &row = GetParam();
    if (row.dir != nullptr) {
        ASSERT_EQ(mkdir(Att(row.dir).c_str(), 0755), 0);
        if (std::string(row.dir) != "cfg") {
            ASSERT_EQ(chown(Att(row.dir).c_str(), kUser, kUser), 0);
        }
        if (std::string(row.dir) == "d")
            qrixtest::WriteFile(Att("d/victim"), "victim", 0644);
    }
    const Manifest old = OldManifest();
    if (row.link != nullptr && row.when == When::BeforeAdd)
        Plant(row);
    const transactiontest::TreeSnapshot etc = Snapshot(temp_ / "root/etc");

    InstallTransaction transaction(root_);
    ASSERT_TRUE(transaction.AddFile(temp_ / "first", "home/att/first", {}, false));
    bool added = false;
    switch (row.call) {
    case Call::NewFileTree:
        added = transaction.AddTree(pkg_, "cfg-new", "home/att", false);
        break;
    case Call::TreeOverwrite:
        added = transaction.AddTree(pkg_, "cfg-all", "home/att", true);
        break;
    case Call::Obsolete:
        added = transaction.AddObsolete(old);
        break;
    case Call::FileByDotDot:
        added = transaction.AddFile(temp_ / "first", row.relDst, {}, true);
        break;
    }
    EXPECT_EQ(added ? 0 : QXCErrGet(), row.addCode) << Hex(QXCErrGet());
    if (row.link != nullptr && row.when == When::InCommit)
        beforeFirstRename = [&] { Plant(row); };
    const bool committed = transaction.Commit(Durability::NoSync);
    EXPECT_EQ(committed ? 0 : QXCErrGet(), row.commitCode) << Hex(QXCErrGet());

    EXPECT_EQ(Snapshot(temp_ / "root/etc"), etc);
    if (row.dirThen != nullptr) {
        EXPECT_TRUE(S_ISDIR(StateOf(Att(row.dirThen)).mode)) << row.dirThen;
    }
}

const AttackRow kAttacks[] = {
    {"TreeThroughAbsoluteLink", nullptr, "cfg", "/etc", When::BeforeAdd, Call::NewFileTree, nullptr,
     QXC_ERR_EXISTS, 0, nullptr},
    {"TreeOverwritesAbsoluteLink", nullptr, "cfg", "/etc", When::BeforeAdd, Call::TreeOverwrite,
     nullptr, 0, 0, "cfg"},
    {"TreeOverwritesDotDotLink", nullptr, "cfg", "../../etc", When::BeforeAdd, Call::TreeOverwrite,
     nullptr, 0, 0, "cfg"},
    {"TreeDirSwappedInCommit", "cfg", "cfg", "/etc", When::InCommit, Call::TreeOverwrite, nullptr,
     0, QXC_ERR_RACE, "cfg.old"},
    {"ObsoleteThroughAbsoluteLink", nullptr, "d", "/etc", When::BeforeAdd, Call::Obsolete, nullptr,
     0, 0, nullptr},
    {"ObsoleteThroughDotDotLink", nullptr, "d", "../../etc", When::BeforeAdd, Call::Obsolete,
     nullptr, 0, 0, nullptr},
    {"ObsoleteDirSwappedInCommit", "d", "d", "/etc", When::InCommit, Call::Obsolete, nullptr, 0, 0,
     "d.old"},
    {"DotDotOutOfUsersDir", nullptr, nullptr, nullptr, When::BeforeAdd, Call::FileByDotDot,
     "home/att/../../etc/settings", QXC_ERR_BAD_PATH, 0, nullptr},
    {"DotDotWithinUsersDir", "sub", nullptr, nullptr, When::BeforeAdd, Call::FileByDotDot,
     "home/att/sub/../placed", 0, 0, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Attacks, TransitionAttack, ::testing::ValuesIn(kAttacks),
                         qrixtest::RowName());

// The link replaced at Commit by the package's directory, with what the package has in it.
TEST_F(TransitionRoot, ReplacedLinkHoldsThePackage)
{
    ASSERT_EQ(symlink("/etc", Att("cfg").c_str()), 0);
    InstallTransaction transaction(root_);
    ASSERT_TRUE(transaction.AddTree(pkg_, "cfg-all", "home/att", true)) << Hex(QXCErrGet());
    ASSERT_TRUE(transaction.Commit(Durability::NoSync)) << Hex(QXCErrGet());
    EXPECT_TRUE(qrixtest::ReadFile(Att("cfg/settings")) == "package settings");
    EXPECT_EQ(StateOf(Att("cfg/newfile")).mode, S_IFREG | 04755);
    EXPECT_EQ(qrixtest::ReadFile(temp_ / "root/etc/settings"), "secret");
}

// bin -> usr/bin and lib -> usr/lib, root's, in root's root: a package installed, upgraded and
// removed through them, the links themselves kept.
TEST(MergedUsr, InstallUpgradeRemoveThroughTheLinks)
{
    qrixtest::TempDir temp;
    for (const char *dir : {"root", "root/usr", "root/usr/bin", "root/usr/lib", "v1", "v1/bin",
                            "v1/lib", "v1/lib/x", "v2", "v2/bin", "v2/lib", "v2/lib/x"})
        ASSERT_EQ(mkdir((temp / dir).c_str(), 0755), 0);
    ASSERT_EQ(symlink("usr/bin", (temp / "root/bin").c_str()), 0);
    ASSERT_EQ(symlink("usr/lib", (temp / "root/lib").c_str()), 0);
    qrixtest::WriteFile(temp / "v1/bin/tool", "tool 1", 0755);
    qrixtest::WriteFile(temp / "v1/lib/x/y", "y 1", 0644);
    qrixtest::WriteFile(temp / "v2/bin/tool", "tool 2", 0755);
    qrixtest::WriteFile(temp / "v2/lib/x/z", "z 2", 0644);
    RootDir root;
    RootDir v1;
    RootDir v2;
    ASSERT_TRUE(root.Open(temp / "root") && v1.Open(temp / "v1") && v2.Open(temp / "v2"));

    const Manifest installed = transactiontest::InstallTree(root, v1, "");
    EXPECT_EQ(qrixtest::ReadFile(temp / "root/usr/bin/tool"), "tool 1");
    EXPECT_EQ(qrixtest::ReadFile(temp / "root/usr/lib/x/y"), "y 1");

    InstallTransaction upgrade(root);
    ASSERT_TRUE(upgrade.AddTree(v2, "", "", true)) << Hex(QXCErrGet());
    ASSERT_TRUE(upgrade.AddObsolete(installed)) << Hex(QXCErrGet());
    ASSERT_TRUE(upgrade.Commit(Durability::NoSync)) << Hex(QXCErrGet());
    EXPECT_EQ(qrixtest::ReadFile(temp / "root/usr/bin/tool"), "tool 2");
    EXPECT_EQ(qrixtest::ReadFile(temp / "root/usr/lib/x/z"), "z 2");
    EXPECT_EQ(StateOf(temp / "root/usr/lib/x/y").mode, 0u);

    InstallTransaction removal(root);
    ASSERT_TRUE(removal.AddObsolete(upgrade.GetManifest())) << Hex(QXCErrGet());
    ASSERT_TRUE(removal.Commit(Durability::NoSync)) << Hex(QXCErrGet());
    std::vector<std::string> left = transactiontest::EntriesBelow(temp / "root");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, std::vector<std::string>({"bin", "lib", "usr", "usr/bin", "usr/lib"}));
    EXPECT_TRUE(S_ISLNK(StateOf(temp / "root/bin").mode));
    EXPECT_TRUE(S_ISLNK(StateOf(temp / "root/lib").mode));
}

struct VerifyRow {
    const char *name;
    const char *target; // home/att/d -> target; null: d is the user's directory holding victim
    bool listed;
};

QRIXTEST_PRINT_BY_NAME(VerifyRow);

class TransitionVerify : public TransitionRoot, public ::testing::WithParamInterface<VerifyRow> {};

TEST_P(TransitionVerify, ListsUnreachableEntryAsChanged)
{
    const VerifyRow &row = GetParam();
    const Manifest old = OldManifest();
    if (row.target != nullptr) {
        ASSERT_EQ(symlink(row.target, Att("d").c_str()), 0);
    } else {
        ASSERT_EQ(mkdir(Att("d").c_str(), 0755), 0);
        ASSERT_EQ(rename((temp_ / "root/etc/victim").c_str(), Att("d/victim").c_str()), 0);
    }
    std::vector<std::string> changed;
    EXPECT_TRUE(QRIX::PkgUtils::VerifyManifest(root_, old, changed)) << Hex(QXCErrGet());
    EXPECT_EQ(changed.size(), row.listed ? 1u : 0u);
}

const VerifyRow kVerifyRows[] = {
    {"ThroughAbsoluteLink", "/etc", true},
    {"ThroughDotDotLink", "../../etc", true},
    {"InUsersOwnDir", nullptr, false},
};

INSTANTIATE_TEST_SUITE_P(Verify, TransitionVerify, ::testing::ValuesIn(kVerifyRows),
                         qrixtest::RowName());

} // namespace
