// Skipping a security test where the environment does not allow it: a skip on a developer's
// machine, a failure under CI=true, so that a CI run never passes without having run them all.
#ifndef QRIX_TEST_SKIP_OR_FAIL_H
#define QRIX_TEST_SKIP_OR_FAIL_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace qrixtest {

/// True when the environment variable CI is "true", as CI services set it: there a test that
/// cannot run is a failure of the environment, not a reason to pass.
inline bool SkipsAreFailures()
{
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

} // namespace qrixtest

/// Ends the current test (in a function returning void) as skipped with `reason` (a string), or,
/// under CI=true, as failed with it.
#define QRIX_SKIP_OR_FAIL(reason)                                                                  \
    do {                                                                                           \
        const std::string qrixSkipReason = (reason);                                               \
        if (qrixtest::SkipsAreFailures())                                                          \
            GTEST_FAIL() << "cannot run under CI=true: " << qrixSkipReason;                        \
        GTEST_SKIP() << qrixSkipReason;                                                            \
    } while (false)

#endif
