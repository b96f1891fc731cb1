// Refusals and failures of both installers: unusable arguments, a missing or unexaminable
// source, a failing copy program, and a destination that the copy left as something other than
// a sole regular file, which is refused without touching what it leads to.
#include "fileop_support.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace fileoptest;
using namespace std::string_literals;
using Lines = std::vector<std::string>;

// The two texts differ, so reading a destination tells whether it was replaced.
const std::string kContent = "content\n";
const std::string kOldContent = "old content\n";

std::string InstallerName(const testing::TestParamInfo<Installer> &info)
{
    return NameOf(info.param);
}

const auto kBothInstallers = testing::Values(Installer::ConfigFile, Installer::Executable);

// The call that names a failure to set owner or mode in the log: an installed configuration file
// fails at its owner first, an executable has only its mode set.
const char *AttributeCall(Installer installer)
{
    return installer == Installer::ConfigFile ? "chown" : "chmod";
}

// The paths are std::string because a const char pointer would lose everything behind an embedded
// NUL.
struct ArgumentCase {
    const char *name;
    std::string src;
    std::string dst;
    bool overwrite;
};

void PrintTo(const ArgumentCase &c, std::ostream *out)
{
    *out << c.name;
}

using ArgumentParam = std::tuple<ArgumentCase, Installer>;

// The working directory holds "source" and "existing"; the rows' paths are relative to it, and a
// path with a NUL byte would name one of them if it were cut at the NUL.
class UnusableArgument : public FileOpTest, public testing::WithParamInterface<ArgumentParam> {
protected:
    const ArgumentCase &Row() const { return std::get<0>(GetParam()); }

    qrixtest::TempDir dir_;
};

TEST_P(UnusableArgument, IsRefusedBeforeAnythingIsExamined)
{
    // The fixture's directory outlives this local, so the working directory is restored before the
    // directory goes away.
    const WorkingDirectory inside(dir_.path());
    qrixtest::WriteFile("source", kContent);
    qrixtest::WriteFile("existing", kOldContent);

    // All rows share one code. The overwrite flag is true except in "NulInDestination", where a
    // path cut at the NUL would meet the protected file and give a different code.
    ExpectFailure(Install(std::get<1>(GetParam()), Row().src, Row().dst, Row().overwrite), 0x0D00);

    EXPECT_TRUE(ExecCalls().empty());
    EXPECT_TRUE(LoggedLines().empty());
    // Matters most for "NulInDestination": its path cut at the NUL is this very file.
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
    [](const testing::TestParamInfo<ArgumentParam> &info) {
        // Joins row and installer, for example "NulInSource_Executable", which keeps the ten test
        // names distinct.
        return std::string(std::get<0>(info.param).name) + "_" + NameOf(std::get<1>(info.param));
    });

// One problem with the source and the step expected to report it, seen from outside by the error
// code, by whether the copy program was started and by the log.
struct SourceCase {
    const char *name;
    Installer installer;
    const char *src; // below the test directory, which holds a regular file "file"
    bool destinationExists;
    bool overwrite;
    int code;
    // True where the installer itself does not notice the problem and the copy program is the
    // first to meet it.
    bool copyRuns;
    int loggedErrno; // 0: nothing logged
};

void PrintTo(const SourceCase &c, std::ostream *out)
{
    *out << c.name;
}

class SourceProblem : public FileOpTest, public testing::WithParamInterface<SourceCase> {
protected:
    qrixtest::TempDir dir_;
};

TEST_P(SourceProblem, IsReportedByTheFirstStepThatMeetsIt)
{
    const SourceCase &row = GetParam();
    // For "file/source" the path runs through a regular file, so stat fails with ENOTDIR instead
    // of ENOENT.
    const std::string src = dir_ / row.src;
    const std::string dst = dir_ / "destination";
    qrixtest::WriteFile(dir_ / "file", kContent);
    if (row.destinationExists)
        qrixtest::WriteFile(dst, kOldContent);

    // The code shows the order of the checks. With a missing source and a protected destination,
    // an executable gives 0x0700 because its source is examined first, while a configuration file
    // gives 0x0800 because its destination stops it before the source matters.
    ExpectFailure(Install(row.installer, src, dst, row.overwrite), row.code);

    EXPECT_EQ(ExecCalls().size(), row.copyRuns ? 1u : 0u);
    // Only a failed stat of an executable's source is logged; a protected destination or a failed
    // copy program leaves the log empty.
    EXPECT_EQ(LoggedLines(),
              row.loggedErrno ? Lines{ExpectedLogLine("stat", src, row.loggedErrno)} : Lines{});
    if (row.destinationExists) {
        EXPECT_EQ(qrixtest::ReadFile(dst), kOldContent);
    } else {
        // StateOf uses lstat, so even a dangling link left at the destination would count as
        // existing.
        EXPECT_FALSE(StateOf(dst).exists);
    }
}

