// A transaction with a journal cut short anywhere: killed at random moments (its Add calls and
// its Commit, either durability), stopped at every k-th system call of its Commit as a power cut
// would stop it, and Recover itself killed halfway. After Recover the whole root is exactly the
// old one or exactly the new one: every entry's type, owner, mode, content and link text, no
// staging entry, no journal. And SetJournal's codes, Recover's handling of missing, empty, torn
// and malformed journals.
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/manifest.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "private_tmpfs.h"
#include "syslog_capture.h"
#include "transaction_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// In the child only: from where the limit is set (Commit, or SetJournal), the k-th counted call
// ends the process before it runs, as a power cut ends everything at once; or, with
// `failAtLimit`, fails with EIO, and the calls after it run.
int callLimit = 0;
int callsMade = 0;
bool failAtLimit = false;
int writesMade = 0; // every write(2) of the process: of a transaction, only the journal's

// The exit status of a child stopped by the limit.
constexpr int kStopped = 7;

// True when the call counted now is to fail (errno EIO).
bool CountCall()
{
    if (callLimit <= 0 || ++callsMade != callLimit)
        return false;
    if (!failAtLimit)
        _exit(kStopped);
    errno = EIO;
    return true;
}

template <typename Function> Function Real(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

QRIX_INTERPOSE int renameat2(int fromDir, const char *from, int toDir, const char *to,
                             unsigned int flags)
{
    if (CountCall())
        return -1;
    static const auto real =
        Real<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
    return real(fromDir, from, toDir, to, flags);
}

QRIX_INTERPOSE int unlinkat(int dir, const char *name, int flags)
{
    if (CountCall())
        return -1;
    static const auto real = Real<int (*)(int, const char *, int)>("unlinkat");
    return real(dir, name, flags);
}

QRIX_INTERPOSE ssize_t write(int fd, const void *data, size_t length)
{
    ++writesMade;
    if (CountCall())
        return -1;
    static const auto real = Real<ssize_t (*)(int, const void *, size_t)>("write");
    return real(fd, data, length);
}

QRIX_INTERPOSE int fchmod(int fd, mode_t mode)
{
    if (CountCall())
        return -1;
    static const auto real = Real<int (*)(int, mode_t)>("fchmod");
    return real(fd, mode);
}

QRIX_INTERPOSE int fchown(int fd, uid_t uid, gid_t gid)
{
    if (CountCall())
        return -1;
    static const auto real = Real<int (*)(int, uid_t, gid_t)>("fchown");
    return real(fd, uid, gid);
}

QRIX_INTERPOSE int syncfs(int fd)
{
    if (CountCall())
        return -1;
    static const auto real = Real<int (*)(int)>("syncfs");
    return real(fd);
}

QRIX_INTERPOSE int fdatasync(int fd)
{
    if (CountCall())
        return -1;
    static const auto real = Real<int (*)(int)>("fdatasync");
    return real(fd);
}

namespace {

using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::FileAttrs;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::Manifest;
using QRIX::PkgUtils::RootDir;
using transactiontest::Hex;
using transactiontest::Snapshot;
using transactiontest::StagingEntries;
using transactiontest::TreeSnapshot;

#if defined(__SANITIZE_ADDRESS__)
constexpr int kKillRounds = 200;
constexpr int kRecoverKillRounds = 50;
#else
constexpr int kKillRounds = 1000;
constexpr int kRecoverKillRounds = 200;
#endif
const char *const kJournal = "var/lib/journal";

void Write(const std::string &path, const std::string &content, mode_t mode)
{
    qrixtest::WriteFile(path, content, mode & 0777);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

void MakeDirs(const std::string &path)
{
    std::filesystem::create_directories(path);
}

// The package's versions 1 and 2, at "pkg" below their source roots.
void MakeVersion(const std::string &tree, int version)
{
    const bool v1 = version == 1;
    MakeDirs(tree + "/pkg/bin");
    MakeDirs(tree + "/pkg/share");
    MakeDirs(tree + "/pkg/etc");
    Write(tree + "/pkg/bin/tool", v1 ? "tool 1\n" : "tool 2\n", 04755);
    Write(tree + "/pkg/share/same", "the same in both\n", 0644);
    Write(tree + "/pkg/etc/app.conf", v1 ? "setting = 1\n" : "setting = 2\n", 0644);
    if (v1) {
        Write(tree + "/pkg/share/old", "only in 1\n", 0644);
        MakeDirs(tree + "/pkg/share/olddir");
        Write(tree + "/pkg/share/olddir/x", "x\n", 0600);
        Write(tree + "/pkg/share/becomes-dir", "a file in 1\n", 0644);
        MakeDirs(tree + "/pkg/lib");
        Write(tree + "/pkg/lib/libx.so", "lib 1\n", 0644);
    } else {
        Write(tree + "/pkg/share/new", "only in 2\n", 0644);
        MakeDirs(tree + "/pkg/share/becomes-dir");
        Write(tree + "/pkg/share/becomes-dir/inside", "inside\n", 0640);
        ASSERT_EQ(symlink("share", (tree + "/pkg/lib").c_str()), 0);
        MakeDirs(tree + "/pkg/newdir/deep");
        Write(tree + "/pkg/newdir/deep/file", "deep\n", 0644);
        ASSERT_EQ(chmod((tree + "/pkg/share").c_str(), 0700), 0);
    }
}

// The tree below `dir` as the comparison sees it: inodes left out, and the journal.
TreeSnapshot Shape(const std::string &dir)
{
    TreeSnapshot shape = Snapshot(dir);
    for (auto &[path, state] : shape)
        state.ino = 0;
    return shape;
}

class Journal : public ::testing::Test {
protected:
    void SetUp() override
    {
        onTmpfs_ = qrixtest::MountPrivateTmpfs(temp_.path(), 0755);
        MakeVersion(temp_ / "v1", 1);
        MakeVersion(temp_ / "v2", 2);
        MakeDirs(temp_ / "src");
        for (int i = 0; i < 20; ++i)
            qrixtest::WriteFile(Source(i), "new " + std::to_string(i) + "\n", 0644);
        ASSERT_TRUE(v1Source_.Open(temp_ / "v1"));
        ASSERT_TRUE(v2Source_.Open(temp_ / "v2"));
        MakeOld();
        old_ = Shape(root_);
        // The new state, from one transaction left to finish.
        RunTransaction(Durability::NoSync);
        new_ = Shape(root_);
        ASSERT_NE(old_, new_);
    }

    void TearDown() override
    {
        if (onTmpfs_)
            umount2(temp_.path().c_str(), MNT_DETACH);
    }

    std::string Source(int i) const { return temp_ / ("src/" + std::to_string(i)); }
    std::string Path(const std::string &rel) const { return root_ + "/" + rel; }

    // The root before the transaction: plain files, links and the package's version 1 (with its
    // configuration file edited by the administrator).
    void MakeOld()
    {
        std::filesystem::remove_all(root_);
        for (const char *dir : {"etc", "usr/lib", "bin", "var/lib"})
            MakeDirs(Path(dir));
        for (int i = 0; i < 10; ++i)
            Write(Path("etc/f" + std::to_string(i)), "old " + std::to_string(i) + "\n",
                  i < 2 ? 04755 : 0644);
        for (int i = 0; i < 3; ++i)
            Write(Path("usr/lib/gone" + std::to_string(i)), "gone\n", i == 0 ? 02755 : 0644);
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(symlink("old-target", Path("bin/l" + std::to_string(i)).c_str()), 0);
        ASSERT_TRUE(root.Open(root_));
        InstallTransaction v1(root);
        ASSERT_TRUE(v1.AddTree(v1Source_, "", "", false)) << Hex(QXCErrGet());
        ASSERT_TRUE(v1.AddConfigFile(v1Source_, "pkg/etc/app.conf", "pkg/etc/app.conf",
                                     {0, 0, 0644}, Manifest()));
        ASSERT_TRUE(v1.Commit(Durability::NoSync)) << Hex(QXCErrGet());
        v1Manifest_ = v1.GetManifest();
        qrixtest::WriteFile(Path("pkg/etc/app.conf"), "setting = mine\n", 0644);
    }

    // The transaction: about 70 entries of every kind. False at the first failing call. With
    // a journal the staging names of a directory are reserved in batches: etc's entries come in
    // two runs (10 names from batches of 4 and 8; after the other directories, 20 from 4, 8 and
    // 16), bin's four use up one batch.
    bool Stage(InstallTransaction &t)
    {
        bool ok = t.SetJournal(kJournal) && t.AddDirs("opt/app/data", {0, 0, 0750});
        for (int i = 0; i < 10 && ok; ++i)
            ok = t.AddFile(Source(i), "etc/f" + std::to_string(i), {0, 0, i < 2 ? 04755U : 0640U},
                           true);
        ok = ok && t.AddFile(Source(15), "opt/app/data/file", {}, false);
        for (int i = 0; i < 2 && ok; ++i)
            ok = t.AddSymlink("new-target", "bin/l" + std::to_string(i), true) &&
                 t.AddSymlink("/usr/lib", "bin/m" + std::to_string(i), false);
        for (int i = 10; i < 30 && ok; ++i)
            ok = t.AddFile(Source(i % 20), "etc/n" + std::to_string(i), {1234, 5678, 0600}, false);
        for (int i = 0; i < 3 && ok; ++i)
            ok = t.AddRemoval("usr/lib/gone" + std::to_string(i));
        return ok && t.AddTree(v2Source_, "", "", true) &&
               t.AddConfigFile(v2Source_, "pkg/etc/app.conf", "pkg/etc/app.conf", {0, 0, 0644},
                               v1Manifest_) &&
               t.AddObsolete(v1Manifest_);
    }

    void RunTransaction(Durability durability)
    {
        InstallTransaction t(root);
        ASSERT_TRUE(Stage(t)) << Hex(QXCErrGet()) << " at " << t.GetFailedPath();
        ASSERT_TRUE(t.Commit(durability)) << Hex(QXCErrGet()) << " at " << t.GetFailedPath();
    }

    // A child that runs the transaction; `limit` > 0 ends it at that counted call of Commit (or,
    // with `fail`, fails that call with EIO).
    pid_t StartChild(Durability durability, int limit, bool fail = false)
    {
        const pid_t child = fork();
        if (child == 0) {
            InstallTransaction t(root);
            if (!Stage(t))
                _exit(3);
            callLimit = limit;
            failAtLimit = fail;
            _exit(t.Commit(durability) ? 0 : 4);
        }
        return child;
    }

    // Recovers and tells which state the root is in: 1 old, 2 new, 0 neither (reported).
    int RecoverAndClassify(const char *what)
    {
        EXPECT_TRUE(InstallTransaction::Recover(root, kJournal)) << what << " " << Hex(QXCErrGet());
        const TreeSnapshot now = Shape(root_);
        if (now == old_)
            return 1;
        if (now == new_)
            return 2;
        ADD_FAILURE() << what << ": the root is neither old nor new";
        const TreeSnapshot &nearest = now.count("pkg/newdir") ? new_ : old_;
        EXPECT_EQ(now, nearest);
        return 0;
    }

    qrixtest::TempDir temp_;
    bool onTmpfs_ = false;
    const std::string root_ = temp_ / "root";
    RootDir root;
    RootDir v1Source_;
    RootDir v2Source_;
    Manifest v1Manifest_;
    TreeSnapshot old_;
    TreeSnapshot new_;
};

TEST_F(Journal, KilledAnywhereRecoversToOldOrNew)
{
    std::mt19937 random(20261224);
    // How long the child lives, to spread the kills over all of it.
    const auto started = std::chrono::steady_clock::now();
    MakeOld();
    const pid_t probe = StartChild(Durability::Sync, 0);
    int status = 0;
    ASSERT_EQ(waitpid(probe, &status, 0), probe);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const long lifeUs = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
    int counts[3] = {0, 0, 0};
    for (int round = 0; round < kKillRounds; ++round) {
        MakeOld();
        const Durability durability = round % 2 ? Durability::Sync : Durability::NoSync;
        const pid_t child = StartChild(durability, 0);
        usleep(static_cast<useconds_t>(random() % static_cast<unsigned long>(lifeUs + 1)));
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ++counts[RecoverAndClassify(("round " + std::to_string(round)).c_str())];
        EXPECT_TRUE(StagingEntries(root_).empty());
        if (HasFailure())
            break;
    }
    std::printf("%d kills: %d old, %d new, %d neither\n", kKillRounds, counts[1], counts[2],
                counts[0]);
}

TEST_F(Journal, StoppedAtEveryCallOfCommitRecoversToOldOrNew)
{
    for (const Durability durability : {Durability::Sync, Durability::NoSync}) {
        int counts[3] = {0, 0, 0};
        int k = 1;
        for (;; ++k) {
            MakeOld();
            const pid_t child = StartChild(durability, k);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status)) << status;
            const bool finished = WEXITSTATUS(status) == 0 && Shape(root_) == new_ &&
                                  access(Path(kJournal).c_str(), F_OK) != 0;
            ++counts[RecoverAndClassify(("call " + std::to_string(k)).c_str())];
            if (finished || HasFailure())
                break;
        }
        std::printf("%s: stopped at each of %d calls: %d old, %d new\n",
                    durability == Durability::Sync ? "Sync" : "NoSync", k, counts[1], counts[2]);
    }
}

// The root after Commit as the comparison of two runs sees it: inodes left out, but whether each
// entry is the very inode that was at its path before Commit (`before`, the same run's).
TreeSnapshot SameInodes(const TreeSnapshot &before, const std::string &dir)
{
    TreeSnapshot now = Snapshot(dir);
    for (auto &[path, state] : now) {
        const auto old = before.find(path);
        state.ino = old != before.end() && old->second.ino == state.ino ? 1 : 2;
    }
    return now;
}

// One undo: Commit stopped at a call and recovered from its journal leaves the root exactly as
// the same call failing with EIO and Commit rolling back in the process do, down to which entries
// are the old inodes put back. For each call before the Placed record: from it on, Recover
// finishes the Commit, which a failure still rolls back.
TEST_F(Journal, RecoveredAfterAStopAsRolledBackAfterAFailureOfTheSameCall)
{
    for (const Durability durability : {Durability::Sync, Durability::NoSync}) {
        int k = 1;
        for (;; ++k) {
            MakeOld();
            TreeSnapshot before = Snapshot(root_);
            const pid_t stopped = StartChild(durability, k);
            int status = 0;
            ASSERT_EQ(waitpid(stopped, &status, 0), stopped);
            ASSERT_TRUE(WIFEXITED(status)) << status;
            ASSERT_TRUE(InstallTransaction::Recover(root, kJournal)) << Hex(QXCErrGet());
            if (WEXITSTATUS(status) != kStopped || Shape(root_) == new_)
                break;
            const TreeSnapshot recovered = SameInodes(before, root_);
            MakeOld();
            before = Snapshot(root_);
            const pid_t failed = StartChild(durability, k, true);
            ASSERT_EQ(waitpid(failed, &status, 0), failed);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4)
                << "call " << k << ": Commit ends with " << status;
            EXPECT_NE(access(Path(kJournal).c_str(), F_OK), 0) << "call " << k;
            EXPECT_EQ(SameInodes(before, root_), recovered) << "call " << k;
            if (HasFailure())
                break;
        }
        std::printf("%s: %d calls before the Placed record, each recovered as rolled back\n",
                    durability == Durability::Sync ? "Sync" : "NoSync", k - 1);
    }
}

