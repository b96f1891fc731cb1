// An open directory that paths are resolved in as if it were "/", and the attributes of the
// entries the library creates below it. The base of InstallTransaction.
#ifndef QRIX_PKGUTILS_ROOT_DIR_H
#define QRIX_PKGUTILS_ROOT_DIR_H

#include <qrix/pkgutils/export.h>

#include <memory>
#include <string>

namespace QRIX::PkgUtils {

/// Owner, group and permission bits (07777, set-user-ID, set-group-ID and sticky included) of an
/// entry that the library creates.
struct FileAttrs {
    unsigned int uid = 0;
    unsigned int gid = 0;
    unsigned int mode = 0644;
};

/// An open directory that paths are resolved in as if it were "/". A handle: copies share one
/// open directory, which closes with the last copy.
///
/// A path below a RootDir ("etc/a", "/etc/a" and "./etc/a" name the same entry) is resolved by
/// the kernel inside the root, every step through descriptors: ".." at the root stays at the root
/// and an absolute link target starts at the root, as a chroot would see them, so nothing can
/// leave the root and nothing needs refusing. ResolveRelPath differs: it judges a link as the host
/// sees it and refuses a path that leaves its top directory, and it hands back a string that the
/// caller reaches by path again.
class QRIX_PKGUTILS_API RootDir {
public:
    /// A handle that is not open.
    RootDir();
    RootDir(const RootDir &other);
    RootDir &operator=(const RootDir &other);
    ~RootDir();

    /// Opens `rootDir` (an absolute path of an existing directory) and holds it by a descriptor;
    /// a handle already open lets go of its directory first, only on success. Returns true when
    /// open. Sets 0x0D00 for an empty or relative path or one holding a NUL byte, 0xA100 when it
    /// does not exist, 0x1400 when it is not a directory, 0xBE00 when it cannot be opened.
    bool Open(const std::string &rootDir);

    /// True when Open succeeded on this handle or the one it was copied from.
    bool IsOpen() const;

    /// The path as passed to Open; "" when not open.
    std::string GetRootDir() const;

    /// Creates `relDir` and each missing directory above it below the root (like mkdir -p), each
    /// with `attrs` (owner and group, then mode) set through its own descriptor. Existing
    /// directories and links to directories inside the root are passed through unchanged.
    /// Returns true when `relDir` is a directory. Sets 0x0D00 for an unusable path or a handle
    /// that is not open, 0x1400 when a non-directory is in the way, 0x1100 when a directory
    /// cannot be created, 0x2A00 when its attributes cannot be set, 0x0B00 when the tree kept
    /// changing, 0xBE00 when the path cannot be resolved (a loop of links).
    bool MakeDirs(const std::string &relDir, const FileAttrs &attrs);

private:
    friend class InstallTransaction;
    struct Private;
    std::shared_ptr<Private> d;
};

} // namespace QRIX::PkgUtils

#endif // QRIX_PKGUTILS_ROOT_DIR_H

/// \file
/// An open directory that paths are resolved in as if it were "/", and the attributes of the
/// entries that the library creates below it.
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
