// A failure forced at each step of a transaction in turn (the k-th copy, chown, chmod, link,
// rename, exchange, directory made, hard link, time set and filesystem sync): the transaction
// fails with the step's code and leaves every entry exactly as it was (inodes and set-ID bits
// included) and nothing staged. Also over a package upgrade (AddTree of the new version over the
// old, AddObsolete of the old manifest): a failure inside AddTree fails that call alone, which
// stages nothing and names the entry; a failure inside Commit puts every entry back.
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "private_tmpfs.h"
#include "skip_or_fail.h"
#include "syslog_capture.h"
#include "transaction_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <set>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Which call fails, at which of its calls (from 1), with which error; and how often each was
// called since the last Inject.
struct Injection {
    const char *call = "";
    int nth = 0;
    int error = 0;
    int calls = 0;
};

Injection &Current()
{
    static Injection injection;
    return injection;
}

void Inject(const char *call, int nth, int error)
{
    Current() = Injection{call, nth, error, 0};
}

// True when this call of `call` is the one to fail (errno is then set).
bool FailsNow(const char *call)
{
    Injection &injection = Current();
    if (std::strcmp(call, injection.call) != 0)
        return false;
    if (++injection.calls != injection.nth)
        return false;
    errno = injection.error;
    return true;
}

template <typename Function> Function Real(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

QRIX_INTERPOSE ssize_t pread(int fd, void *data, size_t length, off_t offset)
{
    using Function = ssize_t (*)(int, void *, size_t, off_t);
    static const auto real = Real<Function>("pread");
    return FailsNow("pread") ? -1 : real(fd, data, length, offset);
}

QRIX_INTERPOSE ssize_t pwrite(int fd, const void *data, size_t length, off_t offset)
{
    using Function = ssize_t (*)(int, const void *, size_t, off_t);
    static const auto real = Real<Function>("pwrite");
    return FailsNow("pwrite") ? -1 : real(fd, data, length, offset);
}

// "renameat2" counts every rename, "exchange" only those that swap two entries.
QRIX_INTERPOSE int renameat2(int fromDir, const char *from, int toDir, const char *to,
                             unsigned int flags)
{
    using Function = int (*)(int, const char *, int, const char *, unsigned int);
    static const auto real = Real<Function>("renameat2");
    const bool fails =
        FailsNow("renameat2") || ((flags & RENAME_EXCHANGE) != 0 && FailsNow("exchange"));
    return fails ? -1 : real(fromDir, from, toDir, to, flags);
}

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

// A file's mode is changed through its O_PATH descriptor by fchmodat2, which libc has no
// function for.
QRIX_INTERPOSE long syscall(long number, ...)
{
    va_list arguments;
    va_start(arguments, number);
    long args[6];
    for (long &arg : args)
        arg = va_arg(arguments, long);
    va_end(arguments);
    if (number == SYS_fchmodat2 && FailsNow("fchmodat2"))
        return -1;
    static const auto real = Real<long (*)(long, ...)>("syscall");
    return real(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}

QRIX_INTERPOSE int mkdirat(int dir, const char *name, mode_t mode)
{
    static const auto real = Real<int (*)(int, const char *, mode_t)>("mkdirat");
    return FailsNow("mkdirat") ? -1 : real(dir, name, mode);
}

QRIX_INTERPOSE int linkat(int fromDir, const char *from, int toDir, const char *to, int flags)
{
    static const auto real = Real<int (*)(int, const char *, int, const char *, int)>("linkat");
    return FailsNow("linkat") ? -1 : real(fromDir, from, toDir, to, flags);
}

QRIX_INTERPOSE int fchownat(int dir, const char *name, uid_t uid, gid_t gid, int flags)
{
    static const auto real = Real<int (*)(int, const char *, uid_t, gid_t, int)>("fchownat");
    return FailsNow("fchownat") ? -1 : real(dir, name, uid, gid, flags);
}

QRIX_INTERPOSE int utimensat(int dir, const char *name, const struct timespec times[2], int flags)
{
    using Function = int (*)(int, const char *, const struct timespec[2], int);
    static const auto real = Real<Function>("utimensat");
    return FailsNow("utimensat") ? -1 : real(dir, name, times, flags);
}

QRIX_INTERPOSE int futimens(int fd, const struct timespec times[2])
{
    static const auto real = Real<int (*)(int, const struct timespec[2])>("futimens");
    return FailsNow("futimens") ? -1 : real(fd, times);
}

QRIX_INTERPOSE int syncfs(int fd)
{
    static const auto real = Real<int (*)(int)>("syncfs");
    return FailsNow("syncfs") ? -1 : real(fd);
}

QRIX_INTERPOSE int fchown(int fd, uid_t uid, gid_t gid)
{
    static const auto real = Real<int (*)(int, uid_t, gid_t)>("fchown");
    return FailsNow("fchown") ? -1 : real(fd, uid, gid);
}

QRIX_INTERPOSE int fchmod(int fd, mode_t mode)
{
    static const auto real = Real<int (*)(int, mode_t)>("fchmod");
    return FailsNow("fchmod") ? -1 : real(fd, mode);
}

QRIX_INTERPOSE int symlinkat(const char *target, int dir, const char *name)
{
    static const auto real = Real<int (*)(const char *, int, const char *)>("symlinkat");
    return FailsNow("symlinkat") ? -1 : real(target, dir, name);
}

namespace {

// How many files other than regular files and directories were opened for more than their path.
int &NonRegularOpens()
{
    static int count = 0;
    return count;
}

} // namespace

// Opening a device runs its driver (a watchdog armed, a tape rewound) whatever is read after.
QRIX_INTERPOSE int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
    struct stat status = {};
    if (fd >= 0 && (flags & O_PATH) == 0 && fstat(fd, &status) == 0 && !S_ISREG(status.st_mode) &&
        !S_ISDIR(status.st_mode))
        ++NonRegularOpens();
    return fd;
}

namespace {

using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::FileAttrs;
using QRIX::PkgUtils::InstallTransaction;
using transactiontest::Hex;
using transactiontest::Snapshot;
using transactiontest::StagingEntries;
using transactiontest::TreeSnapshot;

const FileAttrs kConfig{0, 0, 0644};

// The transaction every case runs: a new directory with a file in it, a replaced file, a replaced
// set-user-ID program that has a second hard link, a replaced link, a removal and a new file.
class FailingStep : public transactiontest::RootFixture {
protected:
    void SetUp() override
    {
        RootFixture::SetUp();
        big_ = Source("big", std::string(256 * 1024, 'b'));
        qrixtest::WriteFile(RootPath("bin/tool"), "old tool", 04755);
        ASSERT_EQ(link(RootPath("bin/tool").c_str(), RootPath("bin/kept").c_str()), 0);
        qrixtest::WriteFile(RootPath("etc/gone.conf"), "to remove", 0600);
    }

    bool Run(Durability durability)
    {
        InstallTransaction transaction(root);
        return transaction.AddDirs("usr/share/app", {0, 0, 0755}) &&
               transaction.AddFile(newConf_, "usr/share/app/a.conf", kConfig, false) &&
               transaction.AddFile(big_, "etc/old.conf", {1234, 5678, 0640}, true) &&
               transaction.AddFile(newConf_, "bin/tool", {0, 0, 04755}, true) &&
               transaction.AddSymlink("new.conf", "etc/link", true) &&
               transaction.AddRemoval("etc/gone.conf") &&
               transaction.AddFile(big_, "etc/new.conf", kConfig, false) &&
               transaction.Commit(durability);
    }

    std::string big_;
};

struct Step {
    const char *call;
    int error;
    int code;
};

void PrintTo(const Step &step, std::ostream *out)
{
    *out << step.call;
}

class EveryCallOf : public FailingStep, public ::testing::WithParamInterface<Step> {};

TEST_P(EveryCallOf, LeavesEverythingAsItWas)
{
    const Step &step = GetParam();
    // The nth call fails, for n = 1, 2, ... until a run makes fewer calls and succeeds.
    int nth = 1;
    for (;; ++nth) {
        SCOPED_TRACE(std::string(step.call) + " call " + std::to_string(nth));
        const TreeSnapshot before = Snapshot(temp_.path());
        Inject(step.call, nth, step.error);
        const bool committed = Run(Durability::Sync);
        const bool failed = Current().calls >= nth;
        Inject("", 0, 0);
        if (!failed) {
            EXPECT_TRUE(committed) << Hex(QXCErrGet());
            break;
        }
        EXPECT_FALSE(committed);
        EXPECT_EQ(Hex(QXCErrGet()), Hex(step.code));
        EXPECT_EQ(Snapshot(temp_.path()), before);
        EXPECT_EQ(StagingEntries(temp_.path()), std::vector<std::string>());
    }
    EXPECT_GT(nth, 1) << step.call << " is never called";
    std::printf("%s: %d calls failed in turn\n", step.call, nth - 1);
}

const Step kSteps[] = {
    {"pread", EIO, QXC_ERR_IO},           {"pwrite", ENOSPC, QXC_ERR_IO},
    {"fchown", EPERM, QXC_ERR_DENIED},    {"fchmod", EPERM, QXC_ERR_DENIED},
    {"fchmodat2", EPERM, QXC_ERR_DENIED}, {"symlinkat", ENOSPC, QXC_ERR_CREATE},
    {"renameat2", EIO, QXC_ERR_REPLACE},  {"exchange", EIO, QXC_ERR_REPLACE},
    {"futimens", EPERM, QXC_ERR_DENIED},  {"mkdirat", ENOSPC, QXC_ERR_CREATE},
    {"syncfs", EIO, QXC_ERR_IO},
};

const auto kStepName = [](const auto &info) { return std::string(info.param.call); };

INSTANTIATE_TEST_SUITE_P(Steps, EveryCallOf, ::testing::ValuesIn(kSteps), kStepName);

// ---- The same over a package upgrade ----

// Version 1 of a package installed below "opt", version 2 unpacked beside the root.
class FailingTreeStep : public FailingStep, public ::testing::WithParamInterface<Step> {
protected:
    void SetUp() override
    {
        FailingStep::SetUp();
        transactiontest::MakePackageVersions(temp_ / "v1", temp_ / "v2");
        ASSERT_EQ(mkdir(RootPath("opt").c_str(), 0755), 0);
        QRIX::PkgUtils::RootDir version1;
        ASSERT_TRUE(version1.Open(temp_ / "v1") && version2_.Open(temp_ / "v2"));
        installed_ = transactiontest::InstallTree(root, version1, "opt");
        for (const std::string &rel : transactiontest::EntriesBelow(temp_ / "v2"))
            known_.insert("opt/" + rel);
        for (const std::string &rel : transactiontest::EntriesBelow(temp_ / "v1")) {
            if (known_.count("opt/" + rel) == 0)
                obsolete_.insert("opt/" + rel);
        }
    }

    // Every entry of the new version below "opt" holds what the new version has.
    void ExpectNewVersion()
    {
        const TreeSnapshot wanted = Snapshot(temp_ / "v2");
        const TreeSnapshot found = Snapshot(RootPath("opt"));
        ASSERT_EQ(found.size(), wanted.size());
        for (const auto &[rel, state] : wanted) {
            const auto at = found.find(rel);
            ASSERT_NE(at, found.end()) << rel;
            EXPECT_TRUE(transactiontest::SameButInode(at->second, state)) << rel;
        }
    }

    enum class Hit { AddFile, AddTree, Commit, None };

    // One upgrade (a file, the new version, the old one's obsolete entries, Commit) with the
    // `nth` call of `step.call` failing; checks the call that failed and says which it was.
    Hit RunUpgrade(const Step &step, int nth)
    {
        InstallTransaction transaction(root);
        const bool first = transaction.AddFile(newConf_, "etc/first.conf", kConfig, false);
        if (Current().calls >= nth)
            return Hit::AddFile;
        EXPECT_TRUE(first) << Hex(QXCErrGet());
        const TreeSnapshot staged = Snapshot(temp_.path());
        const bool added = transaction.AddTree(version2_, "", "opt", true);
        if (Current().calls >= nth) {
            EXPECT_FALSE(added);
            EXPECT_EQ(Hex(QXCErrGet()), Hex(step.code));
            EXPECT_EQ(Snapshot(temp_.path()), staged) << "the failed call staged";
            EXPECT_EQ(known_.count(transaction.GetFailedPath()), 1U)
                << "'" << transaction.GetFailedPath() << "'";
            return Hit::AddTree;
        }
        EXPECT_TRUE(added) << Hex(QXCErrGet()) << " " << transaction.GetFailedPath();
        EXPECT_TRUE(transaction.AddObsolete(installed_));
        const bool committed = transaction.Commit(Durability::Sync);
        if (Current().calls < nth) {
            EXPECT_TRUE(committed) << Hex(QXCErrGet());
            return Hit::None;
        }
        // The existing directories get their times after the point of no return, once the old
        // entries are gone: a failure there costs one directory its time, never the Commit.
        if (committed && std::strcmp(step.call, "futimens") == 0)
            return Hit::None;
        EXPECT_FALSE(committed);
        EXPECT_EQ(Hex(QXCErrGet()), Hex(step.code));
        // A sync concerns no single entry; anything else names an entry of the transaction or of
        // the old version (a removal).
        const std::string failed = transaction.GetFailedPath();
        if (std::strcmp(step.call, "syncfs") == 0) {
            EXPECT_EQ(failed, "");
        } else {
            EXPECT_TRUE(failed == "etc/first.conf" || known_.count(failed) != 0 ||
                        obsolete_.count(failed) != 0)
                << "'" << failed << "'";
        }
        return Hit::Commit;
    }

    QRIX::PkgUtils::RootDir version2_;
    QRIX::PkgUtils::Manifest installed_;
    std::set<std::string> known_;    // the new version's entries, as GetFailedPath names them
    std::set<std::string> obsolete_; // the old version's entries that the new one has not
};

TEST_P(FailingTreeStep, FailsTheCallThatMetItAndLeavesEverythingAsItWas)
{
    const Step &step = GetParam();
    int hits[3] = {};
    int nth = 1;
    for (;; ++nth) {
        SCOPED_TRACE(std::string(step.call) + " call " + std::to_string(nth));
        const TreeSnapshot before = Snapshot(temp_.path());
        Inject(step.call, nth, step.error);
        const Hit hit = RunUpgrade(step, nth);
        Inject("", 0, 0);
        if (hit == Hit::None) {
            ExpectNewVersion();
            break;
        }
        ++hits[static_cast<int>(hit)];
        EXPECT_EQ(Snapshot(temp_.path()), before);
        EXPECT_EQ(StagingEntries(temp_.path()), std::vector<std::string>());
        if (HasFailure())
            break;
    }
    const int inTree = hits[static_cast<int>(Hit::AddTree)];
    const int inCommit = hits[static_cast<int>(Hit::Commit)];
    EXPECT_GT(inTree + inCommit, 0) << step.call << " is never called";
    std::printf("%s: %d calls failed in turn, %d in AddTree, %d in Commit\n", step.call, nth - 1,
                inTree, inCommit);
}

const Step kTreeSteps[] = {
    {"pread", EIO, QXC_ERR_IO},
    {"pwrite", ENOSPC, QXC_ERR_IO},
    {"fchown", EPERM, QXC_ERR_DENIED},
    {"fchmod", EPERM, QXC_ERR_DENIED},
    {"fchmodat2", EPERM, QXC_ERR_DENIED},
    {"fchownat", EPERM, QXC_ERR_DENIED},
    {"utimensat", EPERM, QXC_ERR_DENIED},
    {"futimens", EPERM, QXC_ERR_DENIED},
    {"symlinkat", ENOSPC, QXC_ERR_CREATE},
    {"mkdirat", ENOSPC, QXC_ERR_CREATE},
    {"linkat", EMLINK, QXC_ERR_CREATE},
    {"renameat2", EIO, QXC_ERR_REPLACE},
    {"exchange", EIO, QXC_ERR_REPLACE},
    {"syncfs", EIO, QXC_ERR_IO},
};

INSTANTIATE_TEST_SUITE_P(Steps, FailingTreeStep, ::testing::ValuesIn(kTreeSteps), kStepName);

// ---- A write that fails midway through a file of several pieces ----

TEST_F(FailingStep, WriteFailureMidwayFailsTheCopy)
{
    const TreeSnapshot before = Snapshot(temp_.path());
    const std::string huge = temp_.path() + "/src/huge";
    qrixtest::WriteFile(huge, std::string(1024 * 1024, 'h'));
    {
        InstallTransaction transaction(root);
        ASSERT_TRUE(transaction.AddFile(newConf_, "etc/a.conf", kConfig, false));
        Inject("pwrite", 2, ENOSPC);
        EXPECT_FALSE(transaction.AddFile(huge, "etc/old.conf", kConfig, true));
        EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_IO));
        EXPECT_EQ(transaction.GetFailedPath(), "etc/old.conf");
    }
    Inject("", 0, 0);
    ASSERT_EQ(unlink(huge.c_str()), 0);
    EXPECT_EQ(Snapshot(temp_.path()), before);
}

