// InstallTransaction from outside: the codes of each call, the path forms, exact attributes,
// nothing visible before Commit, the order of entries, Abort, set-ID leftovers, and a transaction
// of 100,000 files within 1024 descriptors.
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "private_tmpfs.h"
#include "transaction_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <tuple>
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

// Owner 0, group 0, mode 0644, in that order, for the tests that check something other than
// attributes.
const FileAttrs kConfig{0, 0, 0644};

// ---- Codes: each refused call leaves the tree as it was and nothing staged ----

struct Refusal {
    // Becomes the test's name suffix through RowName, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char *name;
    // Optional: a row with {} holds an empty std::function, which tests as false and is skipped.
    // Here src is the directory of sources, while call gets the path of a source file inside it.
    std::function<void(const std::string &root, const std::string &src)> prepare;
    std::function<bool(InstallTransaction &, const std::string &src)> call;
    int code;
};

QRIXTEST_PRINT_BY_NAME(Refusal);

class RefusedCall : public RootFixture, public ::testing::WithParamInterface<Refusal> {};

// Each row runs on a fresh fixture. Two snapshots are compared with the first: one right after the
// refusal, one after an empty Commit, which would publish anything the refused call had left in
// the transaction.
TEST_P(RefusedCall, SetsItsCodeAndChangesNothing)
{
    const Refusal &refusal = GetParam();
    if (refusal.prepare)
        refusal.prepare(root_, temp_.path() + "/src");
    // Taken after prepare, so the row's own fifo or link counts as part of the tree. It covers
    // temp_ and not just root_, so a change to the sources or beside the root shows too.
    const TreeSnapshot before = Snapshot(temp_.path());
    InstallTransaction transaction(root);
    // A marker code that no row expects: a call that returns false without setting an error leaves
    // 0x7777 behind and fails the comparison below.
    QXCErrSetEx(0x7777, "none", 0);
    EXPECT_FALSE(refusal.call(transaction, newConf_));
    EXPECT_EQ(Hex(QXCErrGet()), Hex(refusal.code));
    EXPECT_STREQ(QXCErrorGetFile(), "install_transaction.cpp") << "or the resolver's module";
    EXPECT_EQ(Snapshot(temp_.path()), before);
    EXPECT_TRUE(transaction.Commit(Durability::NoSync)) << "a refused call closes nothing";
    EXPECT_EQ(Snapshot(temp_.path()), before);
}

// Gives the AddFile rows fixed attributes, so that a row differs from the next only in source,
// destination and overwrite flag.
bool AddNew(InstallTransaction &t, const std::string &src, const std::string &dst, bool over)
{
    return t.AddFile(src, dst, kConfig, over);
}

