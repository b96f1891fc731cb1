// Entries swapped at fixed points: right after the installer's stat of the source, and right
// before the copy program runs, after every check the installers make. A source swapped for a
// FIFO, a link to one, another file or nothing is never read: the call refuses it, or copies the
// file that was checked, and does not block (each case runs in a child process that an alarm
// ends if it blocks). An entry put at a destination that may not be overwritten stays as it is,
// and the call fails with 0x0800.
#include "case_table.h"
#include "fileop_support.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <qrix/platform/core.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

namespace {

using namespace fileoptest;

constexpr int kSucceeds = 0;
constexpr unsigned int kGuardSeconds = 10;
constexpr uid_t kOwner = 1234;
const std::string kContent = "checked content\n";
const std::string kForeignContent = "foreign content\n";

const auto kBothInstallers = testing::Values(Installer::ConfigFile, Installer::Executable);

// What an installer called in a child process did; `blocked` when the alarm ended the child.
// Also what only the child saw: its copy program calls and its log lines, one per line.
struct ChildOutcome {
    bool blocked = false;
    bool result = false;
    int code = 0;
    size_t copyCalls = 0;
    char log[512] = {};
};

ChildOutcome InstallInChild(Installer installer, const std::string &src, const std::string &dst)
{
    int channel[2];
    if (pipe(channel) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        alarm(kGuardSeconds);
        ChildOutcome outcome;
        outcome.result = Install(installer, src, dst, true);
        outcome.code = QXCErrGet();
        outcome.copyCalls = ExecCalls().size();
        std::string log;
        for (const std::string &line : LoggedLines())
            log += line + "\n";
        log.copy(outcome.log, sizeof outcome.log - 1);
        _exit(write(channel[1], &outcome, sizeof outcome) == sizeof outcome ? 0 : 1);
    }
    close(channel[1]);
    ChildOutcome outcome;
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        outcome.blocked = true;
    else if (read(channel[0], &outcome, sizeof outcome) != sizeof outcome)
        ADD_FAILURE() << "the child reported nothing, status " << status;
    close(channel[0]);
    return outcome;
}

// A writer that comes and goes at once: a copy program blocked on opening the FIFO reads its end.
void ReleaseReaders(const std::string &fifo)
{
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        close(fd);
}

enum class SourceSwap { FifoInItsPlace, LinkToFifo, FifoBehindLink, ForeignFile, Removed };

struct SourceSwapCase {
    const char *name;
    SourceSwap swap;
    mode_t typeAfter; // what lstat finds at the source's name after the swap (0: nothing)
};

QRIXTEST_PRINT_BY_NAME(SourceSwapCase);

using SourceSwapParam = std::tuple<SourceSwapCase, Installer>;

// "source" is a regular file of 1234's, mode 0644, or for FifoBehindLink a link to one ("real").
// "foreign" is a set-user-ID program of 1234's with other content.
class SwappedSource : public FileOpTest, public testing::WithParamInterface<SourceSwapParam> {
protected:
    void SetUp() override
    {
        FileOpTest::SetUp();
        const std::string file = Row().swap == SourceSwap::FifoBehindLink ? real_ : src_;
        qrixtest::WriteFile(file, kContent, 0644);
        ASSERT_EQ(chown(file.c_str(), kOwner, kOwner), 0);
        if (Row().swap == SourceSwap::FifoBehindLink) {
            ASSERT_EQ(symlink("real", src_.c_str()), 0);
        }
        qrixtest::WriteFile(foreign_, kForeignContent, 0755);
        ASSERT_EQ(chown(foreign_.c_str(), kOwner, kOwner), 0);
        ASSERT_EQ(chmod(foreign_.c_str(), 06755), 0);
        SetCopyBehaviour([this](const ExecCall &call) {
            Swap();
            return RunProgram(call);
        });
    }

