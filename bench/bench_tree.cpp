// Package trees installed by InstallTransaction::AddTree into a root that holds usr/src: a fresh
// install (NoSync, Sync) and an upgrade to the next version (every file with new content, 5 %
// removed, 5 % added, the installed manifest given to AddObsolete), each against posix_spawn of
// "cp -a" of the same tree into the same root; for a kernel headers package and a small one. One
// install per repetition; the state before it is made untimed and the filesystem synced then, so
// that no repetition writes back what another left dirty.
#include "bench_groups.h"
#include "tree_shape.h"

#include <qrix/pkgutils/install_transaction.h>
#include <qrix/platform/core.h>

#include "unique_fd.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace qrixbench {

namespace {

using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::Manifest;
using QRIX::PkgUtils::RootDir;
using QRIX::PkgUtils::detail::UniqueFd;

constexpr std::uint64_t kNextVersionSeed = 0x0123456789abcdef;

// The destination root (with usr/src) and the two versions of one shape as source roots.
struct TreeWorkload {
    TreeVersion first;
    TreeVersion second;
    std::string rootPath;
    std::string firstPath;
    std::string secondPath;
    RootDir root;
    RootDir firstSource;
    RootDir secondSource;
    Manifest installed; // of the first version, after an upgrade's setup
    bool ok = false;

    TreeWorkload(const ScratchDir &scratch, const TreeShape &shape)
        : first(MakeTree(shape)), second(NextVersion(first, kNextVersionSeed)),
          rootPath(scratch / (std::string("tree-") + shape.name + "/root")),
          firstPath(scratch / (std::string("tree-") + shape.name + "/first")),
          secondPath(scratch / (std::string("tree-") + shape.name + "/second"))
    {
        std::error_code error;
        std::filesystem::create_directories(rootPath + "/usr/src", error);
        std::filesystem::create_directories(firstPath, error);
        std::filesystem::create_directories(secondPath, error);
        ok = !error && WriteTree(first, firstPath) && WriteTree(second, secondPath) &&
             root.Open(rootPath) && firstSource.Open(firstPath) && secondSource.Open(secondPath);
    }
};

// Made at the first repetition: the processes of scripts/bench.sh that time other groups never
// pay for the trees.
class LazyTree {
public:
    LazyTree(const ScratchDir &scratch, const TreeShape &shape) : scratch_(scratch), shape_(shape)
    {
    }
    TreeWorkload &Get()
    {
        if (!workload_)
            workload_ = std::make_unique<TreeWorkload>(scratch_, shape_);
        return *workload_;
    }

private:
    const ScratchDir &scratch_;
    const TreeShape shape_;
    std::unique_ptr<TreeWorkload> workload_;
};

bool SyncFilesystemOf(const std::string &path)
{
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && syncfs(fd.Get()) == 0;
}

bool InstallWithAddTree(const RootDir &root, const RootDir &source, Durability durability,
                        const Manifest *obsolete, Manifest *installed)
{
    InstallTransaction transaction(root);
    if (!transaction.AddTree(source, "", "", true))
        return false;
    if (obsolete && !transaction.AddObsolete(*obsolete))
        return false;
    if (!transaction.Commit(durability))
        return false;
    if (installed)
        *installed = transaction.GetManifest();
    return true;
}

// "/bin/cp -a -- SOURCE/. ROOT": the tree into the root as it is, over what stands there.
bool CopyWithCp(const std::string &sourceRoot, const std::string &root)
{
    const std::string from = sourceRoot + "/.";
    char *argv[] = {const_cast<char *>("/bin/cp"),    const_cast<char *>("-a"),
                    const_cast<char *>("--"),         const_cast<char *>(from.c_str()),
                    const_cast<char *>(root.c_str()), nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv, kChildEnvironment) != 0)
        return false;
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

enum class Before { Nothing, FirstVersion }; // what stands in the root when the install starts

bool Prepare(TreeWorkload &job, Before before)
{
    std::error_code error;
    std::filesystem::remove_all(job.rootPath + "/" + job.first.top, error);
    if (error)
        return false;
    if (before == Before::FirstVersion &&
        !InstallWithAddTree(job.root, job.firstSource, Durability::NoSync, nullptr, &job.installed))
        return false;
    return SyncFilesystemOf(job.rootPath);
}

using Install = bool (*)(TreeWorkload &);

void RunTreeInstalls(benchmark::State &state, const std::shared_ptr<LazyTree> &lazy, Before before,
                     Install install)
{
    TreeWorkload &job = lazy->Get();
    if (!job.ok)
        return state.SkipWithError("cannot write the trees");
    // With one iteration per repetition (set below), what comes before the loop is untimed.
    if (!Prepare(job, before))
        return state.SkipWithError(
            ("cannot prepare the root, error code " + std::to_string(QXCErrGet())).c_str());
    for (auto _ : state) {
        if (!install(job))
            return state.SkipWithError(
                ("an installation failed, error code " + std::to_string(QXCErrGet())).c_str());
    }
    const TreeVersion &installed = before == Before::Nothing ? job.first : job.second;
    state.counters["files"] = static_cast<double>(installed.files.size());
    state.counters["directories"] = static_cast<double>(installed.directories.size());
    state.counters["MB"] = static_cast<double>(installed.Bytes()) / 1e6;
}

} // namespace

