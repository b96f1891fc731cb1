// The destination check against the overwrite flag, for both installers: which existing
// destinations may be replaced, what is refused with which code before the copy program runs,
// and paths that look like options of the copy program.
#include "case_table.h"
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

namespace {

namespace fs = std::filesystem;
using namespace fileoptest;

// Runs both installers against destinations prepared in a temporary directory and compares the
// result, the error code, the recorded copy program calls and the files left behind with what each
// row expects. The suites build on FileOpTest, which gives every case fresh observers and an error
// state that a success must not change. A case first builds its files, then arms any injected
// answer, and only then calls Install, since the observers act on the calls that follow. An empty
// ExecCalls() afterwards shows that a refusal came before the copy.
constexpr int kSucceeds = 0;
const std::string kNewContent = "new content\n";
const std::string kOldContent = "old content\n";
const std::string kTargetContent = "target of the link\n";

// What the destination path names before the call; the link states differ in whether, and to what,
// the link resolves.
enum class Destination {
    Absent,
    RegularFile,
    LinkToRegularFile,
    DanglingLink,
    Directory,
    LinkToDirectory,
    Fifo,
};

// The flag is judged before the kind of destination: a directory gives 0x0800 without overwrite
// and 0xE700 with it, a FIFO 0x0800 and 0xBE00.
struct DestinationCase {
    const char *name;
    Destination destination;
    bool overwrite;
    int code; // kSucceeds, or the code of the refusal
};

QRIXTEST_PRINT_BY_NAME(DestinationCase);

using DestinationParam = std::tuple<DestinationCase, Installer>;

// In a fresh directory: the source, the destination in the row's state, and what its links lead
// to: "target" (a regular file), "directory", and the missing "nowhere".
class DestinationCheck : public FileOpTest, public testing::WithParamInterface<DestinationParam> {
protected:
    void SetUp() override
    {
        FileOpTest::SetUp();
        qrixtest::WriteFile(src_, kNewContent, 0644);
        // Mode 0600 differs from what either installer sets here (0640 for a configuration file,
        // 0644 | 0111 = 0755 for an executable), so a mode change that went through the link would
        // show.
        qrixtest::WriteFile(target_, kTargetContent, 0600);
        fs::create_directory(directory_);
        switch (Row().destination) {
        case Destination::Absent:
            break;
        case Destination::RegularFile:
            qrixtest::WriteFile(dst_, kOldContent, 0600);
            break;
        case Destination::LinkToRegularFile:
            // A relative link text resolves from the link's own directory, so this reaches target_
            // whatever the working directory is.
            fs::create_symlink("target", dst_);
            break;
        case Destination::DanglingLink:
            fs::create_symlink("nowhere", dst_);
            break;
        case Destination::Directory:
            fs::create_directory(dst_);
            break;
        case Destination::LinkToDirectory:
            fs::create_directory_symlink("directory", dst_);
            break;
        case Destination::Fifo:
            // A fatal failure in SetUp keeps the test body from running, so no case goes on
            // without its FIFO.
            ASSERT_EQ(mkfifo(dst_.c_str(), 0600), 0);
            break;
        }
    }

    const DestinationCase &Row() const { return std::get<0>(GetParam()); }
    Installer Which() const { return std::get<1>(GetParam()); }

