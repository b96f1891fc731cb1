// Refusals and failures of both installers: unusable arguments, a missing, unexaminable or
// non-regular source, a failing copy program, a copy that is something other than a sole regular
// file, failures around the staging directory and of owner, mode and rename. Whatever fails, the
// destination stays as it was, and nothing it might lead to is touched.
#include "case_table.h"
#include "fileop_support.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace fileoptest;
using namespace std::string_literals;
using Lines = std::vector<std::string>;

const std::string kContent = "content\n";
const std::string kOldContent = "old content\n";

const auto kBothInstallers = testing::Values(Installer::ConfigFile, Installer::Executable);

// The call that names a failure to set owner or mode in the log: an installed configuration file
// fails at its owner first, an executable has only its mode set.
const char *AttributeCall(Installer installer)
{
    return installer == Installer::ConfigFile ? "chown" : "chmod";
}

struct ArgumentCase {
    const char *name;
    std::string src;
    std::string dst;
    bool overwrite;
};

QRIXTEST_PRINT_BY_NAME(ArgumentCase);

using ArgumentParam = std::tuple<ArgumentCase, Installer>;

// The working directory holds "source" and "existing"; the rows' paths are relative to it, and a
// path with a NUL byte would name one of them if it were cut at the NUL.
class UnusableArgument : public FileOpTest, public testing::WithParamInterface<ArgumentParam> {
protected:
    const ArgumentCase &Row() const { return std::get<0>(GetParam()); }
};

TEST_P(UnusableArgument, IsRefusedBeforeAnythingIsExamined)
{
    const WorkingDirectory inside(dir_.path());
    qrixtest::WriteFile("source", kContent);
    qrixtest::WriteFile("existing", kOldContent);

    ExpectFailure(Install(std::get<1>(GetParam()), Row().src, Row().dst, Row().overwrite), 0x0D00);

    EXPECT_TRUE(ExecCalls().empty());
    EXPECT_TRUE(LoggedLines().empty());
    EXPECT_EQ(qrixtest::ReadFile("existing"), kOldContent);
    EXPECT_FALSE(fs::exists("fresh"));
}

// Without the checks, "NulInSource" would install "source" and "NulInDestination" would stop at
// the existing destination (0x0800).
INSTANTIATE_TEST_SUITE_P(
    Arguments, UnusableArgument,
    testing::Combine(testing::Values(ArgumentCase{"BothEmpty", "", "", true},
                                     ArgumentCase{"EmptySource", "", "fresh", true},
                                     ArgumentCase{"EmptyDestination", "source", "", true},
                                     ArgumentCase{"NulInSource", "source\0.conf"s, "fresh", true},
                                     ArgumentCase{"NulInDestination", "source", "existing\0.new"s,
                                                  false}),
                     kBothInstallers),
    RowAndInstallerName());

struct SourceCase {
    const char *name;
    Installer installer;
    const char *src; // below the test directory, which holds a regular file "file"
    bool destinationExists;
    bool overwrite;
    int code;
    bool copyRuns;
    const char *loggedCall; // the call named in the one log line, or null for none
    int loggedErrno;
};

QRIXTEST_PRINT_BY_NAME(SourceCase);

class SourceProblem : public FileOpTest, public testing::WithParamInterface<SourceCase> {};

TEST_P(SourceProblem, IsReportedByTheFirstStepThatMeetsIt)
{
    const SourceCase &row = GetParam();
    const std::string src = dir_ / row.src;
    const std::string dst = dir_ / "destination";
    qrixtest::WriteFile(dir_ / "file", kContent);
    if (row.destinationExists)
        qrixtest::WriteFile(dst, kOldContent);

    ExpectFailure(Install(row.installer, src, dst, row.overwrite), row.code);

    EXPECT_EQ(ExecCalls().size(), row.copyRuns ? 1u : 0u);
    EXPECT_EQ(LoggedLines(), row.loggedCall
                                 ? Lines{ExpectedLogLine(row.loggedCall, src, row.loggedErrno)}
                                 : Lines{});
    if (row.destinationExists) {
        EXPECT_EQ(qrixtest::ReadFile(dst), kOldContent);
    } else {
        EXPECT_FALSE(StateOf(dst).exists);
    }
}