// Before Commit, every staging entry is named in the journal: stopped at each counted call of the
// Add calls (a batch of Stage records written, some or none of the entries it reserved made), the
// root recovers to the old one with no staging entry left.
TEST_F(Journal, StoppedAtEveryCallOfTheAddCallsRecoversToOld)
{
    int k = 1;
    for (;; ++k) {
        MakeOld();
        const pid_t child = fork();
        if (child == 0) {
            callLimit = k;
            InstallTransaction t(root);
            _exit(Stage(t) ? 0 : 3); // no destructor: the journal and the entries stay
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        const int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == 0 || code == kStopped) << "call " << k << ": " << code;
        EXPECT_EQ(RecoverAndClassify(("call " + std::to_string(k)).c_str()), 1) << "call " << k;
        EXPECT_TRUE(StagingEntries(root_).empty()) << "call " << k;
        if (code == 0 || HasFailure())
            break;
    }
    std::printf("stopped at each of %d calls of the Add calls\n", k);
}

// The Stage records go in batches, one write call each: fewer journal writes than staging names
// that the Add calls made, so that the sweep above stops between a batch and its entries.
TEST_F(Journal, StageRecordsAreWrittenInBatches)
{
    MakeOld();
    InstallTransaction t(root);
    const int before = writesMade;
    ASSERT_TRUE(Stage(t)) << Hex(QXCErrGet()) << " at " << t.GetFailedPath();
    const int journalWrites = writesMade - before;
    const std::size_t staged = StagingEntries(root_).size();
    t.Abort();
    std::printf("%d journal writes for %zu staging entries\n", journalWrites, staged);
    EXPECT_GT(staged, 40U);
    EXPECT_LT(static_cast<std::size_t>(journalWrites), staged / 2)
        << journalWrites << " writes for " << staged << " staging entries";
}

