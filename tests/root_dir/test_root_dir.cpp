// RootDir from outside: opening, the handle's sharing, and MakeDirs with the path forms and codes
// that callers see.
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/root_dir.h>
#include <qrix/platform/core.h>

#include "acl_support.h"
#include "case_table.h"
#include "error_code.h"
#include "skip_or_fail.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using namespace std::string_literals;
using QRIX::PkgUtils::FileAttrs;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::RootDir;

// The expected code of a successful open. It works as an error code too, because the test clears
// the state to 0 beforehand and a successful Open must leave it so.
constexpr int kOpens = 0;

// The count includes the entries "." and ".." and the descriptor that opendir itself holds. These
// are the same on every call, so the difference between two counts is meaningful, not a count by
// itself.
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
        // The relative target is resolved from the link's own directory, so the link leads to the
        // root made above.
        ASSERT_EQ(symlink("root", (dir_ / "link").c_str()), 0);
    }

    qrixtest::TempDir dir_;
};

TEST_P(OpenTable, OpensAnExistingDirectoryByAbsolutePath)
{
    const OpenCase &c = GetParam();
    // Clears the state, so that a code left by an earlier test cannot be taken for this call's
    // result.
    QXCErrSetEx(0, "test", 0);
    RootDir root;
    // The table is built before the fixture's directory exists, so its rows carry "@" and the real
    // path is filled in here.
    const std::string path = dir_.Expand(c.path);
    EXPECT_EQ(root.Open(path), c.code == kOpens);
    EXPECT_EQ(QXCErrGet(), c.code);
    EXPECT_EQ(root.IsOpen(), c.code == kOpens);
    // The path is returned as it was given: the trailing slash stays and a link is not resolved.
    // After a failed first open it is empty.
    EXPECT_EQ(root.GetRootDir(), c.code == kOpens ? path : "");
    if (c.code != kOpens) {
        EXPECT_STREQ(QXCErrorGetFile(), "root_dir.cpp");
    }
}

// The NulByte row needs the s suffix, which keeps the bytes after the zero. Read as a C string the
// path would end at "@/root", an existing directory, and would open. A missing root and a missing
// parent give the same code, while a file in the root's place has its own.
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
    // Copying a handle that holds nothing is allowed and gives another one that is not open.
    const RootDir copy = root;
    EXPECT_FALSE(copy.IsOpen());
}

TEST(RootDirHandle, FailedOpenKeepsTheDirectoryHeld)
{
    qrixtest::TempDir dir;
    RootDir root;
    ASSERT_TRUE(root.Open(dir.path()));
    // A failed Open must not release what the handle already holds: path, open state and a working
    // MakeDirs are all checked afterwards.
    EXPECT_FALSE(root.Open(dir / "missing"));
    EXPECT_TRUE(root.IsOpen());
    EXPECT_EQ(root.GetRootDir(), dir.path());
    EXPECT_TRUE(root.MakeDirs("still/works", FileAttrs{0, 0, 0755}));
}

TEST(RootDirHandle, CopiesShareOneDescriptorThatClosesWithTheLast)
{
    qrixtest::TempDir dir;
    ASSERT_EQ(mkdir((dir / "first").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "second").c_str(), 0755), 0);
    // The baseline for the counts below, taken before a handle is opened.
    const int before = OpenDescriptors();
    {
        RootDir copy;
        {
            RootDir root;
            ASSERT_TRUE(root.Open(dir / "first"));
            copy = root;
            const RootDir another(root);
            // Three handles refer to "first" here, yet one descriptor more is open than before.
            EXPECT_EQ(OpenDescriptors(), before + 1);
            // Opening anew re-seats this handle only: the copies keep the directory they share.
            ASSERT_TRUE(root.Open(dir / "second"));
            EXPECT_EQ(another.GetRootDir(), dir / "first");
            // One descriptor is for "second", held by root, and one for "first", shared by copy
            // and another.
            EXPECT_EQ(OpenDescriptors(), before + 2);
        }
        // The end of the inner block destroys root and another. That closes "second", while copy
        // alone keeps "first" open.
        EXPECT_EQ(OpenDescriptors(), before + 1);
        // The descriptor must still be usable, not merely open, after the handle it was copied
        // from is gone.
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
    // A new directory takes the old path. If the handle looked the path up again, it would make
    // etc in here.
    ASSERT_EQ(mkdir((dir / "root").c_str(), 0755), 0);
    EXPECT_TRUE(root.MakeDirs("etc", FileAttrs{0, 0, 0755}));
    struct stat st {};
    EXPECT_EQ(stat((dir / "moved/etc").c_str(), &st), 0);
    EXPECT_NE(stat((dir / "root/etc").c_str(), &st), 0);
    // The reported path is the one given to Open, even though the directory held now has another
    // name.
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
        // Seen from the host, this link climbs from root/etc through root and the fixture's
        // directory to its parent. Resolved inside the root it cannot climb past the root, so
        // "etc/up/etc/b" must name etc/b.
        ASSERT_EQ(symlink("../../..", (dir_ / "root/etc/up").c_str()), 0);
        // The two links point at each other, so a lookup through either never reaches a directory.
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
    // Owner, group and mode are unlikely defaults, so finding them on the directory shows that
    // they came from here. 03750 includes the set-group-ID and sticky bits, which must survive as
    // well.
    const FileAttrs attrs{321, 654, 03750};
    EXPECT_EQ(root_.MakeDirs(c.relDir, attrs), c.code == 0);
    EXPECT_EQ(QXCErrGet(), c.code);
    if (c.code != 0) {
        EXPECT_STREQ(QXCErrorGetFile(), "root_dir.cpp");
        return;
    }
    // The row with an existing directory makes nothing new, so there are no attributes to compare.
    if (*c.made == '\0')
        return;
    struct stat st {};
    ASSERT_EQ(lstat((dir_ / "root/" + c.made).c_str(), &st), 0) << c.made;
    EXPECT_EQ(st.st_mode, S_IFDIR | 03750u);
    EXPECT_EQ(st.st_uid, 321u);
    EXPECT_EQ(st.st_gid, 654u);
}

