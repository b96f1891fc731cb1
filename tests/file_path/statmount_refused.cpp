// Linked into a second build of the real volume tests: statmount is refused as a kernel before
// 6.8 (or a seccomp filter) would refuse it, so the same checks run on the mount-table scan.
#include <qrix/platform/core.h>

#include "skip_or_fail.h"
#include "syscall_refusal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/syscall.h>

#ifndef SYS_statmount
#define SYS_statmount 457
#endif

namespace {

// Every test of this executable runs with statmount refused, unless it says otherwise.
[[maybe_unused]] const bool kRefusedFromTheStart =
    (qrixtest::RefuseSyscall(SYS_statmount, ENOSYS), true);

TEST(VolumeLookupPaths, StatmountFirstAndTheMountTableWhenRefused)
{
    char direct[QXC_VOLUME_PATH_MAX] = {};
    char scanned[QXC_VOLUME_PATH_MAX] = {};
    qrixtest::RefuseSyscall(SYS_statmount, 0);
    const int callsBefore = qrixtest::SyscallCalls(SYS_statmount);
    ASSERT_EQ(VolumePathParseEx("/proc/self/status", direct), 0);
    const int callsWhenAllowed = qrixtest::SyscallCalls(SYS_statmount) - callsBefore;
    qrixtest::RefuseSyscall(SYS_statmount, ENOSYS);
    ASSERT_EQ(VolumePathParseEx("/proc/self/status", scanned), 0);
    EXPECT_STREQ(direct, "/proc");
    EXPECT_STREQ(scanned, "/proc");
    if (callsWhenAllowed == 0)
        QRIX_SKIP_OR_FAIL("this kernel reports no unique mount IDs: the table is always scanned");
    EXPECT_EQ(callsWhenAllowed, 1);
}

} // namespace
