// Installs raced by an attacker, 3000 calls each: a destination swapped for a symbolic link to a
// victim (the victim never changes); a user who owns the source and tries to open the new file
// for writing while it is made (no descriptor is ever gained); a source swapped between a
// set-user-ID program and a foreign one (no set-ID file with foreign content). And 2000 installs
// into a directory of the attacker's, who moves every staging directory away and leaves a link
// to a victim directory in its place (nothing ever reaches the victim directory).
#include <qrix/pkgutils/file_op.h>
#include <qrix/platform/core.h>

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <new>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kInstalls = 3000;
constexpr uid_t kAttacker = 1234;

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
    while (outcome.installs < kInstalls && std::chrono::steady_clock::now() < deadline) {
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

// What the attacker process reports back through shared memory.
struct AttackerCounts {
    std::atomic<bool> stop{false};
    std::atomic<long> attempts{0};
    std::atomic<long> stagedSeen{0};
    std::atomic<long> gained{0};
};

// Takes the attacker's IDs for good, or ends the process.
void BecomeAttacker()
{
    if (setgroups(0, nullptr) != 0 || setresgid(kAttacker, kAttacker, kAttacker) != 0 ||
        setresuid(kAttacker, kAttacker, kAttacker) != 0)
        _exit(2);
}

// A `T` in memory that a forked process shares with this one.
template <typename T> class Shared {
public:
    Shared()
        : memory_(
              mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0))
    {
        if (memory_ != MAP_FAILED)
            value_ = new (memory_) T;
    }
    ~Shared()
    {
        if (value_)
            munmap(memory_, sizeof(T));
    }
    Shared(const Shared &) = delete;
    Shared &operator=(const Shared &) = delete;

    T *get() const { return value_; }

private:
    void *memory_;
    T *value_ = nullptr;
};

// Tries to open `path` for writing, as the attacker would keep a descriptor of what it reaches.
void TryToOpen(const std::string &path, AttackerCounts &counts)
{
    counts.attempts.fetch_add(1, std::memory_order_relaxed);
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        counts.gained.fetch_add(1, std::memory_order_relaxed);
        close(fd);
    }
}

// As user 1234: opens the destination, and the copy inside every staging directory it finds,
// until told to stop.
[[noreturn]] void Attack(const std::string &dir, const std::string &name, AttackerCounts &counts)
{
    BecomeAttacker();
    while (!counts.stop.load(std::memory_order_relaxed)) {
        TryToOpen(dir + "/" + name, counts);
        DIR *listing = opendir(dir.c_str());
        if (!listing)
            continue;
        while (const dirent *entry = readdir(listing)) {
            if (std::string(entry->d_name).rfind(".qrix-staging.", 0) != 0)
                continue;
            counts.stagedSeen.fetch_add(1, std::memory_order_relaxed);
            TryToOpen(dir + "/" + entry->d_name + "/" + name, counts);
        }
        closedir(listing);
    }
    _exit(0);
}

// The source belongs to the attacker with mode 0666: "-p" gives the copy that owner and mode
// until the library makes it root's.
TEST(InstallRace, SourceOwnerGainsNoDescriptorOfTheNewFile)
{
    qrixtest::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string src = dir / "app.conf";
    const std::string dst = dir / "installed.conf";
    qrixtest::WriteFile(src, "setting = 1\n", 0666);
    ASSERT_EQ(chown(src.c_str(), kAttacker, kAttacker), 0);
    ASSERT_EQ(chmod(src.c_str(), 0666), 0);

    const Shared<AttackerCounts> shared;
    AttackerCounts *const counts = shared.get();
    ASSERT_NE(counts, nullptr);
    const pid_t attacker = fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0)
        Attack(dir.path(), "installed.conf", *counts);

    int installed = 0;
    for (int i = 0; i < kInstalls; ++i)
        installed += QRIX::PkgUtils::InstallConfigFile(src, dst, 0640, true) ? 1 : 0;
    counts->stop = true;
    int status = 0;
    ASSERT_EQ(waitpid(attacker, &status, 0), attacker);

    std::printf("installs: %d of %d, open attempts: %ld, staging directories seen: %ld, "
                "descriptors gained: %ld\n",
                installed, kInstalls, counts->attempts.load(), counts->stagedSeen.load(),
                counts->gained.load());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the attacker could not start";
    EXPECT_EQ(installed, kInstalls);
    EXPECT_GT(counts->attempts.load(), 0);
    EXPECT_EQ(counts->gained.load(), 0);
}

