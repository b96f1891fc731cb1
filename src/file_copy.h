// In-process copy of a file's bytes from one open descriptor to another: a reflink where the
// filesystem shares extents, else copy_file_range, else read and write.
#ifndef QRIX_PKGUTILS_FILE_COPY_H
#define QRIX_PKGUTILS_FILE_COPY_H

#include <sys/types.h>

namespace QRIX::PkgUtils::detail {

/// What a sequence of copies has learnt about the filesystems it met, so that a method refused
/// once is not tried again for every file. One per caller (a transaction); no global state.
struct CopyMethods {
    bool tryClone = true;
    bool tryCopyRange = true;
};

/// Copies the first `size` bytes of `srcFd` (from offset 0) to `dstFd` (from offset 0, an empty
/// regular file), stopping early at the source's end. Returns true when done; false with errno
/// from the failed read or write otherwise. Neither descriptor's file offset is relied upon.
bool CopyFileData(int srcFd, int dstFd, off_t size, CopyMethods &methods);

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_FILE_COPY_H
