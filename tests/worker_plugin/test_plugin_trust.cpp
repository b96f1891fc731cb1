// WorkerPlugin::Load runs no code of a file that someone other than root (or the effective user)
// could have written, and loads the very file it checked. The plugins of the table create a
// marker file from their constructor: a refusal must come before anything of the file ran.
#include <qrix/pkgutils/worker_plugin.h>

#include <qrix/platform/core.h>

#include "case_table.h"
#include "error_code.h"
#include "skip_or_fail.h"
#include "syslog_capture.h"
#include "temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

namespace {

using QRIX::PkgUtils::WorkerPlugin;
using qrixtest::Hex;
using ::testing::HasSubstr;

constexpr uid_t kNobody = 65534;
constexpr const char *kMarkerVariable = "QRIXTEST_PLUGIN_MARKER";

// Called by the interposed dlopen below, once, before the real one.
std::function<void()> &BeforeNextDlopen()
{
    static std::function<void()> hook;
    return hook;
}

bool Exists(const std::string &path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// A copy of the plugin `from` at `to`, with `mode` and owner `uid`.
void CopyPlugin(const std::string &from, const std::string &to, mode_t mode, uid_t uid = 0)
{
    ASSERT_TRUE(std::filesystem::copy_file(from, to)) << to;
    ASSERT_EQ(chmod(to.c_str(), mode), 0) << to;
    ASSERT_EQ(chown(to.c_str(), uid, uid), 0) << to;
}

void MakeDir(const std::string &path, mode_t mode, uid_t uid = 0)
{
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chown(path.c_str(), uid, uid), 0) << path;
}

void MakeLink(const std::string &target, const std::string &path, uid_t uid = 0)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
}

// The marking plugin, root's and 0644, at `path`: only its way can make it untrusted.
void TrustedPluginAt(const std::string &path)
{
    CopyPlugin(PLUGIN_MARKER, path, 0644);
}

struct TrustCase {
    const char *name;
    // Builds the case below the directory and gives the path to load.
    std::function<std::string(const qrixtest::TempDir &)> build;
    bool accepted;
    // In the log line, '@' standing for the directory.
    const char *reason;
};
QRIXTEST_PRINT_BY_NAME(TrustCase);

