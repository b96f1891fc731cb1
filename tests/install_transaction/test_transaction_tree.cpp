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

// A whole second long before the test runs, so a time carried over from the source can never be
// mistaken for the time of the install itself.
constexpr time_t kPast = 1000000000; // 2001

// An entry of a tree as an install must reproduce it: the snapshot's fields, the time of files
// and links, and which other path shares its inode.
struct Reproduced {
    // The full mode with the type bits, since Reproduction tests it with S_ISDIR and S_ISREG.
    mode_t mode;
    uid_t uid;
    gid_t gid;
    std::string data;
    // Stays 0 for directories, whose times change whenever an entry is made in them;
    // DirTimesDiffering checks those separately.
    time_t mtime;
    // Empty for anything but a regular file with more than one link. All names of one inode carry
    // the same path here, so two trees compare equal without comparing inode numbers, which differ
    // between source and root.
    std::string firstLink;

    // Comparing two maps of Reproduced uses this, so a field added to the struct must be added
    // here too or a difference in it goes unnoticed.
    bool operator==(const Reproduced &other) const
    {
        return mode == other.mode && uid == other.uid && gid == other.gid && data == other.data &&
               mtime == other.mtime && firstLink == other.firstLink;
    }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Reproduced. It prints the size of the data instead of the data, as one file of the trees holds
// 300 KiB. std::oct sticks to the stream, hence the std::dec before the ids.
void PrintTo(const Reproduced &entry, std::ostream *out)
{
    *out << "{mode " << std::oct << entry.mode << std::dec << ", " << entry.uid << ":" << entry.gid
         << ", " << entry.data.size() << " bytes, mtime " << entry.mtime << ", link of '"
         << entry.firstLink << "'}";
}

// Combines the fields of Snapshot with an lstat of each path for time and link count. The result
// is keyed by relative path, so the maps of a source and of the root can be compared directly, and
// an entry that is extra or lacking on either side makes them unequal.
std::map<std::string, Reproduced> Reproduction(const std::string &dir)
{
    std::map<std::string, Reproduced> tree;
    // Keyed by inode number alone, which is enough only while the whole tree lies on one
    // filesystem.
    std::map<ino_t, std::string> inodes;
    for (const auto &[rel, state] : Snapshot(dir)) {
        struct stat status = {};
        lstat((dir + "/" + rel).c_str(), &status);
        Reproduced entry{state.mode, state.uid, state.gid, state.data, 0, ""};
        if (!S_ISDIR(state.mode))
            entry.mtime = status.st_mtime;
        // A link count above 1 marks the file even if its other name lies outside the tree: it
        // then gets its own path instead of an empty one, so a stray hard link left by an install
        // shows up as a difference.
        if (S_ISREG(state.mode) && status.st_nlink > 1) {
            // The first path in the order of the snapshot names the group. With usr/lib/libx-hard
            // and usr/lib/libx.so.1, '-' sorts before '.', so both entries get
            // "usr/lib/libx-hard".
            const auto [first, added] = inodes.emplace(status.st_ino, rel);
            entry.firstLink = added ? rel : first->second;
        }
        tree[rel] = entry;
    }
    return tree;
}

// Makes a file with exactly these attributes. Giving files to other owners needs root, as do the
// device and owner cases below. An ASSERT here leaves only this helper; the calling test records
// the failure and runs on.
void Write(const std::string &path, const std::string &content, mode_t mode, uid_t uid = 0,
           gid_t gid = 0)
{
    qrixtest::WriteFile(path, content, mode & 0777);
    ASSERT_EQ(lchown(path.c_str(), uid, gid), 0);
    // Must come after lchown, which can clear the set-ID bits of an executable: 04755 would end as
    // 0755 the other way round. chmod also ignores the umask, which the creation above does not.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

void Dir(const std::string &path, mode_t mode, uid_t uid = 0, gid_t gid = 0)
{
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    // mkdir applies the umask to its mode; this makes it exact, and comes after chown for the same
    // reason as in Write.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// The one id serves as both owner and group. No mode is set, as Linux has no way to change the
// mode of a symbolic link.
void Link(const std::string &target, const std::string &path, uid_t uid = 0)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    ASSERT_EQ(lchown(path.c_str(), uid, uid), 0);
}

// Every file and link below `dir` gets a time in the past.
void AgeTree(const std::string &dir)
{
    // The first element is the access time, the second the modification time. The flag in the call
    // below dates a link itself; without it the absolute link of version 1 would lead out of the
    // tree to a path of the host.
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
    Write(tree + "/usr/bin/tool", "tool 1\n", 04755);
    // Group 42 together with a set-group-ID mode shows that an install sets the owner before the
    // mode, or restores the bits afterwards.
    Write(tree + "/usr/bin/group-tool", "group tool\n", 02750, 0, 42);
    Link("tool", tree + "/usr/bin/relative");
    // The target is a path of the installed system, not of this temporary tree. An install has to
    // copy the text as it stands and must not follow it.
    Link("/usr/bin/tool", tree + "/usr/bin/absolute", 1234);
    Dir(tree + "/usr/lib", 0755);
    // 307200 bytes, so the copy is tested on more than a few bytes of content.
    Write(tree + "/usr/lib/libx.so.1", std::string(300 * 1024, 'x'), 0644);
    // A second name for the same inode, which an install has to reproduce as a hard link and not
    // as a second copy; firstLink in Reproduction shows the difference.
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
    // Last, because writing a file or making an entry would set fresh times again.
    AgeTree(tree);
}

// Version 2: a changed file, an added one, removed ones, a file that became a directory, a
// directory that became a link, a directory mode change.
void MakeVersion2(const std::string &tree)
{
    Dir(tree, 0755);
    Dir(tree + "/usr", 0755);
    Dir(tree + "/usr/bin", 0755);
    // Same length as in version 1, 7 bytes, and the same time after AgeTree. Only the content
    // differs, so an upgrade that judged by size and time would leave the old file in place. The
    // library below is built the same way, with 'y' for 'x'.
    Write(tree + "/usr/bin/tool", "tool 2\n", 04755);
    Write(tree + "/usr/bin/group-tool", "group tool\n", 02750, 0, 42);
    Link("tool", tree + "/usr/bin/relative");
    Write(tree + "/usr/bin/new-tool", "new\n", 0755);
    Dir(tree + "/usr/lib", 0755);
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
    // Takes the name of a directory that still holds a file in version 1, so the link can go in
    // only once "inside" has been removed as obsolete.
    Link("doc", tree + "/usr/share/becomes-link");
    Dir(tree + "/usr/share/mode-changes", 0700, 1234, 1234);
    AgeTree(tree);
}

// Gives each test an empty root directory, opened as a RootDir, beside the source trees "v1" and
// "v2" in one temporary directory. Source builds a tree and Install runs a whole transaction, so a
// test that looks between staging and Commit drives its own InstallTransaction.
class Tree : public ::testing::Test {
protected:
    void SetUp() override
    {
        Dir(root_, 0755);
        ASSERT_TRUE(root.Open(root_));
    }

    // The tree made by `make` at "v<version>", opened as a RootDir.
    RootDir Source(int version, const std::function<void(const std::string &)> &make)
    {
        const std::string tree = temp_ / ("v" + std::to_string(version));
        make(tree);
        RootDir source;
        // EXPECT and not ASSERT, because ASSERT needs a function returning void; the same holds
        // for Install.
        EXPECT_TRUE(source.Open(tree));
        return source;
    }

    // Installs over whatever is in the root, with overwriting allowed. With `old` it is an upgrade
    // that also removes what that manifest lists and the new tree lacks. The manifest is returned
    // by value, so it outlives the transaction and can serve as `old` for the next call.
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
        return transaction.GetManifest();
    }

    // Declared first because root_ is initialised from it, and members are initialised in the
    // order of their declaration.
    qrixtest::TempDir temp_;
    const std::string root_ = temp_ / "root";
    RootDir root;
};

TEST_F(Tree, FreshInstallReproducesTheSourceAndShowsNothingBeforeCommit)
{
    const RootDir source = Source(1, MakeVersion1);
    InstallTransaction transaction(root);
    ASSERT_TRUE(transaction.AddTree(source, "/", "/", false)) << Hex(QXCErrGet());
    const std::vector<std::string> staged = StagingEntries(root_);
    // The root is empty, so the topmost new directory, usr, can be staged whole with everything
    // inside it and put in place as one entry.
    ASSERT_EQ(staged.size(), 1U) << "one staged directory, nothing else";
    // 040000 is the directory type with no permission bit set, so unprivileged users cannot look
    // into the staged files, among them set-ID programs.
    EXPECT_EQ(StateOf(root_ + "/" + staged[0]).mode, 040000U) << "closed until Commit";

    ASSERT_TRUE(transaction.Commit()) << Hex(QXCErrGet());
    EXPECT_EQ(Reproduction(root_), Reproduction(temp_ / "v1"));
    EXPECT_TRUE(StagingEntries(root_).empty());

    const Manifest &manifest = transaction.GetManifest();
    EXPECT_EQ(manifest.GetSize(), EntriesBelow(temp_ / "v1").size());
    const auto *tool = manifest.Find("usr/bin/tool");
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->attrs.mode, 04755U);
    EXPECT_EQ(tool->mtime, kPast);
    // "tool 1" and its newline are 7 bytes.
    EXPECT_EQ(tool->size, 7U);
    const auto *absolute = manifest.Find("usr/bin/absolute");
    ASSERT_NE(absolute, nullptr);
    EXPECT_EQ(absolute->type, EntryType::Symlink);
    EXPECT_EQ(absolute->target, "/usr/bin/tool");
    EXPECT_EQ(absolute->attrs.uid, 1234U);
    std::vector<std::string> changed;
    EXPECT_TRUE(QRIX::PkgUtils::VerifyManifest(root, manifest, changed));
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // vector.
    EXPECT_TRUE(changed.empty()) << changed.front();
}

