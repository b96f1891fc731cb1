#include "in_root.h"

#include <cerrno>

namespace QRIX::PkgUtils::detail {

// Skeleton: every lookup fails until the resolver lands.
bool IsUsableRelPath(const std::string &)
{
    errno = EINVAL;
    return false;
}

bool ResolveParent(int, const std::string &, ParentAndName &, InRootRoute)
{
    errno = ENOSYS;
    return false;
}

bool OpenDirInRoot(int, const std::string &, UniqueFd &, InRootRoute)
{
    errno = ENOSYS;
    return false;
}

bool OpenChildDir(int, int, const std::string &, UniqueFd &, InRootRoute)
{
    errno = ENOSYS;
    return false;
}

bool MakeDirsInRoot(int, const std::string &, const FileAttrs &, std::vector<std::string> *)
{
    errno = ENOSYS;
    return false;
}

int LookupErrorCode(int)
{
    return 0xBE00;
}

} // namespace QRIX::PkgUtils::detail
