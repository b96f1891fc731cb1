// Packages and their records killed together. A child process runs one transaction of a package
// database (two packages installed, an upgrade of two packages that moves a file from one to the
// other, a purge of one package and the removal of another) and is killed with SIGKILL: at a random
// moment of its life in the first test (half of the rounds with each durability), right before
// each change of the tree (rename, change of owner or mode, unlink) in the second. PackageDb::Open
// then recovers the transaction, and the whole root, records included, is exactly as before it or
// exactly as the transaction leaves it, and the database answers alike.
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/package_archive.h>
#include <qrix/pkgutils/package_db.h>
#include <qrix/platform/core.h>

#include "deb_builder.h"
#include "error_code.h"
#include "kill_before_change.h"
#include "record_opens.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::PackageArchive;
using QRIX::PkgUtils::PackageDb;
using QRIX::PkgUtils::PackageRecord;
using QRIX::PkgUtils::RootDir;
using qrixtest::Hex;
using qrixtest::TarEntry;
namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
constexpr int kRounds = 120; // the sanitizer's fork and exit cost several times more
#else
constexpr int kRounds = 504;
#endif
constexpr const char *kDb = "var/lib/qrix/packages";

// Content that tells the versions apart and a complete file from a partial one at every length.
std::string Content(const std::string &tag, std::size_t size)
{
    std::string data = tag + ":";
    data.resize(size, tag.back());
    data.back() = '$';
    return data;
}

// A package: its control text, data entries and configuration files.
struct Package {
    std::string name;
    std::string version;
    std::vector<TarEntry> data;
    std::string conffiles;
};

TarEntry Dir(const std::string &path)
{
    return TarEntry{path.empty() ? "./" : "./" + path + "/", 'd', "", 0755};
}

TarEntry File(const std::string &path, const std::string &data, unsigned int mode = 0644)
{
    return TarEntry{"./" + path, 'f', data, mode};
}

TarEntry Link(const std::string &path, const std::string &target)
{
    return TarEntry{"./" + path, 'l', target, 0777};
}

// Package `name` at `version`: shared directories, files of several sizes (one of 2 MiB) and a
// link, a configuration file, and with `extra` the file that moves between the two packages.
Package Make(const std::string &name, int version, bool extra)
{
    const std::string tag = name + std::to_string(version);
    Package package{name, std::to_string(version) + ".0", {}, "/etc/" + name + ".conf\n"};
    package.data = {Dir(""),        Dir("etc"),       Dir("usr"),
                    Dir("usr/bin"), Dir("usr/share"), Dir("usr/share/" + name)};
    package.data.push_back(File("etc/" + name + ".conf", Content(tag + "c", 200)));
    package.data.push_back(File("usr/bin/" + name, Content(tag + "b", 2 << 20), 0755));
    for (int i = 0; i < 12; ++i) {
        package.data.push_back(File("usr/share/" + name + "/f" + std::to_string(i),
                                    Content(tag + "f" + std::to_string(i), 1000 + 5000 * i)));
    }
    package.data.push_back(Link("usr/share/" + name + "/latest", "f" + std::to_string(version)));
    if (extra)
        package.data.push_back(File("usr/share/moved", Content(tag + "m", 3000)));
    return package;
}

std::string Control(const Package &package)
{
    return "Package: " + package.name + "\nVersion: " + package.version +
           "\nArchitecture: all\nMaintainer: Tests <tests@example.org>\nDescription: a test\n";
}

// One entry below the root as compared: type, mode, owner, and a file's content or a link's
// target. Times are left out: a record's is when it was written, a directory's when last renamed
// in. So are the indexes' contents, which name the record files' inodes and times: Records
// checks that Open takes them as matching the records.
std::map<std::string, std::string> Snapshot(const std::string &root)
{
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        if (rel == std::string(kDb) + "/lock")
            continue;
        struct stat status {};
        EXPECT_EQ(lstat(it->path().c_str(), &status), 0) << rel;
        std::string seen = std::to_string(status.st_mode) + " " + std::to_string(status.st_uid) +
                           ":" + std::to_string(status.st_gid) + " ";
        if (S_ISREG(status.st_mode) && rel.rfind(std::string(kDb) + "/index", 0) == 0) {
            seen += "an index";
        } else if (S_ISREG(status.st_mode)) {
            seen += qrixtest::ReadFile(it->path());
        } else if (S_ISLNK(status.st_mode)) {
            seen += fs::read_symlink(it->path()).string();
        }
        entries[rel] = seen;
    }
    return entries;
}

