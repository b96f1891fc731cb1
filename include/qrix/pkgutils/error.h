/// \file
/// The errno behind a failure: the system's own reason beside the library's code, so that a
/// package manager can say "Permission denied" or "No space left on device".
#ifndef QRIX_PKGUTILS_ERROR_H
#define QRIX_PKGUTILS_ERROR_H

#include <qrix/pkgutils/export.h>

namespace QRIX::PkgUtils {

/// The errno of the system call behind the calling thread's last failure that this library
/// reported, kept with its code (`QXCErrGet()`): a later success changes neither. Returns 0 when
/// that failure had no system call behind it (`QXC_ERR_INVALID_ARG` (0x0D00), say), or none was.
QRIX_PKGUTILS_API int GetLastErrno();

} // namespace QRIX::PkgUtils

#endif // QRIX_PKGUTILS_ERROR_H
