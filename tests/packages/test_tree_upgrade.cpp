// Upgrades in which an entry changes its type: version 1 installed with AddTree, version 2 with
// AddTree and AddObsolete of version 1's manifest. A directory that holds only what version 1 put
// there is empty once the obsolete entries are removed, so a file or link takes its place; one
// that holds a file of someone else's fails the Commit with QXC_ERR_IS_DIR and leaves version 1.
// Also: the manifest of AddDirs, which names the directories it made.
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/manifest.h>
#include <qrix/pkgutils/root_dir.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "error_code.h"
#include "package_support.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::EntryType;
using QRIX::PkgUtils::FileAttrs;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::Manifest;
using QRIX::PkgUtils::RootDir;
using QRIX::PkgUtils::VerifyManifest;
using qrixtest::Hex;
using namespace packagetest;

constexpr long long kPast = 1278000000;

struct TypeChangeCase {
    std::string name;
    std::vector<FixtureEntry> version1;
    std::vector<FixtureEntry> version2;
    // Made in the root after version 1 is in place: what an administrator added.
    std::vector<FixtureEntry> planted;
    // 0: the upgrade commits; otherwise Commit's code, and the root stays as it was.
    int code;
};
QRIXTEST_PRINT_BY_NAME(TypeChangeCase);

const std::vector<TypeChangeCase> kTypeChanges = {
    {"file_to_directory",
     {File("p", 0644, "file\n", kPast)},
     {Dir("p", 0755), File("p/b", 0644, "b\n", kPast)},
     {},
     0},
    {"file_to_link", {File("p", 0644, "file\n", kPast)}, {Link("p", "elsewhere", kPast)}, {}, 0},
    {"link_to_directory",
     {Link("p", "elsewhere", kPast)},
     {Dir("p", 0750), File("p/b", 0600, "b\n", kPast)},
     {},
     0},
    {"link_to_file", {Link("p", "elsewhere", kPast)}, {File("p", 0755, "x\n", kPast)}, {}, 0},
    {"empty_directory_to_link", {Dir("p", 0755)}, {Link("p", "elsewhere", kPast)}, {}, 0},
    {"directory_of_files_to_link",
     {Dir("p", 0755), File("p/a", 0644, "a\n", kPast), Link("p/l", "a", kPast)},
     {Link("p", "elsewhere", kPast)},
     {},
     0},
    {"directory_of_files_to_file",
     {Dir("p", 0755), File("p/a", 0644, "a\n", kPast)},
     {File("p", 0644, "now a file\n", kPast)},
     {},
     0},
    {"directory_holding_a_planted_file_stays",
     {Dir("p", 0755), File("p/a", 0644, "a\n", kPast)},
     {Link("p", "elsewhere", kPast)},
     {File("p/admin", 0600, "the administrator's\n", kPast)},
     QXC_ERR_IS_DIR},
    {"directory_mode_changes_with_its_files",
     {Dir("p", 0755), File("p/a", 0644, "a\n", kPast), Dir("p/q", 0700)},
     {Dir("p", 02750, 0, 50), File("p/a", 0640, "a 2\n", kPast), Dir("p/q", 0755)},
     {},
     0},
};

// A directory replaced by a file or link once the obsolete subdirectories below it are gone.
const std::vector<TypeChangeCase> kNestedTypeChanges = {
    {"directory_with_subdirectory_to_link",
     {Dir("p", 0755), Dir("p/sub", 0755), File("p/sub/b", 0644, "b\n", kPast)},
     {Link("p", "elsewhere", kPast)},
     {},
     0},
    {"directory_with_empty_subdirectory_to_file",
     {Dir("p", 0755), Dir("p/sub", 0755)},
     {File("p", 0644, "now a file\n", kPast)},
     {},
     0},
    {"nested_directory_with_subdirectory_to_link",
     {Dir("d", 0755), Dir("d/p", 0755), Dir("d/p/sub", 0755),
      File("d/p/sub/b", 0644, "b\n", kPast)},
     {Dir("d", 0755), Link("d/p", "../elsewhere", kPast)},
     {},
     0},
};

class TreeUpgrade : public ::testing::TestWithParam<TypeChangeCase> {
protected:
    void SetUp() override
    {
        for (const char *dir : {"root", "v1", "v2"})
            ASSERT_EQ(mkdir((temp_ / dir).c_str(), 0755), 0) << dir;
        ASSERT_TRUE(root_.Open(temp_ / "root")) << Hex(QXCErrGet());
    }

