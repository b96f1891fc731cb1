// What a user who owns a directory inside the root can do to a transaction between its Add calls
// and Commit, made at that fixed point: a removal is pinned to the entry it examined, files and
// directories made carry no inherited ACL, and a Commit never needs a descriptor that the process
// may lack. Modes beyond the permission bits are refused.
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/platform/core.h>

#include "acl_support.h"
#include "case_table.h"
#include "skip_or_fail.h"
#include "transaction_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::FileAttrs;
using QRIX::PkgUtils::InstallTransaction;
using transactiontest::Hex;
using transactiontest::RootFixture;
using transactiontest::Snapshot;
using transactiontest::StagingEntries;
using transactiontest::StateOf;
using transactiontest::TreeSnapshot;

// Unprivileged id that plays the user; the fixtures pass it to chown as owner and group, which the
// test process must be privileged to do.
constexpr uid_t kUser = 65534;

// The tree below `dir` without the staging entries that a transaction keeps until it ends.
TreeSnapshot SnapshotOfDestinations(const std::string &dir)
{
    TreeSnapshot snapshot = Snapshot(dir);
    // Staged entries exist before Commit and are gone after a rollback, so a snapshot taken in
    // between matches a later one only without them.
    for (const std::string &staged : StagingEntries(dir))
        snapshot.erase(staged);
    return snapshot;
}

// ---- AddRemoval removes the inode it examined, in the directory it was in ----

struct PinnedRemoval {
    const char *name;
    // What the user does to "home/u/sub" (theirs) after AddRemoval("home/u/sub/victim").
    std::function<void(const std::string &root)> interfere;
    int code; // 0: Commit succeeds
};

QRIXTEST_PRINT_BY_NAME(PinnedRemoval);

class RemovalPinned : public RootFixture, public testing::WithParamInterface<PinnedRemoval> {
protected:
    void SetUp() override
    {
        RootFixture::SetUp();
        // mkdir makes one level at a time, so parents come before children.
        for (const char *dir : {"home", "home/u", "home/u/sub"})
            ASSERT_EQ(mkdir(RootPath(dir).c_str(), 0755), 0);
        ASSERT_EQ(chown(RootPath("home/u").c_str(), kUser, kUser), 0);
        ASSERT_EQ(chown(RootPath("home/u/sub").c_str(), kUser, kUser), 0);
        qrixtest::WriteFile(RootPath("home/u/sub/victim"), "user's\n");
        // Same file name as the user's, other content: a removal that followed a swapped directory
        // into etc would hit this file.
        qrixtest::WriteFile(RootPath("etc/victim"), "root's\n");
    }
};

TEST_P(RemovalPinned, RemovesOnlyTheEntryItExamined)
{
    InstallTransaction transaction(root);
    // An addition beside the removal gives a failing Commit something more to undo; the snapshot
    // comparison would show a leftover etc/new.conf.
    ASSERT_TRUE(transaction.AddFile(newConf_, "etc/new.conf", FileAttrs{}, false));
    ASSERT_TRUE(transaction.AddRemoval("home/u/sub/victim")) << Hex(QXCErrGet());
    GetParam().interfere(root_);
    // Taken after the interference, because a rollback has to restore what the user left there,
    // not what AddRemoval saw.
    const TreeSnapshot before = SnapshotOfDestinations(root_);

    const bool committed = transaction.Commit(Durability::NoSync);
    if (GetParam().code == 0) {
        EXPECT_TRUE(committed) << Hex(QXCErrGet());
        // Mode 0 means that nothing is there: the mode of an existing entry includes its file type
        // bits and is never 0.
        EXPECT_EQ(StateOf(RootPath("home/u/sub/victim")).mode, 0U);
    } else {
        EXPECT_FALSE(committed);
        EXPECT_EQ(Hex(QXCErrGet()), Hex(GetParam().code));
        // Staging entries are not filtered out on this side, so one left behind in the root makes
        // the comparison fail too.
        EXPECT_EQ(Snapshot(root_), before) << "rolled back";
    }
    EXPECT_TRUE(qrixtest::ReadFile(RootPath("etc/victim")) == "root's\n");
    EXPECT_TRUE(StagingEntries(temp_.path()).empty());
}

void MoveSubAway(const std::string &root)
{
    // A rename keeps the inodes of sub and victim, so the examined entry still exists, only under
    // another path.
    ASSERT_EQ(rename((root + "/home/u/sub").c_str(), (root + "/home/u/moved").c_str()), 0);
}

