// InstallPackage and RemovePackage: packages built by dpkg-deb installed, upgraded, removed and
// purged through transactions, each case checked on disk and in the records (the database opened
// again too); conflicts refused at the call or at Commit; the codes of misuse; a failed Commit
// leaving every package, record and query as it was.
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/package_archive.h>
#include <qrix/pkgutils/package_db.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "deb_builder.h"
#include "error_code.h"
#include "package_support.h"
#include "record_opens.h"
#include "skip_or_fail.h"
#include "syslog_capture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <dlfcn.h>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::Manifest;
using QRIX::PkgUtils::PackageArchive;
using QRIX::PkgUtils::PackageDb;
using QRIX::PkgUtils::PackageRecord;
using QRIX::PkgUtils::PackageState;
using QRIX::PkgUtils::RootDir;
using qrixtest::Hex;
namespace fs = std::filesystem;
namespace pt = packagetest;

// Relative to the root and without a leading slash, as it is passed to PackageDb::Open, joined by
// RootPath and used as a prefix of the keys of a Snapshot.
constexpr const char *kDb = "var/lib/db";

// The renames of the test executable: the one numbered `failingRename` (from 1) fails with EIO.
// Renames and unlinks together are changes: at the one numbered `killingChange` the process is
// killed.
int failingRename = 0;
// Counts while failingRename is not 0. The test zeroes it before arming, so that number 1 is the
// first rename of the Commit under test.
int renames = 0;
// While this is 0, nothing is counted and nothing is killed.
int killingChange = 0;
// Shared by renameat2 and unlinkat, so one number names a point in the mixed sequence of both.
int changes = 0;

// Runs before the real call, so the change with the chosen number is not made: with killingChange
// 3, two changes are on disk and the third is missing. SIGKILL can't be caught, so no destructor
// gets to tidy up, much as in a sudden crash.
void KillAtChange()
{
    if (killingChange != 0 && ++changes == killingChange)
        raise(SIGKILL);
}

} // namespace

QRIX_INTERPOSE int renameat2(int fromDir, const char *from, int toDir, const char *to,
                             unsigned int flags)
{
    using Function = int (*)(int, const char *, int, const char *, unsigned int);
    // The next definition after this one, looked up at the first call and kept. Without RTLD_NEXT
    // the lookup could give this function itself.
    static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "renameat2"));
    // Comes before the injected failure, so a rename counts as a change whether or not it is then
    // made to fail.
    KillAtChange();
    // One call fails and the count runs on past it: with failingRename 3, calls 1 and 2 go
    // through, 3 gives EIO, and 4 and later go through again. The renames that undo a failed
    // Commit can therefore succeed.
    if (failingRename != 0 && ++renames == failingRename) {
        errno = EIO;
        return -1;
    }
    return real(fromDir, from, toDir, to, flags);
}

QRIX_INTERPOSE int unlinkat(int dirFd, const char *name, int flags)
{
    using Function = int (*)(int, const char *, int);
    static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "unlinkat"));
    // Unlinks are counted for the kill but have no injected failure. A directory removed through
    // AT_REMOVEDIR comes this way too and counts as one change.
    KillAtChange();
    return real(dirFd, name, flags);
}

