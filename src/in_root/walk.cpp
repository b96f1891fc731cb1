// The lookup without openat2: one component at a time through descriptors, with the kernel's
// rules for RESOLVE_IN_ROOT, fs.protected_symlinks included, and the owner rule for the links and
// ".." it follows.
#include "private.h"

#include "inode_guard.h"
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

// A directory on the walk's way is known by its Identity, whose owner judges the transitions out
// of it.
bool Examine(int fd, Identity &dir, struct stat &st)
{
    if (fstat(fd, &st) != 0)
        return false;
    dir = Identity::Of(st);
    return true;
}

bool IdentityOf(int fd, Identity &dir)
{
    struct stat st {};
    return Examine(fd, dir, st);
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
// text reaches, ".." into the directory above. Under the trust rule every directory entered (the
// root and those ".." climbs to included) and every link followed is judged before anything is
// looked up in or through it, and `names_` keeps the way's names for the fault's path.
class Walker {
public:
    Walker(int rootFd, const WalkRules &rules) : rootFd_(rootFd), rules_(rules) {}

    // Starts at the root; false with errno when the root cannot be examined or is not trusted.
    bool StartAtRoot()
    {
        struct stat st {};
        if (!Examine(rootFd_, rootId_, st))
            return StepFailed("");
        cur_.Reset();
        stack_.assign(1, rootId_);
        names_.clear();
        rooted_ = true;
        return JudgeDir(st);
    }

    // Starts at `dirFd`, a directory below the root; the directories between them are found only
    // when a ".." needs them. Not for a walk under the trust rule.
    bool StartAt(int dirFd)
    {
        Identity start;
        if (!IdentityOf(rootFd_, rootId_) || !IdentityOf(dirFd, start))
            return false;
        if (start.IsSameInode(rootId_))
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
        if (path.size() >= PATH_MAX)
            return Fail(LookupFault::Kind::Step, Shown(""), ENAMETOOLONG);
        pending_ = path;
        if (!pending_.empty() && pending_[0] == '/' && !ToRoot())
            return false;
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
        if (++links_ > kMaxLinks)
            return Fail(LookupFault::Kind::TooManyLinks, Shown(""), ELOOP);
        return EnterLink(target[0] == '/') && Walk(target);
    }

    // The directory where the walk stands, as a descriptor of its own.
    UniqueFd TakeDir() { return cur_ ? std::move(cur_) : UniqueFd(DuplicateFd(rootFd_)); }

    // The path from the root of `name` in the current directory ("": of the directory itself).
    std::string Shown(const std::string &name) const
    {
        std::string path;
        for (const std::string &dir : names_)
            path += "/" + dir;
        if (!name.empty())
            path += "/" + name;
        return path.empty() ? "/" : path;
    }

private:
    int CurFd() const { return cur_ ? cur_.Get() : rootFd_; }
    bool Judging() const { return rules_.trust.judgeOwners; }

    // Fails the walk with `error`; under the trust rule, tells the fault where.
    bool Fail(LookupFault::Kind kind, const std::string &path, int error,
              const struct stat *status = nullptr,
              LookupFault::Verdict verdict = LookupFault::Verdict::Trusted)
    {
        if (Judging() && rules_.fault) {
            LookupFault &fault = *rules_.fault;
            fault = LookupFault{};
            fault.kind = kind;
            fault.verdict = verdict;
            fault.path = path;
            if (status)
                fault.status = *status;
            fault.error = error;
        }
        errno = error;
        return false;
    }

    // A step on `name` in the current directory failed with errno.
    bool StepFailed(const std::string &name)
    {
        return Judging() ? Fail(LookupFault::Kind::Step, Shown(name), errno) : false;
    }

    // The trust rule on the directory just entered (the current one).
    bool JudgeDir(const struct stat &st)
    {
        if (!Judging())
            return true;
        const LookupFault::Verdict verdict = JudgeTrust(st, rules_.trust.stickyExempts);
        if (verdict == LookupFault::Verdict::Trusted)
            return true;
        return Fail(LookupFault::Kind::UntrustedDir, Shown(""), EACCES, &st, verdict);
    }

    void PushDir(const Identity &dir, const std::string &name)
    {
        stack_.push_back(dir);
        if (Judging())
            names_.push_back(name);
    }

    void PopDir()
    {
        stack_.pop_back();
        if (Judging() && !names_.empty())
            names_.pop_back();
    }

    bool ToRoot()
    {
        cur_.Reset();
        stack_.assign(1, rootId_);
        names_.clear();
        rooted_ = true;
        if (!Judging())
            return true;
        struct stat st {};
        if (!Examine(rootFd_, rootId_, st))
            return StepFailed("");
        stack_.assign(1, rootId_);
        return JudgeDir(st);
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
    bool Transit(const Identity &to)
    {
        judgeNext_ = false;
        if (!rules_.judgeTransitions || IsSafeTransition(stack_.back().uid, to.uid))
            return true;
        errno = ENOLINK;
        return false;
    }

    bool Down(const std::string &name, size_t &pos)
    {
        UniqueFd child(openat(CurFd(), name.c_str(), kChildDirFlags));
        if (child) {
            Identity id;
            struct stat st {};
            if (!Examine(child.Get(), id, st))
                return StepFailed(name);
            if (judgeNext_ && !Transit(id))
                return false;
            PushDir(id, name);
            cur_ = std::move(child);
            return JudgeDir(st);
        }
        if (errno != ENOTDIR)
            return StepFailed(name);
        return ExpandLink(name, pos);
    }

    // The link `name` in the current directory under the trust rule: refused unless links are
    // followed; in a directory its group or others can write, followed only when owned by root
    // or the effective user. Its text is read through the descriptor that was judged.
    bool ReadJudgedLink(const std::string &name, std::string &text)
    {
        const UniqueFd link(openat(CurFd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!link || fstat(link.Get(), &st) != 0)
            return StepFailed(name);
        if (!S_ISLNK(st.st_mode))
            return Fail(LookupFault::Kind::Step, Shown(name), ENOTDIR);
        const bool othersWrite = (stack_.back().mode & (S_IWGRP | S_IWOTH)) != 0;
        if (!rules_.trust.followLinks ||
            (othersWrite && JudgeTrust(st, true) == LookupFault::Verdict::Owner)) {
            const auto verdict = rules_.trust.followLinks ? LookupFault::Verdict::Owner
                                                          : LookupFault::Verdict::Trusted;
            return Fail(LookupFault::Kind::UntrustedLink, Shown(name), EACCES, &st, verdict);
        }
        if (links_ + 1 > kMaxLinks)
            return Fail(LookupFault::Kind::TooManyLinks, Shown(name), ELOOP);
        if (!ReadLinkAt(link.Get(), "", text))
            return Fail(LookupFault::Kind::LinkUnread, Shown(name), errno);
        if (text.empty())
            return Fail(LookupFault::Kind::Step, Shown(name), ENOENT);
        return true;
    }

    // `name` is not a directory: when it is a link, its text replaces it in what is left to walk.
    // A link with nothing after it ends the lookup (so does the last component of its text).
    bool ExpandLink(const std::string &name, size_t &pos)
    {
        const bool trailing = pending_.find_first_not_of('/', pos) == std::string::npos;
        std::string expanded;
        if (Judging() ? !ReadJudgedLink(name, expanded)
                      : !ReadLinkText(CurFd(), name, trailing, expanded))
            return false;
        if (++links_ > kMaxLinks)
            return Fail(LookupFault::Kind::TooManyLinks, Shown(name), ELOOP);
        const bool absolute = expanded[0] == '/';
        if (!EnterLink(absolute))
            return false;
        expanded += '/';
        expanded.append(pending_, pos, std::string::npos);
        pending_ = std::move(expanded);
        pos = 0;
        return !absolute || ToRoot();
    }

    bool Up()
    {
        if (rooted_ && stack_.size() == 1)
            return true; // ".." at the root stays there
        if (!rooted_ && stack_.size() == 1 && !FindPathToRoot())
            return false;
        if (!Transit(stack_[stack_.size() - 2]))
            return false;
        struct stat st {};
        if (rooted_ && stack_.size() == 2) {
            PopDir();
            cur_.Reset();
            Identity root;
            return !Judging() || (Examine(rootFd_, root, st) ? JudgeDir(st) : StepFailed(""));
        }
        UniqueFd parent(openat(CurFd(), "..", kChildDirFlags));
        Identity id;
        if (!parent || !Examine(parent.Get(), id, st))
            return StepFailed("..");
        if (!id.IsSameInode(stack_[stack_.size() - 2])) {
            errno = EAGAIN; // moved since the walk came down through it
            return false;
        }
        PopDir();
        cur_ = std::move(parent);
        return JudgeDir(st);
    }

    // Climbs from the starting directory to the root and records the directories in between.
    // EAGAIN when the climb ends above the root: the starting directory was moved out of it.
    bool FindPathToRoot()
    {
        std::vector<Identity> above;
        UniqueFd dir;
        Identity below = stack_[0];
        for (int level = 0; level < kMaxClimb; ++level) {
            UniqueFd parent(openat(dir ? dir.Get() : CurFd(), "..", kChildDirFlags));
            Identity id;
            if (!parent || !IdentityOf(parent.Get(), id))
                return false;
            if (id.IsSameInode(rootId_)) {
                above.push_back(rootId_);
                stack_.insert(stack_.begin(), above.rbegin(), above.rend());
                rooted_ = true;
                return true;
            }
            if (id.IsSameInode(below)) {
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
    const WalkRules &rules_;
    Identity rootId_;
    UniqueFd cur_; // not valid: the walk stands at the root
    std::vector<Identity> stack_;
    std::vector<std::string> names_; // under the trust rule: the way below the root, by name
    bool rooted_ = true;
    bool judgeNext_ = false; // a relative link was just read: its first step is a transition
    int links_ = 0;
    std::string pending_;
};

} // namespace

// The walk from the root, repeated when a rename raced with it.
int OpenDirByWalk(int rootFd, const std::string &path, const WalkRules &rules)
{
    for (int attempt = 0; attempt <= kMaxRaceRetries; ++attempt) {
        Walker walker(rootFd, rules);
        if (walker.StartAtRoot() && walker.Walk(path)) {
            if (rules.shown)
                *rules.shown = walker.Shown("");
            return walker.TakeDir().Release();
        }
        if (errno != EAGAIN)
            return -1;
    }
    return -1;
}

int OpenLinkedDirByWalk(int rootFd, int dirFd, const std::string &target)
{
    const WalkRules rules;
    for (int attempt = 0; attempt <= kMaxRaceRetries; ++attempt) {
        Walker walker(rootFd, rules);
        if (walker.StartAt(dirFd) && walker.FollowLink(target))
            return walker.TakeDir().Release();
        if (errno != EAGAIN)
            return -1;
    }
    return -1;
}

} // namespace QRIX::PkgUtils::detail::in_root
