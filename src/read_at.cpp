// ReadLinkAt: the library's one readlinkat.
#include "read_at.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>

namespace QRIX::PkgUtils::detail {

// Reads a link's text into a stack buffer and assigns it to `text` only when it is surely whole;
// on failure `text` keeps its old value.
bool ReadLinkAt(int dirFd, const char *name, std::string &text, std::size_t limit)
{
    char buffer[PATH_MAX];
    const std::size_t size = std::min(limit, sizeof buffer);
    const ssize_t length = readlinkat(dirFd, name, buffer, size);
    if (length < 0)
        return false;
    // readlinkat cuts without an error, so a full buffer may hold a cut text: with `limit` 10, 9
    // bytes pass and 10 fail.
    if (static_cast<std::size_t>(length) >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    text.assign(buffer, static_cast<std::size_t>(length));
    return true;
}

} // namespace QRIX::PkgUtils::detail
