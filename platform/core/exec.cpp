// Program runner: posix_spawn (a vfork-style clone in glibc), so the cost of a call does not grow
// with the caller's address space, and no shell ever sees the arguments.
#include <qrix/platform/core.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <fcntl.h>
#include <new>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace {

// The whole environment of a child run with QXC_EXEC_CLEAN_ENV. The casts only satisfy the `char
// *const[]` parameter type, and the null pointer ends the list.
char *const kCleanEnvironment[] = {const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                                   const_cast<char *>("LC_ALL=C"), nullptr};

// Owns the list of descriptor changes made in the child before the program starts. `ok_` keeps
// Prepare and the destructor off a list whose initialisation failed; copying is barred because two
// owners would destroy one list twice.
class SpawnFileActions {
public:
    SpawnFileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnFileActions()
    {
        if (ok_)
            posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnFileActions(const SpawnFileActions &) = delete;
    SpawnFileActions &operator=(const SpawnFileActions &) = delete;

    // The child carries out these actions in the order they are added. Each call appends, so call
    // it once per object.
    bool Prepare(int flags)
    {
        if (!ok_)
            return false;
        if ((flags & QXC_EXEC_STDIN_NULL) && !OpenNull(0, O_RDONLY))
            return false;
        if ((flags & QXC_EXEC_STDOUT_NULL) && !OpenNull(1, O_WRONLY))
            return false;
        if ((flags & QXC_EXEC_STDERR_NULL) && !OpenNull(2, O_WRONLY))
            return false;
        // Closes descriptor 3 and everything above it in the child, so files the caller has open
        // are not inherited even without close-on-exec.
        return posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0;
    }
    const posix_spawn_file_actions_t *get() const { return &actions_; }

private:
    bool OpenNull(int fd, int mode)
    {
        return posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", mode, 0) == 0;
    }
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttributes()
    {
        if (ok_)
            posix_spawnattr_destroy(&attr_);
    }
    SpawnAttributes(const SpawnAttributes &) = delete;
    SpawnAttributes &operator=(const SpawnAttributes &) = delete;

    bool Prepare(int flags)
    {
        if (!ok_)
            return false;
        short spawnFlags = 0;
        // Ignored signals and the blocked mask survive an exec, so a child would otherwise inherit
        // both from the caller. Here every signal returns to its default action and none stays
        // blocked.
        if (flags & QXC_EXEC_RESET_SIGNALS) {
            sigset_t all;
            sigset_t none;
            sigfillset(&all);
            sigemptyset(&none);
            if (posix_spawnattr_setsigdefault(&attr_, &all) != 0 ||
                posix_spawnattr_setsigmask(&attr_, &none) != 0)
                return false;
            spawnFlags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        }
        if (flags & QXC_EXEC_NEW_SESSION)
            spawnFlags |= POSIX_SPAWN_SETSID;
        // The signal sets stored above take effect only through their flags, so this call must
        // come last.
        return posix_spawnattr_setflags(&attr_, spawnFlags) == 0;
    }
    const posix_spawnattr_t *get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
    bool ok_ = false;
};

// Folds a wait status into one number as shells do: exit code 3 gives 3, death by SIGKILL (9)
// gives 137. A program that itself exits with 137 looks the same.
int ExitStatusOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// With SIGCHLD ignored (SIG_IGN, or SA_NOCLDWAIT) the kernel reaps children itself: waitpid then
// blocks until the child is gone and fails with ECHILD, and its status is lost.
bool IsChildStatusKept()
{
    struct sigaction current = {};
    if (sigaction(SIGCHLD, nullptr, &current) != 0)
        return true;
    // `sa_handler` is meaningful only without SA_SIGINFO, since the two handler fields may share
    // storage; hence the flag is tested first.
    const bool ignored = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN;
    return !ignored && !(current.sa_flags & SA_NOCLDWAIT);
}

// Starts the program and blocks until it ends. Returns ExitStatusOf's number, or -1 with errno set
// when the program could not be started or waited for.
int Run(const char *path, int flags, char *const argv[])
{
    // A program whose result cannot be learnt is not started at all.
    if (!IsChildStatusKept()) {
        errno = ECHILD;
        return -1;
    }
    SpawnFileActions actions;
    SpawnAttributes attributes;
    if (!actions.Prepare(flags) || !attributes.Prepare(flags)) {
        errno = ENOMEM;
        return -1;
    }
    // QXC_EXEC_KEEP_ENV wins when both flags are given.
    const bool cleanEnv = (flags & QXC_EXEC_CLEAN_ENV) && !(flags & QXC_EXEC_KEEP_ENV);
    char *const *envp = cleanEnv ? kCleanEnvironment : environ;
    pid_t child = -1;
    const int rc = (flags & QXC_EXEC_NO_SEARCH)
                       ? posix_spawn(&child, path, actions.get(), attributes.get(), argv, envp)
                       : posix_spawnp(&child, path, actions.get(), attributes.get(), argv, envp);
    if (rc != 0) {
        // The spawn functions return their error number instead of setting errno; storing it gives
        // callers one place to look for every failure.
        errno = rc;
        return -1;
    }
    int status = 0;
    pid_t waited;
    // A signal handler can interrupt the wait while the child still runs. Giving up then would
    // lose its status and leave it unreaped.
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0)
        return -1; // ECHILD when SIGCHLD came to be ignored after the check above
    return ExitStatusOf(status);
}

// Runs `path` with argv[0] = `path` and then the arguments that `next` yields, up to a null one.
template <typename NextArg> int RunWithArgs(const char *path, int flags, NextArg next)
{
    try {
        std::vector<char *> argv{const_cast<char *>(path)};
        // Only pointers are stored, so the argument strings must stay valid until Run returns, by
        // which time the child has its own copies.
        for (const char *arg = next(); arg; arg = next())
            argv.push_back(const_cast<char *>(arg));
        argv.push_back(nullptr);
        return Run(path, flags, argv.data());
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

} // namespace

// `args` leaves out the program name and must end with a null pointer: path "cp" with {"-a", "x",
// null} runs as cp -a x.
extern "C" int QXCExecv(const char *path, int flags, const char *const args[])
{
    if (!path || !args) {
        errno = EINVAL;
        return -1;
    }
    return RunWithArgs(path, flags, [&args] { return *args++; });
}

extern "C" int QXCExecl(const char *path, int flags, ...)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    va_list ap;
    va_start(ap, flags);
    // The lambda holds `ap` by reference, so each call takes the next argument. The caller's list
    // must end with a null `const char *`, or reading runs past it. Failed allocation comes back
    // as -1, so va_end is still reached.
    const int rc = RunWithArgs(path, flags, [&ap] { return va_arg(ap, const char *); });
    va_end(ap);
    return rc;
}