const FormCase kFormCases[] = {
    {"Plain", "etc/a", 0, "etc/a"},
    {"LeadingSlash", "/etc/a", 0, "etc/a"},
    {"LeadingDot", "./etc/a", 0, "etc/a"},
    {"TrailingSlash", "etc/a/", 0, "etc/a"},
    {"DotDotAboveTheRoot", "etc/../../b", 0, "b"},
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

// A mode is permission bits only: anything above 07777 is refused before a directory is made.
struct ModeCase {
    const char *name;
    // Wide enough for bits far above the permission bits, such as 0x80000000 in the last row.
    unsigned int mode;
    int code;
};

QRIXTEST_PRINT_BY_NAME(ModeCase);

class MakeDirsModes : public testing::TestWithParam<ModeCase> {};

TEST_P(MakeDirsModes, OnlyPermissionBitsAreAccepted)
{
    const ModeCase &c = GetParam();
    qrixtest::TempDir dir;
    RootDir root;
    ASSERT_TRUE(root.Open(dir.path()));
    QXCErrSetEx(0, "test", 0);
    EXPECT_EQ(root.MakeDirs("a/b", FileAttrs{0, 0, c.mode}), c.code == 0);
    EXPECT_EQ(qrixtest::Hex(QXCErrGet()), qrixtest::Hex(c.code));
    struct stat st {};
    if (c.code != 0) {
        EXPECT_STREQ(QXCErrorGetFile(), "root_dir.cpp");
        // Not even the first part of "a/b" may exist, so the mode has to be checked before any
        // directory is made.
        EXPECT_NE(lstat((dir / "a").c_str(), &st), 0) << "a directory was made";
        // A transaction must apply the same limit when the directories are added, without waiting
        // for a commit.
        InstallTransaction transaction(root);
        EXPECT_FALSE(transaction.AddDirs("a/b", FileAttrs{0, 0, c.mode}));
        EXPECT_EQ(qrixtest::Hex(QXCErrGet()), qrixtest::Hex(c.code));
        EXPECT_NE(lstat((dir / "a").c_str(), &st), 0) << "a directory was made";
        return;
    }
    ASSERT_EQ(lstat((dir / "a/b").c_str(), &st), 0);
    // The exact mode is required even for 07777. A plain mkdir would lose the bits set in the
    // process's umask.
    EXPECT_EQ(st.st_mode, S_IFDIR | c.mode);
}

// The rows sit on both sides of the limit: 07777 is the highest mode accepted and 010000 the next
// bit. 040755 is refused although its type bit does say directory, since the mode must carry
// permissions alone.
const ModeCase kModeCases[] = {
    {"AllPermissionBits", 07777, 0},
    {"NoPermissionBit", 0, 0},
    {"NextBitAbove", 010000, QXC_ERR_INVALID_ARG},
    {"DirectoryType", 040755, QXC_ERR_INVALID_ARG},
    {"EveryTypeBit", 0170777, QXC_ERR_INVALID_ARG},
    {"HighBit", 0x80000000u | 0755, QXC_ERR_INVALID_ARG},
};

INSTANTIATE_TEST_SUITE_P(Modes, MakeDirsModes, testing::ValuesIn(kModeCases), qrixtest::RowName());

// Directories made below one whose default ACL grants user 65534 everything carry no ACL of
// their own: their mode 0750 (root's) is all there is, and 65534 can neither list nor enter
// them. Skipped where the filesystem has no ACLs.
constexpr uid_t kAclUser = 65534;
using qrixtest::kAccessAclName;
using qrixtest::kDefaultAclName;

bool HasXattr(const std::string &path, const char *name)
{
    // With size 0 the call reports the attribute's length without copying it. Only ENODATA counts
    // as absent; another error counts as present, so the checks that expect no ACL fail instead of
    // passing unnoticed.
    return lgetxattr(path.c_str(), name, nullptr, 0) >= 0 || errno != ENODATA;
}

// Whether user 65534 can list `path`, or make it its working directory, tried in a child
// process with its IDs.
bool UserCanListOrEnter(const std::string &path)
{
    // A child does the trial because giving up root's IDs cannot be undone and would affect the
    // tests that follow.
    const pid_t child = fork();
    if (child == 0) {
        // The order matters: groups and group IDs go first, since changing them needs the
        // privilege that setresuid gives up. Status 2 marks a failed switch, to keep it apart from
        // the answers 0 for yes and 1 for no. _exit leaves without running the exit handlers
        // inherited from the test process.
        if (setgroups(0, nullptr) != 0 || setresgid(kAclUser, kAclUser, kAclUser) != 0 ||
            setresuid(kAclUser, kAclUser, kAclUser) != 0)
            _exit(2);
        // Opening the directory needs read permission and entering it needs execute permission.
        // Either one is enough for yes.
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
        _exit(fd >= 0 || chdir(path.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "cannot become user 65534";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct AclCase {
    const char *name;
    // A plain function pointer suffices because the lambdas in the table capture nothing.
    bool (*make)(RootDir &root, const std::string &relDir, const FileAttrs &attrs);
};

QRIXTEST_PRINT_BY_NAME(AclCase);

const AclCase kAclCases[] = {
    {"MakeDirs", [](RootDir &root, const std::string &relDir,
                    const FileAttrs &attrs) { return root.MakeDirs(relDir, attrs); }},
    {"AddDirs",
     [](RootDir &root, const std::string &relDir, const FileAttrs &attrs) {
         InstallTransaction transaction(root);
         // Commit runs only if AddDirs succeeded, and the row counts as successful only if both
         // did.
         return transaction.AddDirs(relDir, attrs) && transaction.Commit();
     }},
};

class MadeDirsAcl : public testing::TestWithParam<AclCase> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
        ASSERT_EQ(mkdir(shared_.c_str(), 0755), 0);
        const std::string acl = qrixtest::AclGranting(kAclUser);
        if (setxattr(shared_.c_str(), kDefaultAclName, acl.data(), acl.size(), 0) != 0) {
            if (errno == EOPNOTSUPP)
                QRIX_SKIP_OR_FAIL("the filesystem of " + dir_.path() + " has no ACLs");
            FAIL() << "setxattr: " << std::strerror(errno);
        }
        ASSERT_TRUE(root_.Open(dir_.path()));
    }

    qrixtest::TempDir dir_;
    // Initialised from dir_, so it must stay declared after it.
    const std::string shared_ = dir_ / "shared";
    RootDir root_;
};

TEST_P(MadeDirsAcl, MadeDirectoriesCarryOnlyTheirMode)
{
    // What the default ACL gives a directory made by hand: 65534 may enter it.
    ASSERT_EQ(mkdir((shared_ + "/by-hand").c_str(), 0750), 0);
    // This control shows that the default ACL is in force and that the user can reach this far.
    // Without it, the refusals below could have another cause.
    ASSERT_TRUE(UserCanListOrEnter(shared_ + "/by-hand"));

    ASSERT_TRUE(GetParam().make(root_, "shared/d/e/f", FileAttrs{0, 0, 0750}));
    // Each level is checked: d would inherit from shared, and the deeper ones from the directory
    // above them if that had kept a default ACL.
    for (const char *made : {"d", "d/e", "d/e/f"}) {
        const std::string path = shared_ + "/" + made;
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_mode, S_IFDIR | 0750u) << made;
        // The mode alone does not settle it: with an access ACL, the group bits in st_mode show
        // the ACL's mask. The attributes are therefore looked up, and access is tried as well.
        EXPECT_FALSE(HasXattr(path, kAccessAclName)) << made << " carries an access ACL";
        EXPECT_FALSE(HasXattr(path, kDefaultAclName)) << made << " carries a default ACL";
        EXPECT_FALSE(UserCanListOrEnter(path)) << made;
    }
}

INSTANTIATE_TEST_SUITE_P(Makers, MadeDirsAcl, testing::ValuesIn(kAclCases), qrixtest::RowName());

} // namespace
