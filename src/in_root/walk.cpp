// The lookup without openat2: one component at a time through descriptors, with the kernel's
// rules for RESOLVE_IN_ROOT, fs.protected_symlinks included, and the owner rule for the links and
// ".." it follows.
#include "private.h"

#include "read_at.h"
#include "unique_fd.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

namespace QRIX::PkgUtils::detail::in_root {

namespace {

constexpr int kMaxLinks = 40;   // the kernel's own limit per lookup
constexpr int kMaxClimb = 4096; // levels between a directory and the root, at most
constexpr const char *kProtectedSymlinks = "/proc/sys/fs/protected_symlinks";

// A directory's identity, and its owner for the transitions out of it.
struct DirId {
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t uid = 0;
    bool operator==(const DirId &other) const { return dev == other.dev && ino == other.ino; }
};

bool IdentityOf(int fd, DirId &id)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    id = {st.st_dev, st.st_ino, st.st_uid};
    return true;
}

int DuplicateFd(int fd)
{
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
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

} // namespace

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
    return ReadLinkAt(link.Get(), "", text);
}

namespace {

// The lookup without openat2: one component at a time through descriptors, links read and
// followed by hand, with the kernel's rules for RESOLVE_IN_ROOT. `stack_` holds the identity of
// every directory from the bottom of the walk (the root, once known) to the current one: ".."
// goes only to the directory recorded below, so a directory moved away during the walk is never
// climbed out of. A link read in a directory, and "..", lead only where IsSafeTransition allows
// (ENOLINK otherwise): an absolute link to the root, a relative one into the first directory its
// text reaches, ".." into the directory above.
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
        return EnterLink(target[0] == '/') && Walk(target);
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

    // A link read in the current directory is followed: to the root at once when absolute, else
    // into the next directory the walk steps to, judged there.
    bool EnterLink(bool absolute)
    {
        if (absolute)
            return Transit(rootId_);
        judgeNext_ = true;
        return true;
    }

    // The step from the current directory into `to`, where the rule must judge it.
    bool Transit(const DirId &to)
    {
        judgeNext_ = false;
        if (IsSafeTransition(stack_.back().uid, to.uid))
            return true;
        errno = ENOLINK;
        return false;
    }

    bool Down(const std::string &name, size_t &pos)
    {
        UniqueFd child(openat(CurFd(), name.c_str(), kChildDirFlags));
        if (child) {
            DirId id;
            if (!IdentityOf(child.Get(), id) || (judgeNext_ && !Transit(id)))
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
        if (!EnterLink(absolute))
            return false;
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
        if (!Transit(stack_[stack_.size() - 2]))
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
    bool judgeNext_ = false; // a relative link was just read: its first step is a transition
    int links_ = 0;
    std::string pending_;
};

} // namespace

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

int OpenLinkedDirByWalk(int rootFd, int dirFd, const std::string &target)
{
    for (int attempt = 0; attempt <= kMaxRaceRetries; ++attempt) {
        Walker walker(rootFd);
        if (walker.StartAt(dirFd) && walker.FollowLink(target))
            return walker.TakeDir().Release();
        if (errno != EAGAIN)
            return -1;
    }
    return -1;
}

} // namespace QRIX::PkgUtils::detail::in_root
