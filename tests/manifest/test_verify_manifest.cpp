// VerifyManifest against a fixture root: each kind of change listed (content, size, mode, set-ID
// bits, owner, group, type, link target, missing entries), the time and a link's mode ignored,
// paths resolved inside the root (a link on the way that leads outside as the host sees it), a
// directory of mode 0 examined as root, an entry that cannot be examined failing the call while the
// others are still listed, and a file swapped between its examination and its opening (for a FIFO,
// a link, another file) listed without blocking or following.
#include <qrix/pkgutils/manifest.h>
#include <qrix/pkgutils/root_dir.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "error_code.h"
#include "manifest_support.h"
#include "syslog_capture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace manifesttest;
using QRIX::PkgUtils::RootDir;
using QRIX::PkgUtils::VerifyManifest;
using qrixtest::Hex;

// Serves as both uid and gid wherever an entry must belong to someone other than the user running
// the tests. Giving files away with chown takes privileges.
constexpr unsigned int kUser = 65534;
// Hashes of the contents written below: "beta\n" (5 bytes), "#!/bin/sh\n" (10), "inside\n" (7) and
// "outside\n" (8). Whoever changes a content must change its hash and the size given to FileEntry
// with it.
const std::string kBetaHash = "f2c82decdd7181cf98945929a62598db7e6b477e11f6e0eb0ae97020eff151ad";
const std::string kToolHash = "a8076d3d28d21e02012b20eaf7dbf75409a6277134439025f282e368e3305abf";
const std::string kInsideHash = "7b2441693c861bf6969869d8b6f45f098bc8ef07b78ca043a1cb663159aabb10";
const std::string kOutsideHash = "92a214fa61579091222f97eaf8e9bf11c1a728af5a077a3b5568231b6dc5be43";

// When armed, the opening of `name` for reading (not O_PATH, which only looks) is preceded by
// `swap`, as a racing process would make it right after the entry was examined.
struct OpenStrike {
    // Compared with the whole path handed to openat, so a bare file name matches only an opening
    // relative to its directory's descriptor.
    std::string name;
    // An empty function means disarmed.
    std::function<void()> swap;
    // Counts the swaps made, so that a test can prove the opening it aimed at took place.
    int strikes = 0;
};
// Global because the interposed openat has no other way to reach the running test.
OpenStrike openStrike;

// When armed, every pread fails with EIO.
bool preadFails = false;
// Shows a test that reading really got as far as pread, and that the failure did not come from
// somewhere else.
int preadFailures = 0;

} // namespace

// Takes the place of the C library's openat for the code under test: it runs the armed swap first
// and then makes the real system call, so the caller opens whatever the swap has put there.
QRIX_INTERPOSE int openat(int dirFd, const char *path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    // The swap's own openings do not set it off again, because they use other paths than the armed
    // name.
    if (openStrike.swap && (flags & O_PATH) == 0 && openStrike.name == path) {
        // The swap makes system calls of its own; restoring errno keeps them invisible to the
        // caller.
        const int saved = errno;
        openStrike.swap();
        ++openStrike.strikes;
        errno = saved;
    }
    // The raw system call avoids calling this function again. It returns -1 and sets errno on
    // failure, just as openat does.
    return static_cast<int>(syscall(SYS_openat, dirFd, path, flags, mode));
}

// Fails before anything is read while preadFails is set, which stands for a disk error in the
// middle of hashing; otherwise the call goes straight to the kernel.
QRIX_INTERPOSE ssize_t pread(int fd, void *data, size_t length, off_t offset)
{
    if (preadFails) {
        ++preadFailures;
        errno = EIO;
        return -1;
    }
    return static_cast<ssize_t>(syscall(SYS_pread64, fd, data, length, offset));
}

