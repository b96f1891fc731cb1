// Memory running out during Commit: each allocation that Commit makes is refused in turn. Either
// std::bad_alloc leaves Commit before anything changed, and the transaction commits when asked
// again; or Commit returns (true, with every entry in place; false, with every destination as
// before); never a throw after a destination changed.
#include <qrix/pkgutils/install_transaction.h>

#include "alloc_failure.h"
#include "transaction_support.h"

#include <gtest/gtest.h>

#include <filesystem>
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

// Each pass of the test uses these steps in order: MakeTree, Stage, Commit, then a check of the
// resulting tree.
class CommitOutOfMemory : public transactiontest::RootFixture {
protected:
    // Rebuilds the old state from nothing, so that one pass cannot affect the next: a file to
    // replace in each directory, one of them set-ID, and an entry to remove.
    void MakeTree()
    {
        std::filesystem::remove_all(root_);
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        for (const std::string &dir : {kDirA, kDirB})
            ASSERT_EQ(mkdir(RootPath(dir).c_str(), 0755), 0);
        qrixtest::WriteFile(RootPath(kDirA + "/replaced-file"), "old a", 0644);
        qrixtest::WriteFile(RootPath(kDirB + "/replaced-program"), "old b", 04755);
        qrixtest::WriteFile(RootPath(kDirB + "/removed-entry-name"), "gone", 0644);
        // The earlier directory is gone, so root has to be opened again on the new one.
        ASSERT_TRUE(root.Open(root_));
    }

    // Stages one of each kind of change: new directories, a new file inside them, two
    // replacements, a link and a removal. The transaction is on the heap so that the test can
    // destroy it before looking at the tree.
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

    // Checks the complete new state, including that no staging entry is left over.
    void ExpectAllNew()
    {
        EXPECT_EQ(qrixtest::ReadFile(RootPath(kDirA + "/new-directory/deeper/file")), "new\n");
        EXPECT_EQ(qrixtest::ReadFile(RootPath(kDirA + "/replaced-file")), "new\n");
        // The whole mode is compared, so a lost set-ID bit or a changed file type fails.
        EXPECT_EQ(transactiontest::StateOf(RootPath(kDirB + "/replaced-program")).mode,
                  S_IFREG | 04755U);
        EXPECT_EQ(transactiontest::StateOf(RootPath(kDirA + "/new-link-name")).data,
                  "replaced-file");
        EXPECT_EQ(access(RootPath(kDirB + "/removed-entry-name").c_str(), F_OK), -1);
        EXPECT_EQ(transactiontest::StagingEntries(root_), std::vector<std::string>());
    }
};

TEST_F(CommitOutOfMemory, NeverThrowsAfterADestinationChanged)
{
    std::size_t refused = 0;
    // Each pass refuses one allocation later than the last. If Commit made 3 allocations, passes 1
    // to 3 would each refuse one, and pass 4 would run unrefused and end the sweep.
    for (std::size_t failAt = 1; failAt < 1000; ++failAt) {
        SCOPED_TRACE("allocation " + std::to_string(failAt) + " refused");
        MakeTree();
        const TreeSnapshot before = Snapshot(root_);
        std::unique_ptr<InstallTransaction> transaction = Stage();
        // Staging may already have added entries to the tree, so a throw is measured against this
        // snapshot and a false return against the one taken before Stage.
        const TreeSnapshot staged = Snapshot(root_);
        bool threw = false;
        bool committed = false;
        bool fired = false;
        {
            // Created after staging and gone at the end of the block, so Stage and the checks
            // below run without refusals.
            const qrixtest::AllocFailureInjector injector(failAt);
            try {
                committed = transaction->Commit(Durability::NoSync);
            } catch (const std::bad_alloc &) {
                threw = true;
            }
            fired = injector.Fired();
        }
        // Commit needed fewer than failAt allocations, so it has to succeed, and no later pass
        // could refuse anything.
        if (!fired) {
            EXPECT_TRUE(committed);
            ExpectAllNew();
            break;
        }
        ++refused;
        if (threw) {
            EXPECT_EQ(Snapshot(root_), staged) << "a throw after something changed";
            // Nothing is refused this time, so the same transaction must still be complete enough
            // to commit.
            EXPECT_TRUE(transaction->Commit(Durability::NoSync)) << "the transaction as it was";
            ExpectAllNew();
        } else if (committed) {
            ExpectAllNew();
        } else {
            // Destroyed first, so that the comparison covers the tree after the transaction's own
            // cleanup.
            transaction.reset();
            EXPECT_EQ(Snapshot(root_), before);
        }
        if (HasFailure())
            break;
    }
    // Guards against an empty sweep, which would pass without testing a single refusal.
    EXPECT_GT(refused, 0U) << "Commit allocates nothing";
}

} // namespace
