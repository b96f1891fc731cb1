// A child process commits a transaction of 50 entries (new files, replacements of files of up to
// 8 MiB, links, removals) and an upgrade of a package tree installed below "opt" (AddTree of the
// new version over the old, with a new directory staged whole, a file that becomes a directory, a
// directory that becomes a link and a directory mode change, and AddObsolete of the old
// version's manifest), and is killed with SIGKILL at a random moment: half of the rounds at
// any moment of its life, half while Commit renames (told by the child: as Commit begins, or with
// Sync between its two syncfs calls); half of them with each durability. Every
// destination then holds its complete old or its complete new content (a removal: there as
// before, or gone), with the new file's owner and mode; every entry of the package is exactly as
// the old version had it (inode included) or as the new one has it, a new directory absent or
// complete; nothing but staging entries (and what a directory under a staging name holds) is left
// besides, of which at most one (the entry being put in place) carries set-ID bits open to
// others, though five replacements put new set-ID programs over old ones. The same checks follow
// a kill at each step of the package's upgrade alone: right before each rename, change of owner
// or mode, or unlink that its AddTree and Commit make, or its AddArchive of the new version's
// package file (the same tree archived by tar) and Commit.
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/package_archive.h>

#include "deb_builder.h"
#include "kill_before_change.h"
#include "syslog_capture.h"
#include "transaction_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <iterator>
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
using QRIX::PkgUtils::PackageArchive;
using QRIX::PkgUtils::RootDir;
using transactiontest::EntryState;
using transactiontest::IsStagingName;
using transactiontest::TreeSnapshot;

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
        transactiontest::MakePackageVersions(temp_ / "pkg-v1", temp_ / "pkg-v2");
        version2_ = transactiontest::Snapshot(temp_ / "pkg-v2");
        for (const char *dir : {"installed", "installed/opt"})
            ASSERT_EQ(mkdir((temp_ / dir).c_str(), 0755), 0);
        RootDir installed;
        RootDir version1;
        ASSERT_TRUE(installed.Open(temp_ / "installed") && version1.Open(temp_ / "pkg-v1"));
        installed_ = transactiontest::InstallTree(installed, version1, "opt");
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
        for (const char *dir :
             {"root", "root/etc", "root/usr", "root/usr/lib", "root/bin", "root/opt"})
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
        CopyInstalledPackage();
        version1Installed_ = transactiontest::Snapshot(RootPath("opt"));
    }

    // The old version as its install left it, at "opt": the files linked to that install (the
    // transaction only renames and unlinks them), but for the set-ID program, whose bits Commit
    // takes from the inode, written anew.
    void CopyInstalledPackage()
    {
        for (const auto &[rel, state] : transactiontest::Snapshot(temp_ / "installed/opt")) {
            const std::string from = temp_ / ("installed/opt/" + rel);
            const std::string path = RootPath("opt/" + rel);
            if (S_ISDIR(state.mode)) {
                ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            } else if (S_ISLNK(state.mode)) {
                ASSERT_EQ(symlink(state.data.c_str(), path.c_str()), 0);
            } else if ((state.mode & 06000) != 0) {
                qrixtest::WriteFile(path, state.data, 0600);
            } else {
                ASSERT_EQ(link(from.c_str(), path.c_str()), 0);
                continue;
            }
            ASSERT_EQ(lchown(path.c_str(), state.uid, state.gid), 0);
            if (!S_ISLNK(state.mode)) {
                ASSERT_EQ(chmod(path.c_str(), state.mode & 07777), 0);
            }
        }
    }

    // The child's whole life: stage (the package's new version first, its obsolete entries
    // last), tell the parent that Commit begins, commit.
    [[noreturn]] void RunChild(Durability durability, int pipeFd)
    {
        RootDir root;
        RootDir version2;
        if (!root.Open(temp_ / "root") || !version2.Open(temp_ / "pkg-v2"))
            _exit(2);
        InstallTransaction transaction(root);
        if (!transaction.AddTree(version2, "", "opt", true))
            _exit(6);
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
        if (!transaction.AddObsolete(installed_))
            _exit(7);
        signal(SIGPIPE, SIG_IGN); // a parent that does not wait for the word has closed its end
        renamesPipe = pipeFd;
        if (durability == Durability::NoSync)
            Tell(1);
        _exit(transaction.Commit(durability) ? 0 : 5);
    }

    // Forks a child that stages with `stage` and commits (NoSync), killing itself right before
    // its `killPoint`-th change of the tree; true when it committed without reaching it.
    bool RunKilledBefore(int killPoint, const std::function<bool(InstallTransaction &)> &stage)
    {
        const pid_t child = fork();
        EXPECT_GE(child, 0);
        if (child == 0) {
            qrixtest::KillBeforeChange(killPoint);
            RootDir root;
            if (!root.Open(temp_ / "root"))
                _exit(2);
            InstallTransaction transaction(root);
            if (!stage(transaction))
                _exit(3);
            _exit(transaction.Commit(Durability::NoSync) ? 0 : 5);
        }
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        EXPECT_TRUE(finished || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
            << "the child failed with status " << status;
        return finished;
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

    struct TreeSeen {
        int oldOnly = 0; // entries as the old version had them, not as the new one has them
        int newOnly = 0;
    };

    // Checks every entry of the package after the kill: each is exactly as the old version had
    // it (inode included) or as the new one has it (a directory kept keeps its inode), a
    // directory staged whole is absent or complete, hard links of the new version stay links of
    // each other. What a staging name holds is left to CheckNothingElse.
    TreeSeen CheckTree()
    {
        TreeSnapshot found = transactiontest::Snapshot(RootPath("opt"));
        for (auto entry = found.begin(); entry != found.end();)
            entry = IsStaging(entry->first) ? found.erase(entry) : std::next(entry);
        std::set<std::string> paths;
        for (const TreeSnapshot *tree : {&found, &version1Installed_, &version2_}) {
            for (const auto &[rel, state] : *tree)
                paths.insert(rel);
        }
        TreeSeen seen;
        std::set<std::string> newPaths;
        for (const std::string &rel : paths) {
            const auto at = found.find(rel);
            const auto was = version1Installed_.find(rel);
            const auto wanted = version2_.find(rel);
            const bool present = at != found.end();
            const bool isOld =
                was == version1Installed_.end() ? !present : present && at->second == was->second;
            bool isNew = wanted == version2_.end()
                             ? !present
                             : present && transactiontest::SameButInode(at->second, wanted->second);
            if (isNew && present && S_ISDIR(at->second.mode) && was != version1Installed_.end() &&
                S_ISDIR(was->second.mode)) {
                EXPECT_EQ(at->second.ino, was->second.ino) << rel << ": a directory kept";
            }
            EXPECT_TRUE(isOld || isNew)
                << "opt/" << rel << " is neither old nor new: "
                << ::testing::PrintToString(present ? at->second : EntryState{});
            seen.oldOnly += isOld && !isNew ? 1 : 0;
            seen.newOnly += isNew && !isOld ? 1 : 0;
            if (isNew)
                newPaths.insert(rel);
        }
        for (const char *whole : {transactiontest::kNewDir, transactiontest::kTurnsDir}) {
            const auto top = found.find(whole);
            if (top == found.end() || !S_ISDIR(top->second.mode))
                continue;
            for (const auto &[rel, state] : version2_) {
                if (rel.compare(0, std::strlen(whole) + 1, std::string(whole) + "/") == 0) {
                    EXPECT_EQ(newPaths.count(rel), 1U) << whole << " in place without " << rel;
                }
            }
        }
        const auto library = found.find("usr/lib/libx.so.1");
        const auto hardLink = found.find("usr/lib/libx-hard");
        if (newPaths.count("usr/lib/libx.so.1") != 0 && newPaths.count("usr/lib/libx-hard") != 0) {
            EXPECT_EQ(library->second.ino, hardLink->second.ino) << "hard links no longer";
        }
        return seen;
    }

    // True when a component of `rel` is a staging name: the entry is one, or is inside one.
    static bool IsStaging(const std::string &rel)
    {
        for (std::size_t begin = 0; begin <= rel.size();) {
            const std::size_t end = std::min(rel.find('/', begin), rel.size());
            if (IsStagingName(rel.substr(begin, end - begin)))
                return true;
            begin = end + 1;
        }
        return false;
    }

    // True when a directory above `rel` has a staging name and no permission bits: a directory
    // staged whole, which nobody but root can enter.
    bool IsInClosedStagedDir(const std::string &rel) const
    {
        for (std::size_t slash = rel.find('/'); slash != std::string::npos;
             slash = rel.find('/', slash + 1)) {
            const std::string dir = rel.substr(0, slash);
            const EntryState state = transactiontest::StateOf(RootPath(dir));
            if (IsStagingName(dir.substr(dir.rfind('/') + 1)) && S_ISDIR(state.mode) &&
                (state.mode & 0777) == 0)
                return true;
        }
        return false;
    }

    // Every name in the root is a destination, a directory of the tree, an entry of the package,
    // or a staging entry (with what a directory under a staging name holds).
    void CheckNothingElse(bool finished)
    {
        std::set<std::string> known = {"etc", "usr", "usr/lib", "bin", "opt"};
        for (const Destination &destination : destinations_)
            known.insert(destination.rel);
        for (const TreeSnapshot *tree : {&version1Installed_, &version2_}) {
            for (const auto &[rel, state] : *tree)
                known.insert("opt/" + rel);
        }
        int setIdLeft = 0;
        for (const std::string &rel : transactiontest::EntriesBelow(temp_ / "root")) {
            if (known.count(rel) != 0 && !IsStaging(rel))
                continue;
            EXPECT_TRUE(IsStaging(rel)) << "left behind: " << rel;
            EXPECT_FALSE(finished) << "a finished Commit left " << rel;
            struct stat status = {};
            if (lstat(RootPath(rel).c_str(), &status) == 0 && (status.st_mode & 06000) != 0 &&
                !S_ISDIR(status.st_mode) && !IsInClosedStagedDir(rel))
                ++setIdLeft;
        }
        EXPECT_LE(setIdLeft, 1) << "set-ID programs left under staging names";
    }

    qrixtest::TempDir temp_;
    std::vector<Destination> destinations_;
    TreeSnapshot version2_;              // the package's new version, unpacked
    QRIX::PkgUtils::Manifest installed_; // the old version's manifest, installed in "installed"
    TreeSnapshot version1Installed_;     // ... and as copied to "opt" before the child runs
};

struct Tally {
    int finished = 0;
    int allOld = 0;
    int allNew = 0;
    int mixed = 0;
    int packageOld = 0; // entries of the package that killed rounds left old only, new only
    int packageNew = 0;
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
        const TreeSeen tree = CheckTree();
        CheckNothingElse(finished);
        if (finished) {
            EXPECT_EQ(seenNew, 50);
            EXPECT_EQ(tree.oldOnly, 0) << "a finished Commit left old entries of the package";
        }
        if (HasFailure())
            break;
        if (calibrating)
            continue;
        Tally &counts = tally[sync];
        const bool allNew = seenNew == 50 && tree.oldOnly == 0;
        ++(finished                            ? counts.finished
           : seenNew == 0 && tree.newOnly == 0 ? counts.allOld
           : allNew                            ? counts.allNew
                                               : counts.mixed);
        if (!finished) {
            counts.packageOld += tree.oldOnly;
            counts.packageNew += tree.newOnly;
        }
    }
    for (int sync = 0; sync < 2; ++sync) {
        const Tally &counts = tally[sync];
        std::printf(
            "%s: %d rounds; killed with all old %d, mixed %d, all new %d; finished %d "
            "(unkilled: %.1f ms, renames on %.1f ms); package entries left by the killed: old %d, "
            "new %d\n",
            sync ? "Sync" : "NoSync", kRounds / 2, counts.allOld, counts.mixed, counts.allNew,
            counts.finished, timing[sync].lifeUs / 1000, timing[sync].renamesUs / 1000,
            counts.packageOld, counts.packageNew);
    }
    // A chance, not a law, in each durability alone: together, a kill amid the renames is certain
    // enough to be asked for.
    EXPECT_GT(tally[0].mixed + tally[1].mixed, 0) << "no kill fell amid the renames";
}

