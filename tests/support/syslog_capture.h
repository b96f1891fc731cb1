// Captures the system-log lines that the library writes, formatted as syslog would format them.
#ifndef QRIX_TEST_SYSLOG_CAPTURE_H
#define QRIX_TEST_SYSLOG_CAPTURE_H

#include <string>
#include <vector>

// Marks a test's own definition of a library call: exported, so that it takes the place of the
// shared library's definition at load time although the tests build with hidden visibility.
#define QRIX_INTERPOSE extern "C" __attribute__((visibility("default")))

namespace qrixtest {

struct LogLine {
    int priority;
    std::string text;
};

/// Every line logged since the last ClearSyslog(), in order.
const std::vector<LogLine> &SyslogLines();
void ClearSyslog();

} // namespace qrixtest

#endif
