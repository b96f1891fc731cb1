// The directories of packages. Those that InstallPackage makes at once, in the parent it holds
// open: each gets exactly the archive's owner and mode and no ACL, whether its parent passes a
// default ACL on or not; a name that something else takes between the look and the mkdirat (an
// interposed mkdirat puts it there first) is entered where it is a directory and refused
// otherwise (a link there is no directory the look saw), an Abort leaving what took it. And one
// that several packages of a transaction share: the last package's time after Commit, the time it
// had before them all after a Commit that failed (an interposed rename).
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/package_archive.h>
#include <qrix/pkgutils/package_db.h>
#include <qrix/platform/core.h>

#include "acl_support.h"
#include "case_table.h"
#include "deb_builder.h"
#include "error_code.h"
#include "skip_or_fail.h"
#include "syslog_capture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::PackageArchive;
using QRIX::PkgUtils::PackageDb;
using QRIX::PkgUtils::RootDir;
using qrixtest::Hex;
using qrixtest::TarEntry;

constexpr uid_t kUser = 65534;

// When set, the mkdirat of `name` first runs `take`, which puts something under that name.
struct Taker {
    std::string name;
    std::function<void()> take;
};

Taker taker;
bool failRenames = false;

} // namespace

QRIX_INTERPOSE int renameat2(int fromDir, const char *from, int toDir, const char *to,
                             unsigned int flags)
{
    using Function = int (*)(int, const char *, int, const char *, unsigned int);
    static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "renameat2"));
    if (failRenames) {
        errno = EIO;
        return -1;
    }
    return real(fromDir, from, toDir, to, flags);
}

QRIX_INTERPOSE int mkdirat(int dirFd, const char *path, mode_t mode)
{
    using Function = int (*)(int, const char *, mode_t);
    static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "mkdirat"));
    if (taker.take && taker.name == path) {
        const std::function<void()> take = std::move(taker.take);
        taker.take = nullptr;
        const int saved = errno;
        take();
        errno = saved;
    }
    return real(dirFd, path, mode);
}

namespace {

std::string ControlOf(const std::string &name)
{
    return "Package: " + name +
           "\nVersion: 1\nArchitecture: all\nMaintainer: Test <test@example.org>\n"
           "Description: directories made at once\n";
}

class MadeAtOnce : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir((temp_ / "root").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(RootPath("opt").c_str(), 0755), 0);
        ASSERT_TRUE(root_.Open(temp_ / "root")) << Hex(QXCErrGet());
        ASSERT_TRUE(db_.Open(root_, "var/lib/db")) << Hex(QXCErrGet());
    }
    void TearDown() override
    {
        taker = {};
        failRenames = false;
    }

    std::string RootPath(const std::string &path) const { return temp_ / ("root/" + path); }

    // The package `name` with `data`, opened as `archive`.
    void Build(const std::string &name, const std::vector<TarEntry> &data, PackageArchive &archive)
    {
        const std::string deb = temp_ / (name + ".deb");
        qrixtest::WriteFile(deb, qrixtest::DebBytes(ControlOf(name), data));
        ASSERT_TRUE(archive.Open(deb)) << Hex(QXCErrGet());
    }

    qrixtest::TempDir temp_;
    RootDir root_;
    PackageDb db_;
};

// ---- Exactly the archive's owner and mode, no ACL ----

struct AttrsCase {
    const char *name;
    bool defaultAcl; // on opt, the parent of what is made
};
QRIXTEST_PRINT_BY_NAME(AttrsCase);

const AttrsCase kAttrsCases[] = {
    {"ParentPassesAnAclOn", true},
    {"ParentWithoutAcl", false},
};

class MadeDirAttrs : public MadeAtOnce, public testing::WithParamInterface<AttrsCase> {};