// Deterministic kill points for the package's upgrade alone, by AddTree of the new version and by
// AddArchive of its package file: the child kills itself right before its k-th change of the tree,
// for k = 1, 2, ... until a child commits without reaching it.
class CrashOfUpgrade : public Crash, public ::testing::WithParamInterface<bool> {};

TEST_P(CrashOfUpgrade, PackageOldOrNewWhenKilledBeforeEachChange)
{
    const bool byArchive = GetParam();
    RootDir version2;
    ASSERT_TRUE(version2.Open(temp_ / "pkg-v2"));
    // The new version as a package file: its tree archived by tar with nanosecond times (pax).
    const std::string tar = temp_ / "pkg-v2.tar";
    const std::string deb = temp_ / "pkg-v2.deb";
    if (byArchive) {
        ASSERT_EQ(std::system(("tar --format=posix --numeric-owner -cf " + tar + " -C " +
                               (temp_ / "pkg-v2") + " .")
                                  .c_str()),
                  0);
        const std::string control = qrixtest::TarBytes(
            {{"./", 'd', "", 0755}, {"./control", 'f', "Package: pkg\nVersion: 2\n"}}, "gz");
        qrixtest::WriteFile(deb, qrixtest::ArBytes({{"debian-binary", "2.0\n"},
                                                    {"control.tar.gz", control},
                                                    {"data.tar", qrixtest::ReadFile(tar)}}));
    }
    const auto stage = [&](InstallTransaction &transaction) {
        PackageArchive archive;
        const bool added = byArchive ? archive.Open(deb) &&
                                           transaction.AddArchive(archive, "opt", true, installed_)
                                     : transaction.AddTree(version2, "", "opt", true);
        return added && transaction.AddObsolete(installed_);
    };
    int killPoint = 1;
    int mixed = 0;
    for (;; ++killPoint) {
        SCOPED_TRACE("killed before change " + std::to_string(killPoint));
        MakeRoot();
        const bool finished = RunKilledBefore(killPoint, stage);
        for (const Destination &destination : destinations_) {
            EXPECT_EQ(Check(destination), Seen::Old) << destination.rel;
        }
        const TreeSeen tree = CheckTree();
        CheckNothingElse(finished);
        mixed += tree.oldOnly > 0 && tree.newOnly > 0 ? 1 : 0;
        if (finished) {
            EXPECT_EQ(tree.oldOnly, 0) << "a finished Commit left old entries of the package";
        }
        if (finished || HasFailure())
            break;
    }
    std::printf("package alone%s: %d kill points, %d of them amid its changes\n",
                byArchive ? " by AddArchive" : "", killPoint - 1, mixed);
    EXPECT_GT(mixed, 10);
}

