// The platform core library: error state, string lists, program runner, volume lookup.
#include <qrix/platform/core.h>

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(ErrorState, HeldPerThread)
{
    // The main thread stores its values first, so an error state shared between threads would show
    // up in the new thread as 0x4000 instead of 0.
    QXCErrSetEx(0x4000, "main.cpp", 12);
    int otherCode = -1;
    std::string otherFile = "unset";
    int otherLine = -1;
    // The lambda reads before it sets, because its own QXCErrSetEx would hide the state a fresh
    // thread starts with. The join ends the thread before the captured variables are checked, so
    // those reads don't race.
    std::thread([&] {
        otherCode = QXCErrGet();
        otherFile = QXCErrorGetFile();
        otherLine = QXCErrorGetLine();
        QXCErrSetEx(0x0D00, "thread.cpp", 99);
    }).join();
    EXPECT_EQ(otherCode, 0);
    EXPECT_EQ(otherFile, "");
    EXPECT_EQ(otherLine, 0);
    EXPECT_EQ(QXCErrGet(), 0x4000);
    EXPECT_STREQ(QXCErrorGetFile(), "main.cpp");
    EXPECT_EQ(QXCErrorGetLine(), 12);
}

TEST(ErrorState, FileNameCopiedAndNullReadsEmpty)
{
    std::string file = "transient.cpp";
    QXCErrSetEx(1, file.c_str(), 3);
    // Assigning the same length overwrites the characters in place. Had the error state kept only
    // the pointer, it would now read a row of x's.
    file.assign(file.size(), 'x');
    EXPECT_STREQ(QXCErrorGetFile(), "transient.cpp");
    QXCErrSetEx(2, nullptr, 4);
    EXPECT_STREQ(QXCErrorGetFile(), "");
}

TEST(ErrorState, EveryCodeHasTextAndName)
{
    for (int code : {0x0500, 0x0700, 0x0800, 0x0B00, 0x0C00, 0x0D00, 0x1100, 0x1200, 0x1300,
                     0x1400, 0x2100, 0x2700, 0x2A00, 0x3B00, 0x4000, 0x5000, 0x5100, 0x5200,
                     0x5300, 0x6000, 0x6100, 0x6200, 0x6300, 0xA100, 0xBE00, 0xE700}) {
        // 0x1234 gets the fallback text and name, as the last two checks pin down, so differing
        // from it shows that a code has an entry of its own.
        EXPECT_STRNE(QXCErrText(code), QXCErrText(0x1234)) << std::hex << code;
        EXPECT_STRNE(QXCErrName(code), QXCErrName(0x1234)) << std::hex << code;
    }
    EXPECT_STREQ(QXCErrName(QXC_ERR_NOT_FOUND), "QXC_ERR_NOT_FOUND");
    EXPECT_STREQ(QXCErrName(0x1234), "QXC_ERR_UNKNOWN");
    EXPECT_STREQ(QXCErrText(0x1234), "unknown error");
}

// One row: `separators` is a set of characters, each of which splits, so "a,b;c" with ",;" gives
// three pieces. A text with n separators gives n + 1 pieces: "a::b" gives "a", "", "b", and the
// empty text gives one empty piece.
struct SplitCase {
    const char *text;
    const char *separators;
    std::vector<std::string> pieces;
};

class StringListSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(StringListSplit, GivesPiecesInOrderWithEmptyOnesKept)
{
    const SplitCase &c = GetParam();
    QXCSzList *list = QXCSzListAlloc(1024);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(QXCStrSep(c.text, c.separators, &list), static_cast<int>(c.pieces.size()));
    for (size_t i = 0; i < c.pieces.size(); ++i)
        EXPECT_EQ(QXCSzListGet(list, static_cast<int>(i)), c.pieces[i]) << i;
    // The index just past the last piece and a negative one both give null, so a caller can walk
    // the list until null.
    EXPECT_EQ(QXCSzListGet(list, static_cast<int>(c.pieces.size())), nullptr);
    EXPECT_EQ(QXCSzListGet(list, -1), nullptr);
    QXCSzListFree(list);
}

INSTANTIATE_TEST_SUITE_P(Cases, StringListSplit,
                         testing::Values(SplitCase{"app:key", ":", {"app", "key"}},
                                         SplitCase{"a::b", ":", {"a", "", "b"}},
                                         SplitCase{":a", ":", {"", "a"}},
                                         SplitCase{"a:", ":", {"a", ""}},
                                         SplitCase{":", ":", {"", ""}}, SplitCase{"", ":", {""}},
                                         SplitCase{"no separator", ":", {"no separator"}},
                                         SplitCase{"a,b;c", ",;", {"a", "b", "c"}}));

TEST(StringList, NullHandleIsReplacedAndFreeingNullDoesNothing)
{
    QXCSzListFree(nullptr);
    QXCSzList *list = nullptr;
    ASSERT_EQ(QXCStrSep("x:y", ":", &list), 2);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(QXCSzListGet(list, 1), "y");
    ASSERT_EQ(QXCStrSep("z", ":", &list), 1); // a second split replaces the pieces
    // Index 1 held "y" after the first split; null here shows that no piece of it is left behind
    // the shorter result.
    EXPECT_EQ(QXCSzListGet(list, 1), nullptr);
    QXCSzListFree(list);
    EXPECT_EQ(QXCSzListGet(nullptr, 0), nullptr);
}

TEST(StringList, RefusesBadArgumentsWithErrorState)
{
    QXCSzList *list = nullptr;
    EXPECT_LT(QXCStrSep(nullptr, ":", &list), 0);
    EXPECT_EQ(QXCErrGet(), QXC_ERR_INVALID_ARG);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(QXCSzListAlloc(-1), nullptr);
}

