// 1,000 files of 4 KiB installed below an open root. InstallTransaction (NoSync, Sync, and over
// 1,000 existing files; NoSync and Sync with a journal) against the bare system calls that do the
// same work for each file: the directory opened with openat2 inside the root, the source opened,
// the new file created, copy_file_range, fchown, fchmod, renameat, close. And a tree of 10
// directories of 100 files each (AddDirs and AddFile, NoSync) against "cp -a" of the same tree. One
// transaction per repetition; what the previous repetition installed is removed untimed.
#include "bench_groups.h"

#include <qrix/pkgutils/install_transaction.h>
#include <qrix/platform/core.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <linux/openat2.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef SYS_openat2
// The fallback for C library headers that do not define the number; 437 is openat2's entry in the
// system call numbering that most architectures share.
#define SYS_openat2 437
#endif

namespace qrixbench {

namespace {

using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::FileAttrs;
using QRIX::PkgUtils::InstallTransaction;

// File i goes to tree directory i % kTreeDirs, so 1,000 files over 10 directories give 100 each;
// TransactionOfTree has to use the same rule as Workload to find its sources.
constexpr int kFiles = 1000;
constexpr int kTreeDirs = 10;
constexpr std::size_t kFileSize = 4096;
// No leading slash: the path is joined to rootPath, handed to AddFile as a prefix and resolved by
// openat2 below the root's descriptor.
constexpr const char *kFlatDir = "usr/share/app";
constexpr const char *kJournal = "var/lib/qrix-journal";
// BareInstall repeats these values by hand in fchown and fchmod; change both together or the two
// rows no longer do the same work.
const FileAttrs kAttrs{0, 0, 0644};

// A root holding usr/share/app and var/lib (for the journal), the sources src/0 ... src/999, and
// the same files as a tree src-tree/d0 ... d9 of 100 files each.
struct Workload {
    // The constructor builds rootPath from top, and members are initialised in the order of
    // declaration, so top has to stay first.
    std::string top;
    std::string rootPath;
    QRIX::PkgUtils::RootDir root;
    std::vector<std::string> sources;
    std::vector<std::string> names;
    bool ok = true;

    explicit Workload(const ScratchDir &scratch)
        : top(scratch / "transaction"), rootPath(top + "/root")
    {
        std::error_code error;
        std::filesystem::create_directories(rootPath + "/" + kFlatDir, error);
        std::filesystem::create_directories(rootPath + "/opt", error);
        std::filesystem::create_directories(rootPath + "/var/lib", error);
        std::filesystem::create_directories(top + "/src", error);
        for (int dir = 0; dir < kTreeDirs; ++dir)
            std::filesystem::create_directories(TreeSource(dir), error);
        // The root is opened only after its directories exist, and a failure here keeps the loop
        // below from running.
        ok = !error && root.Open(rootPath);
        // names and sources grow together, so index i means the same file in both. For i = 237 the
        // name is "f237", the flat source src/237 and the tree's copy src-tree/d7/f237. The first
        // failed write ends the loop with ok false.
        for (int i = 0; i < kFiles && ok; ++i) {
            names.push_back("f" + std::to_string(i));
            sources.push_back(top + "/src/" + std::to_string(i));
            ok = WriteFileOfSize(sources.back(), kFileSize) &&
                 WriteFileOfSize(TreeSource(i % kTreeDirs) + "/" + names.back(), kFileSize);
        }
    }

