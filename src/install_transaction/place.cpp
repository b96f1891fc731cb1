// Commit's steps: every entry put in place by a rename or an exchange, checked to be what was
// staged or examined, and the old entries dropped once all are in place.
#include "private.h"

#include "error_report.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace QRIX::PkgUtils {

namespace {

// The staged file's set-ID bits, once its data is durable and right before it takes its name, so
// that at most the entry being put in place carries them under a staging name. Without
// CAP_FSETID chmod drops S_ISGID silently for a group the caller is not in: refused then.
bool GiveSetIdBits(int dirFd, Entry &entry)
{
    if (entry.setIdBits == 0)
        return true;
    struct stat status = {};
    if (!ChangeModeIfSame(dirFd, entry.spare, entry.staged,
                          (entry.staged.mode & kPermissionBits) | entry.setIdBits, &status))
        return QRIX_FAIL_SYS(QXC_ERR_CHANGE_ATTR);
    entry.staged = Identity::Of(status);
    if ((status.st_mode & kSetIdBits) != entry.setIdBits)
        return QRIX_FAIL(QXC_ERR_CHANGE_ATTR);
    return true;
}

// An old set-ID file loses its bits as soon as it is under its staging name: a hard link
// elsewhere would keep it alive as a set-ID program nobody updates, and a killed process would
// leave it so. Rollback gives them back (RestoreOldMode).
bool StripSetIdLeftover(int dirFd, Entry &entry)
{
    const mode_t mode = entry.old.mode & kPermissionBits;
    if (!S_ISREG(entry.old.mode) || (mode & kSetIdBits) == 0)
        return true;
    if (!ChangeModeIfSame(dirFd, entry.spare, entry.old, mode & ~kSetIdBits))
        return QRIX_FAIL_SYS(QXC_ERR_CHANGE_ATTR);
    entry.oldMode = mode;
    entry.modeStripped = true;
    return true;
}

} // namespace

// Durability. Measured on ext4 with 1,000 new files of 4 KiB (about 150 ms to write): one syncfs
// after all of them took about 20 ms; fsync per file added about 280 ms (a journal commit each);
// sync_file_range(WRITE) per file and fsync per file at the end added about 25 ms to the writes
// and 40 ms of fsyncs. So one syncfs per filesystem, before the first rename (the data) and after
// the last (the directories). It also writes what other processes left dirty there (once 560 ms
// on a busy machine), a price a package action can pay, and it reports the writeback errors of
// the whole filesystem since the transaction first staged on it.
bool InstallTransaction::Private::SyncFilesystems()
{
    return staging.SyncFilesystems() || QRIX_FAIL_SYS(QXC_ERR_IO);
}

// `closed`: the entry and its directory are closed to others (Entry::closed), as the directory
// `dirFd` shows now.
bool InstallTransaction::Private::PutInPlace(int dirFd, Entry &entry, bool closed)
{
    switch (detail::PlacementOf(entry.kind)) {
    case Placement::MoveAway:
        return MoveAway(dirFd, entry);
    case Placement::MoveAwayEmptiedDir:
        return MoveAwayEmptiedDir(dirFd, entry);
    case Placement::ChangeDirAttrs:
        return PutDirAttrs(dirFd, entry);
    case Placement::CheckGuard:
        return CheckGuard(dirFd, entry);
    case Placement::RenameTree:
        return PutTreeInPlace(dirFd, entry);
    case Placement::Rename:
        break;
    }
    // In a closed directory nobody else can have put another entry under the staging name, nor
    // changed the staged one. Elsewhere: a hard link of another staged entry shares its inode,
    // whose change time that entry's own steps move on; the inode cannot be reused while the
    // other link holds it.
    const bool unchanged =
        closed || (entry.leader == kNoEntry ? IsUnchanged(dirFd, entry.spare, entry.staged)
                                            : IsSameInode(dirFd, entry.spare, entry.staged));
    if (!unchanged)
        return QRIX_FAIL_SYS(QXC_ERR_RACE); // errno 0 for another inode
    return GiveSetIdBits(dirFd, entry) && PutFileInPlace(dirFd, entry);
}

