// AddConfigFile from outside: every row of the decision (the file at the name now × the version
// shipped before), what Commit leaves under the name and beside it (".qrix-new"), the manifest
// entry, rollback, a name changed between the decision and Commit, and AddObsolete's rule for
// configuration files.
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/manifest.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "transaction_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using QRIX::PkgUtils::ConfigOutcome;
using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::EntryType;
using QRIX::PkgUtils::FileAttrs;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::Manifest;
using QRIX::PkgUtils::ManifestEntry;
using QRIX::PkgUtils::RootDir;
using transactiontest::Hex;
using transactiontest::Snapshot;
using transactiontest::StagingEntries;
using transactiontest::StateOf;
using transactiontest::TreeSnapshot;

// The three contents differ from one another, so a file's bytes show which version it holds. Each
// also ends in a newline, so none can equal the words "link", "dir" or "fifo" that ExpectHolds
// treats specially.
const std::string kNew = "new version\n";
const std::string kOld = "old version\n";
const std::string kAdmin = "edited by the administrator\n";
// Owner 0, group 0, mode 0640. The source files are written with 0644, so finding 0640 after
// Commit shows that the mode came from this argument and not from the source.
const FileAttrs kAttrs{0, 0, 0640};

// Gives an outcome as text, so that a failed comparison prints two readable names instead of
// numbers. A new enumerator needs a case here, or it shows up as "?".
const char *NameOf(ConfigOutcome outcome)
{
    switch (outcome) {
    case ConfigOutcome::Installed:
        return "Installed";
    case ConfigOutcome::Replaced:
        return "Replaced";
    case ConfigOutcome::Unchanged:
        return "Unchanged";
    case ConfigOutcome::KeptLocal:
        return "KeptLocal";
    case ConfigOutcome::NewBeside:
        return "NewBeside";
    case ConfigOutcome::KeptRemoved:
        return "KeptRemoved";
    }
    return "?";
}

// Gives each test a fresh root holding only an empty "etc", and a separate source directory whose
// app.conf holds kNew. Installed() builds the manifest of the earlier version; the tests then put
// the administrator's state in place with Path().
class ConfigFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdir makes one level at a time, so root_ has to come before root_/etc.
        for (const std::string &dir : {root_, root_ + "/etc", src_})
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        qrixtest::WriteFile(src_ + "/app.conf", kNew, 0644);
        ASSERT_TRUE(root.Open(root_));
        ASSERT_TRUE(source.Open(src_));
    }

    // The SHA-256 that a manifest records for `content`, as the library computes it.
    std::string HashOf(const std::string &content)
    {
        qrixtest::WriteFile(src_ + "/hashed", content, 0644);
        // The hash is taken from a throwaway transaction: staging the content is enough to get a
        // manifest entry, and nothing is committed.
        InstallTransaction scratch(root);
        EXPECT_TRUE(scratch.AddFile(source, "hashed", "etc/hashed", {}, true));
        // Copied out before Abort, so the result does not depend on what the manifest holds
        // afterwards.
        const std::string hash = scratch.GetManifest().Find("etc/hashed")->sha256;
        // The scratch entry must not linger: the tests search the same root for staging entries
        // and compare snapshots of it.
        scratch.Abort();
        return hash;
    }

    // A manifest of the installed version: "etc/app.conf" with the hash of `shipped`, if any.
    Manifest Installed(const char *shipped)
    {
        // A null `shipped` yields an empty manifest, which stands for a package that never
        // delivered this file. Otherwise the entry has the hash and byte count of that content,
        // for example 12 bytes for kOld.
        Manifest manifest;
        if (shipped != nullptr) {
            ManifestEntry entry;
            entry.path = "etc/app.conf";
            entry.sha256 = HashOf(shipped);
            entry.size = std::string(shipped).size();
            entry.config = true;
            EXPECT_TRUE(manifest.Add(entry));
        }
        return manifest;
    }

    std::string Path(const std::string &rel) const { return root_ + "/" + rel; }

    // Must stay declared before root_ and src_: members are initialised in declaration order, and
    // both paths are built from temp_.
    qrixtest::TempDir temp_;
    const std::string root_ = temp_ / "root";
    const std::string src_ = temp_ / "src";
    RootDir root;
    RootDir source;
};

// ---- Every row of the decision ----

enum class Now { Absent, NewContent, ShippedContent, AdminContent, Link, Directory, Fifo };