// An executable's source is examined first. A configuration file's source that cannot be opened
// fails where the copy would start, after the destination checks, without the copy program.
INSTANTIATE_TEST_SUITE_P(
    Sources, SourceProblem,
    testing::Values(SourceCase{"ExecutableMissingProtectedDestination", Installer::Executable,
                               "missing", true, false, 0x0700, false, "stat", ENOENT},
                    SourceCase{"ExecutableMissingAbsentDestination", Installer::Executable,
                               "missing", false, true, 0x0700, false, "stat", ENOENT},
                    SourceCase{"ExecutableBelowRegularFile", Installer::Executable, "file/source",
                               false, true, 0x2700, false, "stat", ENOTDIR},
                    SourceCase{"ConfigFileMissingProtectedDestination", Installer::ConfigFile,
                               "missing", true, false, 0x0800, false, nullptr, 0},
                    SourceCase{"ConfigFileMissingAbsentDestination", Installer::ConfigFile,
                               "missing", false, true, 0x3B00, false, "open", ENOENT},
                    SourceCase{"ConfigFileBelowRegularFile", Installer::ConfigFile, "file/source",
                               false, true, 0x3B00, false, "open", ENOTDIR}),
    qrixtest::RowName());

enum class SourceKind { Fifo, LinkToFifo, Device, Directory, Socket };

struct NonRegularCase {
    const char *name;
    SourceKind kind;
    bool overwrite;
};

QRIXTEST_PRINT_BY_NAME(NonRegularCase);

using NonRegularParam = std::tuple<NonRegularCase, Installer>;

