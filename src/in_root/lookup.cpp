// The in-root lookups: the kernel's (the library's one call of openat2) where it serves, the
// walk where openat2 is refused or a link or ".." must be judged by its owners, and the errno of
// a failed lookup as the library's code.
#include "private.h"

#include "error_report.h"
#include "string_check.h"

#include <qrix/platform/core.h>

#include <atomic>
#include <cerrno>
#include <linux/openat2.h>
#include <new>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_openat2
#define SYS_openat2 437
#endif

namespace QRIX::PkgUtils::detail {

namespace {

using in_root::IsDots;
using in_root::IsSafeTransition;
using in_root::kChildDirFlags;
using in_root::kDirFlags;
using in_root::kMaxRaceRetries;
using in_root::NextComponent;
using in_root::OpenDirByWalk;
using in_root::ReadLinkText;

// Set once openat2 was refused with ENOSYS: the kernel lacks it, and every later lookup of the
// process walks. EPERM (a seccomp filter, which may judge each call) is never remembered.
std::atomic<bool> openat2Missing{false};

// ".." at the root stays there, so a path of nothing but ".", ".." and "/" names the root.
bool NamesRoot(std::string_view path)
{
    size_t pos = 0;
    std::string_view component;
    while (NextComponent(path, pos, component)) {
        if (!IsDots(component))
            return false;
    }
    return true;
}

// The kernel's own rules for a lookup below the root; with kNoLinks, every link refused (ELOOP).
constexpr unsigned long long kInRoot = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
constexpr unsigned long long kNoLinks = kInRoot | RESOLVE_NO_SYMLINKS;

// A ".." component: a step that the kernel's lookup takes without regard to owners.
bool HoldsDotDot(std::string_view path) noexcept
{
    size_t pos = 0;
    std::string_view component;
    while (NextComponent(path, pos, component)) {
        if (component == "..")
            return true;
    }
    return false;
}

// The library's one call of openat2. Returns the descriptor, or -1 with errno; EAGAIN once the
// retries after racing renames ran out. Allocates nothing.
int OpenDirByKernel(int rootFd, const char *path, unsigned long long resolve) noexcept
{
    open_how how{};
    how.flags = kDirFlags;
    how.resolve = resolve;
    for (int attempt = 0; attempt <= kMaxRaceRetries; ++attempt) {
        const long fd = syscall(SYS_openat2, rootFd, path, &how, sizeof how);
        if (fd >= 0)
            return static_cast<int>(fd);
        // EXDEV: the entry reached left the root during the lookup (a racing rename).
        if (errno != EAGAIN && errno != EXDEV)
            return -1;
    }
    errno = EAGAIN;
    return -1;
}

// The kernel's lookup of a path that meets no link, unless openat2 is known to be missing: then
// -1 with ENOSYS at once. The kernel cannot judge a link or ".." by the owners on either side, so
// a path with ".." is left to the walk (-1 with ELOOP, as for a path that meets a link).
int OpenDirByKernelIfThere(int rootFd, const char *path) noexcept
{
    if (openat2Missing.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    if (HoldsDotDot(path)) {
        errno = ELOOP;
        return -1;
    }
    const int fd = OpenDirByKernel(rootFd, path, kNoLinks);
    if (fd < 0 && errno == ENOSYS)
        openat2Missing.store(true, std::memory_order_relaxed);
    return fd;
}

// Only a refused openat2, or a link or ".." on the way, lets the walk serve: any other failure is
// the kernel's verdict, and walking would give the lookup a second chance.
bool WalkMustServe(int kernelFd)
{
    return kernelFd < 0 && (errno == ENOSYS || errno == EPERM || errno == ELOOP);
}

int OpenDirAuto(int rootFd, const std::string &path)
{
    const int fd = OpenDirByKernelIfThere(rootFd, path.empty() ? "." : path.c_str());
    return WalkMustServe(fd) ? OpenDirByWalk(rootFd, path) : fd;
}

// A link read in `dirFd` that leads to the root may be followed only where the owner rule lets a
// lookup go from `dirFd` to the root: ENOLINK otherwise.
bool MayEnterRootFrom(int rootFd, int dirFd)
{
    struct stat dir {};
    struct stat root {};
    if (fstat(dirFd, &dir) != 0 || fstat(rootFd, &root) != 0)
        return false;
    if (IsSafeTransition(dir.st_uid, root.st_uid))
        return true;
    errno = ENOLINK;
    return false;
}

// A link `name` in `dirFd`, followed inside the root: an absolute target from the root (by
// `route`), a relative one by the walk from the link's own directory.
int OpenLinkedDir(int rootFd, int dirFd, const std::string &target, InRootRoute route)
{
    if (target[0] == '/')
        return MayEnterRootFrom(rootFd, dirFd) ? in_root::OpenDir(rootFd, target, route) : -1;
    return in_root::OpenLinkedDirByWalk(rootFd, dirFd, target);
}

bool IsPlainName(const std::string &name)
{
    return !name.empty() && name.find('/') == std::string::npos && !HoldsNul(name) && !IsDots(name);
}

} // namespace

int in_root::OpenDir(int rootFd, const std::string &path, InRootRoute route)
{
    switch (route) {
    case InRootRoute::Kernel:
        return OpenDirByKernel(rootFd, path.empty() ? "." : path.c_str(), kInRoot);
    case InRootRoute::Walk:
        return OpenDirByWalk(rootFd, path);
    case InRootRoute::Auto:
        break;
    }
    return OpenDirAuto(rootFd, path);
}

bool IsUsableRelPath(const std::string &relPath)
{
    if (relPath.empty() || HoldsNul(relPath) || NamesRoot(relPath)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

bool ResolveParent(int rootFd, const std::string &relPath, ParentAndName &out, InRootRoute route)
{
    if (!IsUsableRelPath(relPath))
        return false;
    const size_t end = relPath.find_last_not_of('/') + 1;
    const size_t slash = relPath.rfind('/', end - 1);
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string name = relPath.substr(start, end - start);
    if (IsDots(name)) {
        errno = EINVAL;
        return false;
    }
    UniqueFd dir;
    if (!OpenDirInRoot(rootFd, relPath.substr(0, start), dir, route))
        return false;
    out.dir = std::move(dir);
    out.name = std::move(name);
    return true;
}

bool OpenDirInRoot(int rootFd, const std::string &relPath, UniqueFd &out, InRootRoute route)
{
    if (HoldsNul(relPath)) {
        errno = EINVAL;
        return false;
    }
    UniqueFd dir(in_root::OpenDir(rootFd, relPath, route));
    if (!dir)
        return false;
    out = std::move(dir);
    return true;
}

int OpenDirInRootNoAlloc(int rootFd, const char *path) noexcept
{
    if (*path == '\0')
        path = ".";
    const int fd = OpenDirByKernelIfThere(rootFd, path);
    if (!WalkMustServe(fd))
        return fd;
    try {
        return OpenDirByWalk(rootFd, path);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

bool OpenChildDir(int rootFd, int dirFd, const std::string &name, UniqueFd &out, InRootRoute route)
{
    if (!IsPlainName(name)) {
        errno = EINVAL;
        return false;
    }
    UniqueFd child(openat(dirFd, name.c_str(), kChildDirFlags));
    if (!child && errno == ENOTDIR) {
        std::string target;
        if (!ReadLinkText(dirFd, name, true, target))
            return false;
        child.Reset(OpenLinkedDir(rootFd, dirFd, target, route));
    }
    if (!child)
        return false;
    out = std::move(child);
    return true;
}

int LookupErrorCode(int error)
{
    // EACCES, as the kernel's lookup gives it for a link that fs.protected_symlinks refuses, and
    // ENOLINK, for an unsafe transition, are an unresolvable path on both routes; the rest go by
    // the library's table.
    switch (error) {
    case ENOTDIR:
        return QXC_ERR_NOT_DIR;
    case EAGAIN:
        return QXC_ERR_RACE;
    case EINVAL:
        return QXC_ERR_INVALID_ARG;
    case EACCES:
        return QXC_ERR_BAD_PATH;
    default:
        return CodeForErrno(error, QXC_ERR_BAD_PATH, QXC_ERR_NOT_FOUND);
    }
}

} // namespace QRIX::PkgUtils::detail
