/// \file
/// Path checks for workers: containment below a top directory, relative path resolution that
/// cannot escape it, and the volume that holds a path. Every function resolves afresh (no cache),
/// writes its result only on success and leaves it unchanged on failure. A verdict holds for the
/// tree as it was during the call: whoever can change the tree afterwards can change the answer.
#ifndef QRIX_PKGUTILS_FILE_PATH_H
#define QRIX_PKGUTILS_FILE_PATH_H

#include <qrix/pkgutils/export.h>

#include <string>

namespace QRIX::PkgUtils {

/// \name Containment below a top directory
/// Containment is judged on the fully resolved forms (realpath) of both arguments: a path lies
/// below the top directory when its resolved form extends the resolved top directory by "/" and
/// at least one more byte. The top directory itself is not below itself. A top directory that
/// resolves to "/" contains every resolved path other than "/".
///
/// Codes of the three functions: QXC_ERR_INVALID_ARG (0x0D00) when an argument is empty, does
/// not begin with "/" or holds a NUL byte (nothing on disk is consulted then);
/// QXC_ERR_NO_TOP_DIR (0xA100) when the top directory does not exist; QXC_ERR_NOT_FOUND (0x0700)
/// when the path does not exist (a dangling link counts as missing); QXC_ERR_BAD_PATH (0xBE00)
/// when either cannot be resolved otherwise or the path is not below the top directory.
///@{

/// True when the existing `path` lies strictly below `topDir`. Sets the codes of this group:
/// QXC_ERR_INVALID_ARG (0x0D00), QXC_ERR_NO_TOP_DIR (0xA100), QXC_ERR_NOT_FOUND (0x0700),
/// QXC_ERR_BAD_PATH (0xBE00).
QRIX_PKGUTILS_API bool IsPathUnderTopDir(const std::string &topDir, const std::string &path);

/// Resolves topDir + "/" + relPath and, when it lies strictly below `topDir`, writes to `result`
/// the caller's `topDir` followed by the resolved remainder (which begins with "/"): ("/opt/demo",
/// "bin/../etc/app.conf") gives "/opt/demo/etc/app.conf"; a `topDir` with a trailing "/", or "/"
/// itself, gives a doubled "/" at the join ("//etc/app.conf"). Returns false and sets the codes
/// of this group otherwise: QXC_ERR_INVALID_ARG (0x0D00), QXC_ERR_NO_TOP_DIR (0xA100),
/// QXC_ERR_NOT_FOUND (0x0700), QXC_ERR_BAD_PATH (0xBE00).
QRIX_PKGUTILS_API bool ResolveRelPath(const std::string &topDir, const std::string &relPath,
                                      std::string &result);

/// The verdict of ResolveRelPath for the same arguments, with the same code on false.
QRIX_PKGUTILS_API bool IsLegalRelPath(const std::string &topDir, const std::string &relPath);

///@}

/// Writes to `result` the volume (mount point) holding `path`; for a symbolic link, the one
/// holding its target (one level: an absolute target as stored, a relative one taken from the
/// link's directory). Returns true on success. Sets QXC_ERR_INVALID_ARG (0x0D00) for an empty
/// path or one holding a NUL byte, QXC_ERR_STAT (0x2700) when lstat fails, QXC_ERR_CHANGE_ATTR
/// (0x2A00) when readlink fails; when the volume lookup itself fails it
/// returns false with the error state as it was (no code of its own), and writes one system-log
/// line (syslog, LOG_ERR) naming the path.
QRIX_PKGUTILS_API bool GetVolumePath(const std::string &path, std::string &result);

} // namespace QRIX::PkgUtils

#endif // QRIX_PKGUTILS_FILE_PATH_H