// What differs between two snapshots, a few lines at most.
std::string Difference(const std::map<std::string, std::string> &seen,
                       const std::map<std::string, std::string> &expected)
{
    std::string lines;
    int shown = 0;
    for (const auto &[path, state] : seen) {
        const auto found = expected.find(path);
        if ((found == expected.end() || found->second != state) && shown++ < 4)
            lines += "  " + path + (found == expected.end() ? ": not expected\n" : ": differs\n");
    }
    for (const auto &[path, state] : expected) {
        if (seen.count(path) == 0 && shown++ < 4)
            lines += "  " + path + ": missing\n";
    }
    return lines;
}

// What a transaction of the scenario does with the database.
struct Step {
    enum class Kind { Install, Remove, Purge } kind;
    std::string what; // Install: the package file's name; else the package's name
};

struct Scenario {
    const char *name;
    std::vector<Step> before; // committed before the child runs, each its own transaction
    std::vector<Step> child;  // the child's one transaction
};

const std::vector<Scenario> &Scenarios()
{
    using K = Step::Kind;
    static const std::vector<Scenario> scenarios = {
        {"install two packages", {}, {{K::Install, "a1"}, {K::Install, "b1"}}},
        {"a file moved from alpha to beta",
         {{K::Install, "a1"}, {K::Install, "b1"}},
         {{K::Install, "a2"}, {K::Install, "b2"}}},
        {"alpha purged and beta removed",
         {{K::Install, "a1"}, {K::Install, "b1"}},
         {{K::Purge, "alpha"}, {K::Remove, "beta"}}},
    };
    return scenarios;
}

class PackageCrash : public testing::Test {
protected:
    void SetUp() override
    {
        // alpha 1 holds usr/share/moved; alpha 2 gives it up and beta 2 takes it.
        for (const auto &[file, package] : {std::pair{"a1", Make("alpha", 1, true)},
                                            {"a2", Make("alpha", 2, false)},
                                            {"b1", Make("beta", 1, false)},
                                            {"b2", Make("beta", 2, true)}}) {
            qrixtest::WriteFile(
                temp_ / (std::string(file) + ".deb"),
                qrixtest::DebBytes(Control(package), package.data, "gz", package.conffiles));
        }
    }

    std::string Root() const { return temp_ / "root"; }

    // A fresh root holding what `scenario.before` installs, the edited configuration file of alpha
    // and a ".qrix-new" beside it, which a purge removes with the file.
    void MakeRoot(const Scenario &scenario)
    {
        fs::remove_all(Root());
        fs::create_directories(Root() + "/" + kDb);
        if (!scenario.before.empty()) {
            for (const Step &step : scenario.before)
                ASSERT_TRUE(Run({step}, Durability::NoSync)) << Hex(QXCErrGet());
            qrixtest::WriteFile(Root() + "/etc/alpha.conf", "edited by the administrator\n");
            qrixtest::WriteFile(Root() + "/etc/alpha.conf.qrix-new", "left by an upgrade\n");
        }
    }

    // Runs `steps` as one transaction of the database below the root; true when committed.
    bool Run(const std::vector<Step> &steps, Durability durability) const
    {
        RootDir root;
        PackageDb db;
        if (!root.Open(Root()) || !db.Open(root, kDb))
            return false;
        InstallTransaction transaction(root);
        std::vector<std::unique_ptr<PackageArchive>> archives;
        for (const Step &step : steps) {
            if (step.kind != Step::Kind::Install) {
                if (!transaction.RemovePackage(db, step.what, step.kind == Step::Kind::Purge))
                    return false;
                continue;
            }
            archives.push_back(std::make_unique<PackageArchive>());
            if (!archives.back()->Open(temp_ / (step.what + ".deb")) ||
                !transaction.InstallPackage(db, *archives.back()))
                return false;
        }
        return transaction.Commit(durability);
    }

    [[noreturn]] void RunChild(const Scenario &scenario, Durability durability) const
    {
        _exit(Run(scenario.child, durability) ? 0 : 1);
    }

    // The records as the database opened below the root gives them, one line each. Open reads no
    // record: the index that the last Commit (or the recovery of a killed one) left matches them.
    std::map<std::string, std::string> Records() const
    {
        RootDir root;
        PackageDb db;
        std::map<std::string, std::string> records;
        EXPECT_TRUE(root.Open(Root()));
        const int opened = qrixtest::RecordOpens();
        EXPECT_TRUE(db.Open(root, kDb)) << Hex(QXCErrGet());
        EXPECT_EQ(qrixtest::RecordOpens(), opened) << "Open read the records";
        for (const std::string &name : db.GetNames()) {
            PackageRecord record;
            EXPECT_TRUE(db.Get(name, record));
            records[name] = record.version + " " + std::to_string(static_cast<int>(record.state)) +
                            " " + std::to_string(record.manifest.GetSize());
        }
        return records;
    }

    // The state before the child's transaction and after it, each as the root and as the
    // database give it.
    struct Expected {
        std::map<std::string, std::string> oldRoot, newRoot, oldRecords, newRecords;
    };

