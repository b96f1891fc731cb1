// A child process commits a transaction of 50 entries (new files, replacements of files of up to
// 8 MiB, links, removals) and is killed with SIGKILL at a random moment: half of the rounds at
// any moment of its life, half while Commit renames (told by the child: as Commit begins, or with
// Sync between its two syncfs calls); half of them with each durability. Every
// destination then holds its complete old or its complete new content (a removal: there as
// before, or gone), with the new file's owner and mode, and nothing but staging entries is left
// besides, of which at most one (the entry being put in place) carries set-ID bits, though four
// replacements put new set-ID programs over old ones.
#include <qrix/pkgutils/install_transaction.h>

#include "syslog_capture.h"
#include "transaction_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// In the child: the descriptor on which it tells the parent, with the time by the system's
// monotonic clock, that the renames begin and, with Sync, that they have ended.
int renamesPipe = -1;
int told = 0;

void Tell(int step)
{
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (renamesPipe >= 0 && told == step - 1 && write(renamesPipe, &now, sizeof now) == sizeof now)
        told = step;
}

} // namespace

// A Sync Commit syncs once before its renames and once after them.
QRIX_INTERPOSE int syncfs(int fd)
{
    Tell(2);
    const int result = static_cast<int>(::syscall(SYS_syncfs, fd));
    Tell(1);
    return result;
}

