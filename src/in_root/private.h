// What the files of the in-root resolver share (src/in_root.h is the module's interface): the
// lookup's flags and limits, the splitting of a path into components, and the walk through
// descriptors that serves where openat2 is refused.
#ifndef QRIX_PKGUTILS_IN_ROOT_PRIVATE_H
#define QRIX_PKGUTILS_IN_ROOT_PRIVATE_H

#include "in_root.h"

#include <algorithm>
#include <cstddef>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace QRIX::PkgUtils::detail::in_root {

constexpr int kMaxRaceRetries = 32; // lookups repeated after a rename raced with ".."
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr int kChildDirFlags = kDirFlags | O_NOFOLLOW;

inline bool IsDots(std::string_view name)
{
    return name == "." || name == "..";
}

// The owner rule for a link followed, or "..", from a directory owned by `from` into one owned by
// `to`: safe out of root's directories, and between directories of one owner. Anywhere else the
// owner of the first could steer a lookup into what only the second may change.
inline bool IsSafeTransition(uid_t from, uid_t to)
{
    return from == 0 || from == to;
}

// Gives the next component of `path` from `pos` (skipping empty ones) and moves `pos` past it.
inline bool NextComponent(std::string_view path, size_t &pos, std::string_view &component)
{
    while (pos < path.size() && path[pos] == '/')
        ++pos;
    if (pos == path.size())
        return false;
    const size_t end = std::min(path.find('/', pos), path.size());
    component = path.substr(pos, end - pos);
    pos = end;
    return true;
}

// Reads the text of the link `name` in `dirFd`, to be followed by hand; `trailing` when the
// lookup ends on it, where the kernel applies fs.protected_symlinks (to no other link). The link
// is examined and read through one descriptor, so that its owner and its text are of one link.
// ENOTDIR when `name` is no link (the walk met it where a directory had to be), ELOOP for a link
// on procfs, EACCES when the rule refuses it. (walk.cpp)
bool ReadLinkText(int dirFd, const std::string &name, bool trailing, std::string &text);

// What a walk judges besides the rules of RESOLVE_IN_ROOT: the unsafe-transition rule and the
// trust rule; where the trust rule is on, `fault` (when given) learns where the walk stopped and
// `shown` (when given) the path from the root of the directory it ended in.
struct WalkRules {
    bool judgeTransitions = true;
    TrustRule trust;
    LookupFault *fault = nullptr;
    std::string *shown = nullptr;
};

// The walk from the root, repeated when a rename raced with it; ENOLINK for a link or ".." that
// IsSafeTransition refuses, EACCES for what the trust rule refuses. Returns the descriptor, or -1
// with errno. (walk.cpp)
int OpenDirByWalk(int rootFd, const std::string &path, const WalkRules &rules = {});

// The relative link text `target`, read in `dirFd` (a directory inside the root), followed by
// the walk from `dirFd`, whose way up to the root is found only when a ".." needs it; repeated
// when a rename raced with it. The link counts as read in `dirFd` for IsSafeTransition. (walk.cpp)
int OpenLinkedDirByWalk(int rootFd, int dirFd, const std::string &target);

// The directory `path` inside the root by `route`. Returns the descriptor, or -1 with errno.
// (lookup.cpp)
int OpenDir(int rootFd, const std::string &path, InRootRoute route);

} // namespace QRIX::PkgUtils::detail::in_root

#endif // QRIX_PKGUTILS_IN_ROOT_PRIVATE_H