// The staged directory gets its owner and mode right before its rename: until then nobody else
// can enter it.
bool InstallTransaction::Private::PutTreeInPlace(int dirFd, Entry &entry)
{
    if (!IsAsJournaled(dirFd, entry))
        return QRIX_FAIL_SYS(QXC_ERR_RACE);
    if (!SetDirAttrsIfSame(dirFd, entry.spare, entry.staged, entry.attrs, nullptr))
        return QRIX_FAIL_SYS(errno == ESTALE ? QXC_ERR_RACE : QXC_ERR_CHANGE_ATTR);
    struct stat old = {};
    if (!StatEntry(dirFd, entry.name, old)) {
        if (errno != ENOENT)
            return QRIX_FAIL_SYS(QXC_ERR_STAT);
        if (renameat2(dirFd, entry.spare.c_str(), dirFd, entry.name.c_str(), RENAME_NOREPLACE) != 0)
            return QRIX_FAIL_SYS(errno == EEXIST ? QXC_ERR_EXISTS : QXC_ERR_REPLACE);
        entry.step = Step::Placed;
        return true;
    }
    if (!entry.overwrite)
        return QRIX_FAIL(QXC_ERR_EXISTS);
    if (S_ISDIR(old.st_mode))
        return QRIX_FAIL(QXC_ERR_IS_DIR); // a directory made there since
    entry.old = Identity::Of(old);
    if (renameat2(dirFd, entry.spare.c_str(), dirFd, entry.name.c_str(), RENAME_EXCHANGE) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_REPLACE);
    entry.step = Step::Exchanged;
    return StripSetIdLeftover(dirFd, entry);
}

bool InstallTransaction::Private::PutDirAttrs(int dirFd, Entry &entry)
{
    // Another inode, a link or another type, or nothing under the name: not the directory pinned.
    if (!SetDirAttrsIfSame(dirFd, entry.name, entry.pinned, entry.attrs, &entry.oldAttrs)) {
        const bool replaced =
            errno == ESTALE || errno == ELOOP || errno == ENOTDIR || errno == ENOENT;
        return QRIX_FAIL_SYS(replaced ? QXC_ERR_RACE : QXC_ERR_CHANGE_ATTR);
    }
    entry.step = Step::Placed;
    return true;
}

// The path of the entry that failed the Commit, kept for GetFailedPath after the entries go.
void InstallTransaction::Private::NoteFailedEntry() noexcept
{
    try {
        failedPath = run.Failed() < staging.Size() ? staging[run.Failed()].path : std::string();
    } catch (const std::bad_alloc &) {
        failedPath.clear();
    }
}

// With an old entry, an exchange: the new one takes the name and the old one the staging name,
// in one step, so that rollback is the same exchange again.
bool InstallTransaction::Private::PutFileInPlace(int dirFd, Entry &entry)
{
    // Without overwrite nothing may stand under the name, which the rename itself checks (with a
    // journal too: the entry's record says nothing is there). With overwrite, one look finds what
    // is replaced and, with a journal, that it is what the record says.
    struct stat old = {};
    bool exists = false;
    if (entry.overwrite) {
        exists = StatEntry(dirFd, entry.name, old);
        const int error = exists || errno == ENOENT ? 0 : errno;
        if (!IsAsJournaled(entry, exists ? &old : nullptr))
            return QRIX_FAIL_ERRNO(QXC_ERR_RACE, error);
        if (error != 0)
            return QRIX_FAIL_ERRNO(QXC_ERR_STAT, error);
    }
    if (!exists) {
        if (renameat2(dirFd, entry.spare.c_str(), dirFd, entry.name.c_str(), RENAME_NOREPLACE) != 0)
            return QRIX_FAIL_SYS(errno == EEXIST ? QXC_ERR_EXISTS : QXC_ERR_REPLACE);
        entry.step = Step::Placed;
        return true;
    }
    if (S_ISDIR(old.st_mode) && !IsReplaceableDir(dirFd, entry, old))
        return QRIX_FAIL(QXC_ERR_IS_DIR);
    entry.old = Identity::Of(old);
    if (renameat2(dirFd, entry.spare.c_str(), dirFd, entry.name.c_str(), RENAME_EXCHANGE) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_REPLACE);
    entry.step = Step::Exchanged;
    return StripSetIdLeftover(dirFd, entry);
}