namespace {

using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::FileAttrs;
using QRIX::PkgUtils::InstallTransaction;
using transactiontest::IsStagingName;

#if defined(__SANITIZE_ADDRESS__)
constexpr int kRounds = 100; // the sanitizer's fork and exit cost several times more
#else
constexpr int kRounds = 300;
#endif
constexpr std::size_t kBig = 8 << 20;
const FileAttrs kNewAttrs{1234, 5678, 0640};
const FileAttrs kSetIdAttrs{0, 0, 04755};
constexpr mode_t kOldSetIdMode = 06755;

enum class Kind { NewFile, Replacement, NewLink, ReplacedLink, Removal };

struct Destination {
    Kind kind;
    std::string rel;
    std::string oldData; // file content or link target; empty for a new entry
    std::string newData; // empty for a removal
    bool setId = false;  // a replacement of a set-ID file by a set-ID file (copied each round)
    const FileAttrs &Attrs() const { return setId ? kSetIdAttrs : kNewAttrs; }
};

// Content that tells old from new and a complete file from a partial one at every length.
std::string Content(const std::string &tag, std::size_t size)
{
    std::string data = tag + ":";
    data.resize(size, tag[0]);
    if (size > tag.size() + 2)
        data.back() = '$';
    return data;
}

class Crash : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::mt19937 random(12345);
        auto smallSize = [&random] { return std::size_t{random() % (128 * 1024)}; };
        for (int i = 0; i < 20; ++i)
            Add(Kind::NewFile, "etc/new" + std::to_string(i), "",
                Content("n" + std::to_string(i), smallSize()));
        for (int i = 0; i < 15; ++i) {
            const std::size_t oldSize = i == 0 ? kBig : smallSize();
            const std::size_t newSize = i == 0 ? kBig : i == 1 ? kBig / 8 : smallSize();
            Add(Kind::Replacement, (i % 2 ? "usr/lib/r" : "etc/r") + std::to_string(i),
                Content("o" + std::to_string(i), oldSize),
                Content("N" + std::to_string(i), newSize));
            destinations_.back().setId = i >= 2 && i < 6;
        }
        for (int i = 0; i < 4; ++i)
            Add(Kind::NewLink, "bin/l" + std::to_string(i), "", "target-new-" + std::to_string(i));
        for (int i = 0; i < 4; ++i)
            Add(Kind::ReplacedLink, "bin/k" + std::to_string(i), "../etc/old" + std::to_string(i),
                "/usr/lib/new" + std::to_string(i));
        for (int i = 0; i < 7; ++i)
            Add(Kind::Removal, "usr/lib/gone" + std::to_string(i),
                Content("g" + std::to_string(i), smallSize()), "");
        ASSERT_EQ(destinations_.size(), 50U);
        WriteSources();
    }

    void Add(Kind kind, const std::string &rel, const std::string &oldData,
             const std::string &newData)
    {
        destinations_.push_back({kind, rel, oldData, newData});
    }

    // The new contents as source files, and the old ones in a template that each round's root
    // links to (the transaction never writes an old file, it only renames and unlinks it).
    void WriteSources()
    {
        for (const char *dir : {"src", "template"})
            ASSERT_EQ(mkdir((temp_ / dir).c_str(), 0755), 0);
        for (std::size_t i = 0; i < destinations_.size(); ++i) {
            const Destination &destination = destinations_[i];
            if (destination.kind == Kind::NewFile || destination.kind == Kind::Replacement)
                qrixtest::WriteFile(SourceOf(i), destination.newData, 0644);
            if (destination.kind == Kind::Replacement || destination.kind == Kind::Removal)
                qrixtest::WriteFile(TemplateOf(i), destination.oldData, 0644);
        }
    }

    std::string SourceOf(std::size_t i) const { return temp_ / ("src/" + std::to_string(i)); }
    std::string TemplateOf(std::size_t i) const
    {
        return temp_ / ("template/" + std::to_string(i));
    }
    std::string RootPath(const std::string &rel) const { return temp_ / ("root/" + rel); }

    void MakeRoot()
    {
        std::filesystem::remove_all(temp_ / "root");
        for (const char *dir : {"root", "root/etc", "root/usr", "root/usr/lib", "root/bin"})
            ASSERT_EQ(mkdir((temp_ / dir).c_str(), 0755), 0);
        for (std::size_t i = 0; i < destinations_.size(); ++i) {
            const Destination &destination = destinations_[i];
            const std::string path = RootPath(destination.rel);
            if (destination.setId) {
                qrixtest::WriteFile(path, destination.oldData, kOldSetIdMode);
            } else if (destination.kind == Kind::Replacement || destination.kind == Kind::Removal) {
                ASSERT_EQ(link(TemplateOf(i).c_str(), path.c_str()), 0);
            }
            if (destination.kind == Kind::ReplacedLink) {
                ASSERT_EQ(symlink(destination.oldData.c_str(), path.c_str()), 0);
            }
        }
    }

    // The child's whole life: stage, tell the parent that Commit begins, commit.
    [[noreturn]] void RunChild(Durability durability, int pipeFd)
    {
        QRIX::PkgUtils::RootDir root;
        if (!root.Open(temp_ / "root"))
            _exit(2);
        InstallTransaction transaction(root);
        for (std::size_t i = 0; i < destinations_.size(); ++i) {
            const Destination &destination = destinations_[i];
            bool added = true;
            switch (destination.kind) {
            case Kind::NewFile:
            case Kind::Replacement:
                added = transaction.AddFile(SourceOf(i), destination.rel, destination.Attrs(),
                                            destination.kind == Kind::Replacement);
                break;
            case Kind::NewLink:
            case Kind::ReplacedLink:
                added = transaction.AddSymlink(destination.newData, destination.rel,
                                               destination.kind == Kind::ReplacedLink);
                break;
            case Kind::Removal:
                added = transaction.AddRemoval(destination.rel);
                break;
            }
            if (!added)
                _exit(3);
        }
        signal(SIGPIPE, SIG_IGN); // a parent that does not wait for the word has closed its end
        renamesPipe = pipeFd;
        if (durability == Durability::NoSync)
            Tell(1);
        _exit(transaction.Commit(durability) ? 0 : 5);
    }

    enum class Seen { Old, New };

    // Whether `path` (not followed) is a file holding exactly `data`, or a link to `data`.
    static bool Holds(const std::string &path, const struct stat &status, const std::string &data)
    {
        if (S_ISLNK(status.st_mode))
            return transactiontest::StateOf(path).data == data;
        if (!S_ISREG(status.st_mode) || static_cast<std::size_t>(status.st_size) != data.size())
            return false;
        return transactiontest::FileHolds(path, data);
    }

    // Checks one destination after the kill; says whether it held the old or the new entry.
    Seen Check(const Destination &destination)
    {
        const std::string path = RootPath(destination.rel);
        struct stat status = {};
        const bool present = lstat(path.c_str(), &status) == 0;
        const bool isNew = destination.kind == Kind::Removal
                               ? !present
                               : present && Holds(path, status, destination.newData);
        if (isNew && (destination.kind == Kind::NewFile || destination.kind == Kind::Replacement)) {
            EXPECT_EQ(status.st_mode, S_IFREG | destination.Attrs().mode) << destination.rel;
            EXPECT_EQ(status.st_uid, destination.Attrs().uid) << destination.rel;
            EXPECT_EQ(status.st_gid, destination.Attrs().gid) << destination.rel;
        }
        if (isNew)
            return Seen::New;
        const bool isOld = destination.oldData.empty()
                               ? !present
                               : present && Holds(path, status, destination.oldData);
        EXPECT_TRUE(isOld) << destination.rel << " holds neither its old nor its new entry: "
                           << (present ? status.st_size : -1) << " bytes";
        if (isOld && destination.setId) {
            EXPECT_EQ(status.st_mode, S_IFREG | kOldSetIdMode) << destination.rel;
        }
        return Seen::Old;
    }

    // Every name in the root is a destination, a directory of the tree, or a staging entry.
    void CheckNothingElse(bool finished)
    {
        std::set<std::string> known = {"etc", "usr", "usr/lib", "bin"};
        for (const Destination &destination : destinations_)
            known.insert(destination.rel);
        int setIdLeft = 0;
        for (const std::string &rel : transactiontest::EntriesBelow(temp_ / "root")) {
            if (known.count(rel) != 0)
                continue;
            EXPECT_TRUE(IsStagingName(rel.substr(rel.rfind('/') + 1))) << "left behind: " << rel;
            EXPECT_FALSE(finished) << "a finished Commit left " << rel;
            struct stat status = {};
            if (lstat(RootPath(rel).c_str(), &status) == 0 && (status.st_mode & 06000) != 0)
                ++setIdLeft;
        }
        EXPECT_LE(setIdLeft, 1) << "set-ID programs left under staging names";
    }

    qrixtest::TempDir temp_;
    std::vector<Destination> destinations_;
};

