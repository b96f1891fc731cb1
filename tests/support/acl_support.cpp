/*
 * Builds an ACL as raw bytes, plants it as an extended attribute, and looks for such attributes
 * afterwards. Access is not worked out from the ACL: a forked child takes on the user's ids and
 * tries the open. Unexpected errors count as an ACL present or access granted, so a broken check
 * cannot pass for a good result.
 */
#include "acl_support.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <grp.h>
#include <initializer_list>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace qrixtest {

namespace {

// Eight bytes without padding, appended as they stand: the version and five entries make 44 bytes.
struct AclEntry {
    std::uint16_t tag;
    std::uint16_t permissions;
    std::uint32_t id;
};
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10,
                        kOther = 0x20;
constexpr std::uint32_t kNoId = 0xFFFFFFFFu;

bool HasXattr(const std::string &path, const char *name)
{
    // Size 0 asks only whether the attribute exists.
    return lgetxattr(path.c_str(), name, nullptr, 0) >= 0 ||
           (errno != ENODATA && errno != EOPNOTSUPP);
}

} // namespace

std::string AclGranting(uid_t user)
{
    const std::uint32_t version = 2;
    std::string bytes(reinterpret_cast<const char *>(&version), sizeof version);
    // The kernel wants the entries in this order. Mask 7 leaves the named user's rwx whole.
    for (const AclEntry &entry : std::initializer_list<AclEntry>{{kUserObj, 7, kNoId},
                                                                 {kUser, 7, user},
                                                                 {kGroupObj, 5, kNoId},
                                                                 {kMask, 7, kNoId},
                                                                 {kOther, 0, kNoId}})
        bytes.append(reinterpret_cast<const char *>(&entry), sizeof entry);
    return bytes;
}

bool SetDefaultAclGranting(const std::string &dir, uid_t user)
{
    const std::string acl = AclGranting(user);
    return setxattr(dir.c_str(), kDefaultAclName, acl.data(), acl.size(), 0) == 0;
}

bool HasAcl(const std::string &path)
{
    return HasXattr(path, kAccessAclName) || HasXattr(path, kDefaultAclName);
}

bool UserCanOpen(uid_t user, const std::string &path, int flags)
{
    const pid_t child = fork();
    if (child == 0) {
        // The uid goes last, since without privilege the groups could no longer be changed.
        if (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 ||
            setresuid(user, user, user) != 0)
            _exit(2);
        // O_NONBLOCK keeps a FIFO from blocking the child.
        _exit(open(path.c_str(), flags | O_NONBLOCK) >= 0 ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return true; // unknown counts as the worse answer
    // Only exit 1, a refused open, means no; exit 2 or a signal counts as yes.
    return !WIFEXITED(status) || WEXITSTATUS(status) != 1;
}

} // namespace qrixtest
