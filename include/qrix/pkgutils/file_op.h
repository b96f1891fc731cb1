// File installation for workers: configuration files (owner 0:0, a given mode) and executables
// (the copied file's mode plus execute permission for all), copied with "/bin/cp -p
// --remove-destination" into a staging directory beside the destination and renamed into place.
#ifndef QRIX_PKGUTILS_FILE_OP_H
#define QRIX_PKGUTILS_FILE_OP_H

#include <qrix/pkgutils/export.h>

#include <string>

namespace QRIX::PkgUtils {

// Paths are used as given (neither resolved nor required to be absolute). An existing destination
// is replaced only when `overwrite` is true and it is a regular file or a link to one; a link is
// replaced as a link, never followed. Only a regular source (links followed) is copied.
//
// How: the copy program writes into a new directory with an unpredictable name in the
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
// What is not protected: `src` and `dst` are reached by path, by the copy program too. A
// directory on the way to either, the destination's own directory included, that an untrusted
// user can write lets that user swap an entry for a link and send the copy elsewhere; no check
// after the copy can undo that. Where /proc is not mounted, or does not show this process (a
// /proc of a PID namespace that this process is not in), the copy program gets the staging
// directory's path instead, and then a user who can write the destination's directory can also
// move the staging directory away and send the copy through a link left in its place. For such
// trees install into a RootDir (<qrix/pkgutils/root_dir.h>,
// <qrix/pkgutils/install_transaction.h>), which reaches every entry through descriptors below the
// root.
//
// If the caller ignores SIGCHLD (SIG_IGN or SA_NOCLDWAIT), the kernel reaps the copy program
// itself and its exit status cannot be learnt: the program runner then refuses to start it, and
// the call fails with 0x3B00 and changes nothing.
//
// Codes of both functions: 0x0D00 for an empty path or one holding a NUL byte, and for a
// destination whose last component is empty, "." or ".." (after the checks below); 0xBE00 when
// the source exists and is not a regular file (a FIFO, device, socket or directory), before the
// destination is examined and without opening the source; 0x0800 when the destination exists
// and `overwrite` is false; 0x2700 when stat of the
// existing destination fails; 0xE700 when it is a directory; 0xBE00 when it is another
// non-regular file; 0x1100 when the destination's directory cannot be opened or the staging
// directory cannot be made there (or what is opened under its name is not the caller's own,
// closed to others); 0x3B00 when the copy program fails or its status is unknown;
// 0x2A00 (logged) when the copy is not a regular file with a single link, or its owner or mode
// cannot be set; 0x1200 when the rename into place fails. On every failure the destination is
// left as it was.

/// Copies `src` to `dst`, giving the copy owner 0:0 and then exactly `mode` before it takes the
/// destination's name. A missing or unexaminable source is reported by the copy program (0x3B00).
/// Sets the codes above.
QRIX_PKGUTILS_API bool InstallConfigFile(const std::string &src, const std::string &dst,
                                         unsigned int mode, bool overwrite);

/// Copies `src` to `dst` and gives it the permission bits that the copy program preserved on the
/// copy (set-user-ID, set-group-ID and sticky included) plus 0111, never bits from a separate look
/// at `src`; the owner is what the copy gave it. Sets the codes above, and, before anything else
/// is examined, 0x0700 (logged) when `src` does not exist or 0x2700 (logged) when stat of it
/// fails otherwise.
QRIX_PKGUTILS_API bool InstallExecutable(const std::string &src, const std::string &dst,
                                         bool overwrite);

} // namespace QRIX::PkgUtils

#endif // QRIX_PKGUTILS_FILE_OP_H

/// \file
/// File installation for workers: InstallConfigFile and InstallExecutable, with the codes listed
/// above them in this header.
