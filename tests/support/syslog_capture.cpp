#include "syslog_capture.h"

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
    std::vsnprintf(text, sizeof text, format, ap); // glibc expands %m from the caller's errno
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

// The two entry points of the library's log calls (the second is the fortified one): each only
// starts its va_list and hands it to Record, before anything can change errno.
QRIX_INTERPOSE void syslog(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    qrixtest::Record(priority, format, ap);
    va_end(ap);
}

QRIX_INTERPOSE void __syslog_chk(int priority, int, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    qrixtest::Record(priority, format, ap);
    va_end(ap);
}