TEST_F(Journal, RecoverKilledHalfwayEndsTheSameWhenRunAgain)
{
    std::mt19937 random(7);
    for (int round = 0; round < kRecoverKillRounds; ++round) {
        MakeOld();
        const pid_t child = StartChild(Durability::NoSync, static_cast<int>(1 + random() % 120));
        int status = 0;
        waitpid(child, &status, 0);
        const pid_t recovering = fork();
        if (recovering == 0) {
            callLimit = static_cast<int>(1 + random() % 40);
            _exit(InstallTransaction::Recover(root, kJournal) ? 0 : 1);
        }
        waitpid(recovering, &status, 0);
        RecoverAndClassify(("round " + std::to_string(round)).c_str());
        if (HasFailure())
            break;
    }
}

// ---- SetJournal's codes and Recover's reading ----

class JournalFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *dir : {"root", "root/var", "src"})
            ASSERT_EQ(mkdir((temp_ / dir).c_str(), 0755), 0);
        qrixtest::WriteFile(temp_ / "src/a", "a\n", 0644);
        ASSERT_TRUE(root.Open(temp_ / "root"));
    }
    std::string JournalPath() const { return temp_ / "root/var/journal"; }

    qrixtest::TempDir temp_;
    RootDir root;
};

TEST_F(JournalFile, SetJournalRefusals)
{
    {
        InstallTransaction t(root);
        ASSERT_TRUE(t.AddFile(temp_ / "src/a", "a", {}, false));
        EXPECT_FALSE(t.SetJournal("var/journal"));
        EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_INVALID_ARG)) << "after an Add call";
    }
    {
        InstallTransaction t(root);
        EXPECT_FALSE(t.SetJournal("nodir/journal"));
        EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_INVALID_ARG)) << "its directory is missing";
    }
    qrixtest::WriteFile(JournalPath(), "another transaction's\n", 0600);
    {
        InstallTransaction t(root);
        EXPECT_FALSE(t.SetJournal("var/journal"));
        EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_EXISTS));
        EXPECT_EQ(qrixtest::ReadFile(JournalPath()), "another transaction's\n");
    }
}

