// Access control lists: "-p" copies the source's access ACL, and a default ACL of the
// destination's directory is inherited by what is made there. Neither reaches the installed file
// or the staging directory: the mode is exact, and a user named in either ACL cannot read the
// installed file. Skipped where the filesystem has no ACLs.
#include "acl_support.h"
#include "fileop_support.h"
#include "skip_or_fail.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <initializer_list>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <tuple>
#include <unistd.h>

namespace {

using namespace fileoptest;

constexpr uid_t kNamedUser = 1234;
constexpr const char *kAccessAcl = qrixtest::kAccessAclName;
constexpr const char *kDefaultAcl = qrixtest::kDefaultAclName;

// Follows links: the staging directory may be named through a descriptor in /proc.
bool HasXattr(const std::string &path, const char *name)
{
    return getxattr(path.c_str(), name, nullptr, 0) >= 0 || errno != ENODATA;
}

// Whether the named user can open `path` for reading, tried in a child process with its IDs.
bool NamedUserCanRead(const std::string &path)
{
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kNamedUser, kNamedUser, kNamedUser) != 0 ||
            setresuid(kNamedUser, kNamedUser, kNamedUser) != 0)
            _exit(2);
        _exit(open(path.c_str(), O_RDONLY) >= 0 ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "cannot become the named user";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

enum class AclOn { Source, DestinationDirectory };

const char *NameOf(AclOn where)
{
    return where == AclOn::Source ? "SourceAccessAcl" : "DestinationDirectoryDefaultAcl";
}

void PrintTo(AclOn where, std::ostream *out)
{
    *out << NameOf(where);
}

using AclParam = std::tuple<AclOn, Installer>;

// The destination's directory "dir" is open to all (so that only the ACL question remains); the
// source "source" is root's with mode 0640; the row puts an ACL naming user 1234 on one of them.
class AclNotInherited : public FileOpTest, public testing::WithParamInterface<AclParam> {
protected:
    void SetUp() override
    {
        FileOpTest::SetUp();
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
        qrixtest::WriteFile(src_, "secret\n", 0640);
        const std::string acl = qrixtest::AclGranting(kNamedUser);
        const bool onSource = std::get<0>(GetParam()) == AclOn::Source;
        const std::string &target = onSource ? src_ : dir_.path();
        if (setxattr(target.c_str(), onSource ? kAccessAcl : kDefaultAcl, acl.data(), acl.size(),
                     0) != 0) {
            if (errno == EOPNOTSUPP)
                QRIX_SKIP_OR_FAIL("the filesystem of " + target + " has no ACLs");
            FAIL() << "setxattr: " << std::strerror(errno);
        }
    }

    const std::string src_ = dir_ / "source";
    const std::string dst_ = dir_ / "installed";
};

TEST_P(AclNotInherited, InstalledFileHasOnlyItsMode)
{
    struct stat source = {};
    ASSERT_EQ(stat(src_.c_str(), &source), 0);
    bool stagingHadAcl = true;
    SetCopyBehaviour([&](const ExecCall &call) {
        const std::string staging = call.args.back().substr(0, call.args.back().rfind('/'));
        stagingHadAcl = HasXattr(staging, kAccessAcl) || HasXattr(staging, kDefaultAcl);
        return RunProgram(call);
    });

    const Installer installer = std::get<1>(GetParam());
    ExpectSuccess(Install(installer, src_, dst_, false));

    EXPECT_FALSE(stagingHadAcl) << "the staging directory carried an ACL";
    EXPECT_FALSE(HasXattr(dst_, kAccessAcl)) << "the installed file carries an access ACL";
    // The copy's permission bits: with an ACL, the group bits that stat shows are its mask.
    const mode_t expected =
        installer == Installer::ConfigFile ? kConfigMode : ((source.st_mode & 07777) | 0111);
    EXPECT_EQ(StateOf(dst_).permissions, expected) << std::oct << StateOf(dst_).permissions;
    EXPECT_FALSE(NamedUserCanRead(dst_));
}

INSTANTIATE_TEST_SUITE_P(
    Acls, AclNotInherited,
    testing::Combine(testing::Values(AclOn::Source, AclOn::DestinationDirectory),
                     testing::Values(Installer::ConfigFile, Installer::Executable)),
    [](const testing::TestParamInfo<AclParam> &info) {
        return std::string(NameOf(std::get<0>(info.param))) + "_" +
               fileoptest::NameOf(std::get<1>(info.param));
    });

} // namespace
