// The in-root resolver, run through both routes (the kernel's openat2 and the walk) on one
// fixture tree: every row must give the same entry, or the same errno, on each.
#include "in_root.h"

#include <qrix/platform/core.h>

#include "case_table.h"
#include "protected_symlinks.h"
#include "skip_or_fail.h"
#include "syslog_capture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using QRIX::PkgUtils::FileAttrs;
using QRIX::PkgUtils::detail::InRootRoute;
using QRIX::PkgUtils::detail::LookupErrorCode;
using QRIX::PkgUtils::detail::MadeDir;
using QRIX::PkgUtils::detail::MakeDirsInRoot;
using QRIX::PkgUtils::detail::OpenChildDir;
using QRIX::PkgUtils::detail::OpenDirInRoot;
using QRIX::PkgUtils::detail::ParentAndName;
using QRIX::PkgUtils::detail::ResolveParent;
using QRIX::PkgUtils::detail::UniqueFd;

// The text goes into test names, so it must keep to letters, digits and underscores, which is what
// GoogleTest accepts there.
const char *RouteName(InRootRoute route)
{
    return route == InRootRoute::Kernel ? "Kernel" : "Walk";
}

// Compares device and inode, so two spellings of one directory count as equal. stat follows links
// in `path`, while fstat reports on whatever `fd` already holds, which works for an O_PATH
// descriptor too. If either call fails the answer is false, so an expected path that does not
// exist fails the test instead of matching by chance.
bool SameEntry(int fd, const std::string &path)
{
    struct stat byFd {};
    struct stat byPath {};
    return fstat(fd, &byFd) == 0 && stat(path.c_str(), &byPath) == 0 &&
           byFd.st_dev == byPath.st_dev && byFd.st_ino == byPath.st_ino;
}