// The first fields set up the case (what is at the name, what was shipped, whether an old
// ".qrix-new" exists); the last three are what the test expects. The strings are compared with kN
// by address, so a row that expects the new content must use kN itself.
struct ConfigRow {
    const char *name;
    Now now;
    const char *shipped; // the content the package shipped before; null: nothing
    bool staleBeside;    // an old ".qrix-new" is there already
    ConfigOutcome outcome;
    const char *atName; // what is under the name after Commit: content, "link", "dir", "fifo",
                        // or null for nothing
    const char *beside; // what is at ".qrix-new" after Commit, or null for nothing
};

QRIXTEST_PRINT_BY_NAME(ConfigRow);

class ConfigDecision : public ConfigFixture, public ::testing::WithParamInterface<ConfigRow> {
protected:
    // Builds the administrator's side of the row in the root. It has to run before AddConfigFile,
    // which decides from what it finds at the name.
    void Prepare(const ConfigRow &row)
    {
        const std::string name = Path("etc/app.conf");
        switch (row.now) {
        case Now::Absent:
            break;
        case Now::NewContent:
            // Mode 0600 on purpose: the test later expects 0640 here, so an Unchanged outcome must
            // still apply the given attributes although the content stays.
            qrixtest::WriteFile(name, kNew, 0600);
            break;
        case Now::ShippedContent:
            qrixtest::WriteFile(name, kOld, 0644);
            break;
        case Now::AdminContent:
            qrixtest::WriteFile(name, kAdmin, 0644);
            break;
        case Now::Link:
            // The link itself is what counts. It is expected to survive as a link, so neither the
            // decision nor Commit may write through it.
            ASSERT_EQ(symlink("/etc/shadow", name.c_str()), 0);
            break;
        case Now::Directory:
            ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
            break;
        case Now::Fifo:
            // Opening a FIFO for reading normally blocks until a writer appears, so this row would
            // also hang if the library opened the name without guarding against that.
            ASSERT_EQ(mkfifo(name.c_str(), 0644), 0);
            break;
        }
        if (row.staleBeside)
            qrixtest::WriteFile(name + ".qrix-new", "a stale new version\n", 0644);
    }
};

// Under the name (or beside it): a file's content, "link", "dir", "fifo", or null for nothing.
void ExpectHolds(const std::string &path, const char *what)
{
    // A mode of 0 means that nothing exists at the path. Links are reported as links and not
    // followed, otherwise the "link" case could not hold.
    const auto state = StateOf(path);
    if (what == nullptr)
        EXPECT_EQ(state.mode, 0U) << path;
    else if (std::string(what) == "link")
        EXPECT_TRUE(S_ISLNK(state.mode)) << path;
    else if (std::string(what) == "dir")
        EXPECT_TRUE(S_ISDIR(state.mode)) << path;
    else if (std::string(what) == "fifo")
        EXPECT_TRUE(S_ISFIFO(state.mode)) << path;
    else
        EXPECT_EQ(state.data, what) << path;
}

// Pointers into the constants above, which must be defined first because initialisation follows
// the order in the file. They stay valid since those strings are const.
const char *const kN = kNew.c_str();
const char *const kO = kOld.c_str();
const char *const kA = kAdmin.c_str();

TEST_P(ConfigDecision, CommitDoesWhatTheOutcomeSays)
{
    const ConfigRow &row = GetParam();
    Prepare(row);
    const Manifest installed = Installed(row.shipped);
    InstallTransaction transaction(root);
    // Staged with a leading slash but looked up as "etc/app.conf" and later as "./etc//app.conf":
    // all three spellings must lead to the same entry.
    ASSERT_TRUE(transaction.AddConfigFile(source, "app.conf", "/etc/app.conf", kAttrs, installed))
        << Hex(QXCErrGet());
    ConfigOutcome outcome{};
    ASSERT_TRUE(transaction.GetConfigOutcome("etc/app.conf", outcome));
    EXPECT_STREQ(NameOf(outcome), NameOf(row.outcome));
    ASSERT_TRUE(transaction.Commit(Durability::NoSync)) << Hex(QXCErrGet());

    ExpectHolds(Path("etc/app.conf"), row.atName);
    ExpectHolds(Path("etc/app.conf.qrix-new"), row.beside);
    // Compares pointers, not text: true just for rows that name kN. 0100640 is the regular-file
    // type 0100000 plus the mode 0640 from kAttrs.
    if (row.atName == kN) {
        EXPECT_EQ(StateOf(Path("etc/app.conf")).mode, 0100640U) << "attrs as given";
    }
    if (row.beside == kN) {
        EXPECT_EQ(StateOf(Path("etc/app.conf.qrix-new")).mode, 0100640U);
    }
    EXPECT_TRUE(StagingEntries(root_).empty());

    // The manifest records the version the package ships, even if the administrator's file stays
    // or the name is empty. Thus after NewBeside it holds the hash of kNew, and installing the
    // same version again is the AdminEditShippedIsNew row: KeptLocal, with no second ".qrix-new".
    const ManifestEntry *listed = transaction.GetManifest().Find("etc/app.conf");
    ASSERT_NE(listed, nullptr) << "listed in every case";
    EXPECT_TRUE(listed->config);
    EXPECT_EQ(listed->sha256, HashOf(kNew));
    EXPECT_EQ(listed->attrs.mode, 0640U);
    // The file beside is not the package's own entry, so it must not be listed.
    EXPECT_EQ(transaction.GetManifest().Find("etc/app.conf.qrix-new"), nullptr);
    ASSERT_TRUE(transaction.GetConfigOutcome("./etc//app.conf", outcome)) << "after Commit too";
}

