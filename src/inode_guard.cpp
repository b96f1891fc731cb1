// Changes made to an entry only while its name still holds the inode that was examined: stat,
// identity checks, removal and attribute changes through descriptors, never through a link.
#include "inode_guard.h"

#include "unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452 // the same number on every architecture
#endif

namespace QRIX::PkgUtils::detail {

bool StatEntry(int dirFd, const std::string &name, struct stat &status)
{
    return fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

// lstat by statx, read into a struct stat, with the birth time in nanoseconds (0 without one).
bool StatxWithBirth(int dirFd, const char *name, int flags, struct stat &status,
                    std::uint64_t &birth)
{
    struct statx found = {};
    if (statx(dirFd, name, flags | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &found) !=
        0)
        return false;
    status = {};
    status.st_dev = makedev(found.stx_dev_major, found.stx_dev_minor);
    status.st_ino = found.stx_ino;
    status.st_mode = found.stx_mode;
    status.st_nlink = found.stx_nlink;
    status.st_uid = found.stx_uid;
    status.st_gid = found.stx_gid;
    status.st_rdev = makedev(found.stx_rdev_major, found.stx_rdev_minor);
    status.st_size = static_cast<off_t>(found.stx_size);
    status.st_blksize = static_cast<blksize_t>(found.stx_blksize);
    status.st_blocks = static_cast<blkcnt_t>(found.stx_blocks);
    status.st_atim = {found.stx_atime.tv_sec, found.stx_atime.tv_nsec};
    status.st_mtim = {found.stx_mtime.tv_sec, found.stx_mtime.tv_nsec};
    status.st_ctim = {found.stx_ctime.tv_sec, found.stx_ctime.tv_nsec};
    birth = 0;
    if ((found.stx_mask & STATX_BTIME) != 0 && found.stx_btime.tv_sec >= 0) {
        birth = static_cast<std::uint64_t>(found.stx_btime.tv_sec) * 1000000000U +
                found.stx_btime.tv_nsec;
    }
    return true;
}

} // namespace

bool StatWithBirth(int dirFd, const char *name, struct stat &status, std::uint64_t &birth)
{
    return StatxWithBirth(dirFd, name, 0, status, birth);
}

bool StatFdWithBirth(int fd, struct stat &status, std::uint64_t &birth)
{
    return StatxWithBirth(fd, "", AT_EMPTY_PATH, status, birth);
}

namespace {

// True when `name` in `dirFd`, not followed, is found to match by `matches`. False with the errno
// of the failed lstat, or with errno 0 when it does not match: no call failed.
template <typename Matches> bool EntryMatches(int dirFd, const std::string &name, Matches matches)
{
    struct stat status = {};
    if (!StatEntry(dirFd, name, status))
        return false;
    if (matches(Identity::Of(status)))
        return true;
    errno = 0;
    return false;
}

} // namespace

bool IsSameInode(int dirFd, const std::string &name, const Identity &identity)
{
    return EntryMatches(dirFd, name,
                        [&identity](const Identity &found) { return found.IsSameInode(identity); });
}

bool IsUnchanged(int dirFd, const std::string &name, const Identity &identity)
{
    return EntryMatches(dirFd, name,
                        [&identity](const Identity &found) { return found.IsUnchanged(identity); });
}

// Removes `name` from `dirFd` only while it is still the entry with `identity`.
void RemoveIfSame(int dirFd, const std::string &name, const Identity &identity)
{
    if (IsSameInode(dirFd, name, identity))
        unlinkat(dirFd, name.c_str(), 0);
}

namespace {

// Opens `name` in `dirFd` with `flags`, never through a link, and gives its descriptor while it
// is the inode of `identity` (and a regular file, where `regular`), with its `status`. An invalid
// descriptor otherwise, with errno: ESTALE when it is another entry.
UniqueFd OpenIfSame(int dirFd, const std::string &name, int flags, const Identity &identity,
                    bool regular, struct stat &status)
{
    UniqueFd fd(openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || fstat(fd.Get(), &status) != 0)
        return UniqueFd();
    if (!Identity::Of(status).IsSameInode(identity) || (regular && !S_ISREG(status.st_mode))) {
        errno = ESTALE;
        return UniqueFd();
    }
    return fd;
}

// Gives the entry opened by OpenIfSame owner, group and mode; `before`, when given, receives its
// attributes as found.
bool SetAttrsIfSame(int dirFd, const std::string &name, int flags, bool regular,
                    const Identity &identity, const FileAttrs &attrs, FileAttrs *before)
{
    struct stat status = {};
    const UniqueFd fd = OpenIfSame(dirFd, name, flags, identity, regular, status);
    if (!fd)
        return false;
    if (before != nullptr)
        *before = AttrsOf(status);
    return fchown(fd.Get(), attrs.uid, attrs.gid) == 0 && fchmod(fd.Get(), attrs.mode) == 0;
}

} // namespace

// Changes the mode of `name` in `dirFd`, never through a link, and only while it is the entry
// with `identity`. fchmod refuses an O_PATH descriptor; fchmodat2 takes it (Linux 6.6 and
// later), older kernels reach the same file through its /proc entry.
// `status`, when given, receives the file's status after the change.
bool ChangeModeIfSame(int dirFd, const std::string &name, const Identity &identity, mode_t mode,
                      struct stat *status)
{
    struct stat current = {};
    const UniqueFd fd = OpenIfSame(dirFd, name, O_PATH, identity, true, current);
    if (!fd)
        return false;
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
    return SetAttrsIfSame(dirFd, name, O_RDONLY | O_DIRECTORY, false, identity, attrs, before);
}

// Gives the regular file `name` of `dirFd` owner, group and mode, while it is the inode
// `identity`. `before`, when given, receives its attributes as found.
bool SetFileAttrsIfSame(int dirFd, const std::string &name, const Identity &identity,
                        const FileAttrs &attrs, FileAttrs *before)
{
    return SetAttrsIfSame(dirFd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY, true, identity, attrs,
                          before);
}

} // namespace QRIX::PkgUtils::detail
