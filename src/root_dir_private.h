// The record behind a RootDir handle, shared by the modules that work below a root.
#ifndef QRIX_PKGUTILS_ROOT_DIR_PRIVATE_H
#define QRIX_PKGUTILS_ROOT_DIR_PRIVATE_H

#include <qrix/pkgutils/root_dir.h>

#include "unique_fd.h"

namespace QRIX::PkgUtils {

struct RootDir::Private {
    detail::UniqueFd fd; // O_PATH | O_DIRECTORY
    std::string path;    // as passed to Open
};

namespace detail {

/// The root's descriptor for the modules that are no friends of RootDir.
struct RootDirAccess {
    /// The open directory of `root` (O_PATH | O_DIRECTORY); -1 when it is not open.
    static int Fd(const RootDir &root) { return root.d ? root.d->fd.Get() : -1; }
};

} // namespace detail

} // namespace QRIX::PkgUtils

#endif // QRIX_PKGUTILS_ROOT_DIR_PRIVATE_H
