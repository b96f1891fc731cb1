// One entry put back as it was before Commit, for a failed Commit, an Abort and Recover alike.
#include "undo.h"

#include "private.h"

#include <fcntl.h>
#include <unistd.h>

namespace QRIX::PkgUtils::detail {

bool Holds(int dirFd, const std::string &name, const Identity &inode, struct stat *status) noexcept
{
    struct stat found = {};
    std::uint64_t birth = 0;
    if (inode.ino == 0 || !StatWithBirth(dirFd, name.c_str(), found, birth) ||
        found.st_dev != inode.dev || found.st_ino != inode.ino || !IsSameBirth(inode.birth, birth))
        return false;
    if (status != nullptr)
        *status = found;
    return true;
}

void RemoveEntry(int dirFd, const std::string &name, const struct stat &status) noexcept
{
    if (S_ISDIR(status.st_mode)) {
        RemoveStagedTree(dirFd, name.c_str(), Identity::Of(status));
    } else {
        unlinkat(dirFd, name.c_str(), 0);
    }
}

namespace {

// The mode the old regular file had before Commit took its set-ID bits, once it is back under
// its name.
void RestoreOldMode(int dirFd, const EntryView &entry)
{
    struct stat status = {};
    if (entry.oldModeKnown && Holds(dirFd, entry.name, entry.old, &status) &&
        S_ISREG(status.st_mode) &&
        (status.st_mode & kPermissionBits) != (entry.oldMode & kPermissionBits)) {
        ChangeModeIfSame(dirFd, entry.name, Identity::Of(status),
                         static_cast<mode_t>(entry.oldMode & kPermissionBits));
    }
}

// File, Symlink, Tree: the staged entry off the name (the old one exchanged back, or nothing
// left there), then off its staging name. Where nothing was under the name, the entry goes back
// to its staging name first, so that a staged tree is emptied under that name alone (where only
// the transaction's walk enters it); removed in place when the staging name is taken.
void UndoStaged(int dirFd, const EntryView &entry)
{
    struct stat placed = {};
    if (Holds(dirFd, entry.name, entry.staged, &placed)) {
        if (entry.old.ino == 0) {
            if (renameat2(dirFd, entry.name.c_str(), dirFd, entry.spare.c_str(),
                          RENAME_NOREPLACE) != 0)
                RemoveEntry(dirFd, entry.name, placed);
        } else if (Holds(dirFd, entry.spare, entry.old) &&
                   renameat2(dirFd, entry.spare.c_str(), dirFd, entry.name.c_str(),
                             RENAME_EXCHANGE) == 0) {
            RestoreOldMode(dirFd, entry);
        }
    }
    struct stat staged = {};
    if (Holds(dirFd, entry.spare, entry.staged, &staged))
        RemoveEntry(dirFd, entry.spare, staged);
}

// Removal, RemoveDir: the entry moved away back under its name, which nothing else took.
void UndoMoved(int dirFd, const EntryView &entry)
{
    if (Holds(dirFd, entry.spare, entry.old) &&
        renameat2(dirFd, entry.spare.c_str(), dirFd, entry.name.c_str(), RENAME_NOREPLACE) == 0)
        RestoreOldMode(dirFd, entry);
}

// DirAttrs, Guard: the owner, group and mode the entry had.
void UndoAttrs(int dirFd, const EntryView &entry)
{
    struct stat status = {};
    if (!entry.attrsChanged || !Holds(dirFd, entry.name, entry.pinned, &status))
        return;
    if (S_ISDIR(status.st_mode)) {
        SetDirAttrsIfSame(dirFd, entry.name, Identity::Of(status), entry.oldAttrs, nullptr);
    } else if (S_ISREG(status.st_mode)) {
        SetFileAttrsIfSame(dirFd, entry.name, Identity::Of(status), entry.oldAttrs, nullptr);
    }
}

} // namespace

void UndoEntry(int dirFd, const EntryView &entry) noexcept
{
    switch (PlacementOf(entry.kind)) {
    case Placement::Rename:
    case Placement::RenameTree:
        UndoStaged(dirFd, entry);
        break;
    case Placement::MoveAway:
    case Placement::MoveAwayEmptiedDir:
        UndoMoved(dirFd, entry);
        break;
    case Placement::ChangeDirAttrs:
    case Placement::CheckGuard:
        UndoAttrs(dirFd, entry);
        break;
    }
}

void RemoveMadeDir(int dirFd, const MadeDirView &dir) noexcept
{
    struct stat found = {};
    std::uint64_t birth = 0;
    if (!StatWithBirth(dirFd, dir.name.c_str(), found, birth) || !S_ISDIR(found.st_mode))
        return;
    const bool made = dir.known ? found.st_dev == dir.made.dev && found.st_ino == dir.made.ino &&
                                      IsSameBirth(dir.made.birth, birth)
                                : IsOwnWithout(found, kPermissionBits & ~S_ISGID);
    if (made)
        unlinkat(dirFd, dir.name.c_str(), AT_REMOVEDIR); // fails when not empty
}

void SetDirTimeOf(int dirFd, const DirTimeView &dir) noexcept
{
    if (Holds(dirFd, dir.name, dir.pinned))
        SetDirTimeIfSame(dirFd, dir.name, dir.pinned, dir.mtime);
}

} // namespace QRIX::PkgUtils::detail
