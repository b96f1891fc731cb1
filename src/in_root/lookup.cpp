// The in-root lookups: the kernel's (the library's one call of openat2) where it serves, the
// walk where openat2 is refused or a link or ".." must be judged by its owners, and the errno of
// a failed lookup as the library's code.
#include "private.h"

#include "error_report.h"
#include "string_check.h"

#include <qrix/platform/core.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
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

// Splits `path` into the directory part to walk and the last component; a path that ends on a
// directory ("a/", "a/.", "a/..", "/") is walked whole, and its entry is ".".
void SplitLast(const std::string &path, std::string &dirPath, std::string &name)
{
    const size_t end = path.find_last_not_of('/') + 1;
    const size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    name = path.substr(start, end - start);
    if (end == 0 || end != path.size() || IsDots(name)) {
        dirPath = path;
        name = ".";
        return;
    }
    dirPath = path.substr(0, start);
}

std::string JoinShown(const std::string &dir, const std::string &name)
{
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// The directory `dirPath` by the policy: the trust rule walks; without the unsafe-transition
// rule, the kernel's lookup follows links and ".." itself where it is there.
int OpenDirByPolicy(int rootFd, const std::string &dirPath, const LookupPolicy &policy,
                    const in_root::WalkRules &rules)
{
    if (policy.trust.judgeOwners || policy.route == InRootRoute::Walk)
        return OpenDirByWalk(rootFd, dirPath, rules);
    if (policy.judgeTransitions || policy.route == InRootRoute::Kernel)
        return in_root::OpenDir(rootFd, dirPath, policy.route);
    const char *path = dirPath.empty() ? "." : dirPath.c_str();
    const int fd = openat2Missing.load(std::memory_order_relaxed)
                       ? (errno = ENOSYS, -1)
                       : OpenDirByKernel(rootFd, path, kInRoot);
    return fd < 0 && (errno == ENOSYS || errno == EPERM) ? OpenDirByWalk(rootFd, dirPath, rules)
                                                         : fd;
}

// Examines `name` in `dirFd`, never following it, and opens it as `open` asks.
bool OpenEntry(int dirFd, const std::string &name, EntryOpen open, LookupHandle &found)
{
    if (open == EntryOpen::None)
        return fstatat(dirFd, name.c_str(), &found.status, AT_SYMLINK_NOFOLLOW) == 0;
    const int flags = open == EntryOpen::Path ? O_PATH : O_RDONLY | O_NONBLOCK | O_NOCTTY;
    found.fd.Reset(openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    return found.fd && fstat(found.fd.Get(), &found.status) == 0;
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

LookupFault::Verdict JudgeTrust(const struct stat &status, bool stickyExempts)
{
    if (status.st_uid != 0 && status.st_uid != geteuid())
        return LookupFault::Verdict::Owner;
    const bool exempt = stickyExempts && (status.st_mode & S_ISVTX) != 0;
    if ((status.st_mode & S_IWOTH) && !exempt)
        return LookupFault::Verdict::WritableByOthers;
    if ((status.st_mode & S_IWGRP) && !exempt)
        return LookupFault::Verdict::WritableByGroup;
    return LookupFault::Verdict::Trusted;
}

bool LookupEntry(int rootFd, const std::string &relPath, const LookupPolicy &policy,
                 LookupHandle &out, LookupFault *fault)
{
    if (relPath.empty() || HoldsNul(relPath)) {
        errno = EINVAL;
        return false;
    }
    std::string dirPath;
    std::string name;
    SplitLast(relPath, dirPath, name);
    std::string shown;
    const in_root::WalkRules rules{policy.judgeTransitions, policy.trust, fault, &shown};
    UniqueFd dir(OpenDirByPolicy(rootFd, dirPath, policy, rules));
    if (!dir)
        return false;
    LookupHandle found;
    if (!OpenEntry(dir.Get(), name, policy.open, found)) {
        const int error = errno;
        if (policy.trust.judgeOwners && fault) {
            *fault = LookupFault{};
            fault->kind = LookupFault::Kind::Step;
            fault->path = name == "." ? shown : JoinShown(shown, name);
            fault->error = error;
        }
        errno = error;
        return false;
    }
    found.dir = std::move(dir);
    found.name = std::move(name);
    out = std::move(found);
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