TEST_P(MadeDirAttrs, ExactlyTheArchivesAndNoAcl)
{
    if (GetParam().defaultAcl && !qrixtest::SetDefaultAclGranting(RootPath("opt"), kUser)) {
        if (errno == EOPNOTSUPP)
            QRIX_SKIP_OR_FAIL("the filesystem has no ACLs");
        FAIL() << "setxattr: " << std::strerror(errno);
    }
    PackageArchive archive;
    Build("made",
          {{"./", 'd', "", 0755},
           {"./opt/", 'd', "", 0755},
           {"./opt/new/", 'd', "", 0750},
           {"./opt/new/own/", 'd', "", 0705, kUser, kUser},
           {"./opt/new/own/file", 'f', "x", 0640}},
          archive);
    InstallTransaction transaction(root_);
    ASSERT_TRUE(transaction.InstallPackage(db_, archive)) << Hex(QXCErrGet());
    ASSERT_TRUE(transaction.Commit()) << Hex(QXCErrGet()) << " at " << transaction.GetFailedPath();

    struct Expected {
        const char *path;
        mode_t mode;
        uid_t owner;
    };
    for (const Expected &made :
         {Expected{"opt/new", 040750, 0}, Expected{"opt/new/own", 040705, kUser},
          Expected{"opt/new/own/file", 0100640, 0}}) {
        SCOPED_TRACE(made.path);
        struct stat status = {};
        ASSERT_EQ(lstat(RootPath(made.path).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode, made.mode);
        EXPECT_EQ(status.st_uid, made.owner);
        EXPECT_EQ(status.st_gid, made.owner);
        EXPECT_FALSE(qrixtest::HasAcl(RootPath(made.path)));
    }
    EXPECT_FALSE(qrixtest::UserCanOpen(kUser, RootPath("opt/new"), O_RDONLY | O_DIRECTORY));
}

INSTANTIATE_TEST_SUITE_P(Parents, MadeDirAttrs, testing::ValuesIn(kAttrsCases),
                         qrixtest::RowName());

// ---- A name taken between the look and the mkdirat ----

struct TakenCase {
    const char *name;
    std::function<void(const std::string &at, const std::string &root)> take;
    int code;          // of InstallPackage: 0 when it succeeds
    const char *after; // of Abort, where it succeeded: what remains at opt/new ("" nothing)
};
QRIXTEST_PRINT_BY_NAME(TakenCase);

const TakenCase kTakenCases[] = {
    {"ByADirectory", [](const std::string &at, const std::string &) { mkdir(at.c_str(), 0700); }, 0,
     "directory"},
    {"ByALinkToADirectoryInside",
     [](const std::string &at, const std::string &root) {
         mkdir((root + "/srv").c_str(), 0755);
         symlink("/srv", at.c_str());
     },
     QXC_ERR_RACE, "link"},
    {"ByAFile",
     [](const std::string &at, const std::string &) { qrixtest::WriteFile(at, "taken"); },
     QXC_ERR_NOT_DIR, "file"},
};

class NameTaken : public MadeAtOnce, public testing::WithParamInterface<TakenCase> {};

TEST_P(NameTaken, EnteredOnlyWhenADirectoryAndLeftByAbort)
{
    PackageArchive archive;
    Build("taken",
          {{"./", 'd', "", 0755},
           {"./opt/", 'd', "", 0755},
           {"./opt/new/", 'd', "", 0755},
           {"./opt/new/deeper/", 'd', "", 0755},
           {"./opt/new/deeper/file", 'f', "x", 0644}},
          archive);
    const std::string at = RootPath("opt/new");
    const std::string root = temp_ / "root";
    taker = {"new", [&] { GetParam().take(at, root); }};
    InstallTransaction transaction(root_);
    const bool staged = transaction.InstallPackage(db_, archive);
    EXPECT_FALSE(taker.take) << "the mkdirat of opt/new never ran";
    if (GetParam().code != 0) {
        ASSERT_FALSE(staged);
        EXPECT_EQ(Hex(QXCErrGet()), Hex(GetParam().code));
        EXPECT_EQ(transaction.GetFailedPath(), "opt/new");
    } else {
        ASSERT_TRUE(staged) << Hex(QXCErrGet());
        // Staged in what took the name.
        struct stat status = {};
        EXPECT_EQ(lstat(RootPath("opt/new/deeper").c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
    }
    transaction.Abort();

    struct stat status = {};
    ASSERT_EQ(lstat(at.c_str(), &status), 0) << "what took the name is gone";
    const std::string after = GetParam().after;
    EXPECT_TRUE(after == "directory" ? S_ISDIR(status.st_mode)
                : after == "link"    ? S_ISLNK(status.st_mode)
                                     : S_ISREG(status.st_mode));
    EXPECT_NE(lstat(RootPath("opt/new/deeper").c_str(), &status), 0);
    EXPECT_NE(lstat(RootPath("srv/deeper").c_str(), &status), 0);
}

INSTANTIATE_TEST_SUITE_P(Takers, NameTaken, testing::ValuesIn(kTakenCases), qrixtest::RowName());

// ---- A directory that several packages share ----

constexpr long long kBefore = 1600000000;

struct SharedCase {
    const char *name;
    bool commitFails;
    long long mtime; // of usr and usr/share afterwards
};
QRIXTEST_PRINT_BY_NAME(SharedCase);

const SharedCase kSharedCases[] = {
    {"Committed", false, 1700003000}, // the third package's
    {"CommitFailed", true, kBefore},
};

class SharedDir : public MadeAtOnce, public testing::WithParamInterface<SharedCase> {};

TEST_P(SharedDir, LastPackagesTimeOrItsOwnBack)
{
    ASSERT_EQ(mkdir(RootPath("usr").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(RootPath("usr/share").c_str(), 0755), 0);
    for (const char *dir : {"usr/share", "usr"}) {
        const timespec times[2] = {{kBefore, 0}, {kBefore, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, RootPath(dir).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    std::vector<PackageArchive> archives(3);
    InstallTransaction transaction(root_);
    for (int number = 1; number <= 3; ++number) {
        const std::string name = "p" + std::to_string(number);
        const long long mtime = 1700000000 + 1000 * number;
        Build(name,
              {{"./", 'd', "", 0755},
               {"./usr/", 'd', "", 0755, 0, 0, mtime},
               {"./usr/share/", 'd', "", 0755, 0, 0, mtime},
               {"./usr/share/" + name, 'f', name, 0644, 0, 0, mtime}},
              archives[number - 1]);
        ASSERT_TRUE(transaction.InstallPackage(db_, archives[number - 1])) << Hex(QXCErrGet());
    }
    failRenames = GetParam().commitFails;
    EXPECT_EQ(transaction.Commit(), !GetParam().commitFails) << Hex(QXCErrGet());
    failRenames = false;

    for (const char *dir : {"usr", "usr/share"}) {
        SCOPED_TRACE(dir);
        struct stat status = {};
        ASSERT_EQ(lstat(RootPath(dir).c_str(), &status), 0);
        EXPECT_EQ(status.st_mtim.tv_sec, GetParam().mtime);
        EXPECT_EQ(status.st_mtim.tv_nsec, 0);
    }
    struct stat status = {};
    EXPECT_EQ(lstat(RootPath("usr/share/p3").c_str(), &status) == 0, !GetParam().commitFails);
}

INSTANTIATE_TEST_SUITE_P(Commits, SharedDir, testing::ValuesIn(kSharedCases), qrixtest::RowName());

} // namespace
