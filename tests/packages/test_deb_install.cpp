// Real packages: each fixture tree is built into a .deb with dpkg-deb, unpacked with "dpkg-deb -x"
// as the reference, and the same package installed into an empty root by each route: its
// unpacked tree with AddTree, and the .deb itself with AddArchive. The root must then be the
// reference, entry by entry: type, mode with set-ID bits, owner, size, content, link target, time
// of files and links, hard-link groups. An upgrade to a second version (AddObsolete of the first
// version's stored manifest) must leave exactly a fresh extraction of that version, nothing of the
// first.
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/manifest.h>
#include <qrix/pkgutils/package_archive.h>
#include <qrix/pkgutils/root_dir.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "error_code.h"
#include "package_support.h"
#include "skip_or_fail.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <vector>

namespace {

using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::Manifest;
using QRIX::PkgUtils::PackageArchive;
using QRIX::PkgUtils::RootDir;
using QRIX::PkgUtils::VerifyManifest;
using qrixtest::Hex;
using namespace packagetest;

// Times in the past, whole seconds as an archive keeps them.
constexpr long long kJan2001 = 978307200;
constexpr long long kJul2010 = 1278000000;
constexpr long long kMar2019 = 1552000000;

// One version of a package: its name and version for the control file, whether dpkg-deb records
// every entry as root's (--root-owner-group) or with the owners of the fixture tree, and the
// configuration files that its `conffiles` lists (manifest form).
struct Package {
    std::string name;
    std::string version;
    bool rootOwnerGroup;
    std::vector<FixtureEntry> entries;
    std::vector<std::string> conffiles = {};
};

// How a package reaches the root: its tree unpacked by "dpkg-deb -x" through AddTree (and
// AddConfigFile), or the .deb itself through AddArchive.
enum class Route { Tree, Archive };

std::string RouteName(Route route)
{
    return route == Route::Tree ? "tree" : "archive";
}

// The manifest as a package manager stores it and reads it back for the next upgrade.
Manifest StoredAndRead(const Manifest &manifest)
{
    Json::StreamWriterBuilder writer;
    writer["emitUTF8"] = true;
    const std::string text = Json::writeString(writer, manifest.ToJson());
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value json;
    std::string errors;
    Manifest read;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &json, &errors)) << errors;
    EXPECT_TRUE(read.FromJson(json)) << Hex(QXCErrGet());
    return read;
}

// The directories of the tree `source` whose time below `root` differs, each with both times:
// seconds and nanoseconds of an unpacked tree; with `built`, the whole seconds that the package
// built from `source` keeps (its control directory DEBIAN left out).
std::vector<std::string> DirTimesDiffering(const std::string &root, const std::string &source,
                                           bool built = false)
{
    std::vector<std::string> differing;
    for (const auto &[path, seen] : Scan(source)) {
        struct stat wanted = {};
        struct stat found = {};
        if (!S_ISDIR(seen.mode) || lstat((source + "/" + path).c_str(), &wanted) != 0 ||
            (built && (path == "DEBIAN" || path.rfind("DEBIAN/", 0) == 0)))
            continue;
        const long wantedNsec = built ? 0 : wanted.st_mtim.tv_nsec;
        if (lstat((root + "/" + path).c_str(), &found) != 0 ||
            found.st_mtim.tv_sec != wanted.st_mtim.tv_sec || found.st_mtim.tv_nsec != wantedNsec)
            differing.push_back(path + ": " + std::to_string(found.st_mtim.tv_sec) + ", not " +
                                std::to_string(wanted.st_mtim.tv_sec));
    }
    return differing;
}

// ---- The fixture ----

class DebInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!OnPath("dpkg-deb"))
            QRIX_SKIP_OR_FAIL(
                "dpkg-deb is not installed (Debian package dpkg): no package to build");
        // dpkg-deb would clamp every time to it.
        unsetenv("SOURCE_DATE_EPOCH");
        root_ = temp_ / "root";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        ASSERT_TRUE(root.Open(root_)) << Hex(QXCErrGet());
    }

    // Builds `package` into a .deb from a fixture tree; returns the .deb's path.
    std::string Build(const Package &package)
    {
        const std::string base = temp_ / (package.name + "-" + package.version);
        const std::string deb = base + ".deb";
        EXPECT_EQ(mkdir(base.c_str(), 0755), 0);
        EXPECT_EQ(mkdir((base + "/DEBIAN").c_str(), 0755), 0);
        qrixtest::WriteFile(base + "/DEBIAN/control",
                            "Package: " + package.name + "\nVersion: " + package.version +
                                "\nArchitecture: all\nMaintainer: Test <test@example.org>\n"
                                "Description: a package of the transaction tests\n");
        MakeTree(base, package.entries);
        std::string conffiles;
        for (const std::string &conffile : package.conffiles)
            conffiles += "/" + conffile + "\n";
        if (!conffiles.empty())
            qrixtest::WriteFile(base + "/DEBIAN/conffiles", conffiles);
        std::vector<std::string> command = {"dpkg-deb", "--build"};
        if (package.rootOwnerGroup)
            command.push_back("--root-owner-group");
        command.insert(command.end(), {base, deb});
        EXPECT_TRUE(RunCommand(command)) << "dpkg-deb --build " << base;
        return deb;
    }

    // "dpkg-deb -x" of `deb` into a new directory `name` beside the root; returns its path.
    std::string Extract(const std::string &deb, const std::string &name)
    {
        const std::string dir = temp_ / name;
        EXPECT_TRUE(RunCommand({"dpkg-deb", "-x", deb, dir})) << "dpkg-deb -x " << deb;
        return dir;
    }

    // Installs the package `deb` (unpacked in `dir`) into the root in one transaction by `route`,
    // with AddObsolete of `installed` when given; returns the transaction's manifest after Commit.
    // The tree route adds each of `conffiles` by AddConfigFile; the archive route takes the
    // package's own.
    Manifest Install(Route route, const std::string &deb, const std::string &dir,
                     const Manifest *installed, const std::vector<std::string> &conffiles = {})
    {
        const Manifest none;
        InstallTransaction transaction(root);
        if (route == Route::Archive) {
            PackageArchive archive;
            EXPECT_TRUE(archive.Open(deb)) << Hex(QXCErrGet());
            EXPECT_EQ(archive.GetConffiles(), conffiles);
            EXPECT_TRUE(transaction.AddArchive(archive, "", true, installed ? *installed : none))
                << Hex(QXCErrGet()) << " at " << transaction.GetFailedPath();
        } else {
            RootDir source;
            EXPECT_TRUE(source.Open(dir)) << Hex(QXCErrGet());
            EXPECT_TRUE(transaction.AddTree(source, "", "", true))
                << Hex(QXCErrGet()) << " at " << transaction.GetFailedPath();
            for (const std::string &conffile : conffiles) {
                EXPECT_TRUE(transaction.AddConfigFile(source, conffile, conffile, {0, 0, 0644},
                                                      installed ? *installed : none))
                    << Hex(QXCErrGet()) << " at " << conffile;
            }
        }
        if (installed) {
            EXPECT_TRUE(transaction.AddObsolete(*installed)) << Hex(QXCErrGet());
        }
        EXPECT_TRUE(transaction.Commit(Durability::Sync))
            << Hex(QXCErrGet()) << " at " << transaction.GetFailedPath();
        return transaction.GetManifest();
    }

    // The directories whose time differs from the source of `route`: the tree unpacked from
    // `deb` for AddTree; for AddArchive the times that `deb` keeps, those of the tree it was built
    // from ("dpkg-deb -x" leaves a directory the time of its extraction where it made a link in
    // it after setting the directory's time).
    std::vector<std::string> DirTimesDifferingFromSource(Route route, const std::string &deb,
                                                         const std::string &unpacked)
    {
        if (route == Route::Tree)
            return DirTimesDiffering(root_, unpacked);
        return DirTimesDiffering(root_, deb.substr(0, deb.size() - 4), true);
    }

    void ExpectManifestOf(const Manifest &manifest, const Tree &reference)
    {
        packagetest::ExpectManifestOf(root, manifest, reference);
    }

    qrixtest::TempDir temp_;
    std::string root_;
    RootDir root;
};