TEST_F(Tree, IntoExistingDirectoriesStagesEachEntryAndSetsDirectoryAttributes)
{
    // Owner and mode differ from the source's 0755 and 0:0, so the comparison after Commit shows
    // that an existing directory takes over the attributes of the new tree.
    Dir(root_ + "/usr", 0700, 99, 99);
    Dir(root_ + "/usr/lib", 0755);
    const RootDir source = Source(1, MakeVersion1);
    const TreeSnapshot before = Snapshot(root_);
    InstallTransaction transaction(root);
    ASSERT_TRUE(transaction.AddTree(source, "", "", false)) << Hex(QXCErrGet());
    TreeSnapshot during = Snapshot(root_);
    for (const std::string &staged : StagingEntries(root_)) {
        // Removes the staged entry and all below it from the snapshot, so that what remains can be
        // compared with the state before. The range starts at the name plus '/', which keeps
        // neighbours that merely begin with the same name.
        const auto inside = during.lower_bound(staged + "/");
        during.erase(inside, during.lower_bound(staged + "0")); // '0' follows '/'
        during.erase(staged);
    }
    EXPECT_EQ(during, before) << "no destination changes before Commit";

    ASSERT_TRUE(transaction.Commit(Durability::NoSync)) << Hex(QXCErrGet());
    EXPECT_EQ(Reproduction(root_), Reproduction(temp_ / "v1"));
}