// The rows follow one order of questions. Nothing at the name: Installed, or KeptRemoved if it was
// shipped before. Content equal to the new version: Unchanged, whatever was shipped. Equal to the
// shipped version: Replaced. Anything else counts as an edit, including a link, directory or FIFO:
// KeptLocal if the shipped version equals the new one, otherwise NewBeside. For example, kAdmin
// with kO shipped matches neither hash and the package changed, so kA stays and kN goes beside it.
const ConfigRow kConfigRows[] = {
    {"AbsentNothingShipped", Now::Absent, nullptr, false, ConfigOutcome::Installed, kN, nullptr},
    {"AbsentShipped", Now::Absent, kO, false, ConfigOutcome::KeptRemoved, nullptr, nullptr},
    {"NewContentShippedOld", Now::NewContent, kO, false, ConfigOutcome::Unchanged, kN, nullptr},
    {"NewContentNothingShipped", Now::NewContent, nullptr, false, ConfigOutcome::Unchanged, kN,
     nullptr},
    {"ShippedContentReplaced", Now::ShippedContent, kO, false, ConfigOutcome::Replaced, kN,
     nullptr},
    {"AdminEditShippedIsNew", Now::AdminContent, kN, false, ConfigOutcome::KeptLocal, kA, nullptr},
    {"AdminEditNothingShipped", Now::AdminContent, nullptr, false, ConfigOutcome::NewBeside, kA,
     kN},
    {"AdminEditShippedOld", Now::AdminContent, kO, false, ConfigOutcome::NewBeside, kA, kN},
    {"AdminEditStaleNewBesideReplaced", Now::AdminContent, kO, true, ConfigOutcome::NewBeside, kA,
     kN},
    {"LinkShippedOld", Now::Link, kO, false, ConfigOutcome::NewBeside, "link", kN},
    {"LinkShippedIsNew", Now::Link, kN, false, ConfigOutcome::KeptLocal, "link", nullptr},
    {"DirectoryShippedIsNew", Now::Directory, kN, false, ConfigOutcome::KeptLocal, "dir", nullptr},
    {"FifoNothingShipped", Now::Fifo, nullptr, false, ConfigOutcome::NewBeside, "fifo", kN},
};

INSTANTIATE_TEST_SUITE_P(Table, ConfigDecision, ::testing::ValuesIn(kConfigRows),
                         qrixtest::RowName());

// ---- Rollback, a changed name, refusals ----

TEST_F(ConfigFixture, FailedCommitLeavesBothNamesAsTheyWere)
{
    // An edited file with kOld shipped gives NewBeside, so Commit would replace the stale
    // ".qrix-new". Both names thus have something to lose if rollback is incomplete.
    qrixtest::WriteFile(Path("etc/app.conf"), kAdmin, 0644);
    qrixtest::WriteFile(Path("etc/app.conf.qrix-new"), "stale\n", 0644);
    // Taken before anything is staged, so the final comparison also fails if a staging file is
    // left behind.
    const TreeSnapshot before = Snapshot(root_);
    InstallTransaction transaction(root);
    ASSERT_TRUE(transaction.AddConfigFile(source, "app.conf", "etc/app.conf", kAttrs,
                                          Installed(kOld.c_str())));
    ASSERT_TRUE(transaction.AddFile(source, "app.conf", "etc/later", {}, false));
    // Made only after AddFile has succeeded, so that it is Commit that runs into the directory.
    ASSERT_EQ(mkdir(Path("etc/later").c_str(), 0755), 0); // the later entry fails
    EXPECT_FALSE(transaction.Commit(Durability::NoSync));
    // The obstacle is the test's own and is not in `before`, so it has to go before the
    // comparison.
    ASSERT_EQ(rmdir(Path("etc/later").c_str()), 0);
    EXPECT_EQ(Snapshot(root_), before);
}

