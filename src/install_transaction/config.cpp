// Configuration files: the decision of AddConfigFile from what is at the name, what the package
// shipped before and the new content, and the guard that Commit checks.
#include "private.h"

#include "error_report.h"
#include "sha256.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

namespace QRIX::PkgUtils {

namespace {

// What AddConfigFile found at a configuration file's name now.
struct ConfigFound {
    bool absent = false;       // nothing there
    bool holdsFresh = false;   // a regular file of the new content's size and SHA-256
    bool holdsShipped = false; // a regular file of the size and SHA-256 the package shipped before
};

// The table of AddConfigFile: from what is at the name now, the hash the package shipped before
// ("" when none) and the new content's.
ConfigOutcome DecideConfig(const ConfigFound &now, const std::string &shipped,
                           const std::string &fresh)
{
    if (now.absent)
        return shipped.empty() ? ConfigOutcome::Installed : ConfigOutcome::KeptRemoved;
    if (now.holdsFresh)
        return ConfigOutcome::Unchanged;
    if (now.holdsShipped)
        return ConfigOutcome::Replaced;
    return shipped == fresh ? ConfigOutcome::KeptLocal : ConfigOutcome::NewBeside;
}

// Compares the regular file `fd` with the new content `fresh` and with what the package shipped
// before (`before`, null when nothing): read at most once, and no further than the size of the
// one whose size it has and one byte. False with errno when it cannot be read.
bool CompareConfig(int fd, const ManifestEntry &fresh, const ManifestEntry *before,
                   ConfigFound &found)
{
    struct stat status = {};
    if (fstat(fd, &status) != 0)
        return false;
    const auto size = static_cast<unsigned long long>(status.st_size);
    const bool freshSized = size == fresh.size;
    const bool shippedSized = before != nullptr && size == before->size;
    if (!freshSized && !shippedSized)
        return true; // neither, unread
    std::string hex;
    const detail::ContentMatch match = detail::HashOfSize(fd, size, hex);
    if (match == detail::ContentMatch::Unreadable)
        return false;
    found.holdsFresh = match == detail::ContentMatch::Same && freshSized && hex == fresh.sha256;
    found.holdsShipped =
        match == detail::ContentMatch::Same && shippedSized && hex == before->sha256;
    return true;
}

// Whether a file in place (as `found` shows it) may simply be given `attrs`.
bool IsSafeInPlace(const struct stat &found, const FileAttrs &attrs, uid_t euid)
{
    return found.st_uid == euid && found.st_nlink == 1 &&
           (found.st_mode & (S_IWGRP | S_IWOTH | S_ISUID | S_ISGID)) == 0 &&
           (attrs.mode & (S_ISUID | S_ISGID)) == 0;
}

} // namespace

// The decision of AddConfigFile for the source `srcFd` (as `source` saw it), from what is at
// `relDst` now and what `installed` says the package shipped. Only the first `earlier` entries
// (kNoEntry: all) may be an earlier Add call's for `relDst` (an archive names a path once).
bool InstallTransaction::Private::AddConfig(int srcFd, const struct stat &source,
                                            const std::string &relDst, const FileAttrs &attrs,
                                            const Manifest &installed, std::size_t earlier)
{
    detail::ParentAndName parent;
    int code = 0;
    if (!ResolveDestination(RootFd(), relDst, parent, &code)) {
        // A directory that an earlier AddTree stages whole: nothing is at relDst now.
        if (code == QXC_ERR_NOT_FOUND && StagedTreeHolding(relDst) != kNoEntry)
            return AddConfigInsideTree(srcFd, source, relDst, attrs, installed);
        return FailAt(relDst);
    }
    if (parent.name.size() + sizeof kNewBesideSuffix - 1 > NAME_MAX)
        return FailAt(relDst, QRIX_FAILURE(QXC_ERR_BAD_PATH));
    struct stat dir = {};
    if (fstat(parent.dir.Get(), &dir) != 0)
        return FailAt(relDst, QRIX_FAILURE_SYS(QXC_ERR_STAT));

    // An earlier Add call of this path (AddTree's, say) is taken over: only the decision counts.
    DropEarlierEntries(ManifestPathOf(relDst), earlier);
    // The new content is staged first: its hash is part of the decision.
    Entry entry = NewEntry(Kind::File, relDst, parent.name, true);
    ReserveEntry(2); // the guard and the file
    list.Reserve();
    list.ReserveOutcome();
    ManifestEntry listing;
    if (!ReserveDescriptors() || !StageFile(srcFd, source, parent.dir.Get(), entry, attrs, listing,
                                            TraitsOf(parent.dir.Get(), dir, euid, egid)))
        return FailAt(relDst);
    StagedEntryGuard staged(parent.dir.Get(), entry.spare);

    // What is at relDst now, never followed or opened unless it is a regular file.
    Entry guard = NewEntry(Kind::Guard, relDst, parent.name, false);
    guard.pinnedDir = Identity::Of(dir);
    const ManifestEntry *before = installed.Find(listing.path);
    if (before != nullptr && before->type != EntryType::File)
        before = nullptr;
    struct stat now = {};
    ConfigFound found;
    if (!StatEntry(parent.dir.Get(), parent.name, now)) {
        if (errno != ENOENT)
            return FailAt(relDst, QRIX_FAILURE_SYS(QXC_ERR_STAT));
        guard.expectAbsent = true;
        found.absent = true;
    } else {
        guard.pinned = Identity::Of(now);
        UniqueFd held;
        struct stat opened = {};
        if (S_ISREG(now.st_mode)) {
            if (!OpenSourceFileAt(parent.dir.Get(), parent.name.c_str(), held, opened))
                return FailAt(relDst, QRIX_FAILURE_ERRNO(QXC_ERR_RACE, GetLastErrno()));
            if (opened.st_ino != now.st_ino)
                return FailAt(relDst, QRIX_FAILURE(QXC_ERR_RACE));
            if (!CompareConfig(held.Get(), listing, before, found))
                return FailAt(relDst, QRIX_FAILURE_ERRNO(QXC_ERR_RACE, errno));
        }
    }
    const std::string shipped = before != nullptr ? before->sha256 : std::string();
    const ConfigOutcome outcome = DecideConfig(found, shipped, listing.sha256);

    listing.config = true;
    bool keepStaged = true; // else the guard alone goes to Commit, and the staged file goes now
    switch (outcome) {
    case ConfigOutcome::Installed:
        entry.overwrite = false;
        break;
    case ConfigOutcome::Replaced:
        break;
    case ConfigOutcome::NewBeside:
        entry.relPath += kNewBesideSuffix;
        entry.name += kNewBesideSuffix;
        entry.path += kNewBesideSuffix;
        break;
    case ConfigOutcome::Unchanged:
        // The attributes change in place only on a file that nobody else can hold on to: the
        // effective user's, with one link, writable by nobody else, and no set-ID bits to give.
        // Anything else (another user's inode, a hard link kept elsewhere, a mapping open for
        // writing) gets the staged copy of the same content instead, as Replaced would.
        if (!IsSafeInPlace(now, attrs, euid))
            break;
        guard.applyAttrs = true;
        guard.attrs = attrs;
        [[fallthrough]];
    case ConfigOutcome::KeptLocal:
    case ConfigOutcome::KeptRemoved:
        keepStaged = false;
        break;
    }
    staging.Add(std::move(guard));
    if (keepStaged) {
        staged.Release();
        staging.Add(std::move(entry));
    }
    list.AddOutcome(listing.path, outcome);
    list.Add(std::move(listing));
    return true;
}

// The files and links staged beside their destinations for `path` by earlier calls, among the
// first `earlier` entries: removed, and left out of Commit.
void InstallTransaction::Private::DropEarlierEntries(const std::string &path, std::size_t earlier)
{
    const std::size_t end = std::min(earlier, staging.Size());
    for (std::size_t index = 0; index < end; ++index) {
        Entry &entry = staging[index];
        if (entry.dropped || entry.path != path ||
            detail::PlacementOf(entry.kind) != detail::Placement::Rename)
            continue;
        detail::ParentAndName parent;
        if (detail::ResolveParent(RootFd(), entry.relPath, parent))
            RemoveIfSame(parent.dir.Get(), entry.spare, entry.staged);
        entry.dropped = true;
    }
}

// The Tree entry whose staged directory holds `relPath` (in manifest form, below it), or
// kNoEntry.
std::size_t InstallTransaction::Private::StagedTreeHolding(const std::string &relPath) const
{
    const std::string path = ManifestPathOf(relPath);
    for (std::size_t index = staging.Size(); index-- > 0;) {
        const Entry &entry = staging[index];
        if (detail::PlacementOf(entry.kind) == detail::Placement::RenameTree &&
            path.size() > entry.path.size() &&
            path.compare(0, entry.path.size(), entry.path) == 0 && path[entry.path.size()] == '/')
            return index;
    }
    return kNoEntry;
}

// A configuration file whose directory AddTree stages whole: nothing is at its name, so it is
// Installed (in the staged directory, with `attrs`) or, when the package shipped it before and
// the administrator removed it with its directory, KeptRemoved (taken out of the staged one).
bool InstallTransaction::Private::AddConfigInsideTree(int srcFd, const struct stat &source,
                                                      const std::string &relDst,
                                                      const FileAttrs &attrs,
                                                      const Manifest &installed)
{
    const Entry &tree = staging[StagedTreeHolding(relDst)];
    const std::string path = ManifestPathOf(relDst);
    detail::ParentAndName parent;
    if (!detail::ResolveParent(RootFd(), tree.relPath, parent))
        return FailAt(relDst, QRIX_FAILURE_ERRNO(detail::LookupErrorCode(errno), errno));
    UniqueFd dir(openat(parent.dir.Get(), tree.spare.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status = {};
    if (!dir || fstat(dir.Get(), &status) != 0)
        return FailAt(relDst, QRIX_FAILURE_SYS(QXC_ERR_RACE));
    if (!Identity::Of(status).IsSameInode(tree.staged))
        return FailAt(relDst, QRIX_FAILURE(QXC_ERR_RACE));
    // Down the staged directory, which nobody else can enter, to the file's own.
    const std::string below = path.substr(tree.path.size() + 1);
    std::size_t start = 0;
    for (std::size_t slash; (slash = below.find('/', start)) != std::string::npos;
         start = slash + 1) {
        dir.Reset(openat(dir.Get(), below.substr(start, slash - start).c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) {
            return FailAt(relDst, QRIX_FAILURE_SYS_MISSING(QXC_ERR_NOT_DIR, QXC_ERR_NOT_FOUND));
        }
    }
    const std::string name = below.substr(start);
    struct stat holder = {}; // its time is the source's already (AddTree)
    if (fstat(dir.Get(), &holder) != 0)
        return FailAt(relDst, QRIX_FAILURE_SYS(QXC_ERR_STAT));
    list.Reserve();
    list.ReserveOutcome();
    if (unlinkat(dir.Get(), name.c_str(), 0) != 0 && errno != ENOENT)
        return FailAt(relDst, QRIX_FAILURE_SYS(errno == EISDIR ? QXC_ERR_IS_DIR : QXC_ERR_REPLACE));
    UniqueFd fd(detail::CreateEmptyFile(dir.Get(), name.c_str(), 0));
    if (!fd)
        return FailAt(relDst, QRIX_FAILURE_SYS(QXC_ERR_CREATE));
    Entry scratch = NewEntry(Kind::File, relDst, name, false);
    ManifestEntry listing;
    // The set-ID bits at once too: the staged directory is closed to others until Commit.
    const bool filled = FillStagedFile(srcFd, source, fd.Get(), 0, attrs, scratch, listing) &&
                        (scratch.setIdBits == 0 || fchmod(fd.Get(), attrs.mode) == 0 ||
                         QRIX_FAIL_SYS(QXC_ERR_CHANGE_ATTR));
    if (!filled) {
        unlinkat(dir.Get(), name.c_str(), 0);
        return FailAt(relDst);
    }
    listing.attrs = attrs;
    listing.config = true;
    const ManifestEntry *before = installed.Find(path);
    const bool shipped = before != nullptr && before->type == EntryType::File;
    const ConfigOutcome outcome = shipped ? ConfigOutcome::KeptRemoved : ConfigOutcome::Installed;
    if (outcome == ConfigOutcome::KeptRemoved)
        unlinkat(dir.Get(), name.c_str(), 0);
    if (!detail::SetDirTime(dir.Get(), holder.st_mtim)) {
        const int error = errno;
        unlinkat(dir.Get(), name.c_str(), 0);
        errno = error;
        return FailAt(relDst, QRIX_FAILURE_SYS(QXC_ERR_CHANGE_ATTR));
    }
    list.AddOutcome(path, outcome);
    list.Add(std::move(listing));
    return true;
}

// The decision of AddConfigFile holds only for what it saw: anything else at the name (or another
// directory) fails the Commit.
bool InstallTransaction::Private::CheckGuard(int dirFd, Entry &entry)
{
    struct stat dir = {};
    struct stat found = {};
    if (fstat(dirFd, &dir) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_STAT);
    const bool exists = StatEntry(dirFd, entry.name, found);
    if (!exists && errno != ENOENT)
        return QRIX_FAIL_SYS(QXC_ERR_STAT);
    entry.step = Step::Absent;
    if (!Identity::Of(dir).IsSameInode(entry.pinnedDir) || exists == entry.expectAbsent ||
        (exists && !Identity::Of(found).IsUnchanged(entry.pinned)))
        return QRIX_FAIL(QXC_ERR_RACE);
    if (!entry.applyAttrs)
        return true;
    if (!SetFileAttrsIfSame(dirFd, entry.name, entry.pinned, entry.attrs, &entry.oldAttrs))
        return QRIX_FAIL_SYS(errno == ESTALE ? QXC_ERR_RACE : QXC_ERR_CHANGE_ATTR);
    entry.step = Step::Placed;
    return true;
}

} // namespace QRIX::PkgUtils
