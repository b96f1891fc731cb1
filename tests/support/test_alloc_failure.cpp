// The allocation-failure harness itself: exactly the chosen allocation is refused, and the
// nothrow forms of operator new give a null pointer instead of throwing.
#include "alloc_failure.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

namespace {

using qrixtest::FailedRun;

// Long enough that no copy fits in a string's inline buffer: every copy allocates.
const std::string kLongText(64, 't');

TEST(AllocFailureHarness, RefusesExactlyTheChosenAllocation)
{
    std::vector<std::size_t> refusedAt;
    const auto summary = qrixtest::SweepAllocFailures(
        [] {
            std::vector<std::string> texts;
            texts.reserve(2);
            for (int i = 0; i < 2; ++i)
                texts.emplace_back(kLongText);
            return true;
        },
        [&](const FailedRun &run) {
            EXPECT_TRUE(run.threw);
            refusedAt.push_back(run.failAt);
        });
    EXPECT_EQ(refusedAt, (std::vector<std::size_t>{1, 2, 3}));
    EXPECT_EQ(summary.thrownRuns, 3u);
    EXPECT_TRUE(summary.finalResult);
}

TEST(AllocFailureHarness, NothrowFormsGiveNull)
{
    const qrixtest::AllocFailureInjector injector(1);
    int *refused = new (std::nothrow) int(1);
    int *served = new (std::nothrow) int(2);
    EXPECT_EQ(refused, nullptr);
    EXPECT_NE(served, nullptr);
    EXPECT_TRUE(injector.Fired());
    EXPECT_EQ(injector.Seen(), 2u);
    delete served;
}

} // namespace
