// Entries that the library creates carry exactly the mode it gives them: no access ACL that
// widens it, no default ACL that a directory would pass on to what is made inside it.
#ifndef QRIX_PKGUTILS_ACL_H
#define QRIX_PKGUTILS_ACL_H

namespace QRIX::PkgUtils::detail {

/// Removes the access ACL of the open file `fd` (not an O_PATH descriptor) and, for a directory,
/// its default ACL. A filesystem without ACLs, or a file without them, counts as done. Returns
/// true when neither is left; false with errno otherwise. Allocates nothing.
bool ClearAcls(int fd) noexcept;

/// Removes the access ACL of the open regular file `fd`; as ClearAcls, one system call.
bool ClearAccessAcl(int fd) noexcept;

/// True when the directory `dirFd` (any descriptor, O_PATH included) has a default ACL, which
/// what is made in it inherits; true also when that cannot be told.
bool HasDefaultAcl(int dirFd) noexcept;

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_ACL_H