// root/ holds etc/a, etc/file and these links: rel -> etc, abs -> /etc, etc/up -> ../..,
// etc/top -> /, out_rel -> ../../outside, out_abs -> <outside>, loop -> loop, dangling ->
// nowhere, tofile -> etc/file, and the chain c0 -> c1 -> ... -> c40 -> etc (c1 takes 40 links,
// c0 41). outside/ beside root holds etc/a too, so that an escape would find something.
class InRootTree {
public:
    // Builds the tree with EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return
    // from the function and cannot be used in a constructor. A failed step is therefore reported,
    // but the remaining steps still run.
    InRootTree()
    {
        // mkdir makes one level at a time, so each parent stands before its children in this list.
        for (const char *dir :
             {"root", "root/etc", "root/etc/a", "outside", "outside/etc", "outside/etc/a"})
            EXPECT_EQ(mkdir((dir_ / dir).c_str(), 0755), 0) << dir;
        qrixtest::WriteFile(dir_ / "root/etc/file", "file");
        const std::vector<std::pair<std::string, std::string>> links = {
            {"rel", "etc"},
            {"abs", "/etc"},
            {"etc/up", "../.."},
            {"etc/top", "/"},
            {"out_rel", "../../outside"},
            {"out_abs", dir_ / "outside"},
            {"loop", "loop"},
            {"dangling", "nowhere"},
            {"tofile", "etc/file"},
        };
        // Link texts are stored as given and not checked by symlink, so "loop" can name itself and
        // "dangling" can name nothing.
        for (const auto &[link, target] : links)
            EXPECT_EQ(symlink(target.c_str(), Root(link).c_str()), 0) << link;
        // Makes c0 to c39, each naming the next: i = 0 gives c0 -> c1 and i = 39 gives c39 -> c40.
        // The last one, c40 -> etc, is made after the loop. Starting at c1 the lookup follows c1
        // to c40, which is 40 links and the most that Linux allows in one lookup; c0 adds the one
        // too many.
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(symlink(("c" + std::to_string(i + 1)).c_str(),
                              Root("c" + std::to_string(i)).c_str()),
                      0);
        EXPECT_EQ(symlink("etc", Root("c40").c_str()), 0);
        // O_PATH is enough for a descriptor that serves as the starting point of lookups, and
        // O_DIRECTORY makes the open fail if the root is something else.
        rootFd_.Reset(open(Root("").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        EXPECT_TRUE(rootFd_);
    }

    int rootFd() const { return rootFd_.Get(); }
    std::string Root(const std::string &relative) const { return dir_ / ("root/" + relative); }
    std::string Outside() const { return dir_ / "outside"; }

private:
    // Declared before rootFd_ so that it is destroyed after it: the descriptor goes first, then
    // the directory it refers to.
    qrixtest::TempDir dir_;
    UniqueFd rootFd_;
};

// One tree for the lookup tables (none of them changes it), made on first use and removed with
// its temporary directory once the tests are done.
class TreeEnvironment : public testing::Environment {
public:
    // Builds the tree on the first call and hands out the same one afterwards. There is no lock,
    // so calls must come from one thread. A failure while building counts against whichever test
    // asked first.
    const InRootTree &Get()
    {
        if (!tree_)
            tree_ = std::make_unique<InRootTree>();
        return *tree_;
    }
    // GoogleTest calls this after the last test, so the tree goes while the framework is still
    // running and not during static destruction.
    void TearDown() override { tree_.reset(); }

private:
    std::unique_ptr<InRootTree> tree_;
};

// Registered during static initialisation, before the tests are run. GoogleTest takes ownership of
// the environment, so it must not be deleted here; the call returns the same pointer as its base
// type, hence the cast back.
TreeEnvironment *const kTreeEnvironment =
    static_cast<TreeEnvironment *>(testing::AddGlobalTestEnvironment(new TreeEnvironment));

const InRootTree &Tree()
{
    return kTreeEnvironment->Get();
}

// One row for either lookup table. An empty `entry` in a succeeding row means the root itself; in
// a failing row `entry` and `last` are not looked at.
struct LookupCase {
    const char *name;
    std::string path;
    int error;         // 0: succeeds
    std::string entry; // below the root: the directory reached (OpenDirInRoot) or the parent
    std::string last;  // ResolveParent: the name
};

QRIXTEST_PRINT_BY_NAME(LookupCase);

// Joins the route and the row's name, for example "Kernel_Plain" and "Walk_Plain". Names must be
// unique within a suite, so two rows of one table may not share a name.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<std::tuple<InRootRoute, Case>> &info)
{
    return std::string(RouteName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}

// PATH_MAX counts the terminating NUL, so a path of PATH_MAX characters is one too long. It must
// be defined above the tables: they copy it while they are initialised, and order within a file is
// top to bottom.
const std::string kLongPath(PATH_MAX, 'a');
// NAME_MAX does not count the NUL, so one character more is the shortest name that is refused.
const std::string kLongName(NAME_MAX + 1, 'n');

// ".." at the root stays there. In "etc/up/etc/up/etc" the link up -> ../.. climbs from etc to the
// root, its second ".." has no effect, and the same happens again before the final etc is reached.
// "out_rel/etc" is looked up as root/outside, which does not exist, hence ENOENT; success would
// mean the lookup had reached the real outside/etc. The `s` suffix on the NulByte row keeps the
// characters after the NUL, which a plain literal would lose.
const LookupCase kOpenDirCases[] = {
    {"Empty", "", 0, "", ""},
    {"Slash", "/", 0, "", ""},
    {"Plain", "etc/a", 0, "etc/a", ""},
    {"LeadingSlash", "/etc/a", 0, "etc/a", ""},
    {"LeadingDot", "./etc/a", 0, "etc/a", ""},
    {"TrailingSlash", "etc/a/", 0, "etc/a", ""},
    {"DoubledSlashes", "//etc//a//", 0, "etc/a", ""},
    {"DotDotAtRootStays", "../../etc/a", 0, "etc/a", ""},
    {"DotDotClimbsBack", "etc/a/../../etc/a/..", 0, "etc", ""},
    {"DotDotOnly", "..", 0, "", ""},
    {"RelativeLink", "rel/a", 0, "etc/a", ""},
    {"AbsoluteLinkFromRoot", "abs/a", 0, "etc/a", ""},
    {"LinkUpStopsAtRoot", "etc/up/etc/up/etc", 0, "etc", ""},
    {"LinkToSlash", "etc/top/etc/a", 0, "etc/a", ""},
    {"LastComponentLink", "rel", 0, "etc", ""},
    {"FortyLinks", "c1/a", 0, "etc/a", ""},
    {"RelativeEscapeStaysInside", "out_rel/etc", ENOENT, "", ""},
    {"AbsoluteEscapeStaysInside", "out_abs/etc", ENOENT, "", ""},
    {"FortyOneLinks", "c0", ELOOP, "", ""},
    {"Loop", "loop/a", ELOOP, "", ""},
    {"Dangling", "dangling", ENOENT, "", ""},
    {"Missing", "etc/missing", ENOENT, "", ""},
    {"FileLast", "etc/file", ENOTDIR, "", ""},
    {"FileOnTheWay", "etc/file/..", ENOTDIR, "", ""},
    {"LinkToFile", "tofile", ENOTDIR, "", ""},
    {"PathTooLong", kLongPath, ENAMETOOLONG, "", ""},
    {"NameTooLong", "etc/" + kLongName, ENAMETOOLONG, "", ""},
    {"NulByte", "etc\0a"s, EINVAL, "", ""},
};

class OpenDirTable : public testing::TestWithParam<std::tuple<InRootRoute, LookupCase>> {};

// Runs one row on one route. A failure must leave `out` empty as well as set the errno, so a
// caller cannot mistake it for a result.
TEST_P(OpenDirTable, ReachesTheEntryOrFailsWithTheErrno)
{
    const auto &[route, c] = GetParam();
    UniqueFd out;
    // Cleared so that a failure which sets no errno shows up as 0 and not as a value left by an
    // earlier call.
    errno = 0;
    const bool ok = OpenDirInRoot(Tree().rootFd(), c.path, out, route);
    if (c.error != 0) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(errno, c.error) << std::strerror(errno);
        EXPECT_FALSE(out);
        return;
    }
    ASSERT_TRUE(ok) << std::strerror(errno);
    EXPECT_TRUE(SameEntry(out.Get(), Tree().Root(c.entry)));
    // The result is a handle for further lookups and not for reading, and it must not leak into a
    // program started by exec. Both routes have to give the same flags.
    EXPECT_EQ(fcntl(out.Get(), F_GETFL) & O_PATH, O_PATH);
    EXPECT_EQ(fcntl(out.Get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// Combine pairs each row with each route, so a row added to the table is tested on both without
// further work.
INSTANTIATE_TEST_SUITE_P(Routes, OpenDirTable,
                         testing::Combine(testing::Values(InRootRoute::Kernel, InRootRoute::Walk),
                                          testing::ValuesIn(kOpenDirCases)),
                         CaseName<LookupCase>);

// The last component is not looked up, so "etc/new" succeeds although nothing is there, and
// "etc/up" gives the link's own name. Components before it are really looked up: "a/../../b" fails
// with ENOENT because the root holds no "a", where cancelling "a/.." as text would have succeeded.
// Paths that end in "." or "..", or have no component at all, leave no name to give back and are
// EINVAL. A trailing slash is dropped.
const LookupCase kParentCases[] = {
    {"Plain", "etc/a", 0, "etc", "a"},
    {"MissingLast", "etc/new", 0, "etc", "new"},
    {"AtRoot", "name", 0, "", "name"},
    {"LeadingSlash", "/etc/a", 0, "etc", "a"},
    {"LeadingDot", "./etc/a", 0, "etc", "a"},
    {"TrailingSlash", "etc/a/", 0, "etc", "a"},
    {"ClimbsOut", "a/../../b", ENOENT, "", ""},
    {"ClimbsBack", "etc/../../etc/a", 0, "etc", "a"},
    {"LastLinkNotFollowed", "etc/up", 0, "etc", "up"},
    {"LinkOnTheWay", "rel/x", 0, "etc", "x"},
    {"MissingOnTheWay", "missing/x", ENOENT, "", ""},
    {"FileOnTheWay", "etc/file/x", ENOTDIR, "", ""},
    {"LastDot", "etc/.", EINVAL, "", ""},
    {"LastDotDot", "etc/a/..", EINVAL, "", ""},
    {"Root", "/", EINVAL, "", ""},
    {"RootByDots", "./../.", EINVAL, "", ""},
    {"Empty", "", EINVAL, "", ""},
    {"NulByte", "etc/\0a"s, EINVAL, "", ""},
};

class ParentTable : public testing::TestWithParam<std::tuple<InRootRoute, LookupCase>> {};

// Checks both halves of the result: the directory by its identity, the name by its text.
TEST_P(ParentTable, GivesTheParentAndTheName)
{
    const auto &[route, c] = GetParam();
    ParentAndName out;
    // A marker that must survive a failed call, which shows that ResolveParent fills in the name
    // only on success.
    out.name = "unchanged";
    errno = 0;
    const bool ok = ResolveParent(Tree().rootFd(), c.path, out, route);
    if (c.error != 0) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(errno, c.error) << std::strerror(errno);
        EXPECT_EQ(out.name, "unchanged");
        return;
    }
    ASSERT_TRUE(ok) << std::strerror(errno);
    EXPECT_TRUE(SameEntry(out.dir.Get(), Tree().Root(c.entry)));
    EXPECT_EQ(out.name, c.last);
}

INSTANTIATE_TEST_SUITE_P(Routes, ParentTable,
                         testing::Combine(testing::Values(InRootRoute::Kernel, InRootRoute::Walk),
                                          testing::ValuesIn(kParentCases)),
                         CaseName<LookupCase>);

class ChildDir : public testing::TestWithParam<InRootRoute> {};

// OpenChildDir takes two descriptors: the root bounds the lookup and the second is where it
// starts. From etc, "up" -> ../.. climbs to the root and stops there; from the root, "abs" -> /etc
// begins again at the root and not at the system's own /etc. "out_rel" ends in ENOENT since no
// "outside" lies within the root.
TEST_P(ChildDir, FollowsLinksInsideTheRootOnly)
{
    const InRootTree &tree = Tree();
    UniqueFd etc;
    ASSERT_TRUE(OpenDirInRoot(tree.rootFd(), "etc", etc, GetParam()));
    UniqueFd out;
    ASSERT_TRUE(OpenChildDir(tree.rootFd(), etc.Get(), "a", out, GetParam()));
    EXPECT_TRUE(SameEntry(out.Get(), tree.Root("etc/a")));
    ASSERT_TRUE(OpenChildDir(tree.rootFd(), etc.Get(), "up", out, GetParam()));
    EXPECT_TRUE(SameEntry(out.Get(), tree.Root("")));
    ASSERT_TRUE(OpenChildDir(tree.rootFd(), tree.rootFd(), "abs", out, GetParam()));
    EXPECT_TRUE(SameEntry(out.Get(), tree.Root("etc")));
    EXPECT_FALSE(OpenChildDir(tree.rootFd(), tree.rootFd(), "out_rel", out, GetParam()));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(OpenChildDir(tree.rootFd(), etc.Get(), "file", out, GetParam()));
    EXPECT_EQ(errno, ENOTDIR);
    // The name must be a single real component. These strings, which could alter where the lookup
    // goes or cut it short, are EINVAL before anything else is considered, even though
    // OpenDirInRoot accepts some of them as paths.
    for (const std::string &bad : {""s, "."s, ".."s, "a/b"s, "a\0b"s}) {
        EXPECT_FALSE(OpenChildDir(tree.rootFd(), etc.Get(), bad, out, GetParam()));
        EXPECT_EQ(errno, EINVAL);
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, ChildDir, testing::Values(InRootRoute::Kernel, InRootRoute::Walk),
                         [](const auto &info) { return std::string(RouteName(info.param)); });

// procfs's magic links ("cwd", "root") lead anywhere: the kernel refuses them, the walk too.
TEST_P(ChildDir, MagicLinksAreRefused)
{
    // Here the process's own procfs directory plays the part of the root. /proc/self is itself a
    // link, which this plain open follows.
    const UniqueFd proc(open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(proc);
    // "cwd/tmp" puts the magic link in the middle of the path, so refusing one only as the last
    // component would not be enough.
    for (const char *magic : {"cwd", "root", "cwd/tmp"}) {
        UniqueFd out;
        EXPECT_FALSE(OpenDirInRoot(proc.Get(), magic, out, GetParam())) << magic;
        EXPECT_EQ(errno, ELOOP) << magic;
    }
}

// A directory moved out of the root while a caller holds it: a relative link in it that climbs
// with ".." must not climb on outside; the walk notices that the root is not above any more.
TEST(ChildDirMovedOut, LinkThatClimbsIsRefused)
{
    // The default route is used throughout. The first lookup, made before the move, shows that a
    // climbing link is allowed as long as it stays within the root: "../sub/target" goes up to
    // root and down again.
    qrixtest::TempDir dir;
    ASSERT_EQ(mkdir((dir / "root").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "root/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "root/sub/target").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "victim").c_str(), 0755), 0);
    ASSERT_EQ(symlink("../sub/target", (dir / "root/sub/back").c_str()), 0);
    ASSERT_EQ(symlink("../victim", (dir / "root/sub/climb").c_str()), 0);
    const UniqueFd root(open((dir / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd sub(open((dir / "root/sub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    UniqueFd out;
    ASSERT_TRUE(OpenChildDir(root.Get(), sub.Get(), "back", out));
    EXPECT_TRUE(SameEntry(out.Get(), dir / "root/sub/target"));

    // A rename does not disturb open descriptors, so `sub` now refers to the directory at its new
    // place beside root and victim.
    ASSERT_EQ(rename((dir / "root/sub").c_str(), (dir / "moved").c_str()), 0);
    // From the moved directory ".." is the temporary directory, where victim does exist, so
    // following the link would succeed and land outside the root.
    EXPECT_FALSE(OpenChildDir(root.Get(), sub.Get(), "climb", out));
    EXPECT_EQ(errno, EAGAIN);
    // "back" would find no "sub" out there and give ENOENT if the climb were made. EAGAIN shows
    // that the lookup stops at the ".." and not at the name after it.
    EXPECT_FALSE(OpenChildDir(root.Get(), sub.Get(), "back", out));
    EXPECT_EQ(errno, EAGAIN);
}

// fs.protected_symlinks, as the kernel applies it: only to the link that a lookup ends on (or the
// last component of such a link's text), never to one passed on the way. The root, root/etc and
// root/tmp are user 4000's, so that each link is a safe transition; root/tmp (sticky, writable by
// all) holds x -> /etc (user 65534's), mine -> /etc (root's), y -> x and
// w -> x/sub (root's); root/a -> tmp/x (root's); root/etc holds sub. Both routes must agree.
class ProtectedLinksTree : public testing::Test {
protected:
    // Changing owners needs root's privileges. The kernel's rule lets a link in a sticky,
    // world-writable directory be followed when its owner is the one following it or the
    // directory's owner. With root/tmp owned by 4000 and the tests run by root, x (65534) meets
    // neither condition, while mine, y and w are root's own.
    void SetUp() override
    {
        // Without the setting the kernel would follow every one of these links, and the rows that
        // expect EACCES could not hold.
        if (!setting_.IsHeld())
            QRIX_SKIP_OR_FAIL("fs.protected_symlinks cannot be set to 1");
        for (const char *name : {"root", "root/etc", "root/etc/sub", "root/tmp"})
            ASSERT_EQ(mkdir((dir_ / name).c_str(), 0755), 0) << name;
        for (const char *name : {"root", "root/etc", "root/tmp"})
            ASSERT_EQ(chown((dir_ / name).c_str(), 4000, 4000), 0) << name;
        // mkdir filters its mode through the umask, which usually takes away write access for
        // others, so the full mode is set by a separate chmod.
        ASSERT_EQ(chmod((dir_ / "root/tmp").c_str(), 01777), 0);
        for (const auto &[link, target] : {std::pair{"tmp/x", "/etc"},
                                           {"tmp/mine", "/etc"},
                                           {"tmp/y", "x"},
                                           {"tmp/w", "x/sub"},
                                           {"a", "tmp/x"}})
            ASSERT_EQ(symlink(target, (dir_ / "root/" + link).c_str()), 0) << link;
        // lchown changes the link itself. A plain chown would follow x, whose text is /etc, and
        // change the owner of the system's real /etc.
        ASSERT_EQ(lchown((dir_ / "root/tmp/x").c_str(), 65534, 65534), 0);
        rootFd_.Reset(open((dir_ / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(rootFd_);
    }

    std::string Root(const std::string &relative) const { return dir_ / ("root/" + relative); }

    // Declared first, so it is set up before the tree and destroyed after it and the descriptor.
    qrixtest::ProtectedSymlinksSetting setting_{1};
    qrixtest::TempDir dir_;
    UniqueFd rootFd_;
};

class ProtectedLinks : public ProtectedLinksTree,
                       public testing::WithParamInterface<std::tuple<InRootRoute, LookupCase>> {};

// A trailing slash does not make x a link on the way, but a following "." or ".." does. "tmp/y" is
// refused although y is root's own, because its text "x" ends the lookup on x. "a" -> tmp/x fails
// for the same reason, while in "a/sub" another component follows, so x is only passed through and
// the lookup reaches etc/sub.
const LookupCase kProtectedOpenDirCases[] = {
    {"LinkLast", "tmp/x", EACCES, "", ""},
    {"LinkLastTrailingSlash", "tmp/x/", EACCES, "", ""},
    {"LinkOnTheWay", "tmp/x/sub", 0, "etc/sub", ""},
    {"LinkBeforeDot", "tmp/x/.", 0, "etc", ""},
    {"LinkBeforeDotDot", "tmp/x/..", 0, "", ""},
    {"RootsOwnLinkLast", "tmp/mine", 0, "etc", ""},
    {"LastOfALastLinksText", "tmp/y", EACCES, "", ""},
    {"OnTheWayInALastLinksText", "tmp/w", 0, "etc/sub", ""},
    {"LastOfALastLinksTextFromElsewhere", "a", EACCES, "", ""},
    {"LastOfTheTextOfALinkOnTheWay", "a/sub", 0, "etc/sub", ""},
};

// Runs on a tree built anew for each row, since the fixture's SetUp makes it, and compares the
// directory reached by identity.
TEST_P(ProtectedLinks, OpenDirRefusesOnlyTheLinkItEndsOn)
{
    const auto &[route, c] = GetParam();
    UniqueFd out;
    errno = 0;
    const bool ok = OpenDirInRoot(rootFd_.Get(), c.path, out, route);
    if (c.error != 0) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(errno, c.error) << std::strerror(errno);
        return;
    }
    ASSERT_TRUE(ok) << std::strerror(errno);
    EXPECT_TRUE(SameEntry(out.Get(), Root(c.entry)));
}

INSTANTIATE_TEST_SUITE_P(Routes, ProtectedLinks,
                         testing::Combine(testing::Values(InRootRoute::Kernel, InRootRoute::Walk),
                                          testing::ValuesIn(kProtectedOpenDirCases)),
                         CaseName<LookupCase>);

class ProtectedLinksByRoute : public ProtectedLinksTree,
                              public testing::WithParamInterface<InRootRoute> {};

// The parent of an entry below the link is the link's own lookup; OpenChildDir follows the link
// it is given as a lookup ending on it; MakeDirs through it is refused with 0xBE00.
TEST_P(ProtectedLinksByRoute, ParentChildAndMakeDirsRefuseTheLink)
{
    const InRootRoute route = GetParam();
    ParentAndName parent;
    // The parent of "tmp/x/passwd" is tmp/x, a lookup that ends on the link, hence EACCES. For
    // "tmp/x/sub/passwd" the parent lookup goes on to sub, so x is only passed on the way and may
    // be followed.
    EXPECT_FALSE(ResolveParent(rootFd_.Get(), "tmp/x/passwd", parent, route));
    EXPECT_EQ(errno, EACCES);
    ASSERT_TRUE(ResolveParent(rootFd_.Get(), "tmp/x/sub/passwd", parent, route));
    EXPECT_TRUE(SameEntry(parent.dir.Get(), Root("etc/sub")));

    UniqueFd tmp;
    ASSERT_TRUE(OpenDirInRoot(rootFd_.Get(), "tmp", tmp, route));
    UniqueFd out;
    EXPECT_FALSE(OpenChildDir(rootFd_.Get(), tmp.Get(), "x", out, route));
    EXPECT_EQ(errno, EACCES);
    // y may be followed, being root's own, but its text ends on x. The text of w, "x/sub", goes
    // past x and is allowed.
    EXPECT_FALSE(OpenChildDir(rootFd_.Get(), tmp.Get(), "y", out, route));
    EXPECT_EQ(errno, EACCES);
    ASSERT_TRUE(OpenChildDir(rootFd_.Get(), tmp.Get(), "w", out, route));
    EXPECT_TRUE(SameEntry(out.Get(), Root("etc/sub")));
    ASSERT_TRUE(OpenChildDir(rootFd_.Get(), tmp.Get(), "mine", out, route));
    EXPECT_TRUE(SameEntry(out.Get(), Root("etc")));

    // The error code is set to 0 first, so that the code read after the call is known to come from
    // it.
    QXCErrSetEx(0, "test", 0);
    std::vector<MadeDir> created;
    EXPECT_FALSE(MakeDirsInRoot(rootFd_.Get(), "tmp/x/new", FileAttrs{}, &created, route));
    EXPECT_EQ(QXCErrGet(), QXC_ERR_BAD_PATH);
    EXPECT_TRUE(created.empty());
    // x leads to etc inside the root, so etc/new is where the directory would have appeared had
    // the link been followed.
    struct stat st {};
    EXPECT_NE(lstat(Root("etc/new").c_str(), &st), 0);
}

INSTANTIATE_TEST_SUITE_P(Routes, ProtectedLinksByRoute,
                         testing::Values(InRootRoute::Kernel, InRootRoute::Walk),
                         [](const auto &info) { return std::string(RouteName(info.param)); });

// Every entry below a directory, links not followed: path -> (inode, mode, owner, group).
using Snapshot = std::map<std::string, std::tuple<ino_t, mode_t, uid_t, gid_t>>;

// The iterator does not descend into linked directories, and lstat describes a link itself. Keys
// lose `top` and the slash after it, so "/t/root/etc" under "/t" becomes "root/etc"; `top` must
// therefore not end in a slash. Times are left out on purpose of the comparison: making a
// directory changes those of its parent.
Snapshot TakeSnapshot(const std::string &top)
{
    Snapshot snapshot;
    for (const auto &entry : fs::recursive_directory_iterator(top)) {
        struct stat st {};
        EXPECT_EQ(lstat(entry.path().c_str(), &st), 0);
        snapshot[entry.path().string().substr(top.size() + 1)] = {st.st_ino, st.st_mode, st.st_uid,
                                                                  st.st_gid};
    }
    return snapshot;
}

// Equals the value the error code is set to before each call, so one comparison serves both for
// success and for failure.
constexpr int kMade = 0;

// `made` names the places where directories appear once links are resolved, which may differ from
// the spelling in `path`.
struct MakeDirsCase {
    const char *name;
    std::string path;
    int code;                      // kMade or the error code
    std::vector<std::string> made; // below the root, outermost first
};

QRIXTEST_PRINT_BY_NAME(MakeDirsCase);

// "abs/a/b" makes etc/a and etc/a/b, since abs -> /etc is taken from the root. "x/y/.." makes both
// x and x/y although the path ends on x. A link that leads nowhere is in the way: "out" resolves
// to root/outside, which is missing, and no directory is made at its target. The real outside/x
// exists, so an escape would show as a success. A path that names just the root has nothing to
// make and is an invalid argument.
const MakeDirsCase kMakeDirsCases[] = {
    {"Plain", "etc/a", kMade, {"etc/a"}},
    {"LeadingSlash", "/etc/a", kMade, {"etc/a"}},
    {"LeadingDot", "./etc/a", kMade, {"etc/a"}},
    {"TrailingSlash", "etc/a/", kMade, {"etc/a"}},
    // Out of root's etc: ".." from a directory made here (user 1234's) into root's is refused.
    {"DotDotStaysAtRoot", "etc/../../b", kMade, {"b"}},
    {"EndsWithDotDot", "x/y/..", kMade, {"x", "x/y"}},
    {"Deep", "x/y/z", kMade, {"x", "x/y", "x/y/z"}},
    {"ExistingUnchanged", "etc", kMade, {}},
    {"ThroughRelativeLink", "lnk/a", kMade, {"etc/a"}},
    {"ThroughAbsoluteLink", "abs/a/b", kMade, {"etc/a", "etc/a/b"}},
    {"LastLinkToDir", "lnk", kMade, {}},
    {"EscapingLinkIsInTheWay", "out/x", QXC_ERR_NOT_DIR, {}},
    {"DanglingLinkIsInTheWay", "dangling/x", QXC_ERR_NOT_DIR, {}},
    {"DanglingLinkLast", "dangling", QXC_ERR_NOT_DIR, {}},
    {"FileOnTheWay", "file/x", QXC_ERR_NOT_DIR, {}},
    {"FileLast", "file", QXC_ERR_NOT_DIR, {}},
    {"LinkToFileOnTheWay", "tofile/x", QXC_ERR_NOT_DIR, {}},
    {"LinkLoop", "loop/x", QXC_ERR_BAD_PATH, {}},
    {"Empty", "", QXC_ERR_INVALID_ARG, {}},
    {"Root", "/", QXC_ERR_INVALID_ARG, {}},
    {"RootByDots", "./..", QXC_ERR_INVALID_ARG, {}},
    {"NulByte", "x\0y"s, QXC_ERR_INVALID_ARG, {}},
};

// root/ holds etc (0755), file, and lnk -> etc, abs -> /etc, out -> ../../outside, dangling ->
// nowhere, tofile -> file, loop -> loop; outside/ lies beside it.
class MakeDirsTable : public testing::TestWithParam<std::tuple<InRootRoute, MakeDirsCase>> {
protected:
    // Each test gets its own tree, unlike the lookup tables that share Tree(), because the calls
    // here change it.
    void SetUp() override
    {
        for (const char *name : {"root", "root/etc", "outside", "outside/x"})
            ASSERT_EQ(mkdir((dir_ / name).c_str(), 0755), 0);
        qrixtest::WriteFile(dir_ / "root/file", "file");
        for (const auto &[link, target] : {std::pair{"lnk", "etc"},
                                           {"abs", "/etc"},
                                           {"out", "../../outside"},
                                           {"dangling", "nowhere"},
                                           {"tofile", "file"},
                                           {"loop", "loop"}})
            ASSERT_EQ(symlink(target, (dir_ / "root/" + link).c_str()), 0);
        rootFd_.Reset(open((dir_ / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(rootFd_);
    }

    qrixtest::TempDir dir_;
    UniqueFd rootFd_;
};

TEST_P(MakeDirsTable, CreatesWhatIsMissingWithItsAttributes)
{
    const auto &[route, c] = GetParam();
    // Owner and group differ so that swapping them would be noticed, and 02750 includes the setgid
    // bit so that losing a special bit would be too.
    const FileAttrs attrs{1234, 2345, 02750};
    // Taken from the temporary directory and not from root, so that changes in outside/ are caught
    // as well.
    const Snapshot before = TakeSnapshot(dir_.path());
    QXCErrSetEx(0, "test", 0);
    std::vector<MadeDir> created;
    const bool ok = MakeDirsInRoot(rootFd_.Get(), c.path, attrs, &created, route);
    EXPECT_EQ(ok, c.code == kMade);
    EXPECT_EQ(QXCErrGet(), c.code);
    if (!ok) {
        EXPECT_STREQ(QXCErrorGetFile(), "in_root.cpp");
    }

    // Each expected directory is checked and then taken out of the new snapshot; what is left must
    // equal the old one. An extra entry, a missing one, or an existing one with a new inode, mode
    // or owner all make the comparison fail.
    Snapshot after = TakeSnapshot(dir_.path());
    for (const std::string &made : c.made) {
        const auto found = after.find("root/" + made);
        ASSERT_NE(found, after.end()) << made;
        const auto &[ino, mode, uid, gid] = found->second;
        EXPECT_EQ(mode, S_IFDIR | 02750) << made;
        EXPECT_EQ(uid, 1234u) << made;
        EXPECT_EQ(gid, 2345u) << made;
        after.erase(found);
    }
    EXPECT_EQ(after, before) << "something besides the listed directories changed";
    EXPECT_EQ(created.size(), c.made.size());
}

INSTANTIATE_TEST_SUITE_P(Routes, MakeDirsTable,
                         testing::Combine(testing::Values(InRootRoute::Kernel, InRootRoute::Walk),
                                          testing::ValuesIn(kMakeDirsCases)),
                         CaseName<MakeDirsCase>);

// Each directory made is listed by the prefix of the path it was made under, its name there and
// its identity, outermost first.
TEST(MakeDirsCreated, ListsPrefixesOfThePathOutermostFirst)
{
    qrixtest::TempDir dir;
    ASSERT_EQ(mkdir((dir / "root").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "root/a").c_str(), 0755), 0);
    const UniqueFd root(open((dir / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::vector<MadeDir> created;
    // "a" exists and is not listed. Below it b is made under "/a//b" and c under "/a//b/./c": the
    // prefixes keep the caller's doubled slash and dot, while the final slash is not part of any.
    ASSERT_TRUE(MakeDirsInRoot(root.Get(), "/a//b/./c/", FileAttrs{}, &created));
    ASSERT_EQ(created.size(), 2u);
    const std::pair<const char *, const char *> expected[] = {{"/a//b", "b"}, {"/a//b/./c", "c"}};
    for (size_t i = 0; i < created.size(); ++i) {
        EXPECT_EQ(created[i].relPath, expected[i].first);
        EXPECT_EQ(created[i].name, expected[i].second);
        struct stat st {};
        // relPath begins with the slash of the path given, so it is appended to root without
        // another one.
        ASSERT_EQ(lstat((dir / "root" + created[i].relPath).c_str(), &st), 0);
        EXPECT_TRUE(created[i].adopted);
        EXPECT_EQ(created[i].id.dev, st.st_dev);
        EXPECT_EQ(created[i].id.ino, st.st_ino);
    }
}

// When set, the mkdirat that makes `name` is followed at once by the directory made being moved
// to `away`, and another directory put under its name.
struct ReplaceAtMkdir {
    // Empty switches the replacement off. It is compared with the whole path given to mkdirat, so
    // it matches a directory made by its bare name relative to its parent's descriptor.
    std::string name;
    std::string made;
    std::string away;
};

// Global because the replaced mkdirat has the library function's signature and no other way to be
// told what to do.
ReplaceAtMkdir replaceAtMkdir;

} // namespace

// Stands outside the unnamed namespace so that calls from other source files can reach it. It
// makes the system call directly, since calling mkdirat by name would come back here.
QRIX_INTERPOSE int mkdirat(int dirFd, const char *path, mode_t mode)
{
    const int result = static_cast<int>(syscall(SYS_mkdirat, dirFd, path, mode));
    if (result == 0 && !replaceAtMkdir.name.empty() && replaceAtMkdir.name == path) {
        // Cleared before the replacement is done, so it happens once and later calls act as the
        // plain system call.
        replaceAtMkdir.name.clear();
        // rename and mkdir may change errno; restoring it lets the caller see what the system call
        // alone would have left.
        const int saved = errno;
        EXPECT_EQ(rename(replaceAtMkdir.made.c_str(), replaceAtMkdir.away.c_str()), 0);
        EXPECT_EQ(mkdir(replaceAtMkdir.made.c_str(), 0755), 0);
        errno = saved;
    }
    return result;
}

namespace {

// A directory replaced before MakeDirs could open it is listed all the same, but unadopted: its
// identity is not known, and the directory found under its name is not taken for it.
TEST(MakeDirsCreated, ReplacedDirectoryIsListedUnadopted)
{
    qrixtest::TempDir dir;
    ASSERT_EQ(mkdir((dir / "root").c_str(), 0755), 0);
    const UniqueFd root(open((dir / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Making "a" does not match and goes through normally. Once "b" is made it is moved to
    // root/moved and a fresh b takes its place, before MakeDirsInRoot gets the result of its
    // mkdirat.
    replaceAtMkdir = {"b", dir / "root/a/b", dir / "root/moved"};
    std::vector<MadeDir> created;
    QXCErrSetEx(0, "test", 0);
    EXPECT_FALSE(MakeDirsInRoot(root.Get(), "a/b/c", FileAttrs{}, &created));
    EXPECT_EQ(QXCErrGet(), QXC_ERR_RACE);
    // a and b were made, while c was not, as the call stops at the replaced b. Here b is listed by
    // path and name with `adopted` false, so a caller can tell that its identity must not be
    // relied on.
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[0].relPath, "a");
    EXPECT_TRUE(created[0].adopted);
    EXPECT_EQ(created[1].relPath, "a/b");
    EXPECT_EQ(created[1].name, "b");
    EXPECT_FALSE(created[1].adopted);
    struct stat found {};
    ASSERT_EQ(lstat((dir / "root/a/b").c_str(), &found), 0);
    // 0755 is the mode the replaced mkdirat gave to the new b; had the call gone on to set
    // attributes on what it found there, this could differ.
    EXPECT_EQ(found.st_mode, S_IFDIR | 0755u) << "the directory found was changed";
}

// ELOOP, EACCES and ENAMETOOLONG share one code, so that a refused link and a link loop look alike
// to the caller. A dangling link met by MakeDirsInRoot is reported there as QXC_ERR_NOT_DIR, not
// as the QXC_ERR_NOT_FOUND that ENOENT gives here.
TEST(LookupErrorCode, MapsTheErrnoOfALookup)
{
    EXPECT_EQ(LookupErrorCode(ENOENT), QXC_ERR_NOT_FOUND);
    EXPECT_EQ(LookupErrorCode(ENOTDIR), QXC_ERR_NOT_DIR);
    EXPECT_EQ(LookupErrorCode(EAGAIN), QXC_ERR_RACE);
    EXPECT_EQ(LookupErrorCode(EINVAL), QXC_ERR_INVALID_ARG);
    EXPECT_EQ(LookupErrorCode(ELOOP), QXC_ERR_BAD_PATH);
    EXPECT_EQ(LookupErrorCode(EACCES), QXC_ERR_BAD_PATH);
    EXPECT_EQ(LookupErrorCode(ENAMETOOLONG), QXC_ERR_BAD_PATH);
}

} // namespace
