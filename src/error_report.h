// The one way a module of this library reports a failure: the code, the module's own source file
// name (without directories) and the line of the report, in the platform's error state, and the
// errno behind it (GetLastErrno); and the one table from errno to the library's codes.
#ifndef QRIX_PKGUTILS_ERROR_REPORT_H
#define QRIX_PKGUTILS_ERROR_REPORT_H

#include <qrix/pkgutils/error.h>
#include <qrix/platform/core.h>

#include <cerrno>
#include <syslog.h>

namespace QRIX::PkgUtils::detail {

/// Keeps `error` as what GetLastErrno gives on this thread. (error.cpp)
void RecordErrno(int error);

inline bool Fail(int code, int error, const char *file, int line)
{
    QXCErrSetEx(code, file, line);
    RecordErrno(error);
    return false;
}

/// The library's code for the errno of a failed system call: QXC_ERR_DENIED (0x1300) for EACCES
/// and EPERM (the system refused the caller the change), `missing` for ENOENT, and `code`, the
/// caller's code for what failed, for the rest (ENOSPC, EDQUOT, EIO, EROFS, EMFILE, ENFILE...:
/// GetLastErrno says why).
constexpr int CodeForErrno(int error, int code, int missing)
{
    switch (error) {
    case EACCES:
    case EPERM:
        return QXC_ERR_DENIED;
    case ENOENT:
        return missing;
    default:
        return code;
    }
}

inline bool FailSys(int error, int code, int missing, const char *file, int line)
{
    return Fail(CodeForErrno(error, code, missing), error, file, line);
}

/// A failure made where it happened, for a call that reports it and does more at once (an
/// InstallTransaction names the path of the failure too): the code, the errno behind it (0 for
/// none) and the site. Made by the QRIX_FAILURE macros; Report sets it as QRIX_FAIL_ERRNO does.
struct Failure {
    int code;
    int error;
    const char *file;
    int line;

    bool Report() const { return Fail(code, error, file, line); }
    static Failure Sys(int error, int code, int missing, const char *file, int line)
    {
        return {CodeForErrno(error, code, missing), error, file, line};
    }
};

/// Never called: gives the compiler a format to check where the real call cannot be checked.
[[gnu::format(printf, 1, 2)]] inline void CheckLogFormat(const char * /*format*/, ...) {}

} // namespace QRIX::PkgUtils::detail

/// Sets `code` as the error state of this module and line, with no errno behind it; evaluates to
/// false, for `return QRIX_FAIL(code);`.
#define QRIX_FAIL(code) ::QRIX::PkgUtils::detail::Fail((code), 0, __FILE_NAME__, __LINE__)

/// As QRIX_FAIL, keeping `error` as the errno behind the failure.
#define QRIX_FAIL_ERRNO(code, error)                                                               \
    ::QRIX::PkgUtils::detail::Fail((code), (error), __FILE_NAME__, __LINE__)

/// Reports the failure of the system call that just set errno: its code by CodeForErrno (`code`
/// for ENOENT too), and errno.
#define QRIX_FAIL_SYS(code) QRIX_FAIL_SYS_MISSING((code), (code))

/// As QRIX_FAIL_SYS, with `missing` the code for ENOENT.
#define QRIX_FAIL_SYS_MISSING(code, missing)                                                       \
    ::QRIX::PkgUtils::detail::FailSys(errno, (code), (missing), __FILE_NAME__, __LINE__)

/// Reports again, from this module and line, the failure that another file reported: the same
/// code and the same errno, for `return QRIX_PASS();`.
#define QRIX_PASS()                                                                                \
    ::QRIX::PkgUtils::detail::Fail(QXCErrGet(), ::QRIX::PkgUtils::GetLastErrno(), __FILE_NAME__,   \
                                   __LINE__)

/// The failures that QRIX_FAIL, QRIX_FAIL_ERRNO, QRIX_FAIL_SYS, QRIX_FAIL_SYS_MISSING and
/// QRIX_PASS report, as Failure values of this module and line, to report later in the same
/// expression.
#define QRIX_FAILURE(code) (::QRIX::PkgUtils::detail::Failure{(code), 0, __FILE_NAME__, __LINE__})
#define QRIX_FAILURE_ERRNO(code, error)                                                            \
    (::QRIX::PkgUtils::detail::Failure{(code), (error), __FILE_NAME__, __LINE__})
#define QRIX_FAILURE_SYS(code) QRIX_FAILURE_SYS_MISSING((code), (code))
#define QRIX_FAILURE_SYS_MISSING(code, missing)                                                    \
    (::QRIX::PkgUtils::detail::Failure::Sys(errno, (code), (missing), __FILE_NAME__, __LINE__))
#define QRIX_FAILURE_PASS()                                                                        \
    (::QRIX::PkgUtils::detail::Failure{QXCErrGet(), ::QRIX::PkgUtils::GetLastErrno(),              \
                                       __FILE_NAME__, __LINE__})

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
