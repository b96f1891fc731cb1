// Running out of memory inside a response's setters: every allocation of the call is refused in
// turn, and after each refusal the response must read back exactly as before.
#include <qrix/pkgutils/worker_resp.h>

#include "alloc_failure.h"
#include "case_table.h"
#include "resp_snapshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace {

using QRIX::PkgUtils::WorkerResp;
using qrixtest::FailedRun;
using qrixtest::RespSnapshot;

// Long enough that no copy fits in a string's inline buffer: every copy allocates.
const std::string kLongValue(64, 'v');
const std::string kLongText(64, 't');

struct SetterCase {
    const char *name;
    std::function<bool(WorkerResp &)> call;
    bool mayReturnFalse; // the key check reports an unallocatable string list as a refused key
};

QRIXTEST_PRINT_BY_NAME(SetterCase);

class StrongGuarantee : public testing::TestWithParam<SetterCase> {
protected:
    // A response with variables on both sides of the new name and messages of both kinds.
    static WorkerResp Filled()
    {
        WorkerResp resp;
        EXPECT_TRUE(resp.SetEnv("APP", kLongValue, false));
        EXPECT_TRUE(resp.SetEnv("ZED", "short", false));
        EXPECT_TRUE(resp.SetErrMsg(kLongText));
        EXPECT_TRUE(resp.SetI18NErrMsg("app:earlier", kLongText.c_str(), nullptr));
        return resp;
    }
};

TEST_P(StrongGuarantee, EveryRefusedAllocationLeavesTheResponseAsItWas)
{
    const SetterCase &c = GetParam();
    WorkerResp resp = Filled();
    const RespSnapshot before = RespSnapshot::Of(resp);

    const auto summary = qrixtest::SweepAllocFailures(
        [&] { return c.call(resp); },
        [&](const FailedRun &run) {
            EXPECT_TRUE(run.threw || (c.mayReturnFalse && !run.result))
                << "allocation " << run.failAt << " refused without a report";
            EXPECT_EQ(RespSnapshot::Of(resp), before) << "allocation " << run.failAt;
        });

    EXPECT_GT(summary.thrownRuns, 0u) << "the call must have allocated and let std::bad_alloc out";
    EXPECT_TRUE(summary.finalResult);
    EXPECT_NE(RespSnapshot::Of(resp), before) << "the final run took effect";
}

INSTANTIATE_TEST_SUITE_P(
    Setters, StrongGuarantee,
    testing::Values(
        SetterCase{"SetEnvNewName",
                   [](WorkerResp &r) {
                       return r.SetEnv("MIDDLE_NAME_LONGER_THAN_INLINE", kLongValue, false);
                   },
                   false},
        SetterCase{"SetEnvOverwrite",
                   [](WorkerResp &r) { return r.SetEnv("APP", std::string(80, 'n'), true); },
                   false},
        SetterCase{"SetErrMsg", [](WorkerResp &r) { return r.SetErrMsg(std::string(80, 'm')); },
                   false},
        SetterCase{"SetI18NErrMsg",
                   [](WorkerResp &r) {
                       return r.SetI18NErrMsg("app:disk_full", kLongValue.c_str(), nullptr);
                   },
                   true},
        SetterCase{"SetI18NErrMsgWithDefault",
                   [](WorkerResp &r) {
                       return r.SetI18NErrMsgWithDefault("app:module:disk_full", kLongText,
                                                         kLongValue.c_str(), "", kLongText.c_str(),
                                                         nullptr);
                   },
                   true}),
    qrixtest::RowName());

} // namespace
