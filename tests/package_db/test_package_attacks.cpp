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
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Runs `what` in a child process as the user; true when it returned true.
bool AsUser(const std::function<bool()> &what)
{
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kUser, kUser, kUser) != 0 ||
            setresuid(kUser, kUser, kUser) != 0)
            _exit(2);
        _exit(what() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
        ASSERT_EQ(chmod(temp_.path().c_str(), 0755), 0); // the user reaches its directory
        MakeDirs("etc");
        MakeDirs("usr/bin");
        MakeDirs("usr/local/share");
        MakeDirs(kUserDir);
        ASSERT_EQ(chown(Path(kUserDir).c_str(), kUser, kUser), 0);
        // What nobody may touch: root's files that the user's links point at.
        qrixtest::WriteFile(Path("etc/shadow"), "root's\n", 0600);
        qrixtest::WriteFile(Path("etc/app.conf"), "root's conf\n");
        qrixtest::WriteFile(Path("etc/app.conf.qrix-new"), "root's new\n");
        qrixtest::WriteFile(Path("etc/d.conf"), "root's conf\n");
        qrixtest::WriteFile(Path("etc/d.conf.qrix-new"), "root's new\n");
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

    // The records below `rel` and below its sibling `rel`.old: path and content.
    std::map<std::string, std::string> Records(const std::string &rel) const
    {
        std::map<std::string, std::string> records;
        for (const std::string &dir : {rel, rel + ".old"}) {
            if (!fs::exists(Path(dir)))
                continue;
            for (const auto &entry : fs::directory_iterator(Path(dir))) {
                const std::string name = entry.path().filename().string();
                if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
                    records[dir + "/" + name] = qrixtest::ReadFile(entry.path().string());
            }
        }
        return records;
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

// ---- Links and directories planted in the user's own directory ----

// uu ships the user's directory u (the user's, as it is) and in it the configuration file
// app.conf and d (root's) with d/shadow and the configuration file d/d.conf, beside the root's
// etc/shadow and each configuration file's namesake in etc with its ".qrix-new". Before the call,
// or between the call and Commit, the user plants what the row says; then uu is removed, purged, or
// upgraded to a version that ships d (mode 0700) with a new d/shadow only. Nothing of etc changes:
// no file removed or written, no owner or mode given.
enum class Op { Remove, Purge, Upgrade };
struct PlantCase {
    const char *name;
    Op op;
    bool beforeCommit;
    std::function<bool(const std::string &u)> plant;
    int commitCode;                 // 0: Commit succeeds
    const char *userFile = nullptr; // in u: the user's file that stays
};
QRIXTEST_PRINT_BY_NAME(PlantCase);

bool LinkD(const std::string &u, const std::string &target)
{
    return rename((u + "/d").c_str(), (u + "/old").c_str()) == 0 &&
           symlink(target.c_str(), (u + "/d").c_str()) == 0;
}
bool LinkDToEtc(const std::string &u)
{
    return LinkD(u, "../../../../etc");
}
bool LinkDToAbsoluteEtc(const std::string &u)
{
    return LinkD(u, "/etc");
}
bool LinkNewBesideToShadow(const std::string &u)
{
    return symlink("../../../../etc/shadow", (u + "/app.conf.qrix-new").c_str()) == 0;
}
bool DirAsNewBeside(const std::string &u)
{
    const std::string dir = u + "/app.conf.qrix-new";
    const int fd = mkdir(dir.c_str(), 0755) == 0
                       ? open((dir + "/mine").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)
                       : -1;
    return fd >= 0 && close(fd) == 0;
}
// u/d replaced by a directory of the user's holding a link to root's file under d/shadow's name,
// and u/app.conf by a link to root's file of that name.
bool SwapDForLinks(const std::string &u)
{
    return rename((u + "/d").c_str(), (u + "/old").c_str()) == 0 &&
           unlink((u + "/app.conf").c_str()) == 0 && mkdir((u + "/d").c_str(), 0755) == 0 &&
           symlink("/etc/shadow", (u + "/d/shadow").c_str()) == 0 &&
           symlink("/etc/app.conf", (u + "/app.conf").c_str()) == 0;
}

const PlantCase kPlants[] = {
    {"RemoveLinkBeforeCall", Op::Remove, false, LinkDToEtc, 0},
    {"PurgeLinkBeforeCall", Op::Purge, false, LinkDToAbsoluteEtc, 0},
    {"PurgeLinkBeforeCommit", Op::Purge, true, LinkDToEtc, 0},
    {"RemoveLinkBeforeCommit", Op::Remove, true, LinkDToAbsoluteEtc, 0},
    // d itself changed under the attributes that Commit is to give it.
    {"UpgradeLinkBeforeCommit", Op::Upgrade, true, LinkDToAbsoluteEtc, QXC_ERR_RACE},
    {"UpgradeLinkBeforeCall", Op::Upgrade, false, LinkDToEtc, 0},
    {"PurgeNewBesideLinkBeforeCall", Op::Purge, false, LinkNewBesideToShadow, 0},
    {"PurgeNewBesideLinkBeforeCommit", Op::Purge, true, LinkNewBesideToShadow, 0},
    {"PurgeNewBesideDirBeforeCommit", Op::Purge, true, DirAsNewBeside, 0, "app.conf.qrix-new/mine"},
    {"PurgeSwappedDirBeforeCommit", Op::Purge, true, SwapDForLinks, 0},
};

class Planted : public PackageAttack, public testing::WithParamInterface<PlantCase> {};

TEST_P(Planted, NothingOutsideTheUsersDirectoryChanges)
{
    const PlantCase &c = GetParam();
    const std::string u = kUserDir;
    const std::vector<TarEntry> top = {D("usr/"), D("usr/local/"), D("usr/local/share/"),
                                       D(u + "/", 0755, kUser)};
    std::vector<TarEntry> v1 = top;
    v1.insert(v1.end(), {D(u + "/d/"), F(u + "/d/shadow", "pkg\n"),
                         F(u + "/d/d.conf", "pkg conf\n"), F(u + "/app.conf", "pkg conf\n")});
    std::vector<TarEntry> v2 = top;
    v2.insert(v2.end(), {D(u + "/d/", 0700), F(u + "/d/shadow", "pkg 2\n")});
    InstallAll({Deb("Package: uu\nVersion: 1\n", v1, {u + "/app.conf", u + "/d/d.conf"})});
    std::map<std::string, Seen> before;
    for (const char *path : {"etc", "etc/shadow", "etc/app.conf", "etc/app.conf.qrix-new",
                             "etc/d.conf", "etc/d.conf.qrix-new"})
        before[path] = Look(path);
    const auto plant = [&] { ASSERT_TRUE(AsUser([&] { return c.plant(Path(u)); })); };
    {
        InstallTransaction transaction(root_);
        if (!c.beforeCommit)
            plant();
        const bool staged = c.op == Op::Upgrade
                                ? Install(transaction, Deb("Package: uu\nVersion: 2\n", v2))
                                : transaction.RemovePackage(db_, "uu", c.op == Op::Purge);
        ASSERT_TRUE(staged) << Hex(QXCErrGet());
        if (c.beforeCommit)
            plant();
        const bool committed = transaction.Commit();
        EXPECT_TRUE(committed || QXCErrGet() == QXC_ERR_RACE)
            << Hex(QXCErrGet()) << " at " << transaction.GetFailedPath();
    }
    for (const auto &[path, seen] : before)
        EXPECT_EQ(Look(path), seen) << path;
    if (c.userFile != nullptr) {
        EXPECT_EQ(Look(u + "/" + c.userFile).uid, kUser);
    }
}

INSTANTIATE_TEST_SUITE_P(PackageAttack, Planted, testing::ValuesIn(kPlants), qrixtest::RowName());

// ---- The database changed while a transaction is open ----

// aa 1 is installed; the transaction upgrades it to aa 2 or removes it, and between the call and
// Commit the row changes the database directory behind the open PackageDb. Commit writes no
// record through another directory, and the package and its record stay as they were.
struct DbChangeCase {
    const char *name;
    bool remove;
    std::function<void(const std::string &db)> change;
};
QRIXTEST_PRINT_BY_NAME(DbChangeCase);

void SwapDbDir(const std::string &db)
{
    ASSERT_EQ(rename(db.c_str(), (db + ".old").c_str()), 0);
    ASSERT_EQ(mkdir(db.c_str(), 0755), 0);
}
void ReplaceRecord(const std::string &db)
{
    ASSERT_EQ(rename((db + "/aa.json").c_str(), (db + "/aa.old").c_str()), 0);
    qrixtest::WriteFile(db + "/aa.json", qrixtest::ReadFile(db + "/aa.old"));
}

const DbChangeCase kDbChanges[] = {
    {"UpgradeWithTheDirectorySwapped", false, SwapDbDir},
    {"RemoveWithTheDirectorySwapped", true, SwapDbDir},
    {"RemoveWithTheRecordReplaced", true, ReplaceRecord},
};

class DbChange : public PackageAttack, public testing::WithParamInterface<DbChangeCase> {};

TEST_P(DbChange, CommitWritesNoRecordThroughIt)
{
    const DbChangeCase &c = GetParam();
    const std::vector<TarEntry> v1 = {D("usr/"), D("usr/bin/"), F("usr/bin/x", "aa1")};
    const std::vector<TarEntry> v2 = {D("usr/"), D("usr/bin/"), F("usr/bin/x", "aa2")};
    InstallAll({Deb("Package: aa\nVersion: 1\n", v1)});
    std::map<std::string, std::string> changed;
    {
        InstallTransaction transaction(root_);
        ASSERT_TRUE(c.remove ? transaction.RemovePackage(db_, "aa", false)
                             : Install(transaction, Deb("Package: aa\nVersion: 2\n", v2)))
            << Hex(QXCErrGet());
        c.change(Path(kDb));
        changed = Records(kDb);
        EXPECT_FALSE(transaction.Commit());
        EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_RACE)) << transaction.GetFailedPath();
    }
    EXPECT_EQ(qrixtest::ReadFile(Path("usr/bin/x")), "aa1");
    EXPECT_EQ(Records(kDb), changed);
    PackageRecord kept;
    ASSERT_TRUE(db_.Get("aa", kept)) << Hex(QXCErrGet());
    EXPECT_EQ(kept.version, "1");
}

