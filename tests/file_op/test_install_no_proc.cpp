// Installation where /proc is not mounted (a chroot, a minimal container): owner and mode are
// still set through the descriptor of the installed file.
#include <qrix/pkgutils/file_op.h>

#include "skip_or_fail.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kSkipped = 77;

// Runs in a forked child with a private mount namespace and /proc detached; the exit status
// names the first check that failed.
int InstallWithoutProc(const std::string &src, const std::string &dst)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
        return kSkipped;
    if (umount2("/proc", MNT_DETACH) != 0 || access("/proc/self", F_OK) == 0)
        return kSkipped;
    if (!QRIX::PkgUtils::InstallConfigFile(src, dst, 0600, true))
        return 1;
    struct stat status {};
    if (stat(dst.c_str(), &status) != 0 || (status.st_mode & 07777) != 0600)
        return 2;
    return status.st_uid == 0 && status.st_gid == 0 ? 0 : 3;
}

TEST(InstallWithoutProc, OwnerAndModeStillSet)
{
    qrixtest::TempDir dir;
    const std::string src = dir / "app.conf";
    qrixtest::WriteFile(src, "setting = 1\n", 0644);
    ASSERT_EQ(chown(src.c_str(), 1234, 1234), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(InstallWithoutProc(src, dir / "installed.conf"));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kSkipped)
        QRIX_SKIP_OR_FAIL("no private mount namespace here");
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: install failed, 2: mode, 3: owner";
}

} // namespace
