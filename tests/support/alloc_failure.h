// Allocation-failure injection for the strong guarantee: the executable that links
// alloc_failure.cpp replaces the global operator new (every form), and an armed
// AllocFailureInjector makes one chosen allocation fail. Link it into an executable of its own:
// the replacement serves every allocation of that process.
#ifndef QRIX_TEST_ALLOC_FAILURE_H
#define QRIX_TEST_ALLOC_FAILURE_H

#include <gtest/gtest.h>

#include <cstddef>
#include <new>

namespace qrixtest {

/// While it lives, the `failAt`-th allocation (counted from 1, over every form of operator new)
/// fails: std::bad_alloc, or a null pointer for the nothrow forms. Only that one fails; the rest
/// are served as usual. Injectors do not nest.
class AllocFailureInjector {
public:
    explicit AllocFailureInjector(std::size_t failAt);
    ~AllocFailureInjector();
    AllocFailureInjector(const AllocFailureInjector &) = delete;
    AllocFailureInjector &operator=(const AllocFailureInjector &) = delete;

    /// True once the chosen allocation has been refused.
    bool Fired() const;
    /// The allocations asked for since arming, the refused one included.
    std::size_t Seen() const;
};

/// One run of a sweep in which the chosen allocation was refused.
struct FailedRun {
    std::size_t failAt; // the refused allocation
    bool threw;         // std::bad_alloc escaped the call
    bool result;        // the call's result when it returned; false when it threw
};

/// What a sweep saw.
struct SweepSummary {
    std::size_t failedRuns = 0; // runs in which the chosen allocation was refused
    std::size_t thrownRuns = 0; // ... and std::bad_alloc escaped
    bool finalResult = false;   // the result of the run that needed fewer allocations than failAt
};

/// Runs `call` (returning bool) with allocation 1, 2, 3, ... refused, one run each, until a run
/// completes without reaching the refused allocation; after every run that reached it, calls
/// `checkAfterFailure(const FailedRun &)` with nothing armed. The state that `call` works on must
/// be such that a failed run leaves it as it was (which is what the check verifies), so that every
/// run starts from the same state. Gives up, failing the test, after `maxRuns` runs.
template <typename Call, typename Check>
SweepSummary SweepAllocFailures(Call &&call, Check &&checkAfterFailure, std::size_t maxRuns = 10000)
{
    SweepSummary summary;
    for (std::size_t failAt = 1; failAt <= maxRuns; ++failAt) {
        FailedRun run{failAt, false, false};
        bool fired = false;
        {
            const AllocFailureInjector injector(failAt);
            try {
                run.result = call();
            } catch (const std::bad_alloc &) {
                run.threw = true;
            }
            fired = injector.Fired();
        }
        if (!fired) {
            summary.finalResult = run.result;
            return summary;
        }
        ++summary.failedRuns;
        summary.thrownRuns += run.threw;
        checkAfterFailure(run);
    }
    ADD_FAILURE() << "the call still allocated after " << maxRuns << " runs";
    return summary;
}

} // namespace qrixtest

#endif