namespace {

// root/ holds, in manifest order:
//   bin (0755)  bin/link -> tool  bin/tool (#!/bin/sh, 04755)
//   etc (0755)  etc/a.conf (alpha, 0644)  etc/b.conf (beta, 0640, 65534:65534)
//   var (0755)  var/empty (empty, 0644)
// and the manifest that describes it. Beside the root, outside/ holds what an escape would reach.
class VerifyFixture : public testing::Test {
protected:
    void SetUp() override
    {
        // The root is one level below the temporary directory, which leaves room for outside/
        // beside it.
        root_ = temp_ / "root";
        // Parents come before their children, since mkdir makes one level at a time.
        for (const char *dir : {"root", "root/bin", "root/etc", "root/var", "outside"})
            MakeDir(temp_ / dir, 0755);
        qrixtest::WriteFile(Path("bin/tool"), "#!/bin/sh\n", 04755);
        // The mode given at creation is subject to the umask, so chmod sets the exact bits, here
        // including set-user-ID. The same goes for the other files.
        ASSERT_EQ(chmod(Path("bin/tool").c_str(), 04755), 0);
        ASSERT_EQ(symlink("tool", Path("bin/link").c_str()), 0);
        qrixtest::WriteFile(Path("etc/a.conf"), "alpha\n", 0644);
        qrixtest::WriteFile(Path("etc/b.conf"), "beta\n", 0640);
        ASSERT_EQ(chmod(Path("etc/b.conf").c_str(), 0640), 0);
        ASSERT_EQ(chown(Path("etc/b.conf").c_str(), kUser, kUser), 0);
        qrixtest::WriteFile(Path("var/empty"), "", 0644);
        ASSERT_EQ(chmod(Path("etc/a.conf").c_str(), 0644), 0);
        ASSERT_EQ(chmod(Path("var/empty").c_str(), 0644), 0);

        // From here on the manifest repeats what was just made on disk. Both halves must be
        // changed together, or every test starts with a difference.
        Add(DirEntry("bin"));
        Add(LinkEntry("bin/link", "tool"));
        Add(FileEntry("bin/tool", kToolHash, 10, 04755));
        Add(DirEntry("etc"));
        Add(FileEntry("etc/a.conf", kAlphaHash, 6));
        // The one entry with another owner, a narrower mode and the config flag. ConfigFileEdited
        // relies on it to show that an edited config file is listed like any other.
        ManifestEntry beta = FileEntry("etc/b.conf", kBetaHash, 5, 0640);
        beta.attrs.uid = beta.attrs.gid = kUser;
        beta.config = true;
        Add(beta);
        Add(DirEntry("var"));
        Add(FileEntry("var/empty"));
        ASSERT_TRUE(root.Open(root_));
    }

    // The swap holds references to the locals of the test that armed it, so it must not outlive
    // that test. A preadFails left set would make reads fail in the tests that follow.
    void TearDown() override
    {
        openStrike = OpenStrike();
        preadFails = false;
        preadFailures = 0;
    }

    // mkdir's mode is cut by the umask, chmod's is not, so the directory ends up with exactly
    // `mode`, even 0.
    static void MakeDir(const std::string &path, mode_t mode)
    {
        ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
        ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    }

    void Add(const ManifestEntry &entry) { ASSERT_TRUE(manifest.Add(entry)) << entry.path; }

    // Takes a path relative to the root without a leading slash, the form the manifest uses.
    std::string Path(const std::string &rel) const { return root_ + "/" + rel; }

    // VerifyManifest's result, expecting it to succeed.
    std::vector<std::string> Changed()
    {
        // A fresh list for each call, so the result holds this call's findings alone; the last
        // error code is printed if the call fails.
        std::vector<std::string> changed;
        EXPECT_TRUE(VerifyManifest(root, manifest, changed)) << Hex(QXCErrGet());
        return changed;
    }

