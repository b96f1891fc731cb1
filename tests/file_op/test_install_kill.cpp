// A process killed (SIGKILL) at random moments while it replaces an 8 MiB configuration file,
// 200 times, together with its copy program: the destination always holds the complete old or
// the complete new content.
#include <qrix/pkgutils/file_op.h>

#include "skip_or_fail.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr size_t kFileSize = 8u << 20;
constexpr int kRounds = 200;

// Reads the whole of `path` into `content`, reusing its storage (a missing file reads as empty):
// a fresh 8 MiB buffer per round would make every fork of this process dearer under sanitizers.
void ReadAll(const std::string &path, std::string &content)
{
    content.resize(kFileSize + 1);
    size_t done = 0;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        for (ssize_t n; done < content.size() &&
                        (n = read(fd, content.data() + done, content.size() - done)) > 0;)
            done += static_cast<size_t>(n);
        close(fd);
    }
    content.resize(done);
}

// Removes the staging directories that killed installers left; returns how many there were.
int RemoveLeftStaging(const std::string &dir)
{
    int removed = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind(".qrix-staging.", 0) == 0) {
            std::filesystem::remove_all(entry.path());
            ++removed;
        }
    }
    return removed;
}

constexpr int kNoNamespace = 77;

// Runs `installs` in the first process of a new PID namespace, so that its death takes every
// process in the namespace with it, copy programs included, as a whole service would be killed.
// Returns the process in between (to be waited for) and gives the first process's ID in
// `installer`, or -1 where no PID namespace can be made.
template <typename Installs> pid_t StartInNewPidNamespace(Installs installs, pid_t &installer)
{
    int channel[2];
    if (pipe(channel) != 0)
        return -1;
    const pid_t middle = fork();
    if (middle == 0) {
        pid_t first = -1;
        if (unshare(CLONE_NEWPID) == 0)
            first = fork();
        if (first == 0) {
            close(channel[1]);
            installs();
        }
        const bool sent = write(channel[1], &first, sizeof first) == sizeof first;
        int status = 0;
        if (first > 0)
            waitpid(first, &status, 0);
        _exit(sent && first > 0 ? 0 : kNoNamespace);
    }
    close(channel[1]);
    installer = -1;
    if (middle < 0 || read(channel[0], &installer, sizeof installer) != sizeof installer)
        installer = -1;
    close(channel[0]);
    return middle;
}

TEST(InstallKill, DestinationIsAlwaysCompleteOldOrNew)
{
    qrixtest::TempDir dir;
    const std::string first(kFileSize, 'a');
    const std::string second(kFileSize, 'b');
    const std::string firstSrc = dir / "first";
    const std::string secondSrc = dir / "second";
    const std::string dst = dir / "installed.conf";
    qrixtest::WriteFile(firstSrc, first, 0644);
    qrixtest::WriteFile(secondSrc, second, 0644);
    ASSERT_TRUE(QRIX::PkgUtils::InstallConfigFile(firstSrc, dst, 0644, true));

    // Kill moments spread over about one and a half installs, so that every step of the first
    // one is hit.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(QRIX::PkgUtils::InstallConfigFile(secondSrc, dst, 0644, true));
    const auto oneInstall = std::chrono::steady_clock::now() - started;
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> delayNs(
        0, 3 * std::chrono::duration_cast<std::chrono::nanoseconds>(oneInstall).count() / 2);

    const std::string *const sources[2] = {&firstSrc, &secondSrc};
    int current = 1; // which content the destination holds
    int complete[2] = {0, 0};
    int replaced = 0; // rounds that ended with the other content
    int broken = 0;
    int leftStaging = 0;
    std::string content;
    for (int round = 0; round < kRounds; ++round) {
        pid_t installer = -1;
        const pid_t middle = StartInNewPidNamespace(
            [&] {
                for (int i = 1;; ++i)
                    QRIX::PkgUtils::InstallConfigFile(*sources[(current + i) % 2], dst, 0644, true);
            },
            installer);
        ASSERT_GT(middle, 0);
        if (installer > 0) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(delayNs(random)));
            kill(installer, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(waitpid(middle, &status, 0), middle);
        if (installer <= 0)
            QRIX_SKIP_OR_FAIL("no PID namespace can be made here");

        ReadAll(dst, content);
        const int now = content == first ? 0 : content == second ? 1 : -1;
        if (now < 0) {
            ++broken;
            continue;
        }
        ++complete[now];
        replaced += now != current ? 1 : 0;
        current = now;
        leftStaging += RemoveLeftStaging(dir.path());
    }

    std::printf("rounds: %d (seed %u, one install %.1f ms): first content %d, second content %d, "
                "replaced %d, partial or missing %d; staging directories left by the killed "
                "processes: %d\n",
                kRounds, seed, std::chrono::duration<double, std::milli>(oneInstall).count(),
                complete[0], complete[1], replaced, broken, leftStaging);
    EXPECT_EQ(broken, 0) << "seed " << seed;
}

} // namespace
