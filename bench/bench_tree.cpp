// Package trees installed by InstallTransaction::AddTree into a root that holds usr/src: a fresh
// install (NoSync, Sync; with a journal and without) and an upgrade to the next version (every
// file with new content, 5 % removed, 5 % added, the installed manifest given to AddObsolete),
// against posix_spawn of "cp -a" of the same tree into the same root and of "dpkg --unpack" of a
// package of it; for a kernel headers package and a small one. And the headers shape at 100,
// 1,000 and 10,000 files by AddTree, "cp -a", a tar pipeline and "dpkg --unpack", for the cost
// per file against the size. One install per repetition; the state before it is made untimed and
// the filesystem synced then, so that no repetition writes back what another left dirty.
#include "bench_groups.h"
#include "tree_shape.h"

#include <qrix/pkgutils/install_transaction.h>
#include <qrix/platform/core.h>

#include "unique_fd.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace qrixbench {

namespace {

using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::Manifest;
using QRIX::PkgUtils::RootDir;
using QRIX::PkgUtils::detail::UniqueFd;

constexpr std::uint64_t kNextVersionSeed = 0x0123456789abcdef;
constexpr const char *kJournal = "var/lib/qrix-journal";
constexpr const char *kPackageDatabase = "var/lib/dpkg";
constexpr const char *kDpkg = "/usr/bin/dpkg";
constexpr const char *kDpkgDeb = "/usr/bin/dpkg-deb";

enum class Versions { FirstOnly, FirstAndNext };

// The destination root (with usr/src and var/lib) and the versions of one shape as source roots;
// a package of the first version, built when a row needs it.
struct TreeWorkload {
    TreeVersion first;
    TreeVersion second;
    std::string dir;
    std::string rootPath;
    std::string firstPath;
    std::string secondPath;
    RootDir root;
    RootDir firstSource;
    RootDir secondSource;
    Manifest installed; // of the first version, after an upgrade's setup
    bool ok = false;
    bool packageTried = false;
    std::string packagePath; // empty when the package could not be built
    std::string packageProblem;