TEST_F(Tree, UpgradeGivesExactlyTheNewVersion)
{
    const Manifest v1 = Install(Source(1, MakeVersion1));
    const Manifest v2 = Install(Source(2, MakeVersion2), &v1);
    // The comparison works in both directions: anything of version 1 left behind fails it just as
    // a missing entry of version 2 does.
    EXPECT_EQ(Reproduction(root_), Reproduction(temp_ / "v2"));
    EXPECT_TRUE(StagingEntries(root_).empty());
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
    // The first round upgrades from version 1 and needs its manifest; the later ones install
    // version 2 over itself, where nothing is obsolete. 0777 takes away every permission at
    // creation, 0222 only the write bits.
    for (const mode_t mask : {mode_t{0077}, mode_t{0777}, mode_t{0222}}) {
        // Printed in decimal: a failure under 0077 is labelled 63, under 0777 it is 511 and under
        // 0222 it is 146.
        SCOPED_TRACE(std::to_string(mask));
        // The umask belongs to the whole process, so it is put back right after Install, before
        // anything else creates files. Install uses only EXPECT, so a failed check in it does not
        // skip the restoring call.
        const mode_t before = umask(mask);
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
    // Taken before the foreign file is planted, which is why that file has to be unlinked again
    // before the comparison.
    const TreeSnapshot before = Snapshot(root_);
    InstallTransaction transaction(root);
    ASSERT_TRUE(transaction.AddTree(v2, "", "", true));
    ASSERT_TRUE(transaction.AddObsolete(v1));
    // The last entry to go in (a link replacing a directory) finds the directory kept full.
    qrixtest::WriteFile(root_ + "/usr/share/becomes-link/planted", "not the package's\n");
    EXPECT_FALSE(transaction.Commit(Durability::NoSync));
    // The planted file is not in the manifest of version 1, so AddObsolete leaves it, the
    // directory cannot be emptied, and the link cannot take its place.
    EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_IS_DIR));
    EXPECT_EQ(transaction.GetFailedPath(), "usr/share/becomes-link");
    ASSERT_EQ(unlink((root_ + "/usr/share/becomes-link/planted").c_str()), 0);
    // The transaction is still alive here, so it is the failed Commit itself that rolled back, not
    // the destructor.
    EXPECT_EQ(Snapshot(root_), before) << "every entry, inode and mode as it was";
}

