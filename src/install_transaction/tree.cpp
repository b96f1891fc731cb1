// AddTree: a source tree staged whole. This file: the entries of directories that exist at the
// destination, each staged beside its destination (tree_new.cpp makes the directories that do
// not exist).
#include "tree_staging.h"

#include "acl.h"
#include "error_report.h"
#include "read_at.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace QRIX::PkgUtils {

namespace {

using detail::ForEachDirEntry;
using detail::ReadLinkAt;

// Decides in StageDirItem whether an existing directory needs an entry of its own. Times are not
// compared, so a directory that differs only in its modification time gets none.
bool SameAttrs(const FileAttrs &a, const FileAttrs &b)
{
    return a.uid == b.uid && a.gid == b.gid && a.mode == b.mode;
}

// Every entry of the directory `fd` (open for reading) but "." and "..", sorted by name.
bool ListDirectory(int fd, std::vector<DirItem> &items)
{
    const bool read = ForEachDirEntry(fd, [&](const char *name, unsigned char type, ino_t) {
        items.push_back(DirItem{name, type});
        return true;
    });
    if (!read)
        return false;
    std::sort(items.begin(), items.end(),
              [](const DirItem &a, const DirItem &b) { return a.name < b.name; });
    return true;
}

// The text of the link `name` in `dirFd`.
bool ReadStagedLink(int dirFd, const char *name, std::string &target)
{
    if (ReadLinkAt(dirFd, name, target))
        return true;
    if (errno == ENAMETOOLONG)
        return QRIX_FAIL(QXC_ERR_BAD_PATH);
    return QRIX_FAIL_SYS(errno == EINVAL ? QXC_ERR_BAD_PATH : QXC_ERR_CHANGE_ATTR);
}

} // namespace

