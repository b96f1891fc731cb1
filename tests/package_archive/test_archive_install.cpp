// AddArchive: a package's data member staged as it streams past. Real packages built by dpkg-deb
// in each compression (bzip2 by the in-memory builder) installed into an empty root and over
// their previous version, compared entry by entry with "dpkg-deb -x" of the same file; hostile
// and damaged archives, each refused with its code and entry, the root left as it was.
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/manifest.h>
#include <qrix/pkgutils/package_archive.h>
#include <qrix/pkgutils/root_dir.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "deb_builder.h"
#include "error_code.h"
#include "package_support.h"
#include "skip_or_fail.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using QRIX::PkgUtils::ConfigOutcome;
using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::Manifest;
using QRIX::PkgUtils::PackageArchive;
using QRIX::PkgUtils::RootDir;
using QRIX::PkgUtils::VerifyManifest;
using qrixtest::Hex;
using qrixtest::TarEntry;
using namespace packagetest;

constexpr long long kJan2001 = 978307200;
constexpr long long kJul2010 = 1278000000;
constexpr long long kMar2019 = 1552000000;

const char kControl[] = "Package: kinds\nVersion: 1.0\nArchitecture: all\n"
                        "Maintainer: Test <test@example.org>\nDescription: archive tests\n";

class ArchiveInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("SOURCE_DATE_EPOCH"); // dpkg-deb would clamp every time to it
        root_ = temp_ / "root";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        ASSERT_TRUE(root.Open(root_)) << Hex(QXCErrGet());
    }

    // AddArchive of the package file `deb` into the root, then Commit; the manifest after it.
    Manifest Install(const std::string &deb, const Manifest &installed)
    {
        PackageArchive archive;
        EXPECT_TRUE(archive.Open(deb)) << Hex(QXCErrGet());
        InstallTransaction transaction(root);
        EXPECT_TRUE(transaction.AddArchive(archive, "", true, installed))
            << Hex(QXCErrGet()) << " at " << transaction.GetFailedPath();
        EXPECT_TRUE(transaction.AddObsolete(installed)) << Hex(QXCErrGet());
        EXPECT_TRUE(transaction.Commit(Durability::NoSync))
            << Hex(QXCErrGet()) << " at " << transaction.GetFailedPath();
        for (const std::string &conffile : archive.GetConffiles()) {
            ConfigOutcome outcome = ConfigOutcome::KeptLocal;
            EXPECT_TRUE(transaction.GetConfigOutcome(conffile, outcome)) << conffile;
        }
        return transaction.GetManifest();
    }

    std::string Extract(const std::string &deb, const std::string &name)
    {
        const std::string dir = temp_ / name;
        EXPECT_TRUE(RunCommand({"dpkg-deb", "-x", deb, dir})) << "dpkg-deb -x " << deb;
        return dir;
    }

    void ExpectRootIs(const std::string &reference, const Manifest &manifest)
    {
        const Tree expected = Scan(reference);
        ExpectSameTrees(Scan(root_), expected);
        packagetest::ExpectManifestOf(root, manifest, expected);
    }

    qrixtest::TempDir temp_;
    std::string root_;
    RootDir root;
};

// ---- Real packages ----

// Every kind of entry: set-ID, 0600, owners other than 0, links, hard links, old times, a
// conffile. `version` changes content, a type and a link, so that an upgrade has work to do.
std::vector<FixtureEntry> KindsTree(int version)
{
    const std::string v = std::to_string(version);
    std::vector<FixtureEntry> tree = {
        Dir("etc", 0755),
        Dir("usr", 0755),
        Dir("usr/bin", 0755),
        Dir("usr/sbin", 0755),
        Dir("usr/share", 0755),
        Dir("usr/share/kinds", 0750, 1234, 5678, kJan2001),
        Dir("opt", 0755),
        Dir("opt/sticky", 01777, 0, 0, kJul2010),
        File("etc/kinds.conf", 0644, "setting=" + v + "\n", kMar2019),
        File("usr/bin/kinds", 0755, "#!/bin/sh\necho " + v + "\n", kJan2001),
        File("usr/bin/kinds-su", 04755, "set-user-ID " + v + "\n", kJul2010),
        HardLink("usr/sbin/kinds-su-admin", "usr/bin/kinds-su"),
        File("usr/share/kinds/data", 0640, "data " + v + "\n", kMar2019, 1000, 1000),
        HardLink("usr/share/kinds/data-alias", "usr/share/kinds/data"),
        File("usr/share/kinds/secret", 0600, "secret\n", kJan2001),
        File("usr/share/kinds/empty", 02755, "", kJul2010, 0, 50),
        File("opt/sticky/anyone", 0666, "anyone\n", kMar2019, 4321, 4321),
        Link("usr/bin/kinds-link", version == 1 ? "kinds" : "kinds-su", kJul2010),
        Link("usr/share/kinds/absolute", "/usr/share/kinds/data", kMar2019, 1000, 1000),
    };
    if (version == 1) {
        tree.push_back(File("usr/share/kinds/becomes-dir", 0644, "a file\n", kJan2001));
    } else {
        tree.push_back(Dir("usr/share/kinds/becomes-dir", 0755, 0, 0, kJul2010));
        tree.push_back(File("usr/share/kinds/becomes-dir/inside", 0644, "inside\n", kJan2001));
    }
    return tree;
}