namespace {

// One version of a package: its fixture tree and configuration files.
struct Package {
    // The name in the control file, which is also the name of the record. It differs from the key
    // in the catalog: "a1" and "a2" are versions 1 and 2 of the package "aa".
    std::string name;
    std::string version;
    std::vector<pt::FixtureEntry> entries;
    // Paths without a leading slash, written as in `entries`; Deb adds the slash that dpkg
    // expects.
    std::vector<std::string> conffiles;
};

// A package of more paths than a delta of the index keeps beside its base.
std::vector<pt::FixtureEntry> BigTree()
{
    std::vector<pt::FixtureEntry> entries{pt::Dir("usr", 0755), pt::Dir("usr/share", 0755),
                                          pt::Dir("usr/share/big", 0755)};
    // With the three directories above this makes 83 paths, enough for one install to outgrow the
    // delta in the test of the indexes.
    for (int f = 0; f < 80; ++f)
        entries.push_back(pt::File("usr/share/big/f" + std::to_string(f), 0644, "big"));
    return entries;
}

const std::map<std::string, Package> &Catalog()
{
    using pt::Dir;
    using pt::File;
    // The rows are made to meet one another. From a1 to a2 the package drops etc/a-gone.conf,
    // usr/share/a/old and usr/share/common; b1 shares that last directory. ma1 and mb2 both ship
    // usr/lib/moved, which ma2 no longer has, so the file can change hands. c1 ships it too, and
    // nothing gives it up for c1.
    static const std::map<std::string, Package> catalog = {
        {"big1", {"big", "1", BigTree(), {}}},
        {"a1",
         {"aa",
          "1",
          {Dir("etc", 0755), File("etc/a.conf", 0644, "a1"), File("etc/a-gone.conf", 0644, "g1"),
           Dir("usr", 0755), Dir("usr/share", 0755), Dir("usr/share/a", 0755),
           File("usr/share/a/old", 0644, "old"), File("usr/share/a/keep", 0644, "k1"),
           Dir("usr/share/common", 0755), File("usr/share/common/a", 0644, "a")},
          {"etc/a.conf", "etc/a-gone.conf"}}},
        {"a2",
         {"aa",
          "2",
          {Dir("etc", 0755), File("etc/a.conf", 0644, "a2"), Dir("usr", 0755),
           Dir("usr/share", 0755), Dir("usr/share/a", 0755), File("usr/share/a/keep", 0644, "k2")},
          {"etc/a.conf"}}},
        {"b1",
         {"bb",
          "1",
          {Dir("usr", 0755), Dir("usr/share", 0755), Dir("usr/share/common", 0755),
           File("usr/share/common/b", 0644, "b")},
          {}}},
        {"ma1",
         {"ma",
          "1",
          {Dir("usr", 0755), Dir("usr/lib", 0755), File("usr/lib/moved", 0644, "x"),
           File("usr/lib/ma", 0644, "ma")},
          {}}},
        {"ma2",
         {"ma",
          "2",
          {Dir("usr", 0755), Dir("usr/lib", 0755), File("usr/lib/ma", 0644, "ma2")},
          {}}},
        {"mb1",
         {"mb", "1", {Dir("usr", 0755), Dir("usr/lib", 0755), File("usr/lib/mb", 0644, "mb")}, {}}},
        {"mb2",
         {"mb",
          "2",
          {Dir("usr", 0755), Dir("usr/lib", 0755), File("usr/lib/mb", 0644, "mb2"),
           File("usr/lib/moved", 0644, "y")},
          {}}},
        {"c1",
         {"cc",
          "1",
          {Dir("usr", 0755), Dir("usr/lib", 0755), File("usr/lib/moved", 0644, "c")},
          {}}},
        // Packages that would write the database's own files: a forged record of another
        // package, and the database directory made writable by everyone.
        {"forger",
         {"forger",
          "1",
          {Dir("var", 0755), Dir("var/lib", 0755), Dir("var/lib/db", 0755),
           File("var/lib/db/aa.json", 0644, "{}")},
          {}}},
        // usr/lib/moved as a directory, where ma 1 has its file.
        {"d1",
         {"dd",
          "1",
          {Dir("usr", 0755), Dir("usr/lib", 0755), Dir("usr/lib/moved", 0755),
           File("usr/lib/moved/inside", 0644, "d")},
          {}}},
        {"opener",
         {"opener", "1", {Dir("var", 0755), Dir("var/lib", 0755), Dir("var/lib/db", 0777)}, {}}},
    };
    return catalog;
}

// The paths of each package version's record, as installed from nothing.
const std::vector<std::string> kA1 = {"etc",
                                      "etc/a-gone.conf",
                                      "etc/a.conf",
                                      "usr",
                                      "usr/share",
                                      "usr/share/a",
                                      "usr/share/a/keep",
                                      "usr/share/a/old",
                                      "usr/share/common",
                                      "usr/share/common/a"};
// Lists of this kind are compared in order, so a new path has to go in at its sorted place by byte
// value: "etc/a-gone.conf" precedes "etc/a.conf" because '-' is less than '.'.
const std::vector<std::string> kA2 = {"etc",       "etc/a.conf",  "usr",
                                      "usr/share", "usr/share/a", "usr/share/a/keep"};
// Version 2 plus a configuration file of version 1 that it no longer ships. The record goes on
// listing the file, which lets a later purge find and remove it.
const std::vector<std::string> kA2Gone = {"etc",       "etc/a-gone.conf", "etc/a.conf",      "usr",
                                          "usr/share", "usr/share/a",     "usr/share/a/keep"};
const std::vector<std::string> kB1 = {"usr", "usr/share", "usr/share/common", "usr/share/common/b"};
const std::vector<std::string> kMa1 = {"usr", "usr/lib", "usr/lib/ma", "usr/lib/moved"};
const std::vector<std::string> kMa2 = {"usr", "usr/lib", "usr/lib/ma"};
const std::vector<std::string> kMb2 = {"usr", "usr/lib", "usr/lib/mb", "usr/lib/moved"};

// One step of a case: a package version installed, a package removed or purged (in the
// transaction), or a file written or deleted below the root (at once).
struct Op {
    // Install, Remove and Purge take effect on disk at the transaction's Commit, while Write and
    // Delete act when Run reaches them. A Write listed after an Install in one transaction
    // therefore still comes before that package's files are in place.
    enum What { Install, Remove, Purge, Write, Delete } what;
    // A key of the catalog for Install, a package name for Remove and Purge, a path below the root
    // for Write and Delete. So I("a1") is undone by R("aa"), not by R("a1").
    std::string arg;
    std::string data;
};
Op I(const std::string &version)
{
    return {Op::Install, version, ""};
}
Op R(const std::string &name)
{
    return {Op::Remove, name, ""};
}
Op P(const std::string &name)
{
    return {Op::Purge, name, ""};
}
Op W(const std::string &path, const std::string &data)
{
    return {Op::Write, path, data};
}
Op D(const std::string &path)
{
    return {Op::Delete, path, ""};
}

struct Expected {
    std::string state; // "installed" or "config-files"
    std::vector<std::string> paths;
};
using Records = std::map<std::string, Expected>;

class PackageTransactionTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!pt::OnPath("dpkg-deb"))
            QRIX_SKIP_OR_FAIL(
                "dpkg-deb is not installed (Debian package dpkg): no package to build");
        // dpkg-deb takes its timestamps from this variable when it is set; removing it keeps the
        // environment of the test run out of the packages.
        unsetenv("SOURCE_DATE_EPOCH");
        UseRoot("root");
    }
    // The number is global to the process. A test that stops at a failed assertion while a rename
    // is armed must not pass the failure on to the next one.
    void TearDown() override { failingRename = 0; }

    // A new root `name` beside the others, with its database open.
    void UseRoot(const std::string &name)
    {
        rootName_ = name;
        // Closed before root_ is pointed elsewhere, so that the database of the former root isn't
        // left open over the new one. On the call from SetUp there is none open yet.
        db_.Close();
        fs::create_directories(temp_ / name);
        ASSERT_TRUE(root_.Open(temp_ / name)) << Hex(QXCErrGet());
        ASSERT_TRUE(db_.Open(root_, kDb)) << Hex(QXCErrGet());
    }

    // Follows rootName_, so after UseRoot the same relative path means a file in the new root.
    std::string RootPath(const std::string &path) const { return temp_ / (rootName_ + "/" + path); }

    // The .deb of a catalog version, built once per test.
    std::string Deb(const std::string &version)
    {
        // The cache is keyed by the catalog key and holds across UseRoot, since the packages lie
        // in temp_ beside the roots and not inside one.
        const auto built = debs_.find(version);
        if (built != debs_.end())
            return built->second;
        const Package &package = Catalog().at(version);
        // Beside the root and not below it, so the build trees don't show up in a Snapshot.
        const std::string base = temp_ / ("build-" + version);
        fs::create_directories(base + "/DEBIAN");
        qrixtest::WriteFile(base + "/DEBIAN/control",
                            "Package: " + package.name + "\nVersion: " + package.version +
                                "\nArchitecture: all\nMaintainer: Test <test@example.org>\n"
                                "Description: a package of the transaction tests\n");
        pt::MakeTree(base, package.entries);
        std::string conffiles;
        // The conffiles member wants absolute paths, one to a line: "etc/a.conf" becomes
        // "/etc/a.conf" and a newline.
        for (const std::string &conffile : package.conffiles)
            conffiles += "/" + conffile + "\n";
        if (!conffiles.empty())
            qrixtest::WriteFile(base + "/DEBIAN/conffiles", conffiles);
        const std::string deb = base + ".deb";
        // --root-owner-group records root as owner and group of the entries, whichever user runs
        // the build. EXPECT is used because ASSERT can't leave a function that returns a value; if
        // the build fails, the later Open of the archive fails as well.
        EXPECT_TRUE(pt::RunCommand({"dpkg-deb", "--build", "--root-owner-group", base, deb}));
        debs_[version] = deb;
        return deb;
    }

    // Runs `op` in `transaction`: true when it succeeded.
    bool Run(InstallTransaction &transaction, const Op &op)
    {
        switch (op.what) {
        case Op::Install: {
            // The archive is gone when Run returns, well before Commit. InstallPackage must
            // therefore have taken what it needs from the archive by the time it returns.
            PackageArchive archive;
            EXPECT_TRUE(archive.Open(Deb(op.arg))) << Hex(QXCErrGet());
            return transaction.InstallPackage(db_, archive);
        }
        case Op::Remove:
            return transaction.RemovePackage(db_, op.arg, false);
        case Op::Purge:
            return transaction.RemovePackage(db_, op.arg, true);
        case Op::Write:
            fs::create_directories(fs::path(RootPath(op.arg)).parent_path());
            qrixtest::WriteFile(RootPath(op.arg), op.data);
            return true;
        case Op::Delete:
            // Gives false when there was nothing to delete, so a scenario that names a path which
            // isn't there fails at this step.
            return fs::remove(RootPath(op.arg));
        }
        return false;
    }

    // Each list of ops in a transaction of its own, committed.
    void RunAll(const std::vector<std::vector<Op>> &transactions)
    {
        for (const std::vector<Op> &ops : transactions) {
            // A new transaction for each list, destroyed before the next list begins. The
            // assertions below leave RunAll alone, not the test that called it, which goes on to
            // its own checks.
            InstallTransaction transaction(root_);
            for (const Op &op : ops)
                ASSERT_TRUE(Run(transaction, op)) << op.arg << ": " << Hex(QXCErrGet());
            ASSERT_TRUE(transaction.Commit())
                << Hex(QXCErrGet()) << " at " << transaction.GetFailedPath();
        }
    }

    // The database's records are exactly `expected`, each record's file owned by the effective
    // user with mode 0644, and each path of them owned by its record alone or shared as a
    // directory.
    void ExpectRecords(const Records &expected)
    {
        // The names come out of the map sorted, and the comparison with GetNames is one of order
        // as well as content. A record that `expected` doesn't name fails the test just as a
        // missing one does.
        std::vector<std::string> names;
        for (const auto &[name, record] : expected)
            names.push_back(name);
        EXPECT_EQ(db_.GetNames(), names);
        for (const auto &[name, want] : expected) {
            PackageRecord record;
            ASSERT_TRUE(db_.Get(name, record)) << name;
            // The record must be in one of the two states; whatever isn't Installed is read as
            // "config-files" here.
            EXPECT_EQ(record.state == PackageState::Installed ? "installed" : "config-files",
                      want.state)
                << name;
            EXPECT_EQ(pt::ManifestPaths(record.manifest), want.paths) << name;
            struct stat status = {};
            ASSERT_EQ(stat(RootPath(std::string(kDb) + "/" + name + ".json").c_str(), &status), 0);
            // The mask keeps the permission bits together with setuid, setgid and sticky, and
            // drops the file type.
            EXPECT_EQ(status.st_mode & 07777, 0644u) << name;
            EXPECT_EQ(status.st_uid, geteuid()) << name;
        }
    }

    std::vector<std::string> Owners(const std::string &path)
    {
        std::vector<std::string> names;
        EXPECT_TRUE(db_.GetOwners(path, names));
        return names;
    }

    // The records now and once the database is opened again, which reads no record (the last
    // Commit's index matches them) and answers as a fresh read of the records does.
    void ExpectRecordsAndReopened(const Records &expected)
    {
        // The first check asks the database object that took part in the Commits. The step between
        // closes it and opens it again, so the second check asks one whose state came from disk.
        ExpectRecords(expected);
        ExpectReopenedFromTheIndex();
        ExpectRecords(expected);
    }

    // The database opened again reads no record (the last Commit's indexes match them) and
    // answers as a fresh read of the records does: that of a copy of the root, whose record files
    // are other inodes.
    void ExpectReopenedFromTheIndex()
    {
        db_.Close();
        // RecordOpens is a running count, so it is compared with its value from just before Open;
        // what earlier steps read doesn't matter.
        const int opened = qrixtest::RecordOpens();
        ASSERT_TRUE(db_.Open(root_, kDb)) << Hex(QXCErrGet());
        // Checked before the first query, so that the count covers Open and nothing else.
        EXPECT_EQ(qrixtest::RecordOpens(), opened) << "Open read the records";
        const auto answers = Answers(db_);
        const fs::path copy = temp_ / "copy";
        // The test of the indexes comes here once per step, so a copy from the step before may
        // still be there and has to go.
        fs::remove_all(copy);
        // Copying gives the record files new inodes. The copied indexes name the old ones and no
        // longer match, which forces the copy's Open to read the records themselves.
        fs::copy(temp_ / rootName_, copy, fs::copy_options::recursive);
        RootDir root;
        PackageDb fresh;
        ASSERT_TRUE(root.Open(copy)) << Hex(QXCErrGet());
        ASSERT_TRUE(fresh.Open(root, kDb)) << Hex(QXCErrGet());
        // With no records there is nothing to open, so an empty database is let through.
        EXPECT_TRUE(db_.GetNames().empty() || qrixtest::RecordOpens() > opened)
            << "the copy's Open read no record";
        // Two routes to the same data: `answers` came from the indexes, these from the records. An
        // index that matched the record files but held wrong owners would show here.
        EXPECT_EQ(Answers(fresh), answers);
    }

    // Every name with the owners of each path its record lists, and of one path none lists.
    static std::map<std::string, std::vector<std::string>> Answers(const PackageDb &db)
    {
        // One map holds two kinds of keys: "name aa" with the paths of a record, and a bare path
        // such as "etc/a.conf" with its owners. The space after "name" keeps them apart for the
        // paths used here. A shared directory is written once per package that lists it, with the
        // same answer.
        std::map<std::string, std::vector<std::string>> answers;
        const auto owners = [&](const std::string &path) {
            std::vector<std::string> names;
            EXPECT_TRUE(db.GetOwners(path, names));
            return names;
        };
        for (const std::string &name : db.GetNames()) {
            PackageRecord record;
            EXPECT_TRUE(db.Get(name, record)) << name;
            answers["name " + name] = pt::ManifestPaths(record.manifest);
            for (const std::string &path : pt::ManifestPaths(record.manifest))
                answers[path] = owners(path);
        }
        // A path without an owner is asked for as well, so that a lookup that finds nothing is
        // compared too.
        answers["usr/none"] = owners("usr/none");
        return answers;
    }

    // Every entry below the root, the lock left out.
    pt::Tree Snapshot()
    {
        // The tree is keyed by paths relative to the root, so the lock appears as
        // "var/lib/db/lock".
        pt::Tree tree = pt::Scan(temp_ / rootName_);
        tree.erase(std::string(kDb) + "/lock");
        return tree;
    }

    // The first of the members to be declared and so the last to be destroyed: the database and
    // the root are released before their directory is deleted.
    qrixtest::TempDir temp_;
    std::string rootName_;
    RootDir root_;
    PackageDb db_;
    std::map<std::string, std::string> debs_;
};