// ---- One package, installed into an empty root ----

struct PackageCase {
    std::string name;
    Package package;
    // What the reference must show, so that the comparison is not of trees that lack it.
    std::string probe;
    unsigned int probeMode;
    uid_t probeUid;
    long long probeMtime;
};
QRIXTEST_PRINT_BY_NAME(PackageCase);

const std::vector<PackageCase> kPackages = {
    {"root_owned_kinds",
     {"kinds",
      "1.0",
      true,
      {Dir("usr", 0755), Dir("usr/bin", 0755), Dir("usr/sbin", 0755), Dir("usr/share", 0755),
       Dir("usr/share/kinds", 0755, 0, 0, kJan2001), Dir("usr/lib", 0755),
       Dir("usr/lib/kinds", 0700, 0, 0, kMar2019),
       File("usr/bin/kinds", 0755, "#!/bin/sh\necho kinds\n", kJan2001),
       File("usr/bin/kinds-su", 04755, "set-user-ID\n", kJul2010),
       HardLink("usr/sbin/kinds-su-admin", "usr/bin/kinds-su"),
       File("usr/share/kinds/data", 0644, "data\n", kMar2019),
       HardLink("usr/share/kinds/data-alias", "usr/share/kinds/data"),
       HardLink("usr/lib/kinds/data-copy", "usr/share/kinds/data"),
       File("usr/share/kinds/secret", 0600, "secret\n", kJan2001),
       File("usr/share/kinds/empty", 0644, "", kJul2010),
       Link("usr/bin/kinds-link", "kinds", kJul2010),
       Link("usr/share/kinds/absolute", "/usr/share/kinds/data", kMar2019),
       Link("usr/share/kinds/dangling", "../nowhere/at/all", kJan2001),
       Link("usr/lib/kinds/up", "../../bin", kJul2010)}},
     "usr/bin/kinds-su",
     S_IFREG | 04755,
     0,
     kJul2010},
    {"fixture_owners",
     {"owners",
      "1.0",
      false,
      {Dir("opt", 0755), Dir("opt/owned", 0750, 1234, 5678, kJul2010),
       Dir("opt/sticky", 01777, 0, 0, kJan2001), Dir("opt/group-dir", 02775, 0, 50),
       File("opt/owned/by-user", 0640, "user\n", kJan2001, 1000, 1000),
       HardLink("opt/owned/by-user-again", "opt/owned/by-user"),
       File("opt/owned/by-nobody", 0644, "nobody\n", kJul2010, 65534, 65534),
       File("opt/owned/user-su", 04750, "set-user-ID of a user\n", kMar2019, 1000, 1000),
       File("opt/group-dir/group-sg", 02755, "set-group-ID\n", kJul2010, 0, 50),
       File("opt/sticky/tmp-file", 0666, "anyone\n", kMar2019, 4321, 4321),
       Link("opt/owned/link", "by-user", kJan2001, 1000, 1000),
       Link("opt/absolute", "/opt/owned/by-user", kMar2019, 65534, 65534)}},
     "opt/owned/user-su",
     S_IFREG | 04750,
     1000,
     kMar2019},
};

class DebInstallPackage : public DebInstall,
                          public ::testing::WithParamInterface<std::tuple<PackageCase, Route>> {};

