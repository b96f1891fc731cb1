// A destination swapped for a symbolic link to a victim while configuration files are installed
// there: the library may refuse an install (0x2A00), but it never changes the victim.
#include <qrix/pkgutils/file_op.h>
#include <qrix/platform/core.h>

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

struct Outcome {
    int installs = 0;
    int refused = 0; // lost races: the library saw the swapped destination and refused
    int other = 0;   // the copy program itself met the swap (0x3B00)
};

TEST(InstallRace, SwappedDestinationNeverReachesVictim)
{
    qrixtest::TempDir dir;
    const std::string src = dir / "app.conf";
    const std::string dst = dir / "installed.conf";
    const std::string victim = dir / "victim";
    const std::string decoy = dir / "decoy";
    qrixtest::WriteFile(src, std::string(4096, 'n'), 0644);
    qrixtest::WriteFile(victim, "victim content", 0600);
    ASSERT_EQ(chown(victim.c_str(), 1234, 1234), 0);
    ASSERT_EQ(symlink(victim.c_str(), decoy.c_str()), 0);
    struct stat before {};
    ASSERT_EQ(stat(victim.c_str(), &before), 0);

    // The attacker exchanges the destination with the link to the victim, back and forth.
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread attacker([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            if (renameat2(AT_FDCWD, decoy.c_str(), AT_FDCWD, dst.c_str(), RENAME_EXCHANGE) == 0)
                swaps.fetch_add(1, std::memory_order_relaxed);
        }
    });

    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (outcome.installs < 3000 && std::chrono::steady_clock::now() < deadline) {
        ++outcome.installs;
        if (QRIX::PkgUtils::InstallConfigFile(src, dst, 0644, true))
            continue;
        if (QXCErrGet() == QXC_ERR_CHANGE_ATTR)
            ++outcome.refused;
        else
            ++outcome.other;
    }
    stop = true;
    attacker.join();

    std::printf("installs: %d, refused after a swap (0x2A00): %d, copy failures: %d, swaps: %ld\n",
                outcome.installs, outcome.refused, outcome.other, swaps.load());
    RecordProperty("installs", outcome.installs);
    RecordProperty("refused", outcome.refused);

    struct stat after {};
    ASSERT_EQ(stat(victim.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(qrixtest::ReadFile(victim), "victim content");
    EXPECT_GT(swaps.load(), 0);
}

} // namespace