TEST_F(JournalFile, GoesWhenTheTransactionEnds)
{
    for (const bool commit : {true, false}) {
        InstallTransaction t(root);
        ASSERT_TRUE(t.SetJournal("/var/journal"));
        struct stat status = {};
        ASSERT_EQ(stat(JournalPath().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600U);
        ASSERT_TRUE(t.AddFile(temp_ / "src/a", "a", {}, true));
        if (commit)
            EXPECT_TRUE(t.Commit());
        else
            t.Abort();
        EXPECT_NE(access(JournalPath().c_str(), F_OK), 0);
    }
}

struct JournalText {
    const char *name;
    std::function<std::string(const std::string &valid)> make; // from a journal cut at a stage
    bool recovers;
    bool namesTheStagedFile; // what is left of it still names the staged file
};

QRIXTEST_PRINT_BY_NAME(JournalText);

class ReadJournal : public JournalFile, public ::testing::WithParamInterface<JournalText> {};

TEST_P(ReadJournal, TornLastRecordDidNotHappenAnythingElseIsRefused)
{
    // A journal as a killed transaction left it: header and Stage records, its file staged.
    const pid_t child = fork();
    if (child == 0) {
        InstallTransaction t(root);
        if (!t.SetJournal("var/journal") || !t.AddFile(temp_ / "src/a", "a", {}, false))
            _exit(1);
        raise(SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const std::string valid = qrixtest::ReadFile(JournalPath());
    ASSERT_EQ(StagingEntries(temp_ / "root").size(), 1U);
    qrixtest::WriteFile(JournalPath(), GetParam().make(valid), 0600);
    const TreeSnapshot before = Snapshot(temp_ / "root");
    if (GetParam().recovers) {
        EXPECT_TRUE(InstallTransaction::Recover(root, "var/journal")) << Hex(QXCErrGet());
        EXPECT_EQ(StagingEntries(temp_ / "root").empty(), GetParam().namesTheStagedFile);
        EXPECT_NE(access(JournalPath().c_str(), F_OK), 0);
    } else {
        EXPECT_FALSE(InstallTransaction::Recover(root, "var/journal"));
        EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_INVALID_ARG));
        EXPECT_EQ(Snapshot(temp_ / "root"), before) << "nothing changes";
    }
}

const JournalText kJournalTexts[] = {
    {"AsWritten", [](const std::string &valid) { return valid; }, true, true},
    {"Empty", [](const std::string &) { return std::string(); }, true, false},
    {"TornLastRecord", [](const std::string &valid) { return valid + valid.substr(0, 17); }, true,
     true},
    {"TornHeader", [](const std::string &valid) { return valid.substr(0, 9); }, true, false},
    {"BadChecksumInTheMiddle",
     [](const std::string &valid) {
         std::string bad = valid;
         bad[4] = static_cast<char>(bad[4] ^ 1); // the header's checksum, records follow
         return bad;
     },
     false, false},
    {"AnotherVersion",
     [](const std::string &valid) {
         std::string other = valid;
         other[12 + 1 + 8] = 9; // the version, checksum left wrong too: refused either way
         return other;
     },
     false, false},
    {"NotAJournal", [](const std::string &) { return std::string("some other file\n"); }, false,
     false},
};

INSTANTIATE_TEST_SUITE_P(Texts, ReadJournal, ::testing::ValuesIn(kJournalTexts),
                         qrixtest::RowName());

TEST_F(JournalFile, RecoverWithoutJournalChangesNothing)
{
    const TreeSnapshot before = Snapshot(temp_ / "root");
    EXPECT_TRUE(InstallTransaction::Recover(root, "var/journal"));
    EXPECT_TRUE(InstallTransaction::Recover(root, "nodir/journal"));
    EXPECT_EQ(Snapshot(temp_ / "root"), before);
}

} // namespace
