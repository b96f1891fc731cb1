// AddTree and AddObsolete from outside: an unpacked tree of every entry kind installed as it is
// (owners, modes with set-ID bits, times, link texts, hard links), nothing visible before Commit;
// an upgrade with every kind of change, removals of what the new version dropped, and exact
// rollback; refusals that stage nothing; the manifest of what is in place.
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/manifest.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "transaction_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::EntryType;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::Manifest;
using QRIX::PkgUtils::RootDir;
using transactiontest::EntriesBelow;
using transactiontest::Hex;
using transactiontest::Snapshot;
using transactiontest::StagingEntries;
using transactiontest::StateOf;
using transactiontest::TreeSnapshot;

// AgeTree gives this time to the sources, so an install that left its files with the time of the
// copy would differ in mtime.
constexpr time_t kPast = 1000000000; // 2001

// An entry of a tree as an install must reproduce it: the snapshot's fields, the time of files
// and links, and which other path shares its inode.
struct Reproduced {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    // The content of a file or the target text of a link; empty for a directory.
    std::string data;
    // Left at 0 for a directory, whose time moves whenever an entry is added to it or renamed into
    // it.
    time_t mtime;
    // Empty for a file with one link, so that a hard link installed as two separate files shows as
    // a difference.
    std::string firstLink;

    // The inode is not part of it: the source and the installed copy are different files, and just
    // the sharing of inodes can be compared, through firstLink.
    bool operator==(const Reproduced &other) const
    {
        return mode == other.mode && uid == other.uid && gid == other.gid && data == other.data &&
               mtime == other.mtime && firstLink == other.firstLink;
    }
};

// Found by GoogleTest when a comparison fails. It gives the size of the data instead of the data,
// which for libx.so.1 is 300 KiB of one letter.
void PrintTo(const Reproduced &entry, std::ostream *out)
{
    *out << "{mode " << std::oct << entry.mode << std::dec << ", " << entry.uid << ":" << entry.gid
         << ", " << entry.data.size() << " bytes, mtime " << entry.mtime << ", link of '"
         << entry.firstLink << "'}";
}

// Takes Snapshot's fields and adds what they lack, the time and the sharing of inodes, so that a
// source and its installed copy can be compared with ==.
std::map<std::string, Reproduced> Reproduction(const std::string &dir)
{
    std::map<std::string, Reproduced> tree;
    std::map<ino_t, std::string> inodes;
    for (const auto &[rel, state] : Snapshot(dir)) {
        struct stat status = {};
        // The snapshot state carries neither time nor link count, hence a second look; lstat, so
        // that a link reports its own time and not its target's.
        lstat((dir + "/" + rel).c_str(), &status);
        Reproduced entry{state.mode, state.uid, state.gid, state.data, 0, ""};
        if (!S_ISDIR(state.mode))
            entry.mtime = status.st_mtime;
        if (S_ISREG(state.mode) && status.st_nlink > 1) {
            // The snapshot is ordered by path, so both trees name the same path as first whatever
            // order the directory lists them in. "usr/lib/libx-hard" sorts before
            // "usr/lib/libx.so.1" ('-' before '.'), so both entries get "usr/lib/libx-hard".
            const auto [first, added] = inodes.emplace(status.st_ino, rel);
            entry.firstLink = added ? rel : first->second;
        }
        tree[rel] = entry;
    }
    return tree;
}