struct BuildCase {
    std::string name;
    std::string compression; // dpkg-deb's -Z, or "bz2" for the in-memory builder
};
QRIXTEST_PRINT_BY_NAME(BuildCase);

class ArchiveOfDpkgDeb : public ArchiveInstall, public ::testing::WithParamInterface<BuildCase> {
protected:
    // The package of `version`, built in the case's compression; returns its path.
    std::string Build(int version)
    {
        const std::string base = temp_ / ("kinds-" + std::to_string(version));
        const std::string deb = base + ".deb";
        EXPECT_EQ(mkdir(base.c_str(), 0755), 0);
        EXPECT_EQ(mkdir((base + "/DEBIAN").c_str(), 0755), 0);
        qrixtest::WriteFile(base + "/DEBIAN/control", kControl);
        qrixtest::WriteFile(base + "/DEBIAN/conffiles", "/etc/kinds.conf\n");
        MakeTree(base, KindsTree(version));
        const std::string &z = GetParam().compression;
        if (z != "bz2") {
            EXPECT_TRUE(RunCommand({"dpkg-deb", "--build", "-Z" + z, base, deb}));
            return deb;
        }
        // The same tree through libarchive's writer, bzip2 (dpkg-deb builds no longer).
        std::vector<TarEntry> data = {{"./", 'd', "", 0755}};
        for (const FixtureEntry &e : KindsTree(version)) {
            TarEntry entry{"./" + e.path,
                           'f',
                           e.data,
                           e.mode,
                           e.uid,
                           e.gid,
                           e.mtime != 0 ? e.mtime : 1700000000};
            entry.type = e.kind == Kind::Dir ? 'd' : e.kind == Kind::Link ? 'l' : 'f';
            if (e.kind == Kind::HardLink) {
                entry.type = 'h';
                entry.data = "./" + e.data;
            }
            data.push_back(entry);
        }
        qrixtest::WriteFile(deb, qrixtest::DebBytes(kControl, data, "bz2", "/etc/kinds.conf\n"));
        // dpkg-deb extracts no bzip2 control member: the reference is the same package in gzip.
        qrixtest::WriteFile(ReferenceOf(deb),
                            qrixtest::DebBytes(kControl, data, "gz", "/etc/kinds.conf\n"));
        return deb;
    }

    // The package file that "dpkg-deb -x" reads for `deb`: itself, or its gzip twin.
    std::string ReferenceOf(const std::string &deb) const
    {
        return GetParam().compression == "bz2" ? deb + ".gz" : deb;
    }
};

TEST_P(ArchiveOfDpkgDeb, InstallAndUpgradeAreWhatDpkgDebExtracts)
{
    if (!OnPath("dpkg-deb"))
        QRIX_SKIP_OR_FAIL("dpkg-deb is not installed (Debian package dpkg): no package to build");
    const std::string first = Build(1);
    const Tree reference = Scan(Extract(ReferenceOf(first), "reference-1"));
    const auto probe = reference.find("usr/bin/kinds-su");
    ASSERT_NE(probe, reference.end());
    ASSERT_EQ(probe->second.mode, S_IFREG | 04755u) << "no set-ID bit to compare";
    ASSERT_EQ(reference.at("usr/share/kinds/data").uid, 1000u) << "no owner to compare";

    const Manifest installed = Install(first, Manifest());
    ExpectRootIs(temp_ / "reference-1", installed);

    const std::string second = Build(2);
    const Manifest upgraded = Install(second, installed);
    ExpectRootIs(Extract(ReferenceOf(second), "reference-2"), upgraded);
}

