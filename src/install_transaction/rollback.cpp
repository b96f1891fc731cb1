// Rollback: each entry put back as it was before Commit, what was staged removed, and the
// directories that AddDirs made removed again.
#include "private.h"

#include <cstddef>
#include <fcntl.h>
#include <unistd.h>

namespace QRIX::PkgUtils {

namespace {

void RestoreOldMode(int dirFd, const Entry &entry, const std::string &where)
{
    if (entry.modeStripped)
        ChangeModeIfSame(dirFd, where, entry.old, entry.oldMode);
}

} // namespace

// Puts back what was under the entry's name before, and removes what the entry staged; an entry
// that someone else put under the name meanwhile is left alone. Best effort: the first failure
// has been reported already.
void InstallTransaction::Private::Undo(int dirFd, Entry &entry) noexcept
{
    if (entry.kind == Kind::DirAttrs) {
        if (entry.step == Step::Placed &&
            SetDirAttrsIfSame(dirFd, entry.name, entry.pinned, entry.oldAttrs, nullptr))
            entry.step = Step::Staged;
        return;
    }
    if (entry.kind == Kind::Guard) {
        if (entry.step == Step::Placed &&
            SetFileAttrsIfSame(dirFd, entry.name, entry.pinned, entry.oldAttrs, nullptr))
            entry.step = Step::Absent;
        return;
    }
    switch (entry.step) {
    case Step::Exchanged:
        if (IsSameInode(dirFd, entry.name, entry.staged) &&
            renameat2(dirFd, entry.spare.c_str(), dirFd, entry.name.c_str(), RENAME_EXCHANGE) ==
                0) {
            RestoreOldMode(dirFd, entry, entry.name);
            entry.step = Step::Staged;
        }
        break;
    case Step::Placed:
        if (IsSameInode(dirFd, entry.name, entry.staged) &&
            renameat2(dirFd, entry.name.c_str(), dirFd, entry.spare.c_str(), RENAME_NOREPLACE) == 0)
            entry.step = Step::Staged;
        break;
    case Step::Moved:
        if (renameat2(dirFd, entry.spare.c_str(), dirFd, entry.name.c_str(), RENAME_NOREPLACE) ==
            0) {
            RestoreOldMode(dirFd, entry, entry.name);
            entry.step = Step::Absent;
        }
        break;
    case Step::Staged:
    case Step::Absent:
        break;
    }
    if (entry.step != Step::Staged)
        return;
    if (entry.kind == Kind::Tree) {
        RemoveStagedTree(dirFd, entry.spare.c_str(), entry.staged);
    } else if (entry.kind == Kind::File || entry.kind == Kind::Symlink) {
        RemoveIfSame(dirFd, entry.spare, entry.staged);
    }
}

// Undoes every entry put in place, last first, then removes what the others staged: their paths
// lead where they led when staged only once the entries before them are undone (one may have
// replaced a link on the way). Then removes the directories that AddDirs created, and gives the
// existing directories of AddTree back their times.
void InstallTransaction::Private::UndoAll() noexcept
{
    for (const bool placed : {true, false}) {
        // Closed before the directories go: the walk may need both reserved descriptors.
        ParentCache parents(RootFd(), pathBuffer);
        for (auto index = order.rbegin(); index != order.rend(); ++index) {
            Entry &entry = entries[*index];
            if ((entry.step != Step::Staged) != placed)
                continue;
            if (const int dirFd = parents.Get(entry.relPath); dirFd >= 0)
                Undo(dirFd, entry);
        }
    }
    entries.clear();
    RemoveCreatedDirs();
    SetDirTimes(true);
}

// Deepest first, and only while empty: a directory that someone filled meanwhile stays, and so
// does whatever the path leads to when it is no longer the directory made (one moved away and a
// link planted in its place lead elsewhere). From the `first` of createdDirs on.
void InstallTransaction::Private::RemoveCreatedDirs(std::size_t first) noexcept
{
    ParentCache parents(RootFd(), pathBuffer);
    for (auto dir = createdDirs.rbegin();
         dir != createdDirs.rend() - static_cast<std::ptrdiff_t>(first); ++dir) {
        const int dirFd = parents.Get(dir->relPath);
        struct stat status = {};
        if (dirFd >= 0 && StatEntry(dirFd, dir->name, status) && S_ISDIR(status.st_mode) &&
            status.st_dev == dir->dev && status.st_ino == dir->ino) {
            unlinkat(dirFd, dir->name.c_str(), AT_REMOVEDIR);
        }
    }
    createdDirs.erase(createdDirs.begin() + static_cast<std::ptrdiff_t>(first), createdDirs.end());
}

} // namespace QRIX::PkgUtils
