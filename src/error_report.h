// The one way a module of this library reports a failure: the code, the module's own source file
// name (without directories) and the line of the report, in the platform's error state.
#ifndef QRIX_PKGUTILS_ERROR_REPORT_H
#define QRIX_PKGUTILS_ERROR_REPORT_H

#include <qrix/platform/core.h>

#include <syslog.h>

namespace QRIX::PkgUtils::detail {

inline bool Fail(int code, const char *file, int line)
{
    QXCErrSetEx(code, file, line);
    return false;
}

/// Never called: gives the compiler a format to check where the real call cannot be checked.
[[gnu::format(printf, 1, 2)]] inline void CheckLogFormat(const char * /*format*/, ...) {}

} // namespace QRIX::PkgUtils::detail

/// Sets `code` as the error state of this module and line; evaluates to false, for
/// `return QRIX_FAIL(code);`.
#define QRIX_FAIL(code) ::QRIX::PkgUtils::detail::Fail((code), __FILE_NAME__, __LINE__)

/// Writes one system-log line at LOG_ERR: the module's source file name and the line of the call
/// ("file_op.cpp:42 "), then `format` with its arguments.
#define QRIX_LOG_ERR(format, ...)                                                                  \
    syslog(LOG_ERR, "%s:%d " format, __FILE_NAME__, __LINE__, __VA_ARGS__)

/// As QRIX_LOG_ERR, followed by ", " and the text of errno (syslog's "%m"). GCC's pedantic format
/// check refuses "%m" in C++: the real call goes unchecked, and the same line without the "%m" is
/// checked in code that never runs.
#define QRIX_LOG_ERRNO(format, ...)                                                                \
    do {                                                                                           \
        if (false)                                                                                 \
            ::QRIX::PkgUtils::detail::CheckLogFormat("%s:%d " format, __FILE_NAME__, __LINE__,     \
                                                     __VA_ARGS__);                                 \
        _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wformat\"")              \
            syslog(LOG_ERR, "%s:%d " format ", %m", __FILE_NAME__, __LINE__, __VA_ARGS__);         \
        _Pragma("GCC diagnostic pop")                                                              \
    } while (0)

#endif // QRIX_PKGUTILS_ERROR_REPORT_H
