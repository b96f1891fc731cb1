// GetVolumePath against the one statx call it cannot do without, on a file of the scratch
// directory; with extra mounts, also on a file held by the newest mount, whose line the lookup
// reaches last. Each result carries the size of the mount table it ran against.
#include "bench_groups.h"

#include <qrix/pkgutils/file_path.h>
#include <qrix/platform/core.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace qrixbench {

namespace {

void LookUpVolume(benchmark::State &state, const std::string &path)
{
    std::string volume;
    if (!QRIX::PkgUtils::GetVolumePath(path, volume))
        return state.SkipWithError(
            ("GetVolumePath failed, error code " + std::to_string(QXCErrGet())).c_str());
    for (auto _ : state) {
        benchmark::DoNotOptimize(QRIX::PkgUtils::GetVolumePath(path, volume));
        benchmark::DoNotOptimize(volume.data());
    }
    state.counters["mounts"] = MountCount();
}

void StatOnce(benchmark::State &state, const std::string &path)
{
    struct statx status;
    if (statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_MNT_ID, &status) != 0)
        return state.SkipWithError("statx failed");
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_MNT_ID, &status));
        benchmark::ClobberMemory();
    }
    state.counters["mounts"] = MountCount();
}

void RegisterPair(const std::string &suffix, const std::string &path)
{
    benchmark::RegisterBenchmark(("volume/GetVolumePath" + suffix).c_str(),
                                 [path](benchmark::State &state) { LookUpVolume(state, path); })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("volume/statx" + suffix).c_str(),
                                 [path](benchmark::State &state) { StatOnce(state, path); })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
}

} // namespace

void RegisterVolumeBenchmarks(const ScratchDir &scratch, const ExtraMounts *mounts)
{
    // A probe that could not be written shows as its benchmarks' error.
    const std::string probe = scratch / "volume-probe";
    WriteFileOfSize(probe, 0);
    RegisterPair("", probe);
    if (mounts && !mounts->fileOnLastMount().empty())
        RegisterPair(":last_mount", mounts->fileOnLastMount());
}

} // namespace qrixbench
