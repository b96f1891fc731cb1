#include "in_root.h"

#include "acl.h"
#include "error_report.h"
#include "string_check.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_openat2
#define SYS_openat2 437
#endif

namespace QRIX::PkgUtils::detail {

namespace {

constexpr int kMaxLinks = 40;       // the kernel's own limit per lookup
constexpr int kMaxRaceRetries = 32; // lookups repeated after a rename raced with ".."
constexpr int kMaxClimb = 4096;     // levels between a directory and the root, at most
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr int kChildDirFlags = kDirFlags | O_NOFOLLOW;
constexpr unsigned int kPermissionBits = 07777;
constexpr const char *kProtectedSymlinks = "/proc/sys/fs/protected_symlinks";

// Set once openat2 was refused with ENOSYS: the kernel lacks it, and every later lookup of the
// process walks. EPERM (a seccomp filter, which may judge each call) is never remembered.
std::atomic<bool> openat2Missing{false};

bool IsDots(std::string_view name)
{
    return name == "." || name == "..";
}

// Gives the next component of `path` from `pos` (skipping empty ones) and moves `pos` past it.
bool NextComponent(std::string_view path, size_t &pos, std::string_view &component)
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

struct DirId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const DirId &other) const { return dev == other.dev && ino == other.ino; }
};

bool IdentityOf(int fd, DirId &id)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

