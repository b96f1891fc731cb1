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

/// Appends `bytes` to `out`, each byte other than printable ASCII (and the quote and backslash) as
/// \xNN: a name or text from stored input then reads as one line in a reason or a log.
inline void AppendPrintable(std::string &out, std::string_view bytes)
{
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\') {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
}

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_STRING_CHECK_H