// ---- Packages installed, upgraded, removed, purged ----

struct ScenarioCase {
    const char *name;
    // Each inner list is one transaction with a Commit of its own, run in order; what one leaves
    // is where the next starts.
    std::vector<std::vector<Op>> transactions;
    std::map<std::string, std::string> present; // path: content
    // Checked without following symbolic links, so a dangling link left at one of these paths
    // counts as present.
    std::vector<std::string> absent;
    // The complete set of records, not a sample: a package that should be gone is expected to be
    // gone by being left out.
    Records records;
};
QRIXTEST_PRINT_BY_NAME(ScenarioCase);

// An obsolete path goes when nothing else needs it. Upgrading a1 to a2 empties usr/share/common
// and removes it, but with bb installed the directory stays for usr/share/common/b. Configuration
// files differ: an unedited obsolete one goes with the upgrade, while an edited one stays and
// remains in the record, so a later purge still takes it. Removal leaves them in place under the
// state "config-files", together with the directories leading to them.
const ScenarioCase kScenarios[] = {
    {"Install",
     {{I("a1")}},
     {{"etc/a.conf", "a1"}, {"usr/share/a/old", "old"}, {"usr/share/common/a", "a"}},
     {},
     {{"aa", {"installed", kA1}}}},
    {"UpgradeRemovesObsoleteAndItsEmptiedDirectory",
     {{I("a1")}, {I("a2")}},
     {{"etc/a.conf", "a2"}, {"usr/share/a/keep", "k2"}},
     {"usr/share/a/old", "etc/a-gone.conf", "usr/share/common"},
     {{"aa", {"installed", kA2}}}},
    {"UpgradeKeepsDirectoryAnotherPackageShares",
     {{I("a1"), I("b1")}, {I("a2")}},
     {{"usr/share/common/b", "b"}, {"etc/a.conf", "a2"}},
     {"usr/share/common/a", "usr/share/a/old"},
     {{"aa", {"installed", kA2}}, {"bb", {"installed", kB1}}}},
    {"RemoveKeepsPresentConfigFilesAndTheirDirectories",
     {{I("a1")}, {D("etc/a-gone.conf"), R("aa")}},
     {{"etc/a.conf", "a1"}},
     {"usr", "etc/a-gone.conf"},
     {{"aa", {"config-files", {"etc", "etc/a.conf"}}}}},
    {"RemoveOfConfigFilesChangesNothing",
     {{I("a1")}, {R("aa")}, {R("aa")}},
     {{"etc/a.conf", "a1"}, {"etc/a-gone.conf", "g1"}},
     {"usr"},
     {{"aa", {"config-files", {"etc", "etc/a-gone.conf", "etc/a.conf"}}}}},
    {"PurgeRemovesEditedConfigFilesTheirNewBesideAndDirectories",
     {{I("a1")}, {W("etc/a.conf", "edited"), W("etc/a.conf.qrix-new", "n"), P("aa")}},
     {},
     {"etc", "usr"},
     {}},
    {"PurgeOfConfigFiles",
     {{I("a1"), I("b1")}, {R("aa")}, {P("aa")}},
     {{"usr/share/common/b", "b"}},
     {"etc", "usr/share/a", "usr/share/common/a"},
     {{"bb", {"installed", kB1}}}},
    {"ConfigFilesReinstalledKeepsWhatTheNewVersionDoesNotShip",
     {{I("a1")}, {R("aa")}, {I("a2")}},
     {{"etc/a.conf", "a2"}, {"etc/a-gone.conf", "g1"}, {"usr/share/a/keep", "k2"}},
     {"usr/share/a/old"},
     {{"aa", {"installed", kA2Gone}}}},
    {"EditedObsoleteConfigFileKeptByUpgrade",
     {{I("a1")}, {W("etc/a-gone.conf", "mine"), I("a2")}},
     {{"etc/a-gone.conf", "mine"}, {"etc/a.conf", "a2"}},
     {"usr/share/a/old"},
     {{"aa", {"installed", kA2Gone}}}},
    {"EditedObsoleteConfigFileRemovedByLaterPurge",
     {{I("a1")}, {W("etc/a-gone.conf", "mine"), I("a2")}, {P("aa")}},
     {},
     {"etc", "usr"},
     {}},
    {"FileMovedFromAToBWithAFirst",
     {{I("ma1"), I("mb1")}, {I("ma2"), I("mb2")}},
     {{"usr/lib/moved", "y"}, {"usr/lib/ma", "ma2"}},
     {},
     {{"ma", {"installed", kMa2}}, {"mb", {"installed", kMb2}}}},
    {"FileMovedFromAToBWithBFirst",
     {{I("ma1"), I("mb1")}, {I("mb2"), I("ma2")}},
     {{"usr/lib/moved", "y"}, {"usr/lib/ma", "ma2"}},
     {},
     {{"ma", {"installed", kMa2}}, {"mb", {"installed", kMb2}}}},
    {"ExistingUnownedFileReplaced",
     {{W("usr/lib/moved", "stray"), I("ma1")}},
     {{"usr/lib/moved", "x"}},
     {},
     {{"ma", {"installed", kMa1}}}},
    {"ManyPackagesInOneTransaction",
     {{I("a1"), I("b1"), I("ma1"), I("mb1")}, {I("a2"), P("bb"), I("ma2"), P("mb")}},
     {{"etc/a.conf", "a2"}, {"usr/lib/ma", "ma2"}},
     {"usr/share/common", "usr/lib/moved", "usr/lib/mb"},
     {{"aa", {"installed", kA2}}, {"ma", {"installed", kMa2}}}},
};

