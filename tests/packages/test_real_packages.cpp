// Real Debian packages through the package database: seven of them (programs, libraries, a
// set-user-ID program, configuration files) installed in one transaction, one upgraded to a
// repacked next version, then all removed in one transaction and all purged in another, after
// which the root holds nothing but the database's directory. The packages are fetched once with
// "apt-get download" into the build tree (a skip where that cannot be done, a failure under
// CI=true).
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/package_archive.h>
#include <qrix/pkgutils/package_db.h>
#include <qrix/platform/core.h>

#include "error_code.h"
#include "package_support.h"
#include "skip_or_fail.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using packagetest::ExpectSameTrees;
using packagetest::RunCommand;
using packagetest::Scan;
using packagetest::Tree;
using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::PackageArchive;
using QRIX::PkgUtils::PackageDb;
using QRIX::PkgUtils::PackageRecord;
using QRIX::PkgUtils::PackageState;
using QRIX::PkgUtils::RootDir;
using qrixtest::Hex;
namespace fs = std::filesystem;

constexpr const char *kDb = "var/lib/qrix/packages";
// Of Debian 12, small: a program with its libraries, one with configuration files in /etc, a
// set-user-ID one with many, and plain ones.
const std::vector<std::string> kPackages = {"jq",        "libjq1", "libonig5", "tree",
                                            "logrotate", "nano",   "sudo"};

// Runs `argv` in `dir`; true when it exits with 0.
bool RunIn(const std::string &dir, const std::vector<std::string> &argv)
{
    const pid_t child = fork();
    if (child == 0) {
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        if (chdir(dir.c_str()) == 0)
            execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The package file of `name` in `dir` ("name_VERSION_ARCH.deb"), or "".
std::string FindDeb(const std::string &dir, const std::string &name)
{
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(dir, error)) {
        const std::string file = entry.path().filename().string();
        if (file.rfind(name + "_", 0) == 0 && entry.path().extension() == ".deb")
            return entry.path().string();
    }
    return "";
}

// The tree below `root` without the database's directory and the directories on its way that
// no package gives.
Tree WithoutDb(Tree tree, const Tree &packages)
{
    for (auto it = tree.begin(); it != tree.end();) {
        const bool ofDb =
            it->first.rfind("var/lib/qrix", 0) == 0 ||
            ((it->first == "var" || it->first == "var/lib") && packages.count(it->first) == 0);
        it = ofDb ? tree.erase(it) : std::next(it);
    }
    return tree;
}

class RealPackages : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::string dir = QRIX_REAL_DEBS_DIR;
        fs::create_directories(dir);
        std::vector<std::string> missing = {"apt-get", "download", "-q"};
        for (const std::string &name : kPackages) {
            if (FindDeb(dir, name).empty())
                missing.push_back(name);
        }
        // Without package lists (a machine that never ran apt-get update) the first try fails.
        if (missing.size() > 3 && !RunIn(dir, missing) && RunIn(dir, {"apt-get", "update", "-qq"}))
            RunIn(dir, missing);
    }

    void SetUp() override
    {
        if (!packagetest::OnPath("dpkg-deb"))
            QRIX_SKIP_OR_FAIL("dpkg-deb is not installed (Debian package dpkg)");
        for (const std::string &name : kPackages) {
            debs_.push_back(FindDeb(QRIX_REAL_DEBS_DIR, name));
            if (debs_.back().empty())
                QRIX_SKIP_OR_FAIL("apt-get download " + name + " failed: no package to install");
        }
        unsetenv("SOURCE_DATE_EPOCH"); // dpkg-deb --build would clamp every time to it
        fs::create_directories(temp_ / "root");
        ASSERT_TRUE(root_.Open(temp_ / "root")) << Hex(QXCErrGet());
    }

    // One transaction of `db`: `install` each package file, `remove` each name, committed.
    void Commit(const std::vector<std::string> &install, const std::vector<std::string> &remove,
                bool purge)
    {
        PackageDb db;
        ASSERT_TRUE(db.Open(root_, kDb)) << Hex(QXCErrGet());
        InstallTransaction transaction(root_);
        std::vector<std::unique_ptr<PackageArchive>> archives;
        for (const std::string &deb : install) {
            archives.push_back(std::make_unique<PackageArchive>());
            ASSERT_TRUE(archives.back()->Open(deb)) << deb << ": " << Hex(QXCErrGet());
            ASSERT_TRUE(transaction.InstallPackage(db, *archives.back()))
                << deb << ": " << Hex(QXCErrGet()) << " at " << transaction.GetFailedPath();
        }
        for (const std::string &name : remove) {
            ASSERT_TRUE(transaction.RemovePackage(db, name, purge))
                << name << ": " << Hex(QXCErrGet()) << " at " << transaction.GetFailedPath();
        }
        ASSERT_TRUE(transaction.Commit(Durability::Sync))
            << Hex(QXCErrGet()) << " at " << transaction.GetFailedPath();
    }

    // "dpkg-deb -x" of each of `debs` into one new directory `name`; its tree.
    Tree Extract(const std::vector<std::string> &debs, const std::string &name)
    {
        const std::string dir = temp_ / name;
        for (const std::string &deb : debs)
            EXPECT_TRUE(RunCommand({"dpkg-deb", "-x", deb, dir})) << deb;
        return Scan(dir);
    }

    // nano's next version: the same package with another version, one file changed, one gone,
    // one added, its configuration file changed.
    std::string RepackNano()
    {
        const std::string dir = temp_ / "nano-next";
        EXPECT_TRUE(RunCommand({"dpkg-deb", "-R", debs_[5], dir}));
        const std::string control = qrixtest::ReadFile(dir + "/DEBIAN/control");
        const std::size_t version = control.find("\nVersion: ");
        const std::size_t end = control.find('\n', version + 1);
        EXPECT_NE(version, std::string::npos);
        qrixtest::WriteFile(dir + "/DEBIAN/control",
                            control.substr(0, end) + "+next" + control.substr(end));
        fs::remove(dir + "/DEBIAN/md5sums"); // dpkg-deb writes none; the archive's own is checked
        qrixtest::WriteFile(dir + "/etc/nanorc", "# the next version's settings\n");
        qrixtest::WriteFile(dir + "/usr/share/nano/added.nanorc", "syntax added\n");
        qrixtest::WriteFile(dir + "/usr/share/nano/sh.nanorc", "syntax sh, changed\n");
        EXPECT_TRUE(fs::remove(dir + "/usr/share/nano/c.nanorc"));
        const std::string deb = temp_ / "nano-next.deb";
        EXPECT_TRUE(RunCommand({"dpkg-deb", "--build", "--root-owner-group", dir, deb}));
        return deb;
    }

    qrixtest::TempDir temp_;
    RootDir root_;
    std::vector<std::string> debs_; // in the order of kPackages
};