    qrixtest::TempDir temp_;
    // The host's path to the root, through which the tests alter the tree; VerifyManifest is given
    // the opened `root` instead.
    std::string root_;
    Manifest manifest;
    RootDir root;
};

using Paths = std::vector<std::string>;

// The baseline for the rows below: only because the untouched fixture lists nothing can a listed
// path be put down to the change a row makes.
TEST_F(VerifyFixture, UnchangedRootListsNothing)
{
    EXPECT_EQ(Changed(), Paths{});
}

// One change to the fixture and the paths it must produce. `expected` is compared as a sequence,
// so it has to be in manifest order.
struct ChangeCase {
    const char *name;
    std::function<void(const std::string &root)> change;
    Paths expected;
};

QRIXTEST_PRINT_BY_NAME(ChangeCase);

class VerifyChange : public VerifyFixture, public testing::WithParamInterface<ChangeCase> {};

// Every row runs on a newly built fixture, so changes do not add up from one row to the next.
TEST_P(VerifyChange, ListsExactlyTheChangedEntries)
{
    GetParam().change(root_);
    EXPECT_EQ(Changed(), GetParam().expected);
}

// Rewrites an existing file and passes its current permission bits on, so that content and size
// are what changes. The mask 07777 strips the file type from st_mode.
void Write(const std::string &path, const std::string &content)
{
    struct stat status {};
    ASSERT_EQ(lstat(path.c_str(), &status), 0) << path;
    qrixtest::WriteFile(path, content, status.st_mode & 07777);
}

// For calls that return 0 on success and set errno on failure. Pass the call's result directly,
// since any call in between could overwrite errno.
void Check(int result, const std::string &what)
{
    ASSERT_EQ(result, 0) << what << ": " << std::strerror(errno);
}

// Removes whatever is at `rel`, a directory with all it holds included, before `make` creates the
// new entry at the same full path. A link is removed itself, not its target.
void Replace(const std::string &root, const std::string &rel,
             const std::function<void(const std::string &)> &make)
{
    const std::string path = root + "/" + rel;
    fs::remove_all(path);
    make(path);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, VerifyChange,
    testing::Values(
        ChangeCase{"TimesChanged",
                   [](const std::string &r) {
                       // Access time 1 s and modification time 2 s after the epoch, far from the
                       // time the fixture was made.
                       const timespec times[2] = {{1, 0}, {2, 0}};
                       // A directory, a file and a link. AT_SYMLINK_NOFOLLOW sets the link's own
                       // time instead of that of bin/tool.
                       for (const char *rel : {"etc", "etc/a.conf", "bin/link"})
                           Check(utimensat(AT_FDCWD, (r + "/" + rel).c_str(), times,
                                           AT_SYMLINK_NOFOLLOW),
                                 rel);
                   },
                   {}},
        ChangeCase{"ContentSameSize",
                   [](const std::string &r) { Write(r + "/etc/a.conf", "alpHa\n"); },
                   {"etc/a.conf"}},
        ChangeCase{"ContentLonger",
                   [](const std::string &r) { Write(r + "/etc/a.conf", "alpha!\n"); },
                   {"etc/a.conf"}},
        ChangeCase{"EmptyFileFilled",
                   [](const std::string &r) { Write(r + "/var/empty", "x"); },
                   {"var/empty"}},
        ChangeCase{"ConfigFileEdited",
                   [](const std::string &r) { Write(r + "/etc/b.conf", "BETA\n"); },
                   {"etc/b.conf"}},
        ChangeCase{
            "FileMode",
            [](const std::string &r) { Check(chmod((r + "/etc/a.conf").c_str(), 0600), "chmod"); },
            {"etc/a.conf"}},
        ChangeCase{
            "SetUserIdBitDropped",
            [](const std::string &r) { Check(chmod((r + "/bin/tool").c_str(), 0755), "chmod"); },
            {"bin/tool"}},
        ChangeCase{"DirectoryMode",
                   [](const std::string &r) { Check(chmod((r + "/etc").c_str(), 0700), "chmod"); },
                   {"etc"}},
        ChangeCase{"Owner",
                   [](const std::string &r) {
                       // Group 0 is passed along so that the owner alone departs from the
                       // manifest.
                       Check(chown((r + "/etc/a.conf").c_str(), kUser, 0), "chown");
                   },
                   {"etc/a.conf"}},
        ChangeCase{
            "Group",
            [](const std::string &r) { Check(chown((r + "/var").c_str(), 0, kUser), "chown"); },
            {"var"}},
        ChangeCase{"LinkOwner",
                   [](const std::string &r) {
                       // lchown changes the link itself; chown would follow it and change
                       // bin/tool, which would then be listed instead.
                       Check(lchown((r + "/bin/link").c_str(), kUser, kUser), "lchown");
                   },
                   {"bin/link"}},
        ChangeCase{"LinkTargetSameLength",
                   [](const std::string &r) {
                       // "tooo" is as long as "tool", so the link's size stays 4 and only
                       // comparing the target text finds the change.
                       Replace(r, "bin/link",
                               [](const std::string &p) { Check(symlink("tooo", p.c_str()), p); });
                   },
                   {"bin/link"}},
        ChangeCase{"LinkTargetLonger",
                   [](const std::string &r) {
                       Replace(r, "bin/link",
                               [](const std::string &p) { Check(symlink("tool2", p.c_str()), p); });
                   },
                   {"bin/link"}},
        ChangeCase{"FileBecameLinkToEqualFile",
                   [](const std::string &r) {
                       // b.conf gets the content of a.conf, so a check that followed the new link
                       // would find the expected hash. That edit is why b.conf is listed as well.
                       Write(r + "/etc/b.conf", "alpha\n");
                       Replace(r, "etc/a.conf", [](const std::string &p) {
                           Check(symlink("b.conf", p.c_str()), p);
                       });
                   },
                   {"etc/a.conf", "etc/b.conf"}},
        ChangeCase{"FileBecameDirectory",
                   [](const std::string &r) {
                       // The directory is asked for with the file's own permission bits, which
                       // leaves the type as the difference.
                       Replace(r, "var/empty",
                               [](const std::string &p) { Check(mkdir(p.c_str(), 0644), p); });
                   },
                   {"var/empty"}},
        ChangeCase{"FileBecameFifo",
                   [](const std::string &r) {
                       // Opening a FIFO for reading blocks until a writer comes, so a check that
                       // simply opened it would hang here.
                       Replace(r, "var/empty",
                               [](const std::string &p) { Check(mkfifo(p.c_str(), 0644), p); });
                   },
                   {"var/empty"}},
        ChangeCase{"LinkBecameFile",
                   [](const std::string &r) {
                       // The file holds the very text the link pointed to, so comparing that text
                       // without the type would miss the change.
                       Replace(r, "bin/link",
                               [](const std::string &p) { qrixtest::WriteFile(p, "tool", 0777); });
                   },
                   {"bin/link"}},
        ChangeCase{"DirectoryBecameFile",
                   [](const std::string &r) {
                       // With var a plain file, var/empty cannot be reached at all. That counts as
                       // a missing entry and not as a failed call, since Changed expects success.
                       Replace(r, "var",
                               [](const std::string &p) { qrixtest::WriteFile(p, "", 0755); });
                   },
                   {"var", "var/empty"}},
        ChangeCase{
            "FileMissing",
            [](const std::string &r) { Check(unlink((r + "/etc/b.conf").c_str()), "unlink"); },
            {"etc/b.conf"}},
        ChangeCase{"DirectoryMissing",
                   [](const std::string &r) { fs::remove_all(r + "/etc"); },
                   {"etc", "etc/a.conf", "etc/b.conf"}},
        // Only the directory differs: the entries below it are reached through the link.
        ChangeCase{"DirectoryBecameLinkToItsCopy",
                   [](const std::string &r) {
                       // The copy is the original directory under another name, so the files below
                       // keep content, mode and owner. The absolute target /etc2 has to be
                       // resolved from the fixture's root; on the host it names something outside
                       // the fixture.
                       Check(rename((r + "/etc").c_str(), (r + "/etc2").c_str()), "rename");
                       Check(symlink("/etc2", (r + "/etc").c_str()), "symlink");
                   },
                   {"etc"}},
        ChangeCase{"LoopOnTheWay",
                   [](const std::string &r) {
                       // A link to itself never resolves. All three entries are listed as changed,
                       // and the call still succeeds.
                       Replace(r, "bin",
                               [](const std::string &p) { Check(symlink("bin", p.c_str()), p); });
                   },
                   {"bin", "bin/link", "bin/tool"}},
        ChangeCase{"SeveralInManifestOrder",
                   [](const std::string &r) {
                       // The changes are made from the last entry to the first, so the expected
                       // order can only come from the manifest.
                       Write(r + "/var/empty", "x");
                       Check(chmod((r + "/etc/a.conf").c_str(), 0444), "chmod");
                       Check(chown((r + "/bin").c_str(), kUser, 0), "chown");
                   },
                   {"bin", "etc/a.conf", "var/empty"}}),
    qrixtest::RowName());

TEST_F(VerifyFixture, LinkModeIsNotCompared)
{
    Manifest links;
    ManifestEntry link = LinkEntry("bin/link", "tool");
    // Linux reports mode 0777 for a link, so a comparison with 0 would list it.
    link.attrs.mode = 0;
    ASSERT_TRUE(links.Add(link));
    std::vector<std::string> changed;
    EXPECT_TRUE(VerifyManifest(root, links, changed));
    EXPECT_EQ(changed, Paths{});
}

// up -> ../outside and abs -> /outside lead, as the host sees them, to temp/outside; inside the
// root they lead to root/outside.
TEST_F(VerifyFixture, LinkOnTheWayResolvesInsideTheRoot)
{
    // The same relative path exists inside and outside the root with different contents (7 and 8
    // bytes), so hash and size tell which of the two was reached.
    MakeDir(Path("outside"), 0755);
    qrixtest::WriteFile(Path("outside/x"), "inside\n", 0644);
    qrixtest::WriteFile(temp_ / "outside/x", "outside\n", 0644);
    ASSERT_EQ(chmod(Path("outside/x").c_str(), 0644), 0);
    ASSERT_EQ(chmod((temp_ / "outside/x").c_str(), 0644), 0);
    ASSERT_EQ(symlink("../outside", Path("up").c_str()), 0);
    ASSERT_EQ(symlink("/outside", Path("abs").c_str()), 0);
    // Has more ".." than there are levels. Inside the root the surplus stops at the top and the
    // link leads to root/outside/x, whose hash and size the bin/far entry carries, so following
    // this last link would wrongly find a match.
    ASSERT_EQ(symlink("../../../../outside/x", Path("bin/far").c_str()), 0);

    // Two manifests with opposite claims: this one describes what the links reach inside the root
    // and must match, the other what lies outside and must be listed in full.
    Manifest inside;
    ASSERT_TRUE(inside.Add(FileEntry("up/x", kInsideHash, 7)));
    ASSERT_TRUE(inside.Add(FileEntry("abs/x", kInsideHash, 7)));
    Manifest outside;
    ASSERT_TRUE(outside.Add(FileEntry("up/x", kOutsideHash, 8)));
    ASSERT_TRUE(outside.Add(FileEntry("abs/x", kOutsideHash, 8)));
    // The last component is the link itself, never what it leads to.
    ASSERT_TRUE(outside.Add(FileEntry("bin/far", kInsideHash, 7)));

    std::vector<std::string> changed;
    EXPECT_TRUE(VerifyManifest(root, inside, changed));
    EXPECT_EQ(changed, Paths{});
    EXPECT_TRUE(VerifyManifest(root, outside, changed));
    // The first call appended nothing, so the list holds the second call's findings alone. They
    // come sorted by path, although up/x was added first.
    EXPECT_EQ(changed, (Paths{"abs/x", "bin/far", "up/x"}));
}

// Reading a directory of mode 0 takes a caller exempt from permission checks, as the tests are.
TEST_F(VerifyFixture, DirectoryOfModeZeroIsExamined)
{
    MakeDir(Path("locked"), 0755);
    MakeDir(Path("locked/sub"), 0);
    qrixtest::WriteFile(Path("locked/secret"), "alpha\n", 0);
    ASSERT_EQ(chmod(Path("locked/secret").c_str(), 0), 0);
    // The parent loses its permissions last, after everything in it has been made.
    ASSERT_EQ(chmod(Path("locked").c_str(), 0), 0);
    Add(DirEntry("locked", 0));
    Add(DirEntry("locked/sub", 0));
    Add(FileEntry("locked/secret", kAlphaHash, 6, 0));
    Add(FileEntry("locked/gone", kAlphaHash, 6, 0));
    // The three entries of mode 0 match; the missing file is told apart from one that merely could
    // not be reached.
    EXPECT_EQ(Changed(), Paths{"locked/gone"});
}

TEST_F(VerifyFixture, AppendsAfterWhatChangedHolds)
{
    Check(unlink(Path("var/empty").c_str()), "unlink");
    // The call appends and never clears, so a caller can gather the changes of several manifests
    // in one list.
    std::vector<std::string> changed{"earlier"};
    EXPECT_TRUE(VerifyManifest(root, manifest, changed));
    EXPECT_EQ(changed, (Paths{"earlier", "var/empty"}));
}

TEST_F(VerifyFixture, RootNotOpenIsRefused)
{
    std::vector<std::string> changed{"earlier"};
    // A default-constructed RootDir has no directory open. The refusal comes with an error code
    // and leaves the list alone.
    EXPECT_FALSE(VerifyManifest(RootDir(), manifest, changed));
    EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_INVALID_ARG));
    EXPECT_EQ(changed, Paths{"earlier"});
}