class Scenario : public PackageTransactionTest, public testing::WithParamInterface<ScenarioCase> {};

TEST_P(Scenario, LeavesTheTreeAndTheRecords)
{
    const ScenarioCase &c = GetParam();
    RunAll(c.transactions);
    for (const auto &[path, content] : c.present) {
        // A missing file is compared as an empty string, so it is reported as a mismatch without
        // an attempt to read it. The expected contents in the table are not empty, so the two
        // can't be confused.
        const bool isFile = fs::is_regular_file(RootPath(path));
        EXPECT_TRUE(isFile) << path;
        EXPECT_EQ(isFile ? qrixtest::ReadFile(RootPath(path)) : "", content) << path;
    }
    for (const std::string &path : c.absent)
        EXPECT_FALSE(fs::exists(fs::symlink_status(RootPath(path)))) << path;
    ExpectRecordsAndReopened(c.records);
    // The journal exists for the sake of an unfinished Commit; one left behind would mean that the
    // last Commit hadn't finished its work.
    EXPECT_FALSE(fs::exists(RootPath(std::string(kDb) + "/journal")));
}

INSTANTIATE_TEST_SUITE_P(PackageTransaction, Scenario, testing::ValuesIn(kScenarios),
                         qrixtest::RowName());

// ---- Conflicts ----

TEST_F(PackageTransactionTest, FileOfAnUntouchedPackageFailsCommitChangingNothing)
{
    RunAll({{I("ma1")}});
    const pt::Tree before = Snapshot();
    InstallTransaction transaction(root_);
    // A package without a conflict goes first. It must not reach the disk either when the one
    // after it makes Commit fail.
    ASSERT_TRUE(Run(transaction, I("b1"))) << Hex(QXCErrGet());
    // The call succeeds although ma owns usr/lib/moved, because a later call in the same
    // transaction could still upgrade or remove ma. The scenario that installs mb2 before ma2
    // depends on this; the question is settled at Commit.
    ASSERT_TRUE(Run(transaction, I("c1"))) << Hex(QXCErrGet());
    EXPECT_FALSE(transaction.Commit());
    EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_CONFLICT));
    EXPECT_EQ(transaction.GetFailedPath(), "usr/lib/moved");
    pt::ExpectSameTrees(Snapshot(), before);
    EXPECT_EQ(Owners("usr/lib/moved"), std::vector<std::string>{"ma"});
    ExpectRecordsAndReopened({{"ma", {"installed", kMa1}}});
}

// A directory where another package has its file takes that file away as surely as a file does.
TEST_F(PackageTransactionTest, DirectoryOverAFileOfAnotherPackageConflicts)
{
    RunAll({{I("ma1")}});
    const pt::Tree before = Snapshot();
    {
        // The block ends this transaction before the next one starts on the same root.
        InstallTransaction transaction(root_);
        ASSERT_TRUE(Run(transaction, I("d1"))) << Hex(QXCErrGet());
        EXPECT_FALSE(transaction.Commit());
        EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_CONFLICT));
        EXPECT_EQ(transaction.GetFailedPath(), "usr/lib/moved");
    }
    pt::ExpectSameTrees(Snapshot(), before);
    {
        // In one transaction, in either order.
        InstallTransaction transaction(root_);
        // Removing ma frees usr/lib/moved, and c1 then takes it. d1 wants a directory there, so
        // the clash is now between two packages of one transaction. No later call could resolve
        // it, and InstallPackage itself fails.
        ASSERT_TRUE(Run(transaction, R("ma"))) << Hex(QXCErrGet());
        ASSERT_TRUE(Run(transaction, I("c1"))) << Hex(QXCErrGet());
        EXPECT_FALSE(Run(transaction, I("d1")));
        EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_CONFLICT));
        EXPECT_EQ(transaction.GetFailedPath(), "usr/lib/moved");
    }
    // The second transaction was not committed. Its removal of ma and its staged files are dropped
    // when it is destroyed, and the tree is as it was.
    pt::ExpectSameTrees(Snapshot(), before);
    ExpectRecordsAndReopened({{"ma", {"installed", kMa1}}});
}

TEST_F(PackageTransactionTest, FileOfAnotherPackageOfTheTransactionFailsTheCall)
{
    InstallTransaction transaction(root_);
    ASSERT_TRUE(Run(transaction, I("ma1"))) << Hex(QXCErrGet());
    // Held from before the refused call, to show afterwards that none of c1's entries stayed in
    // the transaction.
    const Manifest listed = transaction.GetManifest();
    EXPECT_FALSE(Run(transaction, I("c1")));
    EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_CONFLICT));
    EXPECT_EQ(transaction.GetFailedPath(), "usr/lib/moved");
    EXPECT_EQ(pt::ManifestPaths(transaction.GetManifest()), pt::ManifestPaths(listed));
    // A refused call doesn't spoil the transaction: what was taken before it can still be
    // committed, here ma1 with its own usr/lib/moved.
    ASSERT_TRUE(transaction.Commit()) << Hex(QXCErrGet());
    EXPECT_EQ(qrixtest::ReadFile(RootPath("usr/lib/moved")), "x");
    ExpectRecordsAndReopened({{"ma", {"installed", kMa1}}});
}

// A package may list the directories on the way to the database, never the database's own
// directory or anything in it: its record of another package would be taken as that package's.
TEST_F(PackageTransactionTest, EntryOfTheDatabaseFailsTheCall)
{
    RunAll({{I("a1")}});
    const pt::Tree before = Snapshot();
    // Both packages list var and var/lib first, which is allowed, and are stopped at var/lib/db.
    // For the forger that comes before its file aa.json. The opener ships nothing inside and is
    // refused for the directory alone.
    for (const auto &[version, path] :
         {std::pair{"forger", "var/lib/db"}, {"opener", "var/lib/db"}}) {
        SCOPED_TRACE(version);
        InstallTransaction transaction(root_);
        EXPECT_FALSE(Run(transaction, I(version)));
        EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_CONFLICT));
        EXPECT_EQ(transaction.GetFailedPath(), path);
        // Not even var and var/lib, which came before the refused entry, stay behind in the
        // manifest.
        EXPECT_EQ(transaction.GetManifest().GetSize(), 0U);
    }
    pt::ExpectSameTrees(Snapshot(), before);
    ExpectRecordsAndReopened({{"aa", {"installed", kA1}}});
}

// ---- Packages sharing the directories they stage whole ----

// The time of the directories of "sa", which the later packages share.
constexpr long long kFirstTime = 1600000000;

// Packages made in memory: "sa" stages usr/, etc/ and what is below them whole; "sb" and "sc"
// share them (sb makes usr/bin and usr/share/doc/sb inside, sc enters those); the others fail
// inside the shared directories, after making entries there or at their first entry.
struct SharingPackage {
    // The name in the control file. "sb" and "sb-damaged" are both the package sb, told apart by
    // their keys in the catalog.
    std::string name;
    std::vector<qrixtest::TarEntry> data;
    // The text of the control member as it stands, with leading slashes and a newline after each
    // path, unlike the list in Package.
    std::string conffiles;
    std::string md5sums;
};