namespace detail {

// An empty `dir` stands for the root itself: "" and "etc" give "etc", not "/etc", while "usr" and
// "bin" give "usr/bin".
std::string JoinPath(const std::string &dir, const std::string &name)
{
    return dir.empty() ? name : dir + '/' + name;
}

// Links in place get the source link's owner and times, as an archive's extraction gives them.
bool CopyLinkAttrs(int dirFd, const char *name, const struct stat &source)
{
    // Access time first, then modification time, as utimensat expects. Both calls act on the link
    // and not on its target, and both move its change time, so an identity must be taken after
    // them.
    const timespec times[2] = {source.st_atim, source.st_mtim};
    return fchownat(dirFd, name, source.st_uid, source.st_gid, AT_SYMLINK_NOFOLLOW) == 0 &&
           utimensat(dirFd, name, times, AT_SYMLINK_NOFOLLOW) == 0;
}

// A new hard link `name` in `dirFd` to the file held by `fd`: by the descriptor itself where the
// caller may (CAP_DAC_READ_SEARCH), else through its /proc entry.
bool LinkHeldFile(int fd, int dirFd, const char *name)
{
    if (linkat(fd, "", dirFd, name, AT_EMPTY_PATH) == 0)
        return true;
    // These two are how a refusal of the empty path shows itself. Another error, such as EEXIST
    // for a taken name, goes back to the caller with errno as linkat set it.
    if (errno != ENOENT && errno != EPERM)
        return false;
    // The /proc entry is itself a link, so it has to be followed to reach the held file.
    return linkat(AT_FDCWD, ProcFdPath(fd).text, dirFd, name, AT_SYMLINK_FOLLOW) == 0;
}

bool OpenSourceDir(int sourceRootFd, const std::string &relSrcDir, UniqueFd &fd)
{
    UniqueFd path;
    if (!detail::OpenDirInRoot(sourceRootFd, relSrcDir, path))
        return QRIX_FAIL_SYS_MISSING(QXC_ERR_BAD_PATH, QXC_ERR_NOT_FOUND);
    fd.Reset(openat(path.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd ? true : QRIX_FAIL_SYS(QXC_ERR_BAD_PATH);
}

} // namespace detail

// The entries of `srcDir` staged into `dstDir`, the directory of `relDstDir`; a failure takes back
// everything this call staged.
bool InstallTransaction::Private::StageTree(int srcDir, int dstDir, const std::string &relDstDir,
                                            bool overwrite)
{
    // The failure's entry is the one the walk names (none where it failed before any); the one
    // named by an earlier call stands when this one succeeds.
    std::string failed;
    TreeStaging tree(*this, overwrite, failed);
    progress.Start(Progress::Phase::Stage);
    const std::string rel = relDstDir.substr(0, relDstDir.find_last_not_of('/') + 1);
    if (!tree.StageDirectory(srcDir, dstDir, rel, ManifestPathOf(relDstDir), 0)) {
        tree.Discard();
        failedPath = std::move(failed);
        return false;
    }
    tree.Keep();
    progress.Finish();
    return true;
}

void InstallTransaction::Private::RefreshStaged(std::size_t index, int fd) noexcept
{
    struct stat status = {};
    if (index < staging.Size() && fstat(fd, &status) == 0)
        staging[index].staged = Identity::Of(status);
}

bool InstallTransaction::Private::TreeStaging::StageDirectory(int srcDir, int dstDir,
                                                              const std::string &rel,
                                                              const std::string &path, int depth)
{
    const auto stage = [&](const DirItem &item, SourceItem &source, const std::string &childPath,
                           const DirTraits &traits) {
        const std::string childRel = JoinPath(rel, item.name);
        struct stat existing = {};
        const bool exists = StatEntry(dstDir, item.name, existing);
        if (!exists && errno != ENOENT)
            return FailAt(childPath, QRIX_FAILURE_SYS(QXC_ERR_STAT));
        const struct stat *found = exists ? &existing : nullptr;
        return source.type == EntryType::Directory
                   ? StageDirItem(source, dstDir, found, item.name, childRel, childPath, depth)
                   : StageLeaf(source, dstDir, found, item.name, childRel, childPath, traits);
    };
    return ForEachItem(srcDir, dstDir, path, depth, stage);
}

bool InstallTransaction::Private::TreeStaging::OpenItem(int srcDir, const DirItem &item,
                                                        SourceItem &source)
{
    const char *name = item.name.c_str();
    unsigned char type = item.type;
    if (type == DT_UNKNOWN) {
        if (fstatat(srcDir, name, &source.status, AT_SYMLINK_NOFOLLOW) != 0)
            return QRIX_FAIL_SYS_MISSING(QXC_ERR_STAT, QXC_ERR_NOT_FOUND);
        type = S_ISREG(source.status.st_mode)   ? DT_REG
               : S_ISDIR(source.status.st_mode) ? DT_DIR
               : S_ISLNK(source.status.st_mode) ? DT_LNK
                                                : DT_UNKNOWN;
    }
    switch (type) {
    case DT_REG:
        source.type = EntryType::File;
        return OpenSourceFileAt(srcDir, name, source.fd, source.status);
    case DT_DIR:
        source.type = EntryType::Directory;
        source.fd.Reset(openat(srcDir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!source.fd)
            return QRIX_FAIL_SYS_MISSING(QXC_ERR_BAD_PATH, QXC_ERR_NOT_FOUND);
        return fstat(source.fd.Get(), &source.status) == 0 ? true : QRIX_FAIL_SYS(QXC_ERR_STAT);
    case DT_LNK:
        source.type = EntryType::Symlink;
        if (!ReadStagedLink(srcDir, name, source.target))
            return false;
        if (fstatat(srcDir, name, &source.status, AT_SYMLINK_NOFOLLOW) != 0)
            return QRIX_FAIL_SYS(QXC_ERR_STAT);
        return S_ISLNK(source.status.st_mode) && !source.target.empty()
                   ? true
                   : QRIX_FAIL(QXC_ERR_BAD_PATH);
    default: // a FIFO, a device, a socket
        return QRIX_FAIL(QXC_ERR_BAD_PATH);
    }
}

bool InstallTransaction::Private::TreeStaging::StageDirItem(SourceItem &source, int dstDir,
                                                            const struct stat *existing,
                                                            const std::string &name,
                                                            const std::string &rel,
                                                            const std::string &path, int depth)
{
    if (existing == nullptr)
        return StageNewTree(source, dstDir, false, rel, path, depth);
    UniqueFd child;
    if (!EnterExistingDir(source.status, dstDir, *existing, name, rel, path, child))
        return false;
    if (!child)
        return StageNewTree(source, dstDir, true, rel, path, depth);
    return StageDirectory(source.fd.Get(), child.Get(), rel, path, depth + 1);
}

bool InstallTransaction::Private::TreeStaging::EnterExistingDir(
    const struct stat &source, int dstDir, const struct stat &existing, const std::string &name,
    const std::string &rel, const std::string &path, UniqueFd &child, struct stat *entered)
{
    if (S_ISDIR(existing.st_mode)) {
        struct stat status = existing;
        if (!child) {
            child.Reset(
                openat(dstDir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child || fstat(child.Get(), &status) != 0)
                return QRIX_FAIL_SYS(QXC_ERR_RACE);
            if (status.st_ino != existing.st_ino)
                return QRIX_FAIL(QXC_ERR_RACE);
        }
        if (entered != nullptr)
            *entered = status;
        t_.staging.AddDirTime({rel, name, Identity::Of(status), source.st_mtim, status.st_mtim});
        const FileAttrs attrs = AttrsOf(source);
        if (!SameAttrs(attrs, AttrsOf(status))) {
            t_.ReserveEntry();
            Entry entry = NewEntry(Kind::DirAttrs, rel, name, overwrite_);
            entry.attrs = attrs;
            entry.pinned = Identity::Of(status);
            t_.staging.Add(std::move(entry));
        }
    } else if (!S_ISLNK(existing.st_mode) ||
               !detail::OpenChildDir(t_.RootFd(), dstDir, name, child)) {
        // Not a directory, nor a link to one inside the root: replaced by the new directory.
        child.Reset();
        return overwrite_ ? true : QRIX_FAIL(QXC_ERR_EXISTS);
    } else if (entered != nullptr && fstat(child.Get(), entered) != 0) {
        return QRIX_FAIL_SYS(QXC_ERR_STAT);
    }
    t_.list.Add(DirListing(path, source));
    return true;
}

bool InstallTransaction::Private::TreeStaging::StageLeaf(
    SourceItem &source, int dstDir, const struct stat *existing, const std::string &name,
    const std::string &rel, const std::string &path, const DirTraits &traits)
{
    const bool replacesDir = existing != nullptr && S_ISDIR(existing->st_mode);
    if (existing != nullptr && !overwrite_)
        return QRIX_FAIL(replacesDir ? QXC_ERR_IS_DIR : QXC_ERR_EXISTS);
    t_.ReserveEntry();
    Entry entry = NewEntry(source.type == EntryType::File ? Kind::File : Kind::Symlink, rel, name,
                           overwrite_);
    entry.replacesDir = replacesDir;
    ManifestEntry listing;
    if (source.type == EntryType::Symlink) {
        if (!t_.CreateStagedLink(dstDir, source.target, entry))
            return false;
        StagedEntryGuard guard(dstDir, entry.spare);
        struct stat link = {};
        if (!CopyLinkAttrs(dstDir, entry.spare.c_str(), source.status) ||
            !StatEntry(dstDir, entry.spare, link))
            return QRIX_FAIL_SYS(QXC_ERR_CHANGE_ATTR);
        if (!t_.NoteFilesystem(dstDir, link.st_dev))
            return false;
        entry.staged = Identity::Of(link);
        detail::NoteClosed(entry, traits, link.st_uid, 0, t_.euid);
        guard.Release();
        t_.staging.Add(std::move(entry));
        t_.list.Add(LinkListing(path, source.target, source.status));
        return true;
    }
    if (Leader *leader = FindLeader(source.status)) {
        const NameAttempt made = t_.StageUnderFreshName(entry, [&](const std::string &name) {
            return AttemptOf(LinkHeldFile(leader->fd.Get(), dstDir, name.c_str()));
        });
        if (made == NameAttempt::Refused)
            return false;
        if (made != NameAttempt::Made)
            return QRIX_FAIL_SYS(QXC_ERR_CREATE);
        struct stat linked = {};
        if (!StatEntry(dstDir, entry.spare, linked)) {
            const int error = errno;
            unlinkat(dstDir, entry.spare.c_str(), 0); // the link just made, not yet an entry
            return QRIX_FAIL_ERRNO(QXC_ERR_CREATE, error);
        }
        entry.staged = Identity::Of(linked);
        detail::NoteClosed(entry, traits, leader->listing.attrs.uid,
                           static_cast<mode_t>(leader->listing.attrs.mode), t_.euid);
        entry.leader = leader->entry == kNoEntry ? t_.staging.Size() : leader->entry;
        if (leader->entry != kNoEntry)
            t_.RefreshStaged(leader->entry, leader->fd.Get());
        listing = leader->listing;
        listing.path = path;
        t_.staging.Add(std::move(entry));
        t_.list.Add(std::move(listing));
        return true;
    }
    if (!t_.StageFile(source.fd.Get(), source.status, dstDir, entry, AttrsOf(source.status),
                      listing, traits))
        return false;
    listing.path = path;
    if (source.status.st_nlink > 1) {
        UniqueFd held(openat(dstDir, entry.spare.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat status = {};
        const bool seen = held && fstat(held.Get(), &status) == 0;
        if (!seen || !Identity::Of(status).IsSameInode(entry.staged)) {
            const int error = seen ? 0 : errno; // 0: another inode
            unlinkat(dstDir, entry.spare.c_str(), 0);
            return QRIX_FAIL_ERRNO(QXC_ERR_RACE, error);
        }
        AddLeader(source.status, std::move(held), listing, t_.staging.Size());
    }
    t_.staging.Add(std::move(entry));
    t_.list.Add(std::move(listing));
    return true;
}

// The entries of the source directory `srcDir` at `depth`, and what `dstDir` gives the entries made
// in it.
bool InstallTransaction::Private::TreeStaging::ListLevel(int srcDir, int dstDir,
                                                         const std::string &path, int depth,
                                                         std::vector<DirItem> &items,
                                                         DirTraits &traits)
{
    if (depth > kMaxDepth)
        return FailAt(path, QRIX_FAILURE(QXC_ERR_BAD_PATH));
    if (!ListDirectory(srcDir, items))
        return FailAt(path, QRIX_FAILURE_SYS(QXC_ERR_IO));
    if (!TraitsOfDir(dstDir, traits))
        return FailAt(path);
    return true;
}

bool InstallTransaction::Private::TreeStaging::TraitsOfDir(int dirFd, DirTraits &traits) const
{
    struct stat dir = {};
    if (fstat(dirFd, &dir) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_STAT);
    traits = TraitsOf(dirFd, dir, t_.euid, t_.egid);
    return true;
}

InstallTransaction::Private::TreeStaging::Leader *
InstallTransaction::Private::TreeStaging::FindLeader(const struct stat &status)
{
    // A file with a single link cannot turn up under a second name, which saves the lookup.
    if (status.st_nlink < 2)
        return nullptr;
    // The device is part of the key because inode numbers repeat between filesystems.
    const auto found = leaders_.find(InodeKey(status.st_dev, status.st_ino));
    return found == leaders_.end() ? nullptr : &found->second;
}

void InstallTransaction::Private::TreeStaging::AddLeader(const struct stat &status, UniqueFd fd,
                                                         const ManifestEntry &listing,
                                                         std::size_t entry)
{
    // The descriptor stays open as long as the leader is kept, which costs one per group of hard
    // links. Callers get here only after FindLeader found nothing, so the key is new.
    leaders_.emplace(InodeKey(status.st_dev, status.st_ino), Leader{std::move(fd), listing, entry});
}

bool InstallTransaction::Private::TreeStaging::FailAt(const std::string &path,
                                                      const detail::Failure &failure)
{
    failure.Report();
    return FailAt(path);
}

bool InstallTransaction::Private::TreeStaging::FailAt(const std::string &path)
{
    failedPath_ = ManifestPathOf(path);
    return false;
}

// Removes what this call staged, last first, and forgets what it listed.
void InstallTransaction::Private::TreeStaging::Discard() noexcept
{
    kept_ = true;
    leaders_.clear();
    const std::vector<detail::SharedEntry> &shared = t_.staging.SharedEntries();
    for (std::size_t index = shared.size(); index-- > firstStaged_.sharedEntries;)
        RemoveSharedEntry(shared[index]);
    for (std::size_t index = t_.staging.Size(); index-- > firstStaged_.entries;) {
        const Entry &entry = t_.staging[index];
        try {
            detail::ParentAndName parent;
            if (detail::StagesEntry(entry.kind) &&
                detail::ResolveParent(t_.RootFd(), entry.relPath, parent)) {
                if (detail::PlacementOf(entry.kind) == detail::Placement::RenameTree) {
                    RemoveStagedTree(parent.dir.Get(), entry.spare.c_str(), entry.staged);
                } else {
                    RemoveIfSame(parent.dir.Get(), entry.spare, entry.staged);
                }
            }
        } catch (const std::bad_alloc &) {
            // What stays behind carries the staging pattern.
        }
    }
    t_.staging.TruncateTo(firstStaged_);
    t_.list.TruncateTo(firstListed_);
}

// Down the directory of the Tree entry, which only the transaction enters, to the directory
// holding `shared`; its inode removed there when it is still the one made, and the holder given
// back its time (of the earlier call's archive).
void InstallTransaction::Private::TreeStaging::RemoveSharedEntry(
    const detail::SharedEntry &shared) noexcept
{
    constexpr int kDirOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const Entry &tree = t_.staging[shared.tree];
    try {
        detail::ParentAndName parent;
        if (!detail::ResolveParent(t_.RootFd(), tree.relPath, parent))
            return;
        UniqueFd dir(openat(parent.dir.Get(), tree.spare.c_str(), kDirOpen));
        struct stat status = {};
        if (!dir || fstat(dir.Get(), &status) != 0 ||
            !Identity::Of(status).IsSameInode(tree.staged))
            return;
        std::size_t start = 0;
        for (std::size_t slash; (slash = shared.below.find('/', start)) != std::string::npos;
             start = slash + 1) {
            dir.Reset(
                openat(dir.Get(), shared.below.substr(start, slash - start).c_str(), kDirOpen));
            if (!dir)
                return;
        }
        const std::string name = shared.below.substr(start);
        if (!StatEntry(dir.Get(), name, status) || !Identity::Of(status).IsSameInode(shared.made))
            return;
        if (shared.isDir) {
            RemoveStagedTree(dir.Get(), name.c_str(), shared.made);
        } else {
            unlinkat(dir.Get(), name.c_str(), 0);
        }
        detail::SetDirTime(dir.Get(), shared.holderTime);
    } catch (const std::bad_alloc &) {
        // Left inside the staged directory, which Abort removes whole.
    }
}

} // namespace QRIX::PkgUtils
