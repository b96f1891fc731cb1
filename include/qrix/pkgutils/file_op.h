/// \file
/// File installation for workers: configuration files (owner 0:0, a given mode) and executables
/// (the copied file's mode plus execute permission for all), copied from a descriptor of the source
/// with "/bin/cp -p --remove-destination" into a staging directory beside the destination and
/// renamed into place.
#ifndef QRIX_PKGUTILS_FILE_OP_H
#define QRIX_PKGUTILS_FILE_OP_H

#include <qrix/pkgutils/export.h>

#include <string>

namespace QRIX::PkgUtils {

// Paths are used as given (neither resolved nor required to be absolute). An existing destination
// is replaced only when `overwrite` is true and it is a regular file or a link to one; a link is
// replaced as a link, never followed. Only a regular source (links followed) is copied.
//
// How: the source is opened once, after stat has found a regular file there (so that a FIFO or
// device found there is never opened), with O_NONBLOCK, and its descriptor must be of a regular
// file too; the copy program reads the file behind that descriptor, through /proc. So whatever
// is put under the source's name later (a FIFO, another file, nothing) is never read, and cannot
// block the call. The copy program writes into a new directory with an unpredictable name in the
// destination's directory, of mode 0700, owned by the caller (root) and without any ACL; it
// reaches that directory through this process's descriptor of it in /proc, so that no rename in
// the destination's directory can redirect the copy. Owner, mode and the removal of the copied
// access ACL are done there through a descriptor of the copy (a regular file with a single link,
// or the call is refused), and one rename puts it in place. So nobody but root can open the new
// file before it has its final owner and mode, a failed, hung or killed copy leaves the old
// destination as it was, and a process killed at any moment leaves the destination with its
// complete old or its complete new content (a killed process may leave its staging directory,
// named ".qrix-staging." and 16 hex digits, behind). The staging directory is removed on every
// other path, unless someone has moved it away from its name.
//
// Without `overwrite`, the rename into place refuses to replace (RENAME_NOREPLACE): an entry
// that appears under the destination's name after the check stays as it is, and the call fails
// with QXC_ERR_EXISTS (0x0800). A link that led nowhere at the check counts as absent and is
// replaced, by one exchange that is undone (QXC_ERR_EXISTS (0x0800)) if something else has taken
// the link's place. Where the filesystem's rename takes no such flags, a hard link makes the same
// check for a free name, and a link that led nowhere is replaced by a plain rename, unchecked.
//
// What is not protected: the source and the destination's directory are each opened by path,
// once. A directory on the way to either that an untrusted user can write lets that user swap an
// entry on the way for a link just before that open, and so have another file copied or the copy
// put into another directory; no check after the copy can undo that. Where /proc is not mounted,
// or does not show this process (a /proc of a PID namespace that this process is not in), the
// copy program gets both paths instead: then what stands under the source's name when the copy
// program opens it is copied (a FIFO put there blocks the call until it is fed), and a user who
// can write the destination's directory can also move the staging directory away and send the
// copy through a link left in its place. For such trees install into a RootDir
// (<qrix/pkgutils/root_dir.h>, <qrix/pkgutils/install_transaction.h>), which reaches every entry
// through descriptors below the root.
//
// If the caller ignores SIGCHLD (SIG_IGN or SA_NOCLDWAIT), the kernel reaps the copy program
// itself and its exit status cannot be learnt: the program runner then refuses to start it, and
// the call fails with QXC_ERR_COPY (0x3B00) and changes nothing.
//
// Codes of both functions: QXC_ERR_INVALID_ARG (0x0D00) for an empty path or one holding a NUL
// byte, and for a destination whose last component is empty, "." or ".." (after the checks
// below); QXC_ERR_BAD_PATH (0xBE00) when the source exists and is not a regular file (a FIFO,
// device, socket or directory), found by stat without opening it or by fstat of the descriptor
// when it was swapped after stat, before the destination is examined; QXC_ERR_EXISTS (0x0800)
// when the destination exists and `overwrite` is false, and also when, without `overwrite`, an
// entry took the destination's name after the check; QXC_ERR_STAT (0x2700) when stat of the
// existing destination fails; QXC_ERR_IS_DIR (0xE700) when it is a directory; QXC_ERR_BAD_PATH
// (QXC_ERR_BAD_PATH (0xBE00)) when it is another non-regular file; QXC_ERR_CREATE (0x1100) when the
// destination's directory cannot be opened or the staging directory cannot be made there (or what
// is opened under its name is not the caller's own, closed to others); QXC_ERR_COPY (0x3B00) when
// the source could not be opened (logged as "open(<src>) failed", once the destination has passed
// its checks; the copy program is not run) or when the copy program fails or its status is
// unknown; QXC_ERR_CHANGE_ATTR (0x2A00, logged) when the copy is not a regular file with a single
// link, or its owner or mode cannot be set; QXC_ERR_REPLACE (0x1200) when the rename into place
// fails otherwise. On every failure the destination is left as it was.

/// Copies `src` to `dst`, giving the copy owner 0:0 and then exactly `mode` before it takes the
/// destination's name. A missing or unopenable source fails with QXC_ERR_COPY (0x3B00, logged)
/// after the destination checks, so a protected destination gives QXC_ERR_EXISTS (0x0800) first.
/// Sets the codes above.
QRIX_PKGUTILS_API bool InstallConfigFile(const std::string &src, const std::string &dst,
                                         unsigned int mode, bool overwrite);

/// Copies `src` to `dst` and gives it the permission bits that the copy program preserved on the
/// copy (set-user-ID, set-group-ID and sticky included) plus 0111, never bits from a separate look
/// at `src`; the owner is what the copy gave it. Sets the codes above, and, before anything else
/// is examined, QXC_ERR_NOT_FOUND (0x0700, logged) when `src` does not exist or QXC_ERR_STAT
/// (QXC_ERR_STAT (0x2700), logged) when stat of it fails otherwise.
QRIX_PKGUTILS_API bool InstallExecutable(const std::string &src, const std::string &dst,
                                         bool overwrite);

} // namespace QRIX::PkgUtils

#endif // QRIX_PKGUTILS_FILE_OP_H