// With a journal, the entry under the name is the one its Entry record names (or still nothing):
// Recover can only put back what the journal knows of.
bool InstallTransaction::Private::IsAsJournaled(int dirFd, const Entry &entry) const noexcept
{
    if (!journal.IsOpen())
        return true;
    struct stat now = {};
    const bool found = StatEntry(dirFd, entry.name, now);
    const int error = found || errno == ENOENT ? 0 : errno;
    const bool asJournaled = IsAsJournaled(entry, found ? &now : nullptr);
    errno = error; // a failed lstat, or 0: what it found is not what the journal says
    return asJournaled;
}

// The same for what was found under the name (null: nothing).
bool InstallTransaction::Private::IsAsJournaled(const Entry &entry,
                                                const struct stat *found) const noexcept
{
    if (!journal.IsOpen())
        return true;
    return (found != nullptr) == entry.hadOld &&
           (found == nullptr || Identity::Of(*found).IsSameInode(entry.prepared));
}

// A directory that a file or link of AddTree may replace: empty once the removals are done.
bool InstallTransaction::Private::IsReplaceableDir(int dirFd, const Entry &entry,
                                                   const struct stat &found) const noexcept
{
    if (!entry.replacesDir)
        return false;
    const UniqueFd dir(
        openat(dirFd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status = {};
    return dir && fstat(dir.Get(), &status) == 0 && status.st_ino == found.st_ino &&
           IsEmptyButOurs(dir.Get(), staging);
}

// A removal moves the entry to a staging name, kept until the end for rollback.
// An obsolete directory goes under a staging name (kept for rollback) when it holds nothing but
// what the removals before it moved there, so that a directory above it can count as emptied too;
// one that is no longer the directory examined, or that holds anything else, stays.
bool InstallTransaction::Private::MoveAwayEmptiedDir(int dirFd, Entry &entry) noexcept
{
    entry.step = Step::Absent;
    struct stat parent = {};
    struct stat found = {};
    if (fstat(dirFd, &parent) != 0 || !Identity::Of(parent).IsSameInode(entry.pinnedDir) ||
        !StatEntry(dirFd, entry.name, found) || !Identity::Of(found).IsSameInode(entry.pinned))
        return true;
    {
        const UniqueFd dir(
            openat(dirFd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened = {};
        if (!dir || fstat(dir.Get(), &opened) != 0 || opened.st_ino != found.st_ino ||
            !IsEmptyButOurs(dir.Get(), staging))
            return true;
    }
    if (!MoveToSpare(dirFd, entry))
        return QRIX_FAIL_SYS(QXC_ERR_REPLACE);
    entry.old = Identity::Of(found);
    entry.step = Step::Moved;
    return true;
}

// Renames the entry under `name` to `spare`, drawing another suffix while that name is taken
// (without a journal, which names this staging name only). False with errno.
bool InstallTransaction::Private::MoveToSpare(int dirFd, Entry &entry) noexcept
{
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        if (attempt > 0 && journal.IsOpen())
            break;
        if (attempt > 0)
            detail::DrawRandomSuffix(entry.spare, &staging.Names());
        if (renameat2(dirFd, entry.name.c_str(), dirFd, entry.spare.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EEXIST)
            break;
    }
    return false;
}

// The entry that AddRemoval examined, or what an earlier entry of the transaction put under the
// same path since.
bool InstallTransaction::Private::IsPinned(const Entry &removal,
                                           const Identity &found) const noexcept
{
    if (found.IsSameInode(removal.pinned))
        return true;
    if (removal.replaces == kNoEntry)
        return false;
    const Entry &earlier = staging[removal.replaces];
    return detail::PlacementOf(earlier.kind) == Placement::MoveAway
               ? found.IsSameInode(earlier.pinned)
               : found.IsSameInode(earlier.staged);
}

// Only the entry that AddRemoval examined, in the directory it was in: a directory replaced since
// (a link to elsewhere in the root) or another entry under the name fails the Commit.
bool InstallTransaction::Private::MoveAway(int dirFd, Entry &entry)
{
    struct stat dir = {};
    if (fstat(dirFd, &dir) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_STAT);
    struct stat old = {};
    const bool sameDir = Identity::Of(dir).IsSameInode(entry.pinnedDir);
    bool absent = false;
    if (sameDir && !StatEntry(dirFd, entry.name, old)) {
        if (errno != ENOENT)
            return QRIX_FAIL_SYS(QXC_ERR_STAT);
        absent = true;
    }
    if (absent || (entry.obsolete && (!sameDir || !IsPinned(entry, Identity::Of(old))))) {
        entry.step = Step::Absent; // gone already, or (obsolete) no longer what was examined
        return true;
    }
    if (!sameDir || !IsPinned(entry, Identity::Of(old)))
        return QRIX_FAIL(QXC_ERR_RACE);
    entry.old = Identity::Of(old);
    if (!MoveToSpare(dirFd, entry))
        return QRIX_FAIL_SYS(QXC_ERR_REPLACE);
    entry.step = Step::Moved;
    // Whoever can write the directory may have swapped the entry since the stat: Undo puts back
    // what was moved.
    struct stat moved = {};
    if (!StatEntry(dirFd, entry.spare, moved))
        return QRIX_FAIL_SYS(QXC_ERR_RACE);
    if (!IsPinned(entry, Identity::Of(moved)))
        return QRIX_FAIL(QXC_ERR_RACE);
    return StripSetIdLeftover(dirFd, entry);
}

// An entry that took the place of an old one (Exchanged, Moved). `closed` as for PutInPlace: then
// the staging name still holds what the exchange put there.
void InstallTransaction::Private::DropOld(int dirFd, const Entry &entry, bool closed) noexcept
{
    if (S_ISDIR(entry.old.mode)) {
        RemoveEmptiedDir(dirFd, entry.spare, entry.old, staging);
    } else if (closed) {
        unlinkat(dirFd, entry.spare.c_str(), 0);
    } else {
        RemoveIfSame(dirFd, entry.spare, entry.old);
    }
}

// Everything that finishing the transaction allocates, before anything changes: the lookup
// buffer, and the staging names that removals move their entries to. A directory that several
// Add calls examined gets its time once: the last call's, or going back the first call's. May
// throw std::bad_alloc, with nothing changed on disk.
void InstallTransaction::Private::PrepareFinish()
{
    staging.KeepLastDirTimes();
    run.FitPath(staging.LongestPath());
    DistrustOpenedDirs();
    for (Entry &entry : staging) {
        if (detail::MovesAway(entry.kind) && entry.spare.empty())
            entry.spare = detail::RandomName(detail::kStageEntryPrefix, &staging.Names());
    }
    staging.IndexSpares();
    PlanOrder();
    staging.ReleaseDescriptors();
}

// A directory that this transaction opens to others at some moment of its Commit (a DirAttrs
// entry whose owner or mode lets others write), or that an Add call found open, is trusted for
// none of its staged entries, whenever they were staged and whatever it is at their rename.
void InstallTransaction::Private::DistrustOpenedDirs()
{
    std::vector<std::pair<dev_t, ino_t>> opened;
    for (const Entry &entry : staging) {
        if (detail::PlacementOf(entry.kind) == Placement::ChangeDirAttrs &&
            !detail::ClosesDir(entry.attrs, euid)) {
            opened.emplace_back(entry.pinned.dev, entry.pinned.ino);
        } else if (entry.dirSeenOpen) {
            opened.emplace_back(entry.dir.dev, entry.dir.ino);
        }
    }
    if (opened.empty())
        return;
    std::sort(opened.begin(), opened.end());
    for (Entry &entry : staging) {
        if (entry.closed && std::binary_search(opened.begin(), opened.end(),
                                               std::make_pair(entry.dir.dev, entry.dir.ino)))
            entry.closed = false;
    }
}

// The order of Commit: the entries as added, then the obsolete removals (directories, deepest
// first, last), then the files and links that replace a directory, which those removals may have
// emptied. An obsolete entry that the transaction lists after all is no removal.
void InstallTransaction::Private::PlanOrder()
{
    const Manifest &listing = list.MakeManifest();
    run.Plan(staging.Size());
    const auto phaseOf = [](const Entry &entry) {
        if (detail::PlacementOf(entry.kind) == Placement::MoveAwayEmptiedDir)
            return 2;
        if (entry.obsolete)
            return 1;
        return entry.replacesDir ? 3 : 0;
    };
    for (int phase = 0; phase < 4; ++phase) {
        for (std::size_t index = 0; index < staging.Size(); ++index) {
            const Entry &entry = staging[index];
            const bool listed = (entry.obsolete || detail::PlacementOf(entry.kind) ==
                                                       Placement::MoveAwayEmptiedDir) &&
                                listing.Find(entry.path);
            if (phaseOf(entry) == phase && !listed && !entry.dropped)
                run.Then(index);
        }
    }
}

// A link or a directory that an entry took the place of may have been part of a path as written
// that the cache resolved before.
bool InstallTransaction::Private::PutAllInPlace() noexcept
{
    ParentCache parents(RootFd(), run.PathBuffer(), ParentCache::kMaxSlots);
    for (const std::size_t index : run.Order()) {
        run.At(index);
        Entry &entry = staging[index];
        const int dirFd = parents.Get(entry.relPath);
        // ENOLINK: the way to the entry now needs an unsafe transition, so it is not the way the
        // Add call examined. An obsolete entry is then left alone, as when its directory changed.
        if (dirFd < 0 && errno == ENOLINK && entry.obsolete) {
            entry.step = Step::Absent;
            progress.Advance();
            continue;
        }
        if (dirFd < 0) {
            return QRIX_FAIL_ERRNO(errno == ENOLINK ? QXC_ERR_RACE : detail::LookupErrorCode(errno),
                                   errno);
        }
        entry.closed = entry.closed && parents.IsClosedAs(entry.dir, euid);
        if (!PutInPlace(dirFd, entry, entry.closed))
            return false;
        const bool tookPlace = entry.step == Step::Exchanged || entry.step == Step::Moved;
        if (tookPlace && (S_ISLNK(entry.old.mode) || S_ISDIR(entry.old.mode)))
            parents.KeepOnlyLast();
        if (detail::PlacementOf(entry.kind) == Placement::ChangeDirAttrs)
            parents.Reconsider(entry.pinned);
        progress.Advance(); // a callback changes nothing of the transaction: calls are refused
    }
    run.At(kNoEntry);
    // An entry put in place before its directory was seen open: its staging name, which now
    // holds the old entry, is checked before it goes too.
    if (parents.SawAnyOpen()) {
        for (Entry &entry : staging)
            entry.closed = entry.closed && !parents.WasSeenOpen(entry.dir);
    }
    return true;
}

// After the point of no return: an old entry that cannot be removed stays under its staging name.
void InstallTransaction::Private::DropAllOld() noexcept
{
    ParentCache parents(RootFd(), run.PathBuffer(), ParentCache::kMaxSlots);
    for (const std::size_t index : run.Order()) {
        const Entry &entry = staging[index];
        if (entry.step != Step::Exchanged && entry.step != Step::Moved)
            continue; // nothing old to drop
        if (const int dirFd = parents.Get(entry.relPath); dirFd >= 0)
            DropOld(dirFd, entry, entry.closed && parents.IsClosedAs(entry.dir, euid));
    }
}

// The existing directories' times, once nothing below them changes any more: after the last
// rename and the last old entry dropped (Commit), or after the last entry put back and the last
// staged one removed (rollback, `back`: the times they had when AddTree examined them). Setting a
// directory's time leaves its parent's alone, so their order does not matter; where AddTree
// examined one directory twice, the last call's time stands. Best effort: a directory that is no
// longer the one examined is left alone. The last step of finishing: then the records go.
void InstallTransaction::Private::SetDirTimes(bool back) noexcept
{
    ParentCache parents(RootFd(), run.PathBuffer());
    for (const detail::DirTime &dir : staging.DirTimes()) {
        if (const int dirFd = parents.Get(dir.relPath); dirFd >= 0)
            detail::SetDirTimeOf(dirFd, {dir.name, dir.pinned, back ? dir.oldMtime : dir.mtime});
    }
    staging.Clear();
}

} // namespace QRIX::PkgUtils
