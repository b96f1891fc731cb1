#include <qrix/pkgutils/file_op.h>

#include "error_report.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452 // the same number on every architecture
#endif

namespace QRIX::PkgUtils {

namespace {

constexpr const char *kCopyProgram = "/bin/cp";
constexpr int kCopyExecFlags = 0xBB;
constexpr mode_t kPermissionBits = 07777; // set-user-ID, set-group-ID and sticky included
constexpr mode_t kExecuteForAll = 0111;

// The system calls see a C string: a path with a NUL inside would be judged on its prefix.
bool IsUsablePath(const std::string &path)
{
    return !path.empty() && path.find('\0') == std::string::npos;
}

bool CopyFile(const std::string &src, const std::string &dst, bool overwrite)
{
    // access and stat follow links: a dangling link counts as absent, a link to a directory as
    // a directory.
    const bool exists = access(dst.c_str(), F_OK) == 0;
    if (exists && !overwrite)
        return QRIX_FAIL(QXC_ERR_EXISTS);
    if (exists) {
        struct stat status = {};
        if (stat(dst.c_str(), &status) != 0)
            return QRIX_FAIL(QXC_ERR_STAT);
        if (S_ISDIR(status.st_mode))
            return QRIX_FAIL(QXC_ERR_IS_DIR);
        if (!S_ISREG(status.st_mode))
            return QRIX_FAIL(QXC_ERR_BAD_PATH);
    }

    // "--" ends the options, so that a path beginning with "-" stays an operand.
    if (QXCExecl(kCopyProgram, kCopyExecFlags, "-p", "--remove-destination", "--", src.c_str(),
                 dst.c_str(), static_cast<char *>(nullptr)) != 0)
        return QRIX_FAIL(QXC_ERR_COPY);
    return true;
}

// The file that the copy left at a path, held by a descriptor that names it and nothing it might
// point to: owner and mode are changed on that very file, so a link put in its place is refused
// rather than followed.
class InstalledFile {
public:
    explicit InstalledFile(const std::string &path)
        : fd_(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)), openErrno_(errno)
    {
    }
    ~InstalledFile()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    InstalledFile(const InstalledFile &) = delete;
    InstalledFile &operator=(const InstalledFile &) = delete;

    // True when the descriptor names a regular file with a single link; otherwise false with
    // errno saying why, for the caller's log line.
    bool IsSoleRegularFile() const
    {
        if (fd_ < 0) {
            errno = openErrno_;
            return false;
        }
        struct stat status = {};
        if (fstat(fd_, &status) != 0)
            return false;
        if (S_ISLNK(status.st_mode))
            return FailWith(ELOOP);
        if (!S_ISREG(status.st_mode))
            return FailWith(EINVAL);
        if (status.st_nlink != 1)
            return FailWith(EMLINK);
        return true;
    }

    bool ChangeOwnerToRoot() const { return fchownat(fd_, "", 0, 0, AT_EMPTY_PATH) == 0; }

    // fchmod refuses a descriptor opened with O_PATH. fchmodat2 takes it (Linux 6.6 and later);
    // older kernels reach the same file through its /proc entry, as glibc does.
    bool ChangeMode(mode_t mode) const
    {
        if (syscall(SYS_fchmodat2, fd_, "", mode, AT_EMPTY_PATH) == 0)
            return true;
        if (errno != ENOSYS)
            return false;
        char procPath[32] = {};
        std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd_);
        return chmod(procPath, mode) == 0;
    }

private:
    static bool FailWith(int error)
    {
        errno = error;
        return false;
    }

    const int fd_;
    const int openErrno_;
};

} // namespace

bool InstallConfigFile(const std::string &src, const std::string &dst, unsigned int mode,
                       bool overwrite)
{
    if (!IsUsablePath(src) || !IsUsablePath(dst))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    if (!CopyFile(src, dst, overwrite))
        return false;

    // The owner before the mode: a change of owner clears the set-user-ID and set-group-ID bits.
    const InstalledFile installed(dst);
    if (!installed.IsSoleRegularFile() || !installed.ChangeOwnerToRoot()) {
        QRIX_LOG_ERR("%s:%d chown(%s) failed, %m", dst.c_str());
        return QRIX_FAIL(QXC_ERR_CHANGE_ATTR);
    }
    if (!installed.ChangeMode(static_cast<mode_t>(mode))) {
        QRIX_LOG_ERR("%s:%d chmod(%s) failed, %m", dst.c_str());
        return QRIX_FAIL(QXC_ERR_CHANGE_ATTR);
    }
    return true;
}

bool InstallExecutable(const std::string &src, const std::string &dst, bool overwrite)
{
    if (!IsUsablePath(src) || !IsUsablePath(dst))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);

    struct stat source = {};
    if (stat(src.c_str(), &source) != 0) {
        const int statErrno = errno; // the log call may change errno after expanding %m
        QRIX_LOG_ERR("%s:%d stat(%s) failed, %m", src.c_str());
        return QRIX_FAIL(statErrno == ENOENT ? QXC_ERR_NOT_FOUND : QXC_ERR_STAT);
    }
    if (!CopyFile(src, dst, overwrite))
        return false;

    const InstalledFile installed(dst);
    if (!installed.IsSoleRegularFile() ||
        !installed.ChangeMode((source.st_mode & kPermissionBits) | kExecuteForAll)) {
        QRIX_LOG_ERR("%s:%d chmod(%s) failed, %m", dst.c_str());
        return QRIX_FAIL(QXC_ERR_CHANGE_ATTR);
    }
    return true;
}

} // namespace QRIX::PkgUtils