    TreeWorkload(const ScratchDir &scratch, const TreeShape &shape, Versions versions)
        : first(MakeTree(shape)), dir(scratch / (std::string("tree-") + shape.name)),
          rootPath(dir + "/root"), firstPath(dir + "/first"), secondPath(dir + "/second")
    {
        std::error_code error;
        std::filesystem::create_directories(rootPath + "/usr/src", error);
        std::filesystem::create_directories(rootPath + "/var/lib", error);
        std::filesystem::create_directories(firstPath, error);
        ok = !error && WriteTree(first, firstPath) && root.Open(rootPath) &&
             firstSource.Open(firstPath);
        if (ok && versions == Versions::FirstAndNext) {
            second = NextVersion(first, kNextVersionSeed);
            std::filesystem::create_directories(secondPath, error);
            ok = !error && WriteTree(second, secondPath) && secondSource.Open(secondPath);
        }
    }
};

// Made at the first repetition: the processes of scripts/bench.sh that time other groups never
// pay for the trees.
class LazyTree {
public:
    LazyTree(const ScratchDir &scratch, const TreeShape &shape, Versions versions)
        : scratch_(scratch), shape_(shape), versions_(versions)
    {
    }
    TreeWorkload &Get()
    {
        if (!workload_)
            workload_ = std::make_unique<TreeWorkload>(scratch_, shape_, versions_);
        return *workload_;
    }

private:
    const ScratchDir &scratch_;
    const TreeShape shape_;
    const Versions versions_;
    std::unique_ptr<TreeWorkload> workload_;
};

bool SyncFilesystemOf(const std::string &path)
{
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && syncfs(fd.Get()) == 0;
}

bool WriteText(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

// The package database that "dpkg --root" needs, empty: no package installed.
bool ResetPackageDatabase(const std::string &rootPath)
{
    const std::string admin = rootPath + "/" + kPackageDatabase;
    std::error_code error;
    std::filesystem::remove_all(admin, error);
    for (const char *sub : {"/info", "/updates", "/triggers"})
        std::filesystem::create_directories(admin + sub, error);
    return !error && WriteText(admin + "/status", "") && WriteText(admin + "/available", "");
}

// The first version as a .deb, built once, untimed. Uncompressed (-Znone): the content is random
// and would not shrink, and dpkg's time is then its installation alone, with no decompressor.
bool EnsurePackage(TreeWorkload &job)
{
    if (job.packageTried)
        return !job.packagePath.empty();
    job.packageTried = true;
    if (access(kDpkg, X_OK) != 0 || access(kDpkgDeb, X_OK) != 0) {
        job.packageProblem = "dpkg is not installed";
        return false;
    }
    const std::string content = job.dir + "/package";
    const std::string package = job.dir + "/package.deb";
    std::error_code error;
    std::filesystem::create_directories(content + "/DEBIAN", error);
    const std::string control = "Package: qrix-bench-tree\nVersion: 1.0\nArchitecture: all\n"
                                "Maintainer: Benchmarks <bench@localhost>\n"
                                "Description: generated package tree\n";
    if (error || !WriteTree(job.first, content) ||
        !WriteText(content + "/DEBIAN/control", control)) {
        job.packageProblem = "cannot write the package's content";
        return false;
    }
    const int status =
        RunProgram({kDpkgDeb, "-Znone", "--build", "--root-owner-group", content, package}, true);
    if (status != 0) {
        job.packageProblem = "dpkg-deb --build exited with " + std::to_string(status);
        return false;
    }
    std::filesystem::remove_all(content, error);
    job.packagePath = package;
    return true;
}

using Install = bool (*)(TreeWorkload &, std::string &why);

bool InstallWithAddTree(const RootDir &root, const RootDir &source, Durability durability,
                        const Manifest *obsolete, Manifest *installed, bool journal)
{
    InstallTransaction transaction(root);
    if (journal && !transaction.SetJournal(kJournal))
        return false;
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

template <Durability durability, bool journal>
bool FreshWithAddTree(TreeWorkload &job, std::string &why)
{
    if (InstallWithAddTree(job.root, job.firstSource, durability, nullptr, nullptr, journal))
        return true;
    why = "AddTree failed, error code " + std::to_string(QXCErrGet());
    return false;
}

bool UpgradeWithAddTree(TreeWorkload &job, std::string &why)
{
    if (InstallWithAddTree(job.root, job.secondSource, Durability::NoSync, &job.installed, nullptr,
                           false))
        return true;
    why = "AddTree failed, error code " + std::to_string(QXCErrGet());
    return false;
}

bool Exited0(int status, const char *program, std::string &why)
{
    if (status != 0)
        why = std::string(program) + " exited with " + std::to_string(status);
    return status == 0;
}

// "/bin/cp -a -- SOURCE/. ROOT": the tree into the root as it is, over what stands there.
bool CopyWithCp(const std::string &sourceRoot, const std::string &root, std::string &why)
{
    return Exited0(RunProgram({"/bin/cp", "-a", "--", sourceRoot + "/.", root}, false), "cp -a",
                   why);
}

bool FreshWithCp(TreeWorkload &job, std::string &why)
{
    return CopyWithCp(job.firstPath, job.rootPath, why);
}

bool UpgradeWithCp(TreeWorkload &job, std::string &why)
{
    return CopyWithCp(job.secondPath, job.rootPath, why);
}

// "tar -C SOURCE -cf - . | tar -C ROOT -xf -": owners and modes kept, as root's tar keeps them.
bool FreshWithTar(TreeWorkload &job, std::string &why)
{
    return Exited0(RunProgram({"/bin/sh", "-c", "tar -C \"$1\" -cf - . | tar -C \"$2\" -xf -", "sh",
                               job.firstPath, job.rootPath},
                              false),
                   "the tar pipeline", why);
}

// "dpkg --unpack" of the package into the root: every file synced before its rename (durable,
// --refuse-unsafe-io), or not (--force-unsafe-io).
template <bool durable> bool UnpackWithDpkg(TreeWorkload &job, std::string &why)
{
    const int status = RunProgram(
        {kDpkg, "--root=" + job.rootPath, "--admindir=" + job.rootPath + "/" + kPackageDatabase,
         "--unpack", "--force-not-root", "--force-depends",
         durable ? "--refuse-unsafe-io" : "--force-unsafe-io", job.packagePath},
        true);
    return Exited0(status, "dpkg --unpack", why);
}

enum class Before { Nothing, FirstVersion }; // what stands in the root when the install starts

bool Prepare(TreeWorkload &job, Before before)
{
    std::error_code error;
    std::filesystem::remove_all(job.rootPath + "/" + job.first.top, error);
    if (error || !ResetPackageDatabase(job.rootPath))
        return false;
    if (before == Before::FirstVersion &&
        !InstallWithAddTree(job.root, job.firstSource, Durability::NoSync, nullptr, &job.installed,
                            false))
        return false;
    return SyncFilesystemOf(job.rootPath);
}

struct Row {
    const char *name;
    Before before;
    bool needsPackage;
    Install install;
    int repetitions = 0; // 0: as many as the command line says
};

void RunTreeInstalls(benchmark::State &state, const std::shared_ptr<LazyTree> &lazy, const Row &row)
{
    TreeWorkload &job = lazy->Get();
    if (!job.ok)
        return state.SkipWithError("cannot write the trees");
    // A machine where dpkg cannot run skips its rows; report.py drops their goals.
    if (row.needsPackage && !EnsurePackage(job))
        return state.SkipWithError(("skipped: " + job.packageProblem).c_str());
    // With one iteration per repetition (set below), what comes before the loop is untimed.
    if (!Prepare(job, row.before))
        return state.SkipWithError(
            ("cannot prepare the root, error code " + std::to_string(QXCErrGet())).c_str());
    std::string why;
    for (auto _ : state) {
        if (!row.install(job, why)) {
            const std::string prefix = row.needsPackage ? "skipped: " : "";
            return state.SkipWithError((prefix + why).c_str());
        }
    }
    const TreeVersion &installed = row.before == Before::Nothing ? job.first : job.second;
    state.counters["files"] = static_cast<double>(installed.files.size());
    state.counters["directories"] = static_cast<double>(installed.directories.size());
    state.counters["MB"] = static_cast<double>(installed.Bytes()) / 1e6;
}

constexpr Row kFreshNoSync{"AddTree:fresh:NoSync", Before::Nothing, false,
                           FreshWithAddTree<Durability::NoSync, false>};
constexpr Row kFreshSync{"AddTree:fresh:Sync", Before::Nothing, false,
                         FreshWithAddTree<Durability::Sync, false>};
constexpr Row kCpFresh{"cp_a:fresh", Before::Nothing, false, FreshWithCp};
constexpr Row kUpgrade{"AddTree:upgrade:NoSync", Before::FirstVersion, false, UpgradeWithAddTree};
constexpr Row kCpUpgrade{"cp_a:upgrade", Before::FirstVersion, false, UpgradeWithCp};
constexpr Row kJournalNoSync{"AddTree:fresh:NoSync:journal", Before::Nothing, false,
                             FreshWithAddTree<Durability::NoSync, true>};
constexpr Row kJournalSync{"AddTree:fresh:Sync:journal", Before::Nothing, false,
                           FreshWithAddTree<Durability::Sync, true>};
constexpr Row kTarFresh{"tar:fresh", Before::Nothing, false, FreshWithTar};
constexpr Row kDpkgDurable{"dpkg_unpack:durable", Before::Nothing, true, UnpackWithDpkg<true>};
constexpr Row kDpkgUnsafe{"dpkg_unpack:unsafe", Before::Nothing, true, UnpackWithDpkg<false>};

void RegisterShape(const ScratchDir &scratch, const TreeShape &shape, Versions versions,
                   const std::vector<Row> &rows)
{
    const auto lazy = std::make_shared<LazyTree>(scratch, shape, versions);
    for (const Row &row : rows) {
        benchmark::internal::Benchmark *benchmark = benchmark::RegisterBenchmark(
            (std::string("tree/") + shape.name + "/" + row.name).c_str(),
            [lazy, row](benchmark::State &state) { RunTreeInstalls(state, lazy, row); });
        benchmark->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
        if (row.repetitions > 0)
            benchmark->Repetitions(row.repetitions);
    }
}

} // namespace

void RegisterTreeBenchmarks(const ScratchDir &scratch)
{
    // dpkg's durable unpack of the headers tree takes 4 to 10 s and its removal 2 s more (freeing
    // blocks written to disk): four repetitions keep the run within its time.
    Row dpkgOfHeaders = kDpkgDurable;
    dpkgOfHeaders.repetitions = 4;
    RegisterShape(scratch, kHeadersShape, Versions::FirstAndNext,
                  {kFreshNoSync, kFreshSync, kCpFresh, kUpgrade, kCpUpgrade, kJournalNoSync,
                   kJournalSync, dpkgOfHeaders});
    RegisterShape(scratch, kSmallShape, Versions::FirstAndNext,
                  {kFreshNoSync, kFreshSync, kCpFresh, kUpgrade, kCpUpgrade});
    for (const TreeShape &shape : kScaledShapes) {
        RegisterShape(scratch, shape, Versions::FirstOnly,
                      {kFreshNoSync, kFreshSync, kCpFresh, kTarFresh, kDpkgDurable, kDpkgUnsafe});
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
        !InstallWithAddTree(root, source, Durability::NoSync, nullptr, nullptr, false)) {
        std::fprintf(stderr, "the install below %s failed, error code %d\n", dir.c_str(),
                     static_cast<int>(QXCErrGet()));
        return 1;
    }
    return 0;
}

} // namespace qrixbench