INSTANTIATE_TEST_SUITE_P(Compressions, ArchiveOfDpkgDeb,
                         ::testing::Values(BuildCase{"gzip", "gzip"}, BuildCase{"xz", "xz"},
                                           BuildCase{"zstd", "zstd"}, BuildCase{"none", "none"},
                                           BuildCase{"bzip2", "bz2"}),
                         qrixtest::RowName());

// ---- Hostile and damaged archives ----

// A package file as a row gives it: from data entries, or from the whole ar container.
struct HostileCase {
    std::string name;
    std::function<std::string()> bytes;
    int code;
    std::string failedPath;
};
QRIXTEST_PRINT_BY_NAME(HostileCase);

const std::string kGoodMd5 = "d41d8cd98f00b204e9800998ecf8427e"; // of ""

// Bytes no compression shrinks much, so that a cut lands inside an entry's data.
std::string Noise(std::size_t size)
{
    std::string bytes(size, '\0');
    unsigned int state = 12345;
    for (char &byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The line of `md5sums` for `path` with `content`.
std::string Md5Line(const std::string &path, const std::string &content)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(content.data(), content.size(), digest, &length, EVP_md5(), nullptr), 1);
    std::string line;
    for (unsigned int i = 0; i < length; ++i) {
        static const char kDigits[] = "0123456789abcdef";
        line += kDigits[digest[i] >> 4];
        line += kDigits[digest[i] & 15];
    }
    return line + "  " + path + "\n";
}

std::function<std::string()> Data(std::vector<TarEntry> entries, std::string md5sums = "")
{
    return [entries, md5sums] { return qrixtest::DebBytes(kControl, entries, "gz", "", md5sums); };
}

// A well-formed package whose data member (`compression`) is changed by `damage`.
std::function<std::string()> DamagedData(const std::string &compression,
                                         std::function<void(std::string &)> damage)
{
    return [compression, damage] {
        const std::string suffix = qrixtest::MemberSuffix(compression);
        const std::string big = Noise(600000);
        std::string data = qrixtest::TarBytes({{"./", 'd', "", 0755},
                                               {"./usr", 'd', "", 0755},
                                               {"./usr/big", 'f', big},
                                               {"./usr/after", 'f', "after\n"}},
                                              compression);
        damage(data);
        // A damage that the decompressor does not see (a stored block changed) the MD5 does.
        const std::vector<TarEntry> control = {
            {"./", 'd', "", 0755},
            {"./control", 'f', kControl},
            {"./md5sums", 'f', Md5Line("usr/big", big) + Md5Line("usr/after", "after\n")}};
        return qrixtest::ArBytes(
            {{"debian-binary", "2.0\n"},
             {"control.tar" + suffix, qrixtest::TarBytes(control, compression)},
             {"data.tar" + suffix, data}});
    };
}

std::function<void(std::string &)> CutAt(double fraction)
{
    return [fraction](std::string &bytes) {
        bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * fraction));
    };
}