TEST_F(Tree, AbortRemovesEverythingStaged)
{
    Dir(root_ + "/usr", 0755);
    const RootDir source = Source(1, MakeVersion1);
    const TreeSnapshot before = Snapshot(root_);
    {
        // Leaving this block destroys the transaction without a Commit, and that alone has to
        // remove the staged entries.
        InstallTransaction transaction(root);
        ASSERT_TRUE(transaction.AddTree(source, "", "", false));
    }
    EXPECT_EQ(Snapshot(root_), before);
}

// ---- Refusals: the call stages nothing and names the entry ----

struct TreeRefusal {
    const char *name;
    // Runs after MakeVersion1 and may change the source tree, the root, or both.
    std::function<void(const std::string &tree, const std::string &root)> prepare;
    const char *srcDir;
    const char *dstDir;
    bool overwrite;
    int code;
    // Relative to the root and without a leading slash; empty when the source directory itself is
    // refused.
    const char *failedPath;
};

QRIXTEST_PRINT_BY_NAME(TreeRefusal);

class RefusedTree : public Tree, public ::testing::WithParamInterface<TreeRefusal> {};

TEST_P(RefusedTree, StagesNothing)
{
    const TreeRefusal &row = GetParam();
    const RootDir source = Source(1, [&](const std::string &tree) {
        MakeVersion1(tree);
        row.prepare(tree, root_);
    });
    // Has to follow Source, since prepare may have put entries into the root that belong to the
    // state before.
    const TreeSnapshot before = Snapshot(root_);
    InstallTransaction transaction(root);
    EXPECT_FALSE(transaction.AddTree(source, row.srcDir, row.dstDir, row.overwrite));
    EXPECT_EQ(Hex(QXCErrGet()), Hex(row.code));
    // The error must be raised by the transaction itself and not merely passed up from a layer
    // below.
    EXPECT_STREQ(QXCErrorGetFile(), "install_transaction.cpp");
    EXPECT_EQ(transaction.GetFailedPath(), row.failedPath);
    EXPECT_EQ(Snapshot(root_), before);
    EXPECT_TRUE(transaction.GetManifest().GetSize() == 0);
    // A refused AddTree leaves the transaction usable but empty, so Commit succeeds and changes
    // nothing.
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
         // Existing directories are no conflict even without overwrite: the tree merges into usr
         // and usr/bin, and the refusal names the file below them.
         Dir(root + "/usr", 0755);
         Dir(root + "/usr/bin", 0755);
         qrixtest::WriteFile(root + "/usr/bin/tool", "someone's\n");
     },
     "", "", false, QXC_ERR_EXISTS, "usr/bin/tool"},
    {"DirectoryInTheWayOfAFileWithoutOverwrite",
     [](const std::string &, const std::string &root) {
         Dir(root + "/usr", 0755);
         Dir(root + "/usr/bin", 0755);
         // A directory where the tree has a file gives its own code, IS_DIR, while a file in the
         // way gives EXISTS.
         Dir(root + "/usr/bin/tool", 0755);
     },
     "", "", false, QXC_ERR_IS_DIR, "usr/bin/tool"},
    {"FileInTheWayOfADirectoryWithoutOverwrite",
     [](const std::string &, const std::string &root) {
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

    Install(Source(2, MakeVersion2), &v1);
    EXPECT_TRUE(S_ISLNK(StateOf(root_ + "/usr/share/doc/old-notes").mode));
    // An existing entry always has type bits in its mode, so 0 means the file is gone. It was
    // still as recorded and is removed, although its directory has to stay for the foreign file.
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
    // Sets up a directory t and a link l to it. The source tree holds a regular file named l,
    // which the transaction puts in place of the link between the two files l/a and l/c.
    Dir(root_ + "/t", 0755);
    ASSERT_EQ(symlink("t", (root_ + "/l").c_str()), 0);
    const RootDir source = Source(1, [](const std::string &tree) {
        Dir(tree, 0755);
        qrixtest::WriteFile(tree + "/l", "file\n", 0644);
    });
    // Lies beside the root and not in it, so the snapshots do not see it.
    qrixtest::WriteFile(temp_ / "x", "x\n", 0644);
    const TreeSnapshot before = Snapshot(root_);

    InstallTransaction transaction(root);
    ASSERT_TRUE(transaction.AddFile(temp_ / "x", "l/a", {}, false)) << Hex(QXCErrGet());
    ASSERT_TRUE(transaction.AddTree(source, "", "", true)) << Hex(QXCErrGet());
    // Staging still succeeds, because l remains a link to t until Commit. During Commit l/a goes
    // in through the link, then l becomes a file, and l/c no longer has a directory to go into.
    ASSERT_TRUE(transaction.AddFile(temp_ / "x", "l/c", {}, false)) << Hex(QXCErrGet());
    EXPECT_FALSE(transaction.Commit(Durability::NoSync)) << "l/c was put through the old link";
    EXPECT_EQ(transaction.GetFailedPath(), "l/c");
    EXPECT_EQ(Snapshot(root_), before);
    // Looks in t by its real name, as this is where the entries for l/a and l/c were staged.
    EXPECT_TRUE(StagingEntries(root_ + "/t").empty());
}

TEST_F(Tree, RootDirFormOfAddFileRefusesALinkAndKeepsTheTime)
{
    const RootDir source = Source(1, MakeVersion1);
    InstallTransaction transaction(root);
    EXPECT_FALSE(transaction.AddFile(source, "usr/bin/relative", "tool", {}, false));
    EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_BAD_PATH));
    // The failed path is the destination, not the source path that turned out to be a link.
    EXPECT_EQ(transaction.GetFailedPath(), "tool");
    // The same transaction goes on after the refusal. Both paths are normalised, so the manifest
    // lists the file as "tool", and the given mode 0700 replaces the source's 04755.
    ASSERT_TRUE(transaction.AddFile(source, "/usr/bin/tool", "./tool", {0, 0, 0700}, false));
    ASSERT_TRUE(transaction.Commit(Durability::NoSync));
    struct stat status = {};
    ASSERT_EQ(lstat((root_ + "/tool").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtime, kPast);
    // 0100000 for a regular file plus 0700; the set-user-ID bit of the source must not come along.
    EXPECT_EQ(status.st_mode, 0100700U);
    ASSERT_NE(transaction.GetManifest().Find("tool"), nullptr);
    EXPECT_EQ(transaction.GetManifest().Find("tool")->mtime, kPast);
}

} // namespace