// Rows read name, prepare, call, code. Strings with a NUL inside need an explicit length:
// "etc/a\0b" with 7 keeps all seven characters, where the constructor without a length would stop
// at "etc/a" and test an ordinary path.
const Refusal kRefusals[] = {
    {"AddFile_EmptySource",
     {},
     [](auto &t, auto &) { return AddNew(t, "", "etc/a", false); },
     QXC_ERR_INVALID_ARG},
    {"AddFile_SourceWithNul",
     {},
     [](auto &t, auto &src) { return AddNew(t, src + std::string(1, '\0'), "etc/a", false); },
     QXC_ERR_INVALID_ARG},
    {"AddFile_EmptyDestination",
     {},
     [](auto &t, auto &src) { return AddNew(t, src, "", false); },
     QXC_ERR_INVALID_ARG},
    {"AddFile_DestinationWithNul",
     {},
     [](auto &t, auto &src) { return AddNew(t, src, std::string("etc/a\0b", 7), false); },
     QXC_ERR_INVALID_ARG},
    {"AddFile_TheRootItself",
     {},
     [](auto &t, auto &src) { return AddNew(t, src, "/", true); },
     QXC_ERR_INVALID_ARG},
    {"AddFile_MissingSource",
     {},
     [](auto &t, auto &src) { return AddNew(t, src + ".missing", "etc/a", false); },
     QXC_ERR_NOT_FOUND},
    {"AddFile_SourceIsFifo",
     [](auto &, auto &src) { ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0644), 0); },
     [](auto &t, auto &src) {
         // Cuts newConf_ at its last slash to get the directory that prepare received, where the
         // fifo was made. This holds only while the fixture keeps newConf_ directly in temp_/src.
         return AddNew(t, src.substr(0, src.rfind('/')) + "/fifo", "etc/a", false);
     },
     QXC_ERR_BAD_PATH},
    {"AddFile_SourceIsDirectory",
     {},
     [](auto &t, auto &src) { return AddNew(t, src.substr(0, src.rfind('/')), "etc/a", false); },
     QXC_ERR_BAD_PATH},
    {"AddFile_SourceIsDevice",
     {},
     [](auto &t, auto &) { return AddNew(t, "/dev/null", "a", true); },
     QXC_ERR_BAD_PATH},
    {"AddFile_MissingParent",
     {},
     [](auto &t, auto &src) { return AddNew(t, src, "nodir/a", false); },
     QXC_ERR_NOT_FOUND},
    {"AddFile_FileOnTheWay",
     {},
     [](auto &t, auto &src) { return AddNew(t, src, "etc/old.conf/a", false); },
     QXC_ERR_NOT_DIR},
    {"AddFile_ExistsNoOverwrite",
     {},
     [](auto &t, auto &src) { return AddNew(t, src, "etc/old.conf", false); },
     QXC_ERR_EXISTS},
    {"AddFile_DanglingLinkNoOverwrite",
     [](auto &root, auto &) { ASSERT_EQ(symlink("gone", (root + "/etc/dangling").c_str()), 0); },
     [](auto &t, auto &src) { return AddNew(t, src, "etc/dangling", false); }, QXC_ERR_EXISTS},
    {"AddFile_DestinationIsDirectory",
     {},
     [](auto &t, auto &src) { return AddNew(t, src, "etc", true); },
     QXC_ERR_IS_DIR},
    {"AddSymlink_EmptyTarget",
     {},
     [](auto &t, auto &) { return t.AddSymlink("", "etc/l", false); },
     QXC_ERR_INVALID_ARG},
    {"AddSymlink_ExistsNoOverwrite",
     {},
     [](auto &t, auto &) { return t.AddSymlink("x", "etc/link", false); },
     QXC_ERR_EXISTS},
    {"AddSymlink_DestinationIsDirectory",
     {},
     [](auto &t, auto &) { return t.AddSymlink("x", "bin", true); },
     QXC_ERR_IS_DIR},
    {"AddSymlink_MissingParent",
     {},
     [](auto &t, auto &) { return t.AddSymlink("x", "nodir/l", true); },
     QXC_ERR_NOT_FOUND},
    {"AddRemoval_Empty", {}, [](auto &t, auto &) { return t.AddRemoval(""); }, QXC_ERR_INVALID_ARG},
    {"AddRemoval_Missing",
     {},
     [](auto &t, auto &) { return t.AddRemoval("etc/none"); },
     QXC_ERR_NOT_FOUND},
    {"AddRemoval_Directory",
     {},
     [](auto &t, auto &) { return t.AddRemoval("etc"); },
     QXC_ERR_IS_DIR},
    {"AddDirs_FileInTheWay",
     {},
     [](auto &t, auto &) { return t.AddDirs("etc/old.conf/sub", kConfig); },
     QXC_ERR_NOT_DIR},
    {"AddDirs_Empty",
     {},
     [](auto &t, auto &) { return t.AddDirs("", kConfig); },
     QXC_ERR_INVALID_ARG},
};

INSTANTIATE_TEST_SUITE_P(Codes, RefusedCall, ::testing::ValuesIn(kRefusals), qrixtest::RowName());

// ---- A closed transaction, or one on a RootDir that is not open ----

using Call = std::function<bool(InstallTransaction &, const std::string &src)>;

// Picked by index from the suite below, whose range must cover exactly these rows. The arguments
// are ordinary ones, so that the state of the transaction is the reason for the refusal, not the
// input.
const std::pair<const char *, Call> kCalls[] = {
    {"AddDirs", [](auto &t, auto &) { return t.AddDirs("usr/lib", kConfig); }},
    {"AddFile", [](auto &t, auto &src) { return t.AddFile(src, "etc/a", kConfig, true); }},
    {"AddSymlink", [](auto &t, auto &) { return t.AddSymlink("x", "etc/l", true); }},
    {"AddRemoval", [](auto &t, auto &) { return t.AddRemoval("etc/old.conf"); }},
    {"Commit", [](auto &t, auto &) { return t.Commit(Durability::NoSync); }},
    {"Abort",
     [](auto &t, auto &) {
         // The lambda supplies the false itself to fit the signature, so for this row the error
         // code and the unchanged tree are the real checks.
         t.Abort();
         return false;
     }},
};

// The order matters: NameOfClosedCase uses the enumerator's value as an index into its array of
// names.
enum class Closing { Committed, Aborted, FailedCommit, RootNotOpen };

class ClosedTransaction : public RootFixture,
                          public ::testing::WithParamInterface<std::tuple<Closing, int>> {};