TEST_P(DebInstallPackage, RootIsWhatDpkgDebExtracts)
{
    const auto &[c, route] = GetParam();
    const std::string deb = Build(c.package);
    const Tree reference = Scan(Extract(deb, "reference"));
    const auto probe = reference.find(c.probe);
    ASSERT_NE(probe, reference.end()) << c.probe;
    ASSERT_EQ(probe->second.mode, c.probeMode) << "dpkg-deb kept no mode: nothing to compare";
    ASSERT_EQ(probe->second.uid, c.probeUid) << "dpkg-deb kept no owner: nothing to compare";
    ASSERT_EQ(probe->second.mtime, c.probeMtime) << "dpkg-deb kept no time: nothing to compare";

    const std::string unpacked = Extract(deb, "unpacked");
    const Manifest manifest = Install(route, deb, unpacked, nullptr);

    ExpectSameTrees(Scan(root_), reference);
    ExpectManifestOf(manifest, reference);
    EXPECT_EQ(DirTimesDifferingFromSource(route, deb, unpacked), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Packages, DebInstallPackage,
                         ::testing::Combine(::testing::ValuesIn(kPackages),
                                            ::testing::Values(Route::Tree, Route::Archive)),
                         [](const auto &info) {
                             return std::get<0>(info.param).name + "_" +
                                    RouteName(std::get<1>(info.param));
                         });

// ---- An upgrade ----

// Version 1 of the upgraded package. Version 2 changes, adds and removes files, makes the file
// README a directory and the directory plugins a link, changes the mode of var/lib/hello.
Package HelloV1()
{
    return {"hello",
            "1.0",
            true,
            {Dir("etc", 0755),
             Dir("usr", 0755),
             Dir("usr/bin", 0755),
             Dir("usr/sbin", 0755),
             Dir("usr/lib", 0755),
             Dir("usr/lib/hello", 0755, 0, 0, kJan2001),
             Dir("usr/lib/hello/plugins", 0755),
             Dir("usr/share", 0755),
             Dir("usr/share/doc", 0755),
             Dir("usr/share/doc/hello", 0755),
             Dir("usr/share/hello", 0755, 0, 0, kJul2010),
             Dir("usr/share/hello/old-dir", 0755),
             Dir("var", 0755),
             Dir("var/lib", 0755),
             Dir("var/lib/hello", 0750, 0, 0, kJan2001),
             File("etc/hello.conf", 0644, "greeting = hello\n", kJan2001),
             File("usr/bin/hello", 0755, "#!/bin/sh\necho hello 1\n", kJan2001),
             Link("usr/bin/hi", "hello", kJan2001),
             File("usr/bin/hello-su", 04755, "set-user-ID 1\n", kJan2001),
             HardLink("usr/sbin/hello-su-admin", "usr/bin/hello-su"),
             File("usr/share/hello/data", 0644, "data\n", kJul2010),
             HardLink("usr/share/hello/data-alias", "usr/share/hello/data"),
             HardLink("usr/lib/hello/data-copy", "usr/share/hello/data"),
             Link("usr/share/hello/absolute", "/usr/share/hello/data", kJul2010),
             File("usr/share/hello/old-only", 0644, "only in 1\n", kJul2010),
             File("usr/share/hello/old-dir/x", 0600, "x\n", kJul2010),
             File("usr/share/doc/hello/README", 0644, "read me 1\n", kJul2010),
             File("usr/lib/hello/plugins/a.so", 0644, "plugin a\n", kJul2010),
             File("usr/lib/hello/plugins/b.so", 0644, "plugin b\n", kJul2010)}};
}

Package HelloV2()
{
    return {"hello",
            "2.0",
            true,
            {Dir("etc", 0755),
             Dir("usr", 0755),
             Dir("usr/bin", 0755),
             Dir("usr/sbin", 0755),
             Dir("usr/lib", 0755),
             Dir("usr/lib/hello", 0755, 0, 0, kMar2019),
             Dir("usr/lib/hello-plugins", 0755),
             Dir("usr/share", 0755),
             Dir("usr/share/doc", 0755),
             Dir("usr/share/doc/hello", 0755),
             Dir("usr/share/doc/hello/README", 0755, 0, 0, kMar2019),
             Dir("usr/share/hello", 0755, 0, 0, kMar2019),
             Dir("usr/share/hello/new-dir", 0700),
             Dir("var", 0755),
             Dir("var/lib", 0755),
             Dir("var/lib/hello", 0700, 0, 0, kJul2010),
             File("etc/hello.conf", 0644, "greeting = hello again\n", kMar2019),
             File("usr/bin/hello", 0755, "#!/bin/sh\necho hello 2\n", kMar2019),
             Link("usr/bin/hi", "hello", kMar2019),
             File("usr/bin/hello-su", 04755, "set-user-ID 2\n", kMar2019),
             HardLink("usr/sbin/hello-su-admin", "usr/bin/hello-su"),
             File("usr/share/hello/data", 0644, "data\n", kJul2010),
             HardLink("usr/share/hello/data-alias", "usr/share/hello/data"),
             Link("usr/share/hello/absolute", "/usr/share/hello/data", kJul2010),
             File("usr/share/hello/new-file", 0644, "only in 2\n", kMar2019),
             File("usr/share/hello/new-dir/y", 0600, "y\n", kMar2019),
             File("usr/share/doc/hello/README/index.txt", 0644, "read me 2\n", kMar2019),
             Link("usr/lib/hello/plugins", "../hello-plugins", kMar2019),
             File("usr/lib/hello-plugins/a.so", 0644, "plugin a 2\n", kMar2019)}};
}

class DebUpgrade : public DebInstall, public ::testing::WithParamInterface<Route> {};

TEST_P(DebUpgrade, LeavesWhatTheSecondVersionExtracts)
{
    const Route route = GetParam();
    const std::string deb1 = Build(HelloV1());
    const std::string deb2 = Build(HelloV2());
    const Tree reference1 = Scan(Extract(deb1, "reference1"));
    const Manifest installed =
        StoredAndRead(Install(route, deb1, Extract(deb1, "unpacked1"), nullptr));
    ExpectSameTrees(Scan(root_), reference1);
    ExpectManifestOf(installed, reference1);

    const Tree reference2 = Scan(Extract(deb2, "reference2"));
    const std::string unpacked2 = Extract(deb2, "unpacked2");
    const Manifest upgraded = Install(route, deb2, unpacked2, &installed);

    ExpectSameTrees(Scan(root_), reference2);
    ExpectManifestOf(upgraded, reference2);
    EXPECT_EQ(DirTimesDifferingFromSource(route, deb2, unpacked2), std::vector<std::string>{});
}

// An administrator's edit of a configuration file survives the upgrade; the new version is
// beside it, and everything else is what the second version extracts.
TEST_P(DebUpgrade, KeepsAnEditedConfigurationFile)
{
    const Route route = GetParam();
    const std::vector<std::string> conffiles = {"etc/hello.conf"};
    Package v1 = HelloV1();
    Package v2 = HelloV2();
    v1.conffiles = v2.conffiles = conffiles;
    const std::string deb1 = Build(v1);
    const std::string deb2 = Build(v2);
    const Manifest installed = Install(route, deb1, Extract(deb1, "unpacked1"), nullptr, conffiles);
    ASSERT_TRUE(installed.Find("etc/hello.conf")->config);
    const std::string edit = "greeting = hello, administrator\n";
    qrixtest::WriteFile(root_ + "/etc/hello.conf", edit, 0644);

    const std::string reference = Extract(deb2, "reference2");
    const Manifest upgraded =
        Install(route, deb2, Extract(deb2, "unpacked2"), &installed, conffiles);
    EXPECT_EQ(qrixtest::ReadFile(root_ + "/etc/hello.conf"), edit);
    EXPECT_EQ(qrixtest::ReadFile(root_ + "/etc/hello.conf.qrix-new"),
              qrixtest::ReadFile(reference + "/etc/hello.conf"));
    Tree inRoot = Scan(root_);
    Tree expected = Scan(reference);
    for (const char *path : {"etc/hello.conf", "etc/hello.conf.qrix-new"}) {
        inRoot.erase(path);
        expected.erase(path);
    }
    ExpectSameTrees(inRoot, expected);
    EXPECT_TRUE(upgraded.Find("etc/hello.conf")->config);
}

INSTANTIATE_TEST_SUITE_P(Routes, DebUpgrade, ::testing::Values(Route::Tree, Route::Archive),
                         [](const auto &info) { return RouteName(info.param); });

} // namespace
