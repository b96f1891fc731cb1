/*
 * Gives the file operation tests control over the system and platform calls made by the code under
 * test: they can record copy commands, make a chosen call fail, or act between two steps. The
 * tests set switches in one process-wide record, which the interposed functions at the end consult
 * before going on to the real function. FileOpTest resets that record around each test and checks
 * that no staging directory remains. The helpers between them classify path operands and bring
 * error state, log lines and file status into a form that can be compared.
 */
#include "fileop_support.h"

#include "syslog_capture.h"

#include <qrix/pkgutils/file_op.h>
#include <qrix/platform/core.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <ostream>
#include <regex>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace fileoptest {
namespace {

// The defaults let each call through to the real function, so assigning a fresh Observers switches
// off whatever a test had set.
struct Observers {
    std::vector<ExecCall> calls;
    CopyBehaviour behaviour = RunProgram;
    std::string failingStatPath;
    int statError = 0;
    std::string hookedStatPath;
    std::function<void()> statHook;
    Refused refused = Refused::Nothing;
    int refusedError = 0;
    ProcSelf procSelf = ProcSelf::Real;
};

// Never destroyed: stat and chmod may still be called while the process exits.
Observers &State()
{
    static Observers *const observers = new Observers;
    return *observers;
}

// True (with errno set) when the call `which` is to fail.
bool IsRefused(Refused which)
{
    // A refusal is not used up: it holds for each later call of that kind until Refuse replaces it
    // or the record is reset. Only one kind can be refused at a time.
    if (State().refused != which)
        return false;
    errno = State().refusedError;
    return true;
}

template <typename Fn> Fn Real(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

// The reference shows the live record: later QXCExecl calls add to it and ResetObservers empties
// it.
const std::vector<ExecCall> &ExecCalls()
{
    return State().calls;
}

// The pointers borrow from call.args, which outlives the call, and the list must end with a null
// pointer. QXCExecv takes the array; QXCExecl would enter the wrapper below and record the command
// again.
int RunProgram(const ExecCall &call)
{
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

// Paths are compared as text, so another spelling of the same file is not affected. An error of 0
// switches the failure off.
void FailStatOf(const std::string &path, int error)
{
    State().failingStatPath = path;
    State().statError = error;
}

// The hook runs once, right after the first stat of exactly this path, which lets a test change
// the file between the check and its use.
void AfterStatOf(const std::string &path, std::function<void()> hook)
{
    State().hookedStatPath = path;
    State().statHook = std::move(hook);
}

void AnswerProcSelf(ProcSelf answer)
{
    State().procSelf = answer;
}

void Refuse(Refused which, int error)
{
    State().refused = which;
    State().refusedError = error;
}

void ResetObservers()
{
    State() = Observers{};
}

void PrintTo(OperandForm form, std::ostream *out)
{
    // The enumerator's value is the index, so the names must stay in the order of the enumerators.
    static const char *const names[] = {"Descriptor", "Path", "Neither"};
    *out << names[static_cast<int>(form)];
}

namespace {

// The whole path has to match with this process's own number: for process 42, "/proc/42/fd/7" does
// and "/proc/self/fd/7" does not.
bool IsOwnDescriptorPath(const std::string &path)
{
    return std::regex_match(path, std::regex("/proc/" + std::to_string(getpid()) + "/fd/[0-9]+"));
}

} // namespace

// The staged path must end in the file name of `dst`; what precedes it decides the form. For
// "/opt/tool" the head is "/opt/" and the tail "/tool", so "/proc/<own pid>/fd/7/tool" is
// Descriptor and "/opt/.qrix-staging.0123456789abcdef/tool" is Path.
OperandForm FormOf(const std::string &staged, const std::string &dst)
{
    const size_t slash = dst.rfind('/');
    // Without a slash the head is empty, and the staging directory is then expected as a relative
    // name.
    const std::string head = slash == std::string::npos ? "" : dst.substr(0, slash + 1);
    const std::string tail = "/" + dst.substr(head.size());
    if (staged.size() < tail.size() ||
        staged.compare(staged.size() - tail.size(), std::string::npos, tail) != 0)
        return OperandForm::Neither;
    const std::string directory = staged.substr(0, staged.size() - tail.size());
    if (IsOwnDescriptorPath(directory))
        return OperandForm::Descriptor;
    // Comparing the head first also keeps substr in range: a directory shorter than the head fails
    // the comparison, so substr is not reached.
    static const std::regex staging("\\.qrix-staging\\.[0-9a-f]{16}");
    if (directory.compare(0, head.size(), head) == 0 &&
        std::regex_match(directory.substr(head.size()), staging))
        return OperandForm::Path;
    return OperandForm::Neither;
}

// A source descriptor path names the file itself, so unlike in FormOf no file name follows it.
OperandForm SourceFormOf(const std::string &operand, const std::string &src)
{
    if (IsOwnDescriptorPath(operand))
        return OperandForm::Descriptor;
    return operand == src ? OperandForm::Path : OperandForm::Neither;
}

bool IsStagedPathFor(const std::string &staged, const std::string &dst)
{
    return FormOf(staged, dst) != OperandForm::Neither;
}

std::vector<std::string> StagingDirsBelow(const std::string &dir)
{
    std::vector<std::string> found;
    std::error_code ignored;
    // With the error code, a directory that can't be opened gives an empty list instead of an
    // exception.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir, ignored)) {
        // rfind from position 0 can match only at the start, which makes this a prefix test on the
        // last path component.
        if (entry.path().filename().string().rfind(".qrix-staging.", 0) == 0)
            found.push_back(entry.path().string());
    }
    return found;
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

const char *const kSentinelFile = "before_the_call.cpp";

void FileOpTest::SetUp()
{
    ResetObservers();
    qrixtest::ClearSyslog();
    QXCErrSetEx(kSentinelCode, kSentinelFile, 1);
}

// The switches are cleared first, so that a failure or hook still set by the test can't disturb
// the directory scan.
void FileOpTest::TearDown()
{
    ResetObservers();
    EXPECT_EQ(StagingDirsBelow(dir_.path()), std::vector<std::string>{})
        << "staging directories left behind";
}

// The sentinel's file name differs from file_op.cpp, so a bare false without a newly set error
// does not pass.
void ExpectFailure(bool result, int code)
{
    EXPECT_FALSE(result);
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
    // The line is kept when no digits follow the colon, the number starts with 0, or no blank
    // comes after it. "file_op.cpp:120 stat" becomes "file_op.cpp:N stat", while "file_op.cpp:012
    // stat" stays.
    if (end == colon + 1 || line[colon + 1] == '0' || end == line.size() || line[end] != ' ')
        return line;
    return line.substr(0, colon + 1) + "N" + line.substr(end);
}

// The priority is checked here, so each test that reads the lines also requires LOG_ERR.
std::vector<std::string> LoggedLines()
{
    std::vector<std::string> lines;
    for (const qrixtest::LogLine &line : qrixtest::SyslogLines()) {
        EXPECT_EQ(line.priority, LOG_ERR) << line.text;
        lines.push_back(WithoutLineNumber(line.text));
    }
    return lines;
}

// The N matches what WithoutLineNumber puts in, so the result can be compared directly with an
// entry of LoggedLines.
std::string ExpectedLogLine(const char *call, const std::string &path, int error)
{
    return std::string("file_op.cpp:N ") + call + "(" + path + ") failed, " + std::strerror(error);
}

FileState StateOf(const std::string &path)
{
    struct stat status = {};
    FileState state;
    // lstat describes a symbolic link itself and not its target. If it fails, the default state is
    // returned with nothing filled in.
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

// The old directory is read in the initializer, before the body changes it. The setting is
// process-wide, so relative paths elsewhere change meaning while this object lives.
WorkingDirectory::WorkingDirectory(const std::string &path)
    : previous_(std::filesystem::current_path().string())
{
    std::filesystem::current_path(path);
}

WorkingDirectory::~WorkingDirectory()
{
    // A destructor must not throw, so a failed return to the old directory is dropped.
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
    // The arguments end at the first null pointer. They are copied into strings, so the record
    // stays valid after the caller's memory is gone.
    for (const char *arg = va_arg(ap, const char *); arg; arg = va_arg(ap, const char *))
        call.args.push_back(arg);
    va_end(ap);
    // Recorded before the behaviour runs, so that a behaviour can already find its own call in
    // ExecCalls.
    fileoptest::State().calls.push_back(call);
    // A copy, so that a behaviour may replace itself.
    const fileoptest::CopyBehaviour behaviour = fileoptest::State().behaviour;
    // The local `call` is passed, not the stored element, which would be lost if the behaviour ran
    // another command or reset the record.
    return behaviour(call);
}

QRIX_INTERPOSE int stat(const char *path, struct stat *status)
{
    fileoptest::Observers &state = fileoptest::State();
    if (state.statError != 0 && state.failingStatPath == path) {
        errno = state.statError;
        return -1;
    }
    using Stat = int (*)(const char *, struct stat *);
    static const auto real = fileoptest::Real<Stat>("stat");
    const int result = real(path, status);
    if (state.statHook && state.hookedStatPath == path) {
        // The hook may change errno, so the value left by the real stat is put back for the
        // caller.
        const int error = errno;
        const std::function<void()> hook = std::move(state.statHook);
        // Cleared before the hook runs: a hook that stats the same path would otherwise start
        // again, and a moved-from function has no defined content.
        state.statHook = nullptr;
        hook();
        errno = error;
    }
    return result;
}

QRIX_INTERPOSE ssize_t readlink(const char *path, char *buffer, size_t size)
{
    const fileoptest::ProcSelf answer = fileoptest::State().procSelf;
    if (answer != fileoptest::ProcSelf::Real && std::strcmp(path, "/proc/self") == 0) {
        if (answer == fileoptest::ProcSelf::Unknown) {
            errno = ENOENT;
            return -1;
        }
        // The parent's number is a well-formed answer that is not this process. As with the real
        // readlink, the text is cut to `size`, gets no closing NUL, and its length is returned.
        const std::string other = std::to_string(getppid());
        const size_t length = std::min(size, other.size());
        std::memcpy(buffer, other.data(), length);
        return static_cast<ssize_t>(length);
    }
    using Readlink = ssize_t (*)(const char *, char *, size_t);
    static const auto real = fileoptest::Real<Readlink>("readlink");
    return real(path, buffer, size);
}

QRIX_INTERPOSE int fchmod(int fd, mode_t mode)
{
    if (fileoptest::IsRefused(fileoptest::Refused::ModeChange))
        return -1;
    using Fchmod = int (*)(int, mode_t);
    static const auto real = fileoptest::Real<Fchmod>("fchmod");
    return real(fd, mode);
}

QRIX_INTERPOSE int fremovexattr(int fd, const char *name)
{
    struct stat status = {};
    // Only regular files are refused; calls on directories go on to the real function. IsRefused
    // is asked last because it sets errno when it answers true.
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        fileoptest::IsRefused(fileoptest::Refused::FileAclRemoval))
        return -1;
    using Fremovexattr = int (*)(int, const char *);
    static const auto real = fileoptest::Real<Fremovexattr>("fremovexattr");
    return real(fd, name);
}

QRIX_INTERPOSE int mkdirat(int dirFd, const char *path, mode_t mode)
{
    if (fileoptest::IsRefused(fileoptest::Refused::StagingDirCreation))
        return -1;
    using Mkdirat = int (*)(int, const char *, mode_t);
    static const auto real = fileoptest::Real<Mkdirat>("mkdirat");
    if (real(dirFd, path, mode) != 0)
        return -1;
    // The directory is created, then moved aside and replaced by one of the same name with another
    // owner and mode 0777, while the caller is told of success. The moved one is called
    // "taken-over.qrix-staging...", which StagingDirsBelow does not count. Changing the owner
    // needs privileges, and the mode is set again because the umask limits what mkdirat gives.
    if (fileoptest::State().refused == fileoptest::Refused::StagingDirTakeover) {
        const std::string moved = std::string("taken-over") + path;
        if (renameat(dirFd, path, dirFd, moved.c_str()) != 0 || real(dirFd, path, 0777) != 0 ||
            fchownat(dirFd, path, 1234, 1234, AT_SYMLINK_NOFOLLOW) != 0 ||
            fchmodat(dirFd, path, 0777, 0) != 0)
            ADD_FAILURE() << "the staging directory was not taken over";
    }
    return 0;
}

QRIX_INTERPOSE int renameat2(int fromDirFd, const char *from, int toDirFd, const char *to,
                             unsigned int flags)
{
    // Refused separately from plain renameat below, so a test can fail one and let the other work.
    if (fileoptest::IsRefused(fileoptest::Refused::RenameWithFlags))
        return -1;
    using Renameat2 = int (*)(int, const char *, int, const char *, unsigned int);
    static const auto real = fileoptest::Real<Renameat2>("renameat2");
    return real(fromDirFd, from, toDirFd, to, flags);
}

QRIX_INTERPOSE int renameat(int fromDirFd, const char *from, int toDirFd, const char *to)
{
    if (fileoptest::IsRefused(fileoptest::Refused::RenameIntoPlace))
        return -1;
    using Renameat = int (*)(int, const char *, int, const char *);
    static const auto real = fileoptest::Real<Renameat>("renameat");
    return real(fromDirFd, from, toDirFd, to);
}
