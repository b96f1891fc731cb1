// The progress reports of AddTree, AddArchive and Commit: how many for trees and packages of a
// few sizes around the steps of 64 entries and 4 MiB, counts that never go down, the totals of
// the last report and of Commit, and calls on the transaction from inside the callback refused
// with 0x0D00 while the transaction still commits.
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/manifest.h>
#include <qrix/pkgutils/package_archive.h>
#include <qrix/pkgutils/root_dir.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "deb_builder.h"
#include "error_code.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::FileAttrs;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::Manifest;
using QRIX::PkgUtils::PackageArchive;
using QRIX::PkgUtils::Progress;
using QRIX::PkgUtils::RootDir;
using qrixtest::Hex;
using qrixtest::TarEntry;

// Runs transactions with a progress callback set and checks what it was told. ProgressTest makes a
// root and one list of sizes as both a source tree and a package. ProgressCounts and
// ProgressTotals record the reports with Record, empty the vector before Commit so that it holds
// one phase, and judge it with ExpectWellFormed. ProgressReentry uses CallBack instead, which
// calls back into the running transaction and keeps the error codes for the test to compare
// afterwards. Each test is driven by a table of rows.
constexpr unsigned long long kMiB = 1ULL << 20;

// Every package built here carries this same control data, so the upgrades in ProgressTotals
// differ in their files alone, not in name or version.
const char kControl[] = "Package: many\nVersion: 1.0\nArchitecture: all\n"
                        "Maintainer: Test <test@example.org>\nDescription: progress tests\n";

// The context is the vector whose address was given to SetProgress. Each report is copied into it,
// so the tests can compare reports after the call has returned.
void Record(const Progress &progress, void *context)
{
    static_cast<std::vector<Progress> *>(context)->push_back(progress);
}

// The checks that hold for every call's reports: one phase, counts that never go down, at most
// entries / 64 + bytes / 4 MiB + 1 reports, and the last with the totals.
void ExpectWellFormed(const std::vector<Progress> &reports, Progress::Phase phase)
{
    // Leaves before back() is called on an empty vector: a call without a single report is already
    // a failure, even for an empty tree.
    ASSERT_FALSE(reports.empty());
    const Progress &last = reports.back();
    // An upper bound, with whole-number division: 200 entries of 1 byte allow 200 / 64 + 0 + 1 = 4
    // reports. The exact number is for the caller's table to say, since Commit may need fewer.
    EXPECT_LE(reports.size(), last.entries / 64 + last.bytes / (4 * kMiB) + 1);
    EXPECT_EQ(last.entries, last.totalEntries);
    EXPECT_EQ(last.bytes, last.totalBytes);
    // Equal neighbours are allowed, because the last report may repeat the counts of a step that
    // ended exactly on the total, as with 64 files.
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].phase, phase) << "report " << i;
        if (i > 0) {
            EXPECT_GE(reports[i].entries, reports[i - 1].entries) << "report " << i;
            EXPECT_GE(reports[i].bytes, reports[i - 1].bytes) << "report " << i;
        }
    }
}

class ProgressTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both directories must exist before the RootDir objects open them. They are siblings, so
        // nothing written to the source tree shows up in the root by itself.
        ASSERT_EQ(mkdir((temp_ / "root").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((temp_ / "src").c_str(), 0755), 0);
        ASSERT_TRUE(root.Open(temp_ / "root")) << Hex(QXCErrGet());
        ASSERT_TRUE(source.Open(temp_ / "src")) << Hex(QXCErrGet());
    }

    // `sizes.size()` files "d/f0", "d/f1", ... (`dir` "": at the top) of those sizes (holes), in
    // the source tree and as a package file; returns the package's path.
    std::string MakeSources(const std::string &dir, const std::vector<unsigned long long> &sizes)
    {
        // The entry for the package's own top directory. It is not counted in the manifest sizes
        // the tests expect: an archive of 64 files at the top has 64 entries, not 65.
        std::vector<TarEntry> data = {{"./", 'd', "", 0755}};
        const std::string prefix = dir.empty() ? "" : dir + "/";
        if (!dir.empty()) {
            // EXPECT rather than ASSERT here and below, since gtest's fatal assertions work only
            // in functions returning void. The directory must be new, so a second call in one test
            // can't use the same non-empty `dir`.
            EXPECT_EQ(mkdir((temp_ / "src/" + dir).c_str(), 0755), 0);
            data.push_back({"./" + dir + "/", 'd', "", 0755});
        }
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::string name = prefix + "f" + std::to_string(i);
            const int fd = open((temp_ / "src/" + name).c_str(), O_WRONLY | O_CREAT, 0644);
            EXPECT_GE(fd, 0);
            // A hole reads as zeros, the same content as the package's entry below, but needs no
            // data written. The package holds its bytes in full, a little over 12 MiB for the
            // largest row.
            EXPECT_EQ(ftruncate(fd, static_cast<off_t>(sizes[i])), 0);
            close(fd);
            data.push_back({"./" + name, 'f', std::string(sizes[i], '\0'), 0644});
        }
        // The same path on every call, so a caller making two packages must be done with the
        // first; ProgressTotals closes its block around `old` before it asks for the next.
        const std::string deb = temp_ / "many.deb";
        qrixtest::WriteFile(deb, qrixtest::DebBytes(kControl, data, "none"));
        return deb;
    }

    // Declared first and so destroyed last: both RootDir objects are gone before the temporary
    // directory is.
    qrixtest::TempDir temp_;
    RootDir root;
    RootDir source;
};

// ---- Counts per call ----

enum class From { Tree, Archive };

struct CountCase {
    std::string name;
    From from;
    std::string dir; // where the files are: "" the top (each its own entry), else a new directory
    std::vector<unsigned long long> sizes;
    // Exact numbers, not bounds. 200 files at the top give reports at 64, 128 and 192 and the last
    // one, so 4. The same files in a new directory are 201 entries and still 4 while staging, but
    // Commit counts them all in one rename, which leaves 2.
    std::size_t stageReports;
    std::size_t commitReports;
};
QRIXTEST_PRINT_BY_NAME(CountCase);

class ProgressCounts : public ProgressTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(ProgressCounts, EachStepReportedOnceAndTheTotalsLast)
{
    const CountCase &row = GetParam();
    const std::string deb = MakeSources(row.dir, row.sizes);
    unsigned long long bytes = 0;
    for (const unsigned long long size : row.sizes)
        bytes += size;
    // A new directory is an entry of its own beside its files: 200 files in "d" make 201.
    const unsigned long long entries = row.sizes.size() + (row.dir.empty() ? 0 : 1);

    InstallTransaction transaction(root);
    std::vector<Progress> reports;
    transaction.SetProgress(Record, &reports);
    PackageArchive archive;
    ASSERT_TRUE(archive.Open(deb)) << Hex(QXCErrGet());
    ASSERT_TRUE(row.from == From::Tree ? transaction.AddTree(source, "", "", false)
                                       : transaction.AddArchive(archive, "", false, Manifest()))
        << Hex(QXCErrGet()) << " at " << transaction.GetFailedPath();
    // Ties the expected count to the manifest before the reports are measured against it.
    ASSERT_EQ(transaction.GetManifest().GetSize(), entries);
    EXPECT_EQ(reports.size(), row.stageReports);
    ExpectWellFormed(reports, Progress::Phase::Stage);
    EXPECT_EQ(reports.back().entries, entries);
    EXPECT_EQ(reports.back().bytes, bytes);
    // Stops before the last report, the only one of this phase that knows the totals. The bound is
    // written i + 1 < size() so that it can't wrap below zero.
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
        EXPECT_EQ(reports[i].totalEntries, 0u) << "unknown while staging, report " << i;
        EXPECT_EQ(reports[i].totalBytes, 0u) << "unknown while staging, report " << i;
    }

    // The callback stays set and would append Commit's reports to the staging ones, which would
    // break the check for a single phase.
    reports.clear();
    ASSERT_TRUE(transaction.Commit(Durability::NoSync)) << Hex(QXCErrGet());
    EXPECT_EQ(reports.size(), row.commitReports);
    ExpectWellFormed(reports, Progress::Phase::Commit);
    // Unlike staging, Commit knows its totals from the start, so the first report must carry them
    // too.
    for (const Progress &report : reports) {
        EXPECT_EQ(report.totalEntries, entries);
        EXPECT_EQ(report.totalBytes, bytes);
    }
}

