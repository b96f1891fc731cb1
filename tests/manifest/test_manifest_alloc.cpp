// Running out of memory in the manifest's calls: every allocation of Add, FromJson, copy
// assignment and VerifyManifest is refused in turn, std::bad_alloc escapes, and the manifest (or
// the list of changed paths) reads back exactly as before the call.
#include <qrix/pkgutils/manifest.h>
#include <qrix/pkgutils/root_dir.h>

#include "alloc_failure.h"
#include "manifest_support.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace manifesttest;
using QRIX::PkgUtils::RootDir;
using QRIX::PkgUtils::VerifyManifest;

// Longer than a string's inline buffer: every copy allocates.
const std::string kLong(64, 'x');

// Called from each sweep's failure callback: a refused allocation has to surface as an exception,
// so a call that swallowed it and returned false fails here, and failAt tells which allocation it
// was.
void ExpectEveryRefusalThrows(const qrixtest::FailedRun &run)
{
    EXPECT_TRUE(run.threw) << "allocation " << run.failAt << " refused without std::bad_alloc";
}

// Entries of each type with long members; copied, so that the vector is full and Add reallocates.
Manifest Filled()
{
    Manifest manifest;
    // Five rounds of three entries make 15, the number the size check in AddKeepsTheManifest
    // builds on.
    for (int i = 0; i < 5; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_TRUE(manifest.Add(FileEntry(kLong + "/file" + n, kAlphaHash, 6)));
        EXPECT_TRUE(manifest.Add(LinkEntry(kLong + "/link" + n, kLong)));
        EXPECT_TRUE(manifest.Add(DirEntry(kLong + "/dir" + n)));
    }
    return Manifest(manifest);
}

TEST(ManifestAlloc, AddKeepsTheManifest)
{
    Manifest manifest = Filled();
    const std::string before = Text(manifest);
    // The same Add is repeated on the same manifest, so each run starts from whatever the refused
    // one before it left behind. Comparing the text after every refusal catches a leftover at the
    // run that caused it.
    const auto sweep =
        qrixtest::SweepAllocFailures([&] { return manifest.Add(LinkEntry(kLong + "/new", kLong)); },
                                     [&](const qrixtest::FailedRun &run) {
                                         ExpectEveryRefusalThrows(run);
                                         EXPECT_EQ(Text(manifest), before);
                                     });
    // With no refused run the callback would never have been called, and the test would pass
    // without having checked anything.
    EXPECT_GT(sweep.failedRuns, 0u);
    EXPECT_TRUE(sweep.finalResult);
    // 15 entries from Filled plus the one new link: only the run that completed added anything.
    EXPECT_EQ(manifest.GetSize(), 16u);
}

TEST(ManifestAlloc, FromJsonKeepsTheManifest)
{
    // None of these paths occurs in Filled, so entries mixed from both manifests would show in the
    // text.
    Manifest other;
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(other.Add(FileEntry(kLong + "/other" + std::to_string(i), kAlphaHash, 6)));
    ASSERT_TRUE(other.Add(LinkEntry(kLong + "/other-link", kLong)));
    // Built outside the swept call, so that only the allocations of FromJson itself are refused.
    const Json::Value json = other.ToJson();
    Manifest manifest = Filled();
    const std::string before = Text(manifest);
    const auto sweep = qrixtest::SweepAllocFailures([&] { return manifest.FromJson(json); },
                                                    [&](const qrixtest::FailedRun &run) {
                                                        ExpectEveryRefusalThrows(run);
                                                        EXPECT_EQ(Text(manifest), before);
                                                    });
    EXPECT_GT(sweep.failedRuns, 0u);
    EXPECT_TRUE(sweep.finalResult);
    // The old entries are gone after success: FromJson replaces the content and does not merge
    // into it.
    EXPECT_EQ(Text(manifest), Text(other));
}

TEST(ManifestAlloc, CopyAssignmentKeepsTheTarget)
{
    const Manifest source = Filled();
    Manifest target;
    // The target starts with an entry of its own, otherwise a target emptied by a failed
    // assignment would look untouched.
    ASSERT_TRUE(target.Add(FileEntry(kLong + "/kept", kAlphaHash, 6)));
    const std::string before = Text(target);
    const auto sweep = qrixtest::SweepAllocFailures(
        [&] {
            target = source;
            // Assignment gives no success value, so the lambda supplies one for the sweep to hand
            // back.
            return true;
        },
        [&](const qrixtest::FailedRun &run) {
            ExpectEveryRefusalThrows(run);
            EXPECT_EQ(Text(target), before);
        });
    EXPECT_GT(sweep.failedRuns, 0u);
    EXPECT_EQ(Text(target), Text(source));
}

TEST(ManifestAlloc, VerifyManifestKeepsTheChangedList)
{
    qrixtest::TempDir temp;
    ASSERT_EQ(mkdir((temp / "d").c_str(), 0755), 0);
    // The umask may take bits from the mode given to mkdir; chmod sets exactly the one the
    // manifest describes.
    ASSERT_EQ(chmod((temp / "d").c_str(), 0755), 0);
    qrixtest::WriteFile(temp / "d/a", "alpha\n", 0644);
    ASSERT_EQ(chmod((temp / "d/a").c_str(), 0644), 0);
    Manifest manifest;
    ASSERT_TRUE(manifest.Add(DirEntry("d")));
    ASSERT_TRUE(manifest.Add(FileEntry("d/a", kAlphaHash, 6)));
    ASSERT_TRUE(manifest.Add(FileEntry("d/" + kLong, kAlphaHash, 6)));
    ASSERT_TRUE(manifest.Add(FileEntry(kLong + "/gone", kAlphaHash, 6)));
    RootDir root;
    ASSERT_TRUE(root.Open(temp.path()));

    // The list starts with an entry, so a failed call must take back what it appended without
    // losing what was there.
    std::vector<std::string> changed{kLong + "/earlier"};
    const std::vector<std::string> before = changed;
    const auto sweep =
        qrixtest::SweepAllocFailures([&] { return VerifyManifest(root, manifest, changed); },
                                     [&](const qrixtest::FailedRun &run) {
                                         ExpectEveryRefusalThrows(run);
                                         EXPECT_EQ(changed, before);
                                     });
    EXPECT_GT(sweep.failedRuns, 0u);
    EXPECT_TRUE(sweep.finalResult);
    // "d" and "d/a" match the manifest and are left out; the two missing files follow the earlier
    // entry in manifest order.
    EXPECT_EQ(changed,
              (std::vector<std::string>{kLong + "/earlier", "d/" + kLong, kLong + "/gone"}));
}

} // namespace