// ---- Directory times: each directory as the source has it, once everything below is in place

// Every directory below `tree` (not `tree` itself) gets its own time in the past, nanoseconds
// included; set last, since making an entry changes its directory's time.
void DateDirs(const std::string &tree)
{
    long offset = 0;
    for (const std::string &rel : EntriesBelow(tree)) {
        if (!S_ISDIR(StateOf(tree + "/" + rel).mode))
            continue;
        ++offset;
        // The first directory gets kPast + 1000 seconds and 1007 nanoseconds, the second kPast +
        // 2000 and 2007. Distinct values expose times given to the wrong directory, and the odd 7
        // exposes a time cut to microseconds. UTIME_OMIT leaves the access time alone.
        const timespec times[2] = {{0, UTIME_OMIT}, {kPast + 1000 * offset, 1000 * offset + 7}};
        ASSERT_EQ(utimensat(AT_FDCWD, (tree + "/" + rel).c_str(), times, 0), 0) << rel;
    }
}

// The paths of the directories of `source` whose time below `root` or in `manifest` is not the
// source's, each with both times.
std::vector<std::string> DirTimesDiffering(const std::string &source, const std::string &root,
                                           const Manifest &manifest)
{
    std::vector<std::string> differing;
    for (const std::string &rel : EntriesBelow(source)) {
        struct stat wanted = {};
        struct stat found = {};
        if (lstat((source + "/" + rel).c_str(), &wanted) != 0 || !S_ISDIR(wanted.st_mode))
            continue;
        // The root must match to the nanosecond, while the manifest keeps whole seconds and is
        // compared by those alone. A directory missing from either counts as different.
        const auto *listed = manifest.Find(rel);
        const bool same = lstat((root + "/" + rel).c_str(), &found) == 0 &&
                          found.st_mtim.tv_sec == wanted.st_mtim.tv_sec &&
                          found.st_mtim.tv_nsec == wanted.st_mtim.tv_nsec && listed != nullptr &&
                          listed->mtime == wanted.st_mtim.tv_sec;
        if (!same) {
            // The nanoseconds are printed without padding, so "1000001000.1007" means 1007
            // nanoseconds and not a decimal fraction. A directory missing below the root shows as
            // 0.0.
            differing.push_back(rel + ": " + std::to_string(found.st_mtim.tv_sec) + "." +
                                std::to_string(found.st_mtim.tv_nsec) + ", listed " +
                                (listed ? std::to_string(listed->mtime) : "nothing") + ", source " +
                                std::to_string(wanted.st_mtim.tv_sec) + "." +
                                std::to_string(wanted.st_mtim.tv_nsec));
        }
    }
    return differing;
}