void RegisterTreeBenchmarks(const ScratchDir &scratch)
{
    struct Row {
        const char *name;
        Before before;
        Install install;
    };
    static constexpr Row kRows[] = {
        {"AddTree:fresh:NoSync", Before::Nothing,
         [](TreeWorkload &w) {
             return InstallWithAddTree(w.root, w.firstSource, Durability::NoSync, nullptr, nullptr);
         }},
        {"AddTree:fresh:Sync", Before::Nothing,
         [](TreeWorkload &w) {
             return InstallWithAddTree(w.root, w.firstSource, Durability::Sync, nullptr, nullptr);
         }},
        {"cp_a:fresh", Before::Nothing,
         [](TreeWorkload &w) { return CopyWithCp(w.firstPath, w.rootPath); }},
        {"AddTree:upgrade:NoSync", Before::FirstVersion,
         [](TreeWorkload &w) {
             return InstallWithAddTree(w.root, w.secondSource, Durability::NoSync, &w.installed,
                                       nullptr);
         }},
        {"cp_a:upgrade", Before::FirstVersion,
         [](TreeWorkload &w) { return CopyWithCp(w.secondPath, w.rootPath); }},
    };
    for (const TreeShape &shape : {kHeadersShape, kSmallShape}) {
        const auto lazy = std::make_shared<LazyTree>(scratch, shape);
        for (const Row &row : kRows) {
            benchmark::RegisterBenchmark(
                (std::string("tree/") + shape.name + "/" + row.name).c_str(),
                [lazy, row](benchmark::State &state) {
                    RunTreeInstalls(state, lazy, row.before, row.install);
                })
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

namespace {

const TreeShape *ShapeNamed(const std::string &name)
{
    for (const TreeShape *shape : {&kHeadersShape, &kSmallShape}) {
        if (name == shape->name)
            return shape;
    }
    return nullptr;
}

std::string Resolved(const std::string &path)
{
    char resolved[4096];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

} // namespace

int WriteTreeForCount(const std::string &shapeAndDir)
{
    const std::size_t colon = shapeAndDir.find(':');
    const TreeShape *shape = ShapeNamed(shapeAndDir.substr(0, colon));
    if (colon == std::string::npos || !shape) {
        std::fprintf(stderr, "--write_tree: SHAPE:DIR, SHAPE headers or small\n");
        return 2;
    }
    const std::string dir = shapeAndDir.substr(colon + 1);
    const TreeVersion tree = MakeTree(*shape);
    std::error_code error;
    std::filesystem::create_directories(dir + "/source", error);
    std::filesystem::create_directories(dir + "/root/usr/src", error);
    if (error || !WriteTree(tree, dir + "/source")) {
        std::fprintf(stderr, "cannot write the tree below %s\n", dir.c_str());
        return 1;
    }
    std::printf("files %zu directories %zu bytes %llu\n", tree.files.size(),
                tree.directories.size(), static_cast<unsigned long long>(tree.Bytes()));
    return 0;
}

int InstallTreeOnce(const std::string &dir)
{
    const std::string top = Resolved(dir);
    RootDir source;
    RootDir root;
    if (top.empty() || !source.Open(top + "/source") || !root.Open(top + "/root") ||
        !InstallWithAddTree(root, source, Durability::NoSync, nullptr, nullptr)) {
        std::fprintf(stderr, "the install below %s failed, error code %d\n", dir.c_str(),
                     static_cast<int>(QXCErrGet()));
        return 1;
    }
    return 0;
}

} // namespace qrixbench
