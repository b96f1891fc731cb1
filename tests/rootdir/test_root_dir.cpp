// RootDir from outside: opening, the handle's sharing, and MakeDirs with the path forms and codes
// that callers see.
#include <qrix/pkgutils/root_dir.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::string_literals;
using QRIX::PkgUtils::FileAttrs;
using QRIX::PkgUtils::RootDir;

// The code expected of a row that opens: the test sets the code to 0 first, so a successful Open
// must leave it there.
constexpr int kOpens = 0;

// The count also takes in ".", ".." and the descriptor that opendir itself holds. These extras are
// the same on each call, so only the difference between two counts means anything.
int OpenDescriptors()
{
    int count = 0;
    DIR *fds = opendir("/proc/self/fd");
    while (readdir(fds) != nullptr)
        ++count;
    closedir(fds);
    return count;
}

struct OpenCase {
    const char *name;
    std::string path; // "@" stands for the fixture's directory
    int code;
};

QRIXTEST_PRINT_BY_NAME(OpenCase);

class OpenTable : public testing::TestWithParam<OpenCase> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir((dir_ / "root").c_str(), 0755), 0);
        qrixtest::WriteFile(dir_ / "file", "not a directory");
        // The target is relative to the link's own directory, so it leads to dir_/root wherever
        // the temporary directory lies.
        ASSERT_EQ(symlink("root", (dir_ / "link").c_str()), 0);
    }

    qrixtest::TempDir dir_;
};

TEST_P(OpenTable, OpensAnExistingDirectoryByAbsolutePath)
{
    const OpenCase &c = GetParam();
    // Starting from 0 keeps a code left by an earlier case from passing for this one's result.
    QXCErrSetEx(0, "test", 0);
    RootDir root;
    const std::string path = dir_.Expand(c.path);
    EXPECT_EQ(root.Open(path), c.code == kOpens);
    EXPECT_EQ(QXCErrGet(), c.code);
    EXPECT_EQ(root.IsOpen(), c.code == kOpens);
    // The path comes back as it was given: "@/root/" keeps its slash and "@/link" is not resolved
    // to the directory behind it. A handle that never opened gives "".
    EXPECT_EQ(root.GetRootDir(), c.code == kOpens ? path : "");
    if (c.code != kOpens) {
        EXPECT_STREQ(QXCErrorGetFile(), "root_dir.cpp");
    }
}

// The s suffix on the NulByte row keeps what follows the NUL. A plain literal would end at
// "@/root", which opens.
const OpenCase kOpenCases[] = {
    {"Directory", "@/root", kOpens},
    {"TrailingSlash", "@/root/", kOpens},
    {"ThroughALink", "@/link", kOpens},
    {"Empty", "", QXC_ERR_INVALID_ARG},
    {"Relative", "root", QXC_ERR_INVALID_ARG},
    {"NulByte", "@/root\0/x"s, QXC_ERR_INVALID_ARG},
    {"Missing", "@/missing", QXC_ERR_NO_TOP_DIR},
    {"MissingOnTheWay", "@/missing/root", QXC_ERR_NO_TOP_DIR},
    {"File", "@/file", QXC_ERR_NOT_DIR},
};

INSTANTIATE_TEST_SUITE_P(Paths, OpenTable, testing::ValuesIn(kOpenCases), qrixtest::RowName());

TEST(RootDirHandle, NotOpenRefusesWork)
{
    RootDir root;
    EXPECT_FALSE(root.IsOpen());
    EXPECT_EQ(root.GetRootDir(), "");
    EXPECT_FALSE(root.MakeDirs("etc", FileAttrs{}));
    EXPECT_EQ(QXCErrGet(), QXC_ERR_INVALID_ARG);
    const RootDir copy = root;
    EXPECT_FALSE(copy.IsOpen());
}

TEST(RootDirHandle, FailedOpenKeepsTheDirectoryHeld)
{
    qrixtest::TempDir dir;
    RootDir root;
    ASSERT_TRUE(root.Open(dir.path()));
    // The failure must not cost the handle the directory it already holds, so the path stays the
    // old one and MakeDirs still works below it.
    EXPECT_FALSE(root.Open(dir / "missing"));
    EXPECT_TRUE(root.IsOpen());
    EXPECT_EQ(root.GetRootDir(), dir.path());
    EXPECT_TRUE(root.MakeDirs("still/works", FileAttrs{0, 0, 0755}));
}

