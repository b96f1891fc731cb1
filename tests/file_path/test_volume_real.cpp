// The volume lookup against the real mount table: GetVolumePath on this system's mounts, and the
// platform's VolumePathParseEx on mounts made in a private mount namespace of a forked child.
#include <qrix/pkgutils/file_path.h>
#include <qrix/platform/core.h>

#include "skip_or_fail.h"
#include "syslog_capture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using QRIX::PkgUtils::GetVolumePath;

// ---- An oracle independent of the platform: the mount table read as text ----

std::string UnescapeMountField(const std::string &field)
{
    // The mount table writes a space, tab, newline or backslash inside a path as a backslash and
    // three octal digits, so "a\040b" has to become "a b" before it can be compared with a real
    // path.
    std::string text;
    for (size_t i = 0; i < field.size(); ++i) {
        // At least four characters must remain, the backslash and its three digits; a shorter tail
        // is copied as it stands. The subtraction cannot wrap, because i is below the size.
        if (field[i] == '\\' && field.size() - i >= 4) {
            text += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            // Together with the loop's own increment this passes all four characters of the
            // escape.
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

std::vector<std::string> MountPoints()
{
    // Points keep the order of the table, and a directory mounted on twice appears twice.
    std::vector<std::string> points;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        // The mount point is the fifth field. Splitting at whitespace works only while the field
        // is still escaped, so unescaping comes after the extraction.
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point)
            points.push_back(UnescapeMountField(point));
    }
    return points;
}

bool IsSelfOrAncestor(const std::string &ancestor, const std::string &path)
{
    // The root needs its own case: for "/tmp" the boundary test below would look at path[1], which
    // is 't' and not a slash.
    if (ancestor == "/")
        return true;
    // The character after the prefix must end a component: "/tmp" holds "/tmp/x" but not
    // "/tmpfoo". A path shorter than the ancestor already fails the comparison, so the index stays
    // in range.
    return path.compare(0, ancestor.size(), ancestor) == 0 &&
           (path.size() == ancestor.size() || path[ancestor.size()] == '/');
}

// The deepest mount point on the way to `path` (fully resolved). Mounts hidden under a later
// mount on one of their ancestors would fool it; test systems have none on the way to /tmp.
std::string DeepestMountPointHolding(const std::string &path)
{
    // Stays empty if the table cannot be read or no point matches, which the caller must check
    // for.
    std::string deepest;
    for (const std::string &point : MountPoints()) {
        if (IsSelfOrAncestor(point, path) && point.size() >= deepest.size())
            deepest = point;
    }
    return deepest;
}

TEST(VolumeLookupOnThisSystem, TemporaryDirectoryIsOnTheMountHoldingIt)
{
    qrixtest::TempDir dir;
    const std::string expected = DeepestMountPointHolding(dir.path());
    ASSERT_FALSE(expected.empty());
    std::string result;
    ASSERT_TRUE(GetVolumePath(dir.path(), result));
    EXPECT_EQ(result, expected);
}

TEST(VolumeLookupOnThisSystem, LinkIsFollowedToTheVolumeOfItsTarget)
{
    const std::vector<std::string> points = MountPoints();
    if (std::find(points.begin(), points.end(), "/proc") == points.end())
        QRIX_SKIP_OR_FAIL("no filesystem mounted on /proc");
    qrixtest::TempDir dir;
    // The link itself lies in the temporary directory, so an answer of "/proc" shows that its
    // target was followed.
    fs::create_symlink("/proc/self/status", dir / "status");
    std::string result;
    ASSERT_TRUE(GetVolumePath(dir / "status", result));
    EXPECT_EQ(result, "/proc");
}

// ---- Mounts made in a forked child's private mount namespace ----

// Exit statuses of the child beyond the number (from 1) of its first failed check.
constexpr int kNotPermitted = 77;
// These statuses share the exit code with the check numbers, so a scenario must have fewer than 77
// checks to stay unambiguous.
constexpr int kSetUpFailed = 78;
constexpr int kChildDied = 79;
// Negative, so no exit status of a child can be mistaken for it; it is produced in the parent
// only.
constexpr int kForkFailed = -1;

struct Check {
    const char *what;
    std::function<bool()> holds;
};

// setUp makes the mounts (false with errno set on failure); the checks then run in order. The
// parent builds the same scenario to name a failed check.
struct Scenario {
    // Runs only in the child, so its mounts do not exist in the parent while the parent reads the
    // names of the checks.
    std::function<bool()> setUp;
    std::vector<Check> checks;
};

bool MountTmpfs(const std::string &target)
{
    return mount("qrixtest", target.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0;
}

bool BindMount(const std::string &source, const std::string &target)
{
    // The filesystem type and the data are ignored for a bind mount, hence the null pointers.
    return mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

bool CreateFile(const std::string &path)
{
    // O_EXCL makes an existing name an error, so success means that the file was newly made on the
    // mount now visible there.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    return fd >= 0 && close(fd) == 0;
}

bool IsNotPermitted(int error)
{
    return error == EPERM || error == EACCES;
}

// The child's whole life: a mount namespace of its own, in which mounts never reach the system's.
int RunChild(const Scenario &scenario)
{
    try {
        if (unshare(CLONE_NEWNS) != 0)
            return kNotPermitted;
        // A new namespace keeps the propagation of the mounts it copies. Without making them all
        // private first, mounts made under a shared one would also appear outside, so this must
        // precede setUp.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return kNotPermitted;
        // The set-up functions chain their steps with &&, so they stop at the first failure and
        // errno still describes that step here.
        if (!scenario.setUp())
            return IsNotPermitted(errno) ? kNotPermitted : kSetUpFailed;
        for (size_t i = 0; i < scenario.checks.size(); ++i) {
            // Numbering from 1 leaves 0 for success: a failure of checks[0] exits with 1, and
            // later checks do not run.
            if (!scenario.checks[i].holds())
                return static_cast<int>(i + 1);
        }
        return 0;
    } catch (...) {
        return kChildDied;
    }
}

int RunInPrivateMountNamespace(const Scenario &scenario)
{
    const pid_t child = fork();
    if (child == 0)
        _exit(RunChild(scenario)); // no test framework, no destructors in the child
    if (child < 0)
        return kForkFailed;
    int status = 0;
    // A signal can interrupt the wait without the child having ended, so only other errors give
    // up.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return kForkFailed;
    }
    // A child killed by a signal has no exit status and is reported like one that threw.
    return WIFEXITED(status) ? WEXITSTATUS(status) : kChildDied;
}

void ExpectScenarioPasses(const Scenario &scenario)
{
    const int status = RunInPrivateMountNamespace(scenario);
    if (status == kNotPermitted)
        QRIX_SKIP_OR_FAIL("mount namespaces or tmpfs mounts are not permitted here");
    ASSERT_NE(status, kForkFailed) << "fork or waitpid failed: " << std::strerror(errno);
    ASSERT_NE(status, kChildDied) << "the child died or threw";
    ASSERT_NE(status, kSetUpFailed) << "the child could not make its mounts";
    ASSERT_GE(status, 0);
    // Keeps the index below within the list: status 3 names checks[2], while a status past the
    // last check fails here.
    ASSERT_LE(static_cast<size_t>(status), scenario.checks.size()) << "exit status " << status;
    if (status > 0)
        ADD_FAILURE() << "failed in the child: " << scenario.checks[status - 1].what;
}

std::string Lookup(const std::string &path)
{
    // The failure text is no absolute path, so it cannot equal a mount point that a check expects.
    char volume[QXC_VOLUME_PATH_MAX] = {};
    return VolumePathParseEx(path.c_str(), volume) == 0 ? std::string(volume) : "<failed>";
}

std::string VolumeOf(const std::string &path)
{
    // The return value is not needed: a failed call that leaves the result alone yields this
    // placeholder.
    std::string result = "<failed>";
    GetVolumePath(path, result);
    return result;
}

TEST(VolumeLookupInMountNamespace, EscapedMountPointIsGivenUnescaped)
{
    qrixtest::TempDir dir;
    const std::string spaced = dir / "vol with space";
    const std::string tabbed = dir / "tab\there\\back";
    fs::create_directory(spaced);
    fs::create_directory(tabbed);
    // The target does not exist yet; it appears only in the child, once setUp has mounted the
    // tmpfs and created the file there.
    fs::create_symlink("vol with space/file", dir / "link");
    const std::string root = dir.path();
    const std::string link = dir / "link";
    // Looked up before the fork, as the reference for the directory that the child's new mounts
    // must not affect.
    const std::string outer = Lookup(root);
    ASSERT_NE(outer, "<failed>");

    Scenario scenario;
    scenario.setUp = [=] {
        return MountTmpfs(spaced) && MountTmpfs(tabbed) && CreateFile(spaced + "/file") &&
               CreateFile(tabbed + "/file");
    };
    scenario.checks = {
        {"a file below a mount point with a space",
         [=] { return Lookup(spaced + "/file") == spaced; }},
        {"the mount point itself", [=] { return Lookup(spaced) == spaced; }},
        {"a mount point with a tab and a backslash",
         [=] { return Lookup(tabbed + "/file") == tabbed; }},
        {"the directory holding the mounts stays on its volume",
         [=] { return Lookup(root) == outer; }},
        {"GetVolumePath of a link with a relative target",
         [=] { return VolumeOf(link) == spaced; }},
    };
    ExpectScenarioPasses(scenario);
}

TEST(VolumeLookupInMountNamespace, BindMountGivesItsOwnMountPoint)
{
    qrixtest::TempDir dir;
    const std::string source = dir / "source";
    const std::string bound = dir / "bound";
    const std::string stacked = dir / "stacked";
    for (const std::string &directory : {source, bound, stacked})
        fs::create_directory(directory);

    Scenario scenario;
    scenario.setUp = [=] {
        // The order matters: the subdirectory must exist on the tmpfs before it can be bound, and
        // "lower" is created between the two mounts on the same directory so that the second one
        // hides it.
        return MountTmpfs(source) && mkdir((source + "/sub").c_str(), 0755) == 0 &&
               CreateFile(source + "/sub/file") && BindMount(source + "/sub", bound) &&
               MountTmpfs(stacked) && CreateFile(stacked + "/lower") && MountTmpfs(stacked);
    };
    scenario.checks = {
        {"a file reached through the bind mount", [=] { return Lookup(bound + "/file") == bound; }},
        {"the same file reached through its source",
         [=] { return Lookup(source + "/sub/file") == source; }},
        {"GetVolumePath through the bind mount",
         [=] { return VolumeOf(bound + "/file") == bound; }},
        {"the upper of two stacked mounts", [=] { return Lookup(stacked) == stacked; }},
        {"a file hidden by the upper mount is not found",
         [=] { return Lookup(stacked + "/lower") == "<failed>"; }},
    };
    ExpectScenarioPasses(scenario);
}

TEST(VolumeLookupInMountNamespace, MountPointMustFitTheAreaWithItsNul)
{
    qrixtest::TempDir dir;
    // One byte of the area is kept for the terminating NUL.
    const size_t longest = QXC_VOLUME_PATH_MAX - 1;
    const std::string prefix = dir.path() + "/x y";
    // Also keeps the subtractions below from wrapping and leaves at least one filler character for
    // each name.
    if (prefix.size() >= longest)
        QRIX_SKIP_OR_FAIL("temporary directory too long for the test");
    // Each name holds a space, which the mount table shows as four bytes.
    const std::string fitting = prefix + std::string(longest - prefix.size(), 'f');
    // One byte over the limit: with a prefix of 31 bytes and a limit of 131, the fitting name gets
    // 100 fillers and this one 101.
    const std::string tooLong = prefix + std::string(longest + 1 - prefix.size(), 'l');
    fs::create_directory(fitting);
    fs::create_directory(tooLong);

    Scenario scenario;
    scenario.setUp = [=] { return MountTmpfs(fitting) && MountTmpfs(tooLong); };
    scenario.checks = {
        {"a mount point of 131 bytes", [=] { return Lookup(fitting) == fitting; }},
        {"a mount point of 132 bytes fails with ENAMETOOLONG, area unchanged",
         [=] {
             char volume[QXC_VOLUME_PATH_MAX] = {'k'};
             // Cleared so that an ENAMETOOLONG left by an earlier call cannot satisfy the check.
             errno = 0;
             return VolumePathParseEx(tooLong.c_str(), volume) != 0 && errno == ENAMETOOLONG &&
                    std::strcmp(volume, "k") == 0;
         }},
        {"GetVolumePath fails with the log line only",
         [=] {
             // Emptied first so that the single line counted below belongs to this call; the
             // sentinel code set next must likewise survive the failure.
             qrixtest::ClearSyslog();
             QXCErrSetEx(0x1234, "before_the_call.cpp", 5);
             std::string result = "untouched";
             return !GetVolumePath(tooLong, result) && result == "untouched" &&
                    QXCErrGet() == 0x1234 && qrixtest::SyslogLines().size() == 1;
         }},
    };
    ExpectScenarioPasses(scenario);
}

} // namespace
