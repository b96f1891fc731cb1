/*
 * Puts its own QXCExecl, stat and chmod in front of the real ones and steers them through one
 * process-wide Observers object. A test arranges failures or a copy behaviour first, then calls
 * Install, whose copy command arrives at the QXCExecl here, is recorded and is handed to the
 * current behaviour. Afterwards the test compares the error state, the captured log lines and the
 * file states with its expectations. Because the state is global, the fixture resets it before and
 * after each test.
 */
#include "fileop_support.h"

#include "syscall_refusal.h"
#include "syslog_capture.h"

#include <qrix/pkgutils/file_op.h>
#include <qrix/platform/core.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <ostream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#ifndef SYS_fchmodat2
// Headers older than the system call do not define its number, and RefuseSyscall needs the number
// to name the call.
#define SYS_fchmodat2 452
#endif

namespace fileoptest {
namespace {

struct Observers {
    std::vector<ExecCall> calls;
    CopyBehaviour behaviour = RunProgram;
    std::string failingStatPath;
    int statError = 0;
    int chmodThroughDescriptorError = 0;
};

// Never destroyed: stat and chmod may still be called while the process exits.
Observers &State()
{
    // Built on first use, so an interposed stat that runs before main finds it ready too.
    static Observers *const observers = new Observers;
    return *observers;
}

bool IsDescriptorEntry(const char *path)
{
    // sizeof counts the terminating NUL, hence the minus one: 14 characters are compared, and
    // "/proc/self/fd/7" matches.
    static const char prefix[] = "/proc/self/fd/";
    return std::strncmp(path, prefix, sizeof prefix - 1) == 0;
}

template <typename Fn> Fn Real(const char *name)
{
    // RTLD_NEXT finds the definition after this one in search order; a plain lookup could return
    // the interposer itself and recurse.
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

const std::vector<ExecCall> &ExecCalls()
{
    return State().calls;
}

int RunProgram(const ExecCall &call)
{
    // The pointers borrow from call.args, which has to stay unchanged until QXCExecv returns.
    std::vector<const char *> args;
    for (const std::string &arg : call.args)
        args.push_back(arg.c_str());
    args.push_back(nullptr);
    return QXCExecv(call.path.c_str(), call.flags, args.data());
}

void SetCopyBehaviour(CopyBehaviour behaviour)
{
    State().behaviour = std::move(behaviour);
}

void FailStatOf(const std::string &path, int error)
{
    State().failingStatPath = path;
    State().statError = error;
}

void FailChmodThroughDescriptor(int error)
{
    State().chmodThroughDescriptorError = error;
    // fchmodat2 gets ENOSYS rather than `error`, because only a call that seems absent leads to
    // the chmod fallback, where `error` is delivered. Passing 0 lifts both refusals.
    qrixtest::RefuseSyscall(SYS_fchmodat2, error != 0 ? ENOSYS : 0);
}

void ResetObservers()
{
    State() = Observers{};
    // The refusal is held outside Observers, so the assignment above does not lift it.
    qrixtest::RefuseSyscall(SYS_fchmodat2, 0);
}

bool Install(Installer installer, const std::string &src, const std::string &dst, bool overwrite)
{
    if (installer == Installer::ConfigFile)
        return QRIX::PkgUtils::InstallConfigFile(src, dst, kConfigMode, overwrite);
    return QRIX::PkgUtils::InstallExecutable(src, dst, overwrite);
}

const char *NameOf(Installer installer)
{
    return installer == Installer::ConfigFile ? "ConfigFile" : "Executable";
}

void PrintTo(Installer installer, std::ostream *out)
{
    *out << NameOf(installer);
}

std::string Hex(int code)
{
    // With a 32-bit int the longest text is "0x", eight digits and the NUL, 11 bytes; 0x0D00 gives
    // "0x0D00".
    char text[16] = {};
    std::snprintf(text, sizeof text, "0x%04X", code);
    return text;
}

const char *const kSentinelFile = "before_the_call.cpp";

void FileOpTest::SetUp()
{
    ResetObservers();
    qrixtest::ClearSyslog();
    QXCErrSetEx(kSentinelCode, kSentinelFile, 1);
}

void FileOpTest::TearDown()
{
    // A copy behaviour may refer to locals of the finished test or to the fixture, so it is
    // dropped before the fixture is destroyed.
    ResetObservers();
}

void ExpectFailure(bool result, int code)
{
    EXPECT_FALSE(result);
    // Compared as text so that a mismatch is printed in the hexadecimal form that the tests use.
    EXPECT_EQ(Hex(QXCErrGet()), Hex(code));
    EXPECT_STREQ(QXCErrorGetFile(), "file_op.cpp");
    EXPECT_GT(QXCErrorGetLine(), 0);
}

void ExpectSuccess(bool result)
{
    EXPECT_TRUE(result);
    EXPECT_EQ(Hex(QXCErrGet()), Hex(kSentinelCode)) << "a success must not touch the error state";
    EXPECT_STREQ(QXCErrorGetFile(), kSentinelFile);
}

// "name:123 rest" -> "name:N rest"; anything else stays as it is, and so fails to match.
std::string WithoutLineNumber(const std::string &line)
{
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
        return line;
    size_t end = colon + 1;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9')
        ++end;
    // Rejects a colon without digits, a number with a leading zero, and a number not followed by a
    // space. "file_op.cpp:42 chown" has its colon at 11 and end at 14, and becomes "file_op.cpp:N
    // chown".
    if (end == colon + 1 || line[colon + 1] == '0' || end == line.size() || line[end] != ' ')
        return line;
    return line.substr(0, colon + 1) + "N" + line.substr(end);
}

std::vector<std::string> LoggedLines()
{
    std::vector<std::string> lines;
    for (const qrixtest::LogLine &line : qrixtest::SyslogLines()) {
        EXPECT_EQ(line.priority, LOG_ERR) << line.text;
        lines.push_back(WithoutLineNumber(line.text));
    }
    return lines;
}

std::string ExpectedLogLine(const char *call, const std::string &path, int error)
{
    return std::string("file_op.cpp:N ") + call + "(" + path + ") failed, " + std::strerror(error);
}

FileState StateOf(const std::string &path)
{
    struct stat status = {};
    FileState state;
    // Whatever the reason of the failure, the caller gets exists == false and zeros.
    if (lstat(path.c_str(), &status) != 0)
        return state;
    state.exists = true;
    state.type = status.st_mode & S_IFMT;
    // The mask keeps the set-user-ID, set-group-ID and sticky bits along with the nine permission
    // bits.
    state.permissions = status.st_mode & 07777;
    state.uid = status.st_uid;
    state.gid = status.st_gid;
    state.links = status.st_nlink;
    return state;
}

WorkingDirectory::WorkingDirectory(const std::string &path)
    : previous_(std::filesystem::current_path().string())
{
    std::filesystem::current_path(path);
}

WorkingDirectory::~WorkingDirectory()
{
    // The overload with an error code does not throw for a failed change; an exception leaving a
    // destructor would end the process.
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
}

} // namespace fileoptest

QRIX_INTERPOSE int QXCExecl(const char *path, int flags, ...)
{
    fileoptest::ExecCall call;
    call.path = path;
    call.flags = flags;
    va_list ap;
    va_start(ap, flags);
    for (const char *arg = va_arg(ap, const char *); arg; arg = va_arg(ap, const char *))
        call.args.push_back(arg);
    va_end(ap);
    // Recorded before the behaviour runs, so a copy that fails is counted as well.
    fileoptest::State().calls.push_back(call);
    // A copy, so that a behaviour may replace itself.
    const fileoptest::CopyBehaviour behaviour = fileoptest::State().behaviour;
    return behaviour(call);
}

QRIX_INTERPOSE int stat(const char *path, struct stat *status)
{
    const fileoptest::Observers &state = fileoptest::State();
    if (state.statError != 0 && state.failingStatPath == path) {
        errno = state.statError;
        return -1;
    }
    using Stat = int (*)(const char *, struct stat *);
    static const auto real = fileoptest::Real<Stat>("stat");
    return real(path, status);
}

// A failing mode change through the descriptor: fchmodat2 is refused as missing (see
// FailChmodThroughDescriptor), so that the library falls back to the descriptor's /proc entry,
// which chmod below refuses.
QRIX_INTERPOSE int chmod(const char *path, mode_t mode)
{
    const fileoptest::Observers &state = fileoptest::State();
    // Only descriptor entries are refused, so a chmod by ordinary path still reaches the real
    // function.
    if (state.chmodThroughDescriptorError != 0 && fileoptest::IsDescriptorEntry(path)) {
        errno = state.chmodThroughDescriptorError;
        return -1;
    }
    using Chmod = int (*)(const char *, mode_t);
    static const auto real = fileoptest::Real<Chmod>("chmod");
    return real(path, mode);
}
