// MakeDirsInRoot: mkdir -p below a root, each directory made accepted only while it is the one
// just made, then given its attributes through its own descriptor.
#include "in_root.h"

#include "acl.h"
#include "error_report.h"
#include "in_root/private.h"
#include "inode_guard.h"
#include "staging.h"

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace QRIX::PkgUtils::detail {

namespace {

using in_root::kChildDirFlags;
using in_root::NextComponent;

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
// receives the directory's identity once it is accepted. A directory that cannot be opened or
// examined is removed again while it still has those marks (empty, nothing to lose). `euid` is
// the effective user; without `mayInheritAcl` (the parent passes no ACL on) there is none to
// remove. Allocates nothing.
bool AdoptNewDir(int parentFd, const FileAttrs &attrs, MadeDir &made, UniqueFd &out,
                 const MakeDirsObserver *observer, uid_t euid, bool mayInheritAcl)
{
    UniqueFd dir(
        openat(parentFd, made.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir || !IsJustMadeDir(dir.Get(), st, euid)) {
        dir.Reset();
        RemoveJustMadeDir(parentFd, made.name.c_str()); // unless another one took its place
        return QRIX_FAIL_SYS(QXC_ERR_RACE); // errno 0 for a directory without those marks
    }
    made.id = Identity::Of(st);
    made.adopted = true;
    // A journal records the birth time too: an inode number used again later is another entry.
    struct stat again = {};
    if (observer &&
        (!StatFdWithBirth(dir.Get(), again, made.id.birth) || again.st_ino != st.st_ino))
        made.id.birth = 0;
    if (observer && !(*observer)(made))
        return false;
    if ((mayInheritAcl && !ClearAcls(dir.Get())) || fchown(dir.Get(), attrs.uid, attrs.gid) != 0 ||
        fchmod(dir.Get(), attrs.mode) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_CHANGE_ATTR);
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
        child.Reset(in_root::OpenDir(rootFd, path, route));
    if (child) {
        out = std::move(child);
        return true;
    }
    if (errno != ENOENT)
        return QRIX_FAIL_ERRNO(LookupErrorCode(errno), errno);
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
        return QRIX_FAIL_ERRNO(LookupErrorCode(errno), errno);

    // The deepest directory on the way that exists already.
    const std::vector<Span> spans = ComponentSpans(relDir);
    size_t existing = spans.size() - 1;
    while (!OpenDirInRoot(rootFd, relDir.substr(0, existing == 0 ? 0 : spans[existing - 1].end),
                          dir, route)) {
        if (errno != ENOENT || existing == 0)
            return QRIX_FAIL_ERRNO(LookupErrorCode(errno), errno);
        --existing;
    }

    const uid_t euid = geteuid();
    for (size_t i = existing; i < spans.size(); ++i) {
        MadeDir entry{relDir.substr(0, spans[i].end),
                      relDir.substr(spans[i].begin, spans[i].end - spans[i].begin)};
        if (entry.name == ".")
            continue;
        if (entry.name == "..") {
            if (!OpenDirInRoot(rootFd, entry.relPath, dir, route))
                return QRIX_FAIL_ERRNO(LookupErrorCode(errno), errno);
            continue;
        }
        // Everything that can throw comes before the mkdirat: a directory made is always listed.
        if (created && created->size() == created->capacity())
            created->reserve(created->size() * 2 + 1);
        UniqueFd next;
        if (observer && !(*observer)(entry))
            return false;
        if (mkdirat(dir.Get(), entry.name.c_str(), JustMadeDirMode(euid)) == 0) {
            const bool adopted = AdoptNewDir(dir.Get(), attrs, entry, next, observer, euid, true);
            if (created)
                created->push_back(std::move(entry)); // no allocation: moved into room reserved
            if (!adopted)
                return false;
        } else if (errno != EEXIST) {
            return QRIX_FAIL_SYS_MISSING(QXC_ERR_CREATE, QXC_ERR_RACE);
        } else if (!EnterExistingDir(rootFd, dir.Get(), entry.name, entry.relPath, next, route)) {
            return false;
        }
        dir = std::move(next);
    }
    return true;
}

void RemoveMadeDirs(int rootFd, const std::vector<MadeDir> &made, InRootRoute route)
{
    for (auto dir = made.rbegin(); dir != made.rend(); ++dir) {
        const size_t slash = dir->relPath.rfind('/');
        UniqueFd parent;
        struct stat st {};
        if (dir->adopted &&
            OpenDirInRoot(rootFd, slash == std::string::npos ? "" : dir->relPath.substr(0, slash),
                          parent, route) &&
            fstatat(parent.Get(), dir->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode) && Identity::Of(st).IsSameInode(dir->id))
            unlinkat(parent.Get(), dir->name.c_str(), AT_REMOVEDIR);
    }
}

} // namespace QRIX::PkgUtils::detail
