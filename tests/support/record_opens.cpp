/*
 * Stands in for openat in the whole process: counts read-only opens of record names, then makes
 * the system call itself.
 */
#include "record_opens.h"

#include "syslog_capture.h"

#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int recordOpens = 0;

bool IsRecordName(const char *path)
{
    const std::size_t size = std::strlen(path);
    // The length test keeps the pointer inside a shorter name.
    return size > 5 && std::strcmp(path + size - 5, ".json") == 0;
}

} // namespace

QRIX_INTERPOSE int openat(int dirFd, const char *path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    // Counted before the call, so a failed open counts too; O_PATH opens do not.
    if ((flags & (O_PATH | O_ACCMODE)) == O_RDONLY && IsRecordName(path))
        ++recordOpens;
    return static_cast<int>(syscall(SYS_openat, dirFd, path, flags, mode));
}

namespace qrixtest {

int RecordOpens()
{
    return recordOpens;
}

} // namespace qrixtest
