// Rollback: each entry put back as it was before Commit, what was staged removed, and the
// directories that AddDirs made removed again.
#include "private.h"

#include <cstddef>
#include <fcntl.h>
#include <unistd.h>

namespace QRIX::PkgUtils {

// The entry as the undo of its kind sees it, from what Commit did with it (its step): the same
// view that Recover makes of the entry's journal record (EntryViewOf in recover.cpp).
detail::EntryView detail::EntryViewOf(const Entry &entry) noexcept
{
    detail::EntryView view{entry.kind, entry.name, entry.spare};
    view.staged = entry.staged;
    if (entry.step == Step::Exchanged || entry.step == Step::Moved)
        view.old = entry.old;
    view.oldModeKnown = entry.modeStripped;
    view.oldMode = entry.oldMode;
    view.pinned = entry.pinned;
    view.attrsChanged = detail::ChangesAttrs(entry.kind) && entry.step == Step::Placed;
    view.oldAttrs = entry.oldAttrs;
    return view;
}

// Undoes every entry put in place, last first, then removes what the others staged: their paths
// lead where they led when staged only once the entries before them are undone (one may have
// replaced a link on the way). An entry that someone else put under the name meanwhile is left
// alone. Best effort: the first failure has been reported already. Then removes the directories
// that AddDirs created, and gives the existing directories of AddTree back their times.
void InstallTransaction::Private::UndoAll() noexcept
{
    for (const bool placed : {true, false}) {
        // Closed before the directories go: the walk may need both reserved descriptors.
        ParentCache parents(RootFd(), run.PathBuffer());
        const std::vector<std::size_t> &order = run.Order();
        for (auto index = order.rbegin(); index != order.rend(); ++index) {
            Entry &entry = staging[*index];
            if ((entry.step != Step::Staged) != placed)
                continue;
            if (const int dirFd = parents.Get(entry.relPath); dirFd >= 0)
                detail::UndoEntry(dirFd, EntryViewOf(entry));
        }
    }
    RemoveCreatedDirs();
    SetDirTimes(true);
}

// Deepest first (RemoveMadeDir): from the `first` of the directories made on.
void InstallTransaction::Private::RemoveCreatedDirs(std::size_t first) noexcept
{
    ParentCache parents(RootFd(), run.PathBuffer());
    const std::vector<CreatedDir> &createdDirs = staging.CreatedDirs();
    for (auto dir = createdDirs.rbegin();
         dir != createdDirs.rend() - static_cast<std::ptrdiff_t>(first); ++dir) {
        if (const int dirFd = parents.Get(dir->relPath); dirFd >= 0)
            detail::RemoveMadeDir(dirFd, detail::MadeDirView{dir->name, true, dir->made});
    }
    detail::Staged::Mark mark = staging.MarkNow();
    mark.createdDirs = first;
    staging.TruncateTo(mark);
}

} // namespace QRIX::PkgUtils
