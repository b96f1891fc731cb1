// Every libc call that a public call of a transaction makes, failed in turn: the k-th call of one
// function fails with EIO, for k = 1, 2, ... until the public call no longer makes k of them. The
// call then either succeeds, and the transaction ends exactly as one without a failure ends, or
// it fails with a code of its own (never a stale one) and leaves the root exactly as it was
// before it, and nothing below the root once the transaction is over. The same with a Commit that
// has no descriptor or one to spare, under a limit that stays lowered until the transaction ends.
// The package calls and PackageDb::Open likewise, with the database's records and answers (of the
// open database and of one opened again) all old after a failure and all new after a success.
#include <qrix/pkgutils/error.h>
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/package_archive.h>
#include <qrix/pkgutils/package_db.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "deb_builder.h"
#include "syslog_capture.h"
#include "transaction_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// The call that fails, at which of its calls (from 1), and how often it was called while armed.
struct Injection {
    const char *call = "";
    int nth = 0;
    int calls = 0;
    bool armed = false;
};

Injection &Current()
{
    static Injection injection;
    return injection;
}

// True when this call of `call` is the one to fail (errno is then EIO).
bool FailsNow(const char *call)
{
    Injection &injection = Current();
    if (!injection.armed || std::strcmp(call, injection.call) != 0)
        return false;
    if (++injection.calls != injection.nth)
        return false;
    errno = EIO;
    return true;
}

