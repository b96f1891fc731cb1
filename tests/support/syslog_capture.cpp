#include "syslog_capture.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <syslog.h>

namespace qrixtest {
namespace {

std::vector<LogLine> &Lines()
{
    static std::vector<LogLine> lines;
    return lines;
}

void Record(int priority, const char *format, va_list ap)
{
    char text[4096];
    std::vsnprintf(text, sizeof text, format, ap); // glibc expands %m from errno here
    Lines().push_back({priority, text});
}

} // namespace

const std::vector<LogLine> &SyslogLines()
{
    return Lines();
}

void ClearSyslog()
{
    Lines().clear();
}

} // namespace qrixtest

QRIX_INTERPOSE void syslog(int priority, const char *format, ...)
{
    const int savedErrno = errno;
    va_list ap;
    va_start(ap, format);
    errno = savedErrno;
    qrixtest::Record(priority, format, ap);
    va_end(ap);
}

QRIX_INTERPOSE void __syslog_chk(int priority, int, const char *format, ...)
{
    const int savedErrno = errno;
    va_list ap;
    va_start(ap, format);
    errno = savedErrno;
    qrixtest::Record(priority, format, ap);
    va_end(ap);
}
