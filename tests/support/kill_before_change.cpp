// The changes of a tree, each counted before it is made, the process killed at the chosen one.
#include "kill_before_change.h"

#include <csignal>
#include <cstdarg>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

#define QRIX_INTERPOSE extern "C" __attribute__((visibility("default")))

namespace {

int killBefore = 0;
int changes = 0;

void CountChange()
{
    if (killBefore > 0 && ++changes == killBefore)
        raise(SIGKILL);
}

} // namespace

namespace qrixtest {

void KillBeforeChange(int change)
{
    killBefore = change;
    changes = 0;
}

} // namespace qrixtest

QRIX_INTERPOSE int renameat2(int fromDir, const char *from, int toDir, const char *to,
                             unsigned int flags)
{
    CountChange();
    return static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
}

QRIX_INTERPOSE int fchown(int fd, uid_t uid, gid_t gid)
{
    CountChange();
    return static_cast<int>(::syscall(SYS_fchown, fd, uid, gid));
}

QRIX_INTERPOSE int fchmod(int fd, mode_t mode)
{
    CountChange();
    return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
}

QRIX_INTERPOSE int unlinkat(int dir, const char *name, int flags)
{
    CountChange();
    return static_cast<int>(::syscall(SYS_unlinkat, dir, name, flags));
}

// A file's set-ID bits are given and taken through its O_PATH descriptor by fchmodat2.
QRIX_INTERPOSE long syscall(long number, ...)
{
    va_list arguments;
    va_start(arguments, number);
    long args[6];
    for (long &arg : args)
        arg = va_arg(arguments, long);
    va_end(arguments);
    if (number == SYS_fchmodat2)
        CountChange();
    using Function = long (*)(long, ...);
    static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "syscall"));
    return real(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}