// "source" is exchanged, back and forth, between a link to a root set-user-ID program and a link
// to a program of the attacker's.
TEST(InstallRace, SwappedSourceGivesNoSetIdFileForeignContent)
{
    qrixtest::TempDir dir;
    const std::string setIdContent = "set-user-ID program\n";
    const std::string foreignContent = "foreign program\n";
    const std::string setId = dir / "setid";
    const std::string foreign = dir / "foreign";
    qrixtest::WriteFile(setId, setIdContent, 04755);
    qrixtest::WriteFile(foreign, foreignContent, 0755);
    ASSERT_EQ(chown(foreign.c_str(), kAttacker, kAttacker), 0);
    ASSERT_EQ(chmod(foreign.c_str(), 0755), 0);
    const std::string src = dir / "source";
    const std::string other = dir / "other";
    const std::string dst = dir / "installed";
    ASSERT_EQ(symlink("setid", src.c_str()), 0);
    ASSERT_EQ(symlink("foreign", other.c_str()), 0);

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread attacker([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            if (renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, src.c_str(), RENAME_EXCHANGE) == 0)
                swaps.fetch_add(1, std::memory_order_relaxed);
        }
    });

    int setIdInstalls = 0;
    int foreignInstalls = 0;
    int mismatched = 0; // set-ID bits on content that is not the set-ID program's
    int failed = 0;     // mostly the copy program noticing the swap (0x3B00)
    for (int i = 0; i < kInstalls; ++i) {
        if (!QRIX::PkgUtils::InstallExecutable(src, dst, true)) {
            ++failed;
            continue;
        }
        struct stat installed {};
        if (lstat(dst.c_str(), &installed) != 0)
            continue;
        const bool setIdBits = (installed.st_mode & 06000) != 0;
        const std::string content = qrixtest::ReadFile(dst);
        if (setIdBits && (content != setIdContent || installed.st_uid != 0))
            ++mismatched;
        setIdInstalls += content == setIdContent ? 1 : 0;
        foreignInstalls += content == foreignContent ? 1 : 0;
    }
    stop = true;
    attacker.join();

    std::printf("installs of the set-ID program: %d, of the foreign one: %d, failed: %d, set-ID "
                "with foreign content: %d, swaps: %ld\n",
                setIdInstalls, foreignInstalls, failed, mismatched, swaps.load());
    EXPECT_EQ(mismatched, 0);
    EXPECT_GT(setIdInstalls, 0);
    EXPECT_GT(foreignInstalls, 0);
}

struct RedirectCounts {
    std::atomic<bool> stop{false};
    std::atomic<long> moved{0};   // staging directories renamed away
    std::atomic<long> planted{0}; // links to the victim left in their place
};

// As user 1234, who owns `dir`: renames every staging directory found there away and puts a link
// to `victim` in its place, until told to stop. Only directories are moved, not its own links.
[[noreturn]] void RedirectStaging(const std::string &dir, const std::string &victim,
                                  RedirectCounts &counts)
{
    BecomeAttacker();
    long serial = 0;
    while (!counts.stop.load(std::memory_order_relaxed)) {
        DIR *listing = opendir(dir.c_str());
        if (!listing)
            continue;
        std::vector<std::string> staging;
        while (const dirent *entry = readdir(listing)) {
            if (entry->d_type == DT_DIR &&
                std::string(entry->d_name).rfind(".qrix-staging.", 0) == 0)
                staging.push_back(dir + "/" + entry->d_name);
        }
        closedir(listing);
        for (const std::string &path : staging) {
            const std::string away = dir + "/moved." + std::to_string(serial++);
            if (rename(path.c_str(), away.c_str()) != 0)
                continue;
            counts.moved.fetch_add(1, std::memory_order_relaxed);
            if (symlink(victim.c_str(), path.c_str()) == 0)
                counts.planted.fetch_add(1, std::memory_order_relaxed);
        }
    }
    _exit(0);
}

// The entries of `dir`, "." and ".." left out.
std::vector<std::string> EntriesOf(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *listing = opendir(dir.c_str());
    if (!listing)
        return {"(cannot be listed)"};
    while (const dirent *entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(listing);
    return names;
}

// The destination's directory belongs to the attacker (mode 0755, no sticky bit), who may rename
// and replace the root-owned staging directory in it: the copy must still land in the staging
// directory that the installer made, never below the link left in its place.
TEST(InstallRace, MovedStagingDirectoryNeverRedirectsTheCopy)
{
    constexpr int kRedirectInstalls = 2000;
    qrixtest::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string src = dir / "app.conf";
    const std::string target = dir / "etc";
    const std::string victim = dir / "victim";
    qrixtest::WriteFile(src, "setting = 1\n", 0644);
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(chown(target.c_str(), kAttacker, kAttacker), 0);
    ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);

    const Shared<RedirectCounts> shared;
    RedirectCounts *const counts = shared.get();
    ASSERT_NE(counts, nullptr);
    const pid_t attacker = fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0)
        RedirectStaging(target, victim, *counts);

    int installed = 0;
    for (int i = 0; i < kRedirectInstalls; ++i)
        installed +=
            QRIX::PkgUtils::InstallConfigFile(src, target + "/app.conf", 0640, true) ? 1 : 0;
    counts->stop = true;
    int status = 0;
    ASSERT_EQ(waitpid(attacker, &status, 0), attacker);

    std::printf("installs: %d of %d, staging directories moved: %ld, links planted: %ld\n",
                installed, kRedirectInstalls, counts->moved.load(), counts->planted.load());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the attacker could not start";
    EXPECT_GT(counts->planted.load(), 0) << "the attack never got in";
    EXPECT_EQ(EntriesOf(victim), std::vector<std::string>{});
    EXPECT_EQ(qrixtest::ReadFile(target + "/app.conf"), "setting = 1\n");
}

} // namespace
