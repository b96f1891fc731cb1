// What the Add calls of a transaction staged, and what staging them needs: the entries, the
// directories that AddDirs made, the times of the existing directories that AddTree lists, the
// filesystems to sync, the reserved descriptors, the copy buffer and the staging names. One part
// of InstallTransaction::Private, owning its data.
#ifndef QRIX_PKGUTILS_INSTALL_TRANSACTION_STAGED_H
#define QRIX_PKGUTILS_INSTALL_TRANSACTION_STAGED_H

#include <qrix/pkgutils/file_attrs.h>

#include "inode_guard.h"
#include "kinds.h"
#include "random_name.h"
#include "sha256.h"
#include "unique_fd.h"

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace QRIX::PkgUtils::detail {

constexpr std::size_t kNoEntry = static_cast<std::size_t>(-1);

// Where an entry stands. Staged: the new entry is under `spare`. Placed: it is under `name`, and
// nothing was there. Exchanged: it is under `name`, the old entry under `spare`. Moved: the entry
// to remove is under `spare`. Absent: there was nothing left to remove.
enum class Step { Staged, Placed, Exchanged, Moved, Absent };

struct Entry {
    Kind kind = Kind::File;
    bool overwrite = false;
    bool replacesDir = false;  // File, Symlink: may replace an empty directory, after the removals
    bool obsolete = false;     // Removal: from AddObsolete; left alone when no longer as examined
    bool expectAbsent = false; // Guard: nothing was at the name
    bool applyAttrs = false;   // Guard: `attrs` are given to the entry at the name
    bool dropped = false;      // taken over by a later AddConfigFile of the same path
    bool hadOld = false;       // with a journal: an entry was under the name as Commit began
    bool record = false;       // File, Removal: a package's record, listed in no manifest
    Identity prepared;         // with a journal: that entry
    std::string relPath;
    std::string path;              // relPath in manifest form
    FileAttrs attrs;               // Tree: of the staged directory; DirAttrs: the new ones
    FileAttrs oldAttrs;            // DirAttrs: as found at Commit
    std::size_t leader = kNoEntry; // File: a hard link to the inode that this entry staged
    std::string name;              // the last component, as the resolver gave it
    std::string spare;             // a name of the staging pattern in the same directory
    Identity staged;               // the staged new entry
    Identity old;                  // the entry that was under `name` at Commit, if any
    Identity pinned;               // Removal: the entry examined by AddRemoval, and its directory
    Identity pinnedDir;
    std::size_t replaces = kNoEntry; // Removal: the earlier entry of the same path, if any
    mode_t setIdBits = 0;            // of the new file, given only at Commit
    mode_t oldMode = 0;
    bool modeStripped = false;
    // File, Symlink: staged as an entry that only the effective user (or root) can
    // change, in the directory `dir`, closed to others then (IsClosedDir). While that directory
    // still is, nobody else can have touched the staging entry, nor the entry it exchanges with.
    // Cleared where `dir` is known to be open at some moment before the entry's rename
    // (DistrustOpenedDirs, and Commit's own looks).
    bool closed = false;
    bool dirSeenOpen = false; // `dir` was open to others as the entry was staged
    Identity dir;
    Step step = Step::Staged;
};

// A directory that AddDirs created, and the inode it made there: Abort removes only that inode,
// whatever the path leads to by then.
struct CreatedDir {
    std::string relPath;
    std::string name; // the last component, as the resolver gave it
    Identity made;
};

// An existing directory that AddTree lists: it gets the source directory's modification time
// once Commit has put everything below it in place and dropped the old entries, and rollback
// gives back the time it had when AddTree examined it. Only while it is still the inode `pinned`.
struct DirTime {
    std::string relPath;
    std::string name; // the last component, as the resolver gave it
    Identity pinned;
    timespec mtime;
    timespec oldMtime;
};

// An entry that a later call made inside a directory that an earlier call stages whole (packages
// of one transaction share it): a failure of that call removes only this inode, and gives the
// directory holding it its time back. The staged directory's own entries are never touched.
struct SharedEntry {
    std::size_t tree;  // the Tree entry of the staged directory
    std::string below; // the path below that directory, in manifest form
    Identity made;     // unset until made
    bool isDir;        // removed whole: everything in it is the later call's
    timespec holderTime;
};

// One descriptor per filesystem that holds staged entries, opened before the first entry on it
// is staged: syncfs reports the writeback errors seen since its descriptor was opened.
struct SyncTarget {
    dev_t dev;
    UniqueFd fd;
};

/// The staging state of a transaction. Every Add call first reserves room for what it records
/// (Reserve, ReserveDescriptors), so that recording cannot fail once something is staged; one
/// that fails after that forgets its records again by TruncateTo.
/// Thread safety: none; the transaction's calls are serialised by its caller.
class Staged {
public:
    /// The entries, in the order the Add calls made them.
    std::size_t Size() const noexcept { return entries_.size(); }
    Entry &operator[](std::size_t index) noexcept { return entries_[index]; }
    const Entry &operator[](std::size_t index) const noexcept { return entries_[index]; }
    Entry &Last() noexcept { return entries_.back(); }
    std::vector<Entry>::iterator begin() noexcept { return entries_.begin(); }
    std::vector<Entry>::iterator end() noexcept { return entries_.end(); }
    std::vector<Entry>::const_iterator begin() const noexcept { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const noexcept { return entries_.end(); }
    const std::vector<Entry> &Entries() const noexcept { return entries_; }
    /// Room for `count` more entries (grown geometrically); may throw std::bad_alloc.
    void Reserve(std::size_t count = 1)
    {
        if (entries_.capacity() - entries_.size() < count) {
            entries_.reserve(
                std::max<std::size_t>({16, 2 * entries_.capacity(), entries_.size() + count}));
        }
    }
    /// Records `entry`; allocates nothing after Reserve.
    void Add(Entry &&entry) { entries_.push_back(std::move(entry)); }
    /// The last entry added for `relPath` as written, or kNoEntry.
    std::size_t LastFor(const std::string &relPath) const noexcept;

    /// The directories that AddDirs made, outermost first within each call.
    const std::vector<CreatedDir> &CreatedDirs() const noexcept { return createdDirs_; }
    void ReserveCreatedDirs(std::size_t count)
    {
        createdDirs_.reserve(createdDirs_.size() + count);
    }
    void AddCreatedDir(CreatedDir &&dir) { createdDirs_.push_back(std::move(dir)); }

    /// The existing directories that AddTree lists, in the order it examined them.
    const std::vector<DirTime> &DirTimes() const noexcept { return dirTimes_; }
    void AddDirTime(DirTime &&dir) { dirTimes_.push_back(std::move(dir)); }
    /// Keeps, of the times of one directory (the inode pinned, reached by the same path), only the
    /// last one recorded, whose time stands going forward, with the time that the first one found
    /// to go back to (from before the transaction staged anything in it); the others keep their
    /// order. May throw std::bad_alloc, with nothing changed.
    void KeepLastDirTimes();

    /// What later calls made inside directories that earlier calls stage whole, in the order
    /// made (each recorded before it is made, so that a failure never leaves one unrecorded).
    const std::vector<SharedEntry> &SharedEntries() const noexcept { return sharedEntries_; }
    void AddSharedEntry(SharedEntry &&entry) { sharedEntries_.push_back(std::move(entry)); }
    void NoteSharedEntryMade(const Identity &made) noexcept { sharedEntries_.back().made = made; }

    /// True when nothing is recorded: no entry and no directory made.
    bool IsEmpty() const noexcept { return entries_.empty() && createdDirs_.empty(); }
    /// How much is recorded now; TruncateTo forgets what was recorded after it.
    struct Mark {
        std::size_t entries;
        std::size_t createdDirs;
        std::size_t dirTimes;
        std::size_t sharedEntries;
    };
    Mark MarkNow() const noexcept
    {
        return {entries_.size(), createdDirs_.size(), dirTimes_.size(), sharedEntries_.size()};
    }
    void TruncateTo(const Mark &mark) noexcept;
    /// Forgets every record, once the transaction is finished.
    void Clear() noexcept { TruncateTo(Mark{0, 0, 0, 0}); }

    /// The length of the longest path recorded (entries, directories made, directory times).
    std::size_t LongestPath() const noexcept;

    /// Held from the first Add call to the start of Commit or Abort, then closed: the descriptors
    /// that putting entries in place and rolling them back need (a parent directory, and an
    /// O_PATH descriptor for a mode change, or the two that removing a staged tree holds) are
    /// there even when the process has none to spare. False with errno when one cannot be had.
    bool ReserveDescriptors(int rootFd) noexcept;
    void ReleaseDescriptors() noexcept;

    /// Opens a descriptor for the filesystem `dev` of the directory `dirFd` unless one is open
    /// (SyncTarget); false with errno. SyncFilesystems runs syncfs on each: false with errno at
    /// the first failure.
    bool NoteFilesystem(int dirFd, dev_t dev);
    bool SyncFilesystems() const noexcept;

    /// The buffer and the digest that copying a file's content uses, made at the first use; may
    /// throw std::bad_alloc.
    std::vector<char> &CopyBuffer();
    Sha256 &Digest();

    /// The source of the staging names.
    RandomPool &Names() noexcept { return names_; }

    /// Indexes the entries by staging name once every entry has its own (Commit, before anything
    /// changes); may throw std::bad_alloc. MovedUnder then finds, without allocating and in time
    /// logarithmic in their number, the entry that Commit moved (Moved, Exchanged) under `name`:
    /// an emptied directory of many entries is judged in time linear in its size.
    void IndexSpares();
    const Entry *MovedUnder(const char *name) const noexcept;

private:
    std::vector<Entry> entries_;
    std::vector<std::size_t> bySpare_; // indices of entries_ with a staging name, by that name
    std::vector<CreatedDir> createdDirs_;
    std::vector<DirTime> dirTimes_;
    std::vector<SharedEntry> sharedEntries_;
    std::vector<SyncTarget> syncTargets_;
    UniqueFd reserved_[3];
    std::vector<char> copyBuffer_;
    std::unique_ptr<Sha256> sha_;
    RandomPool names_;
};

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_INSTALL_TRANSACTION_STAGED_H