// The count goes from before to +1 while three handles share "first", to +2 once root holds
// "second", back to +1 when root and another are gone, and to before when copy goes too.
TEST(RootDirHandle, CopiesShareOneDescriptorThatClosesWithTheLast)
{
    qrixtest::TempDir dir;
    ASSERT_EQ(mkdir((dir / "first").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "second").c_str(), 0755), 0);
    const int before = OpenDescriptors();
    {
        RootDir copy;
        {
            RootDir root;
            ASSERT_TRUE(root.Open(dir / "first"));
            copy = root;
            const RootDir another(root);
            EXPECT_EQ(OpenDescriptors(), before + 1);
            // Opening anew re-seats this handle only: the copies keep the directory they share.
            ASSERT_TRUE(root.Open(dir / "second"));
            EXPECT_EQ(another.GetRootDir(), dir / "first");
            EXPECT_EQ(OpenDescriptors(), before + 2);
        }
        EXPECT_EQ(OpenDescriptors(), before + 1);
        // A matching count alone would not show that the descriptor left is the right one; making
        // a directory through it and finding it below "first" does.
        EXPECT_TRUE(copy.MakeDirs("made", FileAttrs{0, 0, 0755}));
        struct stat st {};
        EXPECT_EQ(stat((dir / "first/made").c_str(), &st), 0);
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

// The root's own path is not looked at again: moving the root keeps the handle on it.
TEST(RootDirHandle, HoldsTheDirectoryNotThePath)
{
    qrixtest::TempDir dir;
    ASSERT_EQ(mkdir((dir / "root").c_str(), 0755), 0);
    RootDir root;
    ASSERT_TRUE(root.Open(dir / "root"));
    ASSERT_EQ(rename((dir / "root").c_str(), (dir / "moved").c_str()), 0);
    // A decoy under the old name: a handle that went by its path would make etc here, and both
    // stat checks below would fail.
    ASSERT_EQ(mkdir((dir / "root").c_str(), 0755), 0);
    EXPECT_TRUE(root.MakeDirs("etc", FileAttrs{0, 0, 0755}));
    struct stat st {};
    EXPECT_EQ(stat((dir / "moved/etc").c_str(), &st), 0);
    EXPECT_NE(stat((dir / "root/etc").c_str(), &st), 0);
    // The path is only the text given to Open, so it still names the old place although the handle
    // works in "moved".
    EXPECT_EQ(root.GetRootDir(), dir / "root");
}

struct FormCase {
    const char *name;
    std::string relDir;
    int code;
    const char *made; // below the root, the deepest directory made; "" for none
};

QRIXTEST_PRINT_BY_NAME(FormCase);

class MakeDirsForms : public testing::TestWithParam<FormCase> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir((dir_ / "root").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir_ / "root/etc").c_str(), 0755), 0);
        qrixtest::WriteFile(dir_ / "root/etc/file", "file");
        // From root/etc, "../../.." leads to the parent of dir_, outside the root. Held to the
        // root, each extra ".." stays there, so "etc/up/etc/b" must come out as etc/b.
        ASSERT_EQ(symlink("../../..", (dir_ / "root/etc/up").c_str()), 0);
        // The two links name each other, so following either one never reaches a directory.
        ASSERT_EQ(symlink("loop2", (dir_ / "root/loop1").c_str()), 0);
        ASSERT_EQ(symlink("loop1", (dir_ / "root/loop2").c_str()), 0);
        ASSERT_TRUE(root_.Open(dir_ / "root"));
    }

    qrixtest::TempDir dir_;
    RootDir root_;
};

TEST_P(MakeDirsForms, NamesTheSameEntryBelowTheRoot)
{
    const FormCase &c = GetParam();
    QXCErrSetEx(0, "test", 0);
    // Different uid and gid values reveal a swap of the two. 03750 adds setgid and sticky to 0750;
    // on Linux the mode given to mkdir does not set setgid, so the exact comparison below needs it
    // applied separately.
    const FileAttrs attrs{321, 654, 03750};
    EXPECT_EQ(root_.MakeDirs(c.relDir, attrs), c.code == 0);
    EXPECT_EQ(QXCErrGet(), c.code);
    if (c.code != 0) {
        EXPECT_STREQ(QXCErrorGetFile(), "root_dir.cpp");
        return;
    }
    // An existing directory has "" here, so the row checks only the result and makes no claim
    // about its owner or mode.
    if (*c.made == '\0')
        return;
    struct stat st {};
    // lstat, so that a link to a directory cannot pass for the directory itself.
    ASSERT_EQ(lstat((dir_ / "root/" + c.made).c_str(), &st), 0) << c.made;
    EXPECT_EQ(st.st_mode, S_IFDIR | 03750u);
    EXPECT_EQ(st.st_uid, 321u);
    EXPECT_EQ(st.st_gid, 654u);
}

// In "a/../../b" the first ".." returns to the root and the second stays there, which leaves b.
// Without the s suffix "etc\0a" would be plain "etc", a row that succeeds.
const FormCase kFormCases[] = {
    {"Plain", "etc/a", 0, "etc/a"},
    {"LeadingSlash", "/etc/a", 0, "etc/a"},
    {"LeadingDot", "./etc/a", 0, "etc/a"},
    {"TrailingSlash", "etc/a/", 0, "etc/a"},
    {"DotDotAboveTheRoot", "a/../../b", 0, "b"},
    {"LinkAboveTheRoot", "etc/up/etc/b", 0, "etc/b"},
    {"ExistingDirectory", "etc", 0, ""},
    {"FileInTheWay", "etc/file/a", QXC_ERR_NOT_DIR, ""},
    {"FileAtTheEnd", "etc/file", QXC_ERR_NOT_DIR, ""},
    {"LinkLoop", "loop1/a", QXC_ERR_BAD_PATH, ""},
    {"Empty", "", QXC_ERR_INVALID_ARG, ""},
    {"TheRootItself", "/./", QXC_ERR_INVALID_ARG, ""},
    {"NulByte", "etc\0a"s, QXC_ERR_INVALID_ARG, ""},
};

INSTANTIATE_TEST_SUITE_P(Paths, MakeDirsForms, testing::ValuesIn(kFormCases), qrixtest::RowName());

} // namespace