const std::map<std::string, SharingPackage> &SharingCatalog()
{
    using E = qrixtest::TarEntry;
    // Builds member names in the form "./usr", and "." for the root entry, with owner and group 0.
    // The default time is 1700000000, later than kFirstTime, so the time of a later package can be
    // told from that of "sa".
    const auto entry = [](const std::string &path, char type, const std::string &data,
                          unsigned int mode, long long mtime = 1700000000) {
        return E{path.empty() ? "." : "./" + path, type, data, mode, 0, 0, mtime, -1};
    };
    const auto dir = [&](const std::string &path, unsigned int mode = 0755,
                         long long mtime = 1700000000) {
        return entry(path, 'd', "", mode, mtime);
    };
    const auto file = [&](const std::string &path, const std::string &data) {
        return entry(path, 'f', data, 0644);
    };
    const auto link = [&](const std::string &path, const std::string &target) {
        return entry(path, 'l', target, 0777);
    };
    const auto hard = [&](const std::string &path, const std::string &target) {
        return entry(path, 'h', "./" + target, 0644);
    };
    // Each row that is meant to fail lists usr, or etc, the way "sa" does and collides further in.
    // In "file-of-both" the file fb comes before the clash, so there is something to take back; in
    // "conffile-of-both" the first file is the clash itself.
    static const std::map<std::string, SharingPackage> catalog = {
        {"sa",
         {"sa",
          {dir(""), dir("etc", 0755, kFirstTime), file("etc/sa.conf", "a"),
           dir("usr", 0755, kFirstTime), dir("usr/share", 0755, kFirstTime),
           dir("usr/share/doc", 0755, kFirstTime), file("usr/share/doc/sa", "a")},
          "/etc/sa.conf\n",
          ""}},
        // usr/share/doc given another mode: the directory keeps the one of "sa".
        {"sb",
         {"sb",
          {dir(""), dir("etc"), file("etc/sb.conf", "b"), dir("usr"), dir("usr/share"),
           dir("usr/share/doc", 0700), dir("usr/share/doc/sb"),
           file("usr/share/doc/sb/copyright", "b"), link("usr/share/doc/sb/link", "copyright"),
           hard("usr/share/doc/sb/hard", "usr/share/doc/sb/copyright"),
           file("usr/share/doc/sb-top", "b"), dir("usr/bin"), file("usr/bin/sb", "b")},
          "/etc/sb.conf\n",
          ""}},
        {"sc",
         {"sc",
          {dir(""), dir("usr"), dir("usr/share"), dir("usr/share/doc"), dir("usr/share/doc/sb"),
           file("usr/share/doc/sb/sc", "c"), dir("usr/bin"), file("usr/bin/sc", "c")},
          "",
          ""}},
        // "sb" with the wrong digest for its last entry: damaged once everything else is made.
        {"sb-damaged",
         {"sb",
          {dir(""), dir("etc"), file("etc/sb.conf", "b"), dir("usr"), dir("usr/share"),
           dir("usr/share/doc", 0700), dir("usr/share/doc/sb"),
           file("usr/share/doc/sb/copyright", "b"), link("usr/share/doc/sb/link", "copyright"),
           hard("usr/share/doc/sb/hard", "usr/share/doc/sb/copyright"),
           file("usr/share/doc/sb-top", "b"), dir("usr/bin"), file("usr/bin/sb", "b")},
          "/etc/sb.conf\n",
          "00000000000000000000000000000000  usr/bin/sb\n"}},
        {"file-of-both",
         {"fb",
          {dir(""), dir("usr"), dir("usr/share"), dir("usr/share/doc"),
           file("usr/share/doc/fb", "f"), file("usr/share/doc/sa", "f")},
          "",
          ""}},
        {"conffile-of-both",
         {"cb", {dir(""), dir("etc"), file("etc/sa.conf", "c")}, "/etc/sa.conf\n", ""}},
        {"link-of-both",
         {"lb",
          {dir(""), dir("usr"), dir("usr/share"), dir("usr/share/doc"), dir("usr/share/doc/lb"),
           link("usr/share/doc/sa", "lb")},
          "",
          ""}},
        {"dir-over-file",
         {"df",
          {dir(""), dir("usr"), dir("usr/share"), dir("usr/share/doc"), dir("usr/share/doc/sa"),
           file("usr/share/doc/sa/x", "d")},
          "",
          ""}},
        {"file-over-dir", {"fd", {dir(""), dir("usr"), file("usr/share", "f")}, "", ""}},
    };
    return catalog;
}

const std::vector<std::string> kSa = {"etc",       "etc/sa.conf",   "usr",
                                      "usr/share", "usr/share/doc", "usr/share/doc/sa"};
const std::vector<std::string> kSb = {"etc",
                                      "etc/sb.conf",
                                      "usr",
                                      "usr/bin",
                                      "usr/bin/sb",
                                      "usr/share",
                                      "usr/share/doc",
                                      "usr/share/doc/sb",
                                      "usr/share/doc/sb-top",
                                      "usr/share/doc/sb/copyright",
                                      "usr/share/doc/sb/hard",
                                      "usr/share/doc/sb/link"};
const std::vector<std::string> kSc = {
    "usr",           "usr/bin",          "usr/bin/sc",         "usr/share",
    "usr/share/doc", "usr/share/doc/sb", "usr/share/doc/sb/sc"};

struct SharingCase {
    const char *name;
    std::vector<std::string> packages; // installed in this order in one transaction
    int lastCode;                      // 0: every call succeeds; else the last one fails with it
    // Looked at when lastCode is not 0; the rows that succeed leave it blank.
    std::string failedPath;
    bool abort; // the transaction abandoned instead of committed
    std::map<std::string, std::string> present;
    std::vector<std::string> absent;
    Records records;
};
QRIXTEST_PRINT_BY_NAME(SharingCase);

// What the damaged sb would have added to the tree of "sa". usr/bin and usr/share/doc/sb are among
// them because "sa" has neither, so taking sb back must remove the directories too.
const std::vector<std::string> kSbOnly = {"etc/sb.conf", "usr/bin", "usr/share/doc/sb",
                                          "usr/share/doc/sb-top"};

// In the row where "sc" precedes the damaged "sb", sc has already made usr/bin and
// usr/share/doc/sb. They must survive the failed call with sc's files inside, so that row lists
// just the files of sb as absent instead of using kSbOnly.
const SharingCase kSharing[] = {
    {"TwoNewPackagesShareUsrEtcAndShare",
     {"sa", "sb"},
     0,
     "",
     false,
     {{"etc/sa.conf", "a"},
      {"etc/sb.conf", "b"},
      {"usr/share/doc/sa", "a"},
      {"usr/share/doc/sb/copyright", "b"},
      {"usr/share/doc/sb/hard", "b"},
      {"usr/share/doc/sb-top", "b"},
      {"usr/bin/sb", "b"}},
     {},
     {{"sa", {"installed", kSa}}, {"sb", {"installed", kSb}}}},
    {"ThreePackageChain",
     {"sa", "sb", "sc"},
     0,
     "",
     false,
     {{"usr/share/doc/sb/sc", "c"}, {"usr/bin/sc", "c"}, {"usr/bin/sb", "b"}},
     {},
     {{"sa", {"installed", kSa}}, {"sb", {"installed", kSb}}, {"sc", {"installed", kSc}}}},
    {"DamagedLaterPackageLeavesTheFirstCommittable",
     {"sa", "sb-damaged"},
     QXC_ERR_CORRUPT,
     "usr/bin/sb",
     false,
     {{"etc/sa.conf", "a"}, {"usr/share/doc/sa", "a"}},
     kSbOnly,
     {{"sa", {"installed", kSa}}}},
    {"DamagedThirdPackageLeavesTheChain",
     {"sa", "sc", "sb-damaged"},
     QXC_ERR_CORRUPT,
     "usr/bin/sb",
     false,
     {{"usr/share/doc/sb/sc", "c"}, {"usr/bin/sc", "c"}},
     {"usr/bin/sb", "usr/share/doc/sb/copyright", "etc/sb.conf", "usr/share/doc/sb-top"},
     {{"sa", {"installed", kSa}}, {"sc", {"installed", kSc}}}},
    {"FileOfBothConflicts",
     {"sa", "file-of-both"},
     QXC_ERR_CONFLICT,
     "usr/share/doc/sa",
     false,
     {{"usr/share/doc/sa", "a"}},
     {"usr/share/doc/fb"},
     {{"sa", {"installed", kSa}}}},
    {"ConffileOfBothConflicts",
     {"sa", "conffile-of-both"},
     QXC_ERR_CONFLICT,
     "etc/sa.conf",
     false,
     {{"etc/sa.conf", "a"}},
     {},
     {{"sa", {"installed", kSa}}}},
    {"LinkOverFileConflicts",
     {"sa", "link-of-both"},
     QXC_ERR_CONFLICT,
     "usr/share/doc/sa",
     false,
     {{"usr/share/doc/sa", "a"}},
     {"usr/share/doc/lb"},
     {{"sa", {"installed", kSa}}}},
    {"DirectoryOverFileConflicts",
     {"sa", "dir-over-file"},
     QXC_ERR_CONFLICT,
     "usr/share/doc/sa",
     false,
     {{"usr/share/doc/sa", "a"}},
     {},
     {{"sa", {"installed", kSa}}}},
    {"FileOverDirectoryConflicts",
     {"sa", "file-over-dir"},
     QXC_ERR_CONFLICT,
     "usr/share",
     false,
     {{"usr/share/doc/sa", "a"}},
     {},
     {{"sa", {"installed", kSa}}}},
    {"AbortRemovesAll", {"sa", "sb", "sc"}, 0, "", true, {}, {"usr", "etc"}, {}},
};

