#include "file_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <linux/fs.h>
#include <memory>
#include <sys/ioctl.h>
#include <unistd.h>

namespace QRIX::PkgUtils::detail {

namespace {

constexpr std::size_t kBufferSize = std::size_t{128} * 1024;

// The errors by which a filesystem (or a kernel) says that it cannot do this kind of copy between
// these two files, as opposed to a failure of the copy itself.
bool IsMethodRefused(int error)
{
    return error == EXDEV || error == EOPNOTSUPP || error == ENOTTY || error == EINVAL ||
           error == ENOSYS || error == EPERM || error == EBADF;
}

// A reflink shares the source's extents: no data is written, and the copy is complete or absent.
bool TryClone(int srcFd, int dstFd, CopyMethods &methods)
{
    if (!methods.tryClone)
        return false;
    if (ioctl(dstFd, FICLONE, srcFd) == 0)
        return true;
    if (IsMethodRefused(errno))
        methods.tryClone = false;
    return false;
}

// Copies from `offset` on with copy_file_range. Returns true when `size` bytes or the source's
// end were reached; false with `refused` set when the method is not available here (the caller
// goes on from `offset` by other means), or with errno for a real failure.
bool CopyRange(int srcFd, int dstFd, off_t size, off_t &offset, bool &refused)
{
    refused = false;
    while (offset < size) {
        loff_t in = offset;
        loff_t out = offset;
        const ssize_t copied =
            copy_file_range(srcFd, &in, dstFd, &out, static_cast<std::size_t>(size - offset), 0);
        if (copied < 0) {
            if (errno == EINTR)
                continue;
            refused = IsMethodRefused(errno);
            return false;
        }
        if (copied == 0)
            return true;
        offset += copied;
    }
    return true;
}

bool WriteAll(int dstFd, const char *data, std::size_t length, off_t offset)
{
    while (length > 0) {
        const ssize_t written = pwrite(dstFd, data, length, offset);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
        offset += written;
    }
    return true;
}

bool ReadWrite(int srcFd, int dstFd, off_t size, off_t offset)
{
    const std::unique_ptr<char[]> buffer(new char[kBufferSize]);
    while (offset < size) {
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<off_t>(size - offset, kBufferSize));
        const ssize_t got = pread(srcFd, buffer.get(), wanted, offset);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            return true;
        if (!WriteAll(dstFd, buffer.get(), static_cast<std::size_t>(got), offset))
            return false;
        offset += got;
    }
    return true;
}

} // namespace

bool CopyFileData(int srcFd, int dstFd, off_t size, CopyMethods &methods)
{
    if (size <= 0)
        return true;
    if (TryClone(srcFd, dstFd, methods))
        return true;
    off_t offset = 0;
    if (methods.tryCopyRange) {
        bool refused = false;
        if (CopyRange(srcFd, dstFd, size, offset, refused))
            return true;
        if (!refused)
            return false;
        // Refused for this pair of files; another pair (another filesystem) may take it, but
        // one filesystem refusing usually means the kernel or the mount never will.
        if (offset == 0)
            methods.tryCopyRange = false;
    }
    return ReadWrite(srcFd, dstFd, size, offset);
}

} // namespace QRIX::PkgUtils::detail