const std::vector<HostileCase> kHostile = {
    {"dot_dot", Data({{"./", 'd', "", 0755}, {"../etc/passwd", 'f', "root::0:0\n"}}),
     QXC_ERR_CORRUPT, "../etc/passwd"},
    {"dot_dot_inside",
     Data({{"./usr", 'd', "", 0755}, {"./usr/../../etc/passwd", 'f', "root::0:0\n"}}),
     QXC_ERR_CORRUPT, "usr/../../etc/passwd"},
    {"absolute", Data({{"/etc/shadow", 'f', "root::\n"}}), QXC_ERR_CORRUPT, "/etc/shadow"},
    {"path_twice", Data({{"./a", 'f', "one\n"}, {"./b", 'f', "b\n"}, {"./a", 'f', "two\n"}}),
     QXC_ERR_CORRUPT, "a"},
    {"hard_link_to_later", Data({{"./a", 'h', "./b"}, {"./b", 'f', "b\n"}}), QXC_ERR_CORRUPT, "a"},
    {"hard_link_to_missing", Data({{"./b", 'f', "b\n"}, {"./a", 'h', "./nowhere"}}),
     QXC_ERR_CORRUPT, "a"},
    {"hard_link_to_directory", Data({{"./d", 'd', "", 0755}, {"./a", 'h', "./d"}}), QXC_ERR_CORRUPT,
     "a"},
    {"parent_not_given", Data({{"./b", 'f', "b\n"}, {"./usr/bin/tool", 'f', "tool\n"}}),
     QXC_ERR_CORRUPT, "usr/bin/tool"},
    {"parent_is_a_file", Data({{"./usr", 'f', "file\n"}, {"./usr/tool", 'f', "tool\n"}}),
     QXC_ERR_CORRUPT, "usr/tool"},
    {"fifo", Data({{"./b", 'f', "b\n"}, {"./fifo", 'p', ""}}), QXC_ERR_BAD_PATH, "fifo"},
    {"device", Data({{"./b", 'f', "b\n"}, {"./null", 'c', ""}}), QXC_ERR_BAD_PATH, "null"},
    {"md5_differs",
     Data({{"./usr", 'd', "", 0755}, {"./usr/empty", 'f', "not empty\n"}},
          kGoodMd5 + "  usr/empty\n"),
     QXC_ERR_CORRUPT, "usr/empty"},
    {"link_target_4096", Data({{"./b", 'f', "b\n"}, {"./long", 'l', std::string(4096, 'x')}}),
     QXC_ERR_BAD_PATH, "long"},
    {"size_claims_more",
     DamagedData("none",
                 [](std::string &bytes) {
                     // The writer pads an entry to its size: the member ends within usr/big's.
                     bytes.resize(bytes.size() - 300000);
                 }),
     QXC_ERR_CORRUPT, "usr/big"},
    {"cut_at_a_quarter_gz", DamagedData("gz", CutAt(0.25)), QXC_ERR_CORRUPT, "usr/big"},
    {"cut_at_half_xz", DamagedData("xz", CutAt(0.5)), QXC_ERR_CORRUPT, "usr/big"},
    {"cut_at_nine_tenths_zst", DamagedData("zst", CutAt(0.9)), QXC_ERR_CORRUPT, "usr/big"},
    {"cut_at_a_third_none", DamagedData("none", CutAt(0.33)), QXC_ERR_CORRUPT, "usr/big"},
    {"corrupt_gz_bytes",
     DamagedData("gz",
                 [](std::string &bytes) {
                     for (std::size_t i = bytes.size() / 3; i < bytes.size() / 3 + 64; ++i)
                         bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
                 }),
     QXC_ERR_CORRUPT, "usr/big"},
};

class ArchiveHostile : public ArchiveInstall, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(ArchiveHostile, RefusedWithItsCodeStagingNothing)
{
    const HostileCase &c = GetParam();
    // An existing tree with a file the archive would replace, and nothing of the archive's.
    ASSERT_EQ(mkdir((root_ + "/usr").c_str(), 0755), 0);
    qrixtest::WriteFile(root_ + "/b", "old b\n");
    const Tree before = Scan(root_);
    const std::string deb = temp_ / "hostile.deb";
    qrixtest::WriteFile(deb, c.bytes());
    const Tree outside = Scan(temp_.path());
    PackageArchive archive;
    ASSERT_TRUE(archive.Open(deb)) << Hex(QXCErrGet());
    {
        InstallTransaction transaction(root);
        EXPECT_FALSE(transaction.AddArchive(archive, "", true, Manifest()));
        EXPECT_EQ(Hex(QXCErrGet()), Hex(c.code));
        if (!c.failedPath.empty() || c.code != QXC_ERR_CORRUPT) {
            EXPECT_EQ(transaction.GetFailedPath(), c.failedPath);
        }
        EXPECT_EQ(transaction.GetManifest().GetSize(), 0u);
        ExpectSameTrees(Scan(root_), before); // no staging entry left either
        EXPECT_TRUE(transaction.Commit(Durability::NoSync)) << Hex(QXCErrGet());
    }
    ExpectSameTrees(Scan(root_), before);
    EXPECT_EQ(TreePaths(Scan(temp_.path())), TreePaths(outside));
}

INSTANTIATE_TEST_SUITE_P(Archives, ArchiveHostile, ::testing::ValuesIn(kHostile),
                         qrixtest::RowName());

// ---- Modes inside a new directory, whatever the umask ----

