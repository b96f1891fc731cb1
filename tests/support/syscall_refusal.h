// Refuses chosen system calls made through libc's syscall(), as an older kernel or a seccomp
// filter would; every other call goes through. Link qrix_syscall_refusal only into executables
// that need it: it defines syscall() for the whole process.
#ifndef QRIX_TEST_SYSCALL_REFUSAL_H
#define QRIX_TEST_SYSCALL_REFUSAL_H

namespace qrixtest {

/// From now on, syscall(number, ...) fails with `error`; an error of 0 lets it through again.
void RefuseSyscall(long number, int error);
/// How many times syscall(number, ...) was called, refused or not.
int SyscallCalls(long number);

} // namespace qrixtest

#endif