    // dir_ belongs to the base class and is constructed before these members, so their
    // initialisers can use it.
    const std::string src_ = dir_ / "source";
    const std::string dst_ = dir_ / "destination";
    const std::string target_ = dir_ / "target";
    const std::string directory_ = dir_ / "directory";
};

TEST_P(DestinationCheck, ReplacesOnlyWhatMayBeReplaced)
{
    // Taken before Install, because the refusal branch compares against it; it describes a link
    // itself, not the link's target.
    const FileState before = StateOf(dst_);
    const bool result = Install(Which(), src_, dst_, Row().overwrite);

    // Whatever happens, a link's target is never written.
    EXPECT_EQ(qrixtest::ReadFile(target_), kTargetContent);
    EXPECT_EQ(StateOf(target_).permissions, 0600u);
    // Writing through the dangling link would have created this file.
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
    // A copy program given a link to a directory as its destination would put the file inside that
    // directory.
    EXPECT_TRUE(fs::is_empty(directory_));
    EXPECT_TRUE(LoggedLines().empty());

    if (Row().code == kSucceeds) {
        ExpectSuccess(result);
        EXPECT_EQ(ExecCalls().size(), 1u);
        // StateOf uses lstat, so a surviving link would show as S_IFLNK even if it led to a
        // regular file.
        EXPECT_EQ(StateOf(dst_).type, S_IFREG) << "a link is replaced as a link";
        EXPECT_EQ(qrixtest::ReadFile(dst_), kNewContent);
        return;
    }
    ExpectFailure(result, Row().code);
    EXPECT_TRUE(ExecCalls().empty()) << "the copy program ran";
    const FileState after = StateOf(dst_);
    EXPECT_EQ(after.type, before.type);
    EXPECT_EQ(after.permissions, before.permissions);
    // Only this state has content of its own to compare: link targets were checked above, and
    // opening a FIFO without a writer would block.
    if (Row().destination == Destination::RegularFile) {
        EXPECT_EQ(qrixtest::ReadFile(dst_), kOldContent);
    }
}

// stat follows links: a dangling link counts as absent, a link to a directory as a directory.
INSTANTIATE_TEST_SUITE_P(
    States, DestinationCheck,
    testing::Combine(
        testing::Values(
            DestinationCase{"AbsentNoOverwrite", Destination::Absent, false, kSucceeds},
            DestinationCase{"AbsentOverwrite", Destination::Absent, true, kSucceeds},
            DestinationCase{"RegularFileNoOverwrite", Destination::RegularFile, false, 0x0800},
            DestinationCase{"RegularFileOverwrite", Destination::RegularFile, true, kSucceeds},
            DestinationCase{"LinkToRegularFileNoOverwrite", Destination::LinkToRegularFile, false,
                            0x0800},
            DestinationCase{"LinkToRegularFileOverwrite", Destination::LinkToRegularFile, true,
                            kSucceeds},
            DestinationCase{"DanglingLinkNoOverwrite", Destination::DanglingLink, false, kSucceeds},
            DestinationCase{"DanglingLinkOverwrite", Destination::DanglingLink, true, kSucceeds},
            DestinationCase{"DirectoryNoOverwrite", Destination::Directory, false, 0x0800},
            DestinationCase{"DirectoryOverwrite", Destination::Directory, true, 0xE700},
            DestinationCase{"LinkToDirectoryNoOverwrite", Destination::LinkToDirectory, false,
                            0x0800},
            DestinationCase{"LinkToDirectoryOverwrite", Destination::LinkToDirectory, true, 0xE700},
            DestinationCase{"FifoNoOverwrite", Destination::Fifo, false, 0x0800},
            DestinationCase{"FifoOverwrite", Destination::Fifo, true, 0xBE00}),
        testing::Values(Installer::ConfigFile, Installer::Executable)),
    RowAndInstallerName());

// The destination exists but cannot be examined, which must not be taken for an absent one.
class DestinationStatFailure : public FileOpTest, public testing::WithParamInterface<Installer> {};

TEST_P(DestinationStatFailure, RefusesWithoutCopyingOrLogging)
{
    const std::string src = dir_ / "source";
    const std::string dst = dir_ / "destination";
    qrixtest::WriteFile(src, kNewContent);
    qrixtest::WriteFile(dst, kOldContent);
    // Only this exact path fails, so the stat that the executable installer makes of its source
    // still works.
    FailStatOf(dst, EIO);

    // Overwriting is allowed here, so the refusal can come only from the failed stat, not from the
    // 0x0800 check. Unlike a failed stat of an executable's source, it leaves no log line.
    ExpectFailure(Install(GetParam(), src, dst, true), 0x2700);

    EXPECT_TRUE(ExecCalls().empty());
    EXPECT_EQ(qrixtest::ReadFile(dst), kOldContent);
    EXPECT_TRUE(LoggedLines().empty());
}

// The parameter here is a bare Installer, not a tuple with a row, so RowAndInstallerName does not
// fit.
std::string InstallerName(const testing::TestParamInfo<Installer> &info)
{
    return NameOf(info.param);
}

INSTANTIATE_TEST_SUITE_P(Installers, DestinationStatFailure,
                         testing::Values(Installer::ConfigFile, Installer::Executable),
                         InstallerName);

// Both paths are relative and begin with a dash in at least one of the two, without a "./" that
// would hide it.
struct OptionLikeCase {
    const char *name;
    const char *src;
    const char *dst;
};

QRIXTEST_PRINT_BY_NAME(OptionLikeCase);

using OptionLikeParam = std::tuple<OptionLikeCase, Installer>;

// Relative paths in a directory that is the working directory while the case runs, beside a
// directory "sub" that a misread "--target-directory=sub" would copy into. /proc is made to
// answer as one that does not show this process, so that the paths reach the copy program as
// given.
class OptionLikePath : public FileOpTest, public testing::WithParamInterface<OptionLikeParam> {
protected:
    const OptionLikeCase &Row() const { return std::get<0>(GetParam()); }
};

TEST_P(OptionLikePath, IsCopiedAsAnOperand)
{
    // Must precede every use of the relative paths, and goes out of scope at the end of the body,
    // before TearDown runs.
    const WorkingDirectory inside(dir_.path());
    fs::create_directory("sub");
    qrixtest::WriteFile(Row().src, kNewContent, 0644);
    AnswerProcSelf(ProcSelf::Unknown);

    ExpectSuccess(Install(std::get<1>(GetParam()), Row().src, Row().dst, false));

    EXPECT_EQ(StateOf(Row().dst).type, S_IFREG);
    EXPECT_EQ(qrixtest::ReadFile(Row().dst), kNewContent);
    EXPECT_EQ(qrixtest::ReadFile(Row().src), kNewContent);
    EXPECT_TRUE(fs::is_empty("sub"));
    // Fatal, because the checks below index the first call.
    ASSERT_EQ(ExecCalls().size(), 1u);
    EXPECT_EQ(ExecCalls()[0].args.at(3), Row().src) << "paths are passed as given";
    // The copy is staged first, so the operand is not the destination itself: for "-x", which has
    // no '/', it is ".qrix-staging.", 16 hex digits and "/-x". The source operand has no such
    // prefix and reaches the program with its leading dash.
    EXPECT_TRUE(IsStagedPathFor(ExecCalls()[0].args.at(4), Row().dst)) << ExecCalls()[0].args[4];
}

INSTANTIATE_TEST_SUITE_P(
    Names, OptionLikePath,
    testing::Combine(testing::Values(OptionLikeCase{"SourceLikeShortOptions", "-x", "installed"},
                                     OptionLikeCase{"DestinationLikeShortOptions", "plain", "-x"},
                                     OptionLikeCase{"SourceLikeTargetDirectory",
                                                    "--target-directory=sub", "installed"},
                                     OptionLikeCase{"DestinationLikeTargetDirectory", "plain",
                                                    "--target-directory=sub"},
                                     OptionLikeCase{"BothLikeOptions", "--verbose", "-r"}),
                     testing::Values(Installer::ConfigFile, Installer::Executable)),
    RowAndInstallerName());

} // namespace
