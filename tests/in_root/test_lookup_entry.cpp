// LookupEntry: the handle of a path's last component on both routes, and the trust rule's
// verdicts with the place where the walk stopped.
#include "in_root.h"

#include "case_table.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace {

using QRIX::PkgUtils::detail::EntryOpen;
using QRIX::PkgUtils::detail::InRootRoute;
using QRIX::PkgUtils::detail::LookupEntry;
using QRIX::PkgUtils::detail::LookupFault;
using QRIX::PkgUtils::detail::LookupHandle;
using QRIX::PkgUtils::detail::LookupPolicy;
using QRIX::PkgUtils::detail::UniqueFd;
using Kind = LookupFault::Kind;
using Verdict = LookupFault::Verdict;

// Differs from the owner 0 that Dir and Link give by default, so what it owns is judged as another
// user's.
constexpr uid_t kNobody = 65534;

// root/ holds etc/file ("text"), etc/link -> file, rel -> etc; group/ (0775), open/ (0777),
// nobody/ (uid 65534), sticky/ (01777) with file and lib -> ../etc owned by uid 65534.
class LookupTree : public testing::Test {
protected:
    // "etc" must come first, because Dir makes the root along with it, and the directories must
    // exist before the files and links in them. Giving entries away to another owner needs root's
    // privileges.
    void SetUp() override
    {
        Dir("etc", 0755);
        Dir("group", 0775);
        Dir("open", 0777);
        Dir("nobody", 0755, kNobody);
        Dir("sticky", 01777);
        for (const char *file : {"etc/file", "group/file", "nobody/file", "sticky/file"})
            qrixtest::WriteFile(Path(file), "text");
        Link("file", "etc/link");
        Link("etc", "rel");
        Link("../etc", "sticky/lib", kNobody);
        root_.Reset(open(Path("").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(root_);
    }

    std::string Path(const std::string &relative) const { return dir_ / ("root/" + relative); }

    // True when `fd` is the entry `relative` below the root, not followed.
    bool Is(int fd, const std::string &relative) const
    {
        // lstat is used for the path so that "etc/link" means the link and not the file it leads
        // to.
        struct stat byFd {};
        struct stat byPath {};
        return fstat(fd, &byFd) == 0 && lstat(Path(relative).c_str(), &byPath) == 0 &&
               byFd.st_dev == byPath.st_dev && byFd.st_ino == byPath.st_ino;
    }

    qrixtest::TempDir dir_;
    UniqueFd root_;

private:
    // A failed ASSERT in here ends just this helper. SetUp carries on with its next step, though
    // the test is already marked as failed.
    void Dir(const std::string &relative, mode_t mode, uid_t uid = 0)
    {
        if (relative == "etc") {
            ASSERT_EQ(mkdir(Path("").c_str(), 0755), 0);
        }
        ASSERT_EQ(mkdir(Path(relative).c_str(), mode), 0);
        // mkdir's mode is reduced by the umask: with 022, 0777 would become 0755 and the directory
        // would no longer be writable by others. chmod sets the exact mode that the trust rows
        // depend on.
        ASSERT_EQ(chmod(Path(relative).c_str(), mode), 0);
        ASSERT_EQ(lchown(Path(relative).c_str(), uid, 0), 0);
    }
    void Link(const std::string &target, const std::string &relative, uid_t uid = 0)
    {
        ASSERT_EQ(symlink(target.c_str(), Path(relative).c_str()), 0);
        // Changes the owner of the link itself and leaves its target alone.
        ASSERT_EQ(lchown(Path(relative).c_str(), uid, 0), 0);
    }
};

struct HandleCase {
    const char *name;
    std::string path;
    EntryOpen open;
    int error;        // 0: succeeds
    std::string dir;  // below the root: the directory that holds the entry
    std::string last; // the handle's name
    mode_t type;      // of the entry, not followed
};
QRIXTEST_PRINT_BY_NAME(HandleCase);

// A last link can be examined with EntryOpen::None but gives ELOOP when it is to be read. "rel/"
// goes through the link and ends on etc itself, so the handle holds that directory with the name
// "."; the root gives the same form. A trailing slash asks for a directory, so "etc/file/" is
// ENOTDIR.
const HandleCase kHandleCases[] = {
    {"FileOpenedByPath", "etc/file", EntryOpen::Path, 0, "etc", "file", S_IFREG},
    {"FileReadThroughALink", "rel/file", EntryOpen::Read, 0, "etc", "file", S_IFREG},
    {"LastLinkExaminedNotFollowed", "etc/link", EntryOpen::None, 0, "etc", "link", S_IFLNK},
    {"LastLinkNotOpened", "etc/link", EntryOpen::Read, ELOOP, "", "", 0},
    {"TrailingSlashEndsOnTheDirectory", "rel/", EntryOpen::Path, 0, "etc", ".", S_IFDIR},
    {"RootItself", "/", EntryOpen::None, 0, "", ".", S_IFDIR},
    {"TrailingSlashOnAFile", "etc/file/", EntryOpen::None, ENOTDIR, "", "", 0},
    {"Missing", "etc/missing", EntryOpen::Path, ENOENT, "", "", 0},
};

class Handle : public LookupTree,
               public testing::WithParamInterface<std::tuple<InRootRoute, HandleCase>> {};

// Checks the handle piece by piece: holding directory, name, type and, where one was asked for,
// the open descriptor.
TEST_P(Handle, GivesTheLastComponentAsAsked)
{
    const auto &[route, c] = GetParam();
    LookupPolicy policy;
    policy.route = route;
    policy.open = c.open;
    LookupHandle out;
    // Must still be there after a failure, which shows that the handle's name is filled in only on
    // success.
    out.name = "unchanged";
    errno = 0;
    const bool ok = LookupEntry(root_.Get(), c.path, policy, out);
    if (c.error != 0) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(errno, c.error) << std::strerror(errno);
        EXPECT_EQ(out.name, "unchanged");
        return;
    }
    ASSERT_TRUE(ok) << std::strerror(errno);
    EXPECT_TRUE(Is(out.dir.Get(), c.dir));
    EXPECT_EQ(out.name, c.last);
    EXPECT_EQ(out.status.st_mode & S_IFMT, c.type);
    // Only EntryOpen::None leaves the descriptor empty; the status is filled in for it all the
    // same.
    EXPECT_EQ(static_cast<bool>(out.fd), c.open != EntryOpen::None);
    if (c.open == EntryOpen::None)
        return;
    // The name "." stands for the directory held in `dir`, so the descriptor must then be that
    // same directory.
    EXPECT_TRUE(Is(out.fd.Get(), c.last == "." ? c.dir : c.dir + "/" + c.last));
    EXPECT_EQ((fcntl(out.fd.Get(), F_GETFL) & O_PATH) != 0, c.open == EntryOpen::Path);
    char text[8] = {};
    if (c.open == EntryOpen::Read) {
        // The file holds the four characters "text". The larger buffer would also let a longer
        // content show.
        EXPECT_EQ(read(out.fd.Get(), text, sizeof text), 4);
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, Handle,
                         testing::Combine(testing::Values(InRootRoute::Kernel, InRootRoute::Walk),
                                          testing::ValuesIn(kHandleCases)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param) == InRootRoute::Kernel
                                                    ? "Kernel_"
                                                    : "Walk_") +
                                    std::get<1>(info.param).name;
                         });

