// The one way a module of this library reports a failure: the code, the module's own source file
// name (without directories) and the line of the report, in the platform's error state.
#ifndef QRIX_PKGUTILS_ERROR_REPORT_H
#define QRIX_PKGUTILS_ERROR_REPORT_H

#include <qrix/platform/core.h>

namespace QRIX::PkgUtils::detail {

inline bool Fail(int code, const char *file, int line)
{
    QXCErrSetEx(code, file, line);
    return false;
}

} // namespace QRIX::PkgUtils::detail

/// Sets `code` as the error state of this module and line; evaluates to false, for
/// `return QRIX_FAIL(code);`.
#define QRIX_FAIL(code) ::QRIX::PkgUtils::detail::Fail((code), __FILE_NAME__, __LINE__)

/// Writes one system-log line at LOG_ERR; `format` begins with the module's "%s:%d ". GCC's
/// pedantic format check refuses syslog's own "%m" in C++; clang builds still check the formats.
#define QRIX_LOG_ERR(format, ...)                                                                  \
    do {                                                                                           \
        _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wformat\"")              \
            syslog(LOG_ERR, format, __FILE_NAME__, __LINE__, __VA_ARGS__);                         \
        _Pragma("GCC diagnostic pop")                                                              \
    } while (0)

#endif // QRIX_PKGUTILS_ERROR_REPORT_H
