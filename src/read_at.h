// What the library reads through a directory descriptor without opening anything: the names a
// directory holds and the text of a link. The one getdents64 loop and the one readlinkat.
#ifndef QRIX_PKGUTILS_READ_AT_H
#define QRIX_PKGUTILS_READ_AT_H

#include <climits>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace QRIX::PkgUtils::detail {

/// Calls `visit(name, d_type, d_ino)` for each entry of the directory `fd` (open for reading)
/// but "." and "..", from its start, until `visit` returns false. Allocates nothing. Returns true
/// once the directory was read to its end or `visit` stopped; false with errno of lseek or
/// getdents64.
template <typename Visit> bool ForEachDirEntry(int fd, Visit visit)
{
    alignas(dirent64) char buffer[4096];
    if (lseek(fd, 0, SEEK_SET) != 0)
        return false;
    for (;;) {
        const ssize_t length = getdents64(fd, buffer, sizeof buffer);
        if (length <= 0)
            return length == 0;
        for (ssize_t pos = 0; pos < length;) {
            const auto *record = reinterpret_cast<const dirent64 *>(buffer + pos);
            pos += record->d_reclen;
            if (std::strcmp(record->d_name, ".") == 0 || std::strcmp(record->d_name, "..") == 0)
                continue;
            if (!visit(static_cast<const char *>(record->d_name), record->d_type, record->d_ino))
                return true;
        }
    }
}

/// Reads the text of the link `name` in `dirFd`; `name` "" reads the link that `dirFd` itself is
/// (opened with O_PATH | O_NOFOLLOW). Returns true with the whole text when it is shorter than
/// `limit` bytes (1 to PATH_MAX); false with readlinkat's errno (EINVAL: not a link), or
/// ENAMETOOLONG for a text of `limit` bytes or more.
bool ReadLinkAt(int dirFd, const char *name, std::string &text, std::size_t limit = PATH_MAX);

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_READ_AT_H
