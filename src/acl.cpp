// Access control lists through a descriptor: an entry that the library makes carries none, so
// that its mode is exactly what was asked for.
#include "acl.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace QRIX::PkgUtils::detail {

namespace {

constexpr const char *kAccessAcl = "system.posix_acl_access";
constexpr const char *kDefaultAcl = "system.posix_acl_default";

bool RemoveAcl(int fd, const char *name) noexcept
{
    return fremovexattr(fd, name) == 0 || errno == ENODATA || errno == EOPNOTSUPP;
}

} // namespace

bool ClearAcls(int fd) noexcept
{
    struct stat status = {};
    if (fstat(fd, &status) != 0)
        return false;
    // The default ACL first: while it stays, a directory passes it on to whatever is made in it.
    if (S_ISDIR(status.st_mode) && !RemoveAcl(fd, kDefaultAcl))
        return false;
    return RemoveAcl(fd, kAccessAcl);
}

bool ClearAccessAcl(int fd) noexcept
{
    return RemoveAcl(fd, kAccessAcl);
}

bool HasDefaultAcl(int dirFd) noexcept
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", dirFd);
    return getxattr(path, kDefaultAcl, nullptr, 0) >= 0 ||
           (errno != ENODATA && errno != EOPNOTSUPP);
}

} // namespace QRIX::PkgUtils::detail
