// A caller that ignores SIGCHLD: the kernel reaps the copy program itself, so its exit status
// cannot be learnt. The program runner then refuses with ECHILD, and the installers fail with
// 0x3B00 and leave the destination as it was, also when SIGCHLD comes to be ignored only while
// the copy program runs.
#include <qrix/pkgutils/file_op.h>
#include <qrix/platform/core.h>

#include "syslog_capture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <dlfcn.h>
#include <filesystem>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace {

// While set, a query of SIGCHLD's disposition reads "default": SIGCHLD looks handled when the
// runner checks, and is ignored when the child ends.
bool hideIgnoredSigchld = false;

enum class Ignoring { Nothing, SigIgn, NoChildWait, AfterTheCheck };

const char *NameOf(Ignoring ignoring)
{
    switch (ignoring) {
    case Ignoring::Nothing:
        return "Handled";
    case Ignoring::SigIgn:
        return "SigIgn";
    case Ignoring::NoChildWait:
        return "NoChildWait";
    case Ignoring::AfterTheCheck:
        return "AfterTheCheck";
    }
    return "?";
}

void PrintTo(Ignoring ignoring, std::ostream *out)
{
    *out << NameOf(ignoring);
}

// Sets the row's disposition of SIGCHLD for the test and restores the previous one after it.
class SigchldIgnored : public testing::TestWithParam<Ignoring> {
protected:
    void SetUp() override
    {
        struct sigaction action = {};
        sigemptyset(&action.sa_mask);
        action.sa_handler = GetParam() == Ignoring::Nothing ? SIG_DFL : SIG_IGN;
        if (GetParam() == Ignoring::NoChildWait) {
            action.sa_handler = SIG_DFL;
            action.sa_flags = SA_NOCLDWAIT;
        }
        ASSERT_EQ(sigaction(SIGCHLD, &action, &previous_), 0);
        hideIgnoredSigchld = GetParam() == Ignoring::AfterTheCheck;
    }
    void TearDown() override
    {
        hideIgnoredSigchld = false;
        sigaction(SIGCHLD, &previous_, nullptr);
    }

    bool Reported() const { return GetParam() == Ignoring::Nothing; }

    struct sigaction previous_ = {};
};

TEST_P(SigchldIgnored, RunnerReportsUnknownStatus)
{
    errno = 0;
    const int result = QXCExecl("/bin/true", 0xBB, static_cast<char *>(nullptr));
    if (Reported()) {
        EXPECT_EQ(result, 0);
        return;
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_P(SigchldIgnored, InstallersFailAndChangeNothing)
{
    qrixtest::TempDir dir;
    const std::string src = dir / "source";
    const std::string dst = dir / "destination";
    qrixtest::WriteFile(src, "new\n", 04666);
    ASSERT_EQ(chown(src.c_str(), 1234, 1234), 0);
    ASSERT_EQ(chmod(src.c_str(), 04666), 0);

    for (const bool executable : {false, true}) {
        SCOPED_TRACE(executable ? "InstallExecutable" : "InstallConfigFile");
        qrixtest::WriteFile(dst, "old\n", 0600);
        const bool result = executable ? QRIX::PkgUtils::InstallExecutable(src, dst, true)
                                       : QRIX::PkgUtils::InstallConfigFile(src, dst, 0644, true);
        struct stat left {};
        ASSERT_EQ(lstat(dst.c_str(), &left), 0);
        if (Reported()) {
            EXPECT_TRUE(result);
            EXPECT_EQ(qrixtest::ReadFile(dst), "new\n");
        } else {
            EXPECT_FALSE(result);
            EXPECT_EQ(QXCErrGet(), QXC_ERR_COPY);
            EXPECT_EQ(qrixtest::ReadFile(dst), "old\n");
            EXPECT_EQ(left.st_uid, 0u);
            EXPECT_EQ(left.st_mode & 07777, 0600u);
        }
        for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
            EXPECT_NE(entry.path().filename().string().rfind(".qrix-staging.", 0), 0u)
                << "staging directory left behind";
    }
}

INSTANTIATE_TEST_SUITE_P(Dispositions, SigchldIgnored,
                         testing::Values(Ignoring::Nothing, Ignoring::SigIgn, Ignoring::NoChildWait,
                                         Ignoring::AfterTheCheck),
                         [](const testing::TestParamInfo<Ignoring> &info) {
                             return std::string(NameOf(info.param));
                         });

} // namespace

QRIX_INTERPOSE int sigaction(int signal, const struct sigaction *action, struct sigaction *old)
{
    using Sigaction = int (*)(int, const struct sigaction *, struct sigaction *);
    static const auto real = reinterpret_cast<Sigaction>(dlsym(RTLD_NEXT, "sigaction"));
    const int result = real(signal, action, old);
    if (result == 0 && hideIgnoredSigchld && signal == SIGCHLD && !action && old) {
        old->sa_handler = SIG_DFL;
        old->sa_flags &= ~SA_NOCLDWAIT;
    }
    return result;
}