TEST_P(ClosedTransaction, RefusesEveryCallWithInvalidArgument)
{
    const auto [closing, call] = GetParam();
    // Default-constructed and not opened. It is declared before the transaction so that it is
    // destroyed after it.
    QRIX::PkgUtils::RootDir notOpen;
    InstallTransaction transaction(closing == Closing::RootNotOpen ? notOpen : root);
    if (closing == Closing::Committed) {
        ASSERT_TRUE(transaction.Commit(Durability::NoSync));
    }
    if (closing == Closing::Aborted)
        transaction.Abort();
    // Staged with overwrite off while the name is free; the file written afterwards takes the
    // name, so Commit must fail. The later call then meets a transaction closed by that failure.
    if (closing == Closing::FailedCommit) {
        ASSERT_TRUE(transaction.AddFile(newConf_, "etc/new.conf", kConfig, false));
        qrixtest::WriteFile(RootPath("etc/new.conf"), "came meanwhile", 0600);
        ASSERT_FALSE(transaction.Commit(Durability::NoSync));
    }
    // Taken after closing, so whatever Commit or Abort did is part of the starting state and only
    // the refused call is measured.
    const TreeSnapshot before = Snapshot(temp_.path());
    // Clears the code that closing may have left, as the failed Commit does, so that the one read
    // below comes from the call under test.
    QXCErrSetEx(0, "", 0);
    EXPECT_FALSE(kCalls[call].second(transaction, newConf_));
    EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_INVALID_ARG)) << kCalls[call].first;
    EXPECT_EQ(Snapshot(temp_.path()), before);
}

// Joins both parameters into a name: (Closing::Aborted, 1) becomes "Aborted_AddFile". Without it
// the cases would show up as bare numbers.
std::string NameOfClosedCase(const ::testing::TestParamInfo<std::tuple<Closing, int>> &info)
{
    static const char *const closings[] = {"Committed", "Aborted", "FailedCommit", "RootNotOpen"};
    return std::string(closings[static_cast<int>(std::get<0>(info.param))]) + "_" +
           kCalls[std::get<1>(info.param)].first;
}

// Four closings times six calls make 24 cases. Range excludes its end, so 0 to 6 yields indices 0
// to 5; a new row in kCalls needs a larger end or it is not run.
INSTANTIATE_TEST_SUITE_P(Calls, ClosedTransaction,
                         ::testing::Combine(::testing::Values(Closing::Committed, Closing::Aborted,
                                                              Closing::FailedCommit,
                                                              Closing::RootNotOpen),
                                            ::testing::Range(0, 6)),
                         NameOfClosedCase);

// ---- Path forms: one entry, however it is spelt ----

class PathForm : public RootFixture, public ::testing::WithParamInterface<const char *> {};

// Each spelling is installed into a fresh root and looked up as etc/a. The search for leftovers
// covers temp_, so an entry staged above the root by a form with ".." would be found as well.
TEST_P(PathForm, NamesTheSameEntry)
{
    InstallTransaction transaction(root);
    ASSERT_TRUE(transaction.AddFile(newConf_, GetParam(), kConfig, true)) << Hex(QXCErrGet());
    ASSERT_TRUE(transaction.Commit(Durability::NoSync)) << Hex(QXCErrGet());
    EXPECT_EQ(qrixtest::ReadFile(RootPath("etc/a")), "new\n");
    EXPECT_TRUE(StagingEntries(temp_.path()).empty());
}

// The last two forms climb past the top: ".." at the root has to stay at the root, so
// "../../etc/a" is etc/a inside it and not a path beside temp_.
INSTANTIATE_TEST_SUITE_P(Forms, PathForm,
                         ::testing::Values("etc/a", "/etc/a", "./etc/a", "//etc//a", "bin/../etc/a",
                                           "../../etc/a", "/../etc/a"));

// ---- What a transaction does ----

using Transaction = RootFixture;