// Files made in a new directory with their mode (kept owner) or given it after their owner (root
// and another): whatever the umask takes away at creation, each ends with its mode exactly.
TEST_F(ArchiveInstall, NewFilesGetExactModesWhateverTheUmask)
{
    const std::vector<TarEntry> entries = {{"./", 'd', "", 0755},
                                           {"./usr", 'd', "", 0755},
                                           {"./usr/tool", 'f', "tool\n", 0755},
                                           {"./usr/setuid", 'f', "s\n", 04755},
                                           {"./usr/setgid", 'f', "g\n", 02711},
                                           {"./usr/private", 'f', "p\n", 0600},
                                           {"./usr/read-only", 'f', "r\n", 0444},
                                           {"./usr/others", 'f', "o\n", 0640, 1, 2}};
    const std::string deb = temp_ / "modes.deb";
    qrixtest::WriteFile(deb, qrixtest::DebBytes(kControl, entries, "gz"));
    for (const mode_t mask : {mode_t{0}, mode_t{0022}, mode_t{0077}, mode_t{0777}}) {
        SCOPED_TRACE(std::to_string(mask));
        const std::string dir = root_ + "/m" + std::to_string(mask);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        RootDir into;
        ASSERT_TRUE(into.Open(dir)) << Hex(QXCErrGet());
        PackageArchive archive;
        ASSERT_TRUE(archive.Open(deb)) << Hex(QXCErrGet());
        InstallTransaction transaction(into);
        const mode_t before = umask(mask);
        const bool staged = transaction.AddArchive(archive, "", true, Manifest());
        umask(before);
        ASSERT_TRUE(staged) << Hex(QXCErrGet()) << " at " << transaction.GetFailedPath();
        ASSERT_TRUE(transaction.Commit(Durability::NoSync)) << Hex(QXCErrGet());
        for (const TarEntry &entry : entries) {
            if (entry.type != 'f')
                continue;
            struct stat status = {};
            ASSERT_EQ(stat((dir + "/" + entry.path.substr(2)).c_str(), &status), 0) << entry.path;
            EXPECT_EQ(status.st_mode & 07777, entry.mode) << entry.path;
            EXPECT_EQ(status.st_uid, entry.uid) << entry.path;
            EXPECT_EQ(status.st_gid, entry.gid) << entry.path;
        }
    }
}

// ---- A damaged compressed member, with no md5sums to catch it ----

// A damage to a member's compressed bytes, each of which only its decompressor can see.
struct Damage {
    std::string name;
    std::function<void(std::string &)> apply;
};

