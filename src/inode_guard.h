// Changes made to an entry only while it is still the inode that was examined: whoever can write
// its directory may put another entry under its name at any moment, and a change by name would
// reach that one. Each check and change goes through one descriptor of the entry, never a link.
#ifndef QRIX_PKGUTILS_INODE_GUARD_H
#define QRIX_PKGUTILS_INODE_GUARD_H

#include <qrix/pkgutils/file_attrs.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace QRIX::PkgUtils::detail {

constexpr mode_t kPermissionBits = 07777; // set-user-ID, set-group-ID and sticky included

/// The name of one of this process's descriptors in /proc, which reaches the very file it holds.
struct ProcFdPath {
    explicit ProcFdPath(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
    char text[32] = {};
};

/// An entry as it was seen: the one type for a device/inode pair. The inode alone does not tell a
/// staged file from one that someone put in its place after removing it (a filesystem reuses
/// freed inodes at once); the change time does, until the one who saw it renames the entry, and
/// the birth time (where it was read: StatWithBirth) does for good. The owner serves the rules on
/// who may have changed what a lookup passes.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec ctime = {};
    mode_t mode = 0;
    uid_t uid = 0;
    std::uint64_t birth = 0; // nanoseconds since the epoch; 0 where not read or not recorded

    static Identity Of(const struct stat &status, std::uint64_t birth = 0)
    {
        return {status.st_dev, status.st_ino, status.st_ctim, status.st_mode, status.st_uid, birth};
    }
    bool IsSameInode(const Identity &other) const { return dev == other.dev && ino == other.ino; }
    bool IsUnchanged(const Identity &other) const
    {
        return IsSameInode(other) && ctime.tv_sec == other.ctime.tv_sec &&
               ctime.tv_nsec == other.ctime.tv_nsec;
    }
};

/// The owner, group and permission bits of `status`.
inline FileAttrs AttrsOf(const struct stat &status)
{
    return FileAttrs{status.st_uid, status.st_gid, status.st_mode & kPermissionBits};
}

/// lstat of `name` in `dirFd`: true with `status`, false with errno.
bool StatEntry(int dirFd, const std::string &name, struct stat &status);

/// lstat of `name` in `dirFd` by statx, with the birth time where the filesystem gives one (0
/// otherwise): true with `status` and `birth`, false with errno.
bool StatWithBirth(int dirFd, const char *name, struct stat &status, std::uint64_t &birth);

/// As StatWithBirth, for the open descriptor `fd`.
bool StatFdWithBirth(int fd, struct stat &status, std::uint64_t &birth);

/// True when `name` in `dirFd`, not followed, is the inode of `identity`. False with the errno of
/// the failed lstat, or with errno 0 for another inode.
bool IsSameInode(int dirFd, const std::string &name, const Identity &identity);

/// True when `name` in `dirFd` is the inode of `identity`, with its change time unchanged. False
/// with the errno of the failed lstat, or with errno 0 for another inode or a changed one.
bool IsUnchanged(int dirFd, const std::string &name, const Identity &identity);

/// Removes `name` (not a directory) from `dirFd` only while it is the inode of `identity`.
void RemoveIfSame(int dirFd, const std::string &name, const Identity &identity);

/// Changes the mode of the regular file `name` in `dirFd`, never through a link, and only while
/// it is the inode of `identity`; `status`, when given, receives its status after the change.
/// False with errno, ESTALE when it is another entry.
bool ChangeModeIfSame(int dirFd, const std::string &name, const Identity &identity, mode_t mode,
                      struct stat *status = nullptr);

/// Gives the directory `name` of `dirFd` owner, group and mode while it is the inode of
/// `identity`; `before`, when given, receives its attributes as found. False with errno, ESTALE
/// when it is another entry.
bool SetDirAttrsIfSame(int dirFd, const std::string &name, const Identity &identity,
                       const FileAttrs &attrs, FileAttrs *before);

/// As SetDirAttrsIfSame, for the regular file `name` (opened without blocking on anything else).
bool SetFileAttrsIfSame(int dirFd, const std::string &name, const Identity &identity,
                        const FileAttrs &attrs, FileAttrs *before);

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_INODE_GUARD_H