TEST_F(Transaction, ChangesNothingUnderAnyNameUntilCommit)
{
    // An absolute target, read by the kernel as the host's /etc/old.conf. Replacing bin/abs must
    // act on the link and not follow it.
    ASSERT_EQ(symlink("/etc/old.conf", RootPath("bin/abs").c_str()), 0);
    const TreeSnapshot before = Snapshot(root_);
    InstallTransaction transaction(root);
    ASSERT_TRUE(transaction.AddFile(newConf_, "etc/new.conf", kConfig, false));
    ASSERT_TRUE(transaction.AddFile(newConf_, "etc/old.conf", kConfig, true));
    ASSERT_TRUE(transaction.AddFile(newConf_, "etc/link", kConfig, true));
    ASSERT_TRUE(transaction.AddSymlink("../etc/new.conf", "bin/abs", true));
    // Names a destination that an earlier entry replaces. Nothing has been applied yet, so the old
    // file is still there to be found.
    ASSERT_TRUE(transaction.AddRemoval("etc/old.conf"));

    TreeSnapshot during = Snapshot(root_);
    // Staged entries do lie in the tree under their own names. With those taken out, the rest must
    // equal the first snapshot, which shows that no destination has changed.
    for (const std::string &staged : StagingEntries(root_))
        during.erase(staged);
    EXPECT_EQ(during, before);
    // Three files and one symlink are staged; the removal has nothing to prepare and adds no
    // entry.
    EXPECT_EQ(StagingEntries(root_).size(), 4U);

    ASSERT_TRUE(transaction.Commit()) << Hex(QXCErrGet());
    EXPECT_EQ(qrixtest::ReadFile(RootPath("etc/new.conf")), "new\n");
    // StateOf reports mode 0 for a name that is gone. Had the removal run before the replacement,
    // the new file would be here instead.
    EXPECT_EQ(StateOf(RootPath("etc/old.conf")).mode, 0U) << "replaced, then removed, in order";
    EXPECT_TRUE(S_ISREG(StateOf(RootPath("etc/link")).mode)) << "the link itself replaced";
    EXPECT_EQ(StateOf(RootPath("bin/abs")).data, "../etc/new.conf");
    EXPECT_TRUE(StagingEntries(temp_.path()).empty());
}

TEST_F(Transaction, LaterEntryForTheSameNameWins)
{
    const std::string second = Source("second.conf", "second\n");
    InstallTransaction transaction(root);
    ASSERT_TRUE(transaction.AddFile(newConf_, "etc/old.conf", kConfig, true));
    ASSERT_TRUE(transaction.AddFile(second, "etc/old.conf", kConfig, true));
    // The link is read through at the end: etc/new leads to etc/old.conf, so both reads must give
    // "second\n".
    ASSERT_TRUE(transaction.AddSymlink("old.conf", "etc/new", false));
    ASSERT_TRUE(transaction.Commit(Durability::NoSync));
    EXPECT_EQ(qrixtest::ReadFile(RootPath("etc/old.conf")), "second\n");
    EXPECT_EQ(qrixtest::ReadFile(RootPath("etc/new")), "second\n");
    EXPECT_TRUE(StagingEntries(temp_.path()).empty());
}

// The entry that fails is the last one added, so the replacement of old.conf and the removal of
// etc/link, if already applied, must be taken back along with the directories.
TEST_F(Transaction, LeavesTheRootAsItWasWhenCommitFails)
{
    const TreeSnapshot before = Snapshot(temp_.path());
    InstallTransaction transaction(root);
    ASSERT_TRUE(transaction.AddDirs("usr/share/app", {0, 0, 0755}));
    ASSERT_TRUE(transaction.AddFile(newConf_, "usr/share/app/new.conf", kConfig, false));
    ASSERT_TRUE(transaction.AddFile(newConf_, "etc/old.conf", kConfig, true));
    ASSERT_TRUE(transaction.AddRemoval("etc/link"));
    ASSERT_TRUE(transaction.AddFile(newConf_, "etc/late.conf", kConfig, false));
    // Someone else creates the last destination meanwhile: Commit must not replace it.
    qrixtest::WriteFile(RootPath("etc/late.conf"), "theirs", 0600);
    // Holds the intruding file, the staged entries and the directories AddDirs made at once.
    // Erasing the last two groups leaves the state a failed Commit has to restore.
    TreeSnapshot expected = Snapshot(temp_.path());
    for (const std::string &staged : StagingEntries(temp_.path()))
        expected.erase(staged);
    for (const char *created : {"root/usr", "root/usr/share", "root/usr/share/app"})
        expected.erase(created);

    EXPECT_FALSE(transaction.Commit());
    EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_EXISTS));
    EXPECT_EQ(Snapshot(temp_.path()), expected);
    // Cross-check of the expectation itself: without the intruder it must be the original tree, so
    // nothing else had changed before Commit.
    expected.erase("root/etc/late.conf");
    EXPECT_EQ(expected, before);
}

