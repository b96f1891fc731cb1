// Running out of memory while error messages are built and the action description is set: every
// allocation of the call is refused in turn, std::bad_alloc escapes, and what existed before the
// call reads back exactly as it was (the sanitizer build also shows that nothing half-built leaks).
#include <qrix/pkgutils/action_info.h>
#include <qrix/pkgutils/err_msg.h>

#include "alloc_failure.h"
#include "case_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using QRIX::PkgUtils::ActionInfo;
using QRIX::PkgUtils::ErrMsg;

// Longer than a string's inline buffer: every copy allocates.
const std::string kLong(64, 'x');

// Turning the message into text lets two messages be compared by everything their JSON form shows.
// The conversion allocates, so it may run inside the after-failure callback only because no
// allocation is being refused by then.
std::string Json(const ErrMsg &msg)
{
    return msg.ToJsonObj().toStyledString();
}

// The check is non-fatal, so one silent refusal is reported with its allocation number and the
// sweep still covers the remaining ones.
void ExpectEveryRefusalThrows(const qrixtest::FailedRun &run)
{
    EXPECT_TRUE(run.threw) << "allocation " << run.failAt << " refused without std::bad_alloc";
}

TEST(AllocFailureErrMsg, ConstructionLeavesNoPartlyBuiltMessage)
{
    // The three arguments differ in length, and the empty one sits between two long ones, so a
    // lost, swapped or skipped argument shows in the final JSON comparison.
    const std::vector<std::string> args{kLong, "", kLong + "2"};
    std::optional<ErrMsg> plain;
    std::optional<ErrMsg> i18n;
    const auto plainSweep =
        qrixtest::SweepAllocFailures([&] { return plain.emplace(kLong).ToJsonObj().isObject(); },
                                     [&](const qrixtest::FailedRun &run) {
                                         ExpectEveryRefusalThrows(run);
                                         // If the constructor throws, emplace leaves the optional
                                         // empty, but if ToJsonObj throws afterwards the finished
                                         // message is still held. Resetting makes each following
                                         // run start from an empty optional either way.
                                         plain.reset();
                                     });
    const auto i18nSweep = qrixtest::SweepAllocFailures(
        [&] { return i18n.emplace("app:" + kLong, args, kLong).ToJsonObj().isObject(); },
        [&](const qrixtest::FailedRun &run) {
            ExpectEveryRefusalThrows(run);
            i18n.reset();
        });
    EXPECT_GT(plainSweep.failedRuns, 0u);
    EXPECT_GT(i18nSweep.failedRuns, 0u);
    // The last run is refused nothing and leaves its message in the optional, which must hold a
    // value before the lines below dereference it.
    ASSERT_TRUE(plain && i18n);
    EXPECT_EQ(Json(*plain), Json(ErrMsg(kLong)));
    EXPECT_EQ(Json(*i18n), Json(ErrMsg("app:" + kLong, args, kLong)));
}

TEST(AllocFailureErrMsg, JsonFormLeavesMessageUnchanged)
{
    // The message is built ahead of the sweep, so only allocations made by ToJsonObj are refused.
    const ErrMsg msg("app:" + kLong, {kLong, kLong}, kLong);
    const std::string before = Json(msg);
    const auto sweep = qrixtest::SweepAllocFailures([&] { return msg.ToJsonObj().isObject(); },
                                                    [&](const qrixtest::FailedRun &run) {
                                                        ExpectEveryRefusalThrows(run);
                                                        EXPECT_EQ(Json(msg), before);
                                                    });
    EXPECT_GT(sweep.failedRuns, 0u);
}

struct SetterCase {
    const char *name;
    std::function<bool(ActionInfo &)> set;
};

QRIXTEST_PRINT_BY_NAME(SetterCase);

class AllocFailureActionInfo : public testing::TestWithParam<SetterCase> {};

TEST_P(AllocFailureActionInfo, SetterKeepsPreviousValues)
{
    ActionInfo info;
    ASSERT_TRUE(info.SetPkgName("pkg-" + kLong));
    ASSERT_TRUE(info.SetPkgUserName("user-" + kLong));
    ASSERT_TRUE(info.SetRootDir("/root-" + kLong));
    ASSERT_TRUE(info.SetActionType(ActionInfo::ActionUpgrade));
    const ActionInfo shared = info; // a copy sees the same record

    // All runs work on the same record, so a refused setter that changed a value is caught at that
    // very allocation. The action type is checked too, although no row sets it.
    const auto sweep = qrixtest::SweepAllocFailures(
        [&] { return GetParam().set(info); },
        [&](const qrixtest::FailedRun &run) {
            ExpectEveryRefusalThrows(run);
            EXPECT_EQ(shared.GetPkgName(), "pkg-" + kLong);
            EXPECT_EQ(shared.GetPkgUserName(), "user-" + kLong);
            EXPECT_EQ(shared.GetRootDir(), "/root-" + kLong);
            EXPECT_EQ(shared.GetActionType(), ActionInfo::ActionUpgrade);
        });
    EXPECT_GT(sweep.failedRuns, 0u);
    EXPECT_TRUE(sweep.finalResult);
}

// The new values have 200 or 201 characters against the 68 to 70 already stored, so an assignment
// cannot simply fit into the old text's length.
INSTANTIATE_TEST_SUITE_P(
    Setters, AllocFailureActionInfo,
    testing::Values(
        SetterCase{"SetPkgName", [](ActionInfo &a) { return a.SetPkgName(std::string(200, 'n')); }},
        SetterCase{"SetPkgUserName",
                   [](ActionInfo &a) { return a.SetPkgUserName(std::string(200, 'u')); }},
        SetterCase{"SetRootDir",
                   [](ActionInfo &a) { return a.SetRootDir("/" + std::string(200, 'r')); }}),
    qrixtest::RowName());

TEST(AllocFailureActionInfo, ConstructionLeavesNothingBehind)
{
    std::optional<ActionInfo> info;
    const auto sweep = qrixtest::SweepAllocFailures(
        [&] { return info.emplace().GetActionType() == ActionInfo::ActionNone; },
        [&](const qrixtest::FailedRun &run) {
            ExpectEveryRefusalThrows(run);
            // An empty optional shows that the exception came out of the constructor; had
            // GetActionType thrown instead, the new object would still be there.
            EXPECT_FALSE(info.has_value());
        });
    EXPECT_GT(sweep.failedRuns, 0u);
    EXPECT_TRUE(sweep.finalResult);
}

} // namespace
