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

} // namespace QRIX::PkgUtils

#endif // QRIX_PKGUTILS_ROOT_DIR_PRIVATE_H
