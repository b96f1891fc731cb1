// Checks on the strings that the library hands on to C interfaces.
#ifndef QRIX_PKGUTILS_STRING_CHECK_H
#define QRIX_PKGUTILS_STRING_CHECK_H

#include <string>

namespace QRIX::PkgUtils::detail {

/// True when `text` holds a NUL byte. A C interface (a system call, the platform's splitter) sees
/// only the part before it, so such an argument is refused rather than judged on its prefix.
inline bool HoldsNul(const std::string &text)
{
    return text.find('\0') != std::string::npos;
}

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_STRING_CHECK_H
