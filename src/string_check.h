// Checks on the strings that the library hands on to C interfaces.
#ifndef QRIX_PKGUTILS_STRING_CHECK_H
#define QRIX_PKGUTILS_STRING_CHECK_H

#include <cstddef>
#include <string>
#include <string_view>

namespace QRIX::PkgUtils::detail {

/// True when `text` holds a NUL byte. A C interface (a system call, the platform's splitter) sees
/// only the part before it, so such an argument is refused rather than judged on its prefix.
inline bool HoldsNul(const std::string &text)
{
    return text.find('\0') != std::string::npos;
}

/// True when `path` is a path in manifest form: components joined by single "/", none of them
/// empty, "." or "..", nothing before the first or after the last, no NUL byte. Such a path stays
/// below whatever directory it is taken from.
inline bool IsManifestPath(std::string_view path)
{
    if (path.empty())
        return false;
    for (;;) {
        const std::size_t slash = path.find('/');
        const std::string_view component = path.substr(0, slash);
        if (component.empty() || component == "." || component == ".." ||
            component.find('\0') != std::string_view::npos)
            return false;
        if (slash == std::string_view::npos)
            return true;
        path.remove_prefix(slash + 1);
    }
}

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_STRING_CHECK_H