const TrustCase kTrustCases[] = {
    {"FileOwnedByNobody",
     [](const auto &dir) {
         CopyPlugin(PLUGIN_MARKER, dir / "worker.so", 0644, kNobody);
         return dir / "worker.so";
     },
     false, "owned by uid 65534, neither root nor the effective user"},
    {"FileWritableByGroup",
     [](const auto &dir) {
         CopyPlugin(PLUGIN_MARKER, dir / "worker.so", 0664);
         return dir / "worker.so";
     },
     false, "writable by its group"},
    {"FileWritableByOthers",
     [](const auto &dir) {
         CopyPlugin(PLUGIN_MARKER, dir / "worker.so", 0646);
         return dir / "worker.so";
     },
     false, "writable by others"},
    {"LinkAsLastComponent",
     [](const auto &dir) {
         TrustedPluginAt(dir / "real.so");
         MakeLink("real.so", dir / "worker.so");
         return dir / "worker.so";
     },
     false, "a symbolic link"},
    {"LinkPlantedOnTheWayToNobodysDirectory",
     [](const auto &dir) {
         MakeDir(dir / "nobody", 0755, kNobody);
         TrustedPluginAt(dir / "nobody/worker.so");
         MakeDir(dir / "sticky", 01777);
         MakeLink("../nobody", dir / "sticky/lib", kNobody);
         return dir / "sticky/lib/worker.so";
     },
     false,
     "symbolic link @/sticky/lib is owned by uid 65534, neither root nor the effective user, in a "
     "directory that others can write"},
    {"RootsLinkOnTheWayToNobodysDirectory",
     [](const auto &dir) {
         MakeDir(dir / "nobody", 0755, kNobody);
         TrustedPluginAt(dir / "nobody/worker.so");
         MakeLink(dir / "nobody", dir / "lib");
         return dir / "lib/worker.so";
     },
     false, "directory @/nobody is owned by uid 65534"},
    {"DirectoryOwnedByNobody",
     [](const auto &dir) {
         MakeDir(dir / "nobody", 0755, kNobody);
         TrustedPluginAt(dir / "nobody/worker.so");
         return dir / "nobody/worker.so";
     },
     false, "directory @/nobody is owned by uid 65534"},
    {"DirectoryHigherUpOwnedByNobody",
     [](const auto &dir) {
         MakeDir(dir / "nobody", 0755, kNobody);
         MakeDir(dir / "nobody/lib", 0755);
         TrustedPluginAt(dir / "nobody/lib/worker.so");
         return dir / "nobody/lib/worker.so";
     },
     false, "directory @/nobody is owned by uid 65534"},
    {"WorldWritableDirectory",
     [](const auto &dir) {
         MakeDir(dir / "open", 0777);
         TrustedPluginAt(dir / "open/worker.so");
         return dir / "open/worker.so";
     },
     false, "directory @/open is writable by others"},
    {"GroupWritableDirectory",
     [](const auto &dir) {
         MakeDir(dir / "group", 0775);
         TrustedPluginAt(dir / "group/worker.so");
         return dir / "group/worker.so";
     },
     false, "directory @/group is writable by its group"},
    {"Fifo",
     [](const auto &dir) {
         EXPECT_EQ(mkfifo((dir / "worker.so").c_str(), 0644), 0);
         return dir / "worker.so";
     },
     false, "not a regular file"},
    {"StickyWorldWritableDirectory",
     [](const auto &dir) {
         MakeDir(dir / "sticky", 01777);
         TrustedPluginAt(dir / "sticky/worker.so");
         return dir / "sticky/worker.so";
     },
     true, ""},
    {"RootsLinkInStickyDirectory",
     [](const auto &dir) {
         MakeDir(dir / "real", 0755);
         TrustedPluginAt(dir / "real/worker.so");
         MakeDir(dir / "sticky", 01777);
         MakeLink(dir / "real", dir / "sticky/lib");
         return dir / "sticky/lib/worker.so";
     },
     true, ""},
    {"DotDotOnTheWay",
     [](const auto &dir) {
         MakeDir(dir / "real", 0755);
         MakeDir(dir / "real/sub", 0755);
         TrustedPluginAt(dir / "real/worker.so");
         return dir / "real/sub/../worker.so";
     },
     true, ""},
};

// Loads in a fresh directory, with the marker file of the plugins' constructor named.
class PluginLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        qrixtest::ClearSyslog();
        ASSERT_EQ(setenv(kMarkerVariable, marker_.c_str(), 1), 0);
    }
    void TearDown() override { unsetenv(kMarkerVariable); }

    const qrixtest::TempDir dir_;
    const qrixtest::TempDir markers_;
    const std::string marker_ = markers_ / "constructor-ran";
};

class PluginTrust : public PluginLoad, public ::testing::WithParamInterface<TrustCase> {};

std::string AllLines()
{
    std::string text;
    for (const qrixtest::LogLine &line : qrixtest::SyslogLines())
        text += line.text + "\n";
    return text;
}

} // namespace

// Observes the loads of the library: the test arms a hook that runs right before the real dlopen.
QRIX_INTERPOSE void *dlopen(const char *file, int mode)
{
    using DlopenFn = void *(*)(const char *, int);
    static const auto real = reinterpret_cast<DlopenFn>(dlsym(RTLD_NEXT, "dlopen"));
    if (const std::function<void()> hook = std::exchange(BeforeNextDlopen(), nullptr))
        hook();
    return real(file, mode);
}