// An executable's source is examined first; a configuration file's only by the copy program.
INSTANTIATE_TEST_SUITE_P(
    Sources, SourceProblem,
    testing::Values(SourceCase{"ExecutableMissingProtectedDestination", Installer::Executable,
                               "missing", true, false, 0x0700, false, ENOENT},
                    SourceCase{"ExecutableMissingAbsentDestination", Installer::Executable,
                               "missing", false, true, 0x0700, false, ENOENT},
                    SourceCase{"ExecutableBelowRegularFile", Installer::Executable, "file/source",
                               false, true, 0x2700, false, ENOTDIR},
                    SourceCase{"ConfigFileMissingProtectedDestination", Installer::ConfigFile,
                               "missing", true, false, 0x0800, false, 0},
                    SourceCase{"ConfigFileMissingAbsentDestination", Installer::ConfigFile,
                               "missing", false, true, 0x3B00, true, 0},
                    SourceCase{"ConfigFileBelowRegularFile", Installer::ConfigFile, "file/source",
                               false, true, 0x3B00, true, 0}),
    [](const testing::TestParamInfo<SourceCase> &info) { return std::string(info.param.name); });

class CopyProgramFailure : public FileOpTest, public testing::WithParamInterface<Installer> {
protected:
    qrixtest::TempDir dir_;
};

TEST_P(CopyProgramFailure, LeavesWhatTheCopyLeftAndLogsNothing)
{
    const std::string src = dir_ / "source";
    const std::string dst = dir_ / "destination";
    qrixtest::WriteFile(src, kContent);
    // Plays a program that writes part of the file and then fails: the nonzero return is what the
    // installer sees. The lambda holds src and dst by reference, which is fine because Install
    // runs while they are alive.
    SetCopyBehaviour([&](const ExecCall &) {
        qrixtest::WriteFile(dst, "partial", 0644);
        // Giving a file away needs the privilege to change owners, so the tests expect to run as
        // root. The owner 1234 and mode 0644 differ from the root owner and 0640 that a
        // configuration file would be given, so attributes set after the failure would show.
        EXPECT_EQ(chown(dst.c_str(), 1234, 1234), 0);
        return 1;
    });

    ExpectFailure(Install(GetParam(), src, dst, true), 0x3B00);

    const FileState left = StateOf(dst);
    EXPECT_EQ(left.uid, 1234u) << "owner changed after a failed copy";
    EXPECT_EQ(left.permissions, 0644u) << "mode changed after a failed copy";
    EXPECT_EQ(qrixtest::ReadFile(dst), "partial");
    EXPECT_TRUE(LoggedLines().empty());
}

INSTANTIATE_TEST_SUITE_P(Installers, CopyProgramFailure, kBothInstallers, InstallerName);

// What the pretended copy puts at the destination. A hard link to the victim is itself a regular
// file, so the type does not give it away; its link count of 2 does.
enum class LeftBehind { Nothing, LinkToVictim, HardLinkToVictim, Fifo, Directory };

struct ReplacedCase {
    const char *name;
    LeftBehind left;
    // The errno in the expected log line; it differs between nothing, a symbolic link and a second
    // hard link, while a FIFO and a directory share EINVAL.
    int loggedErrno;
};

void PrintTo(const ReplacedCase &c, std::ostream *out)
{
    *out << c.name;
}

using ReplacedParam = std::tuple<ReplacedCase, Installer>;

// A copy that "succeeds" but leaves at the destination something other than a sole regular
// file, as a concurrent writer of the destination directory could. "victim" is 1234:1234, 0600.
class ReplacedDestination : public FileOpTest, public testing::WithParamInterface<ReplacedParam> {
protected:
    void SetUp() override
    {
        // Has to come first: it resets the observers and would throw away the copy behaviour set
        // below.
        FileOpTest::SetUp();
        qrixtest::WriteFile(src_, kContent, 0755);
        qrixtest::WriteFile(victim_, "victim content", 0600);
        ASSERT_EQ(chown(victim_.c_str(), 1234, 1234), 0);
        // The destination is the last argument of the copy command. Returning 0 claims success, so
        // the installer goes on to the attributes and meets what was left there.
        SetCopyBehaviour([this](const ExecCall &call) {
            LeaveAt(call.args.back());
            return 0;
        });
    }