    std::string TreeSource(int dir) const { return top + "/src-tree/d" + std::to_string(dir); }
    std::string FlatDestination() const { return rootPath + "/" + kFlatDir; }
    std::string TreeDestination() const { return rootPath + "/opt/tree"; }
};

// Made at the first repetition: the processes of scripts/bench.sh that time other groups never pay
// for the 2,000 source files.
class LazyWorkload {
public:
    explicit LazyWorkload(const ScratchDir &scratch) : scratch_(scratch) {}
    // Builds the files on the first call and returns the same object afterwards. A workload whose
    // ok is false is kept too, not tried again, so callers check ok each time.
    const Workload &Get()
    {
        if (!workload_)
            workload_ = std::make_unique<Workload>(scratch_);
        return *workload_;
    }

private:
    // Held by reference: the scratch directory has to outlive every benchmark that shares this
    // object.
    const ScratchDir &scratch_;
    std::unique_ptr<Workload> workload_;
};

using Job = std::shared_ptr<LazyWorkload>;

// Empties `dir` (created anew), so that each repetition creates its files again.
bool Recreate(const std::string &dir)
{
    std::error_code error;
    std::filesystem::remove_all(dir, error);
    // mkdir makes the last component only, so the parent must exist. A directory that was absent
    // before is no error, as remove_all then has nothing to do.
    return !error && mkdir(dir.c_str(), 0755) == 0;
}

// Unlike Recreate it leaves nothing behind, and succeeds when `dir` does not exist, as before the
// first repetition.
bool RemoveTree(const std::string &dir)
{
    std::error_code error;
    std::filesystem::remove_all(dir, error);
    return !error;
}

enum class Journal { None, Kept };

// Queues every file in one transaction and commits once. `overwrite` is true just for the row
// whose destination already holds the files.
bool TransactionOfFiles(const Workload &job, Durability durability, bool overwrite,
                        Journal journal = Journal::None)
{
    InstallTransaction transaction(job.root);
    if (journal == Journal::Kept && !transaction.SetJournal(kJournal))
        return false;
    const std::string dir = std::string(kFlatDir) + "/";
    for (int i = 0; i < kFiles; ++i) {
        if (!transaction.AddFile(job.sources[i], dir + job.names[i], kAttrs, overwrite))
            return false;
    }
    return transaction.Commit(durability);
}

bool TransactionOfTree(const Workload &job)
{
    InstallTransaction transaction(job.root);
    for (int dir = 0; dir < kTreeDirs; ++dir) {
        // Each directory is added before the files that go into it.
        if (!transaction.AddDirs("opt/tree/d" + std::to_string(dir), {0, 0, 0755}))
            return false;
    }
    for (int i = 0; i < kFiles; ++i) {
        const std::string rel = "opt/tree/d" + std::to_string(i % kTreeDirs) + "/" + job.names[i];
        if (!transaction.AddFile(job.TreeSource(i % kTreeDirs) + "/" + job.names[i], rel, kAttrs,
                                 false))
            return false;
    }
    // NoSync is the fair match for "cp -a", which does not sync its copies either.
    return transaction.Commit(Durability::NoSync);
}

// The same work for one file, as the bare system calls do it.
bool BareInstall(int rootFd, const open_how &how, const std::string &source,
                 const std::string &name)
{
    // Resolved again for every file, although the directory is the same, because this lookup is
    // part of the work being compared.
    const long dir = syscall(SYS_openat2, rootFd, kFlatDir, &how, sizeof how);
    if (dir < 0)
        return false;
    const int dirFd = static_cast<int>(dir);
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string temporary = "." + name + ".new";
    // Created with mode 0, the file cannot be opened by unprivileged users until fchmod below; the
    // descriptor obtained here stays writable regardless. O_EXCL makes a leftover of the same name
    // an error.
    const int out = openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
    bool done = in >= 0 && out >= 0;
    loff_t inOffset = 0;
    loff_t outOffset = 0;
    // A short copy counts as failure; there is no loop for the rest of the 4,096 bytes.
    done = done && copy_file_range(in, &inOffset, out, &outOffset, kFileSize, 0) ==
                       static_cast<ssize_t>(kFileSize);
    // The rename comes last, so the final name appears only with content, owner and mode in place.
    // Giving a file to 0:0 needs root's privilege.
    done = done && fchown(out, 0, 0) == 0 && fchmod(out, 0644) == 0 &&
           renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) == 0;
    if (out >= 0)
        close(out);
    if (in >= 0)
        close(in);
    close(dirFd);
    return done;
}

bool BareSyscalls(const Workload &job)
{
    const int rootFd = open(job.rootPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        return false;
    // Zeroed first because openat2 rejects a nonzero mode when no file is to be created.
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    // The root's descriptor acts as "/" for absolute links and "..", so the lookup cannot leave
    // the root.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    bool done = true;
    for (int i = 0; i < kFiles && done; ++i)
        done = BareInstall(rootFd, how, job.sources[i], job.names[i]);
    close(rootFd);
    return done;
}

bool CopyTreeWithCp(const Workload &job)
{
    const std::string from = job.top + "/src-tree";
    // This path must not exist yet: cp would otherwise put src-tree inside it instead of copying
    // to that name. Setup::NoTree sees to that.
    const std::string to = job.TreeDestination();
    char *argv[] = {const_cast<char *>("/bin/cp"),  const_cast<char *>("-a"),
                    const_cast<char *>("--"),       const_cast<char *>(from.c_str()),
                    const_cast<char *>(to.c_str()), nullptr};
    pid_t child = -1;
    // posix_spawn returns the error number itself, zero on success. Starting the process is part
    // of the time measured.
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv, kChildEnvironment) != 0)
        return false;
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What precedes each timed installation: the flat directory emptied, the flat directory left full,
// or opt/tree removed.
enum class Setup { EmptyFlatDir, KeepFlatDir, NoTree };

using Install = bool (*)(const Workload &);

void RunInstalls(benchmark::State &state, const Job &lazy, Setup setup, Install install)
{
    const Workload *job = &lazy->Get();
    if (!job->ok)
        return state.SkipWithError("cannot prepare the root and the sources");
    // KeepFlatDir is prepared once, before the loop and so untimed: empty the directory, then
    // install, so that each timed run finds all 1,000 files to replace.
    if (setup == Setup::KeepFlatDir && !Recreate(job->FlatDestination()))
        return state.SkipWithError("cannot empty the destination");
    if (setup == Setup::KeepFlatDir && !install(*job))
        return state.SkipWithError("the first installation failed");
    for (auto _ : state) {
        state.PauseTiming();
        // KeepFlatDir needs nothing here, since each run leaves the files that the next one
        // replaces.
        const bool ready = setup == Setup::EmptyFlatDir ? Recreate(job->FlatDestination())
                           : setup == Setup::NoTree     ? RemoveTree(job->TreeDestination())
                                                        : true;
        state.ResumeTiming();
        if (!ready)
            return state.SkipWithError("cannot prepare the destination");
        if (!install(*job))
            return state.SkipWithError(
                ("an installation failed, error code " + std::to_string(QXCErrGet())).c_str());
    }
    state.counters["files"] = kFiles;
}

} // namespace