TEST_P(PluginTrust, LoadedOnlyWhenNoOneElseCouldHaveWrittenIt)
{
    const TrustCase &row = GetParam();
    const std::string path = row.build(dir_);
    ASSERT_FALSE(HasFailure());
    WorkerPlugin plugin;
    QXCErrSetEx(QXC_ERR_NONE, nullptr, 0);

    // A FIFO without a writer blocks whoever opens it for reading: the alarm ends such a hang.
    alarm(60);
    const bool loaded = plugin.Load(path);
    alarm(0);

    if (row.accepted) {
        EXPECT_TRUE(loaded) << AllLines();
        EXPECT_NE(plugin.GetWorker(), nullptr);
        EXPECT_TRUE(qrixtest::SyslogLines().empty());
        EXPECT_TRUE(Exists(marker_)) << "the checked plugin was loaded";
        return;
    }
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(Exists(marker_)) << "the plugin's constructor ran";
    EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_PLUGIN_TRUST)) << QXCErrName(QXCErrGet());
    EXPECT_STREQ(QXCErrorGetFile(), "worker_plugin.cpp");
    EXPECT_EQ(plugin.GetWorker(), nullptr);
    ASSERT_EQ(qrixtest::SyslogLines().size(), 1u);
    const qrixtest::LogLine &line = qrixtest::SyslogLines().front();
    EXPECT_EQ(line.priority, LOG_ERR);
    EXPECT_THAT(line.text, HasSubstr("Refused worker plugin " + path + ": "));
    EXPECT_THAT(line.text, HasSubstr(dir_.Expand(row.reason)));
}

INSTANTIATE_TEST_SUITE_P(Plugins, PluginTrust, ::testing::ValuesIn(kTrustCases),
                         qrixtest::RowName());

// The path is made to name another plugin between the check and the load, inside dlopen itself:
// the file checked is still the one loaded.
TEST_F(PluginLoad, FileSwappedAfterTheCheckIsNotTheOneLoaded)
{
    const std::string path = dir_ / "worker.so";
    const std::string foreign = dir_ / "foreign.so";
    CopyPlugin(PLUGIN_GOOD, path, 0644);
    CopyPlugin(PLUGIN_MARKER, foreign, 0644, kNobody);
    bool swapped = false;
    BeforeNextDlopen() = [&] { swapped = std::rename(foreign.c_str(), path.c_str()) == 0; };

    WorkerPlugin plugin;
    const bool loaded = plugin.Load(path);
    BeforeNextDlopen() = nullptr;

    ASSERT_TRUE(swapped) << "Load called no dlopen";
    EXPECT_TRUE(loaded);
    EXPECT_NE(plugin.GetWorker(), nullptr);
    EXPECT_FALSE(Exists(marker_)) << "the plugin put in place after the check was loaded";
    EXPECT_TRUE(qrixtest::SyslogLines().empty());
}

// The loader knows an object also by each /proc name it was opened under. A name whose
// descriptor is closed by now, left on an object that stays loaded, must not give that object to
// the next load that gets the same descriptor number.
TEST_F(PluginLoad, NameOfAnEarlierLoadGivesNotItsPlugin)
{
    void *kept = dlopen(PLUGIN_GOOD, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(kept, nullptr) << dlerror();
    WorkerPlugin earlier;
    ASSERT_TRUE(earlier.Load(PLUGIN_GOOD));
    earlier.Unload();

    WorkerPlugin later;
    EXPECT_FALSE(later.Load(PLUGIN_NULL_WORKER)) << "the earlier plugin was given again";
    EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_PLUGIN_ENTRY));
    dlclose(kept);
}