INSTANTIATE_TEST_SUITE_P(Routes, CrashOfUpgrade, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "AddArchive" : "AddTree"; });

// An existing directory that gets another owner and another mode: Commit changes them by two
// calls (fchown, fchmod), and a kill between them leaves the new owner with the old mode. No order
// of the two calls avoids that; the journal does: Recover puts the old attributes back.
TEST_F(Crash, DirectoryOwnerAndModeChangeOldOrNewAfterRecover)
{
    for (const char *dir : {"attrs", "attrs/d"})
        ASSERT_EQ(mkdir((temp_ / dir).c_str(), 0755), 0);
    ASSERT_EQ(chown((temp_ / "attrs/d").c_str(), 1234, 1234), 0);
    ASSERT_EQ(chmod((temp_ / "attrs/d").c_str(), 0700), 0);
    RootDir source;
    ASSERT_TRUE(source.Open(temp_ / "attrs"));
    const auto stage = [&](InstallTransaction &transaction) {
        return transaction.SetJournal("journal") && transaction.AddTree(source, "", "opt", true);
    };
    for (int killPoint = 1;; ++killPoint) {
        SCOPED_TRACE("killed before change " + std::to_string(killPoint));
        std::filesystem::remove_all(temp_ / "root");
        for (const char *dir : {"root", "root/opt", "root/opt/d"})
            ASSERT_EQ(mkdir((temp_ / dir).c_str(), 0755), 0);
        ASSERT_EQ(chmod(RootPath("opt/d").c_str(), 0755), 0);
        const bool finished = RunKilledBefore(killPoint, stage);
        RootDir root;
        ASSERT_TRUE(root.Open(temp_ / "root"));
        ASSERT_TRUE(InstallTransaction::Recover(root, "journal"));
        const EntryState state = transactiontest::StateOf(RootPath("opt/d"));
        const bool isOld = state.mode == (S_IFDIR | 0755) && state.uid == 0 && state.gid == 0;
        const bool isNew = state.mode == (S_IFDIR | 0700) && state.uid == 1234 && state.gid == 1234;
        EXPECT_TRUE(isOld || isNew) << ::testing::PrintToString(state);
        if (finished || HasFailure())
            break;
    }
}

} // namespace