// For a failing row `where` is the path at which the lookup stopped, written from the root with
// links resolved.
struct TrustCase {
    const char *name;
    std::string path;
    bool stickyExempts;
    bool followLinks;
    Kind kind; // None: the entry is found
    Verdict verdict;
    std::string where; // the fault's path
    int error;
};
QRIXTEST_PRINT_BY_NAME(TrustCase);

// Directories are judged before the entry in them is looked for: "open/x" does not exist, yet the
// answer is EACCES and not ENOENT. The sticky exemption covers the directory but not a link in it
// that belongs to another owner. With links refused the verdict stays Trusted, because the link's
// owner is not the reason. "rel/missing" is reported as /etc/missing, and "etc/file/x" as
// /etc/file, the component that is no directory.
const TrustCase kTrustCases[] = {
    {"TrustedWayThroughALink", "rel/file", true, true, Kind::None, Verdict::Trusted, "", 0},
    {"StickyDirectoryExempt", "sticky/file", true, true, Kind::None, Verdict::Trusted, "", 0},
    {"StickyDirectoryCounted", "sticky/file", false, true, Kind::UntrustedDir,
     Verdict::WritableByOthers, "/sticky", EACCES},
    {"GroupWritableDirectory", "group/file", true, true, Kind::UntrustedDir,
     Verdict::WritableByGroup, "/group", EACCES},
    {"OthersWritableDirectory", "open/x", true, true, Kind::UntrustedDir, Verdict::WritableByOthers,
     "/open", EACCES},
    {"DirectoryOfAnotherOwner", "nobody/file", true, true, Kind::UntrustedDir, Verdict::Owner,
     "/nobody", EACCES},
    {"PlantedLinkInStickyDirectory", "sticky/lib/file", true, true, Kind::UntrustedLink,
     Verdict::Owner, "/sticky/lib", EACCES},
    {"LinksRefused", "rel/file", true, false, Kind::UntrustedLink, Verdict::Trusted, "/rel",
     EACCES},
    {"MissingEntryNamed", "rel/missing", true, true, Kind::Step, Verdict::Trusted, "/etc/missing",
     ENOENT},
    {"FileOnTheWay", "etc/file/x", true, true, Kind::Step, Verdict::Trusted, "/etc/file", ENOTDIR},
};

class Trust : public LookupTree, public testing::WithParamInterface<TrustCase> {};

// The policy leaves the route at its default and sets the trust fields alone. On success the fault
// must read as no fault: kind None, verdict Trusted and an empty path.
TEST_P(Trust, JudgesTheWayAndSaysWhereItStopped)
{
    const TrustCase &c = GetParam();
    LookupPolicy policy;
    policy.trust.judgeOwners = true;
    policy.trust.stickyExempts = c.stickyExempts;
    policy.trust.followLinks = c.followLinks;
    LookupHandle out;
    LookupFault fault;
    errno = 0;
    const bool ok = LookupEntry(root_.Get(), c.path, policy, out, &fault);
    EXPECT_EQ(ok, c.kind == Kind::None) << std::strerror(errno);
    EXPECT_EQ(fault.kind, c.kind);
    EXPECT_EQ(fault.verdict, c.verdict);
    EXPECT_EQ(fault.path, c.where);
    if (!ok) {
        EXPECT_EQ(errno, c.error) << std::strerror(errno);
        // The errno is also kept in the fault, where later calls that change errno do not touch
        // it.
        EXPECT_EQ(fault.error, c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, Trust, testing::ValuesIn(kTrustCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
