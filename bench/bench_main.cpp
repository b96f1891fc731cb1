// The benchmark binary. Besides Google Benchmark's flags it takes:
//   --heap_mib=N      hold N MiB of heap, every page written, before anything is timed;
//   --extra_mounts=N  enter a private mount namespace and add N tmpfs mounts first (exits with a
//                     message, running nothing, when that is not permitted);
//   --write_tree=SHAPE:DIR, --install_tree=DIR, --bare_install_tree=DIR  instead of any
//                     benchmark, write a generated tree below DIR, or install it by one AddTree
//                     transaction, or by the bare system calls of the same install (for counting
//                     their system calls under strace, without the benchmark runner's);
//   --install_deb=ROOT:PACKAGE  instead of any benchmark, install a package file into ROOT as
//                     the "deb/" rows do (Sync), for its system calls and its peak memory.
// Each heap size and mount table needs a process of its own, so the run script starts one per
// setting and filters the benchmarks that the setting is for.
#include "bench_groups.h"
#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct Options {
    std::size_t heapMiB = 0;
    int extraMounts = 0;
    std::string writeTree;
    std::string installTree;
    std::string bareInstallTree;
    std::string installDeb;
};

// The value of `--name=value` in `arg`, or null when `arg` is another flag.
const char *FlagValue(const char *arg, const char *name)
{
    const std::size_t length = std::strlen(name);
    if (std::strncmp(arg, "--", 2) != 0 || std::strncmp(arg + 2, name, length) != 0 ||
        arg[2 + length] != '=')
        return nullptr;
    return arg + 3 + length;
}

bool ParseCount(const char *text, unsigned long long &count)
{
    char *end = nullptr;
    count = std::strtoull(text, &end, 10);
    return *text != '\0' && *end == '\0';
}

// Takes this binary's own flags out of argv, leaving the rest for Google Benchmark.
bool TakeOwnFlags(int &argc, char **argv, Options &options)
{
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        unsigned long long count = 0;
        if (const char *heap = FlagValue(argv[i], "heap_mib")) {
            if (!ParseCount(heap, count))
                return false;
            options.heapMiB = count;
        } else if (const char *mounts = FlagValue(argv[i], "extra_mounts")) {
            if (!ParseCount(mounts, count) || count > 10000)
                return false;
            options.extraMounts = static_cast<int>(count);
        } else if (const char *write = FlagValue(argv[i], "write_tree")) {
            options.writeTree = write;
        } else if (const char *install = FlagValue(argv[i], "install_tree")) {
            options.installTree = install;
        } else if (const char *bare = FlagValue(argv[i], "bare_install_tree")) {
            options.bareInstallTree = bare;
        } else if (const char *deb = FlagValue(argv[i], "install_deb")) {
            options.installDeb = deb;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!TakeOwnFlags(argc, argv, options)) {
        std::fprintf(
            stderr,
            "usage: %s [--heap_mib=N] [--extra_mounts=N] [benchmark flags]\n"
            "       %s --write_tree=SHAPE:DIR | --install_tree=DIR | --bare_install_tree=DIR\n"
            "       %s --install_deb=ROOT:PACKAGE\n",
            argv[0], argv[0], argv[0]);
        return 2;
    }
    if (!options.writeTree.empty())
        return qrixbench::WriteTreeForCount(options.writeTree);
    if (!options.installTree.empty())
        return qrixbench::InstallTreeOnce(options.installTree);
    if (!options.bareInstallTree.empty())
        return qrixbench::InstallTreeBare(options.bareInstallTree);
    if (!options.installDeb.empty())
        return qrixbench::InstallDebOnce(options.installDeb);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;

    const qrixbench::ScratchDir scratch;
    if (!scratch.ok()) {
        std::fprintf(stderr, "cannot make a scratch directory\n");
        return 1;
    }
    std::unique_ptr<qrixbench::ExtraMounts> mounts;
    if (options.extraMounts > 0) {
        mounts = std::make_unique<qrixbench::ExtraMounts>(scratch.path(), options.extraMounts);
        if (!mounts->ok()) {
            std::fprintf(stderr, "skipped: %d extra mounts need a private mount namespace (%s)\n",
                         options.extraMounts, mounts->error().c_str());
            return 0;
        }
    }
    const qrixbench::TouchedHeap heap(options.heapMiB * 1024 * 1024);
    if (!heap.ok()) {
        std::fprintf(stderr, "cannot allocate %zu MiB of heap\n", options.heapMiB);
        return 1;
    }

    qrixbench::RegisterPathBenchmarks(scratch);
    qrixbench::RegisterInstallBenchmarks(scratch, heap);
    qrixbench::RegisterResponseBenchmarks();
    qrixbench::RegisterVolumeBenchmarks(scratch, mounts.get());
    qrixbench::RegisterRootBenchmarks(scratch);
    qrixbench::RegisterTransactionBenchmarks(scratch);
    qrixbench::RegisterTreeBenchmarks(scratch);
    qrixbench::RegisterDebBenchmarks(scratch);
    qrixbench::RegisterDbBenchmarks(scratch);
    benchmark::RunSpecifiedBenchmarks();
    // Releases what the benchmarks hold before the mounts and the scratch directory go.
    benchmark::ClearRegisteredBenchmarks();
    benchmark::Shutdown();
    return 0;
}