// An ASSERT in a void helper like this one ends the helper and not the test: the failure is
// recorded and the caller goes on.
void Write(const std::string &path, const std::string &content, mode_t mode, uid_t uid = 0,
           gid_t gid = 0)
{
    qrixtest::WriteFile(path, content, mode & 0777);
    // Has to come before the chmod: a change of owner clears the set-ID bits of an executable
    // file, and 04755 would end as 0755.
    ASSERT_EQ(lchown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

void Dir(const std::string &path, mode_t mode, uid_t uid = 0, gid_t gid = 0)
{
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    // mkdir's mode is cut by the umask and a change of owner can drop bits, so the exact mode is
    // set last.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// The one number serves as user and as group. lchown changes the link itself; chown would go to
// the target, which for an absolute link is a path of the host.
void Link(const std::string &target, const std::string &path, uid_t uid = 0)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    ASSERT_EQ(lchown(path.c_str(), uid, uid), 0);
}

// Every file and link below `dir` gets a time in the past.
void AgeTree(const std::string &dir)
{
    // Access time, then modification time. AT_SYMLINK_NOFOLLOW below ages the link and not what it
    // leads to. Directories are aged too, though Reproduction leaves their time out.
    const timespec times[2] = {{kPast, 0}, {kPast, 0}};
    for (const std::string &rel : EntriesBelow(dir))
        utimensat(AT_FDCWD, (dir + "/" + rel).c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Version 1 of a package: every kind of entry.
void MakeVersion1(const std::string &tree)
{
    Dir(tree, 0755);
    Dir(tree + "/usr", 0755);
    Dir(tree + "/usr/bin", 0755);
    // Seven bytes with the newline, the size that the fresh install looks for in the manifest.
    Write(tree + "/usr/bin/tool", "tool 1\n", 04755);
    Write(tree + "/usr/bin/group-tool", "group tool\n", 02750, 0, 42);
    Link("tool", tree + "/usr/bin/relative");
    // The target is text to be kept as written, and the link has an owner of its own. Version 2
    // has no such link, so an upgrade must remove it.
    Link("/usr/bin/tool", tree + "/usr/bin/absolute", 1234);
    Dir(tree + "/usr/lib", 0755);
    Write(tree + "/usr/lib/libx.so.1", std::string(300 * 1024, 'x'), 0644);
    // Two names for one inode: the install has to link them again, not copy the content twice.
    ASSERT_EQ(link((tree + "/usr/lib/libx.so.1").c_str(), (tree + "/usr/lib/libx-hard").c_str()),
              0);
    Dir(tree + "/usr/share", 0755);
    Dir(tree + "/usr/share/private", 0750, 1234, 5678);
    Write(tree + "/usr/share/private/secret", "secret\n", 0600, 1234, 5678);
    Write(tree + "/usr/share/empty", "", 0644);
    Dir(tree + "/usr/share/doc", 0755);
    Write(tree + "/usr/share/doc/README", "v1\n", 0644);
    Write(tree + "/usr/share/doc/old-notes", "dropped in v2\n", 0644);
    Dir(tree + "/usr/share/dropped", 0755);
    Write(tree + "/usr/share/dropped/file", "dropped\n", 0644);
    Write(tree + "/usr/share/becomes-dir", "a file in v1\n", 0644);
    Dir(tree + "/usr/share/becomes-link", 0755);
    Write(tree + "/usr/share/becomes-link/inside", "dropped with its directory\n", 0644);
    Dir(tree + "/usr/share/mode-changes", 0755);
    // Last, because every write above gives its file the current time.
    AgeTree(tree);
}

// Version 2: a changed file, an added one, removed ones, a file that became a directory, a
// directory that became a link, a directory mode change.
void MakeVersion2(const std::string &tree)
{
    Dir(tree, 0755);
    Dir(tree + "/usr", 0755);
    Dir(tree + "/usr/bin", 0755);
    Write(tree + "/usr/bin/tool", "tool 2\n", 04755);
    // The same as in version 1, as are "relative" and "private/secret": an upgrade must also end
    // right for entries that did not change.
    Write(tree + "/usr/bin/group-tool", "group tool\n", 02750, 0, 42);
    Link("tool", tree + "/usr/bin/relative");
    Write(tree + "/usr/bin/new-tool", "new\n", 0755);
    Dir(tree + "/usr/lib", 0755);
    // Same size and, after AgeTree, same time as in version 1; the content alone tells the two
    // apart.
    Write(tree + "/usr/lib/libx.so.1", std::string(300 * 1024, 'y'), 0644);
    ASSERT_EQ(link((tree + "/usr/lib/libx.so.1").c_str(), (tree + "/usr/lib/libx-hard").c_str()),
              0);
    Dir(tree + "/usr/share", 0755);
    Dir(tree + "/usr/share/private", 0750, 1234, 5678);
    Write(tree + "/usr/share/private/secret", "secret\n", 0600, 1234, 5678);
    Dir(tree + "/usr/share/doc", 0755);
    Write(tree + "/usr/share/doc/README", "v2\n", 0644);
    Dir(tree + "/usr/share/becomes-dir", 0755);
    Write(tree + "/usr/share/becomes-dir/inside", "new inside\n", 0640);
    // In version 1 this name is a directory with a file in it, so the link can take its place only
    // once "inside" is gone, which is the work of AddObsolete.
    Link("doc", tree + "/usr/share/becomes-link");
    Dir(tree + "/usr/share/mode-changes", 0700, 1234, 1234);
    AgeTree(tree);
}

// Each test gets an empty root. Source makes a version beside it, Install commits one into it, and
// the tests compare the two trees by Reproduction, or the root with its earlier self by Snapshot.
class Tree : public ::testing::Test {
protected:
    void SetUp() override
    {
        Dir(root_, 0755);
        // The directory has to exist before it can be opened, so it is made first.
        ASSERT_TRUE(root.Open(root_));
    }

    // The tree made by `make` at "v<version>", opened as a RootDir.
    RootDir Source(int version, const std::function<void(const std::string &)> &make)
    {
        const std::string tree = temp_ / ("v" + std::to_string(version));
        make(tree);
        RootDir source;
        // EXPECT and not ASSERT: ASSERT returns without a value, which a function with a result
        // cannot do.
        EXPECT_TRUE(source.Open(tree));
        return source;
    }

    // Installs over what is there. With `old`, the manifest of the version in place, it also
    // removes what `source` no longer has; without it, dropped entries would stay behind.
    Manifest Install(const RootDir &source, const Manifest *old = nullptr)
    {
        InstallTransaction transaction(root);
        EXPECT_TRUE(transaction.AddTree(source, "", "", true))
            << Hex(QXCErrGet()) << " " << transaction.GetFailedPath();
        if (old) {
            EXPECT_TRUE(transaction.AddObsolete(*old));
        }
        EXPECT_TRUE(transaction.Commit(Durability::NoSync))
            << Hex(QXCErrGet()) << " " << transaction.GetFailedPath();
        // Returned by value, so the manifest outlives the transaction and can serve as `old` in
        // the next upgrade.
        return transaction.GetManifest();
    }

    qrixtest::TempDir temp_;
    // Initialised from temp_, so it has to be declared after it.
    const std::string root_ = temp_ / "root";
    RootDir root;
};

TEST_F(Tree, FreshInstallReproducesTheSourceAndShowsNothingBeforeCommit)
{
    const RootDir source = Source(1, MakeVersion1);
    InstallTransaction transaction(root);
    // "/" names the top of the source and of the root, as "" does in the other tests.
    ASSERT_TRUE(transaction.AddTree(source, "/", "/", false)) << Hex(QXCErrGet());
    // The root is empty, so "usr" is staged whole under a single name; StagingEntries looks at
    // every depth and would find others inside it.
    const std::vector<std::string> staged = StagingEntries(root_);
    ASSERT_EQ(staged.size(), 1U) << "one staged directory, nothing else";
    // The directory type with no permission bit at all, so other users cannot look into the staged
    // tree.
    EXPECT_EQ(StateOf(root_ + "/" + staged[0]).mode, 040000U) << "closed until Commit";

    ASSERT_TRUE(transaction.Commit()) << Hex(QXCErrGet());
    EXPECT_EQ(Reproduction(root_), Reproduction(temp_ / "v1"));
    EXPECT_TRUE(StagingEntries(root_).empty());

    const Manifest &manifest = transaction.GetManifest();
    // One record for each entry, directories and links included.
    EXPECT_EQ(manifest.GetSize(), EntriesBelow(temp_ / "v1").size());
    const auto *tool = manifest.Find("usr/bin/tool");
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->attrs.mode, 04755U);
    EXPECT_EQ(tool->mtime, kPast);
    EXPECT_EQ(tool->size, 7U);
    const auto *absolute = manifest.Find("usr/bin/absolute");
    ASSERT_NE(absolute, nullptr);
    EXPECT_EQ(absolute->type, EntryType::Symlink);
    EXPECT_EQ(absolute->target, "/usr/bin/tool");
    EXPECT_EQ(absolute->attrs.uid, 1234U);
    std::vector<std::string> changed;
    EXPECT_TRUE(QRIX::PkgUtils::VerifyManifest(root, manifest, changed));
    // The streamed part is evaluated just when the expectation fails, so front() is not called on
    // an empty vector.
    EXPECT_TRUE(changed.empty()) << changed.front();
}

TEST_F(Tree, IntoExistingDirectoriesStagesEachEntryAndSetsDirectoryAttributes)
{
    // Differs from the source in mode and owner (0755, 0:0): Commit has to change a directory that
    // stays in place.
    Dir(root_ + "/usr", 0700, 99, 99);
    Dir(root_ + "/usr/lib", 0755);
    const RootDir source = Source(1, MakeVersion1);
    const TreeSnapshot before = Snapshot(root_);
    InstallTransaction transaction(root);
    ASSERT_TRUE(transaction.AddTree(source, "", "", false)) << Hex(QXCErrGet());
    TreeSnapshot during = Snapshot(root_);
    for (const std::string &staged : StagingEntries(root_)) {
        // Drops what lies inside a staged directory: the keys from "X/" up to, not including, "X0"
        // are exactly those that begin with "X/". The entry X itself goes with the erase after it.
        const auto inside = during.lower_bound(staged + "/");
        during.erase(inside, during.lower_bound(staged + "0")); // '0' follows '/'
        during.erase(staged);
    }
    // The snapshot compares owner, mode and inode too, so "usr" must still be 0700 and 99:99 here.
    EXPECT_EQ(during, before) << "no destination changes before Commit";

    ASSERT_TRUE(transaction.Commit(Durability::NoSync)) << Hex(QXCErrGet());
    EXPECT_EQ(Reproduction(root_), Reproduction(temp_ / "v1"));
}

TEST_F(Tree, UpgradeGivesExactlyTheNewVersion)
{
    const Manifest v1 = Install(Source(1, MakeVersion1));
    const Manifest v2 = Install(Source(2, MakeVersion2), &v1);
    EXPECT_EQ(Reproduction(root_), Reproduction(temp_ / "v2"));
    EXPECT_TRUE(StagingEntries(root_).empty());
    // The manifest describes the new version alone; what AddObsolete removed does not appear in
    // it.
    EXPECT_EQ(v2.Find("usr/share/doc/old-notes"), nullptr);
    std::vector<std::string> changed;
    EXPECT_TRUE(QRIX::PkgUtils::VerifyManifest(root, v2, changed));
    EXPECT_TRUE(changed.empty()) << changed.front();
}

// The files staged beside old ones are made with their final mode where that is safe: whatever
// the umask takes away at creation, each ends with its mode exactly.
TEST_F(Tree, UpgradeGivesExactModesWhateverTheUmask)
{
    const Manifest v1 = Install(Source(1, MakeVersion1));
    const RootDir v2 = Source(2, MakeVersion2);
    for (const mode_t mask : {mode_t{0077}, mode_t{0777}, mode_t{0222}}) {
        // Printed in decimal: 0077 shows as 63, 0777 as 511 and 0222 as 146.
        SCOPED_TRACE(std::to_string(mask));
        // Set for the install alone: the source was made before it, and the mask is put back
        // before anything is compared.
        const mode_t before = umask(mask);
        // The first round upgrades version 1 and removes what was dropped. The later rounds put
        // version 2 over itself, so there is nothing obsolete to pass.
        Install(v2, mask == 0077 ? &v1 : nullptr);
        umask(before);
        EXPECT_EQ(Reproduction(root_), Reproduction(temp_ / "v2"));
        EXPECT_TRUE(StagingEntries(root_).empty());
    }
}

TEST_F(Tree, FailedUpgradeLeavesTheOldVersionExactly)
{
    const Manifest v1 = Install(Source(1, MakeVersion1));
    const RootDir v2 = Source(2, MakeVersion2);
    const TreeSnapshot before = Snapshot(root_);
    InstallTransaction transaction(root);
    // Both calls succeed, since the obstacle is planted after them: the failure has to come from
    // Commit, with other entries already in place.
    ASSERT_TRUE(transaction.AddTree(v2, "", "", true));
    ASSERT_TRUE(transaction.AddObsolete(v1));
    // The last entry to go in (a link replacing a directory) finds the directory kept full.
    qrixtest::WriteFile(root_ + "/usr/share/becomes-link/planted", "not the package's\n");
    EXPECT_FALSE(transaction.Commit(Durability::NoSync));
    EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_IS_DIR));
    EXPECT_EQ(transaction.GetFailedPath(), "usr/share/becomes-link");
    // The planted file is not the transaction's to remove, so the test takes it away before it
    // compares.
    ASSERT_EQ(unlink((root_ + "/usr/share/becomes-link/planted").c_str()), 0);
    // Inodes are compared, so the rollback must bring back the old files themselves; copies with
    // the same content would fail.
    EXPECT_EQ(Snapshot(root_), before) << "every entry, inode and mode as it was";
}

TEST_F(Tree, AbortRemovesEverythingStaged)
{
    Dir(root_ + "/usr", 0755);
    const RootDir source = Source(1, MakeVersion1);
    const TreeSnapshot before = Snapshot(root_);
    {
        // Goes out of scope without Commit, and its destructor has to clear what was staged. As
        // "usr" exists, that lies inside "usr", not at the top of the root.
        InstallTransaction transaction(root);
        ASSERT_TRUE(transaction.AddTree(source, "", "", false));
    }
    EXPECT_EQ(Snapshot(root_), before);
}

// ---- Refusals: the call stages nothing and names the entry ----

struct TreeRefusal {
    const char *name;
    // Runs after MakeVersion1 and before the snapshot, so it may change the source tree as well as
    // the root.
    std::function<void(const std::string &tree, const std::string &root)> prepare;
    const char *srcDir;
    const char *dstDir;
    bool overwrite;
    int code;
    // Empty where the source directory itself is refused, as no entry is to blame then.
    const char *failedPath;
};

QRIXTEST_PRINT_BY_NAME(TreeRefusal);

// Tree is already a ::testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class RefusedTree : public Tree, public ::testing::WithParamInterface<TreeRefusal> {};

TEST_P(RefusedTree, StagesNothing)
{
    const TreeRefusal &row = GetParam();
    const RootDir source = Source(1, [&](const std::string &tree) {
        MakeVersion1(tree);
        row.prepare(tree, root_);
    });
    const TreeSnapshot before = Snapshot(root_);
    InstallTransaction transaction(root);
    EXPECT_FALSE(transaction.AddTree(source, row.srcDir, row.dstDir, row.overwrite));
    EXPECT_EQ(Hex(QXCErrGet()), Hex(row.code));
    // The error must be recorded by the transaction itself and not be one left over from a lower
    // layer.
    EXPECT_STREQ(QXCErrorGetFile(), "install_transaction.cpp");
    EXPECT_EQ(transaction.GetFailedPath(), row.failedPath);
    // Entries met before the refused one may have been staged already; they must be gone when the
    // call returns, not just when the transaction ends.
    EXPECT_EQ(Snapshot(root_), before);
    EXPECT_TRUE(transaction.GetManifest().GetSize() == 0);
    // A refused call leaves the transaction usable: with nothing staged, Commit succeeds and
    // changes nothing.
    EXPECT_TRUE(transaction.Commit(Durability::NoSync));
    EXPECT_EQ(Snapshot(root_), before);
}

const TreeRefusal kTreeRefusals[] = {
    {"FifoInTheTree",
     [](const std::string &tree, const std::string &) {
         ASSERT_EQ(mkfifo((tree + "/usr/share/doc/fifo").c_str(), 0644), 0);
     },
     "", "", true, QXC_ERR_BAD_PATH, "usr/share/doc/fifo"},
    {"DeviceInTheTree",
     [](const std::string &tree, const std::string &) {
         ASSERT_EQ(mknod((tree + "/usr/zero").c_str(), S_IFCHR | 0644, makedev(1, 5)), 0);
     },
     "", "", true, QXC_ERR_BAD_PATH, "usr/zero"},
    {"SourceDirIsAFile", [](const std::string &, const std::string &) {}, "usr/bin/tool", "", true,
     QXC_ERR_BAD_PATH, ""},
    {"SourceDirMissing", [](const std::string &, const std::string &) {}, "nothing", "", true,
     QXC_ERR_NOT_FOUND, ""},
    {"DestinationDirMissing", [](const std::string &, const std::string &) {}, "", "opt/pkg", true,
     QXC_ERR_NOT_FOUND, "opt/pkg"},
    {"FileInTheWayWithoutOverwrite",
     [](const std::string &, const std::string &root) {
         Dir(root + "/usr", 0755);
         Dir(root + "/usr/bin", 0755);
         qrixtest::WriteFile(root + "/usr/bin/tool", "someone's\n");
     },
     "", "", false, QXC_ERR_EXISTS, "usr/bin/tool"},
    {"DirectoryInTheWayOfAFileWithoutOverwrite",
     [](const std::string &, const std::string &root) {
         Dir(root + "/usr", 0755);
         Dir(root + "/usr/bin", 0755);
         Dir(root + "/usr/bin/tool", 0755);
     },
     "", "", false, QXC_ERR_IS_DIR, "usr/bin/tool"},
    {"FileInTheWayOfADirectoryWithoutOverwrite",
     [](const std::string &, const std::string &root) {
         // A file stands where the tree has its topmost directory, so the refusal names "usr" and
         // not an entry below it.
         qrixtest::WriteFile(root + "/usr", "a file\n");
     },
     "", "", false, QXC_ERR_EXISTS, "usr"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RefusedTree, ::testing::ValuesIn(kTreeRefusals),
                         qrixtest::RowName());

// ---- AddObsolete: what the new version dropped, and only that ----

TEST_F(Tree, ObsoleteEntriesGoOnlyWhileAsRecorded)
{
    const Manifest v1 = Install(Source(1, MakeVersion1));
    // Changed since: "old-notes" is now a link (anything else at the name stays), a file was put
    // into "dropped" (the directory stays, which is no failure).
    ASSERT_EQ(unlink((root_ + "/usr/share/doc/old-notes").c_str()), 0);
    ASSERT_EQ(symlink("README", (root_ + "/usr/share/doc/old-notes").c_str()), 0);
    qrixtest::WriteFile(root_ + "/usr/share/dropped/admin", "the administrator's\n");
    // And "usr/share/empty" is already gone.
    ASSERT_EQ(unlink((root_ + "/usr/share/empty").c_str()), 0);

    // Install expects AddObsolete and Commit to succeed, so entries that were changed or are
    // missing must be passed over without an error.
    Install(Source(2, MakeVersion2), &v1);
    EXPECT_TRUE(S_ISLNK(StateOf(root_ + "/usr/share/doc/old-notes").mode));
    // Mode 0 is what StateOf gives for a path that is not there.
    EXPECT_EQ(StateOf(root_ + "/usr/share/dropped/file").mode, 0U);
    EXPECT_TRUE(S_ISREG(StateOf(root_ + "/usr/share/dropped/admin").mode));
    EXPECT_TRUE(StagingEntries(root_).empty());
}

// Commit resolves each entry's directory from its path as written, and keeps directories open
// for the entries after it: once an entry has put a file in place of the link l (to t), no later
// entry goes through the link it replaced. The rollback then removes what l/c staged in t, which
// its path reaches again only once l is a link again.
TEST_F(Tree, NoEntryGoesThroughALinkThatCommitReplaced)
{
    Dir(root_ + "/t", 0755);
    ASSERT_EQ(symlink("t", (root_ + "/l").c_str()), 0);
    // The tree holds a single file "l", the name of the link in the root.
    const RootDir source = Source(1, [](const std::string &tree) {
        Dir(tree, 0755);
        qrixtest::WriteFile(tree + "/l", "file\n", 0644);
    });
    qrixtest::WriteFile(temp_ / "x", "x\n", 0644);
    const TreeSnapshot before = Snapshot(root_);

    InstallTransaction transaction(root);
    ASSERT_TRUE(transaction.AddFile(temp_ / "x", "l/a", {}, false)) << Hex(QXCErrGet());
    ASSERT_TRUE(transaction.AddTree(source, "", "", true)) << Hex(QXCErrGet());
    // Accepted, because l is still a link to t until Commit. Commit then takes l/a, l and l/c in
    // turn, and at l/c finds a file where the directory should be.
    ASSERT_TRUE(transaction.AddFile(temp_ / "x", "l/c", {}, false)) << Hex(QXCErrGet());
    EXPECT_FALSE(transaction.Commit(Durability::NoSync)) << "l/c was put through the old link";
    EXPECT_EQ(transaction.GetFailedPath(), "l/c");
    EXPECT_EQ(Snapshot(root_), before);
    EXPECT_TRUE(StagingEntries(root_ + "/t").empty());
}

TEST_F(Tree, RootDirFormOfAddFileRefusesALinkAndKeepsTheTime)
{
    const RootDir source = Source(1, MakeVersion1);
    InstallTransaction transaction(root);
    EXPECT_FALSE(transaction.AddFile(source, "usr/bin/relative", "tool", {}, false));
    EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_BAD_PATH));
    // The destination is reported, not the source path "usr/bin/relative".
    EXPECT_EQ(transaction.GetFailedPath(), "tool");
    // The leading "/" and "./" are dropped: the manifest lists the entry as plain "tool".
    ASSERT_TRUE(transaction.AddFile(source, "/usr/bin/tool", "./tool", {0, 0, 0700}, false));
    ASSERT_TRUE(transaction.Commit(Durability::NoSync));
    struct stat status = {};
    ASSERT_EQ(lstat((root_ + "/tool").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtime, kPast);
    // A regular file with exactly the 0700 asked for: owner and mode come from the arguments, so
    // the source's 04755 has no say, while the time is the source's.
    EXPECT_EQ(status.st_mode, 0100700U);
    ASSERT_NE(transaction.GetManifest().Find("tool"), nullptr);
    EXPECT_EQ(transaction.GetManifest().Find("tool")->mtime, kPast);
}

} // namespace