// ---- A source that is no regular file is refused before it is opened ----

struct Source {
    const char *name;
    std::function<void(const std::string &path)> make;
};

QRIXTEST_PRINT_BY_NAME(Source);

class NonRegularSource : public FailingStep, public ::testing::WithParamInterface<Source> {};

TEST_P(NonRegularSource, IsRefusedUnopened)
{
    const std::string src = temp_ / "src/odd";
    GetParam().make(src);
    const TreeSnapshot before = Snapshot(temp_.path());
    NonRegularOpens() = 0;
    {
        InstallTransaction transaction(root);
        EXPECT_FALSE(transaction.AddFile(src, "etc/odd", kConfig, false));
        EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_BAD_PATH));
    }
    EXPECT_EQ(NonRegularOpens(), 0);
    EXPECT_EQ(Snapshot(temp_.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NonRegularSource,
    ::testing::Values(
        Source{"LinkToCharacterDevice",
               [](const std::string &path) { ASSERT_EQ(symlink("/dev/null", path.c_str()), 0); }},
        Source{"Fifo", [](const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }},
        Source{"LinkToFifo",
               [](const std::string &path) {
                   ASSERT_EQ(mkfifo((path + ".fifo").c_str(), 0644), 0);
                   ASSERT_EQ(symlink("odd.fifo", path.c_str()), 0);
               }},
        Source{"Directory",
               [](const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }}),
    qrixtest::RowName());

TEST_F(FailingStep, ReadsASourceThroughALink)
{
    ASSERT_EQ(symlink("new.conf", (temp_ / "src/linked").c_str()), 0);
    InstallTransaction transaction(root);
    ASSERT_TRUE(transaction.AddFile(temp_ / "src/linked", "etc/linked", kConfig, false));
    ASSERT_TRUE(transaction.Commit(Durability::NoSync));
    EXPECT_EQ(qrixtest::ReadFile(RootPath("etc/linked")), "new\n");
}

// ---- One syncfs per filesystem that holds entries, before the renames and after them ----

TEST_F(FailingStep, SyncsEachFilesystemOfTheEntriesTwice)
{
    ASSERT_EQ(mkdir(RootPath("mnt").c_str(), 0755), 0);
    if (!qrixtest::MountPrivateTmpfs(RootPath("mnt"), 0755))
        QRIX_SKIP_OR_FAIL("no mount namespace of its own");
    ASSERT_TRUE(root.Open(root_)) << "opened again, in the namespace that has the mount";
    InstallTransaction transaction(root);
    ASSERT_TRUE(transaction.AddFile(newConf_, "etc/a.conf", kConfig, false));
    ASSERT_TRUE(transaction.AddFile(newConf_, "mnt/b.conf", kConfig, false));
    ASSERT_TRUE(transaction.AddSymlink("a.conf", "etc/c", false));
    Inject("syncfs", 0, 0);
    ASSERT_TRUE(transaction.Commit(Durability::Sync)) << Hex(QXCErrGet());
    EXPECT_EQ(Current().calls, 4);
    EXPECT_EQ(qrixtest::ReadFile(RootPath("mnt/b.conf")), "new\n");
    umount2(RootPath("mnt").c_str(), MNT_DETACH);
}

} // namespace