TEST_F(ConfigFixture, NameChangedBeforeCommitFailsIt)
{
    // With kOld shipped, an absent name is decided as KeptRemoved and a present kOld as Replaced.
    // Either decision is out of date once the administrator's file appears, and Commit must notice
    // in both cases.
    for (const bool absentFirst : {true, false}) {
        SCOPED_TRACE(absentFirst);
        // The first pass finds nothing to remove; the second clears the edited file that the first
        // one left.
        unlink(Path("etc/app.conf").c_str());
        if (!absentFirst)
            qrixtest::WriteFile(Path("etc/app.conf"), kOld, 0644);
        InstallTransaction transaction(root);
        ASSERT_TRUE(transaction.AddConfigFile(source, "app.conf", "etc/app.conf", kAttrs,
                                              Installed(kOld.c_str())));
        unlink(Path("etc/app.conf").c_str());
        qrixtest::WriteFile(Path("etc/app.conf"), kAdmin, 0644);
        // This snapshot is taken while the transaction has files staged. They are erased from it
        // because a failed Commit is expected to remove them, while the edited file must remain as
        // it is.
        TreeSnapshot before = Snapshot(root_);
        for (const std::string &staged : StagingEntries(root_))
            before.erase(staged);
        EXPECT_FALSE(transaction.Commit(Durability::NoSync));
        EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_RACE));
        EXPECT_EQ(transaction.GetFailedPath(), "etc/app.conf");
        EXPECT_EQ(Snapshot(root_), before);
    }
}

TEST_F(ConfigFixture, SourceThatIsNoRegularFileStagesNothing)
{
    ASSERT_EQ(mkfifo((src_ + "/fifo").c_str(), 0644), 0);
    // The link points to a valid regular file, so the refusal must come from its being a link and
    // not from a missing target.
    ASSERT_EQ(symlink("app.conf", (src_ + "/link").c_str()), 0);
    const TreeSnapshot before = Snapshot(root_);
    InstallTransaction transaction(root);
    // Both sources go through the same transaction, so the second refusal also shows that the
    // first left it usable.
    for (const char *name : {"fifo", "link"}) {
        EXPECT_FALSE(transaction.AddConfigFile(source, name, "etc/app.conf", kAttrs, Manifest()));
        EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_BAD_PATH));
    }
    ConfigOutcome outcome{};
    // A refused call must leave no entry behind, so the name has no outcome to ask for.
    EXPECT_FALSE(transaction.GetConfigOutcome("etc/app.conf", outcome));
    EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_NOT_FOUND));
    EXPECT_EQ(Snapshot(root_), before);
}

// ---- AddObsolete: a configuration file that the administrator changed stays ----

TEST_F(ConfigFixture, ObsoleteConfigurationFileGoesOnlyWhenUnchanged)
{
    qrixtest::WriteFile(src_ + "/other.conf", kOld, 0644);
    // Empty while the first version is installed, so both files come out as Installed; then it
    // takes that transaction's manifest, which the second transaction treats as the old version.
    Manifest v1;
    {
        InstallTransaction transaction(root);
        ASSERT_TRUE(transaction.AddConfigFile(source, "app.conf", "etc/app.conf", kAttrs, v1));
        ASSERT_TRUE(transaction.AddConfigFile(source, "other.conf", "etc/other.conf", kAttrs, v1));
        ASSERT_TRUE(transaction.Commit(Durability::NoSync));
        // Copied inside the block because the transaction ends with it.
        v1 = transaction.GetManifest();
    }
    qrixtest::WriteFile(Path("etc/other.conf"), kAdmin, 0644); // edited
    InstallTransaction transaction(root);
    // Nothing else is added to this transaction, so both entries of v1 count as dropped. The
    // recorded hashes then decide: app.conf still matches its own, other.conf now holds kAdmin and
    // does not.
    ASSERT_TRUE(transaction.AddObsolete(v1)); // version 2 has neither
    ASSERT_TRUE(transaction.Commit(Durability::NoSync));
    EXPECT_EQ(StateOf(Path("etc/app.conf")).mode, 0U) << "unchanged: removed";
    EXPECT_EQ(StateOf(Path("etc/other.conf")).data, kAdmin) << "changed: kept";
}

