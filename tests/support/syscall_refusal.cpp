/*
 * Replaces libc's syscall() with one that counts each call by number, then either fails it with a
 * chosen errno or forwards it. The two maps behind State() link the test's settings to the
 * interposed function.
 */
#include "syscall_refusal.h"

#include "syslog_capture.h"

#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <map>

namespace qrixtest {

struct Refusals {
    std::map<long, int> errors;
    std::map<long, int> calls;
};

// Never destroyed: the library may still make calls while the process exits.
Refusals &State()
{
    static Refusals *const refusals = new Refusals;
    return *refusals;
}

void RefuseSyscall(long number, int error)
{
    State().errors[number] = error;
}

int SyscallCalls(long number)
{
    // A number never called gets a fresh entry of 0.
    return State().calls[number];
}

} // namespace qrixtest

QRIX_INTERPOSE long syscall(long number, ...)
{
    va_list ap;
    va_start(ap, number);
    long args[6];
    for (long &arg : args)
        arg = va_arg(ap, long);
    va_end(ap);
    qrixtest::Refusals &state = qrixtest::State();
    // Counted before the refusal check, so refused calls count too.
    ++state.calls[number];
    if (const auto refusal = state.errors.find(number);
        refusal != state.errors.end() && refusal->second != 0) {
        errno = refusal->second;
        return -1;
    }
    using Syscall = long (*)(long, ...);
    // RTLD_NEXT skips this definition; a plain call to syscall() would recurse.
    static const auto real = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
    return real(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}
