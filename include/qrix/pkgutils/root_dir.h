/// \file
/// An open directory that paths are resolved in as if it were "/", and the attributes of the
/// entries the library creates below it. The base of InstallTransaction.
#ifndef QRIX_PKGUTILS_ROOT_DIR_H
#define QRIX_PKGUTILS_ROOT_DIR_H

#include <qrix/pkgutils/export.h>
#include <qrix/pkgutils/file_attrs.h>

#include <memory>
#include <string>

namespace QRIX::PkgUtils {

namespace detail {
struct RootDirAccess;
}

/// An open directory that paths are resolved in as if it were "/". A handle: copies share one
/// open directory, which closes with the last copy.
///
/// A path below a RootDir ("etc/a", "/etc/a" and "./etc/a" name the same entry; a trailing "/"
/// changes nothing) is resolved by the kernel inside the root, or by an equal walk through
/// descriptors where the kernel refuses that: ".." at the root stays at the root and an absolute
/// link target starts at the root, as a chroot would see them, so nothing can leave the root and
/// nothing needs refusing. ResolveRelPath differs: it judges a link as the host sees it and
/// refuses a path that leaves its top directory, and it hands back a string that the caller
/// reaches by path again. One limit: a directory that another process moves out of the root
/// during a call may still receive what that call creates in it.
///
/// Unsafe transitions (since 1.3.0): a lookup never follows a link, or "..", from a directory
/// that root does not own into a directory of another owner (a link in a user's directory to
/// "/etc" or "../../etc"); such a path is refused with QXC_ERR_BAD_PATH (0xBE00), nothing
/// changed. Links in root's directories ("bin" -> "usr/bin") are followed as before.
/// Thread safety: one handle is used from one thread at a time; copies may be used on different
/// threads, since the directory they share is never changed (Open gives a handle a new one).
class QRIX_PKGUTILS_API RootDir {
public:
    /// A handle that is not open.
    RootDir();
    RootDir(const RootDir &other);
    RootDir &operator=(const RootDir &other);
    ~RootDir();

    /// Opens `rootDir` (an absolute path of an existing directory, links on the way followed) and
    /// holds it by a descriptor; later calls never look at the path again. A handle already open
    /// lets go of its directory only on success, and copies made before keep it. Returns true
    /// when open. Sets QXC_ERR_INVALID_ARG (0x0D00) for an empty or relative path or one holding a
    /// NUL byte, QXC_ERR_NO_TOP_DIR (0xA100) when it does not exist, QXC_ERR_NOT_DIR (0x1400) when
    /// it (or a component on its way) is not a directory, QXC_ERR_BAD_PATH (0xBE00) when it cannot
    /// be opened.
    bool Open(const std::string &rootDir);

    /// True when Open succeeded on this handle or the one it was copied from.
    bool IsOpen() const;

    /// The path as passed to Open; "" when not open.
    std::string GetRootDir() const;

    /// Creates `relDir` and each missing directory above it below the root (like mkdir -p), each
    /// with `attrs` (owner and group, then mode) set through its own descriptor; "." and ".."
    /// count as components ("a/../b" makes a and b). Existing directories and links to
    /// directories inside the root are passed through unchanged. Returns true when `relDir` is a
    /// directory. A new directory is made with mode 0 and accepted only while it still looks
    /// so (owned by the effective user, no permission bit, empty), so that one swapped in for it
    /// is never changed; reading such a directory takes a caller exempt from permission checks
    /// (root), as setting `attrs` does. It carries no ACL, inherited ones included: its mode is
    /// exactly `attrs`. A link in a sticky directory that others may write is followed only where
    /// the kernel would (fs.protected_symlinks). Sets QXC_ERR_INVALID_ARG (0x0D00) for an empty
    /// path, one holding a NUL byte, one that names the root itself, a mode above 07777, or a
    /// handle that is not open; QXC_ERR_NOT_DIR (0x1400) when a non-directory is in the way (a
    /// file, a link to one, or a link that leads to nothing inside the root); QXC_ERR_CREATE
    /// (0x1100) when a directory cannot be created; QXC_ERR_CHANGE_ATTR (0x2A00) when its ACLs
    /// cannot be removed or its attributes set; QXC_ERR_RACE (0x0B00) when the tree kept changing
    /// (a directory just made was replaced, lookups raced with renames); QXC_ERR_NOT_FOUND (0x0700)
    /// when an entry on the way vanished; QXC_ERR_BAD_PATH (0xBE00) when the path cannot be
    /// resolved (a loop of links, a name or path too long, a link that fs.protected_symlinks keeps
    /// from being followed, an unsafe transition); QXC_ERR_DENIED (0x1300) when the system refuses
    /// the change for lack of rights (GetLastErrno: EACCES or EPERM). A failure removes again the
    /// directories that this call made (each while it is still the one made, and empty); the
    /// directories that were there before are left as they were.
    bool MakeDirs(const std::string &relDir, const FileAttrs &attrs);

private:
    friend struct detail::RootDirAccess; // the library's own modules reach the descriptor

    struct Private;
    std::shared_ptr<Private> d;
};

} // namespace QRIX::PkgUtils

#endif // QRIX_PKGUTILS_ROOT_DIR_H

/// \var QRIX::PkgUtils::FileAttrs::uid
/// The owner's user ID.
/// \var QRIX::PkgUtils::FileAttrs::gid
/// The group ID.
/// \var QRIX::PkgUtils::FileAttrs::mode
/// The permission bits, 07777 at most.
/// \fn QRIX::PkgUtils::RootDir::RootDir(const RootDir &other)
/// A handle sharing the open directory of `other`.
/// \fn QRIX::PkgUtils::RootDir::operator=(const RootDir &other)
/// Makes this handle share the open directory of `other`; returns *this.