TEST_F(RealPackages, InstalledTogetherUpgradedRemovedAndPurgedLeaveOnlyTheDatabase)
{
    Commit(debs_, {}, false);
    ASSERT_FALSE(HasFailure());
    const Tree all = Extract(debs_, "all");
    ExpectSameTrees(WithoutDb(Scan(temp_ / "root"), all), all);
    {
        PackageDb db;
        ASSERT_TRUE(db.Open(root_, kDb)) << Hex(QXCErrGet());
        EXPECT_EQ(db.GetNames(), (std::vector<std::string>{"jq", "libjq1", "libonig5", "logrotate",
                                                           "nano", "sudo", "tree"}));
        for (std::size_t i = 0; i < kPackages.size(); ++i) {
            PackageArchive archive;
            ASSERT_TRUE(archive.Open(debs_[i]));
            PackageRecord record;
            ASSERT_TRUE(db.Get(kPackages[i], record)) << kPackages[i];
            EXPECT_EQ(record.version, archive.GetField("Version"));
            EXPECT_EQ(record.state, PackageState::Installed);
            std::vector<std::string> changed;
            EXPECT_TRUE(VerifyManifest(root_, record.manifest, changed));
            EXPECT_EQ(changed, std::vector<std::string>{}) << kPackages[i];
        }
        std::vector<std::string> owners;
        ASSERT_TRUE(db.GetOwners("usr/bin/sudo", owners));
        EXPECT_EQ(owners, std::vector<std::string>{"sudo"});
        ASSERT_TRUE(db.GetOwners("usr", owners));
        EXPECT_EQ(owners.size(), kPackages.size()) << "every package lists usr";
    }

    // The upgrade leaves what the other six and nano's next version extract.
    const std::string next = RepackNano();
    Commit({next}, {}, false);
    ASSERT_FALSE(HasFailure());
    std::vector<std::string> upgraded = debs_;
    upgraded[5] = next;
    const Tree afterUpgrade = Extract(upgraded, "upgraded");
    ExpectSameTrees(WithoutDb(Scan(temp_ / "root"), afterUpgrade), afterUpgrade);

    // Removed: the configuration files stay, with the directories on their way.
    Commit({}, kPackages, false);
    ASSERT_FALSE(HasFailure());
    std::set<std::string> left;
    for (const auto &[path, seen] : WithoutDb(Scan(temp_ / "root"), {})) {
        (void)seen;
        left.insert(path);
    }
    for (const char *conffile : {"etc/nanorc", "etc/logrotate.conf", "etc/sudoers"})
        EXPECT_EQ(left.count(conffile), 1U) << conffile;
    EXPECT_EQ(left.count("usr"), 0U);
    std::vector<std::string> keptRecords;
    {
        PackageDb db;
        ASSERT_TRUE(db.Open(root_, kDb)) << Hex(QXCErrGet());
        keptRecords = db.GetNames();
        for (const std::string &name : keptRecords) {
            PackageRecord record;
            ASSERT_TRUE(db.Get(name, record));
            EXPECT_EQ(record.state, PackageState::ConfigFiles) << name;
        }
    }
    EXPECT_EQ(keptRecords, (std::vector<std::string>{"logrotate", "nano", "sudo"}));

    Commit({}, keptRecords, true);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(WithoutDb(Scan(temp_ / "root"), {}), Tree{});
    PackageDb db;
    ASSERT_TRUE(db.Open(root_, kDb)) << Hex(QXCErrGet());
    EXPECT_EQ(db.GetNames(), std::vector<std::string>{});
}

} // namespace
