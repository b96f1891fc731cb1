// Staging names (a fixed prefix and random suffix) and the entries made under them: created
// without following links, recognised again, and judged as the library's own.
#include "staging.h"

#include "acl.h"
#include "inode_guard.h"
#include "read_at.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace QRIX::PkgUtils::detail {

namespace {

constexpr int kStagingDirAttempts = 64;

} // namespace

bool HasStagingPrefix(const char *name, const char *prefix) noexcept
{
    return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

bool IsStagingName(const std::string &name, const char *prefix) noexcept
{
    const std::size_t length = std::strlen(prefix);
    if (name.size() != length + kRandomDigits || name.compare(0, length, prefix) != 0)
        return false;
    return name.find_first_not_of("0123456789abcdef", length) == std::string::npos;
}

int CreateEmptyFile(int dirFd, const char *name, mode_t mode) noexcept
{
    return openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                  mode);
}

int OpenDirNoFollow(int dirFd, const char *name) noexcept
{
    return openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool IsOwnWithout(const struct stat &status, mode_t forbidden) noexcept
{
    return status.st_uid == geteuid() && (status.st_mode & forbidden) == 0;
}

namespace {

// True when the directory `fd` (open for reading) holds no entry but "." and "..".
bool IsEmptyDir(int fd) noexcept
{
    bool empty = true;
    return ForEachDirEntry(fd, [&](const char *, unsigned char, ino_t) { return empty = false; }) &&
           empty;
}

} // namespace

mode_t JustMadeDirMode() noexcept
{
    return JustMadeDirMode(geteuid());
}

mode_t JustMadeDirMode(uid_t euid) noexcept
{
    return euid == 0 ? 0 : S_IRWXU;
}

bool IsJustMadeDir(int fd, struct stat &status) noexcept
{
    return IsJustMadeDir(fd, status, geteuid());
}

bool IsJustMadeDir(int fd, struct stat &status, uid_t euid) noexcept
{
    if (fstat(fd, &status) != 0)
        return false;
    errno = 0; // from here on, a failed getdents64 alone sets it
    const mode_t forbidden = kPermissionBits & ~S_ISGID & ~JustMadeDirMode(euid);
    return S_ISDIR(status.st_mode) && status.st_uid == euid && (status.st_mode & forbidden) == 0 &&
           IsEmptyDir(fd);
}

void RemoveJustMadeDir(int dirFd, const char *name) noexcept
{
    const int error = errno;
    struct stat status = {};
    if (fstatat(dirFd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode) &&
        IsOwnWithout(status, kPermissionBits & ~S_ISGID))
        unlinkat(dirFd, name, AT_REMOVEDIR); // refused unless empty
    errno = error;
}

bool StagingDir::Create()
{
    std::string name;
    const NameAttempt made = TryFreshNames(
        name, kStagingDirPrefix, kStagingDirAttempts, nullptr, [this](const std::string &fresh) {
            return AttemptOf(mkdirat(parentFd_, fresh.c_str(), 0700) == 0);
        });
    if (made != NameAttempt::Made)
        return false;
    name_ = std::move(name);
    return Open();
}

bool StagingDir::MoveTo(const std::string &name) const
{
    return renameat(Fd(), entry_.c_str(), parentFd_, name.c_str()) == 0;
}

bool StagingDir::MoveToFreeName(const std::string &name) const
{
    if (renameat2(Fd(), entry_.c_str(), parentFd_, name.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    return linkat(Fd(), entry_.c_str(), parentFd_, name.c_str(), 0) == 0;
}

bool StagingDir::ExchangeWith(const std::string &name) const
{
    return renameat2(Fd(), entry_.c_str(), parentFd_, name.c_str(), RENAME_EXCHANGE) == 0;
}

bool StagingDir::HoldsLink(const Identity &link) const
{
    struct stat status = {};
    return fstatat(Fd(), entry_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(status.st_mode) && Identity::Of(status).IsSameInode(link);
}

bool StagingDir::Open()
{
    fd_.Reset(OpenDirNoFollow(parentFd_, name_.c_str()));
    // A default ACL of the parent is inherited by the new directory, as its default and its
    // access ACL: both would reach the copy or open the directory to the users they name.
    if (fd_ && IsOwnPrivateDirectory() && ClearAcls(Fd()))
        return true;
    const int error = errno;
    Remove();
    errno = error;
    return false;
}

// Whoever can write the parent can put a directory of their own under the name between mkdirat
// and openat; the one made here is this process's owner's and closed to others.
bool StagingDir::IsOwnPrivateDirectory() const
{
    struct stat status = {};
    if (fstat(Fd(), &status) != 0)
        return false;
    if (IsOwnWithout(status, 077))
        return true;
    errno = EPERM;
    return false;
}

void StagingDir::Remove()
{
    if (name_.empty())
        return;
    if (fd_ && unlinkat(Fd(), entry_.c_str(), 0) != 0 && errno == EISDIR)
        unlinkat(Fd(), entry_.c_str(), AT_REMOVEDIR);
    unlinkat(parentFd_, name_.c_str(), AT_REMOVEDIR);
    fd_.Reset();
    name_.clear();
}

} // namespace QRIX::PkgUtils::detail