// `expected` is the script's exit status, or 128 plus the signal number when a signal ended it:
// SIGKILL is 9, so that row expects 137. In the scripts `$$` is the shell's own PID, so the shell
// itself is killed.
struct ExitCase {
    const char *script;
    int expected;
};

class ProgramRunnerExit : public testing::TestWithParam<ExitCase> {};

TEST_P(ProgramRunnerExit, ZeroOnlyForNormalExitWithStatusZero)
{
    // The variadic list ends at a null pointer. The cast matters, since a bare NULL may be passed
    // as an int there.
    EXPECT_EQ(QXCExecl("/bin/sh", 0xBB, "-c", GetParam().script, (char *)nullptr),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramRunnerExit,
                         testing::Values(ExitCase{"exit 0", 0}, ExitCase{"exit 1", 1},
                                         ExitCase{"exit 7", 7},
                                         ExitCase{"kill -KILL $$", 128 + SIGKILL},
                                         ExitCase{"kill -TERM $$", 128 + SIGTERM}));

TEST(ProgramRunner, ArgumentsReachTheProgramUnchangedWithoutShell)
{
    qrixtest::TempDir dir;
    const std::string out = dir / "args";
    // Each argument arrives as one argument, quotes and blanks untouched.
    ASSERT_EQ(QXCExecl("/bin/sh", 0xBB, "-c", "printf '%s|' \"$@\" > \"$0\"", out.c_str(), "a b",
                       "$HOME", "'q'", "", (char *)nullptr),
              0);
    // After -c and the script, `out` becomes $0 and names the output file, so "$@" starts at "a
    // b". printf repeats its format for each of the four arguments, and the empty one adds the
    // final bar.
    EXPECT_EQ(qrixtest::ReadFile(out), "a b|$HOME|'q'||");
}

TEST(ProgramRunner, MissingProgramFailsAndNoSearchWithFlag)
{
    EXPECT_EQ(QXCExecl("/nonexistent/program", 0xBB, (char *)nullptr), -1);
    // "sh" has no slash and is found only through a search, so the flag makes this fail while the
    // next call, without it, succeeds.
    EXPECT_EQ(QXCExecl("sh", QXC_EXEC_NO_SEARCH, "-c", "exit 0", (char *)nullptr), -1);
    EXPECT_EQ(QXCExecl("sh", 0, "-c", "exit 0", (char *)nullptr), 0);
}

TEST(ProgramRunner, ChildGetsNoDescriptorBeyondStandardOnes)
{
    const int fd = open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    // A number below 3 would be a standard descriptor, which the child has anyway, and the check
    // would prove nothing.
    ASSERT_GE(fd, 3);
    const std::string script = "test ! -e /proc/self/fd/" + std::to_string(fd);
    EXPECT_EQ(QXCExecl("/bin/sh", 0xBB, "-c", script.c_str(), (char *)nullptr), 0);
    close(fd);
}

TEST(ProgramRunner, FlagWordGivesCleanEnvironmentNullInputAndOwnSession)
{
    setenv("QRIX_TEST_SECRET", "1", 1);
    EXPECT_EQ(QXCExecl("/bin/sh", 0xBB, "-c",
                       "test -z \"$QRIX_TEST_SECRET\" && test \"$LC_ALL\" = C", (char *)nullptr),
              0);
    EXPECT_EQ(QXCExecl("/bin/sh", 0xBB | QXC_EXEC_KEEP_ENV, "-c", "test -n \"$QRIX_TEST_SECRET\"",
                       (char *)nullptr),
              0);
    // With empty input `read` fails at once and `!` turns that into status 0.
    EXPECT_EQ(QXCExecl("/bin/sh", 0xBB, "-c", "! read line", (char *)nullptr), 0);
    // A session of its own: the shell's session ID (field 6 of its stat line) is its own PID.
    EXPECT_EQ(QXCExecl("/bin/sh", 0xBB, "-c",
                       "read -r pid comm state ppid pgrp sid rest < /proc/self/stat; "
                       "test \"$sid\" = \"$$\" && test \"$pgrp\" = \"$$\"",
                       (char *)nullptr),
              0);
    unsetenv("QRIX_TEST_SECRET");
}

TEST(ProgramRunner, VectorFormTakesTheSameArguments)
{
    // "sh" fills $0, so "x" arrives as $1.
    const char *const args[] = {"-c", "test \"$1\" = x", "sh", "x", nullptr};
    EXPECT_EQ(QXCExecv("/bin/sh", 0xBB, args), 0);
}

TEST(VolumeLookup, FindsMountPointOfExistingPaths)
{
    char volume[QXC_VOLUME_PATH_MAX] = {};
    ASSERT_EQ(VolumePathParseEx("/", volume), 0);
    EXPECT_STREQ(volume, "/");
    char proc[QXC_VOLUME_PATH_MAX] = {};
    // The path lies deeper, but the nearest mount point above it is /proc.
    ASSERT_EQ(VolumePathParseEx("/proc/self/status", proc), 0);
    EXPECT_STREQ(proc, "/proc");
}

TEST(VolumeLookup, MissingPathFailsAndLeavesAreaUnchanged)
{
    // The preset "k" would be lost if a failed lookup wrote to the area.
    char volume[QXC_VOLUME_PATH_MAX] = {'k', 0};
    EXPECT_NE(VolumePathParseEx("/nonexistent/qrix/path", volume), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(volume, "k");
    EXPECT_NE(VolumePathParseEx("", volume), 0);
}

} // namespace