    // Installs the tree `dir` (below the temporary directory) with AddTree and, when given,
    // AddObsolete of `installed`; returns whether Commit succeeded, with its code in `code`.
    bool Install(const std::string &dir, const Manifest *installed, Manifest &manifest, int &code)
    {
        RootDir source;
        EXPECT_TRUE(source.Open(temp_ / dir)) << Hex(QXCErrGet());
        InstallTransaction transaction(root_);
        EXPECT_TRUE(transaction.AddTree(source, "", "", true))
            << Hex(QXCErrGet()) << " at " << transaction.GetFailedPath();
        if (installed) {
            EXPECT_TRUE(transaction.AddObsolete(*installed)) << Hex(QXCErrGet());
        }
        const bool committed = transaction.Commit(Durability::Sync);
        code = committed ? 0 : QXCErrGet();
        manifest = transaction.GetManifest();
        return committed;
    }

    qrixtest::TempDir temp_;
    RootDir root_;
};

TEST_P(TreeUpgrade, LeavesVersionTwoOrVersionOne)
{
    const TypeChangeCase &c = GetParam();
    MakeTree(temp_ / "v1", c.version1);
    MakeTree(temp_ / "v2", c.version2);
    Manifest installed;
    int code = 0;
    ASSERT_TRUE(Install("v1", nullptr, installed, code)) << Hex(code);
    MakeTree(temp_ / "root", c.planted);
    const Tree before = Scan(temp_ / "root");

    Manifest upgraded;
    const bool committed = Install("v2", &installed, upgraded, code);

    EXPECT_EQ(Hex(code), Hex(c.code));
    if (!committed) {
        ExpectSameTrees(Scan(temp_ / "root"), before);
        return;
    }
    const Tree expected = Scan(temp_ / "v2");
    ExpectSameTrees(Scan(temp_ / "root"), expected);
    EXPECT_EQ(ManifestPaths(upgraded), TreePaths(expected));
    std::vector<std::string> changed;
    EXPECT_TRUE(VerifyManifest(root_, upgraded, changed)) << Hex(QXCErrGet());
    EXPECT_EQ(changed, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(TypeChanges, TreeUpgrade, ::testing::ValuesIn(kTypeChanges),
                         qrixtest::RowName());
INSTANTIATE_TEST_SUITE_P(NestedTypeChanges, TreeUpgrade, ::testing::ValuesIn(kNestedTypeChanges),
                         qrixtest::RowName());

// GetManifest lists "relDir and each directory above it" for AddDirs: a package that makes its
// top directories with AddDirs (the example's tree with a control directory) needs them listed,
// so that an upgrade's AddObsolete can remove them when they are left empty.
TEST(AddDirsManifest, ListsEachDirectoryNamed)
{
    qrixtest::TempDir temp;
    ASSERT_EQ(mkdir((temp / "root").c_str(), 0755), 0);
    RootDir root;
    ASSERT_TRUE(root.Open(temp / "root")) << Hex(QXCErrGet());
    InstallTransaction transaction(root);
    ASSERT_TRUE(transaction.AddDirs("opt/app", FileAttrs{0, 0, 0750})) << Hex(QXCErrGet());

    EXPECT_EQ(ManifestPaths(transaction.GetManifest()),
              (std::vector<std::string>{"opt", "opt/app"}));
    ASSERT_TRUE(transaction.Commit(Durability::NoSync)) << Hex(QXCErrGet());
    const Manifest &manifest = transaction.GetManifest();
    ASSERT_EQ(manifest.GetSize(), 2u);
    for (size_t i = 0; i < manifest.GetSize(); ++i) {
        EXPECT_EQ(manifest.GetEntry(i).type, EntryType::Directory) << manifest.GetEntry(i).path;
        EXPECT_EQ(manifest.GetEntry(i).attrs.mode, 0750u) << manifest.GetEntry(i).path;
    }
    std::vector<std::string> changed;
    EXPECT_TRUE(VerifyManifest(root, manifest, changed)) << Hex(QXCErrGet());
    EXPECT_EQ(changed, std::vector<std::string>{});
}

} // namespace
