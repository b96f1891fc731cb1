// In-root resolution: the one way the library reaches an entry below an open root directory.
// Every path is resolved by the kernel (openat2 with RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS) or,
// where openat2 is refused with ENOSYS or EPERM, by an equivalent walk through descriptors, as if
// the root were "/": ".." at the root stays there and an absolute link target starts at the root.
#ifndef QRIX_PKGUTILS_IN_ROOT_H
#define QRIX_PKGUTILS_IN_ROOT_H

#include "unique_fd.h"

#include <qrix/pkgutils/root_dir.h>

#include <string>
#include <vector>

namespace QRIX::PkgUtils::detail {

/// The directory that holds an entry, open with O_PATH | O_DIRECTORY, and the entry's name in it
/// (one component: never empty, ".", ".." or holding '/').
struct ParentAndName {
    UniqueFd dir;
    std::string name;
};

/// Which lookup served the last call: the kernel's or the walk. Tests and benchmarks force one.
enum class InRootRoute { Auto, Kernel, Walk };

/// Checks `relPath` as the public functions take it: not empty, no NUL byte, and (after leading
/// "/" and "./" and trailing "/" are dropped) naming something other than the root itself.
/// Returns false with errno EINVAL otherwise.
bool IsUsableRelPath(const std::string &relPath);

/// Resolves every component of `relPath` but the last inside the root `rootFd`, following links
/// (at most 40, then ELOOP), and gives the directory that holds the last component and its name;
/// the last component itself is not looked at (it may be missing or a link). Returns false with
/// errno as the lookup left it: ENOENT (a directory on the way is missing), ENOTDIR (a
/// non-directory on the way), ELOOP, EAGAIN (retries after renames ran out), EINVAL (unusable
/// path), EACCES/EPERM and the like. Sets no error state.
bool ResolveParent(int rootFd, const std::string &relPath, ParentAndName &out,
                   InRootRoute route = InRootRoute::Auto);

/// Resolves all of `relPath` (links followed, the last component included) to a directory inside
/// the root and opens it with O_PATH | O_DIRECTORY; "" or "/" is the root itself. errno as for
/// ResolveParent, ENOTDIR when the entry is not a directory.
bool OpenDirInRoot(int rootFd, const std::string &relPath, UniqueFd &out,
                   InRootRoute route = InRootRoute::Auto);

/// Opens the directory `name` below `dirFd` without following a link (O_PATH | O_DIRECTORY |
/// O_NOFOLLOW), or a link to a directory inside the root, resolved as above. errno on failure.
bool OpenChildDir(int rootFd, int dirFd, const std::string &name, UniqueFd &out,
                  InRootRoute route = InRootRoute::Auto);

/// RootDir::MakeDirs on the root `rootFd`, with its codes (sets the error state). Appends to
/// `created`, when not null, the relative path of each directory it created, outermost first, so
/// that a caller can remove them again, deepest first.
bool MakeDirsInRoot(int rootFd, const std::string &relDir, const FileAttrs &attrs,
                    std::vector<std::string> *created);

/// Maps the errno of a failed lookup to the library's code: ENOENT 0x0700, ENOTDIR 0x1400,
/// EAGAIN 0x0B00, EINVAL 0x0D00, ELOOP and the rest 0xBE00.
int LookupErrorCode(int error);

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_IN_ROOT_H