template <typename Function> Function Real(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

// Each libc function the library calls on its way through a transaction fails when its turn
// comes, and otherwise does what libc does.
#define QRIX_FAILING(name, result, params, args)                                                   \
    QRIX_INTERPOSE result name params                                                              \
    {                                                                                              \
        static const auto real = Real<result(*) params>(#name);                                    \
        return FailsNow(#name) ? -1 : real args;                                                   \
    }

QRIX_FAILING(mkdirat, int, (int dir, const char *name, mode_t mode), (dir, name, mode))
QRIX_FAILING(linkat, int, (int fromDir, const char *from, int toDir, const char *to, int flags),
             (fromDir, from, toDir, to, flags))
QRIX_FAILING(renameat2, int,
             (int fromDir, const char *from, int toDir, const char *to, unsigned int flags),
             (fromDir, from, toDir, to, flags))
QRIX_FAILING(renameat, int, (int fromDir, const char *from, int toDir, const char *to),
             (fromDir, from, toDir, to))
QRIX_FAILING(write, ssize_t, (int fd, const void *data, size_t length), (fd, data, length))
QRIX_FAILING(pwrite, ssize_t, (int fd, const void *data, size_t length, off_t offset),
             (fd, data, length, offset))
QRIX_FAILING(pread, ssize_t, (int fd, void *data, size_t length, off_t offset),
             (fd, data, length, offset))
QRIX_FAILING(fchmod, int, (int fd, mode_t mode), (fd, mode))
QRIX_FAILING(fchown, int, (int fd, uid_t uid, gid_t gid), (fd, uid, gid))
QRIX_FAILING(fchownat, int, (int dir, const char *name, uid_t uid, gid_t gid, int flags),
             (dir, name, uid, gid, flags))
QRIX_FAILING(utimensat, int, (int dir, const char *name, const struct timespec times[2], int flags),
             (dir, name, times, flags))
QRIX_FAILING(futimens, int, (int fd, const struct timespec times[2]), (fd, times))
QRIX_FAILING(fdatasync, int, (int fd), (fd))
QRIX_FAILING(syncfs, int, (int fd), (fd))
QRIX_FAILING(fstat, int, (int fd, struct stat *status), (fd, status))
QRIX_FAILING(fstatat, int, (int dir, const char *name, struct stat *status, int flags),
             (dir, name, status, flags))
QRIX_FAILING(readlinkat, ssize_t, (int dir, const char *name, char *text, size_t size),
             (dir, name, text, size))
QRIX_FAILING(unlinkat, int, (int dir, const char *name, int flags), (dir, name, flags))
QRIX_FAILING(symlinkat, int, (const char *target, int dir, const char *name), (target, dir, name))
QRIX_FAILING(getdents64, ssize_t, (int fd, void *buffer, size_t size), (fd, buffer, size))
QRIX_FAILING(fremovexattr, int, (int fd, const char *name), (fd, name))
QRIX_FAILING(read, ssize_t, (int fd, void *data, size_t length), (fd, data, length))

// The database lists its records with readdir and locks with fcntl.
QRIX_INTERPOSE struct dirent *readdir(DIR *listing)
{
    static const auto real = Real<struct dirent *(*)(DIR *)>("readdir");
    return FailsNow("readdir") ? nullptr : real(listing);
}

QRIX_INTERPOSE int fcntl(int fd, int command, ...)
{
    va_list arguments;
    va_start(arguments, command);
    void *const argument = va_arg(arguments, void *);
    va_end(arguments);
    static const auto real = Real<int (*)(int, int, ...)>("fcntl");
    return FailsNow("fcntl") ? -1 : real(fd, command, argument);
}

QRIX_INTERPOSE int openat(int dir, const char *name, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    static const auto real = Real<int (*)(int, const char *, int, ...)>("openat");
    return FailsNow("openat") ? -1 : real(dir, name, flags, mode);
}

#ifndef SYS_openat2
#define SYS_openat2 437
#endif
#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

// The kernel's lookup (openat2) and a mode changed through an O_PATH descriptor (fchmodat2) have
// no libc function of their own.
QRIX_INTERPOSE long syscall(long number, ...)
{
    va_list arguments;
    va_start(arguments, number);
    long args[6];
    for (long &arg : args)
        arg = va_arg(arguments, long);
    va_end(arguments);
    if ((number == SYS_openat2 && FailsNow("openat2")) ||
        (number == SYS_fchmodat2 && FailsNow("fchmodat2")))
        return -1;
    static const auto real = Real<long (*)(long, ...)>("syscall");
    return real(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}

namespace {

using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::FileAttrs;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::Manifest;
using QRIX::PkgUtils::PackageArchive;
using QRIX::PkgUtils::PackageDb;
using QRIX::PkgUtils::PackageRecord;
using QRIX::PkgUtils::RootDir;
using transactiontest::EntryState;
using transactiontest::Hex;
using transactiontest::IsStagingName;
using transactiontest::Snapshot;
using transactiontest::StagingEntries;
using transactiontest::TreeSnapshot;

// No code of the library: a call that returns false without a report of its own leaves it.
constexpr int kSentinel = 0x7E57;

// A failed public call reported it with a code of its own. The one place that learns what else
// a failure must say about the call that failed.
void ExpectReported(const char *injected)
{
    EXPECT_NE(QXCErrGet(), 0) << "a false without a code";
    EXPECT_NE(Hex(QXCErrGet()), Hex(kSentinel)) << "a false that left the code as it was";
    EXPECT_EQ(QRIX::PkgUtils::GetLastErrno(), EIO) << "the errno of the failed " << injected;
}

// What the runs share: the sources outside the roots and each run's fresh root.
struct Sources {
    std::string newConf;
    RootDir package; // sub/{a, b -> a, c/d, hard (a second link of a)}
    std::string deb; // the same entries as a package file, with c/conf a configuration file
    std::unique_ptr<PackageArchive> archive = std::make_unique<PackageArchive>();
    // The packages alpha (versions 1 and 2) and beta as package files, each opened afresh for a
    // run (alpha's one archive serves either version), and the run's database and root.
    std::string alpha1;
    std::string alpha2;
    std::string beta1;
    std::unique_ptr<PackageArchive> alpha = std::make_unique<PackageArchive>();
    std::unique_ptr<PackageArchive> beta = std::make_unique<PackageArchive>();
    std::unique_ptr<PackageDb> db = std::make_unique<PackageDb>();
    const RootDir *root = nullptr;
};

// One public call of a scenario. `finishes`: Commit, after which the transaction is over.
// `mayMake`: what a failed call may leave made where nothing was.
struct Call {
    const char *name;
    std::function<bool(InstallTransaction &, const Sources &)> run;
    bool finishes = false;
    std::vector<std::string> mayMake = {};
};

const FileAttrs kFile{0, 0, 0640};
// The journal of the scenarios that have one.
constexpr const char kJournal[] = "var/journal";

const Call kSetJournal{"SetJournal", [](InstallTransaction &t, const Sources &) {
                           return t.SetJournal("var/journal");
                       }};
const Call kAddDirs{"AddDirs", [](InstallTransaction &t, const Sources &) {
                        return t.AddDirs("srv/www/data", FileAttrs{0, 0, 0755});
                    }};
const Call kAddFile{"AddFile", [](InstallTransaction &t, const Sources &s) {
                        return t.AddFile(s.newConf, "etc/old.conf", kFile, true);
                    }};
const Call kAddSetIdFile{"AddFile", [](InstallTransaction &t, const Sources &s) {
                             return t.AddFile(s.newConf, "bin/tool", FileAttrs{0, 0, 04755}, true);
                         }};
const Call kAddSymlink{"AddSymlink", [](InstallTransaction &t, const Sources &) {
                           return t.AddSymlink("old.conf", "etc/new.link", false);
                       }};
// "opt/sub" does not exist: the tree is staged whole under a staging name.
const Call kAddFreshTree{"AddTree", [](InstallTransaction &t, const Sources &s) {
                             return t.AddTree(s.package, "", "opt", true);
                         }};
// "opt/up" holds an older "a": its entries are staged one by one, "c" whole.
const Call kAddUpgrade{"AddTree", [](InstallTransaction &t, const Sources &s) {
                           return t.AddTree(s.package, "sub", "opt/up", true);
                       }};
// The package file opened afresh for each run (an Open allows one AddArchive), then staged over
// "opt/up" and its older "a".
const Call kOpenArchive{"PackageArchive::Open", [](InstallTransaction &, const Sources &s) {
                            return s.archive->Open(s.deb);
                        }};
const Call kAddArchive{"AddArchive", [](InstallTransaction &t, const Sources &s) {
                           return t.AddArchive(*s.archive, "opt/up", true, Manifest());
                       }};
const Call kAddRemoval{
    "AddRemoval", [](InstallTransaction &t, const Sources &) { return t.AddRemoval("etc/link"); }};
const Call kCommit{
    "Commit", [](InstallTransaction &t, const Sources &) { return t.Commit(Durability::Sync); },
    true};

// The package database's directory; its journal is the transaction's once a package call gives it.
constexpr const char kDb[] = "var/lib/db";
constexpr const char kDbJournal[] = "var/lib/db/journal";

// The directory on the way, the database's and its lock: made at Open, whether it fails or not.
const Call kOpenDb{"PackageDb::Open",
                   [](InstallTransaction &, const Sources &s) { return s.db->Open(*s.root, kDb); },
                   false,
                   {"var/lib", "var/lib/db", "var/lib/db/lock"}};
const Call kOpenAlpha1{"PackageArchive::Open", [](InstallTransaction &, const Sources &s) {
                           return s.alpha->Open(s.alpha1);
                       }};
const Call kOpenAlpha2{"PackageArchive::Open", [](InstallTransaction &, const Sources &s) {
                           return s.alpha->Open(s.alpha2);
                       }};
const Call kOpenBeta{"PackageArchive::Open",
                     [](InstallTransaction &, const Sources &s) { return s.beta->Open(s.beta1); }};
const Call kInstallAlpha{"InstallPackage", [](InstallTransaction &t, const Sources &s) {
                             return t.InstallPackage(*s.db, *s.alpha);
                         }};
const Call kInstallBeta{"InstallPackage", [](InstallTransaction &t, const Sources &s) {
                            return t.InstallPackage(*s.db, *s.beta);
                        }};
const Call kPurgeAlpha{"RemovePackage", [](InstallTransaction &t, const Sources &s) {
                           return t.RemovePackage(*s.db, "alpha", true);
                       }};

// What a run's root holds before the transaction, made with nothing failing.
using Prepare = void (*)(const Sources &sources, const std::string &path);

// A transaction of `calls`, the one at `tested` under the failure, on a root that `setup`
// prepared (when given; the scenarios of the database have one).
struct Scenario {
    const char *name;
    std::vector<Call> calls;
    std::size_t tested;
    Prepare setup = nullptr;
};

QRIXTEST_PRINT_BY_NAME(Scenario);

const std::vector<Call> kEverything = {kAddDirs,      kAddFile,    kAddSetIdFile, kAddSymlink,
                                       kAddFreshTree, kAddRemoval, kCommit};
const std::vector<Call> kJournaled = {kSetJournal, kAddDirs,    kAddFile, kAddSymlink,
                                      kAddUpgrade, kAddRemoval, kCommit};

const Scenario kScenarios[] = {
    {"AddDirs", {kAddDirs, kCommit}, 0},
    {"AddFile", {kAddSetIdFile, kCommit}, 0},
    {"AddSymlink", {kAddSymlink, kCommit}, 0},
    {"AddFreshTree", {kAddFreshTree, kCommit}, 0},
    {"AddUpgradeJournaled", {kSetJournal, kAddUpgrade, kCommit}, 1},
    {"AddRemoval", {kAddRemoval, kCommit}, 0},
    {"SetJournal", {kSetJournal, kAddFile, kCommit}, 0},
    {"AddDirsJournaled", {kSetJournal, kAddDirs, kCommit}, 1},
    {"AddArchive", {kOpenArchive, kAddArchive, kCommit}, 1},
    {"CommitArchive", {kOpenArchive, kAddArchive, kCommit}, 2},
    {"Commit", kEverything, kEverything.size() - 1},
    {"CommitJournaled", kJournaled, kJournaled.size() - 1},
};

// The functions failed in turn, as their interposers above name them.
const char *const kFunctions[] = {
    "openat",   "openat2",    "mkdirat",  "linkat",    "renameat2",  "renameat",
    "write",    "pwrite",     "pread",    "fchmod",    "fchmodat2",  "fchown",
    "fchownat", "utimensat",  "futimens", "syncfs",    "fdatasync",  "fstat",
    "fstatat",  "readlinkat", "unlinkat", "symlinkat", "getdents64", "fremovexattr",
};
// And those the database and the package files are read with too.
const std::vector<const char *> kPackageFunctions = [] {
    std::vector<const char *> functions(std::begin(kFunctions), std::end(kFunctions));
    functions.insert(functions.end(), {"read", "readdir", "fcntl"});
    return functions;
}();

// A root with no database yet: the tested Open makes it.
void NoDatabase(const Sources &, const std::string &) {}

void OpenEmptyDatabase(const Sources &s, const std::string &)
{
    ASSERT_TRUE(s.db->Open(*s.root, kDb)) << Hex(QXCErrGet());
}

// alpha 1 and beta installed, the database left open; alpha's configuration files edited by the
// administrator, one of them with a ".qrix-new" beside it that an upgrade left.
void InstallAlphaAndBeta(const Sources &s, const std::string &path)
{
    OpenEmptyDatabase(s, path);
    PackageArchive alpha;
    PackageArchive beta;
    ASSERT_TRUE(alpha.Open(s.alpha1) && beta.Open(s.beta1)) << Hex(QXCErrGet());
    {
        InstallTransaction transaction(*s.root);
        ASSERT_TRUE(transaction.InstallPackage(*s.db, alpha) &&
                    transaction.InstallPackage(*s.db, beta) &&
                    transaction.Commit(Durability::NoSync))
            << Hex(QXCErrGet());
    }
    qrixtest::WriteFile(path + "/etc/alpha.conf", "edited\n", 0644);
    qrixtest::WriteFile(path + "/etc/alpha.conf.qrix-new", "left by an upgrade\n", 0644);
    qrixtest::WriteFile(path + "/etc/edited.conf", "edited\n", 0644);
}

// As InstallAlphaAndBeta, the database closed again: the tested Open reads the records.
void InstallAndClose(const Sources &s, const std::string &path)
{
    InstallAlphaAndBeta(s, path);
    s.db->Close();
}

const std::vector<Call> kInstallTwo = {kOpenAlpha1, kOpenBeta, kInstallAlpha, kInstallBeta,
                                       kCommit};
const std::vector<Call> kUpgrade = {kOpenAlpha2, kInstallAlpha, kCommit};
const std::vector<Call> kPurge = {kPurgeAlpha, kCommit};

const Scenario kPackageScenarios[] = {
    {"OpenMissing", {kOpenDb}, 0, NoDatabase},
    {"OpenRecords", {kOpenDb}, 0, InstallAndClose},
    {"InstallFirst", kInstallTwo, 2, OpenEmptyDatabase},
    {"InstallSecond", kInstallTwo, 3, OpenEmptyDatabase},
    {"CommitInstall", kInstallTwo, 4, OpenEmptyDatabase},
    {"Upgrade", kUpgrade, 1, InstallAlphaAndBeta},
    {"CommitUpgrade", kUpgrade, 2, InstallAlphaAndBeta},
    {"Purge", kPurge, 0, InstallAlphaAndBeta},
};

void MakeRoot(const std::string &root)
{
    for (const char *dir : {"", "/etc", "/bin", "/var", "/opt", "/opt/up"})
        ASSERT_EQ(mkdir((root + dir).c_str(), 0755), 0) << root << dir;
    qrixtest::WriteFile(root + "/etc/old.conf", "old\n", 0644);
    ASSERT_EQ(symlink("old.conf", (root + "/etc/link").c_str()), 0);
    qrixtest::WriteFile(root + "/bin/tool", "old tool\n", 04755);
    qrixtest::WriteFile(root + "/opt/up/a", "old a\n", 0600);
}

// The staging entries below `root` that hold none of the entries of `before`.
std::vector<std::string> NewStagingEntries(const TreeSnapshot &before, const TreeSnapshot &after)
{
    std::vector<std::string> found;
    for (const auto &[rel, state] : after) {
        const std::size_t slash = rel.rfind('/');
        if (!IsStagingName(slash == std::string::npos ? rel : rel.substr(slash + 1)))
            continue;
        bool old = false;
        for (const auto &[oldRel, oldState] : before)
            old = old || oldState.ino == state.ino;
        if (!old)
            found.push_back(rel);
    }
    return found;
}

// The database's index files: a cache of the records whose bytes depend on whether a run rebuilt
// it (an Open that could not stat a record does), where the database's answers are compared
// instead.
bool IsIndexFile(const std::string &rel)
{
    return rel == "var/lib/db/index" || rel == "var/lib/db/index.delta" ||
           rel == "var/lib/db/index.new";
}

TreeSnapshot WithoutIndex(TreeSnapshot tree)
{
    for (auto it = tree.begin(); it != tree.end();)
        it = IsIndexFile(it->first) ? tree.erase(it) : std::next(it);
    return tree;
}

// `after` is what a run without a failure ends with (`wanted`), but for inodes, for old entries
// left under a staging name by a cleanup after the point of no return, and for a journal whose
// removal failed then (it says that everything is in place).
bool EndsAsWanted(const TreeSnapshot &before, const TreeSnapshot &after, const TreeSnapshot &wanted)
{
    if (!NewStagingEntries(before, after).empty())
        return false;
    std::size_t staged = 0;
    for (const auto &[rel, state] : after) {
        const std::size_t slash = rel.rfind('/');
        if (IsStagingName(slash == std::string::npos ? rel : rel.substr(slash + 1)) ||
            rel == kJournal || rel == kDbJournal || IsIndexFile(rel)) {
            ++staged;
            continue;
        }
        const auto found = wanted.find(rel);
        if (found == wanted.end() || !transactiontest::SameButInode(state, found->second))
            return false;
    }
    return after.size() - staged == WithoutIndex(wanted).size();
}

// `tree` with the journal's content left out: a failed Add call may have recorded staging names
// there, which only Recover reads, and which it finds nothing under.
TreeSnapshot WithoutJournalContent(TreeSnapshot tree)
{
    for (const char *name : {kJournal, kDbJournal}) {
        if (const auto journal = tree.find(name); journal != tree.end())
            journal->second.data.clear();
    }
    return tree;
}

// `tree` without the entries of `made` that `expected` does not hold.
TreeSnapshot WithoutMade(TreeSnapshot tree, const TreeSnapshot &expected,
                         const std::vector<std::string> &made)
{
    for (const std::string &rel : made) {
        if (expected.count(rel) == 0)
            tree.erase(rel);
    }
    return tree;
}

// The paths whose entries differ between `seen` and `expected`, for messages.
// `butInode`: inodes left out.
std::vector<std::string> Differing(const TreeSnapshot &seen, const TreeSnapshot &expected,
                                   bool butInode = false)
{
    std::vector<std::string> paths;
    for (const auto &[rel, state] : seen) {
        const auto found = expected.find(rel);
        if (found == expected.end() ||
            !(butInode ? transactiontest::SameButInode(state, found->second)
                       : found->second == state))
            paths.push_back(rel);
    }
    for (const auto &[rel, state] : expected) {
        if (seen.count(rel) == 0)
            paths.push_back(rel + " (gone)");
    }
    return paths;
}

// What a database answers: each package's record, by name, as one line.
using Answers = std::map<std::string, std::string>;

Answers AnswersOf(const PackageDb &db)
{
    Answers answers;
    for (const std::string &name : db.GetNames()) {
        PackageRecord record;
        EXPECT_TRUE(db.Get(name, record)) << name << " " << Hex(QXCErrGet());
        Json::StreamWriterBuilder oneLine;
        oneLine["indentation"] = "";
        answers[name] = record.version + " " + std::to_string(static_cast<int>(record.state)) +
                        " " + Json::writeString(oneLine, record.manifest.ToJson());
    }
    return answers;
}

// The answers of the database below `root` opened afresh (and closed again).
Answers ReopenedAnswers(const RootDir &root)
{
    PackageDb again;
    EXPECT_TRUE(again.Open(root, kDb)) << "the database opened again " << Hex(QXCErrGet());
    return AnswersOf(again);
}

class Sweep : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir((temp_ / "src").c_str(), 0755), 0);
        sources_.newConf = temp_ / "src/new.conf";
        qrixtest::WriteFile(sources_.newConf, "new\n", 0644);
        const std::string package = temp_ / "package";
        for (const char *dir : {"", "/sub", "/sub/c"})
            ASSERT_EQ(mkdir((package + dir).c_str(), 0755), 0);
        qrixtest::WriteFile(package + "/sub/a", "new a\n", 0644);
        qrixtest::WriteFile(package + "/sub/c/d", "d\n", 0600);
        ASSERT_EQ(symlink("a", (package + "/sub/b").c_str()), 0);
        ASSERT_EQ(link((package + "/sub/a").c_str(), (package + "/sub/hard").c_str()), 0);
        ASSERT_TRUE(sources_.package.Open(package));
        sources_.deb = temp_ / "package.deb";
        qrixtest::WriteFile(sources_.deb, qrixtest::DebBytes("Package: sweep\nVersion: 1\n",
                                                             {{"./", 'd', "", 0755},
                                                              {"./a", 'f', "new a\n"},
                                                              {"./b", 'l', "a"},
                                                              {"./c", 'd', "", 0755},
                                                              {"./c/d", 'f', "d\n", 0600},
                                                              {"./c/conf", 'f', "setting\n"},
                                                              {"./hard", 'h', "./a"}},
                                                             "gz", "/c/conf\n"));
        WritePackages();
    }

    // alpha 1 with three configuration files, a file and a link; alpha 2 drops the file and two
    // of the configuration files (one of them edited before the upgrade); beta shares directories.
    void WritePackages()
    {
        using qrixtest::TarEntry;
        const TarEntry root{"./", 'd', "", 0755};
        const TarEntry etc{"./etc/", 'd', "", 0755};
        const TarEntry usr{"./usr/", 'd', "", 0755};
        const TarEntry share{"./usr/share/", 'd', "", 0755};
        sources_.alpha1 = temp_ / "alpha1.deb";
        qrixtest::WriteFile(
            sources_.alpha1,
            qrixtest::DebBytes("Package: alpha\nVersion: 1\n",
                               {root,
                                etc,
                                {"./etc/alpha.conf", 'f', "a1\n"},
                                {"./etc/edited.conf", 'f', "e1\n"},
                                {"./etc/gone.conf", 'f', "g1\n"},
                                usr,
                                share,
                                {"./usr/share/alpha/", 'd', "", 0755},
                                {"./usr/share/alpha/keep", 'f', "k1\n"},
                                {"./usr/share/alpha/link", 'l', "keep"},
                                {"./usr/share/alpha/old", 'f', "old\n"}},
                               "gz", "/etc/alpha.conf\n/etc/edited.conf\n/etc/gone.conf\n"));
        sources_.alpha2 = temp_ / "alpha2.deb";
        qrixtest::WriteFile(sources_.alpha2,
                            qrixtest::DebBytes("Package: alpha\nVersion: 2\n",
                                               {root,
                                                etc,
                                                {"./etc/alpha.conf", 'f', "a2\n"},
                                                usr,
                                                share,
                                                {"./usr/share/alpha/", 'd', "", 0755},
                                                {"./usr/share/alpha/keep", 'f', "k2\n"},
                                                {"./usr/share/alpha/link", 'l', "keep"}},
                                               "gz", "/etc/alpha.conf\n"));
        sources_.beta1 = temp_ / "beta1.deb";
        qrixtest::WriteFile(sources_.beta1, qrixtest::DebBytes("Package: beta\nVersion: 1\n",
                                                               {root,
                                                                etc,
                                                                {"./etc/beta.conf", 'f', "b1\n"},
                                                                usr,
                                                                share,
                                                                {"./usr/share/beta", 'f', "b\n"}},
                                                               "gz", "/etc/beta.conf\n"));
    }

    // A fresh root for the next run, opened, and prepared by `setup` when given.
    std::string NextRoot(RootDir &root, Prepare setup = nullptr)
    {
        const std::string path = temp_ / ("run" + std::to_string(runs_++));
        MakeRoot(path);
        EXPECT_TRUE(root.Open(path)) << Hex(QXCErrGet());
        sources_.root = &root;
        if (setup != nullptr)
            setup(sources_, path);
        return path;
    }

    // What `scenario` ends with when nothing fails, and with a database what it answers then.
    TreeSnapshot Wanted(const Scenario &scenario, Answers *answers = nullptr)
    {
        RootDir root;
        const std::string path = NextRoot(root, scenario.setup);
        {
            InstallTransaction transaction(root);
            for (const Call &call : scenario.calls)
                EXPECT_TRUE(call.run(transaction, sources_))
                    << call.name << " " << Hex(QXCErrGet());
        }
        const TreeSnapshot wanted = Snapshot(path);
        if (scenario.setup != nullptr && answers != nullptr) {
            *answers = AnswersOf(*sources_.db);
            sources_.db->Close();
            EXPECT_EQ(ReopenedAnswers(root), *answers);
        }
        return wanted;
    }

    // The run's database and the one opened again below `root` answer `expected`; closes the
    // first. Opened again, it also shows that no lock was left held.
    bool AnswersAsExpected(const RootDir &root, const Answers &expected)
    {
        bool same = true;
        if (sources_.db->IsOpen()) {
            same = AnswersOf(*sources_.db) == expected;
            EXPECT_TRUE(same) << "the open database answers otherwise";
        }
        sources_.db->Close();
        const Answers reopened = ReopenedAnswers(root);
        EXPECT_EQ(reopened, expected) << "the database opened again answers otherwise";
        return same && reopened == expected;
    }

    qrixtest::TempDir temp_;
    Sources sources_;
    int runs_ = 0;
};

class EveryCall : public Sweep,
                  public ::testing::WithParamInterface<std::tuple<Scenario, const char *>> {
protected:
    // One run with the `nth` call of `function` failing inside the tested call; false when the
    // tested call made fewer. `broke`: the run broke the rule.
    // With a database: `wantedAnswers`, what it answers after such a run.
    bool RunOnce(const Scenario &scenario, const TreeSnapshot &wanted, const Answers &wantedAnswers,
                 const char *function, int nth, bool &failedCall, bool &broke)
    {
        RootDir root;
        const std::string path = NextRoot(root, scenario.setup);
        const TreeSnapshot before = Snapshot(path);
        // A database not open yet is opened by the tested call, which changes no record.
        const Answers oldAnswers = sources_.db->IsOpen() ? AnswersOf(*sources_.db) : wantedAnswers;
        std::vector<std::string> made;
        bool reached = false;
        failedCall = false;
        broke = false;
        {
            InstallTransaction transaction(root);
            for (std::size_t i = 0; i < scenario.calls.size(); ++i) {
                const Call &call = scenario.calls[i];
                if (i != scenario.tested) {
                    EXPECT_TRUE(call.run(transaction, sources_)) << call.name;
                    continue;
                }
                const TreeSnapshot beforeCall = Snapshot(path);
                QXCErrSetEx(kSentinel, "sentinel", 0);
                Current() = Injection{function, nth, 0, true};
                const bool succeeded = call.run(transaction, sources_);
                Current().armed = false;
                reached = Current().calls >= nth;
                if (succeeded)
                    continue;
                failedCall = true;
                made = call.mayMake;
                const int code = QXCErrGet();
                ExpectReported(function);
                const TreeSnapshot expected =
                    WithoutIndex(WithoutJournalContent(call.finishes ? before : beforeCall));
                const TreeSnapshot after = WithoutMade(
                    WithoutIndex(WithoutJournalContent(Snapshot(path))), expected, made);
                const bool asBefore = after == expected;
                EXPECT_TRUE(asBefore) << call.name << " failed and changed the root: "
                                      << ::testing::PrintToString(Differing(after, expected));
                const bool leftOpen =
                    std::strcmp(call.name, kOpenDb.name) == 0 && sources_.db->IsOpen();
                EXPECT_FALSE(leftOpen) << call.name << " failed and left the database open";
                broke = code == 0 || code == kSentinel || !asBefore || leftOpen;
                break;
            }
        }
        const TreeSnapshot after = WithoutMade(Snapshot(path), before, made);
        if (failedCall) {
            EXPECT_EQ(Differing(WithoutIndex(after), WithoutIndex(before)),
                      std::vector<std::string>());
            EXPECT_EQ(StagingEntries(path), std::vector<std::string>());
            broke = broke || WithoutIndex(after) != WithoutIndex(before);
        } else {
            const bool asWanted = EndsAsWanted(before, after, wanted);
            EXPECT_TRUE(asWanted) << "the transaction succeeded but ended otherwise; new staging: "
                                  << ::testing::PrintToString(NewStagingEntries(before, after))
                                  << "; differing: "
                                  << ::testing::PrintToString(Differing(after, wanted, true));
            broke = !asWanted;
        }
        if (scenario.setup != nullptr)
            broke = !AnswersAsExpected(root, failedCall ? oldAnswers : wantedAnswers) || broke;
        return reached;
    }
};

TEST_P(EveryCall, FailsWithACodeAndLeavesTheRootOrSucceedsCleanly)
{
    const auto &[scenario, function] = GetParam();
    Answers wantedAnswers;
    const TreeSnapshot wanted = Wanted(scenario, &wantedAnswers);
    int failed = 0;
    int broken = 0;
    int nth = 1;
    for (; nth < 4000; ++nth) {
        SCOPED_TRACE(std::string(function) + " call " + std::to_string(nth));
        bool failedCall = false;
        bool broke = false;
        if (!RunOnce(scenario, wanted, wantedAnswers, function, nth, failedCall, broke))
            break;
        failed += failedCall ? 1 : 0;
        broken += broke ? 1 : 0;
    }
    std::printf("%s %s: %d calls failed in turn, %d failed the call, %d broke the rule\n",
                scenario.name, function, nth - 1, failed, broken);
}

std::string SweepName(const ::testing::TestParamInfo<std::tuple<Scenario, const char *>> &info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
}

INSTANTIATE_TEST_SUITE_P(Calls, EveryCall,
                         ::testing::Combine(::testing::ValuesIn(kScenarios),
                                            ::testing::ValuesIn(kFunctions)),
                         SweepName);
INSTANTIATE_TEST_SUITE_P(Packages, EveryCall,
                         ::testing::Combine(::testing::ValuesIn(kPackageScenarios),
                                            ::testing::ValuesIn(kPackageFunctions)),
                         SweepName);

// ---- A Commit with no descriptor or one to spare ----

// Lowers the limit of descriptors for as long as it lives, so that exactly `spare` numbers below
// it are free: the descriptors the process holds stay open, and closing one above the limit
// frees nothing.
class DescriptorSqueeze {
public:
    explicit DescriptorSqueeze(int spare)
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        int limit = 0;
        for (int free = 0;; ++limit) {
            if (fcntl(limit, F_GETFD) != -1)
                continue;
            if (free++ == spare)
                break;
        }
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(limit);
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorSqueeze() { setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorSqueeze(const DescriptorSqueeze &) = delete;
    DescriptorSqueeze &operator=(const DescriptorSqueeze &) = delete;

private:
    rlimit saved_ = {};
};

// How the squeezed transaction ends: a Commit that fails (a directory made in the way of its last
// entry), a Commit that may succeed, or no Commit at all.
enum class End { Fails, Succeeds, Aborted };

struct Squeeze {
    const char *name;
    const Scenario *scenario; // its last call is Commit
    int spare;
    End end;
};

QRIXTEST_PRINT_BY_NAME(Squeeze);

const Call kAddLast{"AddFile", [](InstallTransaction &t, const Sources &s) {
                        return t.AddFile(s.newConf, "etc/last", kFile, false);
                    }};
const Scenario kSqueezed = {
    "Everything",
    {kAddDirs, kAddFile, kAddSymlink, kAddFreshTree, kAddRemoval, kAddLast, kCommit},
    6};
const Scenario kSqueezedJournaled = {
    "Journaled", {kSetJournal, kAddDirs, kAddFile, kAddUpgrade, kAddRemoval, kAddLast, kCommit}, 6};

class FewDescriptors : public Sweep, public ::testing::WithParamInterface<Squeeze> {};

TEST_P(FewDescriptors, TransactionLeavesNothingBehind)
{
    const Squeeze &row = GetParam();
    const TreeSnapshot wanted = row.end == End::Succeeds ? Wanted(*row.scenario) : TreeSnapshot();
    RootDir root;
    const std::string path = NextRoot(root);
    const TreeSnapshot before = Snapshot(path);
    bool committed = false;
    std::unique_ptr<DescriptorSqueeze> squeeze;
    {
        InstallTransaction transaction(root);
        for (const Call &call : row.scenario->calls) {
            if (!call.finishes) {
                ASSERT_TRUE(call.run(transaction, sources_)) << call.name << Hex(QXCErrGet());
            }
        }
        if (row.end == End::Fails) {
            ASSERT_EQ(mkdir((path + "/etc/last").c_str(), 0755), 0);
        }
        squeeze = std::make_unique<DescriptorSqueeze>(row.spare);
        if (row.end != End::Aborted)
            committed = transaction.Commit(Durability::NoSync);
    } // the transaction is over before the limit is lifted
    squeeze.reset();
    if (row.end == End::Fails) {
        EXPECT_FALSE(committed);
        ASSERT_EQ(rmdir((path + "/etc/last").c_str()), 0);
    }
    const TreeSnapshot after = Snapshot(path);
    EXPECT_EQ(StagingEntries(path), std::vector<std::string>());
    if (committed) {
        EXPECT_TRUE(EndsAsWanted(before, after, wanted));
    } else {
        EXPECT_EQ(after, before) << Hex(QXCErrGet());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Spare, FewDescriptors,
    ::testing::Values(Squeeze{"None_Failing", &kSqueezed, 0, End::Fails},
                      Squeeze{"One_Failing", &kSqueezed, 1, End::Fails},
                      Squeeze{"None_Succeeding", &kSqueezed, 0, End::Succeeds},
                      Squeeze{"One_Succeeding", &kSqueezed, 1, End::Succeeds},
                      Squeeze{"None_Aborted", &kSqueezed, 0, End::Aborted},
                      Squeeze{"Journaled_None_Failing", &kSqueezedJournaled, 0, End::Fails},
                      Squeeze{"Journaled_One_Failing", &kSqueezedJournaled, 1, End::Fails},
                      Squeeze{"Journaled_None_Succeeding", &kSqueezedJournaled, 0, End::Succeeds},
                      Squeeze{"Journaled_One_Succeeding", &kSqueezedJournaled, 1, End::Succeeds},
                      Squeeze{"Journaled_None_Aborted", &kSqueezedJournaled, 0, End::Aborted}),
    qrixtest::RowName());

} // namespace
