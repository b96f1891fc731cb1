// What a successful installation leaves: the content, owner 0:0 and exactly the given mode for a
// configuration file; the copy's permission bits plus 0111, and the copy's owner, for an
// executable; the one copy program call that produced it, into a staging directory that only
// root can enter; and no access ACL, whatever the source or the destination's directory carry.
#include "case_table.h"
#include "fileop_support.h"

#include <qrix/pkgutils/file_op.h>

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using namespace fileoptest;
using QRIX::PkgUtils::InstallConfigFile;
using QRIX::PkgUtils::InstallExecutable;

constexpr uid_t kSourceOwner = 1234;
constexpr gid_t kSourceGroup = 1234;
const std::string kContent = "key = value\nsecond line\n";

struct ModeCase {
    const char *name;
    mode_t sourceMode;
    mode_t expectedMode; // for a configuration file: also the mode passed
};

QRIXTEST_PRINT_BY_NAME(ModeCase);

// A source owned by 1234:1234 with the row's mode, in a fresh directory.
class ModeTest : public FileOpTest, public testing::WithParamInterface<ModeCase> {
protected:
    void SetUp() override
    {
        FileOpTest::SetUp();
        qrixtest::WriteFile(src_, kContent, GetParam().sourceMode);
        ASSERT_EQ(chown(src_.c_str(), kSourceOwner, kSourceGroup), 0);
        // chown clears set-user-ID and set-group-ID: set the mode again.
        ASSERT_EQ(chmod(src_.c_str(), GetParam().sourceMode), 0);
    }

    const std::string src_ = dir_ / "source";
    const std::string dst_ = dir_ / "installed";
};

class ConfigFileMode : public ModeTest {};

TEST_P(ConfigFileMode, InstalledWithRootOwnerAndExactlyTheGivenMode)
{
    ExpectSuccess(InstallConfigFile(src_, dst_, GetParam().expectedMode, false));

    const FileState installed = StateOf(dst_);
    EXPECT_EQ(installed.type, S_IFREG);
    EXPECT_EQ(installed.uid, 0u);
    EXPECT_EQ(installed.gid, 0u);
    EXPECT_EQ(installed.permissions, GetParam().expectedMode) << std::oct << installed.permissions;
    EXPECT_EQ(qrixtest::ReadFile(dst_), kContent);
    EXPECT_TRUE(LoggedLines().empty());

    const FileState source = StateOf(src_);
    EXPECT_EQ(source.uid, kSourceOwner);
    EXPECT_EQ(source.permissions, GetParam().sourceMode);
}

// The set-user-ID and set-group-ID rows hold only because the owner is changed before the mode.
INSTANTIATE_TEST_SUITE_P(
    Modes, ConfigFileMode,
    testing::Values(ModeCase{"OwnerOnly", 0644, 0600}, ModeCase{"GroupReadable", 0644, 0640},
                    ModeCase{"WiderThanSource", 0600, 0666}, ModeCase{"NoPermissions", 0644, 0},
                    ModeCase{"SetUserId", 0644, 04755}, ModeCase{"SetGroupId", 0644, 02750},
                    ModeCase{"Sticky", 0644, 01644},
                    ModeCase{"SourceSetUserIdNotKept", 04755, 0644}),
    qrixtest::RowName());

class ExecutableMode : public ModeTest {};
class ExecutableModeFromCopy : public FileOpTest {};

