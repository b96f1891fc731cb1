// The worked example: "top" is a symbolic link to "real", which holds bin, etc and etc/app.conf;
// the relative path is "bin/../etc/app.conf". The baseline makes the library's two realpath calls
// (top directory, then top directory + "/" + relative path) into stack buffers, with the joined
// path prepared once, so the difference is the library's own work.
#include "bench_groups.h"

#include <qrix/pkgutils/file_path.h>
#include <qrix/platform/core.h>

#include <benchmark/benchmark.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qrixbench {

namespace {

// The tree on disk and the paths into it. `ok` stays false unless every step of the build
// succeeded; the registered lambdas test it before they touch a path.
struct WorkedExample {
    std::string top;
    // Joined to `top` this resolves to real/etc/app.conf: the link leads to real, "bin" goes down
    // and ".." comes back up. So bin has to exist although nothing is read from it.
    std::string relative = "bin/../etc/app.conf";
    std::string joined;
    bool ok = false;

    // Members are initialised in the order they are declared, and `joined` reads both `top` and
    // `relative`, so it has to stay declared after them.
    explicit WorkedExample(const ScratchDir &scratch)
        : top(scratch / "top"), joined(top + "/" + relative)
    {
        // The chain stops at the first failure, and parents come before what they hold. mkdir
        // fails on a directory that exists, so a scratch directory can hold only one such tree.
        // The link's target is relative, hence looked up beside the link.
        ok = mkdir((scratch / "real").c_str(), 0755) == 0 &&
             mkdir((scratch / "real/bin").c_str(), 0755) == 0 &&
             mkdir((scratch / "real/etc").c_str(), 0755) == 0 &&
             WriteFileOfSize(scratch / "real/etc/app.conf", 64) &&
             symlink("real", top.c_str()) == 0;
    }
};

using Example = std::shared_ptr<const WorkedExample>;

// After SkipWithError the caller's timing loop runs no iterations, so callers need not return on
// failure.
void SkipUnlessTrue(benchmark::State &state, bool result, const char *what)
{
    if (!result)
        state.SkipWithError(
            (std::string(what) + " failed, error code " + std::to_string(QXCErrGet())).c_str());
}

void TwoRealpathCalls(benchmark::State &state, const Example &example)
{
    const char *top = example->top.c_str();
    const char *joined = example->joined.c_str();
    for (auto _ : state) {
        // realpath requires PATH_MAX bytes when it is handed a buffer; with these on the stack it
        // allocates no result.
        char resolvedTop[PATH_MAX];
        char resolvedPath[PATH_MAX];
        benchmark::DoNotOptimize(realpath(top, resolvedTop));
        benchmark::DoNotOptimize(realpath(joined, resolvedPath));
        benchmark::ClobberMemory();
    }
}

void ResolveRelPath(benchmark::State &state, const Example &example)
{
    // Lives outside the loop, so that its storage can be kept from one iteration to the next.
    std::string result;
    // An untimed first call, which also keeps a failing call from being timed as if it worked.
    SkipUnlessTrue(state, QRIX::PkgUtils::ResolveRelPath(example->top, example->relative, result),
                   "ResolveRelPath");
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            QRIX::PkgUtils::ResolveRelPath(example->top, example->relative, result));
        benchmark::DoNotOptimize(result.data());
    }
}

void IsLegalRelPath(benchmark::State &state, const Example &example)
{
    SkipUnlessTrue(state, QRIX::PkgUtils::IsLegalRelPath(example->top, example->relative),
                   "IsLegalRelPath");
    for (auto _ : state)
        benchmark::DoNotOptimize(QRIX::PkgUtils::IsLegalRelPath(example->top, example->relative));
}

void IsPathUnderTopDir(benchmark::State &state, const Example &example)
{
    SkipUnlessTrue(state, QRIX::PkgUtils::IsPathUnderTopDir(example->top, example->joined),
                   "IsPathUnderTopDir");
    for (auto _ : state)
        benchmark::DoNotOptimize(QRIX::PkgUtils::IsPathUnderTopDir(example->top, example->joined));
}

} // namespace

void RegisterPathBenchmarks(const ScratchDir &scratch)
{
    // Shared by the lambdas, because the benchmarks run only after this function has returned.
    const auto example = std::make_shared<const WorkedExample>(scratch);
    using Body = void (*)(benchmark::State &, const Example &);
    const std::pair<const char *, Body> benchmarks[] = {
        {"path/realpath_pair", TwoRealpathCalls},
        {"path/ResolveRelPath", ResolveRelPath},
        {"path/IsLegalRelPath", IsLegalRelPath},
        {"path/IsPathUnderTopDir", IsPathUnderTopDir},
    };
    for (const auto &[name, body] : benchmarks) {
        // `body` is a structured binding, which C++17 does not let a lambda capture directly, so
        // it is copied by an init-capture.
        benchmark::RegisterBenchmark(name,
                                     [example, body = body](benchmark::State &state) {
                                         if (!example->ok)
                                             return state.SkipWithError(
                                                 "cannot build the worked-example tree");
                                         body(state, example);
                                     })
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
}

} // namespace qrixbench
