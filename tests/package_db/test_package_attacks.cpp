// Attacks on InstallPackage, RemovePackage and the database by a local user (uid 1000) who owns
// usr/local/share/u below the root and writes the packages it is given to build: other spellings
// of another package's path, links and directories planted in its directory before the call or
// between the call and Commit, the database directory and a record replaced while a transaction
// is open, names that pass for another package's, and packages of very many entries.
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/package_archive.h>
#include <qrix/pkgutils/package_db.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "deb_builder.h"
#include "error_code.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::PackageArchive;
using QRIX::PkgUtils::PackageDb;
using QRIX::PkgUtils::PackageRecord;
using QRIX::PkgUtils::RootDir;
using qrixtest::Hex;
using qrixtest::TarEntry;
namespace fs = std::filesystem;

constexpr const char *kDb = "var/lib/db";
constexpr uid_t kUser = 1000;
constexpr const char *kUserDir = "usr/local/share/u";

TarEntry D(const std::string &path, unsigned int mode = 0755, unsigned int uid = 0)
{
    return {path, 'd', "", mode, uid, 0};
}
TarEntry F(const std::string &path, const std::string &data)
{
    return {path, 'f', data};
}

// What a test looks at of one entry: type and mode, owner, content or target.
struct Seen {
    mode_t mode = 0;
    uid_t uid = 0;
    std::string data;
    bool operator==(const Seen &other) const
    {
        return mode == other.mode && uid == other.uid && data == other.data;
    }
};

class PackageAttack : public testing::Test {
protected:
    void SetUp() override
    {
        MakeDirs("etc");
        MakeDirs("usr/bin");
        MakeDirs("usr/local/share");
        MakeDirs(kUserDir);
        ASSERT_EQ(chown(Path(kUserDir).c_str(), kUser, kUser), 0);
        // What nobody may touch: root's files that the user's links point at.
        qrixtest::WriteFile(Path("etc/shadow"), "root's\n", 0600);
        qrixtest::WriteFile(Path("etc/app.conf"), "root's conf\n");
        qrixtest::WriteFile(Path("etc/app.conf.qrix-new"), "root's new\n");
        ASSERT_TRUE(root_.Open(temp_ / "root")) << Hex(QXCErrGet());
        ASSERT_TRUE(db_.Open(root_, kDb)) << Hex(QXCErrGet());
    }

    std::string Path(const std::string &rel) const { return temp_ / ("root/" + rel); }
    void MakeDirs(const std::string &rel) { fs::create_directories(Path(rel)); }

    // The package file of `control`'s fields and `data`, with `conffiles` (manifest form).
    std::string Deb(const std::string &fields, const std::vector<TarEntry> &data,
                    const std::vector<std::string> &conffiles = {})
    {
        std::string list;
        for (const std::string &conffile : conffiles)
            list += "/" + conffile + "\n";
        const std::string deb = temp_ / ("p" + std::to_string(debs_++) + ".deb");
        qrixtest::WriteFile(deb,
                            qrixtest::DebBytes(fields + "Architecture: all\n", data, "gz", list));
        return deb;
    }

    // InstallPackage of `deb` in `transaction`: true when the call succeeded.
    bool Install(InstallTransaction &transaction, const std::string &deb)
    {
        PackageArchive archive;
        EXPECT_TRUE(archive.Open(deb)) << Hex(QXCErrGet());
        return transaction.InstallPackage(db_, archive);
    }

    // Each package file installed in a transaction of its own, committed.
    void InstallAll(const std::vector<std::string> &debs)
    {
        for (const std::string &deb : debs) {
            InstallTransaction transaction(root_);
            ASSERT_TRUE(Install(transaction, deb)) << Hex(QXCErrGet());
            ASSERT_TRUE(transaction.Commit())
                << Hex(QXCErrGet()) << " at " << transaction.GetFailedPath();
        }
    }

    Seen Look(const std::string &rel) const
    {
        Seen seen;
        struct stat status = {};
        if (lstat(Path(rel).c_str(), &status) != 0)
            return seen;
        seen.mode = status.st_mode;
        seen.uid = status.st_uid;
        if (S_ISREG(status.st_mode))
            seen.data = qrixtest::ReadFile(Path(rel));
        else if (S_ISLNK(status.st_mode))
            seen.data = fs::read_symlink(Path(rel)).string();
        return seen;
    }

    std::vector<std::string> Owners(const std::string &path)
    {
        std::vector<std::string> names;
        EXPECT_TRUE(db_.GetOwners(path, names)) << Hex(QXCErrGet());
        return names;
    }

    qrixtest::TempDir temp_;
    RootDir root_;
    PackageDb db_;
    int debs_ = 0;
};

// ---- Another package's file under another spelling ----