// A plugin that stays loaded after Unload (another handle holds it, as unique symbols of C++ code
// do) answers to each /proc name it was loaded by: loading it again must not need a new one each
// time, or the names would run out.
TEST_F(PluginLoad, PluginThatStaysLoadedLoadsAgainAndAgain)
{
    void *kept = dlopen(PLUGIN_GOOD, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(kept, nullptr) << dlerror();
    WorkerPlugin plugin;
    for (int round = 0; round < 500; ++round) {
        ASSERT_TRUE(plugin.Load(PLUGIN_GOOD)) << "round " << round << ": " << AllLines();
        plugin.Unload();
    }
    dlclose(kept);
}

TEST_F(PluginLoad, TwoPluginsLoadedAtOnceEachGetTheirOwn)
{
    WorkerPlugin first;
    ASSERT_TRUE(first.Load(PLUGIN_GOOD));
    WorkerPlugin second;
    EXPECT_FALSE(second.Load(PLUGIN_NULL_WORKER)) << "the first plugin was given again";
    EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_PLUGIN_ENTRY));
    EXPECT_NE(first.GetWorker(), nullptr);
}

namespace {

// Exit statuses of the children below.
constexpr int kSkipped = 77;
constexpr int kAccepted = 0;
constexpr int kOwnFileRefused = 1;
constexpr int kForeignFileLoaded = 2;
constexpr int kWrongCode = 3;

// Runs in a forked child as uid 65534: a plugin in a directory of its own is its to load; one of
// another user is not.
int LoadAsNobody(const std::string &own, const std::string &foreign)
{
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
        return kSkipped;
    // A change of user makes the process undumpable, and /proc/self/fd root's: as an ordinary
    // process of that user it is dumpable.
    if (prctl(PR_SET_DUMPABLE, 1) != 0)
        return kSkipped;
    WorkerPlugin plugin;
    if (!plugin.Load(own))
        return kOwnFileRefused;
    if (plugin.Load(foreign))
        return kForeignFileLoaded;
    return QXCErrGet() == QXC_ERR_PLUGIN_TRUST ? kAccepted : kWrongCode;
}

int WaitForChild(pid_t child)
{
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

TEST_F(PluginLoad, EffectiveUsersOwnPluginIsTrusted)
{
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    MakeDir(dir_ / "own", 0755, kNobody);
    CopyPlugin(PLUGIN_GOOD, dir_ / "own/worker.so", 0644, kNobody);
    CopyPlugin(PLUGIN_MARKER, dir_ / "foreign.so", 0644, 1234);
    ASSERT_EQ(chmod(markers_.path().c_str(), 0777), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(LoadAsNobody(dir_ / "own/worker.so", dir_ / "foreign.so"));
    const int status = WaitForChild(child);
    if (status == kSkipped)
        QRIX_SKIP_OR_FAIL("cannot become uid 65534 here");
    EXPECT_EQ(status, kAccepted) << "1: own plugin refused, 2: foreign plugin loaded, 3: code";
    EXPECT_FALSE(Exists(marker_)) << "the foreign plugin's constructor ran";
}

namespace {

constexpr int kLoadedWithoutProc = 1;
constexpr int kOtherCode = 2;

// Runs in a forked child with a private mount namespace and /proc detached: the checked
// descriptor has no name to be loaded by, and the plugin is not loaded by its path instead.
int LoadWithoutProc(const std::string &path)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
        return kSkipped;
    if (umount2("/proc", MNT_DETACH) != 0 || access("/proc/self", F_OK) == 0)
        return kSkipped;
    WorkerPlugin plugin;
    if (plugin.Load(path))
        return kLoadedWithoutProc;
    const bool named = !qrixtest::SyslogLines().empty() &&
                       qrixtest::SyslogLines().back().text.find("/proc") != std::string::npos;
    return QXCErrGet() == QXC_ERR_PLUGIN_LOAD && named ? 0 : kOtherCode;
}

} // namespace

TEST_F(PluginLoad, WithoutProcTheCheckedFileCannotBeLoaded)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(LoadWithoutProc(PLUGIN_GOOD));
    const int status = WaitForChild(child);
    if (status == kSkipped)
        QRIX_SKIP_OR_FAIL("no private mount namespace here");
    EXPECT_EQ(status, 0) << "1: loaded, 2: another code or no /proc in the log line";
}
