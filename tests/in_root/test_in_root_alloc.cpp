// MakeDirs with each of its allocations refused in turn: whenever std::bad_alloc escapes, every
// directory the call made is in its list of created directories, so that a caller can remove
// what it made (a transaction's Abort does).
#include "in_root.h"

#include "alloc_failure.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using QRIX::PkgUtils::FileAttrs;
using QRIX::PkgUtils::detail::MadeDir;
using QRIX::PkgUtils::detail::MakeDirsInRoot;
using QRIX::PkgUtils::detail::UniqueFd;

// Every entry below `top`, as paths relative to it.
std::set<std::string> EntriesBelow(const std::string &top)
{
    std::set<std::string> entries;
    for (const auto &entry : fs::recursive_directory_iterator(top))
        entries.insert(entry.path().string().substr(top.size() + 1));
    return entries;
}

TEST(MakeDirsAllocFailure, EveryDirectoryMadeIsListed)
{
    qrixtest::TempDir dir;
    ASSERT_EQ(mkdir((dir / "root").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "root/existing").c_str(), 0755), 0);
    const UniqueFd root(open((dir / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root);
    // Components longer than a string's own storage, so that each listed path allocates too.
    const std::string relDir = "existing/first-directory-name/second-directory-name/third";
    std::vector<MadeDir> created;
    const auto listedPaths = [&] {
        std::vector<std::string> paths;
        for (const MadeDir &made : created)
            paths.push_back(made.relPath);
        return paths;
    };
    const qrixtest::SweepSummary summary = qrixtest::SweepAllocFailures(
        [&] {
            return MakeDirsInRoot(root.Get(), relDir, FileAttrs{0, 0, 0755}, &created);
        },
        [&](const qrixtest::FailedRun &run) {
            const std::vector<std::string> paths = listedPaths();
            std::set<std::string> listed(paths.begin(), paths.end());
            listed.insert("existing");
            EXPECT_EQ(EntriesBelow(dir / "root"), listed) << "allocation " << run.failAt;
            for (auto made = paths.rbegin(); made != paths.rend(); ++made)
                EXPECT_EQ(rmdir((dir / "root/" + *made).c_str()), 0) << *made;
            created.clear();
            created.shrink_to_fit();
        });
    EXPECT_TRUE(summary.finalResult);
    EXPECT_GT(summary.thrownRuns, 0u);
    EXPECT_EQ(listedPaths(), (std::vector<std::string>{
                                 "existing/first-directory-name",
                                 "existing/first-directory-name/second-directory-name", relDir}));
}

} // namespace