class Sharing : public PackageTransactionTest, public testing::WithParamInterface<SharingCase> {
public:
    // Writes the archive bytes directly instead of running dpkg-deb, so a package can carry an
    // md5sums member that doesn't agree with its data.
    std::string SharingDeb(const std::string &version)
    {
        const SharingPackage &package = SharingCatalog().at(version);
        const std::string path = temp_ / (version + ".deb");
        qrixtest::WriteFile(
            path,
            qrixtest::DebBytes("Package: " + package.name + "\nVersion: 1\nArchitecture: all\n",
                               package.data, "gz", package.conffiles, package.md5sums));
        return path;
    }
    // The entries directly below the root: the database's and the staging names.
    std::vector<std::string> TopNames()
    {
        // The order of a directory iteration is unspecified; the test uses the number of names and
        // not their order.
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(RootPath("")))
            names.push_back(entry.path().filename());
        return names;
    }
};

TEST_P(Sharing, StagesEachNewDirectoryOnceAndTakesBackAFailedCall)
{
    const SharingCase &c = GetParam();
    const pt::Tree before = Snapshot();
    {
        InstallTransaction transaction(root_);
        Manifest listed;
        for (std::size_t index = 0; index < c.packages.size(); ++index) {
            const bool last = index + 1 == c.packages.size();
            // Destroyed at the end of each round, so Commit runs with none of the archives open.
            PackageArchive archive;
            ASSERT_TRUE(archive.Open(SharingDeb(c.packages[index]))) << Hex(QXCErrGet());
            if (last && c.lastCode != 0) {
                // Taken just before the call that should fail and compared just after it: the
                // manifest must be back to what the earlier packages gave.
                listed = transaction.GetManifest();
                EXPECT_FALSE(transaction.InstallPackage(db_, archive));
                EXPECT_EQ(Hex(QXCErrGet()), Hex(c.lastCode));
                EXPECT_EQ(transaction.GetFailedPath(), c.failedPath);
                EXPECT_EQ(pt::ManifestPaths(transaction.GetManifest()), pt::ManifestPaths(listed));
            } else {
                ASSERT_TRUE(transaction.InstallPackage(db_, archive))
                    << c.packages[index] << ": " << Hex(QXCErrGet()) << " at "
                    << transaction.GetFailedPath();
            }
        }
        // Nothing at the destination before Commit: usr/ and etc/ are staged once each, under
        // staging names, whichever package gives them.
        EXPECT_FALSE(fs::exists(RootPath("usr")));
        EXPECT_FALSE(fs::exists(RootPath("etc")));
        // The three are var, which holds the database, and one staging name each for etc and usr.
        // The count holds in every row because each starts with "sa"; if sb staged a usr of its
        // own, there would be four.
        EXPECT_EQ(TopNames().size(), 3U);
        if (c.abort) {
            // The comparison covers the tree below the root, staging names included, so the checks
            // of paths and records after Commit are not needed here.
            transaction.Abort();
            pt::ExpectSameTrees(Snapshot(), before);
            return;
        }
        ASSERT_TRUE(transaction.Commit())
            << Hex(QXCErrGet()) << " at " << transaction.GetFailedPath();
    }
    for (const auto &[path, content] : c.present) {
        const bool isFile = fs::is_regular_file(RootPath(path));
        EXPECT_TRUE(isFile) << path;
        EXPECT_EQ(isFile ? qrixtest::ReadFile(RootPath(path)) : "", content) << path;
    }
    for (const std::string &path : c.absent)
        EXPECT_FALSE(fs::exists(fs::symlink_status(RootPath(path)))) << path;
    // A directory that the packages share keeps the attributes and the time of the first.
    for (const char *dir : {"etc", "usr", "usr/share", "usr/share/doc"}) {
        // sb and sc made entries in these directories after "sa" had staged them, and that moves a
        // directory's time to now. Finding kFirstTime means the time was set again after the last
        // of them.
        struct stat status = {};
        ASSERT_EQ(stat(RootPath(dir).c_str(), &status), 0) << dir;
        // Where sb takes part this is a real choice: it gives usr/share/doc mode 0700, and the
        // directory still has the 0755 of "sa".
        EXPECT_EQ(status.st_mode & 07777, 0755U) << dir;
        EXPECT_EQ(status.st_mtim.tv_sec, kFirstTime) << dir;
    }
    ExpectRecordsAndReopened(c.records);
    // The record of each lists the directory as its own archive gives it.
    for (const auto &[name, mode] : {std::pair{"sa", 0755U}, {"sb", 0700U}, {"sc", 0755U}}) {
        PackageRecord record;
        // A row without this package skips it; the count comes first, so the database isn't asked
        // for a record that should not exist.
        if (c.records.count(name) == 0 || !db_.Get(name, record))
            continue;
        const QRIX::PkgUtils::ManifestEntry *doc = record.manifest.Find("usr/share/doc");
        ASSERT_NE(doc, nullptr) << name;
        // For sb the record says 0700 although the directory on disk has 0755: the record keeps
        // what the archive said, not the outcome of sharing.
        EXPECT_EQ(doc->attrs.mode, mode) << name;
    }
    EXPECT_FALSE(fs::exists(RootPath(std::string(kDb) + "/journal")));
}

INSTANTIATE_TEST_SUITE_P(PackageTransaction, Sharing, testing::ValuesIn(kSharing),
                         qrixtest::RowName());

// ---- Misuse ----

struct MisuseCase {
    const char *name;
    // Prepares `transaction` (and may close `db`) before the failing call, `Fails`, which
    // returns its result.
    void (*prepare)(PackageTransactionTest &test, InstallTransaction &transaction, PackageDb &db,
                    PackageDb &other);
    // Plain function pointers, to which the lambdas of the table convert because they capture
    // nothing. Whatever they need, the fixture included, comes in as an argument.
    bool (*call)(PackageTransactionTest &test, InstallTransaction &transaction, PackageDb &db,
                 PackageDb &other);
    int code;
};
QRIXTEST_PRINT_BY_NAME(MisuseCase);

// The members are public because the lambdas in the table stand outside the class and can't reach
// the protected ones of the base. Their static_cast to this class holds because the test body
// passes its own object.
class Misuse : public PackageTransactionTest, public testing::WithParamInterface<MisuseCase> {
public:
    // Takes the database as an argument, unlike Run, which uses db_; some rows have to offer the
    // transaction a different one.
    bool Install(InstallTransaction &transaction, PackageDb &db, const std::string &version)
    {
        PackageArchive archive;
        EXPECT_TRUE(archive.Open(Deb(version))) << Hex(QXCErrGet());
        return transaction.InstallPackage(db, archive);
    }
    // A package whose control file gives `control`, which no record may hold.
    std::string BadDeb(const std::string &control)
    {
        const std::string path = temp_ / "bad.deb";
        qrixtest::WriteFile(path, qrixtest::DebBytes(control, {}));
        return path;
    }
    RootDir &Root() { return root_; }
    std::string Elsewhere() const { return temp_ / "elsewhere"; }
};

// For rows whose call fails with no preparation. The test calls `prepare` without testing it for
// null, so a row has to name a function.
void Nothing(PackageTransactionTest &, InstallTransaction &, PackageDb &, PackageDb &) {}