// etc is writable by its group: someone other than root may have replaced the staged entry.
TEST_F(Transaction, RefusesAStagedEntryThatWasReplaced)
{
    // Done before the snapshot, so that the new mode of etc belongs to the expected state.
    ASSERT_EQ(chmod(RootPath("etc").c_str(), 0775), 0);
    const TreeSnapshot before = Snapshot(temp_.path());
    InstallTransaction transaction(root);
    ASSERT_TRUE(transaction.AddFile(newConf_, "etc/old.conf", kConfig, true));
    const std::vector<std::string> staged = StagingEntries(root_);
    ASSERT_EQ(staged.size(), 1U);
    const std::string path = RootPath(staged[0]);
    // Unlink and create again under the same name: the path stays valid but leads to a different
    // file, with set-user-ID on. Commit can notice only if it checks more than the name.
    ASSERT_EQ(unlink(path.c_str()), 0);
    qrixtest::WriteFile(path, "planted", 04755);

    EXPECT_FALSE(transaction.Commit(Durability::NoSync));
    EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_RACE));
    TreeSnapshot after = Snapshot(temp_.path());
    // Erasing a missing key does nothing, so the test accepts the planted file whether it was left
    // or removed. What counts is that etc/old.conf is still the old file.
    after.erase("root/" + staged[0]);
    EXPECT_EQ(after, before);
}

TEST_F(Transaction, AbortRemovesWhatItStagedAndTheDirectoriesItMade)
{
    // Exists beforehand with an unusual mode: AddDirs passes through it, and Abort must neither
    // remove it nor alter its 0700.
    ASSERT_EQ(mkdir(RootPath("usr").c_str(), 0700), 0);
    const TreeSnapshot before = Snapshot(temp_.path());
    InstallTransaction transaction(root);
    ASSERT_TRUE(transaction.AddDirs("usr/share/app/doc", {0, 0, 0755}));
    ASSERT_TRUE(transaction.AddDirs("opt/app", {0, 0, 0755}));
    ASSERT_TRUE(transaction.AddFile(newConf_, "usr/share/app/doc/a", kConfig, false));
    ASSERT_TRUE(transaction.AddFile(newConf_, "etc/old.conf", kConfig, true));
    ASSERT_TRUE(transaction.AddSymlink("x", "etc/link", true));
    ASSERT_TRUE(transaction.AddRemoval("etc/old.conf"));
    // Fills opt, which the transaction made, so that opt cannot be removed while opt/app below it
    // still can.
    qrixtest::WriteFile(RootPath("opt/theirs"), "someone else's", 0644);

    transaction.Abort();
    TreeSnapshot after = Snapshot(temp_.path());
    EXPECT_EQ(after.count("root/opt/theirs"), 1U) << "a directory someone filled stays";
    after.erase("root/opt/theirs");
    after.erase("root/opt");
    EXPECT_EQ(after, before);
}

// What a user who owns a directory above the ones AddDirs made can do to them before Abort (or a
// failed Commit): the path then leads to another directory, empty too, which is not removed.
struct DirSwap {
    const char *name;
    std::function<void(const std::string &user)> swap; // `user`: the directory the user owns
    // Chooses which path does the cleaning up: a Commit that fails, or a direct Abort.
    bool failedCommit;
};

QRIXTEST_PRINT_BY_NAME(DirSwap);

class AbortAfterSwap : public RootFixture, public ::testing::WithParamInterface<DirSwap> {};