// A victim that is simply gone counts as removed, code 0; another directory or another inode under
// the old name gives QXC_ERR_RACE.
const PinnedRemoval kPinnedRemovals[] = {
    {"Untouched", [](const std::string &) {}, 0},
    {"AlreadyRemoved",
     [](const std::string &root) { ASSERT_EQ(unlink((root + "/home/u/sub/victim").c_str()), 0); },
     0},
    {"DirectoryBecomesLinkToEtc",
     [](const std::string &root) {
         MoveSubAway(root);
         // Taken relative to the root, the link leads to etc, where a file named victim exists as
         // well.
         ASSERT_EQ(symlink("/etc", (root + "/home/u/sub").c_str()), 0);
     },
     QXC_ERR_RACE},
    {"DirectoryReplacedByAnother",
     [](const std::string &root) {
         MoveSubAway(root);
         // The old directory lives on as moved, so the new one cannot be given its inode number.
         ASSERT_EQ(mkdir((root + "/home/u/sub").c_str(), 0755), 0);
         qrixtest::WriteFile(root + "/home/u/sub/victim", "another\n");
     },
     QXC_ERR_RACE},
    {"EntryReplacedByAnother",
     [](const std::string &root) {
         const std::string victim = root + "/home/u/sub/victim";
         ASSERT_EQ(unlink(victim.c_str()), 0);
         // Directory and name stay the same and only the inode differs. A newly created file might
         // reuse the number just freed; a link to an existing file cannot.
         ASSERT_EQ(link((root + "/etc/victim").c_str(), victim.c_str()), 0);
     },
     QXC_ERR_RACE},
};

INSTANTIATE_TEST_SUITE_P(Swaps, RemovalPinned, testing::ValuesIn(kPinnedRemovals),
                         qrixtest::RowName());

// ---- No ACL inherited from a directory reaches what a transaction makes ----

class AclNotInherited : public RootFixture {
protected:
    void SetUp() override
    {
        RootFixture::SetUp();
        ASSERT_EQ(mkdir(RootPath("shared").c_str(), 0755), 0);
        // A default ACL passes to entries created in the directory afterwards, so it has to be set
        // before the transaction stages or makes anything.
        if (!qrixtest::SetDefaultAclGranting(RootPath("shared"), kUser)) {
            // errno is read straight after the failed call, before anything else can change it.
            // Only a missing ACL feature may skip; other errors fail the test.
            if (errno == EOPNOTSUPP)
                QRIX_SKIP_OR_FAIL("the filesystem has no ACLs");
            FAIL() << "setxattr: " << std::strerror(errno);
        }
    }
};

TEST_F(AclNotInherited, FilesAndDirectoriesHaveExactlyTheirMode)
{
    InstallTransaction transaction(root);
    // Makes two levels. The first would inherit the default ACL and hand it on, so the entries
    // below shared/made test inheritance one level further down.
    ASSERT_TRUE(transaction.AddDirs("shared/made/deeper", FileAttrs{0, 0, 0750}));
    ASSERT_TRUE(transaction.AddFile(newConf_, "shared/secret", FileAttrs{0, 0, 0640}, false));
    ASSERT_TRUE(transaction.AddFile(newConf_, "shared/made/shared", FileAttrs{0, 0, 0660}, false));
    ASSERT_TRUE(transaction.Commit(Durability::NoSync)) << Hex(QXCErrGet());

    struct Expected {
        const char *path;
        mode_t mode;
        int flags; // what the user named in the ACL must not be able to open it for
    };
    // With an ACL the group bits of the mode act as a mask on named users. An inherited grant
    // would therefore survive 0640 for reading and 0660 for writing, which is why the flags differ
    // by entry.
    for (const Expected &entry : {Expected{"shared/made", 040750, O_RDONLY | O_DIRECTORY},
                                  Expected{"shared/made/deeper", 040750, O_RDONLY | O_DIRECTORY},
                                  Expected{"shared/secret", 0100640, O_RDONLY},
                                  Expected{"shared/made/shared", 0100660, O_WRONLY}}) {
        SCOPED_TRACE(entry.path);
        EXPECT_FALSE(qrixtest::HasAcl(RootPath(entry.path)));
        // The expected values include the file type: 0100640 is a regular file with 0640, 040750 a
        // directory with 0750. The mode alone would not reveal an ACL, hence the checks on either
        // side.
        EXPECT_EQ(StateOf(RootPath(entry.path)).mode, entry.mode);
        EXPECT_FALSE(qrixtest::UserCanOpen(kUser, RootPath(entry.path), entry.flags));
    }
}

// ---- A Commit with few descriptors to spare: success or failure, never debris ----

// Leaves exactly `spare` descriptors free below a lowered limit for as long as it lives.
class DescriptorSqueeze {
public:
    explicit DescriptorSqueeze(int spare)
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        // Copying keeps the hard limit, so the destructor can raise the soft limit again without
        // privilege.
        rlimit lowered = saved_;
        lowered.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &lowered);
        // dup returns the lowest free number, so it fills gaps too and fails only once no number
        // below 256 is free.
        for (int fd; (fd = dup(0)) >= 0;)
            held_.push_back(fd);
        // With spare 2, the two descriptors taken last are closed again and exactly two later
        // opens can succeed.
        for (int i = 0; i < spare && !held_.empty(); ++i) {
            close(held_.back());
            held_.pop_back();
        }
    }
    ~DescriptorSqueeze()
    {
        for (const int fd : held_)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    // A copy would close the same descriptor numbers a second time, by then perhaps belonging to
    // something else.
    DescriptorSqueeze(const DescriptorSqueeze &) = delete;
    DescriptorSqueeze &operator=(const DescriptorSqueeze &) = delete;

private:
    rlimit saved_ = {};
    std::vector<int> held_;
};

