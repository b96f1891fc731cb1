// In-root resolution: the one way the library reaches an entry below an open root directory.
// Every path is resolved by the kernel (openat2 with RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS) or,
// where openat2 is refused with ENOSYS or EPERM, by an equivalent walk through descriptors, as if
// the root were "/": ".." at the root stays there and an absolute link target starts at the root.
// The two give the same entries and errors, with one exception: the walk, which cannot tell
// procfs's magic links from plain ones, refuses every link on procfs with ELOOP. Both apply the
// kernel's fs.protected_symlinks rule to the link a lookup ends on (EACCES): the walk reads the
// setting whenever the rule could refuse a link. Neither follows a link, or "..", from a directory
// that root does not own into one of another owner (ENOLINK): the kernel cannot judge owners, so
// the route Auto lets openat2 refuse every link (RESOLVE_NO_SYMLINKS) and walks a path that meets
// one or holds "..". A path without either costs one openat2, as before.
//
// Its files, one job each: in_root/lookup.cpp (the one call of openat2, the choice of route and
// the entry points of the lookups, LookupErrorCode), in_root/walk.cpp (the walk through
// descriptors), in_root.cpp (MakeDirsInRoot, whose reports carry that file's name), and
// in_root/private.h for what they share. The one state the module keeps is process-wide: that
// openat2 was refused with ENOSYS, after which every lookup walks.
#ifndef QRIX_PKGUTILS_IN_ROOT_H
#define QRIX_PKGUTILS_IN_ROOT_H

#include "inode_guard.h"
#include "unique_fd.h"

#include <qrix/pkgutils/file_attrs.h>

#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace QRIX::PkgUtils::detail {

/// The directory that holds an entry, open with O_PATH | O_DIRECTORY, and the entry's name in it
/// (one component: never empty, ".", ".." or holding '/').
struct ParentAndName {
    UniqueFd dir;
    std::string name;
};

/// The lookup to use: Auto takes the kernel's for a path without links or "..", and walks
/// otherwise and where openat2 is refused with ENOSYS (remembered for the process) or EPERM;
/// Walk forces the walk, Kernel the kernel's lookup alone, links and ".." included and owners not
/// judged: the reference that the walk is compared with (tests, fuzzing, benchmarks).
enum class InRootRoute { Auto, Kernel, Walk };

/// Checks `relPath` as the public functions take it: not empty, no NUL byte, and naming something
/// other than the root itself (a path of nothing but "/", "." and ".." names the root, since ".."
/// at the root stays there). Returns false with errno EINVAL otherwise.
bool IsUsableRelPath(const std::string &relPath);

/// Resolves every component of `relPath` but the last inside the root `rootFd`, following links
/// (at most 40, then ELOOP), and gives the directory that holds the last component and its name;
/// the last component itself is not looked at (it may be missing or a link). Trailing "/" are
/// dropped ("a/b/" names b). A last component "." or ".." names no entry of a directory and is
/// refused with EINVAL. Returns false with errno as the lookup left it: ENOENT (a directory on
/// the way is missing), ENOTDIR (a non-directory on the way), ELOOP, ENAMETOOLONG, EAGAIN
/// (retries after renames ran out), EINVAL (unusable path), ENOLINK (an unsafe transition),
/// EACCES/EPERM and the like. Sets no
/// error state; `out` is written only on success.
bool ResolveParent(int rootFd, const std::string &relPath, ParentAndName &out,
                   InRootRoute route = InRootRoute::Auto);

/// Who may have changed what a lookup passes, judged on its way (the walk alone serves a lookup
/// that judges owners). A directory, the root included, is trusted when owned by root or the
/// effective user and writable by neither its group nor others, unless `stickyExempts` and it is
/// sticky (then nobody but an entry's owner renames or removes it). A link on the way is refused
/// unless `followLinks`; followed, one in a directory that its group or others can write must be
/// owned by root or the effective user.
struct TrustRule {
    bool judgeOwners = false;
    bool stickyExempts = true;
    bool followLinks = true;
};

/// What a lookup opens of the entry it ends on, never following a link: nothing (lstat alone),
/// O_PATH, or for reading (O_RDONLY, without blocking on a FIFO or taking a terminal).
enum class EntryOpen { None, Path, Read };

/// How LookupEntry resolves: the route, the unsafe-transition rule (on by default, on both
/// routes; off, links and ".." are followed whatever their owners), the trust rule, and what to
/// open of the entry.
struct LookupPolicy {
    InRootRoute route = InRootRoute::Auto;
    bool judgeTransitions = true;
    TrustRule trust;
    EntryOpen open = EntryOpen::None;
};

/// What LookupEntry found: the directory that holds the entry (O_PATH | O_DIRECTORY), its name
/// there ("." when the path ends on a directory: "a/", "a/.", "a/.." or the root), its status
/// (not followed) and, where the policy asked, a descriptor of it.
struct LookupHandle {
    UniqueFd dir;
    std::string name;
    struct stat status = {};
    UniqueFd fd;
};

