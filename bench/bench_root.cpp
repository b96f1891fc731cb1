// A 4-level path below an open root, "a/b/c/d", resolved by RootDir (MakeDirs of a directory that
// exists: the check of the path, one lookup inside the root, nothing made) against one bare
// openat2 call of the same path with the same flags; and the resolver's walk against its
// kernel route, both opening the same directory.
#include "bench_groups.h"

#include "in_root.h"

#include <qrix/pkgutils/root_dir.h>
#include <qrix/platform/core.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_openat2
// Fallback for C library headers that do not define the call's number.
#define SYS_openat2 437
#endif

namespace qrixbench {

namespace {

using QRIX::PkgUtils::detail::InRootRoute;
using QRIX::PkgUtils::detail::UniqueFd;

// Two handles on one directory: `root` for the library's calls, `rootFd` for the bare openat2 and
// for OpenDirInRoot, which take a descriptor.
struct FourLevels {
    QRIX::PkgUtils::RootDir root;
    UniqueFd rootFd;
    std::string path = "a/b/c/d";
    bool ok = false;

    explicit FourLevels(const ScratchDir &scratch)
    {
        const std::string top = scratch / "root";
        // MakeDirs creates a/b/c/d here, once, so that the timed calls find all four levels
        // present. The owner is 0:0 and the mode 0755, the same attributes the timed calls pass.
        ok = mkdir(top.c_str(), 0755) == 0 && root.Open(top) &&
             root.MakeDirs(path, QRIX::PkgUtils::FileAttrs{0, 0, 0755});
        // O_PATH is enough for a descriptor that serves only as the starting point of lookups. The
        // open runs even when a step above failed; the next line combines both outcomes.
        rootFd.Reset(open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ok = ok && rootFd.IsValid();
    }
};

using Tree = std::shared_ptr<FourLevels>;

void BareOpenat2(benchmark::State &state, const Tree &tree)
{
    // Zeroed as a whole because openat2 rejects a nonzero mode when no file is to be created.
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    // Absolute links and ".." are resolved as if `rootFd` were "/", so the lookup cannot climb out
    // of it.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    const char *path = tree->path.c_str();
    for (auto _ : state) {
        // The size tells the kernel which revision of the structure the caller was built with.
        const long fd = syscall(SYS_openat2, tree->rootFd.Get(), path, &how, sizeof how);
        if (fd < 0)
            return state.SkipWithError("openat2 failed");
        // Closed inside the loop, since otherwise descriptors would run out; the figure therefore
        // includes one close per lookup.
        close(static_cast<int>(fd));
    }
}

void MakeDirsExisting(benchmark::State &state, const Tree &tree)
{
    QRIX::PkgUtils::RootDir &root = tree->root;
    const QRIX::PkgUtils::FileAttrs attrs{0, 0, 0755};
    for (auto _ : state) {
        // The result is checked in each iteration. SkipWithError does not leave the loop by
        // itself, so the return has to.
        if (!root.MakeDirs(tree->path, attrs))
            return state.SkipWithError(
                ("MakeDirs failed, error code " + std::to_string(QXCErrGet())).c_str());
    }
}

void OpenDirInRoot(benchmark::State &state, const Tree &tree, InRootRoute route)
{
    for (auto _ : state) {
        // Made anew and destroyed in each iteration, so no descriptor is carried over to the next.
        UniqueFd dir;
        if (!QRIX::PkgUtils::detail::OpenDirInRoot(tree->rootFd.Get(), tree->path, dir, route))
            return state.SkipWithError("OpenDirInRoot failed");
        benchmark::DoNotOptimize(dir.Get());
    }
}

} // namespace

void RegisterRootBenchmarks(const ScratchDir &scratch)
{
    const auto tree = std::make_shared<FourLevels>(scratch);
    using Body = void (*)(benchmark::State &, const Tree &);
    const std::pair<const char *, Body> benchmarks[] = {
        {"root/openat2", BareOpenat2},
        {"root/RootDir::MakeDirs:existing", MakeDirsExisting},
        {"root/OpenDirInRoot:kernel",
         [](benchmark::State &state, const Tree &t) {
             OpenDirInRoot(state, t, InRootRoute::Kernel);
         }},
        {"root/OpenDirInRoot:walk",
         [](benchmark::State &state, const Tree &t) {
             OpenDirInRoot(state, t, InRootRoute::Walk);
         }},
        // The library's own choice: on a path without links or "..", the kernel's lookup
        // refusing links, as fast as the kernel's alone.
        {"root/OpenDirInRoot:auto",
         [](benchmark::State &state, const Tree &t) {
             OpenDirInRoot(state, t, InRootRoute::Auto);
         }},
    };
    for (const auto &[name, body] : benchmarks) {
        benchmark::RegisterBenchmark(name,
                                     [tree, body = body](benchmark::State &state) {
                                         if (!tree->ok)
                                             return state.SkipWithError(
                                                 "cannot build the 4-level tree");
                                         body(state, tree);
                                     })
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
}

} // namespace qrixbench
