// A response filled with n entries and read back: the cost per entry shows whether anything
// grows faster than n. Names arrive in no particular order, as a worker's do. Timed are the
// calls themselves; the teardown of the response and of what was read from it (freeing memory
// that has long left the caches) is timed apart and reported as a counter. Heap per entry is
// measured once per benchmark and n, outside the timing, with mallinfo2: the heap in use while
// the response and its output are both alive, less that before the response was made.
#include "bench_groups.h"

#include <qrix/pkgutils/worker_resp.h>
#include <qrix/platform/core.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qrixbench {

namespace {

using QRIX::PkgUtils::WorkerResp;

// A multiplier coprime with every n used: visits 0..n-1 once each, out of order.
constexpr std::uint64_t kScatter = 7919;

std::string Numbered(const char *format, std::uint64_t number)
{
    char text[64];
    std::snprintf(text, sizeof text, format, static_cast<unsigned long long>(number));
    return text;
}

std::vector<std::pair<std::string, std::string>> Variables(std::size_t n)
{
    std::vector<std::pair<std::string, std::string>> variables;
    variables.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t k = i * kScatter % n;
        variables.emplace_back(Numbered("APP_VAR_%06llu", k),
                               Numbered("/opt/app/lib/plugin-%06llu.so", k));
    }
    return variables;
}

std::vector<std::string> Texts(const char *format, std::size_t n)
{
    std::vector<std::string> texts;
    texts.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i)
        texts.push_back(Numbered(format, i));
    return texts;
}

struct HeapPerEntry {
    double filled = 0; // the response alone
    double peak = 0;   // the response and what was read from it
};

// Per n; filled by the first run of a benchmark and reused by its repetitions.
using HeapFigures = std::map<std::size_t, HeapPerEntry>;

template <typename Fill, typename Read>
bool MeasureHeap(std::size_t n, Fill fill, Read read, HeapPerEntry &figures)
{
    const auto perEntry = [n, before = HeapInUse()](std::size_t bytes) {
        return (static_cast<double>(bytes) - static_cast<double>(before)) / static_cast<double>(n);
    };
    WorkerResp response;
    if (!fill(response))
        return false;
    figures.filled = perEntry(HeapInUse());
    const auto output = read(response);
    figures.peak = perEntry(HeapInUse());
    benchmark::DoNotOptimize(&output);
    return true;
}

// One benchmark: fill a response with n entries, then read it back into an output value.
template <typename Fill, typename Read>
void Measure(benchmark::State &state, HeapFigures &heap, std::size_t n, Fill fill, Read read)
{
    if (heap.count(n) == 0) {
        HeapPerEntry figures;
        if (!MeasureHeap(n, fill, read, figures))
            return state.SkipWithError(
                ("filling the response failed, error code " + std::to_string(QXCErrGet())).c_str());
        heap[n] = figures;
    }
    std::chrono::steady_clock::duration teardown{};
    for (auto _ : state) {
        std::optional<WorkerResp> response(std::in_place);
        fill(*response);
        std::optional<decltype(read(*response))> output(read(*response));
        benchmark::DoNotOptimize(&output);
        state.PauseTiming();
        const auto start = std::chrono::steady_clock::now();
        output.reset();
        response.reset();
        teardown += std::chrono::steady_clock::now() - start;
        state.ResumeTiming();
    }
    const double entries = static_cast<double>(state.iterations()) * static_cast<double>(n);
    state.counters["teardown_ns_per_entry"] =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(teardown).count()) /
        entries;
    state.counters["resp_B_per_entry"] = heap[n].filled;
    state.counters["peak_B_per_entry"] = heap[n].peak;
}

void EnvironmentDump(benchmark::State &state, HeapFigures &heap)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto variables = Variables(n);
    Measure(
        state, heap, n,
        [&variables](WorkerResp &response) {
            bool ok = true;
            for (const auto &[name, value] : variables)
                ok &= response.SetEnv(name, value, false);
            return ok;
        },
        [](const WorkerResp &response) {
            std::ostringstream out;
            response.DumpEnv(out);
            return out;
        });
}

void PlainMessages(benchmark::State &state, HeapFigures &heap)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto texts = Texts("cannot install /opt/app/etc/part-%06llu.conf", n);
    Measure(
        state, heap, n,
        [&texts](WorkerResp &response) {
            bool ok = true;
            for (const auto &text : texts)
                ok &= response.SetErrMsg(text);
            return ok;
        },
        [](const WorkerResp &response) { return response.GetErrJsonArray(); });
}

void I18NMessages(benchmark::State &state, HeapFigures &heap)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto paths = Texts("/opt/app/etc/part-%06llu.conf", n);
    Measure(
        state, heap, n,
        [&paths](WorkerResp &response) {
            bool ok = true;
            for (const auto &path : paths)
                ok &= response.SetI18NErrMsg("app:install_failed", path.c_str(),
                                             "permission denied", nullptr);
            return ok;
        },
        [](const WorkerResp &response) { return response.GetErrJsonArray(); });
}

} // namespace

void RegisterResponseBenchmarks()
{
    using Body = void (*)(benchmark::State &, HeapFigures &);
    const std::pair<const char *, Body> benchmarks[] = {
        {"response/SetEnv+DumpEnv", EnvironmentDump},
        {"response/SetErrMsg+GetErrJsonArray", PlainMessages},
        {"response/SetI18NErrMsg+GetErrJsonArray", I18NMessages},
    };
    for (const auto &[name, body] : benchmarks) {
        const auto heap = std::make_shared<HeapFigures>();
        benchmark::RegisterBenchmark(
            name, [heap, body = body](benchmark::State &state) { body(state, *heap); })
            ->Arg(1000)
            ->Arg(10000)
            ->Arg(100000)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
}

} // namespace qrixbench
