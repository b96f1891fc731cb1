// Linked into a second build of the real volume tests: statmount is refused as a kernel before
// 6.8 (or a seccomp filter) would refuse it, so the same checks run on the mount-table scan.
#include <qrix/platform/core.h>

#include "syslog_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <sys/syscall.h>

#ifndef SYS_statmount
#define SYS_statmount 457
#endif

namespace {

bool refuseStatmount = true;
int statmountCalls = 0;

} // namespace

QRIX_INTERPOSE long syscall(long number, ...)
{
    va_list ap;
    va_start(ap, number);
    long args[6];
    for (long &arg : args)
        arg = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_statmount) {
        ++statmountCalls;
        if (refuseStatmount) {
            errno = ENOSYS;
            return -1;
        }
    }
    using Syscall = long (*)(long, ...);
    static const auto real = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
    return real(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}

namespace {

TEST(VolumeLookupPaths, StatmountFirstAndTheMountTableWhenRefused)
{
    char direct[QXC_VOLUME_PATH_MAX] = {};
    char scanned[QXC_VOLUME_PATH_MAX] = {};
    refuseStatmount = false;
    statmountCalls = 0;
    ASSERT_EQ(VolumePathParseEx("/proc/self/status", direct), 0);
    const int callsWhenAllowed = statmountCalls;
    refuseStatmount = true;
    ASSERT_EQ(VolumePathParseEx("/proc/self/status", scanned), 0);
    EXPECT_STREQ(direct, "/proc");
    EXPECT_STREQ(scanned, "/proc");
    if (callsWhenAllowed == 0)
        GTEST_SKIP() << "this kernel reports no unique mount IDs: the table is always scanned";
    EXPECT_EQ(callsWhenAllowed, 1);
}

} // namespace
