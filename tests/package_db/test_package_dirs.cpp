// The directories of packages. Those that InstallPackage stages whole: each gets exactly the
// archive's owner and mode and no ACL, whether its parent passes a default ACL on or not. And one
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

// Owner and group of opt/new/own in the archive, and the user to whom opt's default ACL grants
// access. It differs from 0, the owner expected of the other entries, so the two can be told
// apart.
constexpr uid_t kUser = 65534;

bool failRenames = false;

} // namespace

QRIX_INTERPOSE int renameat2(int fromDir, const char *from, int toDir, const char *to,
                             unsigned int flags)
{
    using Function = int (*)(int, const char *, int, const char *, unsigned int);
    // RTLD_NEXT finds the definition after this one; a plain call to renameat2 here would come
    // back to this function and recurse without end.
    static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "renameat2"));
    if (failRenames) {
        // The real call is not made, so nothing moves on disk, and the caller sees an ordinary I/O
        // error.
        errno = EIO;
        return -1;
    }
    return real(fromDir, from, toDir, to, flags);
}

namespace {

std::string ControlOf(const std::string &name)
{
    return "Package: " + name +
           "\nVersion: 1\nArchitecture: all\nMaintainer: Test <test@example.org>\n"
           "Description: directories of packages\n";
}

class PackageDirs : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir((temp_ / "root").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(RootPath("opt").c_str(), 0755), 0);
        ASSERT_TRUE(root_.Open(temp_ / "root")) << Hex(QXCErrGet());
        ASSERT_TRUE(db_.Open(root_, "var/lib/db")) << Hex(QXCErrGet());
    }
    // The flag is global to the process and outlasts the fixture, so it is cleared here for the
    // tests that follow.
    void TearDown() override { failRenames = false; }

    std::string RootPath(const std::string &path) const { return temp_ / ("root/" + path); }

    // The package `name` with `data`, opened as `archive`.
    void Build(const std::string &name, const std::vector<TarEntry> &data, PackageArchive &archive)
    {
        const std::string deb = temp_ / (name + ".deb");
        qrixtest::WriteFile(deb, qrixtest::DebBytes(ControlOf(name), data));
        ASSERT_TRUE(archive.Open(deb)) << Hex(QXCErrGet());
    }

    // Declared first and so destroyed last: the database and the root are gone before the
    // directory they lie in is removed.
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

class MadeDirAttrs : public PackageDirs, public testing::WithParamInterface<AttrsCase> {};

TEST_P(MadeDirAttrs, ExactlyTheArchivesAndNoAcl)
{
    // The row without an ACL stops at the first operand and leaves opt as SetUp made it. On
    // failure errno is read at once, before another call can change it.
    if (GetParam().defaultAcl && !qrixtest::SetDefaultAclGranting(RootPath("opt"), kUser)) {
        if (errno == EOPNOTSUPP)
            QRIX_SKIP_OR_FAIL("the filesystem has no ACLs");
        FAIL() << "setxattr: " << std::strerror(errno);
    }
    PackageArchive archive;
    // opt exists already, while new and own are made by the transaction. Mode 0705 gives others
    // more than the group, which no usual umask would produce from 0777 or 0755.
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

    // The mode holds the file type as well, since it is compared with the whole of st_mode: 040750
    // is a directory with 0750, 0100640 a regular file with 0640. The owner stands for both uid
    // and gid.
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
    // Under mode 0750 with owner and group 0, kUser counts among the others and has no access. An
    // entry inherited from opt's default ACL would let that user in, so this checks the effect and
    // not just the attribute.
    EXPECT_FALSE(qrixtest::UserCanOpen(kUser, RootPath("opt/new"), O_RDONLY | O_DIRECTORY));
}

INSTANTIATE_TEST_SUITE_P(Parents, MadeDirAttrs, testing::ValuesIn(kAttrsCases),
                         qrixtest::RowName());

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

class SharedDir : public PackageDirs, public testing::WithParamInterface<SharedCase> {};

TEST_P(SharedDir, LastPackagesTimeOrItsOwnBack)
{
    ASSERT_EQ(mkdir(RootPath("usr").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(RootPath("usr/share").c_str(), 0755), 0);
    // The times are set after both mkdir calls, because making usr/share inside usr moves the time
    // of usr to now.
    for (const char *dir : {"usr/share", "usr"}) {
        const timespec times[2] = {{kBefore, 0}, {kBefore, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, RootPath(dir).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    std::vector<PackageArchive> archives(3);
    InstallTransaction transaction(root_);
    for (int number = 1; number <= 3; ++number) {
        const std::string name = "p" + std::to_string(number);
        // Packages 1, 2 and 3 carry 1700001000, 1700002000 and 1700003000; the last is what the
        // Committed row expects.
        const long long mtime = 1700000000 + 1000 * number;
        Build(name,
              {{"./", 'd', "", 0755},
               {"./usr/", 'd', "", 0755, 0, 0, mtime},
               {"./usr/share/", 'd', "", 0755, 0, 0, mtime},
               {"./usr/share/" + name, 'f', name, 0644, 0, 0, mtime}},
              archives[number - 1]);
        ASSERT_TRUE(transaction.InstallPackage(db_, archives[number - 1])) << Hex(QXCErrGet());
    }
    // Armed after the three packages are staged, so that the failures fall into Commit and
    // whatever it does to undo its work.
    failRenames = GetParam().commitFails;
    EXPECT_EQ(transaction.Commit(), !GetParam().commitFails) << Hex(QXCErrGet());
    failRenames = false;

    for (const char *dir : {"usr", "usr/share"}) {
        SCOPED_TRACE(dir);
        struct stat status = {};
        ASSERT_EQ(lstat(RootPath(dir).c_str(), &status), 0);
        // Entries put into or taken out of a directory set its time to now. Seeing exactly the
        // expected second with zero nanoseconds shows that the time was set again afterwards.
        EXPECT_EQ(status.st_mtim.tv_sec, GetParam().mtime);
        EXPECT_EQ(status.st_mtim.tv_nsec, 0);
    }
    struct stat status = {};
    EXPECT_EQ(lstat(RootPath("usr/share/p3").c_str(), &status) == 0, !GetParam().commitFails);
}

INSTANTIATE_TEST_SUITE_P(Commits, SharedDir, testing::ValuesIn(kSharedCases), qrixtest::RowName());

} // namespace