// A source that is no regular file once links are followed. Copied, a FIFO without a writer
// blocks for ever and a device without an end fills the disk.
class NonRegularSource : public FileOpTest, public testing::WithParamInterface<NonRegularParam> {
protected:
    void SetUp() override
    {
        FileOpTest::SetUp();
        qrixtest::WriteFile(dst_, kOldContent, 0600);
        switch (Row().kind) {
        case SourceKind::Fifo:
            ASSERT_EQ(mkfifo(src_.c_str(), 0644), 0);
            break;
        case SourceKind::LinkToFifo:
            ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0644), 0);
            fs::create_symlink("fifo", src_);
            break;
        case SourceKind::Device:
            src_ = "/dev/zero";
            break;
        case SourceKind::Directory:
            fs::create_directory(src_);
            break;
        case SourceKind::Socket:
            MakeSocket();
            break;
        }
    }

    void MakeSocket()
    {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        ASSERT_LT(src_.size(), sizeof address.sun_path);
        src_.copy(address.sun_path, src_.size());
        socket_ = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(socket_, 0);
        ASSERT_EQ(bind(socket_, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    }

    void TearDown() override
    {
        if (socket_ >= 0)
            close(socket_);
        FileOpTest::TearDown();
    }

    const NonRegularCase &Row() const { return std::get<0>(GetParam()); }

    std::string src_ = dir_ / "source";
    const std::string dst_ = dir_ / "destination";
    int socket_ = -1;
};

TEST_P(NonRegularSource, IsRefusedAtOnceWithTheDestinationIntact)
{
    // A call that blocked on the source would end the test here instead of hanging it.
    alarm(10);
    ExpectFailure(Install(std::get<1>(GetParam()), src_, dst_, Row().overwrite), 0xBE00);
    alarm(0);

    EXPECT_TRUE(ExecCalls().empty()) << "the copy program ran";
    EXPECT_TRUE(LoggedLines().empty());
    EXPECT_EQ(qrixtest::ReadFile(dst_), kOldContent);
    EXPECT_EQ(StateOf(dst_).permissions, 0600u);
}

// The source is examined first: a protected destination does not hide a non-regular source.
INSTANTIATE_TEST_SUITE_P(
    Sources, NonRegularSource,
    testing::Combine(testing::Values(NonRegularCase{"Fifo", SourceKind::Fifo, true},
                                     NonRegularCase{"FifoProtectedDestination", SourceKind::Fifo,
                                                    false},
                                     NonRegularCase{"LinkToFifo", SourceKind::LinkToFifo, true},
                                     NonRegularCase{"DeviceZero", SourceKind::Device, true},
                                     NonRegularCase{"Directory", SourceKind::Directory, true},
                                     NonRegularCase{"Socket", SourceKind::Socket, true}),
                     kBothInstallers),
    RowAndInstallerName());

struct CopyFailureCase {
    const char *name;
    int result; // what the program runner returns
};

QRIXTEST_PRINT_BY_NAME(CopyFailureCase);

using CopyFailureParam = std::tuple<CopyFailureCase, Installer>;

class CopyProgramFailure : public FileOpTest,
                           public testing::WithParamInterface<CopyFailureParam> {};

// The copy program writes part of the copy and fails; the old destination is untouched and the
// partial copy goes with the staging directory.
TEST_P(CopyProgramFailure, LeavesTheOldDestinationAndLogsNothing)
{
    const std::string src = dir_ / "source";
    const std::string dst = dir_ / "destination";
    qrixtest::WriteFile(src, kContent);
    qrixtest::WriteFile(dst, kOldContent, 0600);
    SetCopyBehaviour([&](const ExecCall &call) {
        qrixtest::WriteFile(call.args.back(), "partial", 0666);
        return std::get<0>(GetParam()).result;
    });

    ExpectFailure(Install(std::get<1>(GetParam()), src, dst, true), 0x3B00);

    const FileState left = StateOf(dst);
    EXPECT_EQ(left.uid, 0u);
    EXPECT_EQ(left.permissions, 0600u) << std::oct << left.permissions;
    EXPECT_EQ(qrixtest::ReadFile(dst), kOldContent);
    EXPECT_TRUE(LoggedLines().empty());
}

INSTANTIATE_TEST_SUITE_P(Installers, CopyProgramFailure,
                         testing::Combine(testing::Values(CopyFailureCase{"ExitStatus1", 1},
                                                          CopyFailureCase{"Killed", 128 + SIGKILL},
                                                          CopyFailureCase{"NotStarted", -1}),
                                          kBothInstallers),
                         RowAndInstallerName());

enum class LeftBehind { Nothing, LinkToVictim, HardLinkToVictim, Fifo, Directory };

struct ReplacedCase {
    const char *name;
    LeftBehind left;
    int loggedErrno;
};

QRIXTEST_PRINT_BY_NAME(ReplacedCase);

using ReplacedParam = std::tuple<ReplacedCase, Installer>;

// A copy that "succeeds" but leaves in the staging directory something other than a sole regular
// file. "victim" is 1234:1234, 0600.
class ReplacedDestination : public FileOpTest, public testing::WithParamInterface<ReplacedParam> {
protected:
    void SetUp() override
    {
        FileOpTest::SetUp();
        qrixtest::WriteFile(src_, kContent, 0755);
        qrixtest::WriteFile(victim_, "victim content", 0600);
        ASSERT_EQ(chown(victim_.c_str(), 1234, 1234), 0);
        SetCopyBehaviour([this](const ExecCall &call) {
            LeaveAt(call.args.back());
            return 0;
        });
    }

    void LeaveAt(const std::string &dst) const
    {
        switch (Row().left) {
        case LeftBehind::Nothing:
            break;
        case LeftBehind::LinkToVictim:
            fs::create_symlink(victim_, dst);
            break;
        case LeftBehind::HardLinkToVictim:
            fs::create_hard_link(victim_, dst);
            break;
        case LeftBehind::Fifo:
            ASSERT_EQ(mkfifo(dst.c_str(), 0600), 0);
            break;
        case LeftBehind::Directory:
            fs::create_directory(dst);
            break;
        }
    }

    const ReplacedCase &Row() const { return std::get<0>(GetParam()); }
    Installer Which() const { return std::get<1>(GetParam()); }

    const std::string src_ = dir_ / "source";
    const std::string dst_ = dir_ / "destination";
    const std::string victim_ = dir_ / "victim";
};

TEST_P(ReplacedDestination, IsRefusedAndWhatItLeadsToIsUntouched)
{
    ExpectFailure(Install(Which(), src_, dst_, true), 0x2A00);

    EXPECT_EQ(LoggedLines(),
              Lines{ExpectedLogLine(AttributeCall(Which()), dst_, Row().loggedErrno)});
    const FileState victim = StateOf(victim_);
    EXPECT_EQ(victim.uid, 1234u);
    EXPECT_EQ(victim.gid, 1234u);
    EXPECT_EQ(victim.permissions, 0600u) << std::oct << victim.permissions;
    EXPECT_EQ(qrixtest::ReadFile(victim_), "victim content");
    EXPECT_FALSE(StateOf(dst_).exists) << "the destination was made";
}

INSTANTIATE_TEST_SUITE_P(
    LeftBehind, ReplacedDestination,
    testing::Combine(
        testing::Values(ReplacedCase{"Nothing", LeftBehind::Nothing, ENOENT},
                        ReplacedCase{"SymbolicLinkToVictim", LeftBehind::LinkToVictim, ELOOP},
                        ReplacedCase{"HardLinkToVictim", LeftBehind::HardLinkToVictim, EMLINK},
                        ReplacedCase{"Fifo", LeftBehind::Fifo, EINVAL},
                        ReplacedCase{"Directory", LeftBehind::Directory, EINVAL}),
        kBothInstallers),
    RowAndInstallerName());

struct AttributeFailureCase {
    const char *name;
    Refused refused;
    int error;
};

QRIXTEST_PRINT_BY_NAME(AttributeFailureCase);

using AttributeFailureParam = std::tuple<AttributeFailureCase, Installer>;

class AttributeFailure : public FileOpTest,
                         public testing::WithParamInterface<AttributeFailureParam> {};

TEST_P(AttributeFailure, IsLoggedAndTheOldDestinationStays)
{
    const AttributeFailureCase &row = std::get<0>(GetParam());
    const std::string src = dir_ / "source";
    const std::string dst = dir_ / "destination";
    qrixtest::WriteFile(src, kContent, 0644);
    ASSERT_EQ(chown(src.c_str(), 1234, 1234), 0);
    qrixtest::WriteFile(dst, kOldContent, 0600);
    Refuse(row.refused, row.error);

    ExpectFailure(Install(std::get<1>(GetParam()), src, dst, true), 0x2A00);

    EXPECT_EQ(LoggedLines(), Lines{ExpectedLogLine("chmod", dst, row.error)});
    const FileState left = StateOf(dst);
    EXPECT_EQ(left.uid, 0u);
    EXPECT_EQ(left.permissions, 0600u);
    EXPECT_EQ(qrixtest::ReadFile(dst), kOldContent);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, AttributeFailure,
    testing::Combine(testing::Values(AttributeFailureCase{"ModeChange", Refused::ModeChange, EROFS},
                                     AttributeFailureCase{"AclRemoval", Refused::FileAclRemoval,
                                                          EIO}),
                     kBothInstallers),
    RowAndInstallerName());

struct PlacementCase {
    const char *name;
    const char *dst; // below the test directory, which holds "destination" (old content)
    Refused refused;
    int code;
    bool copyRuns;
};

QRIXTEST_PRINT_BY_NAME(PlacementCase);

using PlacementParam = std::tuple<PlacementCase, Installer>;

class PlacementFailure : public FileOpTest, public testing::WithParamInterface<PlacementParam> {};

// The staging directory or the rename into place fails, or the destination names no file; the
// old destination stays, and nothing is logged.
TEST_P(PlacementFailure, LeavesTheOldDestination)
{
    const PlacementCase &row = std::get<0>(GetParam());
    const std::string src = dir_ / "source";
    const std::string old = dir_ / "destination";
    qrixtest::WriteFile(src, kContent, 0644);
    qrixtest::WriteFile(old, kOldContent, 0600);
    Refuse(row.refused, EACCES);

    ExpectFailure(Install(std::get<1>(GetParam()), src, dir_ / row.dst, true), row.code);

    EXPECT_EQ(ExecCalls().size(), row.copyRuns ? 1u : 0u);
    EXPECT_TRUE(LoggedLines().empty());
    EXPECT_EQ(qrixtest::ReadFile(old), kOldContent);
    EXPECT_EQ(StateOf(old).permissions, 0600u);
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, PlacementFailure,
    testing::Combine(
        testing::Values(
            PlacementCase{"DirectoryMissing", "missing/destination", Refused::Nothing, 0x1100,
                          false},
            PlacementCase{"StagingDirectoryRefused", "destination", Refused::StagingDirCreation,
                          0x1100, false},
            PlacementCase{"StagingDirectoryTakenOver", "destination", Refused::StagingDirTakeover,
                          0x1100, false},
            PlacementCase{"RenameRefused", "destination", Refused::RenameIntoPlace, 0x1200, true},
            PlacementCase{"TrailingSlash", "missing/", Refused::Nothing, 0x0D00, false},
            PlacementCase{"DotBelowFile", "destination/.", Refused::Nothing, 0x0D00, false},
            PlacementCase{"DotDotBelowMissing", "missing/..", Refused::Nothing, 0x0D00, false}),
        kBothInstallers),
    RowAndInstallerName());

} // namespace
