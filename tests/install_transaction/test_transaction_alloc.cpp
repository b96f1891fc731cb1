// Memory running out during Commit: each allocation that Commit makes is refused in turn. Either
// std::bad_alloc leaves Commit before anything changed, and the transaction commits when asked
// again; or Commit returns (true, with every entry in place; false, with every destination as
// before); never a throw after a destination changed. Over single entries of every kind, and over
// a package upgrade (AddTree of the new version over the old, AddObsolete of the old manifest).
#include <qrix/pkgutils/install_transaction.h>

#include "alloc_failure.h"
#include "transaction_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::FileAttrs;
using QRIX::PkgUtils::InstallTransaction;
using transactiontest::Snapshot;
using transactiontest::TreeSnapshot;

// Names longer than a short string's inline room, so that every copy of them allocates.
const std::string kDirA = "a-directory-with-a-long-name";
const std::string kDirB = "another-directory-with-a-long-name";

class CommitOutOfMemory : public transactiontest::RootFixture {
protected:
    void MakeTree()
    {
        std::filesystem::remove_all(root_);
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        for (const std::string &dir : {kDirA, kDirB})
            ASSERT_EQ(mkdir(RootPath(dir).c_str(), 0755), 0);
        qrixtest::WriteFile(RootPath(kDirA + "/replaced-file"), "old a", 0644);
        qrixtest::WriteFile(RootPath(kDirB + "/replaced-program"), "old b", 04755);
        qrixtest::WriteFile(RootPath(kDirB + "/removed-entry-name"), "gone", 0644);
        ASSERT_TRUE(root.Open(root_));
    }

    std::unique_ptr<InstallTransaction> Stage()
    {
        auto transaction = std::make_unique<InstallTransaction>(root);
        const bool staged =
            transaction->AddDirs(kDirA + "/new-directory/deeper", {0, 0, 0755}) &&
            transaction->AddFile(newConf_, kDirA + "/new-directory/deeper/file", {0, 0, 0644},
                                 false) &&
            transaction->AddFile(newConf_, kDirA + "/replaced-file", {0, 0, 0600}, true) &&
            transaction->AddFile(newConf_, kDirB + "/replaced-program", {0, 0, 04755}, true) &&
            transaction->AddSymlink("replaced-file", kDirA + "/new-link-name", false) &&
            transaction->AddRemoval(kDirB + "/removed-entry-name");
        EXPECT_TRUE(staged);
        return transaction;
    }

    void ExpectAllNew()
    {
        EXPECT_EQ(qrixtest::ReadFile(RootPath(kDirA + "/new-directory/deeper/file")), "new\n");
        EXPECT_EQ(qrixtest::ReadFile(RootPath(kDirA + "/replaced-file")), "new\n");
        EXPECT_EQ(transactiontest::StateOf(RootPath(kDirB + "/replaced-program")).mode,
                  S_IFREG | 04755U);
        EXPECT_EQ(transactiontest::StateOf(RootPath(kDirA + "/new-link-name")).data,
                  "replaced-file");
        EXPECT_EQ(access(RootPath(kDirB + "/removed-entry-name").c_str(), F_OK), -1);
        EXPECT_EQ(transactiontest::StagingEntries(root_), std::vector<std::string>());
    }

    // Refuses each allocation of Commit in turn, over a root made by `make` and a transaction
    // staged by `stage`, until a Commit completes without reaching the refused one.
    void SweepCommit(const std::function<void()> &make,
                     const std::function<std::unique_ptr<InstallTransaction>()> &stage,
                     const std::function<void()> &expectAllNew);

    // The package's old version freshly installed below "opt", its new version unpacked beside
    // the root (once).
    void MakePackageRoot()
    {
        if (!version2_.IsOpen()) {
            transactiontest::MakePackageVersions(temp_ / "v1", temp_ / "v2");
            ASSERT_TRUE(version2_.Open(temp_ / "v2"));
        }
        std::filesystem::remove_all(root_);
        for (const std::string &dir : {root_, root_ + "/opt"})
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_TRUE(root.Open(root_));
        QRIX::PkgUtils::RootDir version1;
        ASSERT_TRUE(version1.Open(temp_ / "v1"));
        installed_ = transactiontest::InstallTree(root, version1, "opt");
    }

    std::unique_ptr<InstallTransaction> StageUpgrade()
    {
        auto transaction = std::make_unique<InstallTransaction>(root);
        EXPECT_TRUE(transaction->AddTree(version2_, "", "opt", true) &&
                    transaction->AddObsolete(installed_));
        return transaction;
    }

    void ExpectNewVersion()
    {
        const TreeSnapshot wanted = Snapshot(temp_ / "v2");
        const TreeSnapshot found = Snapshot(RootPath("opt"));
        EXPECT_EQ(found.size(), wanted.size());
        for (const auto &[rel, state] : wanted) {
            const auto at = found.find(rel);
            EXPECT_TRUE(at != found.end() && transactiontest::SameButInode(at->second, state))
                << rel;
        }
        EXPECT_EQ(transactiontest::StagingEntries(root_), std::vector<std::string>());
    }

    QRIX::PkgUtils::RootDir version2_;
    QRIX::PkgUtils::Manifest installed_;
};

void CommitOutOfMemory::SweepCommit(
    const std::function<void()> &make,
    const std::function<std::unique_ptr<InstallTransaction>()> &stage,
    const std::function<void()> &expectAllNew)
{
    std::size_t refused = 0;
    std::size_t thrown = 0;
    for (std::size_t failAt = 1; failAt < 4000; ++failAt) {
        SCOPED_TRACE("allocation " + std::to_string(failAt) + " refused");
        make();
        const TreeSnapshot before = Snapshot(root_);
        std::unique_ptr<InstallTransaction> transaction = stage();
        const TreeSnapshot staged = Snapshot(root_);
        bool threw = false;
        bool committed = false;
        bool fired = false;
        {
            const qrixtest::AllocFailureInjector injector(failAt);
            try {
                committed = transaction->Commit(Durability::NoSync);
            } catch (const std::bad_alloc &) {
                threw = true;
            }
            fired = injector.Fired();
        }
        if (!fired) {
            EXPECT_TRUE(committed);
            expectAllNew();
            break;
        }
        ++refused;
        if (threw) {
            ++thrown;
            EXPECT_EQ(Snapshot(root_), staged) << "a throw after something changed";
            EXPECT_TRUE(transaction->Commit(Durability::NoSync)) << "the transaction as it was";
            expectAllNew();
        } else if (committed) {
            expectAllNew();
        } else {
            transaction.reset();
            EXPECT_EQ(Snapshot(root_), before);
        }
        if (HasFailure())
            break;
    }
    EXPECT_GT(refused, 0U) << "Commit allocates nothing";
    std::printf("%zu allocations refused in turn, %zu of them thrown\n", refused, thrown);
}

TEST_F(CommitOutOfMemory, NeverThrowsAfterADestinationChanged)
{
    SweepCommit([this] { MakeTree(); }, [this] { return Stage(); }, [this] { ExpectAllNew(); });
}

TEST_F(CommitOutOfMemory, PackageUpgradeNeverThrowsAfterADestinationChanged)
{
    SweepCommit([this] { MakePackageRoot(); }, [this] { return StageUpgrade(); },
                [this] { ExpectNewVersion(); });
}

} // namespace
