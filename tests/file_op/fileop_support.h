// Observers of the copy program runner and of the calls around the copy for the file
// installation tests, and the helpers that the tests share: both installers behind one call,
// error state and log checks, and the staging directories that a call must not leave behind.
#ifndef QRIX_TEST_FILEOP_SUPPORT_H
#define QRIX_TEST_FILEOP_SUPPORT_H

#include "error_code.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <iosfwd>
#include <string>
#include <sys/types.h>
#include <tuple>
#include <vector>

namespace fileoptest {

// One call of QXCExecl: the program, the flag word and the arguments before the final null.
struct ExecCall {
    std::string path;
    int flags = 0;
    std::vector<std::string> args;
};

// Stands in for the program that QXCExecl would run; returns what QXCExecl returns.
using CopyBehaviour = std::function<int(const ExecCall &)>;

/// Every QXCExecl call since ResetObservers(), in order.
const std::vector<ExecCall> &ExecCalls();
/// Runs the program of `call` for real (the default behaviour).
int RunProgram(const ExecCall &call);
/// What the following QXCExecl calls do instead of running the program.
void SetCopyBehaviour(CopyBehaviour behaviour);
/// Makes stat of exactly `path` fail with `error`.
void FailStatOf(const std::string &path, int error);
/// Runs `hook` once, right after the next stat of exactly `path` has returned.
void AfterStatOf(const std::string &path, std::function<void()> hook);

/// What readlink("/proc/self") answers: the truth, another process's number, or ENOENT (as for
/// a /proc that does not know this process).
enum class ProcSelf { Real, OtherProcess, Unknown };
void AnswerProcSelf(ProcSelf answer);

/// A call of the library that the tests can make fail.
enum class Refused {
    Nothing,
    ModeChange,         // fchmod
    FileAclRemoval,     // fremovexattr on a regular file
    StagingDirCreation, // mkdirat
    RenameIntoPlace,    // renameat
    RenameWithFlags,    // renameat2, as on a filesystem without RENAME_NOREPLACE and
                        // RENAME_EXCHANGE
    StagingDirTakeover, // mkdirat succeeds, then the directory is moved away (to "taken-over.")
                        // and one of user 1234, mode 0777, takes its name
};
/// Makes the calls named by `which` fail with `error` from now on.
void Refuse(Refused which, int error);
/// Real copies, no injected failures, no recorded calls.
void ResetObservers();

/// How an operand of the copy program names what it reaches.
enum class OperandForm {
    Descriptor, // "/proc/<this process>/fd/<n>": the source; for the destination followed by '/'
                // and the last component of the destination
    Path,       // the source's path as given; for the destination, its path up to its last '/',
                // ".qrix-staging." with 16 hex digits, '/' and the last component
    Neither,
};
void PrintTo(OperandForm form, std::ostream *out);
/// The form of `staged` as the destination operand for `dst`.
OperandForm FormOf(const std::string &staged, const std::string &dst);
/// The form of `operand` as the source operand for `src`.
OperandForm SourceFormOf(const std::string &operand, const std::string &src);
/// True when `staged` is a destination operand of either form for `dst`.
bool IsStagedPathFor(const std::string &staged, const std::string &dst);
/// The staging directories anywhere below `dir`.
std::vector<std::string> StagingDirsBelow(const std::string &dir);

enum class Installer { ConfigFile, Executable };

constexpr unsigned int kConfigMode = 0640;

/// InstallConfigFile (with kConfigMode) or InstallExecutable.
bool Install(Installer installer, const std::string &src, const std::string &dst, bool overwrite);
const char *NameOf(Installer installer);
void PrintTo(Installer installer, std::ostream *out);
/// Names each case of a table run once per installer: the row's `name`, '_' and the installer's.
struct RowAndInstallerName {
    template <typename Row>
    std::string operator()(const testing::TestParamInfo<std::tuple<Row, Installer>> &info) const
    {
        return std::string(std::get<0>(info.param).name) + "_" + NameOf(std::get<1>(info.param));
    }
};

using qrixtest::Hex;

/// Starts every test with an error state that a success must leave alone, an empty log, fresh
/// observers and a fresh directory `dir_`, below which no staging directory may be left.
class FileOpTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    qrixtest::TempDir dir_;
};

constexpr int kSentinelCode = 0x1234;
extern const char *const kSentinelFile;

/// The call failed with `code`, reported by file_op.cpp.
void ExpectFailure(bool result, int code);
/// The call succeeded and left the sentinel error state in place.
void ExpectSuccess(bool result);

/// The log lines since SetUp, each with its line number replaced by "N":
/// "file_op.cpp:N chown(/x) failed, No such file or directory". Checks that all are LOG_ERR.
std::vector<std::string> LoggedLines();
/// The line that the module logs for `call` ("chown", "chmod", "stat", "open") of `path` failing
/// with `error`, in the form of LoggedLines().
std::string ExpectedLogLine(const char *call, const std::string &path, int error);

struct FileState {
    bool exists = false;
    mode_t type = 0; // S_IFMT bits, from lstat
    mode_t permissions = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    nlink_t links = 0;
};
/// lstat of `path`: what is there, not what a link points to.
FileState StateOf(const std::string &path);

/// Changes the working directory for its lifetime.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string &path);
    ~WorkingDirectory();
    WorkingDirectory(const WorkingDirectory &) = delete;
    WorkingDirectory &operator=(const WorkingDirectory &) = delete;

private:
    std::string previous_;
};

} // namespace fileoptest

#endif
