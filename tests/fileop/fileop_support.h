// Observers of the copy program runner, stat and chmod for the file installation tests, and the
// helpers that the tests share: both installers behind one call, error state and log checks.
#ifndef QRIX_TEST_FILEOP_SUPPORT_H
#define QRIX_TEST_FILEOP_SUPPORT_H

#include <gtest/gtest.h>

#include <functional>
#include <iosfwd>
#include <string>
#include <sys/types.h>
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
/// Makes chmod of every /proc/self/fd entry fail with `error`.
void FailChmodThroughDescriptor(int error);
/// Real copies, no injected failures, no recorded calls.
void ResetObservers();

enum class Installer { ConfigFile, Executable };

constexpr unsigned int kConfigMode = 0640;

/// InstallConfigFile (with kConfigMode) or InstallExecutable.
bool Install(Installer installer, const std::string &src, const std::string &dst, bool overwrite);
const char *NameOf(Installer installer);
void PrintTo(Installer installer, std::ostream *out);

std::string Hex(int code);

/// Starts every test with an error state that a success must leave alone, an empty log and
/// fresh observers.
class FileOpTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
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
/// The line that the module logs for `call` ("chown", "chmod", "stat") of `path` failing with
/// `error`, in the form of LoggedLines().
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