    Expected Learn(const Scenario &scenario)
    {
        Expected expected;
        MakeRoot(scenario);
        expected.oldRecords = Records();
        expected.oldRoot = Snapshot(Root());
        EXPECT_TRUE(Run(scenario.child, Durability::NoSync)) << Hex(QXCErrGet());
        expected.newRecords = Records();
        expected.newRoot = Snapshot(Root());
        EXPECT_NE(expected.oldRoot, expected.newRoot);
        return expected;
    }

    // Opens the database (recovering), then judges the root: 0 old, 1 new, -1 neither.
    int Judge(const Expected &expected)
    {
        const std::map<std::string, std::string> records = Records();
        const std::map<std::string, std::string> seen = Snapshot(Root());
        const bool isOld = seen == expected.oldRoot && records == expected.oldRecords;
        const bool isNew = seen == expected.newRoot && records == expected.newRecords;
        if (!isOld && !isNew) {
            ADD_FAILURE() << "neither old nor new; against the old state:\n"
                          << Difference(seen, expected.oldRoot) << "against the new state:\n"
                          << Difference(seen, expected.newRoot);
        }
        return isOld ? 0 : isNew ? 1 : -1;
    }

    qrixtest::TempDir temp_;
};

TEST_F(PackageCrash, EveryPackageAndRecordOldOrNewAfterSigkill)
{
    using Clock = std::chrono::steady_clock;
    using Micro = std::chrono::duration<double, std::micro>;
    std::mt19937 random(std::random_device{}());
    const std::vector<Scenario> &scenarios = Scenarios();
    for (std::size_t s = 0; s < scenarios.size(); ++s) {
        const Scenario &scenario = scenarios[s];
        SCOPED_TRACE(scenario.name);
        const Expected expected = Learn(scenario);
        ASSERT_FALSE(HasFailure());
        double lifeUs[2] = {1e9, 1e9};
        int seen[2][2] = {}; // [sync][old, new] of the killed rounds
        int finished = 0;
        const int rounds = kRounds / static_cast<int>(scenarios.size());
        for (int round = -4; round < rounds; ++round) { // four unkilled rounds first
            const int sync = (round + 4) % 2;
            SCOPED_TRACE("round " + std::to_string(round) + (sync ? ", Sync" : ", NoSync"));
            MakeRoot(scenario);
            const auto start = Clock::now();
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0)
                RunChild(scenario, sync ? Durability::Sync : Durability::NoSync);
            if (round >= 0) {
                std::uniform_real_distribution<double> delay(0, lifeUs[sync] * 1.1);
                std::this_thread::sleep_for(Micro(delay(random)));
                kill(child, SIGKILL);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            const bool done = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            ASSERT_TRUE(done || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
                << "the child failed with status " << status;
            if (round < 0)
                lifeUs[sync] = std::min(lifeUs[sync], Micro(Clock::now() - start).count());
            const int judged = Judge(expected);
            if (HasFailure())
                return;
            if (done)
                ++finished;
            else
                ++seen[sync][judged];
        }
        std::printf("%s: %d rounds; killed, Sync: old %d, new %d; NoSync: old %d, new %d; "
                    "finished %d (unkilled: Sync %.1f ms, NoSync %.1f ms)\n",
                    scenario.name, rounds, seen[1][0], seen[1][1], seen[0][0], seen[0][1],
                    finished - 4, lifeUs[1] / 1000, lifeUs[0] / 1000);
    }
}

// Every change of the tree in turn: the child kills itself right before its k-th, for k = 1, 2,
// ... until a child commits without reaching it.
TEST_F(PackageCrash, EveryPackageAndRecordOldOrNewWhenKilledBeforeEachChange)
{
    for (const Scenario &scenario : Scenarios()) {
        SCOPED_TRACE(scenario.name);
        const Expected expected = Learn(scenario);
        ASSERT_FALSE(HasFailure());
        int killedOld = 0;
        int killedNew = 0;
        for (int k = 1;; ++k) {
            ASSERT_LT(k, 1000) << "the child never finishes";
            SCOPED_TRACE("killed before change " + std::to_string(k));
            MakeRoot(scenario);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                qrixtest::KillBeforeChange(k);
                RunChild(scenario, Durability::NoSync);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            const bool done = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            ASSERT_TRUE(done || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
                << "the child failed with status " << status;
            const int judged = Judge(expected);
            if (HasFailure())
                return;
            if (done) {
                EXPECT_EQ(judged, 1);
                std::printf("%s: killed before each of %d changes: old %d, new %d\n", scenario.name,
                            k - 1, killedOld, killedNew);
                break;
            }
            ++(judged == 0 ? killedOld : killedNew);
        }
        EXPECT_GT(killedOld, 0);
        EXPECT_GT(killedNew, 0);
    }
}

} // namespace