// aa ships usr/bin/x; bb ships the same file as the row spells it (on a merged-/usr root where
// the row makes bin a link). Whether refused at the call or at Commit, aa's file stays aa's.
struct SpellingCase {
    const char *name;
    std::vector<TarEntry> data;
    const char *link; // bin's target, none when null
};
QRIXTEST_PRINT_BY_NAME(SpellingCase);

const SpellingCase kSpellings[] = {
    {"DotSlash", {D("./usr/"), D("./usr/bin/"), F("./usr/bin/x", "bb")}, nullptr},
    {"DoubleSlash", {D("usr/"), D("usr//bin/"), F("usr//bin/x", "bb")}, nullptr},
    {"DotComponent", {D("usr/"), D("usr/./bin/"), F("usr/./bin/x", "bb")}, nullptr},
    {"TrailingSlashDirectory", {D("usr/"), D("usr/bin/"), D("usr/bin/x/")}, nullptr},
    {"ThroughMergedUsrLink", {D("bin/"), F("bin/x", "bb")}, "usr/bin"},
    {"ThroughAbsoluteMergedUsrLink", {D("bin/"), F("bin/x", "bb")}, "/usr/bin"},
};

class Spelling : public PackageAttack, public testing::WithParamInterface<SpellingCase> {};

TEST_P(Spelling, NeverTakesAnotherPackagesFile)
{
    const SpellingCase &c = GetParam();
    InstallAll(
        {Deb("Package: aa\nVersion: 1\n", {D("usr/"), D("usr/bin/"), F("usr/bin/x", "aa")})});
    if (c.link != nullptr) {
        ASSERT_EQ(symlink(c.link, Path("bin").c_str()), 0);
    }
    {
        InstallTransaction transaction(root_);
        const bool staged = Install(transaction, Deb("Package: bb\nVersion: 1\n", c.data));
        EXPECT_FALSE(staged && transaction.Commit());
        EXPECT_TRUE(QXCErrGet() == QXC_ERR_CONFLICT || QXCErrGet() == QXC_ERR_CORRUPT)
            << Hex(QXCErrGet());
    }
    EXPECT_EQ(qrixtest::ReadFile(Path("usr/bin/x")), "aa");
    EXPECT_EQ(Owners("usr/bin/x"), std::vector<std::string>{"aa"});
    EXPECT_EQ(db_.GetNames(), std::vector<std::string>{"aa"});
}

INSTANTIATE_TEST_SUITE_P(PackageAttack, Spelling, testing::ValuesIn(kSpellings),
                         qrixtest::RowName());

// bb shipped bin/x while bin was a directory; the root was merged then (bin -> usr/bin) and aa
// ships usr/bin/x. Removing or purging bb, or upgrading it to a version without bin/x, must leave
// aa's file.
struct AliasRemovalCase {
    const char *name;
    bool upgrade;
    bool purge;
};
QRIXTEST_PRINT_BY_NAME(AliasRemovalCase);

const AliasRemovalCase kAliasRemovals[] = {
    {"Remove", false, false},
    {"Purge", false, true},
    {"Upgrade", true, false},
};

class AliasRemoval : public PackageAttack, public testing::WithParamInterface<AliasRemovalCase> {};

TEST_P(AliasRemoval, LeavesTheFileAnotherPackageListsUnderItsOwnName)
{
    const AliasRemovalCase &c = GetParam();
    MakeDirs("bin");
    InstallAll({Deb("Package: bb\nVersion: 1\n", {D("bin/"), F("bin/x", "bb")})});
    ASSERT_EQ(rename(Path("bin/x").c_str(), Path("usr/bin/x").c_str()), 0);
    ASSERT_EQ(rmdir(Path("bin").c_str()), 0);
    ASSERT_EQ(symlink("usr/bin", Path("bin").c_str()), 0);
    InstallAll(
        {Deb("Package: aa\nVersion: 1\n", {D("usr/"), D("usr/bin/"), F("usr/bin/x", "aa")})});
    {
        InstallTransaction transaction(root_);
        const bool staged =
            c.upgrade ? Install(transaction, Deb("Package: bb\nVersion: 2\n", {D("bin/")}))
                      : transaction.RemovePackage(db_, "bb", c.purge);
        ASSERT_TRUE(staged) << Hex(QXCErrGet());
        ASSERT_TRUE(transaction.Commit()) << Hex(QXCErrGet());
    }
    EXPECT_EQ(qrixtest::ReadFile(Path("usr/bin/x")), "aa");
    EXPECT_EQ(Owners("usr/bin/x"), std::vector<std::string>{"aa"});
}

INSTANTIATE_TEST_SUITE_P(PackageAttack, AliasRemoval, testing::ValuesIn(kAliasRemovals),
                         qrixtest::RowName());

} // namespace