// AddDirs makes home/u/a and home/u/a/b, then the swap makes that same path lead to opt/b. A
// clean-up that trusted the path would delete opt/b, which is empty and so would not resist.
TEST_P(AbortAfterSwap, RemovesOnlyTheDirectoriesItMade)
{
    ASSERT_EQ(mkdir(RootPath("home").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(RootPath("home/u").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(RootPath("opt").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(RootPath("opt/b").c_str(), 0755), 0);
    {
        // The inner scope ends the transaction before the final check, so its destructor is
        // covered too.
        InstallTransaction transaction(root);
        ASSERT_TRUE(transaction.AddDirs("home/u/a/b", {0, 0, 0755}));
        ASSERT_TRUE(transaction.AddFile(newConf_, "etc/new.conf", kConfig, false));
        GetParam().swap(RootPath("home/u"));
        if (GetParam().failedCommit) {
            // A destination planted after AddFile fails the Commit.
            ASSERT_TRUE(transaction.AddFile(newConf_, "bin/planted", kConfig, false));
            qrixtest::WriteFile(RootPath("bin/planted"), "theirs", 0644);
            EXPECT_FALSE(transaction.Commit());
        } else {
            transaction.Abort();
        }
    }
    // In the moved-in case opt is a link to home/u/a by now, so this lookup still reaches the
    // directory that used to be opt/b.
    EXPECT_EQ(StateOf(RootPath("opt/b")).mode, S_IFDIR | 0755U);
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, AbortAfterSwap,
    ::testing::Values(
        DirSwap{"LinkToAnotherDirectory",
                [](const std::string &user) {
                    ASSERT_EQ(rename((user + "/a").c_str(), (user + "/a.old").c_str()), 0);
                    // Leads to the root's own opt only when resolved inside the root; the next
                    // case uses a relative target that leads there for the kernel too.
                    ASSERT_EQ(symlink("/opt", (user + "/a").c_str()), 0);
                },
                false},
        DirSwap{"LinkAndFailedCommit",
                [](const std::string &user) {
                    ASSERT_EQ(rename((user + "/a").c_str(), (user + "/a.old").c_str()), 0);
                    // Counted from home/u, where the link lies: one ".." gives home, the second
                    // gives the root, then opt.
                    ASSERT_EQ(symlink("../../opt", (user + "/a").c_str()), 0);
                },
                true},
        DirSwap{"AnotherDirectoryMovedIn",
                [](const std::string &user) {
                    ASSERT_EQ(rename((user + "/a").c_str(), (user + "/a.old").c_str()), 0);
                    // Puts a real directory in place of a, so no symlink is left on the path
                    // home/u/a/b and refusing to follow links is not enough to spare it.
                    ASSERT_EQ(rename((user + "/../../opt").c_str(), (user + "/a").c_str()), 0);
                    ASSERT_EQ(symlink("home/u/a", (user + "/../../opt").c_str()), 0);
                },
                false}),
    qrixtest::RowName());

// The same clean-up as Abort, but reached by leaving the scope without calling Commit or Abort.
TEST_F(Transaction, DestructorAbortsUncommitted)
{
    const TreeSnapshot before = Snapshot(temp_.path());
    {
        InstallTransaction transaction(root);
        ASSERT_TRUE(transaction.AddDirs("usr/lib", {0, 0, 0755}));
        ASSERT_TRUE(transaction.AddFile(newConf_, "usr/lib/a", kConfig, false));
        ASSERT_TRUE(transaction.AddFile(newConf_, "etc/old.conf", kConfig, true));
    }
    EXPECT_EQ(Snapshot(temp_.path()), before);
}

TEST_F(Transaction, KeepsTheDirectoriesItMadeAfterCommit)
{
    InstallTransaction transaction(root);
    // No file entry is added, so the directories are all that Commit could keep or take back.
    ASSERT_TRUE(transaction.AddDirs("usr/lib/app", {0, 0, 0750}));
    ASSERT_TRUE(transaction.Commit());
    EXPECT_EQ(StateOf(RootPath("usr/lib/app")).mode, S_IFDIR | 0750U);
}

// ---- Owner, group and mode exactly as asked, set-ID bits included ----

// Capabilities belong to a thread: this one alone loses CAP_FSETID, as a worker without it would,
// whose writes then clear the set-ID bits of the file written.
bool DropFsetidInThisThread()
{
    // Pid 0 means the calling thread. Version 3 of the interface passes each set as two 32-bit
    // words, hence the two data elements.
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    // CAP_FSETID is 4, so this clears bit 4 (mask 0x10) of word 0. Only the effective set changes,
    // which is the one the kernel consults.
    data[CAP_FSETID / 32].effective &= ~(1U << (CAP_FSETID % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

// Without CAP_FSETID the kernel keeps S_ISGID on chmod only if the file's group is one of the
// caller's, so this decides which outcome ExactAttributes expects.
bool IsOwnGroup(gid_t gid)
{
    gid_t groups[256] = {};
    const int count = getgroups(256, groups);
    // If getgroups fails, as it does with more than 256 groups, count is -1 and max turns the
    // range into an empty one: only the effective group is compared then.
    return gid == getegid() ||
           std::find(groups, groups + std::max(count, 0), gid) != groups + std::max(count, 0);
}

class ExactAttributes : public RootFixture,
                        public ::testing::WithParamInterface<std::tuple<FileAttrs, bool>> {};

// Installs the same content as a new file and over an existing one, from a worker thread. That
// thread may give up its capability without affecting later tests, since it ends here.
TEST_P(ExactAttributes, OfTheInstalledFile)
{
    const auto [attrs, withFsetid] = GetParam();
    const std::string big = Source("big", std::string(300000, 'b'));
    const TreeSnapshot before = Snapshot(temp_.path());
    bool refused = false;
    // The structured bindings are copied by init-captures because C++17 does not let a lambda
    // capture them directly.
    std::thread worker([&, attrs = attrs, withFsetid = withFsetid] {
        ASSERT_TRUE(withFsetid || DropFsetidInThisThread());
        InstallTransaction transaction(root);
        // With {1234, 5678, 06755} and no CAP_FSETID this branch is taken unless 5678 is one of
        // the process's groups; {0, 5678, 01777} has no set-group-ID bit and is installed as
        // usual.
        if (!withFsetid && (attrs.mode & S_ISGID) != 0 && !IsOwnGroup(attrs.gid)) {
            // chmod would drop S_ISGID silently: refused (when staged or at Commit, which gives
            // the set-ID bits) rather than installed with another mode.
            EXPECT_FALSE(transaction.AddFile(big, "bin/new", attrs, false) &&
                         transaction.AddFile(big, "etc/old.conf", attrs, true) &&
                         transaction.Commit());
            EXPECT_EQ(QXCErrGet(), QXC_ERR_CHANGE_ATTR);
            refused = true;
            return;
        }
        ASSERT_TRUE(transaction.AddFile(big, "bin/new", attrs, false));
        ASSERT_TRUE(transaction.AddFile(big, "etc/old.conf", attrs, true));
        ASSERT_TRUE(transaction.Commit()) << Hex(QXCErrGet());
    });
    worker.join();
    // Safe to read without a lock because join has finished. By then the worker's transaction has
    // been destroyed, so nothing staged may remain.
    if (refused) {
        EXPECT_EQ(Snapshot(temp_.path()), before);
        return;
    }
    for (const char *installed : {"bin/new", "etc/old.conf"}) {
        const transactiontest::EntryState state = StateOf(RootPath(installed));
        EXPECT_EQ(state.mode, S_IFREG | attrs.mode) << installed;
        EXPECT_EQ(state.uid, attrs.uid);
        EXPECT_EQ(state.gid, attrs.gid);
        EXPECT_EQ(state.data, std::string(300000, 'b'));
    }
}

// Seven attribute sets, each with and without the capability: 14 cases. They include each set-ID
// bit alone, both together, the sticky bit, and mode 0.
INSTANTIATE_TEST_SUITE_P(
    Modes, ExactAttributes,
    ::testing::Combine(::testing::Values(FileAttrs{0, 0, 0644}, FileAttrs{1234, 5678, 0600},
                                         FileAttrs{0, 0, 04755}, FileAttrs{1234, 5678, 06755},
                                         FileAttrs{1234, 0, 02711}, FileAttrs{0, 5678, 01777},
                                         FileAttrs{65534, 65534, 0}),
                       ::testing::Bool()));

// ---- Set-ID leftovers ----

struct Leftover {
    const char *name;
    mode_t mode;
    bool removal;
    mode_t expected; // of the other hard link afterwards
};

class SetIdLeftover : public RootFixture, public ::testing::WithParamInterface<Leftover> {};

// A hard link shares its inode with the name being replaced or removed, so an old set-ID program
// would stay runnable under the other name. Commit has to clear bits 06000 there: 06750 becomes
// 0750, while 01755 stays.
TEST_P(SetIdLeftover, LosesItsBitsWhenAnotherLinkRemains)
{
    const Leftover &leftover = GetParam();
    qrixtest::WriteFile(RootPath("bin/tool"), "old tool", leftover.mode);
    ASSERT_EQ(link(RootPath("bin/tool").c_str(), RootPath("bin/kept").c_str()), 0);
    InstallTransaction transaction(root);
    // The replacement is itself set-user-ID, so the bits lost on bin/kept must come from handling
    // the old inode and not from the new file's mode.
    const bool added = leftover.removal
                           ? transaction.AddRemoval("bin/tool")
                           : transaction.AddFile(newConf_, "bin/tool", {0, 0, 04755}, true);
    ASSERT_TRUE(added);
    ASSERT_TRUE(transaction.Commit());
    EXPECT_EQ(StateOf(RootPath("bin/kept")).mode, S_IFREG | leftover.expected);
    EXPECT_EQ(qrixtest::ReadFile(RootPath("bin/kept")), "old tool");
}

INSTANTIATE_TEST_SUITE_P(Cases, SetIdLeftover,
                         ::testing::Values(Leftover{"SetUidReplaced", 04755, false, 0755},
                                           Leftover{"SetGidRemoved", 02755, true, 0755},
                                           Leftover{"BothReplaced", 06750, false, 0750},
                                           Leftover{"StickyKept", 01755, false, 01755},
                                           Leftover{"PlainKept", 0755, true, 0755}),
                         qrixtest::RowName());

// ---- Staging names: one seen tells nothing of the next ----

// The names a splitmix64 sequence would give after the one that gave `seen`: its steps inverted.
std::vector<std::string> NamesAfter(std::uint64_t seen, int count)
{
    // Works for odd c only, as both multipliers are. Starting from x = c the lowest 3 bits are
    // right, and each step doubles that: 6, 12, 24, 48, 96, which passes 64.
    auto inverse = [](std::uint64_t c) {
        std::uint64_t x = c; // Newton's iteration: correct to 2^64 after five steps
        for (int i = 0; i < 5; ++i)
            x *= 2 - c * x;
        return x;
    };
    // The inversion runs through the output steps backwards: shift by 31, second multiplier, shift
    // by 27, first multiplier, shift by 30.
    std::uint64_t z = seen;
    // Undoes x ^= x >> 31. The term for 62 cancels what the first shift brings in; a third would
    // be 93, beyond 64 bits. The pairs 27 and 54, 30 and 60 work the same way.
    z ^= (z >> 31) ^ (z >> 62);
    z *= inverse(0x94D049BB133111EBULL);
    z ^= (z >> 27) ^ (z >> 54);
    z *= inverse(0xBF58476D1CE4E5B9ULL);
    z ^= (z >> 30) ^ (z >> 60);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        // Here z is the state that produced seen, so the first addition gives the state of the
        // very next name. Mixing is done on a copy to keep z intact for the next round.
        z += 0x9E3779B97F4A7C15ULL;
        std::uint64_t out = z;
        out = (out ^ (out >> 30)) * 0xBF58476D1CE4E5B9ULL;
        out = (out ^ (out >> 27)) * 0x94D049BB133111EBULL;
        out ^= out >> 31;
        char digits[17] = {};
        std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(out));
        // Must match the form of real staging names, a prefix and 16 lower-case hex digits, or the
        // planted files could not collide with anything.
        names.push_back(std::string(".qrix-stage.") + digits);
    }
    return names;
}

TEST_F(Transaction, StagesDespiteNamesPlantedAfterOneSeen)
{
    InstallTransaction transaction(root);
    ASSERT_TRUE(transaction.AddFile(newConf_, "etc/a", kConfig, false));
    const std::vector<std::string> staged = StagingEntries(root_);
    ASSERT_EQ(staged.size(), 1U);
    // Takes the hex digits after the last dot as the 64-bit number; stoull throws if there are
    // none, should the name format change.
    const std::uint64_t seen = std::stoull(staged[0].substr(staged[0].rfind('.') + 1), nullptr, 16);
    // Planted in etc, where the next entry will be staged too. If names followed this sequence,
    // the next 64 tries would each find the name taken.
    for (const std::string &name : NamesAfter(seen, 64))
        qrixtest::WriteFile(RootPath("etc/" + name), "planted", 0644);
    EXPECT_TRUE(transaction.AddFile(newConf_, "etc/b", kConfig, false)) << Hex(QXCErrGet());
}

// ---- Scale: no descriptor stays open per entry ----

// On a tmpfs of its own (in a private mount namespace) where that is permitted: what is counted is
// descriptors, and a journal under other processes' load would only make it slow.
TEST(Scale, StagesAHundredThousandFilesWithin1024Descriptors)
{
    constexpr int kFiles = 100000;
    qrixtest::TempDir temp;
    const bool onTmpfs = qrixtest::MountPrivateTmpfs(temp.path(), 0755);
    if (!onTmpfs)
        std::printf("no tmpfs of its own (%s): the files go to disk\n", std::strerror(errno));
    const std::string source = temp / "new.conf";
    qrixtest::WriteFile(source, "new\n", 0644);
    ASSERT_EQ(mkdir((temp / "root").c_str(), 0755), 0);
    QRIX::PkgUtils::RootDir root;
    ASSERT_TRUE(root.Open(temp / "root"));

    rlimit limit = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Lowers only the soft limit. The hard limit stays, so the old value can be set again
    // afterwards without privilege.
    const rlimit lowered = {1024, limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    {
        InstallTransaction transaction(root);
        ASSERT_TRUE(transaction.AddDirs("usr/share/many", kConfig));
        bool staged = true;
        // Stops at the first failure, so the code printed below is that of the AddFile that
        // failed.
        for (int i = 0; i < kFiles && staged; ++i)
            staged =
                transaction.AddFile(source, "usr/share/many/" + std::to_string(i), kConfig, false);
        ASSERT_TRUE(staged) << Hex(QXCErrGet());
        ASSERT_TRUE(transaction.Commit()) << Hex(QXCErrGet());
    }
    // Restored after the inner scope, so the transaction's destructor also ran under the limit of
    // 1024.
    setrlimit(RLIMIT_NOFILE, &limit);
    // The last index, kFiles - 1; the count that follows shows that none of the others is missing.
    EXPECT_EQ(qrixtest::ReadFile(temp / "root/usr/share/many/99999"), "new\n");
    EXPECT_EQ(transactiontest::EntriesBelow(temp / "root/usr/share/many").size(),
              static_cast<std::size_t>(kFiles));
    // The RootDir opened on this mount is still in scope. MNT_DETACH unhooks the mount even while
    // it is in use, where a plain unmount could fail as busy.
    if (onTmpfs)
        umount2(temp.path().c_str(), MNT_DETACH);
}

} // namespace