INSTANTIATE_TEST_SUITE_P(PackageAttack, DbChange, testing::ValuesIn(kDbChanges),
                         qrixtest::RowName());

// ---- Names that pass for another package's ----

// aa is installed; a package whose control file names it as the row does must never be taken for
// aa nor for another record: refused by Open or by InstallPackage with QXC_ERR_CORRUPT (0x6000),
// aa's file and record as they were.
struct NameCase {
    const char *name;
    const char *fields;
    bool opens; // PackageArchive::Open accepts the control file
};
QRIXTEST_PRINT_BY_NAME(NameCase);

const NameCase kNames[] = {
    {"UpperCase", "Package: AA\nVersion: 2\n", true},
    {"TwoPackageFields", "Package: bb\nPackage: aa\nVersion: 2\n", false},
    {"SecondFieldOfOtherCase", "Package: bb\npackage: aa\nVersion: 2\n", false},
    {"FoldedOntoASecondLine", "Package: aa\n bb\nVersion: 2\n", true},
    {"WithSlash", "Package: x/../aa\nVersion: 2\n", true},
};

class ForgedName : public PackageAttack, public testing::WithParamInterface<NameCase> {};

TEST_P(ForgedName, IsNeverTakenForAnotherPackage)
{
    const NameCase &c = GetParam();
    InstallAll(
        {Deb("Package: aa\nVersion: 1\n", {D("usr/"), D("usr/bin/"), F("usr/bin/x", "aa")})});
    PackageArchive archive;
    ASSERT_EQ(archive.Open(Deb(c.fields, {D("usr/"), D("usr/bin/"), F("usr/bin/x", "forged")})),
              c.opens);
    InstallTransaction transaction(root_);
    if (c.opens) {
        const bool staged = transaction.InstallPackage(db_, archive);
        EXPECT_FALSE(staged && transaction.Commit());
    }
    EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_CORRUPT));
    EXPECT_EQ(qrixtest::ReadFile(Path("usr/bin/x")), "aa");
    EXPECT_EQ(db_.GetNames(), std::vector<std::string>{"aa"});
    PackageRecord record;
    ASSERT_TRUE(db_.Get("aa", record)) << Hex(QXCErrGet());
    EXPECT_EQ(record.version, "1");
}