const MisuseCase kMisuses[] = {
    {"NamedTwice",
     [](PackageTransactionTest &test, InstallTransaction &t, PackageDb &db, PackageDb &) {
         // The catalog key a1 is the package aa, so the purge of "aa" that follows names the same
         // package a second time in one transaction.
         ASSERT_TRUE(static_cast<Misuse &>(test).Install(t, db, "a1")) << Hex(QXCErrGet());
     },
     [](PackageTransactionTest &, InstallTransaction &t, PackageDb &db, PackageDb &) {
         return t.RemovePackage(db, "aa", true);
     },
     QXC_ERR_EXISTS},
    {"SecondDatabase",
     [](PackageTransactionTest &test, InstallTransaction &t, PackageDb &db, PackageDb &other) {
         ASSERT_TRUE(static_cast<Misuse &>(test).Install(t, db, "a1")) << Hex(QXCErrGet());
         // In the same root but at another path: the transaction is already bound to `db` through
         // its first package and can't take a second database.
         ASSERT_TRUE(other.Open(static_cast<Misuse &>(test).Root(), "var/lib/other"));
     },
     [](PackageTransactionTest &test, InstallTransaction &t, PackageDb &, PackageDb &other) {
         return static_cast<Misuse &>(test).Install(t, other, "b1");
     },
     QXC_ERR_INVALID_ARG},
    {"DatabaseOfAnotherRoot",
     [](PackageTransactionTest &test, InstallTransaction &, PackageDb &, PackageDb &other) {
         const std::string elsewhere = static_cast<Misuse &>(test).Elsewhere();
         fs::create_directories(elsewhere);
         // Local to this lambda, so it is destroyed when the preparation ends, while `other` stays
         // open until the test closes it.
         RootDir root;
         ASSERT_TRUE(root.Open(elsewhere)) << Hex(QXCErrGet());
         ASSERT_TRUE(other.Open(root, kDb)) << Hex(QXCErrGet());
     },
     [](PackageTransactionTest &test, InstallTransaction &t, PackageDb &, PackageDb &other) {
         return static_cast<Misuse &>(test).Install(t, other, "a1");
     },
     QXC_ERR_INVALID_ARG},
    {"AddCallsWithoutTheJournal",
     [](PackageTransactionTest &, InstallTransaction &t, PackageDb &, PackageDb &) {
         // The transaction now has an entry of its own without the database's journal having been
         // set, and the package call that follows is refused.
         ASSERT_TRUE(t.AddDirs("opt", {}));
     },
     [](PackageTransactionTest &test, InstallTransaction &t, PackageDb &db, PackageDb &) {
         return static_cast<Misuse &>(test).Install(t, db, "a1");
     },
     QXC_ERR_INVALID_ARG},
    {"AnotherJournal",
     [](PackageTransactionTest &, InstallTransaction &t, PackageDb &, PackageDb &) {
         // aa isn't installed either, yet the expected code is not QXC_ERR_NOT_FOUND as in
         // RemoveUnknown: the wrong journal is noticed before the name is looked up.
         ASSERT_TRUE(t.SetJournal("journal")) << Hex(QXCErrGet());
     },
     [](PackageTransactionTest &, InstallTransaction &t, PackageDb &db, PackageDb &) {
         return t.RemovePackage(db, "aa", false);
     },
     QXC_ERR_INVALID_ARG},
    {"DatabaseNotOpen",
     [](PackageTransactionTest &, InstallTransaction &, PackageDb &db, PackageDb &) { db.Close(); },
     [](PackageTransactionTest &test, InstallTransaction &t, PackageDb &db, PackageDb &) {
         return static_cast<Misuse &>(test).Install(t, db, "a1");
     },
     QXC_ERR_INVALID_ARG},
    {"DatabaseOpenedAgainBeforeCommit",
     [](PackageTransactionTest &test, InstallTransaction &t, PackageDb &db, PackageDb &) {
         ASSERT_TRUE(static_cast<Misuse &>(test).Install(t, db, "a1")) << Hex(QXCErrGet());
         // The object and the path are the same as before, but the transaction was prepared
         // against the earlier opening. The records could have changed in between, so Commit
         // refuses.
         db.Close();
         ASSERT_TRUE(db.Open(static_cast<Misuse &>(test).Root(), kDb)) << Hex(QXCErrGet());
     },
     [](PackageTransactionTest &, InstallTransaction &t, PackageDb &, PackageDb &) {
         return t.Commit();
     },
     QXC_ERR_INVALID_ARG},
    {"RemoveUnknown", Nothing,
     [](PackageTransactionTest &, InstallTransaction &t, PackageDb &db, PackageDb &) {
         return t.RemovePackage(db, "aa", false);
     },
     QXC_ERR_NOT_FOUND},
    {"NoPackageName", Nothing,
     [](PackageTransactionTest &test, InstallTransaction &t, PackageDb &db, PackageDb &) {
         PackageArchive archive;
         // Capitals and underscores are not allowed in the name of a Debian package. The archive
         // still opens; the refusal comes from InstallPackage, which would have to make a record
         // under that name.
         EXPECT_TRUE(archive.Open(static_cast<Misuse &>(test).BadDeb("Package: Bad_Name\n"
                                                                     "Version: 1\n")))
             << Hex(QXCErrGet());
         return t.InstallPackage(db, archive);
     },
     QXC_ERR_CORRUPT},
    {"NoVersionARecordMayHold", Nothing,
     [](PackageTransactionTest &test, InstallTransaction &t, PackageDb &db, PackageDb &) {
         PackageArchive archive;
         EXPECT_TRUE(archive.Open(static_cast<Misuse &>(test).BadDeb("Package: aa\n"
                                                                     "Version: 1.0 beta\n")))
             << Hex(QXCErrGet());
         return t.InstallPackage(db, archive);
     },
     QXC_ERR_CORRUPT},
};

TEST_P(Misuse, FailsWithItsCodeAndRecordsNothing)
{
    const MisuseCase &c = GetParam();
    // Declared outside the block so that it outlives the transaction, which may have been given
    // it.
    PackageDb other;
    {
        InstallTransaction transaction(root_);
        c.prepare(*this, transaction, db_, other);
        EXPECT_FALSE(c.call(*this, transaction, db_, other));
        // Read straight after the failing call and before the transaction is destroyed, so that
        // nothing else can replace the code.
        EXPECT_EQ(Hex(QXCErrGet()), Hex(c.code));
    }
    other.Close();
    db_.Close();
    // Closing and opening again shows what is on disk, not what the object still had in memory.
    ASSERT_TRUE(db_.Open(root_, kDb)) << Hex(QXCErrGet());
    EXPECT_TRUE(db_.GetNames().empty());
    EXPECT_FALSE(fs::exists(RootPath("etc")));
}

INSTANTIATE_TEST_SUITE_P(PackageTransaction, Misuse, testing::ValuesIn(kMisuses),
                         qrixtest::RowName());

// ---- A failed Commit ----

// Each of the first renames of a Commit of several packages fails in turn: every package, record
// and query stays as it was.
TEST_F(PackageTransactionTest, FailedCommitLeavesEveryPackageAndRecordOld)
{
    RunAll({{I("a1"), I("b1"), I("mb1")}});
    const pt::Tree before = Snapshot();
    const Records old = {{"aa", {"installed", kA1}},
                         {"bb", {"installed", kB1}},
                         {"mb", {"installed", {"usr", "usr/lib", "usr/lib/mb"}}}};
    // Every round starts from the state that the round before was shown to have restored, so one
    // setup serves all three. The Commit has to make at least six renames for the last round to
    // fail.
    for (const int nth : {1, 3, 6}) {
        InstallTransaction transaction(root_);
        // One change of each kind: an upgrade, a purge, a new package and a removal, so that
        // undoing them means both putting files back and taking new ones away.
        for (const Op &op : {I("a2"), P("bb"), I("ma1"), R("mb")})
            ASSERT_TRUE(Run(transaction, op)) << op.arg << ": " << Hex(QXCErrGet());
        // Zeroed after the packages are staged and right before arming, so the count starts at the
        // first rename of Commit and carries nothing over from the last round.
        renames = 0;
        failingRename = nth;
        EXPECT_FALSE(transaction.Commit()) << nth;
        failingRename = 0;
        EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_REPLACE)) << nth;
        pt::ExpectSameTrees(Snapshot(), before);
        // Asked of the same open database, whose answers must not have moved ahead to the new
        // owners: the purge of bb and the install of ma1 both failed.
        EXPECT_EQ(Owners("usr/share/common/b"), std::vector<std::string>{"bb"});
        EXPECT_TRUE(Owners("usr/lib/moved").empty());
        ExpectRecords(old);
    }
    // The checks in the loop used the object that lived through the failures; this one shows that
    // the files on disk tell the same.
    db_.Close();
    ASSERT_TRUE(db_.Open(root_, kDb)) << Hex(QXCErrGet());
    ExpectRecords(old);
}

// ---- Progress ----

struct Reports {
    std::vector<QRIX::PkgUtils::Progress> seen;
};

void Note(const QRIX::PkgUtils::Progress &progress, void *context)
{
    // The context is the pointer given to SetProgress. It must stay valid for as long as the
    // transaction reports, which is why the test declares `reports` before the transaction.
    static_cast<Reports *>(context)->seen.push_back(progress);
}