void FlipAt(std::string &bytes, std::size_t at, std::size_t count)
{
    for (std::size_t i = at; i < at + count && i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
}

const std::vector<Damage> kDamages = {
    {"flipped_middle", [](std::string &bytes) { FlipAt(bytes, bytes.size() / 2, 4); }},
    {"flipped_trailer", [](std::string &bytes) { FlipAt(bytes, bytes.size() - 3, 1); }},
    {"cut_short", [](std::string &bytes) { bytes.resize(bytes.size() - 5); }},
    {"trailing_garbage", [](std::string &bytes) { bytes += "garbage after the stream\n"; }},
};

struct DamagedMemberCase {
    std::string name;
    std::string compression;
    const Damage *damage;
    bool control; // the control member damaged (Open refuses), else the data member
};
QRIXTEST_PRINT_BY_NAME(DamagedMemberCase);

std::vector<DamagedMemberCase> DamagedMemberCases()
{
    std::vector<DamagedMemberCase> cases;
    for (const char *compression : {"gz", "xz", "zst", "bz2"}) {
        for (const Damage &damage : kDamages) {
            for (const bool control : {true, false}) {
                cases.push_back(
                    {std::string(control ? "control_" : "data_") + compression + "_" + damage.name,
                     compression, &damage, control});
            }
        }
    }
    return cases;
}

// A tar member of `entries` in `compression`. zstd through its own program, which (as dpkg-deb
// does) writes the frame's checksum that libarchive's writer leaves out.
std::string MemberBytes(const std::vector<TarEntry> &entries, const std::string &compression,
                        const std::string &scratch)
{
    if (compression != "zst")
        return qrixtest::TarBytes(entries, compression);
    qrixtest::WriteFile(scratch, qrixtest::TarBytes(entries, "none"));
    EXPECT_TRUE(
        RunCommand({"zstd", "-q", "-f", "--check", "--rm", scratch, "-o", scratch + ".zst"}));
    return qrixtest::ReadFile(scratch + ".zst");
}

// Both members hold noise, which gzip keeps in stored blocks: only the stream's own trailer tells
// a changed byte there. The data member's is long enough (two of bzip2's blocks) that Open, which
// decompresses its first block, leaves the damage to AddArchive.
std::string DamagedMemberDeb(const DamagedMemberCase &c, const std::string &scratch)
{
    std::string control = MemberBytes(
        {{"./", 'd', "", 0755}, {"./control", 'f', kControl}, {"./noise", 'f', Noise(64 << 10)}},
        c.compression, scratch);
    std::string data = MemberBytes(
        {{"./", 'd', "", 0755}, {"./usr", 'd', "", 0755}, {"./usr/noise", 'f', Noise(2 << 20)}},
        c.compression, scratch);
    c.damage->apply(c.control ? control : data);
    const std::string suffix = qrixtest::MemberSuffix(c.compression);
    return qrixtest::ArBytes({{"debian-binary", "2.0\n"},
                              {"control.tar" + suffix, control},
                              {"data.tar" + suffix, data}});
}

class DamagedMember : public ArchiveInstall,
                      public ::testing::WithParamInterface<DamagedMemberCase> {};

TEST_P(DamagedMember, RefusedByOpenOrAtTheDataMembersEnd)
{
    const DamagedMemberCase &c = GetParam();
    if (c.compression == "zst" && !OnPath("zstd"))
        QRIX_SKIP_OR_FAIL("zstd is not installed (Debian package zstd): no checksummed frame");
    const std::string deb = temp_ / "damaged.deb";
    qrixtest::WriteFile(deb, DamagedMemberDeb(c, temp_ / "member.tar"));
    PackageArchive archive;
    if (c.control) {
        EXPECT_FALSE(archive.Open(deb));
        EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_CORRUPT));
        EXPECT_FALSE(archive.IsOpen());
        return;
    }
    ASSERT_TRUE(archive.Open(deb)) << Hex(QXCErrGet());
    InstallTransaction transaction(root);
    EXPECT_FALSE(transaction.AddArchive(archive, "", true, Manifest()));
    EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_CORRUPT));
    EXPECT_EQ(transaction.GetManifest().GetSize(), 0u);
    EXPECT_EQ(TreePaths(Scan(root_)), TreePaths(Tree{})); // nothing staged, nothing left
    EXPECT_TRUE(transaction.Commit(Durability::NoSync)) << Hex(QXCErrGet());
    EXPECT_EQ(TreePaths(Scan(root_)), TreePaths(Tree{}));
}

INSTANTIATE_TEST_SUITE_P(Compressions, DamagedMember, ::testing::ValuesIn(DamagedMemberCases()),
                         qrixtest::RowName());

// ---- The archive's own use ----

TEST_F(ArchiveInstall, OneAddArchivePerOpenAndAnExistingTop)
{
    const std::string deb = temp_ / "one.deb";
    qrixtest::WriteFile(deb,
                        qrixtest::DebBytes(kControl, {{"./", 'd', "", 0755}, {"./a", 'f', "a\n"}}));
    PackageArchive archive;
    InstallTransaction transaction(root);
    EXPECT_FALSE(transaction.AddArchive(archive, "", false, Manifest()));
    EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_INVALID_ARG)); // not open
    ASSERT_TRUE(archive.Open(deb)) << Hex(QXCErrGet());
    EXPECT_FALSE(transaction.AddArchive(archive, "missing", false, Manifest()));
    EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_NOT_FOUND));
    EXPECT_TRUE(transaction.AddArchive(archive, "", false, Manifest())) << Hex(QXCErrGet());
    EXPECT_FALSE(transaction.AddArchive(archive, "", false, Manifest()));
    EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_INVALID_ARG)); // already read
    ASSERT_TRUE(transaction.Commit(Durability::NoSync)) << Hex(QXCErrGet());
    EXPECT_EQ(qrixtest::ReadFile(root_ + "/a"), "a\n");
}