struct Tally {
    int finished = 0;
    int allOld = 0;
    int allNew = 0;
    int mixed = 0;
};

// How long an unkilled child takes: its whole life, and its renames (with NoSync, from their
// start to the child's end).
struct Timing {
    double lifeUs = 1e9;
    double renamesUs = 1e9;
};

TEST_F(Crash, EveryDestinationOldOrNewAfterSigkill)
{
    constexpr int kCalibration = 4; // two unkilled runs of each durability
    std::mt19937 random(std::random_device{}());
    using Clock = std::chrono::steady_clock;
    using Micro = std::chrono::duration<double, std::micro>;
    Timing timing[2];
    Tally tally[2];

    for (int round = 0; round < kRounds + kCalibration; ++round) {
        const bool calibrating = round < kCalibration;
        const int sync = round % 2;
        const bool duringRenames = round % 4 >= 2;
        SCOPED_TRACE("round " + std::to_string(round) + (sync ? ", Sync" : ", NoSync"));
        MakeRoot();
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        const auto start = Clock::now();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipeFds[0]);
            RunChild(sync ? Durability::Sync : Durability::NoSync, pipeFds[1]);
        }
        close(pipeFds[1]);
        // By the child's own clock: the parent may read both words late, together.
        std::int64_t renamesBegin = 0;
        std::int64_t renamesEnd = 0;
        if (calibrating || duringRenames) {
            ASSERT_EQ(read(pipeFds[0], &renamesBegin, sizeof renamesBegin), 8);
        }
        if (calibrating && sync) {
            ASSERT_EQ(read(pipeFds[0], &renamesEnd, sizeof renamesEnd), 8);
        }
        close(pipeFds[0]);
        if (!calibrating) {
            const double window = duringRenames ? timing[sync].renamesUs : timing[sync].lifeUs;
            std::uniform_real_distribution<double> delay(0, window * 1.2);
            std::this_thread::sleep_for(Micro(delay(random)));
            kill(child, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (calibrating) {
            const auto end = Clock::now();
            timing[sync].lifeUs = std::min(timing[sync].lifeUs, Micro(end - start).count());
            const std::int64_t last = sync ? renamesEnd : end.time_since_epoch().count();
            const double renames = static_cast<double>(last - renamesBegin) / 1000;
            timing[sync].renamesUs = std::min(timing[sync].renamesUs, renames);
        }
        const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        ASSERT_TRUE(finished || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
            << "the child failed with status " << status;

        int seenNew = 0;
        for (const Destination &destination : destinations_)
            seenNew += Check(destination) == Seen::New ? 1 : 0;
        CheckNothingElse(finished);
        if (finished) {
            EXPECT_EQ(seenNew, 50);
        }
        if (HasFailure())
            break;
        if (calibrating)
            continue;
        Tally &counts = tally[sync];
        ++(finished        ? counts.finished
           : seenNew == 0  ? counts.allOld
           : seenNew == 50 ? counts.allNew
                           : counts.mixed);
    }
    for (int sync = 0; sync < 2; ++sync) {
        const Tally &counts = tally[sync];
        std::printf("%s: %d rounds; killed with all old %d, mixed %d, all new %d; finished %d "
                    "(unkilled: %.1f ms, renames on %.1f ms)\n",
                    sync ? "Sync" : "NoSync", kRounds / 2, counts.allOld, counts.mixed,
                    counts.allNew, counts.finished, timing[sync].lifeUs / 1000,
                    timing[sync].renamesUs / 1000);
    }
    // A chance, not a law, in each durability alone: together, a kill amid the renames is certain
    // enough to be asked for.
    EXPECT_GT(tally[0].mixed + tally[1].mixed, 0) << "no kill fell amid the renames";
}

} // namespace