class FewDescriptors : public RootFixture,
                       public testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(FewDescriptors, CommitLeavesOldOrNewAndNoStagingEntry)
{
    const auto [spare, fails] = GetParam();
    ASSERT_EQ(mkdir(RootPath("usr").c_str(), 0755), 0);
    // The set-user-ID bit lets the checks below notice a replacement or rollback that loses it.
    qrixtest::WriteFile(RootPath("bin/tool"), "old tool\n", 04755);
    const TreeSnapshot before = Snapshot(root_);

    InstallTransaction transaction(root);
    ASSERT_TRUE(transaction.AddDirs("usr/share/doc", FileAttrs{0, 0, 0755}));
    ASSERT_TRUE(transaction.AddFile(newConf_, "usr/share/doc/a", FileAttrs{}, false));
    ASSERT_TRUE(transaction.AddFile(newConf_, "bin/tool", FileAttrs{0, 0, 04755}, true));
    ASSERT_TRUE(transaction.AddFile(newConf_, "etc/old.conf", FileAttrs{}, true));
    ASSERT_TRUE(transaction.AddSymlink("old.conf", "etc/new.link", false));
    ASSERT_TRUE(transaction.AddRemoval("etc/link"));
    ASSERT_TRUE(transaction.AddFile(newConf_, "etc/last", FileAttrs{}, false));
    if (fails) { // the last entry finds a directory in its way: everything is rolled back
        // Made after AddFile accepted the path, so that Commit is what meets the obstacle, with
        // the other entries already added.
        ASSERT_EQ(mkdir(RootPath("etc/last").c_str(), 0755), 0);
    }

    bool committed = false;
    {
        // The inner scope gives the descriptors back before the checks, which need some to read
        // directories and files.
        const DescriptorSqueeze squeeze(spare);
        committed = transaction.Commit(Durability::NoSync);
    }
    EXPECT_TRUE(StagingEntries(temp_.path()).empty());
    if (fails) {
        EXPECT_FALSE(committed);
        // The snapshot in before predates this directory, so it has to go before the two are
        // compared.
        ASSERT_EQ(rmdir(RootPath("etc/last").c_str()), 0);
        EXPECT_EQ(Snapshot(root_), before);
    } else if (committed) {
        EXPECT_TRUE(qrixtest::ReadFile(RootPath("bin/tool")) == "new\n");
        EXPECT_EQ(StateOf(RootPath("bin/tool")).mode, 0104755U);
        EXPECT_EQ(StateOf(RootPath("etc/link")).mode, 0U);
    } else {
        // Running out of descriptors may make Commit fail here, which is accepted as long as the
        // root is exactly the old one.
        EXPECT_EQ(Snapshot(root_), before) << Hex(QXCErrGet());
    }
}

INSTANTIATE_TEST_SUITE_P(Spare, FewDescriptors,
                         testing::Combine(testing::Range(0, 9), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<int, bool>> &info) {
                             // Gives names such as 3_Failing; GoogleTest allows only letters,
                             // digits and underscores in them.
                             return std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "_Failing" : "_Succeeding");
                         });

// ---- Attributes beyond the permission bits ----

TEST_F(RootFixture, ModeAboveThePermissionBitsIsRefused)
{
    const TreeSnapshot before = Snapshot(temp_.path());
    InstallTransaction transaction(root);
    // 010000 is the first bit above 07777, 0170777 sets all the file type bits, and 0100644 is
    // what stat reports for an ordinary 0644 file.
    for (const unsigned int mode : {010000U, 0170777U, 0100644U}) {
        SCOPED_TRACE(mode);
        // Cleared so that the code checked after AddFile cannot be left over from the previous
        // mode.
        QXCErrSetEx(0, "", 0);
        EXPECT_FALSE(transaction.AddFile(newConf_, "etc/a", FileAttrs{0, 0, mode}, false));
        EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_INVALID_ARG));
        EXPECT_FALSE(transaction.AddDirs("usr/x", FileAttrs{0, 0, mode}));
        EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_INVALID_ARG));
        // The same refusal holds for RootDir used directly, without a transaction.
        EXPECT_FALSE(root.MakeDirs("usr/y", FileAttrs{0, 0, mode}));
        EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_INVALID_ARG));
    }
    // Compared while the transaction is still alive, so an entry staged by a refused call would
    // show up before any cleanup.
    EXPECT_EQ(Snapshot(temp_.path()), before);
}

} // namespace