std::vector<unsigned long long> Bytes(std::size_t count, unsigned long long size = 1)
{
    // The parentheses matter: with braces this would be a list of two elements, count and size.
    // The default of 1 byte keeps the sum far below 4 MiB, so only the steps of 64 entries count
    // in those rows.
    return std::vector<unsigned long long>(count, size);
}

// Each file at the top is an entry of its own at Commit; a new directory is one rename there.
const CountCase kCountCases[] = {
    {"TreeEmpty", From::Tree, "", {}, 1, 1},
    {"TreeOne", From::Tree, "", Bytes(1), 1, 1},
    {"Tree63", From::Tree, "", Bytes(63), 1, 1},
    {"Tree64", From::Tree, "", Bytes(64), 2, 2},
    {"Tree65", From::Tree, "", Bytes(65), 2, 2},
    {"Tree200", From::Tree, "", Bytes(200), 4, 4},
    {"Tree200InNewDir", From::Tree, "d", Bytes(200), 4, 2},
    {"TreeFileBelow4MiB", From::Tree, "", Bytes(1, 4 * kMiB - 1), 1, 1},
    {"TreeFileOf4MiB", From::Tree, "", Bytes(1, 4 * kMiB), 2, 2},
    {"TreeTwoBelow4MiB", From::Tree, "", Bytes(2, 4 * kMiB - 1), 2, 2},
    {"TreeThreeAbove4MiB", From::Tree, "", Bytes(3, 4 * kMiB + 1), 4, 4},
    {"ArchiveEmpty", From::Archive, "", {}, 1, 1},
    {"ArchiveOne", From::Archive, "", Bytes(1), 1, 1},
    {"Archive63", From::Archive, "", Bytes(63), 1, 1},
    {"Archive64", From::Archive, "", Bytes(64), 2, 2},
    {"Archive65", From::Archive, "", Bytes(65), 2, 2},
    {"Archive200", From::Archive, "", Bytes(200), 4, 4},
    {"Archive200InNewDir", From::Archive, "d", Bytes(200), 4, 2},
    {"ArchiveFileBelow4MiB", From::Archive, "", Bytes(1, 4 * kMiB - 1), 1, 1},
    {"ArchiveFileOf4MiB", From::Archive, "", Bytes(1, 4 * kMiB), 2, 2},
    {"ArchiveThreeAbove4MiB", From::Archive, "", Bytes(3, 4 * kMiB + 1), 4, 4},
};
INSTANTIATE_TEST_SUITE_P(Sizes, ProgressCounts, ::testing::ValuesIn(kCountCases),
                         qrixtest::RowName());

// ---- Commit's totals ----

struct TotalsCase {
    std::string name;
    std::size_t before; // files "f0" ... of the version in place (0: a first install)
    std::size_t after;  // files of the new version
    unsigned long long totalEntries;
};
QRIXTEST_PRINT_BY_NAME(TotalsCase);

class ProgressTotals : public ProgressTest, public ::testing::WithParamInterface<TotalsCase> {};

