/*
 * Holds a system-wide setting at one digit for the lifetime of an object. The constructor locks
 * first, then reads, writes if needed and reads back; the destructor undoes this in reverse.
 */
#include "protected_symlinks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qrixtest {

namespace {

constexpr const char *kSetting = "/proc/sys/fs/protected_symlinks";

bool ReadDigit(char &digit)
{
    const int fd = open(kSetting, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool read1 = read(fd, &digit, 1) == 1;
    close(fd);
    return read1;
}

bool WriteDigit(char digit)
{
    const int fd = open(kSetting, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = write(fd, &digit, 1) == 1;
    close(fd);
    return written;
}

} // namespace

ProtectedSymlinksSetting::ProtectedSymlinksSetting(int value)
{
    // The lock is taken on the setting itself, the one file that every such test opens.
    lockFd_ = open(kSetting, O_RDONLY | O_CLOEXEC);
    if (lockFd_ < 0 || flock(lockFd_, LOCK_EX) != 0)
        return;
    const char wanted = value == 0 ? '0' : '1';
    char found = 0;
    if (!ReadDigit(found))
        return;
    // found_ stays 0 here, so the destructor writes nothing back.
    if (found == wanted) {
        held_ = true;
        return;
    }
    if (!WriteDigit(wanted))
        return;
    // Recorded once the write has succeeded, so the old digit is restored even if the read-back
    // below fails.
    found_ = found;
    char now = 0;
    held_ = ReadDigit(now) && now == wanted;
}

ProtectedSymlinksSetting::~ProtectedSymlinksSetting()
{
    // Restored while still locked, so the next holder reads the original digit.
    if (found_ != 0)
        WriteDigit(found_);
    if (lockFd_ >= 0)
        close(lockFd_); // lets go of the lock
}

} // namespace qrixtest
