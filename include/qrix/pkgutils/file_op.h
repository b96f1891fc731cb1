// File installation for workers: configuration files (owner 0:0, a given mode) and executables
// (the source's mode plus execute permission for all), copied with "/bin/cp -p
// --remove-destination".
#ifndef QRIX_PKGUTILS_FILE_OP_H
#define QRIX_PKGUTILS_FILE_OP_H

#include <qrix/pkgutils/export.h>

#include <string>

namespace QRIX::PkgUtils {

// Paths are used as given (neither resolved nor required to be absolute). An existing destination
// is replaced only when `overwrite` is true and it is a regular file or a link to one; a link is
// replaced as a link. Owner and mode are changed through a descriptor of the installed file, so a
// link, a hard link or any other file put at the destination's name after the copy is refused,
// never followed. The directories on the way to the destination are followed, by the copy
// program too: they must not be writable by anyone the caller does not trust.
//
// Codes of both functions: 0x0D00 for an empty path or one holding a NUL byte; 0x0800 when the
// destination exists and `overwrite` is false; 0x2700 when stat of the existing destination
// fails; 0xE700 when it is a directory; 0xBE00 when it is another non-regular file; 0x3B00 when
// the copy program fails; 0x2A00 (logged) when the copy is no longer a regular file with a single
// link, or its owner or mode cannot be set.

/// Copies `src` to `dst`, then gives it owner 0:0 and then exactly `mode`. Sets the codes above.
QRIX_PKGUTILS_API bool InstallConfigFile(const std::string &src, const std::string &dst,
                                         unsigned int mode, bool overwrite);

/// Copies `src` to `dst` and gives it the source's permission bits (set-user-ID, set-group-ID and
/// sticky included) plus 0111; the owner is what the copy gave it. Sets the codes above, and,
/// before the destination is examined, 0x0700 (logged) when `src` does not exist or 0x2700
/// (logged) when stat of it fails otherwise.
QRIX_PKGUTILS_API bool InstallExecutable(const std::string &src, const std::string &dst,
                                         bool overwrite);

} // namespace QRIX::PkgUtils

#endif // QRIX_PKGUTILS_FILE_OP_H

/// \file
/// File installation for workers: InstallConfigFile and InstallExecutable, with the codes listed
/// above them in this header.