/// Where a lookup that judges owners stopped. `path` is the entry's path from the root as the
/// walk reached it (links resolved; "/" for the root); `status` that of the directory or link
/// refused; `error` the errno of a failed step.
struct LookupFault {
    enum class Kind {
        None,
        Step,          // a component could not be opened or examined (`error`)
        UntrustedDir,  // a directory the trust rule refuses (`verdict`)
        UntrustedLink, // a link the trust rule refuses (`verdict`; Owner or, refused, None)
        TooManyLinks,  // more than 40 links on the way
        LinkUnread,    // a link's text could not be read (`error`)
    };
    enum class Verdict { Trusted, Owner, WritableByOthers, WritableByGroup };
    Kind kind = Kind::None;
    Verdict verdict = Verdict::Trusted;
    std::string path;
    struct stat status = {};
    int error = 0;
};

/// The trust rule's verdict on the owner and mode of `status`: Owner before WritableByOthers
/// before WritableByGroup; the sticky bit counts where `stickyExempts`.
LookupFault::Verdict JudgeTrust(const struct stat &status, bool stickyExempts);

/// Resolves `relPath` inside the root `rootFd` by `policy` and gives a handle of its last
/// component. Returns false with errno as for ResolveParent (ENOENT also when the entry is
/// missing, ELOOP when it is a link and opening was asked, EACCES when the trust rule refused);
/// `fault`, when given, tells where a lookup that judges owners stopped. `out` is written only on
/// success. ResolveParent serves where the entry may be missing.
bool LookupEntry(int rootFd, const std::string &relPath, const LookupPolicy &policy,
                 LookupHandle &out, LookupFault *fault = nullptr);

/// Resolves all of `relPath` (links followed, the last component included, "." and ".."
/// anywhere) to a directory inside the root and opens it with O_PATH | O_DIRECTORY; "", "/" or
/// ".." is the root itself. errno as for ResolveParent, ENOTDIR when the entry is not a
/// directory, EINVAL for a NUL byte.
bool OpenDirInRoot(int rootFd, const std::string &relPath, UniqueFd &out,
                   InRootRoute route = InRootRoute::Auto);

/// OpenDirInRoot by the route Auto for a NUL-terminated `path` ("" or "." is the root), for
/// callers that must not allocate: the kernel's lookup allocates nothing; where openat2 is refused
/// or the path meets a link or holds "..", the walk serves, and memory running out fails the
/// lookup with ENOMEM. Returns the descriptor,
/// or -1 with errno as for OpenDirInRoot.
int OpenDirInRootNoAlloc(int rootFd, const char *path) noexcept;

/// Opens the directory `name` (one component, not "." or "..") below `dirFd`, a directory inside
/// the root, without following a link (O_PATH | O_DIRECTORY | O_NOFOLLOW); when `name` is a link,
/// opens the directory it leads to inside the root: an absolute target from the root (by
/// `route`), a relative one by the walk from `dirFd`, whose ".." stops at the root. errno on
/// failure as for OpenDirInRoot, EINVAL for an unusable name.
bool OpenChildDir(int rootFd, int dirFd, const std::string &name, UniqueFd &out,
                  InRootRoute route = InRootRoute::Auto);

/// A directory that MakeDirsInRoot made: the relative path it made it under (a prefix of the
/// path asked for), its name in its parent there, and, once `adopted`, its identity as the
/// descriptor that gave it its attributes saw it. A directory found replaced right after it was
/// made is listed unadopted: where the one made went is not known.
struct MadeDir {
    std::string relPath;
    std::string name;
    Identity id = {}; // once adopted; with an observer, its birth time too (0 where none is read)
    bool adopted = false;
};

/// RootDir::MakeDirs on the root `rootFd`, with its codes (sets the error state); a mode with
/// bits above 07777 is refused with QXC_ERR_INVALID_ARG (0x0D00) before anything is made. Appends
/// to `created`, when not null, each directory it made, outermost first, so that a caller can
/// remove them again, deepest first: every directory made is listed, memory running out
/// included. "." and ".." are resolved as components ("a/.." makes a and ends at the root). A
/// directory made carries no ACL, inherited ones included, from before it gets its owner and
/// mode (QXC_ERR_CHANGE_ATTR (0x2A00) when one cannot be removed).
/// Told by MakeDirsInRoot of each directory it is about to make (before its mkdirat, with
/// `made.adopted` false) and of each it made (once its identity is known and before it gets its
/// attributes, `made.adopted` true), so that a journal can name it first. A false return stops
/// MakeDirsInRoot, which returns false with the error state the observer set.
using MakeDirsObserver = std::function<bool(const MadeDir &made)>;

bool MakeDirsInRoot(int rootFd, const std::string &relDir, const FileAttrs &attrs,
                    std::vector<MadeDir> *created, InRootRoute route = InRootRoute::Auto,
                    const MakeDirsObserver *observer = nullptr);

/// Removes, deepest first, each directory of `made` that MakeDirsInRoot adopted, while its name
/// still holds that very inode and it is empty: what a failed call made. Keeps the error state.
void RemoveMadeDirs(int rootFd, const std::vector<MadeDir> &made,
                    InRootRoute route = InRootRoute::Auto);

/// Maps the errno of a failed lookup to the library's code: ENOENT 0x0700, ENOTDIR 0x1400,
/// EAGAIN 0x0B00, EINVAL 0x0D00, EPERM 0x1300 (CodeForErrno); ELOOP, EACCES (fs.protected_symlinks
/// refused a link, on either route), ENOLINK (an unsafe transition) and the rest 0xBE00.
int LookupErrorCode(int error);

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_IN_ROOT_H