TEST_P(ProgressTotals, CommitCountsTheManifestAndTheRemovals)
{
    const TotalsCase &row = GetParam();
    Manifest installed;
    // With no version in place `installed` stays empty, and AddObsolete below then has nothing to
    // remove.
    if (row.before > 0) {
        PackageArchive old;
        // 3 bytes a file here against 5 in the new version, so a total that took in the old files'
        // bytes would not match 5 * row.after.
        ASSERT_TRUE(old.Open(MakeSources("", Bytes(row.before, 3))));
        InstallTransaction first(root);
        ASSERT_TRUE(first.AddArchive(old, "", true, Manifest())) << Hex(QXCErrGet());
        ASSERT_TRUE(first.Commit(Durability::NoSync)) << Hex(QXCErrGet());
        installed = first.GetManifest();
    }
    PackageArchive archive;
    ASSERT_TRUE(archive.Open(MakeSources("", Bytes(row.after, 5))));
    InstallTransaction transaction(root);
    std::vector<Progress> reports;
    transaction.SetProgress(Record, &reports);
    ASSERT_TRUE(transaction.AddArchive(archive, "", true, installed)) << Hex(QXCErrGet());
    // Adds a removal for each installed file the new package lacks. From 3 files to 1, f0 is
    // replaced and f1 and f2 are removed: 1 + 2 = 3 entries, yet only the 5 bytes of the new f0,
    // as removals add no bytes.
    ASSERT_TRUE(transaction.AddObsolete(installed)) << Hex(QXCErrGet());
    reports.clear();
    ASSERT_TRUE(transaction.Commit(Durability::NoSync)) << Hex(QXCErrGet());
    ExpectWellFormed(reports, Progress::Phase::Commit);
    for (const Progress &report : reports) {
        EXPECT_EQ(report.totalEntries, row.totalEntries);
        EXPECT_EQ(report.totalBytes, 5 * row.after);
    }
}

const TotalsCase kTotalsCases[] = {
    {"FirstInstall", 0, 3, 3},
    {"UpgradeReplacingAll", 3, 3, 3},
    {"UpgradeDroppingTwo", 3, 1, 1 + 2},
    {"UpgradeDropping100", 101, 1, 1 + 100},
};
INSTANTIATE_TEST_SUITE_P(Upgrades, ProgressTotals, ::testing::ValuesIn(kTotalsCases),
                         qrixtest::RowName());

// ---- Calls from inside the callback ----

struct ReentryCase {
    std::string name;
    // A call on the transaction; false when it failed (void calls: the error state says).
    std::function<bool(InstallTransaction &, const RootDir &source, const std::string &temp)> call;
};
QRIXTEST_PRINT_BY_NAME(ReentryCase);

// What CallBack needs to make its call and what it found. One code follows each phase, so checking
// that both phases came also shows that both calls were made.
struct Reentry {
    const ReentryCase *row;
    InstallTransaction *transaction;
    const RootDir *source;
    std::string temp;
    std::vector<Progress::Phase> phases;
    std::vector<int> codes; // of each call made, 0 when it succeeded
};

void CallBack(const Progress &progress, void *context)
{
    Reentry &state = *static_cast<Reentry *>(context);
    if (!state.phases.empty() && state.phases.back() == progress.phase)
        return; // once a phase
    // Noted before the call, so that a report of the same phase from inside it returns above
    // instead of calling again without end.
    state.phases.push_back(progress.phase);
    // Clears the error state, so that a code read afterwards can only come from this call.
    // FailedByState depends on it.
    QXCErrSetEx(0, "", 0);
    const bool ok = state.row->call(*state.transaction, *state.source, state.temp);
    state.codes.push_back(ok ? 0 : QXCErrGet());
}

class ProgressReentry : public ProgressTest, public ::testing::WithParamInterface<ReentryCase> {};