    void Swap() const
    {
        const std::string fifo = dir_ / "fifo";
        const std::string link = dir_ / "link";
        switch (Row().swap) {
        case SourceSwap::FifoInItsPlace:
            if (mkfifo(fifo.c_str(), 0644) == 0)
                std::rename(fifo.c_str(), src_.c_str());
            break;
        case SourceSwap::LinkToFifo:
            if (mkfifo(fifo.c_str(), 0644) == 0 && symlink("fifo", link.c_str()) == 0)
                std::rename(link.c_str(), src_.c_str());
            break;
        case SourceSwap::FifoBehindLink:
            if (mkfifo(fifo.c_str(), 0644) == 0)
                std::rename(fifo.c_str(), real_.c_str());
            break;
        case SourceSwap::ForeignFile:
            std::rename(foreign_.c_str(), src_.c_str());
            break;
        case SourceSwap::Removed:
            unlink(src_.c_str());
            break;
        }
    }

    const SourceSwapCase &Row() const { return std::get<0>(GetParam()); }
    Installer Which() const { return std::get<1>(GetParam()); }

    const std::string src_ = dir_ / "source";
    const std::string real_ = dir_ / "real";
    const std::string foreign_ = dir_ / "foreign";
    const std::string dst_ = dir_ / "installed";
};

TEST_P(SwappedSource, CopiesTheCheckedFileWithoutBlocking)
{
    const ChildOutcome outcome = InstallInChild(Which(), src_, dst_);
    ReleaseReaders(src_);

    EXPECT_EQ(StateOf(src_).type, Row().typeAfter) << "the swap was not made";
    ASSERT_FALSE(outcome.blocked) << "the call blocked on the swapped source";
    EXPECT_TRUE(outcome.result) << "failed with " << Hex(outcome.code);
    const FileState installed = StateOf(dst_);
    EXPECT_EQ(installed.type, S_IFREG);
    EXPECT_EQ(qrixtest::ReadFile(dst_), kContent);
    if (Which() == Installer::ConfigFile) {
        EXPECT_EQ(installed.uid, 0u);
        EXPECT_EQ(installed.permissions, kConfigMode) << std::oct << installed.permissions;
    } else {
        // "-p" gave the copy the checked file's owner and mode.
        EXPECT_EQ(installed.uid, kOwner);
        EXPECT_EQ(installed.permissions, 0755u) << std::oct << installed.permissions;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, SwappedSource,
    testing::Combine(
        testing::Values(SourceSwapCase{"FifoInItsPlace", SourceSwap::FifoInItsPlace, S_IFIFO},
                        SourceSwapCase{"LinkToFifo", SourceSwap::LinkToFifo, S_IFLNK},
                        SourceSwapCase{"FifoBehindLink", SourceSwap::FifoBehindLink, S_IFLNK},
                        SourceSwapCase{"ForeignSetUserIdFile", SourceSwap::ForeignFile, S_IFREG},
                        SourceSwapCase{"Removed", SourceSwap::Removed, 0}),
        kBothInstallers),
    RowAndInstallerName());

enum class EarlySwap { Fifo, Directory, Removed };

struct EarlySwapCase {
    const char *name;
    EarlySwap swap;
    int code;
    int loggedErrno; // of the one line "open(<source>) failed", or 0 for none
};

QRIXTEST_PRINT_BY_NAME(EarlySwapCase);

using EarlySwapParam = std::tuple<EarlySwapCase, Installer>;

// The source is a regular file when the installer looks at it by stat, and swapped right after.
class SwappedAfterStat : public FileOpTest, public testing::WithParamInterface<EarlySwapParam> {
protected:
    void SetUp() override
    {
        FileOpTest::SetUp();
        qrixtest::WriteFile(src_, kContent, 0644);
        qrixtest::WriteFile(dst_, kContent + "old\n", 0600);
        AfterStatOf(src_, [this] { Swap(); });
    }

    void Swap() const
    {
        const std::string made = dir_ / "made";
        switch (Row().swap) {
        case EarlySwap::Fifo:
            if (mkfifo(made.c_str(), 0644) == 0)
                std::rename(made.c_str(), src_.c_str());
            break;
        case EarlySwap::Directory:
            if (unlink(src_.c_str()) == 0)
                mkdir(src_.c_str(), 0755);
            break;
        case EarlySwap::Removed:
            unlink(src_.c_str());
            break;
        }
    }

    const EarlySwapCase &Row() const { return std::get<0>(GetParam()); }

    const std::string src_ = dir_ / "source";
    const std::string dst_ = dir_ / "installed";
};

TEST_P(SwappedAfterStat, IsRefusedWithoutBlocking)
{
    const ChildOutcome outcome = InstallInChild(std::get<1>(GetParam()), src_, dst_);
    ReleaseReaders(src_);

    ASSERT_FALSE(outcome.blocked) << "the call blocked on the swapped source";
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(Hex(outcome.code), Hex(Row().code));
    EXPECT_EQ(outcome.copyCalls, 0u) << "the copy program ran";
    EXPECT_EQ(std::string(outcome.log),
              Row().loggedErrno ? ExpectedLogLine("open", src_, Row().loggedErrno) + "\n" : "");
    EXPECT_EQ(qrixtest::ReadFile(dst_), kContent + "old\n");
    EXPECT_EQ(StateOf(dst_).permissions, 0600u);
}

// A FIFO or directory put there is opened without blocking and refused by its descriptor; a
// source gone by then fails as the copy would, after the destination checks.
INSTANTIATE_TEST_SUITE_P(
    Swaps, SwappedAfterStat,
    testing::Combine(testing::Values(EarlySwapCase{"Fifo", EarlySwap::Fifo, 0xBE00, 0},
                                     EarlySwapCase{"Directory", EarlySwap::Directory, 0xBE00, 0},
                                     EarlySwapCase{"Removed", EarlySwap::Removed, 0x3B00, ENOENT}),
                     kBothInstallers),
    RowAndInstallerName());

// What stands under the destination's name when the installer checks it.
enum class Before { Nothing, LinkToNothing };
// What is put there right before the copy.
enum class Planted { None, Removed, RegularFile, LinkToVictim, LinkToNothing, Directory, Fifo };

struct PlantCase {
    const char *name;
    Before before;
    Planted planted;
    int renameFlagsError; // renameat2 fails with this (0: it works)
    int code;             // kSucceeds, or the code of the refusal
};

QRIXTEST_PRINT_BY_NAME(PlantCase);

using PlantParam = std::tuple<PlantCase, Installer>;

// Installs without overwrite. "victim" is a file of 1234's; "nowhere" never exists.
class PlantedDestination : public FileOpTest, public testing::WithParamInterface<PlantParam> {
protected:
    void SetUp() override
    {
        FileOpTest::SetUp();
        qrixtest::WriteFile(src_, kContent, 0644);
        qrixtest::WriteFile(victim_, "victim content", 0600);
        ASSERT_EQ(chown(victim_.c_str(), kOwner, kOwner), 0);
        if (Row().before == Before::LinkToNothing) {
            ASSERT_EQ(symlink("nowhere", dst_.c_str()), 0);
        }
        if (Row().renameFlagsError != 0)
            Refuse(Refused::RenameWithFlags, Row().renameFlagsError);
        SetCopyBehaviour([this](const ExecCall &call) {
            Plant();
            return RunProgram(call);
        });
    }

    // Made under another name and then moved in, so that it never gets the inode of a link that
    // it replaces.
    void Plant()
    {
        const std::string made = dir_ / "planted";
        switch (Row().planted) {
        case Planted::None:
            return;
        case Planted::Removed:
            unlink(dst_.c_str());
            return;
        case Planted::RegularFile:
            qrixtest::WriteFile(made, "planted content", 0600);
            break;
        case Planted::LinkToVictim:
            symlink(victim_.c_str(), made.c_str());
            break;
        case Planted::LinkToNothing:
            symlink("nowhere-else", made.c_str());
            break;
        case Planted::Directory:
            mkdir(made.c_str(), 0755);
            break;
        case Planted::Fifo:
            mkfifo(made.c_str(), 0600);
            break;
        }
        lchown(made.c_str(), kOwner, kOwner);
        unlink(dst_.c_str());
        if (std::rename(made.c_str(), dst_.c_str()) == 0)
            lstat(dst_.c_str(), &planted_);
    }

    const PlantCase &Row() const { return std::get<0>(GetParam()); }
    Installer Which() const { return std::get<1>(GetParam()); }

    const std::string src_ = dir_ / "source";
    const std::string dst_ = dir_ / "installed";
    const std::string victim_ = dir_ / "victim";
    struct stat planted_ = {};
};

TEST_P(PlantedDestination, IsNeverReplaced)
{
    const bool result = Install(Which(), src_, dst_, false);

    EXPECT_EQ(ExecCalls().size(), 1u);
    EXPECT_EQ(qrixtest::ReadFile(victim_), "victim content");
    EXPECT_EQ(StateOf(victim_).permissions, 0600u);
    EXPECT_FALSE(StateOf(dir_ / "nowhere").exists);
    EXPECT_FALSE(StateOf(dir_ / "nowhere-else").exists);
    EXPECT_TRUE(LoggedLines().empty());
    if (Row().code == kSucceeds) {
        ExpectSuccess(result);
        EXPECT_EQ(StateOf(dst_).type, S_IFREG);
        EXPECT_EQ(StateOf(dst_).links, 1u);
        EXPECT_EQ(qrixtest::ReadFile(dst_), kContent);
        return;
    }
    ExpectFailure(result, Row().code);
    if (Row().planted == Planted::None) {
        EXPECT_FALSE(StateOf(dst_).exists);
        return;
    }
    struct stat left = {};
    ASSERT_EQ(lstat(dst_.c_str(), &left), 0);
    EXPECT_EQ(left.st_ino, planted_.st_ino) << "the planted entry was replaced";
    EXPECT_EQ(left.st_mode, planted_.st_mode);
    EXPECT_EQ(left.st_uid, kOwner);
    EXPECT_EQ(left.st_nlink, planted_.st_nlink);
    if (Row().planted == Planted::RegularFile) {
        EXPECT_EQ(qrixtest::ReadFile(dst_), "planted content");
    }
}

// A link that leads nowhere counts as absent at the check: it is replaced if it is still there,
// but not what took its place. Without renameat2's flags, a hard link makes the same check for a
// free name, and a link that leads nowhere is replaced by a plain rename.
INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedDestination,
    testing::Combine(
        testing::Values(
            PlantCase{"NothingPlanted", Before::Nothing, Planted::None, 0, kSucceeds},
            PlantCase{"RegularFile", Before::Nothing, Planted::RegularFile, 0, 0x0800},
            PlantCase{"LinkToVictim", Before::Nothing, Planted::LinkToVictim, 0, 0x0800},
            PlantCase{"LinkToNothing", Before::Nothing, Planted::LinkToNothing, 0, 0x0800},
            PlantCase{"Directory", Before::Nothing, Planted::Directory, 0, 0x0800},
            PlantCase{"Fifo", Before::Nothing, Planted::Fifo, 0, 0x0800},
            PlantCase{"LinkToNothingKept", Before::LinkToNothing, Planted::None, 0, kSucceeds},
            PlantCase{"LinkToNothingRemoved", Before::LinkToNothing, Planted::Removed, 0,
                      kSucceeds},
            PlantCase{"LinkToNothingReplacedByFile", Before::LinkToNothing, Planted::RegularFile, 0,
                      0x0800},
            PlantCase{"LinkToNothingReplacedByOtherLink", Before::LinkToNothing,
                      Planted::LinkToNothing, 0, 0x0800},
            PlantCase{"LinkToNothingReplacedByDirectory", Before::LinkToNothing, Planted::Directory,
                      0, 0x0800},
            PlantCase{"NoRenameFlagsNothingPlanted", Before::Nothing, Planted::None, EINVAL,
                      kSucceeds},
            PlantCase{"NoRenameFlagsRegularFile", Before::Nothing, Planted::RegularFile, EINVAL,
                      0x0800},
            PlantCase{"NoRenameFlagsLinkToNothingKept", Before::LinkToNothing, Planted::None,
                      EINVAL, kSucceeds},
            PlantCase{"RenameFlagsFailing", Before::Nothing, Planted::None, EIO, 0x1200}),
        kBothInstallers),
    RowAndInstallerName());

} // namespace