// ---- With AddTree: the configuration file of a package tree ----

TEST_F(ConfigFixture, TakesOverTheTreesEntryAndKeepsTheEdit)
{
    ASSERT_EQ(mkdir((src_ + "/etc").c_str(), 0755), 0);
    qrixtest::WriteFile(src_ + "/etc/app.conf", kNew, 0644);
    qrixtest::WriteFile(Path("etc/app.conf"), kAdmin, 0644);
    InstallTransaction transaction(root);
    // On its own, this stages app.conf as an ordinary file to be replaced, which would overwrite
    // the edit. The following AddConfigFile for the same name must supersede that entry, and the
    // order of the two calls is what is tested.
    ASSERT_TRUE(transaction.AddTree(source, "etc", "etc", true));
    ASSERT_TRUE(transaction.AddConfigFile(source, "etc/app.conf", "etc/app.conf", kAttrs,
                                          Installed(kOld.c_str())));
    ASSERT_TRUE(transaction.Commit(Durability::NoSync)) << Hex(QXCErrGet());
    EXPECT_EQ(StateOf(Path("etc/app.conf")).data, kAdmin);
    EXPECT_EQ(StateOf(Path("etc/app.conf.qrix-new")).data, kNew);
    // Also covers the copy that AddTree staged before its entry was taken over.
    EXPECT_TRUE(StagingEntries(root_).empty());
    EXPECT_TRUE(transaction.GetManifest().Find("etc/app.conf")->config);
}

TEST_F(ConfigFixture, InADirectoryStagedWhole)
{
    ASSERT_EQ(mkdir((src_ + "/etc").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src_ + "/etc/new").c_str(), 0755), 0);
    qrixtest::WriteFile(src_ + "/etc/new/app.conf", kNew, 0644);
    // "etc/new" does not exist in the root, so the file lies inside a directory that is itself
    // staged. The passes repeat the two absent rows of the table there: never shipped gives
    // Installed, shipped before gives KeptRemoved.
    for (const bool shipped : {false, true}) {
        SCOPED_TRACE(shipped);
        // Undoes the first pass, file before directory since rmdir needs an empty one. In the
        // first pass both calls find nothing and their failure is ignored.
        unlink(Path("etc/new/app.conf").c_str());
        rmdir(Path("etc/new").c_str());
        Manifest installed;
        if (shipped) {
            ManifestEntry entry;
            entry.path = "etc/new/app.conf";
            entry.sha256 = HashOf(kOld);
            entry.config = true;
            ASSERT_TRUE(installed.Add(entry));
        }
        InstallTransaction transaction(root);
        ASSERT_TRUE(transaction.AddTree(source, "etc", "etc", true));
        ASSERT_TRUE(transaction.AddConfigFile(source, "etc/new/app.conf", "etc/new/app.conf",
                                              FileAttrs{0, 0, 0600}, installed))
            << Hex(QXCErrGet());
        ConfigOutcome outcome{};
        ASSERT_TRUE(transaction.GetConfigOutcome("etc/new/app.conf", outcome));
        EXPECT_STREQ(NameOf(outcome), shipped ? "KeptRemoved" : "Installed");
        ASSERT_TRUE(transaction.Commit(Durability::NoSync)) << Hex(QXCErrGet());
        // The directory must arrive in both passes; under KeptRemoved it comes without app.conf,
        // which AddTree had already staged inside it.
        EXPECT_TRUE(S_ISDIR(StateOf(Path("etc/new")).mode));
        // 0 means no file at the name. 0100600 is a regular file with the mode passed to
        // AddConfigFile, not the 0644 of the tree's copy.
        EXPECT_EQ(StateOf(Path("etc/new/app.conf")).mode, shipped ? 0U : 0100600U);
        // Listed even when the file was left out, with the attributes it would have had.
        const ManifestEntry *listed = transaction.GetManifest().Find("etc/new/app.conf");
        ASSERT_NE(listed, nullptr);
        EXPECT_TRUE(listed->config);
        EXPECT_EQ(listed->attrs.mode, 0600U);
    }
}

} // namespace