int DuplicateFd(int fd)
{
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// The library's one call of openat2. Returns the descriptor, or -1 with errno; EAGAIN once the
// retries after racing renames ran out. Allocates nothing.
int OpenDirByKernel(int rootFd, const char *path) noexcept
{
    open_how how{};
    how.flags = kDirFlags;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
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

// The kernel refuses procfs's magic links here; the walk, which cannot tell them from plain
// ones, refuses every link there.
bool IsOnProcfs(int dirFd)
{
    struct statfs fs {};
    return fstatfs(dirFd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Whether fs.protected_symlinks is on now (an administrator may change it at any time); on where
// it cannot be read, the safer reading.
bool SymlinksProtected()
{
    const UniqueFd setting(open(kProtectedSymlinks, O_RDONLY | O_CLOEXEC));
    char value = '1';
    if (!setting || read(setting.Get(), &value, 1) != 1)
        return true;
    return value != '0';
}

// The kernel's fs.protected_symlinks rule for the link `link` in `dirFd`: in a sticky directory
// that others may write, only a link owned by the follower or by the directory's owner is
// followed. EACCES otherwise, as the kernel gives.
bool MayFollowLink(int dirFd, const struct stat &link)
{
    if (link.st_uid == geteuid())
        return true;
    struct stat dir {};
    if (fstat(dirFd, &dir) != 0)
        return false;
    if ((dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH) || link.st_uid == dir.st_uid ||
        !SymlinksProtected())
        return true;
    errno = EACCES;
    return false;
}

// Reads the text of the link `name` in `dirFd`, to be followed by hand; `trailing` when the
// lookup ends on it, where the kernel applies fs.protected_symlinks (to no other link). The link
// is examined and read through one descriptor, so that its owner and its text are of one link.
// ENOTDIR when `name` is no link (the walk met it where a directory had to be), ELOOP for a link
// on procfs, EACCES when the rule refuses it.
bool ReadLinkText(int dirFd, const std::string &name, bool trailing, std::string &text)
{
    const UniqueFd link(openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!link || fstat(link.Get(), &st) != 0)
        return false;
    if (!S_ISLNK(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    if (IsOnProcfs(dirFd)) {
        errno = ELOOP;
        return false;
    }
    if (trailing && !MayFollowLink(dirFd, st))
        return false;
    char target[PATH_MAX];
    const ssize_t length = readlinkat(link.Get(), "", target, sizeof target);
    if (length < 0)
        return false;
    if (static_cast<size_t>(length) >= sizeof target) {
        errno = ENAMETOOLONG;
        return false;
    }
    text.assign(target, static_cast<size_t>(length));
    return true;
}

// The lookup without openat2: one component at a time through descriptors, links read and
// followed by hand, with the kernel's rules for RESOLVE_IN_ROOT. `stack_` holds the identity of
// every directory from the bottom of the walk (the root, once known) to the current one: ".."
// goes only to the directory recorded below, so a directory moved away during the walk is never
// climbed out of.
class Walker {
public:
    explicit Walker(int rootFd) : rootFd_(rootFd) {}

    // Starts at the root; false with errno when the root cannot be examined.
    bool StartAtRoot()
    {
        if (!IdentityOf(rootFd_, rootId_))
            return false;
        cur_.Reset();
        stack_.assign(1, rootId_);
        rooted_ = true;
        return true;
    }

    // Starts at `dirFd`, a directory below the root; the directories between them are found only
    // when a ".." needs them.
    bool StartAt(int dirFd)
    {
        DirId start;
        if (!IdentityOf(rootFd_, rootId_) || !IdentityOf(dirFd, start))
            return false;
        if (start == rootId_)
            return StartAtRoot();
        cur_.Reset(DuplicateFd(dirFd));
        if (!cur_)
            return false;
        stack_.assign(1, start);
        rooted_ = false;
        return true;
    }

    // Follows every component of `path`, links included, from where the walk stands.
    bool Walk(const std::string &path)
    {
        if (path.size() >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return false;
        }
        pending_ = path;
        if (!pending_.empty() && pending_[0] == '/')
            ToRoot();
        size_t pos = 0;
        std::string_view component;
        while (NextComponent(pending_, pos, component)) {
            if (component == ".")
                continue;
            const bool stepped = component == ".." ? Up() : Down(std::string(component), pos);
            if (!stepped)
                return false;
        }
        return true;
    }

    // Follows the link text `target` read in the current directory: counts as one link.
    bool FollowLink(const std::string &target)
    {
        if (++links_ > kMaxLinks) {
            errno = ELOOP;
            return false;
        }
        return Walk(target);
    }

    // The directory where the walk stands, as a descriptor of its own.
    UniqueFd TakeDir() { return cur_ ? std::move(cur_) : UniqueFd(DuplicateFd(rootFd_)); }

private:
    int CurFd() const { return cur_ ? cur_.Get() : rootFd_; }

    void ToRoot()
    {
        cur_.Reset();
        stack_.assign(1, rootId_);
        rooted_ = true;
    }

    bool Down(const std::string &name, size_t &pos)
    {
        UniqueFd child(openat(CurFd(), name.c_str(), kChildDirFlags));
        if (child) {
            DirId id;
            if (!IdentityOf(child.Get(), id))
                return false;
            stack_.push_back(id);
            cur_ = std::move(child);
            return true;
        }
        if (errno != ENOTDIR)
            return false;
        return ExpandLink(name, pos);
    }

    // `name` is not a directory: when it is a link, its text replaces it in what is left to walk.
    // A link with nothing after it ends the lookup (so does the last component of its text).
    bool ExpandLink(const std::string &name, size_t &pos)
    {
        const bool trailing = pending_.find_first_not_of('/', pos) == std::string::npos;
        std::string expanded;
        if (!ReadLinkText(CurFd(), name, trailing, expanded))
            return false;
        if (++links_ > kMaxLinks) {
            errno = ELOOP;
            return false;
        }
        const bool absolute = expanded[0] == '/';
        expanded += '/';
        expanded.append(pending_, pos, std::string::npos);
        pending_ = std::move(expanded);
        pos = 0;
        if (absolute)
            ToRoot();
        return true;
    }

    bool Up()
    {
        if (rooted_ && stack_.size() == 1)
            return true; // ".." at the root stays there
        if (!rooted_ && stack_.size() == 1 && !FindPathToRoot())
            return false;
        if (rooted_ && stack_.size() == 2) {
            stack_.pop_back();
            cur_.Reset();
            return true;
        }
        UniqueFd parent(openat(CurFd(), "..", kChildDirFlags));
        DirId id;
        if (!parent || !IdentityOf(parent.Get(), id))
            return false;
        if (!(id == stack_[stack_.size() - 2])) {
            errno = EAGAIN; // moved since the walk came down through it
            return false;
        }
        stack_.pop_back();
        cur_ = std::move(parent);
        return true;
    }

    // Climbs from the starting directory to the root and records the directories in between.
    // EAGAIN when the climb ends above the root: the starting directory was moved out of it.
    bool FindPathToRoot()
    {
        std::vector<DirId> above;
        UniqueFd dir;
        DirId below = stack_[0];
        for (int level = 0; level < kMaxClimb; ++level) {
            UniqueFd parent(openat(dir ? dir.Get() : CurFd(), "..", kChildDirFlags));
            DirId id;
            if (!parent || !IdentityOf(parent.Get(), id))
                return false;
            if (id == rootId_) {
                above.push_back(rootId_);
                stack_.insert(stack_.begin(), above.rbegin(), above.rend());
                rooted_ = true;
                return true;
            }
            if (id == below) {
                errno = EAGAIN;
                return false;
            }
            above.push_back(id);
            below = id;
            dir = std::move(parent);
        }
        errno = ELOOP;
        return false;
    }

    int rootFd_;
    DirId rootId_;
    UniqueFd cur_; // not valid: the walk stands at the root
    std::vector<DirId> stack_;
    bool rooted_ = true;
    int links_ = 0;
    std::string pending_;
};

// The walk from the root, repeated when a rename raced with it.
int OpenDirByWalk(int rootFd, const std::string &path)
{
    for (int attempt = 0; attempt <= kMaxRaceRetries; ++attempt) {
        Walker walker(rootFd);
        if (walker.StartAtRoot() && walker.Walk(path))
            return walker.TakeDir().Release();
        if (errno != EAGAIN)
            return -1;
    }
    return -1;
}

// The kernel's lookup, unless openat2 is known to be missing: then -1 with ENOSYS at once.
int OpenDirByKernelIfThere(int rootFd, const char *path) noexcept
{
    if (openat2Missing.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    const int fd = OpenDirByKernel(rootFd, path);
    if (fd < 0 && errno == ENOSYS)
        openat2Missing.store(true, std::memory_order_relaxed);
    return fd;
}

// Only a refused openat2 lets the walk serve: any other failure is the kernel's verdict, and
// walking would give the lookup a second chance.
bool WalkMustServe(int kernelFd)
{
    return kernelFd < 0 && (errno == ENOSYS || errno == EPERM);
}

int OpenDirAuto(int rootFd, const std::string &path)
{
    const int fd = OpenDirByKernelIfThere(rootFd, path.empty() ? "." : path.c_str());
    return WalkMustServe(fd) ? OpenDirByWalk(rootFd, path) : fd;
}

int OpenDir(int rootFd, const std::string &path, InRootRoute route)
{
    switch (route) {
    case InRootRoute::Kernel:
        return OpenDirByKernel(rootFd, path.empty() ? "." : path.c_str());
    case InRootRoute::Walk:
        return OpenDirByWalk(rootFd, path);
    case InRootRoute::Auto:
        break;
    }
    return OpenDirAuto(rootFd, path);
}

// A link `name` in `dirFd`, followed inside the root: from the link's own directory, whose way
// up to the root the walk finds (a link's "..") only when it needs it.
int OpenLinkedDir(int rootFd, int dirFd, const std::string &target, InRootRoute route)
{
    if (target[0] == '/')
        return OpenDir(rootFd, target, route);
    for (int attempt = 0; attempt <= kMaxRaceRetries; ++attempt) {
        Walker walker(rootFd);
        if (walker.StartAt(dirFd) && walker.FollowLink(target))
            return walker.TakeDir().Release();
        if (errno != EAGAIN)
            return -1;
    }
    return -1;
}

bool IsPlainName(const std::string &name)
{
    return !name.empty() && name.find('/') == std::string::npos && !HoldsNul(name) && !IsDots(name);
}

} // namespace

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
    UniqueFd dir(OpenDir(rootFd, relPath, route));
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

namespace {

struct Span {
    size_t begin;
    size_t end;
};

// Where each component of `path` begins and ends.
std::vector<Span> ComponentSpans(const std::string &path)
{
    std::vector<Span> spans;
    size_t pos = 0;
    std::string_view component;
    while (NextComponent(path, pos, component))
        spans.push_back({pos - component.size(), pos});
    return spans;
}

// True when the directory `fd` (open for reading) holds no entry but "." and "..".
bool IsEmptyDir(int fd)
{
    alignas(dirent64) char buffer[1024];
    for (;;) {
        const ssize_t length = getdents64(fd, buffer, sizeof buffer);
        if (length <= 0)
            return length == 0;
        for (ssize_t pos = 0; pos < length;) {
            unsigned short recordLength = 0;
            std::memcpy(&recordLength, buffer + pos + offsetof(dirent64, d_reclen),
                        sizeof recordLength);
            if (!IsDots(buffer + pos + offsetof(dirent64, d_name)))
                return false;
            pos += recordLength;
        }
    }
}

// Opens the directory just made (with mode 0) as `name` in `parentFd` and gives it `attrs`, owner
// first. Whoever can write `parentFd` may put another directory under `name` between the mkdirat
// and this open (an exchange keeps it a directory, and it may be one of root's). So only a
// directory with the marks of the one just made is accepted, and anything else is refused with
// nothing changed: owned by the effective user, no permission bit (mode 0 is what mkdirat gave,
// whatever the umask or a default ACL; set-group-ID may come from the parent), and empty. Nobody
// else can make such a directory, and none is left like that for long (the only other one that
// can be brought here is another call's, made in the same directory at that moment). A time check
// would add nothing, since the rename that brings a directory here sets its ctime; nor would a
// staging name renamed into place, since it lies in the same writable directory, open to the same
// exchange. The ACLs that the directory inherited go before it gets a mode, which would open the
// entries of an inherited access ACL up to its group bits. `made` (named in its `name`)
// receives the directory's identity once it is accepted. Allocates nothing.
bool AdoptNewDir(int parentFd, const FileAttrs &attrs, MadeDir &made, UniqueFd &out,
                 const MakeDirsObserver *observer)
{
    UniqueFd dir(
        openat(parentFd, made.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir || fstat(dir.Get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & kPermissionBits & ~S_ISGID) != 0 || !IsEmptyDir(dir.Get()))
        return QRIX_FAIL(QXC_ERR_RACE);
    made.dev = st.st_dev;
    made.ino = st.st_ino;
    made.adopted = true;
    if (observer && !(*observer)(made))
        return false;
    if (!ClearAcls(dir.Get()) || fchown(dir.Get(), attrs.uid, attrs.gid) != 0 ||
        fchmod(dir.Get(), attrs.mode) != 0)
        return QRIX_FAIL(QXC_ERR_CHANGE_ATTR);
    out = std::move(dir);
    return true;
}

// Enters the existing entry `name` of `parentFd`, reached by `path` from the root: a directory,
// through `parentFd`; a link, by the lookup of `path`, so that it is followed under the rules of
// every other lookup (fs.protected_symlinks on the link included), on either route.
bool EnterExistingDir(int rootFd, int parentFd, const std::string &name, const std::string &path,
                      UniqueFd &out, InRootRoute route)
{
    UniqueFd child(openat(parentFd, name.c_str(), kChildDirFlags));
    if (!child && errno == ENOTDIR)
        child.Reset(OpenDir(rootFd, path, route));
    if (child) {
        out = std::move(child);
        return true;
    }
    if (errno != ENOENT)
        return QRIX_FAIL(LookupErrorCode(errno));
    struct stat st {};
    const bool isLink =
        fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    // A link that leads to nothing is in the way; an entry that vanished was raced away.
    return QRIX_FAIL(isLink ? QXC_ERR_NOT_DIR : QXC_ERR_RACE);
}

} // namespace

bool MakeDirsInRoot(int rootFd, const std::string &relDir, const FileAttrs &attrs,
                    std::vector<MadeDir> *created, InRootRoute route,
                    const MakeDirsObserver *observer)
{
    if (!IsUsableRelPath(relDir) || (attrs.mode & ~kPermissionBits) != 0)
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    UniqueFd dir;
    if (OpenDirInRoot(rootFd, relDir, dir, route))
        return true; // the common case: it exists already
    if (errno != ENOENT)
        return QRIX_FAIL(LookupErrorCode(errno));

    // The deepest directory on the way that exists already.
    const std::vector<Span> spans = ComponentSpans(relDir);
    size_t existing = spans.size() - 1;
    while (!OpenDirInRoot(rootFd, relDir.substr(0, existing == 0 ? 0 : spans[existing - 1].end),
                          dir, route)) {
        if (errno != ENOENT || existing == 0)
            return QRIX_FAIL(LookupErrorCode(errno));
        --existing;
    }

    for (size_t i = existing; i < spans.size(); ++i) {
        MadeDir entry{relDir.substr(0, spans[i].end),
                      relDir.substr(spans[i].begin, spans[i].end - spans[i].begin)};
        if (entry.name == ".")
            continue;
        if (entry.name == "..") {
            if (!OpenDirInRoot(rootFd, entry.relPath, dir, route))
                return QRIX_FAIL(LookupErrorCode(errno));
            continue;
        }
        // Everything that can throw comes before the mkdirat: a directory made is always listed.
        if (created && created->size() == created->capacity())
            created->reserve(created->size() * 2 + 1);
        UniqueFd next;
        if (observer && !(*observer)(entry))
            return false;
        if (mkdirat(dir.Get(), entry.name.c_str(), 0) == 0) {
            const bool adopted = AdoptNewDir(dir.Get(), attrs, entry, next, observer);
            if (created)
                created->push_back(std::move(entry)); // no allocation: moved into room reserved
            if (!adopted)
                return false;
        } else if (errno != EEXIST) {
            return QRIX_FAIL(errno == ENOENT ? QXC_ERR_RACE : QXC_ERR_CREATE);
        } else if (!EnterExistingDir(rootFd, dir.Get(), entry.name, entry.relPath, next, route)) {
            return false;
        }
        dir = std::move(next);
    }
    return true;
}

int LookupErrorCode(int error)
{
    // EACCES, as the kernel's lookup gives it for a link that fs.protected_symlinks refuses, is
    // among the rest on both routes.
    switch (error) {
    case ENOENT:
        return QXC_ERR_NOT_FOUND;
    case ENOTDIR:
        return QXC_ERR_NOT_DIR;
    case EAGAIN:
        return QXC_ERR_RACE;
    case EINVAL:
        return QXC_ERR_INVALID_ARG;
    default:
        return QXC_ERR_BAD_PATH;
    }
}

} // namespace QRIX::PkgUtils::detail
