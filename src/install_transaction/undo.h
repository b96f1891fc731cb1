// Putting one entry back as it was before Commit, written once: a failed Commit and an Abort
// give it the entry as the transaction holds it, Recover the entry's journal record. Both describe
// the entry by an EntryView; every step acts only while a name holds the very inode recorded. So
// are the removal of a directory that AddDirs made (MadeDirView) and the time of an existing
// directory that AddTree lists (DirTimeView), set forward or back.
#ifndef QRIX_PKGUTILS_INSTALL_TRANSACTION_UNDO_H
#define QRIX_PKGUTILS_INSTALL_TRANSACTION_UNDO_H

#include <qrix/pkgutils/file_attrs.h>

#include "inode_guard.h"
#include "kinds.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace QRIX::PkgUtils::detail {

/// What undoing an entry needs to know of it.
/// Thread safety: a value; the strings it refers to outlive it.
struct EntryView {
    EntryView(Kind entryKind, const std::string &entryName, const std::string &spareName) noexcept
        : kind(entryKind), name(entryName), spare(spareName)
    {
    }

    Kind kind;
    const std::string &name;  // the last component of its path, in the directory given
    const std::string &spare; // its staging name there
    // File, Symlink, Tree: the staged new entry.
    Identity staged;
    // The entry the new one took the place of, now under `spare` (File, Symlink, Tree), or the
    // one that a removal moved to `spare` (Removal, RemoveDir); ino 0 when there is none.
    Identity old;
    // The mode `old` had, when known: set-ID bits that Commit took from it go back with it.
    bool oldModeKnown = false;
    mode_t oldMode = 0;
    // DirAttrs, Guard: the entry whose attributes Commit changed, and the ones it had; none
    // (`attrsChanged` false) when Commit changed nothing of it.
    Identity pinned;
    bool attrsChanged = false;
    FileAttrs oldAttrs;
};

/// True when `name` of `dirFd` is the very inode `inode` (device, number and, where recorded,
/// birth time: a number freed and used again by a later entry is another entry; `ino` 0 is
/// none); `status`, when given, receives its lstat.
bool Holds(int dirFd, const std::string &name, const Identity &inode,
           struct stat *status = nullptr) noexcept;

/// Removes the entry `name` of `dirFd` (the inode of `status`): a directory with all below it.
void RemoveEntry(int dirFd, const std::string &name, const struct stat &status) noexcept;

/// Puts back what was under the entry's name before Commit and removes what the entry staged,
/// each only while the name holds the inode recorded: an entry that someone else put there
/// meanwhile is left alone. Best effort; allocates nothing.
void UndoEntry(int dirFd, const EntryView &entry) noexcept;

/// A directory that AddDirs made, as its removal sees it: `name` in the directory given, and the
/// inode made when `known` (device, number and, where recorded, birth time); unknown (a process
/// killed before it knew the inode), a directory in the form of one just made counts: the
/// effective user's, without a permission bit.
/// Thread safety: a value; the string it refers to outlives it.
struct MadeDirView {
    const std::string &name;
    bool known;
    Identity made;
};

/// Removes the directory of `dir` in `dirFd` while it is empty and the one made: one that someone
/// filled meanwhile stays, and so does whatever the name leads to when it is no longer that
/// directory. Best effort; allocates nothing.
void RemoveMadeDir(int dirFd, const MadeDirView &dir) noexcept;

/// An existing directory that AddTree lists, as setting its time sees it: `name` in the directory
/// given, the inode `pinned` that AddTree examined, and the modification time `mtime` it gets.
/// Thread safety: a value; the string it refers to outlives it.
struct DirTimeView {
    const std::string &name;
    Identity pinned;
    timespec mtime;
};

/// Gives the directory of `dir` in `dirFd` its time while it is the inode `pinned` (its access
/// time unchanged). Best effort; allocates nothing.
void SetDirTimeOf(int dirFd, const DirTimeView &dir) noexcept;

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_INSTALL_TRANSACTION_UNDO_H
