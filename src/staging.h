// The entries the library makes beside a destination before they take its name: a name nobody
// can foresee (a fixed prefix and 16 random hex digits, drawn again while a name is taken), made
// exclusively, with mode 0 or closed to others, and without the ACLs a directory would pass on.
//
// Two prefixes, kept apart because entries left on disk by a killed process and the journals of
// earlier transactions carry them: ".qrix-staging." names the single-file installers' directory
// (InstallConfigFile, InstallExecutable), ".qrix-stage." every entry a transaction makes (a new
// entry, an old one kept for rollback); Recover and the removal of emptied directories know a
// transaction's entries by theirs, and an administrator cleaning up after a crash knows both.
#ifndef QRIX_PKGUTILS_STAGING_H
#define QRIX_PKGUTILS_STAGING_H

#include "inode_guard.h"
#include "random_name.h"
#include "unique_fd.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace QRIX::PkgUtils::detail {

/// The prefix of the single-file installers' staging directory.
constexpr const char kStagingDirPrefix[] = ".qrix-staging.";
/// The prefix of every entry that a transaction makes beside a destination.
constexpr const char kStageEntryPrefix[] = ".qrix-stage.";

/// What one attempt at making an entry under a fresh name gave: made; the name taken (EEXIST),
/// so another is drawn; failed otherwise (errno says why); refused by the caller's own step, which
/// set the error state.
enum class NameAttempt { Made, Taken, Failed, Refused };

/// Made when `made`, else Taken for EEXIST and Failed for any other errno.
inline NameAttempt AttemptOf(bool made) noexcept
{
    if (made)
        return NameAttempt::Made;
    return errno == EEXIST ? NameAttempt::Taken : NameAttempt::Failed;
}

/// Draws a fresh name into `name` (`prefix` and 16 random hex digits, from `pool` when given) and
/// calls `attempt(name)`, again while it gives Taken, `attempts` times at most. Returns what the
/// last attempt gave (Taken when every name drawn was taken).
template <typename Attempt>
NameAttempt TryFreshNames(std::string &name, const char *prefix, int attempts, RandomPool *pool,
                          Attempt attempt)
{
    NameAttempt result = NameAttempt::Taken;
    for (int i = 0; i < attempts && result == NameAttempt::Taken; ++i) {
        name = RandomName(prefix, pool);
        result = attempt(name);
    }
    return result;
}

/// True when `name` begins with `prefix`.
bool HasStagingPrefix(const char *name, const char *prefix) noexcept;

/// True when `name` is `prefix` followed by exactly 16 lowercase hex digits, as TryFreshNames
/// makes them.
bool IsStagingName(const std::string &name, const char *prefix) noexcept;

/// Creates the empty regular file `name` in `dirFd` exclusively (never through a link), with
/// `mode` (less what the umask takes away), open for writing. With mode 0 no other process can
/// open it before it gets its owner and mode. Returns the descriptor, or -1 with errno (EEXIST
/// when the name is taken).
int CreateEmptyFile(int dirFd, const char *name, mode_t mode) noexcept;

/// Opens the directory `name` of `dirFd` for reading, never through a link; -1 with errno.
int OpenDirNoFollow(int dirFd, const char *name) noexcept;

/// True when `status` is of an entry of the effective user with none of the `forbidden` mode bits:
/// the marks of a directory this process has just made, which nobody else can give one.
bool IsOwnWithout(const struct stat &status, mode_t forbidden) noexcept;

/// The mode a directory that this process makes for itself is made with: 0 for root, whom no
/// permission bit keeps out, so that nobody can give another directory that mark; 0700 for any
/// other user, who could not open it otherwise (others still cannot, and none but that user or
/// root can make a directory of that user's).
mode_t JustMadeDirMode() noexcept;
/// As JustMadeDirMode() for the effective user `euid`, known already: no system call.
mode_t JustMadeDirMode(uid_t euid) noexcept;

/// True when the directory `fd` (open for reading) is one this process has just made with
/// JustMadeDirMode(): the effective user's, no other permission bit (set-group-ID may come from
/// its parent), empty. `status` receives its status. Allocates nothing. False with the errno of a
/// failed call, or with errno 0 for a directory without those marks.
bool IsJustMadeDir(int fd, struct stat &status) noexcept;
/// As IsJustMadeDir(fd, status) for the effective user `euid`, known already.
bool IsJustMadeDir(int fd, struct stat &status, uid_t euid) noexcept;

/// Removes the directory `name` of `dirFd` while it has the marks of one that mkdirat just made
/// with mode 0 (the effective user's, no permission bit, empty): a directory made that could not
/// be opened or examined goes again. Keeps errno.
void RemoveJustMadeDir(int dirFd, const char *name) noexcept;

/// A directory of root's alone (mode 0700, no ACL) beside the destination, held by a descriptor,
/// that the copy program writes into: nobody else can open the copy before it has its final owner
/// and mode, and the destination changes only by the rename at the end. The destructor removes the
/// staged entry `entry`, if it is still there, and the directory.
class StagingDir {
public:
    StagingDir(int parentFd, std::string entry) : parentFd_(parentFd), entry_(std::move(entry)) {}
    ~StagingDir() { Remove(); }
    StagingDir(const StagingDir &) = delete;
    StagingDir &operator=(const StagingDir &) = delete;

    /// Makes the directory under a fresh name; false with errno.
    bool Create();

    int Fd() const { return fd_.Get(); }
    const std::string &Name() const { return name_; }

    /// Puts the staged entry in the place of `name` in the parent, replacing what is there.
    bool MoveTo(const std::string &name) const;

    /// Puts the staged entry under `name` only while nothing stands there, else fails with
    /// EEXIST. Where the filesystem cannot rename on that condition, a hard link makes the same
    /// check; the staged name then goes with the staging directory.
    bool MoveToFreeName(const std::string &name) const;

    /// Swaps the staged entry and what stands under `name` in the parent, in one step.
    bool ExchangeWith(const std::string &name) const;

    /// Whether the staged entry, not followed, is the symbolic link with the inode of `link`.
    bool HoldsLink(const Identity &link) const;

private:
    bool Open();
    bool IsOwnPrivateDirectory() const;
    void Remove();

    const int parentFd_;
    const std::string entry_;
    std::string name_;
    UniqueFd fd_;
};

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_STAGING_H