void RegisterTransactionBenchmarks(const ScratchDir &scratch)
{
    // One shared workload for all rows; the registered lambdas hold it by shared_ptr, so it lives
    // on after this function returns.
    const auto job = std::make_shared<LazyWorkload>(scratch);
    struct Row {
        const char *name;
        Setup setup;
        Install install;
    };
    const Row rows[] = {
        {"transaction/NoSync", Setup::EmptyFlatDir,
         [](const Workload &w) { return TransactionOfFiles(w, Durability::NoSync, false); }},
        {"transaction/Sync", Setup::EmptyFlatDir,
         [](const Workload &w) { return TransactionOfFiles(w, Durability::Sync, false); }},
        {"transaction/NoSync:journal", Setup::EmptyFlatDir,
         [](const Workload &w) {
             return TransactionOfFiles(w, Durability::NoSync, false, Journal::Kept);
         }},
        {"transaction/Sync:journal", Setup::EmptyFlatDir,
         [](const Workload &w) {
             return TransactionOfFiles(w, Durability::Sync, false, Journal::Kept);
         }},
        {"transaction/bare_syscalls", Setup::EmptyFlatDir, BareSyscalls},
        {"transaction/NoSync:replace", Setup::KeepFlatDir,
         [](const Workload &w) { return TransactionOfFiles(w, Durability::NoSync, true); }},
        {"transaction/tree", Setup::NoTree, TransactionOfTree},
        {"transaction/cp_a", Setup::NoTree, CopyTreeWithCp},
    };
    for (const Row &row : rows) {
        // setup and install are captured by value because `rows` is gone by the time the
        // benchmarks run.
        benchmark::RegisterBenchmark(
            row.name, [job, setup = row.setup, install = row.install](
                          benchmark::State &state) { RunInstalls(state, job, setup, install); })
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

} // namespace qrixbench
