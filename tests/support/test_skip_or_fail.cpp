// QRIX_SKIP_OR_FAIL: only CI=true turns a skip into a failure, which names the reason.
#include "case_table.h"
#include "skip_or_fail.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Sets CI for one test, or unsets it (null), and puts back what was there.
class CiVariable {
public:
    explicit CiVariable(const char *value)
    {
        const char *before = std::getenv("CI");
        hadValue_ = before != nullptr;
        // Copied at once: the setenv or unsetenv below may invalidate the pointer getenv gave.
        before_ = hadValue_ ? before : "";
        if (value != nullptr)
            setenv("CI", value, 1);
        else
            unsetenv("CI");
    }
    ~CiVariable()
    {
        if (hadValue_)
            setenv("CI", before_.c_str(), 1);
        else
            unsetenv("CI");
    }
    // A second owner would put the old value back twice, perhaps over a later change.
    CiVariable(const CiVariable &) = delete;
    CiVariable &operator=(const CiVariable &) = delete;

private:
    // Tells an unset CI from an empty one, since before_ is "" for both.
    bool hadValue_ = false;
    std::string before_;
};

struct CiCase {
    const char *name;
    const char *value; // null: CI unset
    bool fails;
};

QRIXTEST_PRINT_BY_NAME(CiCase);

class SkipOrFail : public testing::TestWithParam<CiCase> {};

TEST_P(SkipOrFail, FailsOnlyUnderCiTrue)
{
    const CiVariable ci(GetParam().value);
    EXPECT_EQ(qrixtest::SkipsAreFailures(), GetParam().fails);
}

// The comparison is exact: "True" differs from "true" in its first letter, so that row expects a
// skip.
INSTANTIATE_TEST_SUITE_P(Rows, SkipOrFail,
                         testing::Values(CiCase{"Unset", nullptr, false},
                                         CiCase{"True", "true", true}, CiCase{"Empty", "", false},
                                         CiCase{"False", "false", false},
                                         CiCase{"TrueCapitalised", "True", false}),
                         qrixtest::RowName());

// A void function of its own, because the macro returns from the function it stands in; the test
// below goes on and inspects the failure.
void SkipForWantOfMounts()
{
    QRIX_SKIP_OR_FAIL("no mount namespace here");
}

TEST(SkipOrFailUnderCi, FailureNamesTheReason)
{
    // With CI unset the call would skip instead, and EXPECT_FATAL_FAILURE would find no failure to
    // match.
    const CiVariable ci("true");
    EXPECT_FATAL_FAILURE(SkipForWantOfMounts(),
                         "cannot run under CI=true: no mount namespace here");
}

} // namespace