TEST_P(ProgressReentry, RefusedWith0x0D00AndTheTransactionStillCommits)
{
    // 70 is above one step of 64, so the first report of each phase comes while entries are still
    // left to handle, not just at the end.
    MakeSources("", Bytes(70));
    // Not part of the source tree: only the refused AddRemoval could take it away.
    qrixtest::WriteFile(temp_ / "root/old", "old\n");
    qrixtest::WriteFile(temp_ / "extra", "extra\n");
    InstallTransaction transaction(root);
    Reentry state{&GetParam(), &transaction, &source, temp_.path(), {}, {}};
    transaction.SetProgress(CallBack, &state);
    ASSERT_TRUE(transaction.AddTree(source, "", "", false)) << Hex(QXCErrGet());
    ASSERT_TRUE(transaction.Commit(Durability::NoSync)) << Hex(QXCErrGet());

    EXPECT_EQ(state.phases,
              (std::vector<Progress::Phase>{Progress::Phase::Stage, Progress::Phase::Commit}));
    // A call that went through left 0 here and fails the comparison.
    for (const int code : state.codes)
        EXPECT_EQ(Hex(code), Hex(QXC_ERR_INVALID_ARG));
    // Exactly the tree, the old file left, nothing of the refused calls.
    Manifest manifest = transaction.GetManifest();
    EXPECT_EQ(manifest.GetSize(), 70u);
    for (std::size_t i = 0; i < 70; ++i)
        EXPECT_EQ(access((temp_ / "root/f" + std::to_string(i)).c_str(), F_OK), 0) << i;
    EXPECT_EQ(access((temp_ / "root/old").c_str(), F_OK), 0);
    // What the refused AddSymlink, SetJournal, AddFile and AddDirs would have left in the root.
    for (const char *name : {"x", "journal", "extra", "dir"})
        EXPECT_NE(access((temp_ / "root/" + name).c_str(), F_OK), 0) << name;
}

// For calls that return nothing. True means that no error was set, so the call was accepted, which
// CallBack records as 0.
bool FailedByState()
{
    return QXCErrGet() == 0;
}

const ReentryCase kReentryCases[] = {
    {"AddFile",
     [](InstallTransaction &t, const RootDir &, const std::string &temp) {
         return t.AddFile(temp + "/extra", "extra", FileAttrs{0, 0, 0644}, true);
     }},
    {"AddSymlink", [](InstallTransaction &t, const RootDir &,
                      const std::string &) { return t.AddSymlink("target", "x", true); }},
    {"AddDirs",
     [](InstallTransaction &t, const RootDir &, const std::string &) {
         return t.AddDirs("dir", FileAttrs{0, 0, 0755});
     }},
    {"AddTree", [](InstallTransaction &t, const RootDir &source,
                   const std::string &) { return t.AddTree(source, "", "", true); }},
    {"AddRemoval", [](InstallTransaction &t, const RootDir &,
                      const std::string &) { return t.AddRemoval("old"); }},
    {"AddObsolete", [](InstallTransaction &t, const RootDir &,
                       const std::string &) { return t.AddObsolete(Manifest()); }},
    {"SetJournal", [](InstallTransaction &t, const RootDir &,
                      const std::string &) { return t.SetJournal("journal"); }},
    {"Commit", [](InstallTransaction &t, const RootDir &,
                  const std::string &) { return t.Commit(Durability::NoSync); }},
    {"Abort",
     [](InstallTransaction &t, const RootDir &, const std::string &) {
         t.Abort();
         return FailedByState();
     }},
    {"SetProgress",
     [](InstallTransaction &t, const RootDir &, const std::string &) {
         // If this were accepted it would show twice: as a code of 0, and as a Commit phase that
         // is never reported.
         t.SetProgress(nullptr, nullptr); // would stop the reports
         return FailedByState();
     }},
    {"GetConfigOutcome",
     [](InstallTransaction &t, const RootDir &, const std::string &) {
         QRIX::PkgUtils::ConfigOutcome outcome{};
         return t.GetConfigOutcome("f0", outcome);
     }},
};
INSTANTIATE_TEST_SUITE_P(Calls, ProgressReentry, ::testing::ValuesIn(kReentryCases),
                         qrixtest::RowName());

} // namespace
