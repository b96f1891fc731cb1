#include <qrix/pkgutils/install_transaction.h>

#include "error_report.h"
#include "file_copy.h"
#include "in_root.h"
#include "random_name.h"
#include "root_dir_private.h"
#include "string_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452 // the same number on every architecture
#endif

namespace QRIX::PkgUtils {

namespace {

using detail::UniqueFd;

// Every entry a transaction creates beside a destination carries this prefix and 16 hex digits:
// a staged new entry, an old entry kept for rollback, a removed entry kept for rollback.
constexpr const char kStagePrefix[] = ".qrix-stage.";
constexpr int kNameAttempts = 16;
constexpr mode_t kPermissionBits = 07777;
constexpr mode_t kSetIdBits = S_ISUID | S_ISGID;

// The name of one of this process's descriptors in /proc, which reaches the very file it holds.
struct ProcFdPath {
    explicit ProcFdPath(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
    char text[32] = {};
};

// An entry as the transaction saw it. The inode alone does not tell a staged file from one that
// someone put in its place after removing it (a filesystem reuses freed inodes at once); the
// change time does, until the transaction itself renames the entry.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec ctime = {};
    mode_t mode = 0;

    static Identity Of(const struct stat &status)
    {
        return {status.st_dev, status.st_ino, status.st_ctim, status.st_mode};
    }
    bool IsSameInode(const Identity &other) const { return dev == other.dev && ino == other.ino; }
    bool IsUnchanged(const Identity &other) const
    {
        return IsSameInode(other) && ctime.tv_sec == other.ctime.tv_sec &&
               ctime.tv_nsec == other.ctime.tv_nsec;
    }
};

enum class Kind { File, Symlink, Removal };

// Where an entry stands. Staged: the new entry is under `spare`. Placed: it is under `name`, and
// nothing was there. Exchanged: it is under `name`, the old entry under `spare`. Moved: the entry
// to remove is under `spare`. Absent: there was nothing left to remove.
enum class Step { Staged, Placed, Exchanged, Moved, Absent };

struct Entry {
    Kind kind = Kind::File;
    bool overwrite = false;
    std::string relPath;
    std::string name;     // the last component, as the resolver gave it
    std::string spare;    // a name of the staging pattern in the same directory
    Identity staged;      // the staged new entry
    Identity old;         // the entry that was under `name` at Commit, if any
    mode_t setIdBits = 0; // of the new file, given only at Commit
    mode_t oldMode = 0;
    bool modeStripped = false;
    Step step = Step::Staged;
};

// A directory that AddDirs created, and the inode it made there: Abort removes only that inode,
// whatever the path leads to by then.
struct CreatedDir {
    std::string relPath;
    std::string name; // the last component, as the resolver gave it
    dev_t dev;
    ino_t ino;
};

// One descriptor per filesystem that holds staged entries, opened before the first entry on it
// is staged: syncfs reports the writeback errors seen since its descriptor was opened.
struct SyncTarget {
    dev_t dev;
    UniqueFd fd;
};

bool IsUsableString(const std::string &text)
{
    return !text.empty() && !detail::HoldsNul(text);
}

// The directory part of `relPath` as written ("" for the root), the key under which a Commit
// reuses the parent descriptor it resolved for the entry before.
std::string_view DirectoryPart(const std::string &relPath) noexcept
{
    const std::string_view path(relPath);
    const std::size_t end = path.find_last_not_of('/');
    if (end == std::string_view::npos)
        return std::string_view();
    const std::size_t slash = path.rfind('/', end);
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

bool StatEntry(int dirFd, const std::string &name, struct stat &status)
{
    return fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool IsSameInode(int dirFd, const std::string &name, const Identity &identity)
{
    struct stat status = {};
    return StatEntry(dirFd, name, status) && Identity::Of(status).IsSameInode(identity);
}

bool IsUnchanged(int dirFd, const std::string &name, const Identity &identity)
{
    struct stat status = {};
    return StatEntry(dirFd, name, status) && Identity::Of(status).IsUnchanged(identity);
}

// Removes `name` from `dirFd` only while it is still the entry with `identity`.
void RemoveIfSame(int dirFd, const std::string &name, const Identity &identity)
{
    if (IsSameInode(dirFd, name, identity))
        unlinkat(dirFd, name.c_str(), 0);
}

// Changes the mode of `name` in `dirFd`, never through a link, and only while it is the entry
// with `identity`. fchmod refuses an O_PATH descriptor; fchmodat2 takes it (Linux 6.6 and
// later), older kernels reach the same file through its /proc entry.
// `status`, when given, receives the file's status after the change.
bool ChangeModeIfSame(int dirFd, const std::string &name, const Identity &identity, mode_t mode,
                      struct stat *status = nullptr)
{
    const UniqueFd fd(openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat current = {};
    if (!fd || fstat(fd.Get(), &current) != 0)
        return false;
    if (!Identity::Of(current).IsSameInode(identity) || !S_ISREG(current.st_mode)) {
        errno = ESTALE;
        return false;
    }
    if (syscall(SYS_fchmodat2, fd.Get(), "", mode, AT_EMPTY_PATH) != 0) {
        if (errno != ENOSYS)
            return false;
        if (chmod(ProcFdPath(fd.Get()).text, mode) != 0)
            return false;
    }
    return status == nullptr || fstat(fd.Get(), status) == 0;
}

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
        return QRIX_FAIL(QXC_ERR_CHANGE_ATTR);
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
        return QRIX_FAIL(QXC_ERR_CHANGE_ATTR);
    entry.oldMode = mode;
    entry.modeStripped = true;
    return true;
}

void RestoreOldMode(int dirFd, const Entry &entry, const std::string &where)
{
    if (entry.modeStripped)
        ChangeModeIfSame(dirFd, where, entry.old, entry.oldMode);
}

// The directory `dir` (a directory part of a relative path) inside the root, opened with O_PATH
// by the resolver's allocation-free lookup, its NUL-terminated copy made in `buffer` (made
// beforehand, at least dir.size() + 2 bytes). -1 with errno on failure.
int OpenDirNoAlloc(int rootFd, std::string_view dir, std::vector<char> &buffer) noexcept
{
    if (dir.size() + 2 > buffer.size()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (dir.empty())
        dir = ".";
    std::copy(dir.begin(), dir.end(), buffer.begin());
    buffer[dir.size()] = '\0';
    return detail::OpenDirInRootNoAlloc(rootFd, buffer.data());
}

// The parent directory of one entry after another during a Commit or an Abort: resolved inside
// the root again (the tree may have changed since the entry was added), and kept while the next
// entries lie in the same directory as written. Allocates nothing, so that putting entries in
// place and back cannot stop halfway for lack of memory.
class ParentCache {
public:
    ParentCache(int rootFd, std::vector<char> &buffer) noexcept : rootFd_(rootFd), buffer_(buffer)
    {
    }

    // The descriptor of the directory that holds entries of `relPath`'s directory part, or -1
    // with errno.
    int Get(const std::string &relPath) noexcept
    {
        const std::string_view key = DirectoryPart(relPath);
        if (fd_ && key == key_)
            return fd_.Get();
        fd_.Reset(OpenDirNoAlloc(rootFd_, key, buffer_));
        key_ = key;
        return fd_.Get();
    }

private:
    int rootFd_;
    std::vector<char> &buffer_;
    std::string_view key_; // into a relative path that outlives the cache
    UniqueFd fd_;
};

// The source of AddFile: looked at through an O_PATH descriptor (links followed: the path is the
// caller's), which opens nothing, and only a regular file is opened for reading, so that a link
// to a device or a FIFO never reaches its driver. The reading descriptor is that very inode,
// reopened through /proc; without /proc by path again, checked to be the same inode.
bool OpenSource(const std::string &src, UniqueFd &fd, struct stat &status)
{
    const UniqueFd path(open(src.c_str(), O_PATH | O_CLOEXEC));
    if (!path)
        return QRIX_FAIL(errno == ENOENT || errno == ENOTDIR ? QXC_ERR_NOT_FOUND : QXC_ERR_IO);
    struct stat seen = {};
    if (fstat(path.Get(), &seen) != 0)
        return QRIX_FAIL(QXC_ERR_STAT);
    if (!S_ISREG(seen.st_mode))
        return QRIX_FAIL(QXC_ERR_BAD_PATH);
    constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    fd.Reset(open(ProcFdPath(path.Get()).text, kReadFlags));
    if (!fd && errno == ENOENT)
        fd.Reset(open(src.c_str(), kReadFlags));
    if (!fd)
        return QRIX_FAIL(errno == ENOENT || errno == ENOTDIR ? QXC_ERR_NOT_FOUND : QXC_ERR_IO);
    if (fstat(fd.Get(), &status) != 0)
        return QRIX_FAIL(QXC_ERR_STAT);
    if (status.st_dev != seen.st_dev || status.st_ino != seen.st_ino || !S_ISREG(status.st_mode))
        return QRIX_FAIL(QXC_ERR_BAD_PATH);
    return true;
}

bool ResolveDestination(int rootFd, const std::string &relPath, detail::ParentAndName &parent)
{
    if (!detail::IsUsableRelPath(relPath))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    if (!detail::ResolveParent(rootFd, relPath, parent))
        return QRIX_FAIL(detail::LookupErrorCode(errno));
    return true;
}

// What may stand under the destination name of AddFile and AddSymlink at this moment: nothing,
// or (with `overwrite`) anything but a directory, which is replaced as an entry, never followed.
bool CheckDestination(int dirFd, const std::string &name, bool overwrite)
{
    struct stat status = {};
    if (!StatEntry(dirFd, name, status))
        return errno == ENOENT ? true : QRIX_FAIL(QXC_ERR_STAT);
    if (!overwrite)
        return QRIX_FAIL(QXC_ERR_EXISTS);
    if (S_ISDIR(status.st_mode))
        return QRIX_FAIL(QXC_ERR_IS_DIR);
    return true;
}

Entry NewEntry(Kind kind, const std::string &relPath, const std::string &name, bool overwrite)
{
    Entry entry;
    entry.kind = kind;
    entry.overwrite = overwrite;
    entry.relPath = relPath;
    entry.name = name;
    return entry;
}

// Removes a staged entry again unless the transaction took it over: on a failure, and when memory
// runs out on the way.
class StagedEntryGuard {
public:
    StagedEntryGuard(int dirFd, const std::string &name) : dirFd_(dirFd), name_(name) {}
    ~StagedEntryGuard()
    {
        if (dirFd_ >= 0)
            unlinkat(dirFd_, name_.c_str(), 0);
    }
    StagedEntryGuard(const StagedEntryGuard &) = delete;
    StagedEntryGuard &operator=(const StagedEntryGuard &) = delete;

    void Release() { dirFd_ = -1; }

private:
    int dirFd_;
    const std::string &name_;
};

} // namespace

// A nested class takes the visibility of the exported class around it: hidden explicitly, so that
// none of its members is exported.
struct __attribute__((visibility("hidden"))) InstallTransaction::Private {
    RootDir root;
    bool finished = false;
    detail::CopyMethods copyMethods;
    std::vector<Entry> entries;
    std::vector<CreatedDir> createdDirs; // outermost first within each AddDirs
    std::vector<SyncTarget> syncTargets;
    std::vector<char> pathBuffer; // for ParentCache, made before a Commit or an Abort begins

    int RootFd() const { return root.d ? root.d->fd.Get() : -1; }
    bool IsUsable() const { return !finished && root.IsOpen(); }

    // Room for one more entry, made before anything is staged, so that recording it cannot fail.
    void ReserveEntry()
    {
        if (entries.size() == entries.capacity())
            entries.reserve(std::max<std::size_t>(16, 2 * entries.capacity()));
    }
    bool NoteFilesystem(int dirFd, dev_t dev);
    bool CreateStagedFile(int dirFd, Entry &entry, UniqueFd &fd);
    bool FillStagedFile(int srcFd, const struct stat &source, int dstFd, const FileAttrs &attrs,
                        Entry &entry);
    bool CreateStagedLink(int dirFd, const std::string &target, Entry &entry);
    bool SyncFilesystems();
    bool PutInPlace(int dirFd, Entry &entry);
    bool PutFileInPlace(int dirFd, Entry &entry);
    bool MoveAway(int dirFd, Entry &entry);
    void Undo(int dirFd, Entry &entry) noexcept;
    void DropOld(int dirFd, const Entry &entry) noexcept;
    void PrepareFinish();
    bool PutAllInPlace() noexcept;
    void DropAllOld() noexcept;
    void UndoAll() noexcept;
    void RemoveCreatedDirs() noexcept;
};

bool InstallTransaction::Private::NoteFilesystem(int dirFd, dev_t dev)
{
    for (const SyncTarget &target : syncTargets) {
        if (target.dev == dev)
            return true;
    }
    UniqueFd fd(openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return QRIX_FAIL(QXC_ERR_IO);
    syncTargets.push_back(SyncTarget{dev, std::move(fd)});
    return true;
}

// Mode 0 until the owner and mode are set: no other process can open the file meanwhile.
bool InstallTransaction::Private::CreateStagedFile(int dirFd, Entry &entry, UniqueFd &fd)
{
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        entry.spare = detail::RandomName(kStagePrefix);
        fd.Reset(openat(dirFd, entry.spare.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0));
        if (fd)
            return true;
        if (errno != EEXIST)
            break;
    }
    return QRIX_FAIL(QXC_ERR_CREATE);
}

// The owner before the mode (a change of owner clears the set-ID bits), both before the first
// byte: the file never holds the data under another owner or mode. The set-ID bits wait for
// Commit (GiveSetIdBits), so that what a killed process leaves is no set-ID program, old or new,
// complete or partial.
bool InstallTransaction::Private::FillStagedFile(int srcFd, const struct stat &source, int dstFd,
                                                 const FileAttrs &attrs, Entry &entry)
{
    const mode_t mode = static_cast<mode_t>(attrs.mode) & kPermissionBits & ~kSetIdBits;
    entry.setIdBits = static_cast<mode_t>(attrs.mode) & kSetIdBits;
    if (fchown(dstFd, attrs.uid, attrs.gid) != 0 || fchmod(dstFd, mode) != 0)
        return QRIX_FAIL(QXC_ERR_CHANGE_ATTR);
    if (!detail::CopyFileData(srcFd, dstFd, source.st_size, copyMethods))
        return QRIX_FAIL(QXC_ERR_IO);
    struct stat staged = {};
    if (fstat(dstFd, &staged) != 0)
        return QRIX_FAIL(QXC_ERR_STAT);
    // The identity that Commit checks is taken after the last change of attributes (which changes
    // the change time).
    if ((staged.st_mode & kPermissionBits) != mode)
        return QRIX_FAIL(QXC_ERR_CHANGE_ATTR);
    entry.staged = Identity::Of(staged);
    return true;
}

bool InstallTransaction::Private::CreateStagedLink(int dirFd, const std::string &target,
                                                   Entry &entry)
{
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        entry.spare = detail::RandomName(kStagePrefix);
        if (symlinkat(target.c_str(), dirFd, entry.spare.c_str()) == 0) {
            struct stat staged = {};
            if (!StatEntry(dirFd, entry.spare, staged)) {
                unlinkat(dirFd, entry.spare.c_str(), 0);
                return QRIX_FAIL(QXC_ERR_STAT);
            }
            entry.staged = Identity::Of(staged);
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    return QRIX_FAIL(QXC_ERR_CREATE);
}

// Durability. Measured on ext4 with 1,000 new files of 4 KiB (about 150 ms to write): one syncfs
// after all of them took about 20 ms; fsync per file added about 280 ms (a journal commit each);
// sync_file_range(WRITE) per file and fsync per file at the end added about 25 ms to the writes
// and 40 ms of fsyncs. So one syncfs per filesystem, before the first rename (the data) and after
// the last (the directories). It also writes what other processes left dirty there (once 560 ms
// on a busy machine), a price a package action can pay, and it reports the writeback errors of
// the whole filesystem since the transaction first staged on it.
bool InstallTransaction::Private::SyncFilesystems()
{
    for (const SyncTarget &target : syncTargets) {
        if (syncfs(target.fd.Get()) != 0)
            return QRIX_FAIL(QXC_ERR_IO);
    }
    return true;
}

bool InstallTransaction::Private::PutInPlace(int dirFd, Entry &entry)
{
    if (entry.kind == Kind::Removal)
        return MoveAway(dirFd, entry);
    if (!IsUnchanged(dirFd, entry.spare, entry.staged))
        return QRIX_FAIL(QXC_ERR_RACE);
    return GiveSetIdBits(dirFd, entry) && PutFileInPlace(dirFd, entry);
}

// With an old entry, an exchange: the new one takes the name and the old one the staging name,
// in one step, so that rollback is the same exchange again.
bool InstallTransaction::Private::PutFileInPlace(int dirFd, Entry &entry)
{
    // Without overwrite nothing may stand under the name, which the rename itself checks.
    struct stat old = {};
    if (!entry.overwrite || !StatEntry(dirFd, entry.name, old)) {
        if (entry.overwrite && errno != ENOENT)
            return QRIX_FAIL(QXC_ERR_STAT);
        if (renameat2(dirFd, entry.spare.c_str(), dirFd, entry.name.c_str(), RENAME_NOREPLACE) != 0)
            return QRIX_FAIL(errno == EEXIST ? QXC_ERR_EXISTS : QXC_ERR_REPLACE);
        entry.step = Step::Placed;
        return true;
    }
    if (S_ISDIR(old.st_mode))
        return QRIX_FAIL(QXC_ERR_IS_DIR);
    entry.old = Identity::Of(old);
    if (renameat2(dirFd, entry.spare.c_str(), dirFd, entry.name.c_str(), RENAME_EXCHANGE) != 0)
        return QRIX_FAIL(QXC_ERR_REPLACE);
    entry.step = Step::Exchanged;
    return StripSetIdLeftover(dirFd, entry);
}

// A removal moves the entry to a staging name, kept until the end for rollback.
bool InstallTransaction::Private::MoveAway(int dirFd, Entry &entry)
{
    struct stat old = {};
    if (!StatEntry(dirFd, entry.name, old)) {
        if (errno != ENOENT)
            return QRIX_FAIL(QXC_ERR_STAT);
        entry.step = Step::Absent;
        return true;
    }
    if (S_ISDIR(old.st_mode))
        return QRIX_FAIL(QXC_ERR_IS_DIR);
    entry.old = Identity::Of(old);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        if (attempt > 0)
            detail::DrawRandomSuffix(entry.spare);
        if (renameat2(dirFd, entry.name.c_str(), dirFd, entry.spare.c_str(), RENAME_NOREPLACE) ==
            0) {
            entry.step = Step::Moved;
            return StripSetIdLeftover(dirFd, entry);
        }
        if (errno != EEXIST)
            break;
    }
    return QRIX_FAIL(QXC_ERR_REPLACE);
}

// Puts back what was under the entry's name before, and removes what the entry staged; an entry
// that someone else put under the name meanwhile is left alone. Best effort: the first failure
// has been reported already.
void InstallTransaction::Private::Undo(int dirFd, Entry &entry) noexcept
{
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
    if (entry.step == Step::Staged && entry.kind != Kind::Removal)
        RemoveIfSame(dirFd, entry.spare, entry.staged);
}

void InstallTransaction::Private::DropOld(int dirFd, const Entry &entry) noexcept
{
    if (entry.step == Step::Exchanged || entry.step == Step::Moved)
        RemoveIfSame(dirFd, entry.spare, entry.old);
}

// Everything that finishing the transaction allocates, before anything changes: the lookup
// buffer, and the staging names that removals move their entries to. May throw std::bad_alloc,
// with nothing changed on disk.
void InstallTransaction::Private::PrepareFinish()
{
    std::size_t longest = 0;
    for (const Entry &entry : entries)
        longest = std::max(longest, entry.relPath.size());
    for (const CreatedDir &dir : createdDirs)
        longest = std::max(longest, dir.relPath.size());
    pathBuffer.resize(longest + 2);
    for (Entry &entry : entries) {
        if (entry.kind == Kind::Removal && entry.spare.empty())
            entry.spare = detail::RandomName(kStagePrefix);
    }
}

bool InstallTransaction::Private::PutAllInPlace() noexcept
{
    ParentCache parents(RootFd(), pathBuffer);
    for (Entry &entry : entries) {
        const int dirFd = parents.Get(entry.relPath);
        if (dirFd < 0)
            return QRIX_FAIL(detail::LookupErrorCode(errno));
        if (!PutInPlace(dirFd, entry))
            return false;
    }
    return true;
}

// After the point of no return: an old entry that cannot be removed stays under its staging name.
void InstallTransaction::Private::DropAllOld() noexcept
{
    ParentCache parents(RootFd(), pathBuffer);
    for (const Entry &entry : entries) {
        if (const int dirFd = parents.Get(entry.relPath); dirFd >= 0)
            DropOld(dirFd, entry);
    }
    entries.clear();
    createdDirs.clear();
}

// Undoes every entry, last first (an entry not yet in place only loses what it staged), then
// removes the directories that AddDirs created.
void InstallTransaction::Private::UndoAll() noexcept
{
    ParentCache parents(RootFd(), pathBuffer);
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (const int dirFd = parents.Get(entry->relPath); dirFd >= 0)
            Undo(dirFd, *entry);
    }
    entries.clear();
    RemoveCreatedDirs();
}

// Deepest first, and only while empty: a directory that someone filled meanwhile stays, and so
// does whatever the path leads to when it is no longer the directory made (one moved away and a
// link planted in its place lead elsewhere).
void InstallTransaction::Private::RemoveCreatedDirs() noexcept
{
    ParentCache parents(RootFd(), pathBuffer);
    for (auto dir = createdDirs.rbegin(); dir != createdDirs.rend(); ++dir) {
        const int dirFd = parents.Get(dir->relPath);
        struct stat status = {};
        if (dirFd >= 0 && StatEntry(dirFd, dir->name, status) && S_ISDIR(status.st_mode) &&
            status.st_dev == dir->dev && status.st_ino == dir->ino) {
            unlinkat(dirFd, dir->name.c_str(), AT_REMOVEDIR);
        }
    }
    createdDirs.clear();
}

InstallTransaction::InstallTransaction(const RootDir &root) : d(std::make_unique<Private>())
{
    d->root = root;
}

InstallTransaction::~InstallTransaction()
{
    if (d->finished)
        return;
    d->finished = true;
    try {
        d->PrepareFinish();
    } catch (const std::bad_alloc &) {
        // A destructor cannot pass it on; what stays behind carries the staging pattern.
        return;
    }
    d->UndoAll();
}

bool InstallTransaction::AddDirs(const std::string &relDir, const FileAttrs &attrs)
{
    if (!d->IsUsable())
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    std::vector<detail::MadeDir> made;
    const bool ok = detail::MakeDirsInRoot(d->RootFd(), relDir, attrs, &made);
    // Each directory made is known by the inode that the descriptor which gave it its attributes
    // saw, never by a second lookup, which a swap of the path could lead elsewhere; one replaced
    // before it was adopted is not recorded, and so never removed.
    d->createdDirs.reserve(d->createdDirs.size() + made.size());
    for (detail::MadeDir &dir : made) {
        if (dir.adopted) {
            d->createdDirs.push_back(
                CreatedDir{std::move(dir.relPath), std::move(dir.name), dir.dev, dir.ino});
        }
    }
    if (!ok)
        return QRIX_FAIL(QXCErrGet()); // the same code, reported by this module
    return true;
}

bool InstallTransaction::AddFile(const std::string &src, const std::string &relDst,
                                 const FileAttrs &attrs, bool overwrite)
{
    if (!d->IsUsable() || !IsUsableString(src))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    UniqueFd source;
    struct stat sourceStatus = {};
    detail::ParentAndName parent;
    if (!OpenSource(src, source, sourceStatus) ||
        !ResolveDestination(d->RootFd(), relDst, parent) ||
        !CheckDestination(parent.dir.Get(), parent.name, overwrite))
        return false;

    Entry entry = NewEntry(Kind::File, relDst, parent.name, overwrite);
    d->ReserveEntry();
    UniqueFd staged;
    if (!d->CreateStagedFile(parent.dir.Get(), entry, staged))
        return false;
    StagedEntryGuard guard(parent.dir.Get(), entry.spare);
    if (!d->FillStagedFile(source.Get(), sourceStatus, staged.Get(), attrs, entry) ||
        !d->NoteFilesystem(parent.dir.Get(), entry.staged.dev))
        return false;
    guard.Release();
    d->entries.push_back(std::move(entry));
    return true;
}

bool InstallTransaction::AddSymlink(const std::string &target, const std::string &relLink,
                                    bool overwrite)
{
    if (!d->IsUsable() || !IsUsableString(target))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    detail::ParentAndName parent;
    if (!ResolveDestination(d->RootFd(), relLink, parent) ||
        !CheckDestination(parent.dir.Get(), parent.name, overwrite))
        return false;

    Entry entry = NewEntry(Kind::Symlink, relLink, parent.name, overwrite);
    d->ReserveEntry();
    if (!d->CreateStagedLink(parent.dir.Get(), target, entry))
        return false;
    StagedEntryGuard guard(parent.dir.Get(), entry.spare);
    if (!d->NoteFilesystem(parent.dir.Get(), entry.staged.dev))
        return false;
    guard.Release();
    d->entries.push_back(std::move(entry));
    return true;
}

bool InstallTransaction::AddRemoval(const std::string &relPath)
{
    if (!d->IsUsable())
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    detail::ParentAndName parent;
    if (!ResolveDestination(d->RootFd(), relPath, parent))
        return false;
    struct stat status = {};
    if (!StatEntry(parent.dir.Get(), parent.name, status))
        return QRIX_FAIL(errno == ENOENT ? QXC_ERR_NOT_FOUND : QXC_ERR_STAT);
    if (S_ISDIR(status.st_mode))
        return QRIX_FAIL(QXC_ERR_IS_DIR);
    if (!d->NoteFilesystem(parent.dir.Get(), status.st_dev))
        return false;

    d->entries.push_back(NewEntry(Kind::Removal, relPath, parent.name, false));
    return true;
}

// Memory runs out, if at all, in PrepareFinish, before anything changes (std::bad_alloc passes
// on, the transaction as it was); the renames and their rollback allocate nothing, so a
// destination is never left half changed. `finished` is set only as the result is returned.
bool InstallTransaction::Commit(Durability durability)
{
    if (!d->IsUsable())
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    d->PrepareFinish();
    const bool sync = durability == Durability::Sync;
    if ((sync && !d->SyncFilesystems()) || !d->PutAllInPlace() || (sync && !d->SyncFilesystems())) {
        d->UndoAll();
        d->finished = true;
        return false;
    }
    d->DropAllOld();
    d->finished = true;
    return true;
}

void InstallTransaction::Abort()
{
    if (!d->IsUsable()) {
        QRIX_FAIL(QXC_ERR_INVALID_ARG);
        return;
    }
    d->PrepareFinish();
    d->finished = true;
    d->UndoAll();
}

} // namespace QRIX::PkgUtils