TEST_F(VerifyFixture, EmptyManifestListsNothing)
{
    std::vector<std::string> changed;
    // The root still holds the fixture's files: what the manifest does not name is not reported.
    EXPECT_TRUE(VerifyManifest(root, Manifest(), changed));
    EXPECT_EQ(changed, Paths{});
}

// A name longer than the kernel takes cannot be examined: the call fails, the rest is compared.
TEST_F(VerifyFixture, EntryThatCannotBeExaminedFailsTheCallOthersStillListed)
{
    // Linux allows 255 bytes in a name, so 300 give an error other than "no such file". The entry
    // sorts between bin/tool and var/empty, which puts one change before the failure and one after
    // it.
    Add(FileEntry("etc/" + std::string(300, 'n')));
    Write(Path("var/empty"), "x");
    Check(chmod(Path("bin/tool").c_str(), 0755), "chmod");
    // Clears the last error, so that the code and file name read below come from this call.
    QXCErrSetEx(0, nullptr, 0);
    std::vector<std::string> changed;
    EXPECT_FALSE(VerifyManifest(root, manifest, changed));
    EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_STAT));
    EXPECT_STREQ(QXCErrorGetFile(), "manifest.cpp");
    // The entry that could not be examined is absent from the list: nothing is known about it, so
    // it is not reported as changed.
    EXPECT_EQ(changed, (Paths{"bin/tool", "var/empty"}));
}

