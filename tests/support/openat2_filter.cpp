// Linked into the race tests of the walk: before anything else runs, a seccomp filter makes every
// openat2 of the process fail with QRIX_OPENAT2_FILTER_ERRNO, as an older kernel (ENOSYS) or a
// container's policy (EPERM) would; the library must then walk.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_openat2
#define SYS_openat2 437
#endif

#if defined(__x86_64__)
#define QRIX_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define QRIX_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif

namespace {

bool InstallOpenat2Filter(int error)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, QRIX_AUDIT_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & 0xFFFF)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

const bool kFiltered = InstallOpenat2Filter(QRIX_OPENAT2_FILTER_ERRNO);

TEST(Openat2Filter, RefusesEveryOpenat2)
{
    ASSERT_TRUE(kFiltered);
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT;
    errno = 0;
    EXPECT_EQ(syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how), -1);
    EXPECT_EQ(errno, QRIX_OPENAT2_FILTER_ERRNO);
}

} // namespace
