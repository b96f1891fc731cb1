// Changes made to an entry only while its name still holds the inode that was examined: stat,
// identity checks, removal and attribute changes through descriptors, never through a link.
#include "inode_guard.h"

#include "unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452 // the same number on every architecture
#endif

namespace QRIX::PkgUtils::detail {

bool StatEntry(int dirFd, const std::string &name, struct stat &status)
{
    return fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool IsSameInode(int dirFd, const std::string &name, const Identity &identity)
{
    struct stat status = {};
    if (!StatEntry(dirFd, name, status))
        return false;
    if (Identity::Of(status).IsSameInode(identity))
        return true;
    errno = 0; // another inode: no call failed
    return false;
}

bool IsUnchanged(int dirFd, const std::string &name, const Identity &identity)
{
    struct stat status = {};
    if (!StatEntry(dirFd, name, status))
        return false;
    if (Identity::Of(status).IsUnchanged(identity))
        return true;
    errno = 0; // another inode, or changed since: no call failed
    return false;
}

// Removes `name` from `dirFd` only while it is still the entry with `identity`.
void RemoveIfSame(int dirFd, const std::string &name, const Identity &identity)
{
    if (IsSameInode(dirFd, name, identity))
        unlinkat(dirFd, name.c_str(), 0);
}

// Changes the mode of `name` in `dirFd`, never through a link, and only while it is the entry
// with `identity`. fchmod refuses an O_PATH descriptor; fchmodat2 takes it (Linux 6.6 and
// later), older kernels reach the same file through its /proc entry.
// `status`, when given, receives the file's status after the change.
bool ChangeModeIfSame(int dirFd, const std::string &name, const Identity &identity, mode_t mode,
                      struct stat *status)
{
    const UniqueFd fd(openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat current = {};
    if (!fd || fstat(fd.Get(), &current) != 0)
        return false;
    if (!Identity::Of(current).IsSameInode(identity) || !S_ISREG(current.st_mode)) {
        errno = ESTALE;
        return false;
    }
    if (syscall(SYS_fchmodat2, fd.Get(), "", mode, AT_EMPTY_PATH) != 0) {
        if (errno != ENOSYS)
            return false;
        if (chmod(ProcFdPath(fd.Get()).text, mode) != 0)
            return false;
    }
    return status == nullptr || fstat(fd.Get(), status) == 0;
}

// Gives the directory `name` of `dirFd` owner, group and mode, while it is the inode `identity`.
// `before`, when given, receives its attributes as found.
bool SetDirAttrsIfSame(int dirFd, const std::string &name, const Identity &identity,
                       const FileAttrs &attrs, FileAttrs *before)
{
    const UniqueFd dir(
        openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status = {};
    if (!dir || fstat(dir.Get(), &status) != 0)
        return false;
    if (!Identity::Of(status).IsSameInode(identity)) {
        errno = ESTALE;
        return false;
    }
    if (before != nullptr)
        *before = AttrsOf(status);
    return fchown(dir.Get(), attrs.uid, attrs.gid) == 0 && fchmod(dir.Get(), attrs.mode) == 0;
}

// Gives the regular file `name` of `dirFd` owner, group and mode, while it is the inode
// `identity`. `before`, when given, receives its attributes as found.
bool SetFileAttrsIfSame(int dirFd, const std::string &name, const Identity &identity,
                        const FileAttrs &attrs, FileAttrs *before)
{
    const UniqueFd file(
        openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status = {};
    if (!file || fstat(file.Get(), &status) != 0)
        return false;
    if (!Identity::Of(status).IsSameInode(identity) || !S_ISREG(status.st_mode)) {
        errno = ESTALE;
        return false;
    }
    if (before != nullptr)
        *before = AttrsOf(status);
    return fchown(file.Get(), attrs.uid, attrs.gid) == 0 && fchmod(file.Get(), attrs.mode) == 0;
}

} // namespace QRIX::PkgUtils::detail
