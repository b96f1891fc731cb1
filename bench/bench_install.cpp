// A 4 KiB configuration file installed over an existing copy, as a package upgrade does. Beside
// the library: the same "/bin/cp" started directly with posix_spawn, and with fork and execve as
// a plain implementation would, each followed by the same chown and chmod. Every child gets the
// runner's clean environment, so all copy programs do the same work.
#include "bench_groups.h"

#include <qrix/pkgutils/file_op.h>
#include <qrix/platform/core.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qrixbench {

namespace {

constexpr unsigned int kConfigMode = 0644;
constexpr double kMiB = 1024.0 * 1024.0;

struct CopyJob {
    std::string source;
    std::string libraryDestination;
    std::string spawnDestination;
    std::string forkDestination;
    bool ok = false;

    explicit CopyJob(const ScratchDir &scratch)
        : source(scratch / "app.conf"), libraryDestination(scratch / "installed-library.conf"),
          spawnDestination(scratch / "installed-spawn.conf"),
          forkDestination(scratch / "installed-fork.conf")
    {
        ok = WriteFileOfSize(source, 4096);
    }
};

using Job = std::shared_ptr<const CopyJob>;

bool Exited0(pid_t child)
{
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool SetOwnerAndMode(const std::string &path)
{
    return chown(path.c_str(), 0, 0) == 0 && chmod(path.c_str(), kConfigMode) == 0;
}

// argv of "/bin/cp -p --remove-destination -- source destination", pointing into its own copies
// of the paths (hence not copyable).
struct CopyArguments {
    std::string source;
    std::string destination;
    char *argv[7];

    CopyArguments(const CopyArguments &) = delete;
    CopyArguments &operator=(const CopyArguments &) = delete;
    CopyArguments(const std::string &from, const std::string &to) : source(from), destination(to)
    {
        argv[0] = const_cast<char *>("/bin/cp");
        argv[1] = const_cast<char *>("-p");
        argv[2] = const_cast<char *>("--remove-destination");
        argv[3] = const_cast<char *>("--");
        argv[4] = source.data();
        argv[5] = destination.data();
        argv[6] = nullptr;
    }
};

bool SpawnCopy(const Job &job)
{
    CopyArguments copy(job->source, job->spawnDestination);
    pid_t child = -1;
    if (posix_spawn(&child, copy.argv[0], nullptr, nullptr, copy.argv, kChildEnvironment) != 0)
        return false;
    return Exited0(child) && SetOwnerAndMode(job->spawnDestination);
}

bool ForkCopy(const Job &job)
{
    CopyArguments copy(job->source, job->forkDestination);
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        execve(copy.argv[0], copy.argv, kChildEnvironment);
        _exit(127);
    }
    return Exited0(child) && SetOwnerAndMode(job->forkDestination);
}

bool LibraryCopy(const Job &job)
{
    return QRIX::PkgUtils::InstallConfigFile(job->source, job->libraryDestination, kConfigMode,
                                             true);
}

using Copy = bool (*)(const Job &);

void RunCopies(benchmark::State &state, const Job &job, Copy copy, double heapMiB)
{
    if (!job->ok)
        return state.SkipWithError("cannot write the source file");
    if (!copy(job))
        return state.SkipWithError(
            ("the copy failed, error code " + std::to_string(QXCErrGet())).c_str());
    for (auto _ : state) {
        if (!copy(job)) {
            state.SkipWithError("a copy failed");
            break;
        }
    }
    state.counters["heap_MiB"] = heapMiB;
    state.counters["rss_MiB"] = ResidentMiB();
}

} // namespace

void RegisterInstallBenchmarks(const ScratchDir &scratch, const TouchedHeap &heap)
{
    const auto job = std::make_shared<const CopyJob>(scratch);
    const double heapMiB = static_cast<double>(heap.bytes()) / kMiB;
    const std::pair<const char *, Copy> benchmarks[] = {
        {"install/InstallConfigFile", LibraryCopy},
        {"install/posix_spawn_cp", SpawnCopy},
        {"install/fork_execve_cp", ForkCopy},
    };
    for (const auto &[name, copy] : benchmarks) {
        // One call per repetition: with the repetitions shuffled, calls of the library and of its
        // baseline alternate at the millisecond, so the machine's drifting pace cancels out.
        auto *registered = benchmark::RegisterBenchmark(
            name, [job, copy = copy, heapMiB](benchmark::State &state) {
                RunCopies(state, job, copy, heapMiB);
            });
        registered->Iterations(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
        // A fork of a large caller takes tens of milliseconds; a few calls show how many times
        // slower it is.
        if (copy == ForkCopy)
            registered->Repetitions(10);
    }
}

} // namespace qrixbench