    // Returns void because ASSERT_EQ needs that. A failed assertion leaves only this function; the
    // behaviour still returns 0 and the test is marked as failed.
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

    // Declared before the paths, since members are initialized in order of declaration and the
    // paths are built from it.
    qrixtest::TempDir dir_;
    const std::string src_ = dir_ / "source";
    const std::string dst_ = dir_ / "destination";
    const std::string victim_ = dir_ / "victim";
};

TEST_P(ReplacedDestination, IsRefusedAndWhatItLeadsToIsUntouched)
{
    ExpectFailure(Install(Which(), src_, dst_, true), 0x2A00);

    // Exactly one line is expected, naming the destination and the first attribute call of the
    // installer. A symbolic link met by the configuration file installer is logged as a chown that
    // failed with ELOOP.
    EXPECT_EQ(LoggedLines(),
              Lines{ExpectedLogLine(AttributeCall(Which()), dst_, Row().loggedErrno)});
    // The owner, group and mode checked here would change if the installer had followed the
    // symbolic link or accepted the second hard link.
    const FileState victim = StateOf(victim_);
    EXPECT_EQ(victim.uid, 1234u);
    EXPECT_EQ(victim.gid, 1234u);
    EXPECT_EQ(victim.permissions, 0600u) << std::oct << victim.permissions;
    EXPECT_EQ(qrixtest::ReadFile(victim_), "victim content");
    if (Row().left == LeftBehind::LinkToVictim) {
        EXPECT_EQ(StateOf(dst_).type, S_IFLNK) << "nothing is removed after a failure";
    }
}

// Five leftovers times two installers give ten tests, named like "Fifo_ConfigFile".
INSTANTIATE_TEST_SUITE_P(
    LeftBehind, ReplacedDestination,
    testing::Combine(
        testing::Values(ReplacedCase{"Nothing", LeftBehind::Nothing, ENOENT},
                        ReplacedCase{"SymbolicLinkToVictim", LeftBehind::LinkToVictim, ELOOP},
                        ReplacedCase{"HardLinkToVictim", LeftBehind::HardLinkToVictim, EMLINK},
                        ReplacedCase{"Fifo", LeftBehind::Fifo, EINVAL},
                        ReplacedCase{"Directory", LeftBehind::Directory, EINVAL}),
        kBothInstallers),
    [](const testing::TestParamInfo<ReplacedParam> &info) {
        return std::string(std::get<0>(info.param).name) + "_" + NameOf(std::get<1>(info.param));
    });

class ModeChangeFailure : public FileOpTest, public testing::WithParamInterface<Installer> {
protected:
    qrixtest::TempDir dir_;
};

TEST_P(ModeChangeFailure, IsLoggedAndTheCopyStays)
{
    const std::string src = dir_ / "source";
    const std::string dst = dir_ / "destination";
    qrixtest::WriteFile(src, kContent, 0644);
    // The source belongs to 1234 so that the owner of the copy later shows whether the installer
    // changed it.
    ASSERT_EQ(chown(src.c_str(), 1234, 1234), 0);
    // Set after the files are prepared. The copy itself runs for real, as no copy behaviour is
    // set; only the mode change that follows it fails.
    FailChmodThroughDescriptor(EROFS);

    ExpectFailure(Install(GetParam(), src, dst, true), 0x2A00);

    // Even a configuration file logs "chmod" here, because its owner change succeeds and only the
    // next step is refused.
    EXPECT_EQ(LoggedLines(), Lines{ExpectedLogLine("chmod", dst, EROFS)});
    const FileState copy = StateOf(dst);
    EXPECT_EQ(copy.type, S_IFREG);
    EXPECT_EQ(copy.permissions, 0644u) << "the copy keeps the mode that the copy program gave it";
    EXPECT_EQ(qrixtest::ReadFile(dst), kContent);
    // The owner is changed first, and only for a configuration file.
    EXPECT_EQ(copy.uid, GetParam() == Installer::ConfigFile ? 0u : 1234u);
}

INSTANTIATE_TEST_SUITE_P(Installers, ModeChangeFailure, kBothInstallers, InstallerName);

} // namespace