INSTANTIATE_TEST_SUITE_P(PackageAttack, ForgedName, testing::ValuesIn(kNames), qrixtest::RowName());

// ---- Very many entries ----

// A package of 2,000 configuration files in 40 directories (a control member the size of a
// large one): removed, its record lists each file still present with the directories on their
// way, in order; purged, nothing of it stays. Each of these steps once took time quadratic in
// the number of entries (the conffiles' check for a path given twice, each outcome's room, each
// configuration file's search for an earlier call's entry, the record's insertions, each emptied
// directory's search for what Commit moved there).
TEST_F(PackageAttack, ManyConfigFilesRemovedAndPurged)
{
    constexpr int kDirs = 40;
    constexpr int kPerDir = 50;
    std::vector<TarEntry> data = {D("etc/")};
    std::vector<std::string> conffiles;
    std::vector<std::string> listed = {"etc"};
    for (int d = 0; d < kDirs; ++d) {
        const std::string dir = "etc/d" + std::to_string(100 + d);
        data.push_back(D(dir + "/"));
        listed.push_back(dir);
        for (int f = 0; f < kPerDir; ++f) {
            const std::string path = dir + "/f" + std::to_string(1000 + f);
            data.push_back(F(path, "c"));
            conffiles.push_back(path);
            listed.push_back(path);
        }
    }
    InstallAll({Deb("Package: many\nVersion: 1\n", data, conffiles)});
    {
        InstallTransaction transaction(root_);
        ASSERT_TRUE(transaction.RemovePackage(db_, "many", false)) << Hex(QXCErrGet());
        ASSERT_TRUE(transaction.Commit()) << Hex(QXCErrGet());
    }
    PackageRecord record;
    ASSERT_TRUE(db_.Get("many", record)) << Hex(QXCErrGet());
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < record.manifest.GetSize(); ++i)
        paths.push_back(record.manifest.GetEntry(i).path);
    EXPECT_EQ(paths, listed);
    {
        InstallTransaction transaction(root_);
        ASSERT_TRUE(transaction.RemovePackage(db_, "many", true)) << Hex(QXCErrGet());
        ASSERT_TRUE(transaction.Commit()) << Hex(QXCErrGet());
    }
    EXPECT_TRUE(db_.GetNames().empty());
    EXPECT_FALSE(fs::exists(Path("etc/d100")));
    EXPECT_EQ(Look("etc/shadow").data, "root's\n");
}

} // namespace