struct DirTimeCase {
    const char *name;
    std::function<void(const std::string &tree)> v1; // installed first; null: a fresh install
    std::function<void(const std::string &tree)> v2; // installed over it with AddObsolete of v1
    // Called whenever v1 is set, so such a row needs a callable here; an empty std::function would
    // throw. NoChange serves where nothing happens.
    std::function<void(const std::string &root)> meanwhile; // between the two installs
    const char *conffile;                                   // AddConfigFile of v2's, or null
};

QRIXTEST_PRINT_BY_NAME(DirTimeCase);

class DirTimes : public Tree, public ::testing::WithParamInterface<DirTimeCase> {
protected:
    // DateDirs has to run after AgeTree, which dates directories too and would overwrite their
    // individual times.
    RootDir Dated(int version, const std::function<void(const std::string &)> &make)
    {
        return Source(version, [&](const std::string &tree) {
            Dir(tree, 0755);
            make(tree);
            AgeTree(tree);
            DateDirs(tree);
        });
    }
};

TEST_P(DirTimes, EachDirectoryHasTheSourceTime)
{
    const DirTimeCase &row = GetParam();
    Manifest v1;
    if (row.v1) {
        // The manifest stays empty for a fresh install, and AddConfigFile below is then given that
        // empty one as the old version.
        v1 = Install(Dated(1, row.v1));
        row.meanwhile(root_);
    }
    const RootDir v2 = Dated(2, row.v2);
    InstallTransaction transaction(root);
    ASSERT_TRUE(transaction.AddTree(v2, "", "", true)) << Hex(QXCErrGet());
    if (row.conffile) {
        ASSERT_TRUE(transaction.AddConfigFile(v2, row.conffile, row.conffile, {0, 0, 0644}, v1))
            << Hex(QXCErrGet());
    }
    if (row.v1) {
        ASSERT_TRUE(transaction.AddObsolete(v1));
    }
    ASSERT_TRUE(transaction.Commit(Durability::NoSync)) << Hex(QXCErrGet());
    // Comparing with an empty list instead of testing for emptiness makes a failure print each
    // directory with its times.
    EXPECT_EQ(DirTimesDiffering(temp_ / "v2", root_, transaction.GetManifest()),
              std::vector<std::string>{});
    EXPECT_TRUE(StagingEntries(root_).empty());
}