TEST_F(VerifyFixture, ReadErrorWhileHashingFailsTheCall)
{
    // A missing file is found without reading, so this entry can be listed even while every pread
    // fails.
    Check(unlink(Path("etc/b.conf").c_str()), "unlink");
    preadFails = true;
    std::vector<std::string> changed;
    EXPECT_FALSE(VerifyManifest(root, manifest, changed));
    preadFails = false;
    EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_STAT));
    EXPECT_GT(preadFailures, 0);
    // Files that could not be read are not reported as changed; only the call's result tells of
    // them. bin/tool comes before b.conf in the manifest, so its failed read did not stop the
    // walk.
    EXPECT_EQ(changed, Paths{"etc/b.conf"});
}

// ---- A file swapped after it was examined, right before it is opened for hashing ----

struct SwapCase {
    const char *name;
    // Makes, at `path`, what takes the place of the examined file (same content where it can).
    std::function<void(const std::string &path, const std::string &outsideFile)> swapIn;
};

QRIXTEST_PRINT_BY_NAME(SwapCase);

class VerifySwap : public VerifyFixture, public testing::WithParamInterface<SwapCase> {};

TEST_P(VerifySwap, SwappedFileIsListedNeverFollowedNorBlockedOn)
{
    const std::string target = Path("etc/a.conf");
    // Equal to a.conf in content and mode, so that a check which followed the link to it would see
    // nothing wrong.
    const std::string outsideFile = temp_ / "outside/a.conf";
    qrixtest::WriteFile(outsideFile, "alpha\n", 0644);
    ASSERT_EQ(chmod(outsideFile.c_str(), 0644), 0);
    // Only the last component, because the strike waits for the file to be opened relative to its
    // directory.
    openStrike.name = "a.conf";
    // The replacement is made under a spare name and renamed over the target, so the path is never
    // missing in between. Capturing by reference works because the strike fires inside Changed,
    // while these locals still exist.
    openStrike.swap = [&] {
        const std::string spare = Path("etc/.spare");
        GetParam().swapIn(spare, outsideFile);
        Check(rename(spare.c_str(), target.c_str()), "rename");
    };
    EXPECT_EQ(Changed(), Paths{"etc/a.conf"});
    // Exactly one: the swap did happen, and the file was not opened for reading a second time.
    EXPECT_EQ(openStrike.strikes, 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, VerifySwap,
                         testing::Values(SwapCase{"Fifo",
                                                  [](const std::string &p, const std::string &) {
                                                      // No writer ever opens this FIFO, so an ordinary
                                                      // blocking open for reading would never return.
                                                      Check(mkfifo(p.c_str(), 0644), p);
                                                  }},
                                         SwapCase{
                                             "LinkToEqualFileOutside",
                                             [](const std::string &p, const std::string &outside) {
                                                 Check(symlink(outside.c_str(), p.c_str()), p);
                                             }},
                                         SwapCase{"OtherFileWithEqualContent",
                                                  [](const std::string &p, const std::string &) {
                                                      // Content, size, mode and owner all agree with the
                                                      // manifest. The one thing wrong is that this is not
                                                      // the file that was examined, so it has to be
                                                      // recognised by its identity.
                                                      qrixtest::WriteFile(p, "alpha\n", 0644);
                                                      Check(chmod(p.c_str(), 0644), p);
                                                  }},
                                         SwapCase{"OtherFileOwnedByUser",
                                                  [](const std::string &p, const std::string &) {
                                                      qrixtest::WriteFile(p, "alpha\n", 0644);
                                                      Check(chmod(p.c_str(), 0644), p);
                                                      // Here the owner differs from the manifest too,
                                                      // which the examination before the swap could not
                                                      // have seen.
                                                      Check(chown(p.c_str(), kUser, kUser), p);
                                                  }}),
                         qrixtest::RowName());

} // namespace