// A purge of every entry of "aa" 1 (ten, all present): its last report counts ten entries
// staged, and Commit's totals count them as removals.
TEST_F(PackageTransactionTest, RemovePackageReportsItsRemovals)
{
    RunAll({{I("a1")}});
    Reports reports;
    InstallTransaction transaction(root_);
    transaction.SetProgress(Note, &reports);
    ASSERT_TRUE(transaction.RemovePackage(db_, "aa", true)) << Hex(QXCErrGet());
    ASSERT_FALSE(reports.seen.empty());
    EXPECT_EQ(reports.seen.back().phase, QRIX::PkgUtils::Progress::Phase::Stage);
    // The ten are five directories (etc, usr, usr/share, usr/share/a, usr/share/common) and five
    // files.
    EXPECT_EQ(reports.seen.back().entries, kA1.size());
    EXPECT_EQ(reports.seen.back().totalEntries, kA1.size());
    // Emptied so that the last report seen below is one of Commit and not left over from staging.
    reports.seen.clear();
    ASSERT_TRUE(transaction.Commit()) << Hex(QXCErrGet());
    ASSERT_FALSE(reports.seen.empty());
    EXPECT_EQ(reports.seen.back().phase, QRIX::PkgUtils::Progress::Phase::Commit);
    EXPECT_EQ(reports.seen.back().entries, kA1.size());
    EXPECT_EQ(reports.seen.back().totalEntries, kA1.size());
}

// ---- The indexes ----

// Small Commits write the delta of the index alone; one that makes the delta list more than a
// few dozen owners (and an eighth of the base's) writes a new base and an empty delta. Each
// leaves indexes that the next Open takes, answering as a fresh read of the records.
TEST_F(PackageTransactionTest, CommitsWriteTheDeltaAndANewBaseWhenItHasGrown)
{
    struct Step {
        std::vector<Op> ops;
        // Whether the Commit of this step replaces the base of the index.
        bool newBase;
    };
    // By paths listed, a1 brings 10 and b1 brings 4, which the delta can hold. big1 adds 83 and
    // forces a new base, against which the few changes of the later steps are small again.
    const Step steps[] = {{{I("a1")}, false},  {{I("b1")}, false}, {{I("big1")}, true},
                          {{I("ma1")}, false}, {{R("bb")}, false}, {{P("aa"), I("mb1")}, false}};
    const std::string index = RootPath(std::string(kDb) + "/index");
    const std::string delta = RootPath(std::string(kDb) + "/index.delta");
    for (const Step &step : steps) {
        SCOPED_TRACE(step.ops.front().arg);
        struct stat before = {};
        // Succeeds in the first round too, before a package was installed, because opening the
        // database in SetUp has already left an index.
        ASSERT_EQ(stat(index.c_str(), &before), 0);
        RunAll({step.ops});
        struct stat after = {};
        ASSERT_EQ(stat(index.c_str(), &after), 0);
        // A base written anew is another file and has another inode, while one left alone keeps
        // its own. Comparing times instead could miss a rewrite that falls within the clock's
        // resolution.
        EXPECT_EQ(after.st_ino != before.st_ino, step.newBase);
        ASSERT_EQ(stat(delta.c_str(), &after), 0);
        EXPECT_EQ(after.st_size <= 40, step.newBase) << after.st_size; // a header alone
        // Leaves db_ opened from the indexes just written, so the next step's Commit builds on
        // what was read from disk and not on what the last one had in memory.
        ExpectReopenedFromTheIndex();
    }
    // bb had no configuration files, so its plain removal left no record behind; aa had two and
    // needed the purge.
    EXPECT_EQ(db_.GetNames(), (std::vector<std::string>{"big", "ma", "mb"}));
}

// ---- Killed ----

// `tree` with the times of the records left out: written by different runs, they differ. So
// do the indexes' contents, which name the records' inodes and times (that Open takes them is
// checked instead).
pt::Tree WithoutRecordTimes(pt::Tree tree)
{
    for (auto &[path, seen] : tree) {
        // rfind with position 0 can match at the start alone, so this asks whether the path begins
        // with the database directory and a slash.
        if (path.rfind(std::string(kDb) + "/", 0) == 0) {
            seen.mtime = 0;
            seen.nsec = 0;
        }
        // The prefix takes in both index and index.delta. A fixed text replaces their contents and
        // the entries stay, so a missing index still makes two trees differ.
        if (path.rfind(std::string(kDb) + "/index", 0) == 0)
            seen.data = "an index";
    }
    return tree;
}

// The Commit of an upgrade, a purge and an install is killed at each of its renames and unlinks
// in turn (putting entries in place, then dropping the old ones), in a
// child, each time below a root of its own; PackageDb::Open then leaves the tree and the records
// all as before or all as the Commit that ran to its end left them.
TEST_F(PackageTransactionTest, KilledCommitRecoversAllOldOrAllNew)
{
    const std::vector<Op> change = {I("a2"), P("bb"), I("ma1")};
    const Records oldRecords = {{"aa", {"installed", kA1}}, {"bb", {"installed", kB1}}};
    const Records newRecords = {{"aa", {"installed", kA2}}, {"ma", {"installed", kMa1}}};
    // Built here, the packages are in the cache that each child inherits through fork. A child
    // would otherwise have to run dpkg-deb, and what it built would be unknown to the parent's
    // cache. The purge has no package of its own, so it asks for a1, which the setup of each root
    // needs anyway.
    for (const Op &op : change)
        Deb(op.what == Op::Install ? op.arg : "a1"); // built before the children fork
    std::vector<pt::Tree> killedNew;                 // recovered forward
    // Stays empty until a child gets through Commit, and that ends the loop.
    pt::Tree completed;
    int kills = 0;
    // nth grows until it is larger than the number of changes a Commit makes. If there were 12,
    // rounds 1 to 12 would kill and round 13 would run to its end. The bound of 100 keeps the loop
    // finite should no Commit finish.
    for (int nth = 1; nth < 100 && completed.empty(); ++nth) {
        // A new root for each round, because the one before may have been recovered forward and
        // then no longer holds the old packages.
        UseRoot("root" + std::to_string(nth));
        RunAll({{I("a1"), I("b1")}});
        const pt::Tree before = Snapshot();
        // Closed before the fork, so the child opens the database for itself and the parent holds
        // nothing of it while the child works.
        db_.Close();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Results are gathered in a flag because a failed ASSERT would return from the test
            // body and let the child carry on as a second test runner.
            bool ok = db_.Open(root_, kDb);
            InstallTransaction transaction(root_);
            for (const Op &op : change)
                ok = ok && Run(transaction, op);
            // Counting starts after staging, so nth numbers the changes of Commit and not those
            // made while the packages were prepared.
            changes = 0;
            killingChange = nth;
            // _exit leaves without running destructors or exit handlers or flushing buffers copied
            // from the parent, so the child adds nothing to the test's output. Status 0 means that
            // staging and Commit both succeeded.
            _exit(ok && transaction.Commit() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The child counted in its own copy of the memory, so this number covers the parent alone.
        const int opened = qrixtest::RecordOpens();
        // Recovery happens in this Open, which finds whatever the killed Commit left and takes it
        // back or finishes it.
        ASSERT_TRUE(db_.Open(root_, kDb)) << Hex(QXCErrGet()) << " after change " << nth;
        EXPECT_EQ(qrixtest::RecordOpens(), opened) << "the index left does not match, " << nth;
        EXPECT_FALSE(fs::exists(RootPath(std::string(kDb) + "/journal"))) << nth;
        if (WIFEXITED(status)) {
            // A child that failed while staging would also exit by itself. The status tells that
            // from a finished Commit, whose tree is then the measure for the others.
            ASSERT_EQ(WEXITSTATUS(status), 0) << nth;
            completed = WithoutRecordTimes(Snapshot());
            ExpectRecords(newRecords);
        } else {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << nth;
            ++kills;
            // The names alone tell the two outcomes apart: aa and bb before, aa and ma after. A
            // mixture would be taken as new here and then fail in ExpectRecords.
            const bool isOld = db_.GetNames() == std::vector<std::string>{"aa", "bb"};
            ExpectRecords(isOld ? oldRecords : newRecords);
            // A tree that was taken back is compared in full, record times included, since its
            // record files should be the old ones. One that was finished has newly written records
            // and must wait for `completed`, which is not known until the last round.
            if (isOld)
                pt::ExpectSameTrees(Snapshot(), before);
            else
                killedNew.push_back(WithoutRecordTimes(Snapshot()));
        }
    }
    ASSERT_FALSE(completed.empty()) << "no Commit ran to its end";
    // Guards against a test that passes without testing: if the interposed calls were not reached,
    // the first child would finish and no recovery would be tried.
    EXPECT_GT(kills, 2);
    EXPECT_FALSE(killedNew.empty()) << "no kill after the point of no return";
    for (const pt::Tree &tree : killedNew)
        pt::ExpectSameTrees(tree, completed);
}

} // namespace