TEST_P(ExecutableMode, InstalledWithSourceModePlusExecuteForAll)
{
    ExpectSuccess(InstallExecutable(src_, dst_, false));

    const FileState installed = StateOf(dst_);
    EXPECT_EQ(installed.type, S_IFREG);
    EXPECT_EQ(installed.permissions, GetParam().expectedMode) << std::oct << installed.permissions;
    // The owner is what the copy program gave it: the source's, copied by root.
    EXPECT_EQ(installed.uid, kSourceOwner);
    EXPECT_EQ(installed.gid, kSourceGroup);
    EXPECT_EQ(qrixtest::ReadFile(dst_), kContent);
    EXPECT_TRUE(LoggedLines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ExecutableMode,
    testing::Values(ModeCase{"ReadableByAll", 0644, 0755}, ModeCase{"OwnerOnly", 0600, 0711},
                    ModeCase{"AlreadyExecutable", 0755, 0755}, ModeCase{"NoPermissions", 0, 0111},
                    ModeCase{"SetUserId", 04750, 04751}, ModeCase{"SetGroupId", 02755, 02755},
                    ModeCase{"Sticky", 01644, 01755}, ModeCase{"SetUserAndGroupId", 06700, 06711}),
    qrixtest::RowName());

// The mode comes from the file that was copied: a source whose mode changes between the
// installer's look at it and the copy gives the mode that the copy program found.
TEST_F(ExecutableModeFromCopy, NotFromTheEarlierLookAtTheSource)
{
    const std::string src = dir_ / "source";
    const std::string dst = dir_ / "installed";
    qrixtest::WriteFile(src, kContent, 04755);
    SetCopyBehaviour([&](const ExecCall &call) {
        EXPECT_EQ(chmod(src.c_str(), 0644), 0);
        return RunProgram(call);
    });

    ExpectSuccess(InstallExecutable(src, dst, false));

    EXPECT_EQ(StateOf(dst).permissions, 0755u) << std::oct << StateOf(dst).permissions;
}

struct OperandCase {
    const char *name;
    ProcSelf procSelf;
    OperandForm form;
};

QRIXTEST_PRINT_BY_NAME(OperandCase);

using OperandParam = std::tuple<OperandCase, Installer>;

class CopyProgramCall : public FileOpTest, public testing::WithParamInterface<OperandParam> {
protected:
    const OperandCase &Row() const { return std::get<0>(GetParam()); }
};

// The copy goes to a new entry in a staging directory beside the destination, which only root can
// enter while the copy program runs; the destination takes the copy's place afterwards. The
// operands name the source and that directory through the installer's descriptors when /proc
// leads to them, and by their paths otherwise.
TEST_P(CopyProgramCall, CopiesIntoAStagingDirectoryOfRootsAlone)
{
    const std::string src = dir_ / "source";
    const std::string dst = dir_ / "installed";
    qrixtest::WriteFile(src, kContent);
    qrixtest::WriteFile(dst, "old content\n");
    AnswerProcSelf(Row().procSelf);
    struct stat source = {};
    ASSERT_EQ(stat(src.c_str(), &source), 0);
    struct stat read = {};
    struct stat staging = {};
    struct stat beside = {};
    SetCopyBehaviour([&](const ExecCall &call) {
        EXPECT_EQ(stat(call.args.at(3).c_str(), &read), 0);
        const std::string staged = call.args.back();
        EXPECT_EQ(stat(staged.substr(0, staged.rfind('/')).c_str(), &staging), 0);
        const std::vector<std::string> made = StagingDirsBelow(dir_.path());
        EXPECT_EQ(made.size(), 1u);
        EXPECT_EQ(lstat(made.empty() ? "" : made[0].c_str(), &beside), 0);
        EXPECT_FALSE(StateOf(staged).exists) << "the copy goes to a new entry";
        EXPECT_EQ(qrixtest::ReadFile(dst), "old content\n");
        return RunProgram(call);
    });

    ExpectSuccess(Install(std::get<1>(GetParam()), src, dst, true));

    ASSERT_EQ(ExecCalls().size(), 1u);
    const ExecCall &call = ExecCalls()[0];
    EXPECT_EQ(call.path, "/bin/cp");
    EXPECT_EQ(Hex(call.flags), "0x00BB");
    ASSERT_EQ(call.args.size(), 5u);
    EXPECT_EQ(call.args, (std::vector<std::string>{"-p", "--remove-destination", "--", call.args[3],
                                                   call.args[4]}));
    EXPECT_EQ(SourceFormOf(call.args[3], src), Row().form) << call.args[3];
    EXPECT_EQ(read.st_dev, source.st_dev);
    EXPECT_EQ(read.st_ino, source.st_ino) << "the operand leads to the source";
    EXPECT_EQ(FormOf(call.args[4], dst), Row().form) << call.args[4];
    EXPECT_TRUE(S_ISDIR(staging.st_mode));
    EXPECT_EQ(staging.st_mode & 07777, 0700u) << std::oct << (staging.st_mode & 07777);
    EXPECT_EQ(staging.st_uid, 0u);
    EXPECT_EQ(staging.st_dev, beside.st_dev);
    EXPECT_EQ(staging.st_ino, beside.st_ino) << "the operand leads into the staging directory";
    EXPECT_EQ(qrixtest::ReadFile(dst), kContent);
}

INSTANTIATE_TEST_SUITE_P(
    Operands, CopyProgramCall,
    testing::Combine(testing::Values(OperandCase{"ProcKnowsThisProcess", ProcSelf::Real,
                                                 OperandForm::Descriptor},
                                     OperandCase{"ProcCountsAnotherProcess", ProcSelf::OtherProcess,
                                                 OperandForm::Path},
                                     OperandCase{"ProcWithoutThisProcess", ProcSelf::Unknown,
                                                 OperandForm::Path}),
                     testing::Values(Installer::ConfigFile, Installer::Executable)),
    RowAndInstallerName());

} // namespace