// A 4 GiB file of a few bytes, archived by GNU tar as a sparse entry: staged and put in place with
// its holes, its MD5 (of the holes' zeros too) checked, and never held in memory: the installing
// process (a child, so that nothing else counts) stays under 256 MiB of peak resident memory.
TEST_F(ArchiveInstall, FourGibSparseEntryKeepsItsHolesInBoundedMemory)
{
    if (!OnPath("tar"))
        QRIX_SKIP_OR_FAIL("tar is not installed (Debian package tar): no sparse entry to build");
    constexpr off_t kSize = off_t{4} << 30;
    const std::vector<std::pair<off_t, std::string>> kData = {
        {0, "head\n"}, {kSize / 2, "middle\n"}, {kSize - 5, "tail\n"}};
    // md5sum and sha256sum of that file.
    const std::string kMd5 = "8ee871ebd196203f0eba152820aea3bb";
    const std::string kSha256 = "0683cb15cc483756bdeb44c99189b23001b163bc8bf4fba8f51d3c31f2bb1c55";

    const std::string tree = temp_ / "sparse-tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    const int made = open((tree + "/sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(made, 0);
    EXPECT_EQ(ftruncate(made, kSize), 0);
    for (const auto &[offset, bytes] : kData)
        EXPECT_EQ(pwrite(made, bytes.data(), bytes.size(), offset),
                  static_cast<ssize_t>(bytes.size()));
    close(made);
    const std::string tar = temp_ / "data.tar";
    ASSERT_TRUE(RunCommand({"tar", "--sparse", "--format=gnu", "--numeric-owner", "--owner=0",
                            "--group=0", "-cf", tar, "-C", tree, "./sparse"}));
    const std::string data = qrixtest::ReadFile(tar);
    ASSERT_LT(data.size(), 1u << 20) << "tar kept no holes";
    const std::vector<TarEntry> control = {{"./", 'd', "", 0755},
                                           {"./control", 'f', kControl},
                                           {"./md5sums", 'f', kMd5 + "  sparse\n"}};
    const std::string deb = temp_ / "sparse.deb";
    qrixtest::WriteFile(deb,
                        qrixtest::ArBytes({{"debian-binary", "2.0\n"},
                                           {"control.tar.gz", qrixtest::TarBytes(control, "gz")},
                                           {"data.tar", data}}));

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PackageArchive archive;
        InstallTransaction transaction(root);
        const bool installed = archive.Open(deb) &&
                               transaction.AddArchive(archive, "", false, Manifest()) &&
                               transaction.GetManifest().Find("sparse") != nullptr &&
                               transaction.GetManifest().Find("sparse")->sha256 == kSha256 &&
                               transaction.Commit(Durability::NoSync);
        _exit(installed ? 0 : 1);
    }
    int status = 0;
    rusage usage = {};
    ASSERT_EQ(wait4(child, &status, 0, &usage), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the install failed";
    EXPECT_LT(usage.ru_maxrss, 256L << 10) << "KiB of peak resident memory";

    struct stat installed = {};
    ASSERT_EQ(lstat((root_ + "/sparse").c_str(), &installed), 0);
    EXPECT_EQ(installed.st_size, kSize);
    EXPECT_LT(installed.st_blocks, 2048) << "512-byte blocks allocated: the holes were filled";
    const int file = open((root_ + "/sparse").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    for (const auto &[offset, bytes] : kData) {
        std::string read(bytes.size(), '\0');
        EXPECT_EQ(pread(file, read.data(), read.size(), offset), static_cast<ssize_t>(read.size()));
        EXPECT_EQ(read, bytes) << "at " << offset;
    }
    close(file);
}

// Many entries in one directory: each is looked up by its name, never by a scan of the others.
TEST_F(ArchiveInstall, HundredThousandEntriesInOneDirectory)
{
    std::vector<TarEntry> data = {{"./", 'd', "", 0755}, {"./many", 'd', "", 0755}};
    constexpr int kEntries = 100000;
    for (int i = 0; i < kEntries; ++i)
        data.push_back({"./many/" + std::to_string(i), i % 2 == 0 ? 'f' : 'l', "x"});
    const std::string deb = temp_ / "many.deb";
    qrixtest::WriteFile(deb, qrixtest::DebBytes(kControl, data, "gz"));
    PackageArchive archive;
    ASSERT_TRUE(archive.Open(deb)) << Hex(QXCErrGet());
    InstallTransaction transaction(root);
    ASSERT_TRUE(transaction.AddArchive(archive, "", false, Manifest())) << Hex(QXCErrGet());
    EXPECT_EQ(transaction.GetManifest().GetSize(), std::size_t{kEntries} + 1);
    ASSERT_TRUE(transaction.Commit(Durability::NoSync)) << Hex(QXCErrGet());
    EXPECT_EQ(Scan(root_).size(), std::size_t{kEntries} + 1);
}

} // namespace