void NoChange(const std::string &) {}

const DirTimeCase kDirTimeCases[] = {
    {"FreshInstall", nullptr,
     [](const std::string &tree) {
         Dir(tree + "/a", 0755);
         Dir(tree + "/a/b", 0750, 1234, 1234);
         Write(tree + "/a/b/f", "f\n", 0644);
         Link("b/f", tree + "/a/l");
         Dir(tree + "/a/empty", 0755);
     },
     NoChange, nullptr},
    {"UpgradeOverTheSameShape",
     [](const std::string &tree) {
         Dir(tree + "/a", 0755);
         Dir(tree + "/a/b", 0755);
         Write(tree + "/a/b/f", "f 1\n", 0644);
         Link("b/f", tree + "/a/l");
     },
     [](const std::string &tree) {
         // The mode changes along with the contents below, so attributes and time of an existing
         // directory are both set in one Commit.
         Dir(tree + "/a", 0700);
         Dir(tree + "/a/b", 0755);
         Write(tree + "/a/b/f", "f 2\n", 0644);
         Link("b/f", tree + "/a/l");
     },
     NoChange, nullptr},
    {"DirectoryGainsAndLosesEntries",
     [](const std::string &tree) {
         Dir(tree + "/d", 0755);
         Write(tree + "/d/kept", "kept\n", 0644);
         Write(tree + "/d/dropped", "dropped\n", 0644);
         Link("kept", tree + "/d/dropped-link");
     },
     [](const std::string &tree) {
         // Two entries leave d and two arrive. Each of these steps changes the time of d, so the
         // source's time holds only if it is set after the obsolete entries are gone as well.
         Dir(tree + "/d", 0755);
         Write(tree + "/d/kept", "kept\n", 0644);
         Write(tree + "/d/added", "added\n", 0644);
         Dir(tree + "/d/added-dir", 0755);
     },
     NoChange, nullptr},
    {"TypeChanges",
     [](const std::string &tree) {
         Dir(tree + "/t", 0755);
         Write(tree + "/t/becomes-dir", "a file\n", 0644);
         Dir(tree + "/t/becomes-link", 0755);
         Write(tree + "/t/becomes-link/inside", "inside\n", 0644);
         Dir(tree + "/t/becomes-file", 0755);
     },
     [](const std::string &tree) {
         Dir(tree + "/t", 0755);
         // The new directory replaces a file and brings a directory of its own; replacing the
         // entries also changes the time of t around them.
         Dir(tree + "/t/becomes-dir", 0755);
         Dir(tree + "/t/becomes-dir/sub", 0755);
         Write(tree + "/t/becomes-dir/sub/f", "f\n", 0644);
         Link("becomes-dir", tree + "/t/becomes-link");
         Write(tree + "/t/becomes-file", "a file now\n", 0644);
     },
     NoChange, nullptr},
    {"ObsoleteEmptiesOneDirectoryAndKeepsAnother",
     [](const std::string &tree) {
         Dir(tree + "/p", 0755);
         Dir(tree + "/p/gone", 0755);
         Dir(tree + "/p/gone/deeper", 0755);
         Write(tree + "/p/gone/deeper/f", "f\n", 0644);
         Dir(tree + "/p/kept", 0755);
         Write(tree + "/p/kept/f", "f\n", 0644);
     },
     [](const std::string &tree) {
         // The only directory of version 2 is p, so only its time is checked. Removing p/gone from
         // the deepest entry upwards changes p last, while p/kept survives because of the file
         // placed there between the installs.
         Dir(tree + "/p", 0755);
         Write(tree + "/p/stays", "stays\n", 0644);
     },
     [](const std::string &root) { qrixtest::WriteFile(root + "/p/kept/admin", "admin's\n"); },
     nullptr},
    {"ConfigurationFileInANewDirectory", nullptr,
     [](const std::string &tree) {
         Dir(tree + "/etc", 0755);
         Dir(tree + "/etc/app", 0755);
         // The file is part of the tree and is also added by AddConfigFile, so the directories
         // above it must get their times after that entry too.
         Write(tree + "/etc/app/app.conf", "setting\n", 0644);
     },
     NoChange, "etc/app/app.conf"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DirTimes, ::testing::ValuesIn(kDirTimeCases), qrixtest::RowName());

// A failed Commit gives each existing directory of the new version back the time it had before
// AddTree.
TEST_F(Tree, FailedUpgradeGivesTheDirectoriesTheirTimesBack)
{
    const Manifest v1 = Install(Source(1, MakeVersion1));
    const RootDir v2 = Source(2, MakeVersion2);
    // The seconds equal those AgeTree gave the directories of version 2. Only the 42 nanoseconds
    // tell a time that was given back from one newly set.
    const timespec old = {kPast, 42};
    std::map<std::string, timespec> before;
    for (const std::string &rel : EntriesBelow(root_)) {
        // Keeps only paths that are directories in both versions: usr/share/dropped is missing
        // from version 2, and usr/share/becomes-dir is still a file in version 1.
        if (!S_ISDIR(StateOf(root_ + "/" + rel).mode) ||
            !S_ISDIR(StateOf(temp_ / "v2/" + rel).mode))
            continue;
        const timespec times[2] = {{0, UTIME_OMIT}, old};
        ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/" + rel).c_str(), times, 0), 0);
        before[rel] = old;
    }
    InstallTransaction transaction(root);
    ASSERT_TRUE(transaction.AddTree(v2, "", "", true));
    ASSERT_TRUE(transaction.AddObsolete(v1));
    // The last entry to go in (a link replacing a directory) finds the directory kept full.
    qrixtest::WriteFile(root_ + "/usr/share/becomes-link/planted", "not the package's\n");
    // Planting the file changed the time of this directory, so it must not be among those
    // compared. Erasing a key that is not in the map does nothing.
    before.erase("usr/share/becomes-link");
    EXPECT_FALSE(transaction.Commit(Durability::NoSync));
    std::vector<std::string> differing;
    for (const auto &[rel, time] : before) {
        struct stat status = {};
        if (lstat((root_ + "/" + rel).c_str(), &status) != 0 ||
            status.st_mtim.tv_sec != time.tv_sec || status.st_mtim.tv_nsec != time.tv_nsec)
            differing.push_back(rel + ": " + std::to_string(status.st_mtim.tv_sec));
    }
    EXPECT_EQ(differing, std::vector<std::string>{});
}
