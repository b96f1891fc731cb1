// The file and directory operations that the transaction's steps share: sources opened, content
// copied, destinations resolved, staged trees removed.
#include "private.h"

#include "acl.h"
#include "error_report.h"
#include "read_at.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace QRIX::PkgUtils::detail {

namespace {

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

} // namespace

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

// Removes the directory `name` of `parentFd`, the inode `top`, with everything below it: a staged
// subtree. Holds at most two descriptors and allocates nothing, so that rollback can do it when
// memory or descriptors run short. A directory in it may belong to another user (the package's
// owner), who can move it away while the walk is below it: each level's identity is recorded on
// the way down, and a ".." that leads to another directory ends the walk there.
void RemoveStagedTree(int parentFd, const char *name, const Identity &top) noexcept
{
    constexpr int kDirOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    constexpr int kMaxLevels = 512;
    UniqueFd dir(openat(parentFd, name, kDirOpen));
    struct stat status = {};
    if (!dir || fstat(dir.Get(), &status) != 0 || !Identity::Of(status).IsSameInode(top))
        return;
    Identity levels[kMaxLevels];
    levels[0] = Identity::Of(status);
    int depth = 0;
    for (long step = 0; step < (1L << 24); ++step) {
        char child[NAME_MAX + 1] = {};
        bool removed = false;
        ForEachDirEntry(dir.Get(), [&](const char *entry, unsigned char type, ino_t) {
            if (type == DT_DIR || type == DT_UNKNOWN) {
                if (unlinkat(dir.Get(), entry, 0) == 0) {
                    removed = true;
                    return true;
                }
                std::memcpy(child, entry, std::min(std::strlen(entry), std::size_t{NAME_MAX}));
                return false;
            }
            removed = unlinkat(dir.Get(), entry, 0) == 0 || removed;
            return true;
        });
        if (child[0] != '\0') {
            UniqueFd next(openat(dir.Get(), child, kDirOpen));
            if (!next && unlinkat(dir.Get(), child, AT_REMOVEDIR) != 0)
                return;
            if (next) {
                struct stat below = {};
                if (depth + 1 >= kMaxLevels || fstat(next.Get(), &below) != 0)
                    return;
                dir = std::move(next);
                levels[++depth] = Identity::Of(below);
            }
            continue;
        }
        if (removed)
            continue; // read it again: entries may have been skipped while it changed
        if (depth == 0) {
            dir.Reset();
            unlinkat(parentFd, name, AT_REMOVEDIR);
            return;
        }
        if (fstat(dir.Get(), &status) != 0 || !Identity::Of(status).IsSameInode(levels[depth]))
            return;
        const ino_t emptied = status.st_ino;
        dir = UniqueFd(openat(dir.Get(), "..", kDirOpen));
        --depth;
        if (!dir || fstat(dir.Get(), &status) != 0 ||
            !Identity::Of(status).IsSameInode(levels[depth]))
            return; // moved away meanwhile: what is above is not the staged tree

        ForEachDirEntry(dir.Get(), [&](const char *entry, unsigned char, ino_t ino) {
            if (ino != emptied)
                return true;
            unlinkat(dir.Get(), entry, AT_REMOVEDIR);
            return false;
        });
    }
}

namespace {

// Copies the bytes from `offset` up to `end` of `srcFd` to the same offsets of `dstFd` through
// `buffer`, feeding them to `sha`; `offset` ends where the copy stopped, and `ended` tells that
// the source ended before `end`. False with errno on a failed read or write.
bool CopyRange(int srcFd, int dstFd, off_t end, std::vector<char> &buffer, Sha256 &sha,
               off_t &offset, bool &ended)
{
    while (offset < end) {
        const std::size_t wanted = static_cast<std::size_t>(
            std::min<off_t>(end - offset, static_cast<off_t>(buffer.size())));
        const ssize_t got = pread(srcFd, buffer.data(), wanted, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0) {
            ended = true;
            break;
        }
        sha.Update(buffer.data(), static_cast<std::size_t>(got));
        for (ssize_t done = 0; done < got;) {
            const ssize_t written = pwrite(dstFd, buffer.data() + done,
                                           static_cast<std::size_t>(got - done), offset + done);
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0)
                return false;
            done += written;
        }
        offset += got;
    }
    return true;
}

// True when `source` has fewer blocks than its size fills: holes may be worth seeking. A file
// without holes is copied straight through.
bool MayHaveHoles(const struct stat &source)
{
    return static_cast<off_t>(source.st_blocks) * 512 < source.st_size;
}

// Where the source's holes end its content: its size now, at most `size`.
off_t SourceEnd(int fd, off_t size)
{
    struct stat status = {};
    return fstat(fd, &status) == 0 ? std::min(status.st_size, size) : size;
}

} // namespace

// Copies `srcFd` up to the size `source` saw to `dstFd` (empty, from offset 0) through `buffer`,
// feeding the bytes to `sha`; stops early at the source's end. `copied` is the length
// the destination then has. A source with holes is read and written only where it has data: its
// holes stay holes at the destination (skipped by the offsets written at, and by the length set at
// the end) and are hashed as the zeros they read as. False with errno on a failed read, write or
// truncation.
bool CopyAndHash(int srcFd, const struct stat &source, int dstFd, std::vector<char> &buffer,
                 detail::Sha256 &sha, off_t &copied)
{
    const off_t size = source.st_size;
    copied = 0;
    bool ended = false;
    if (!MayHaveHoles(source))
        return CopyRange(srcFd, dstFd, size, buffer, sha, copied, ended);
    while (copied < size && !ended) {
        off_t data = lseek(srcFd, copied, SEEK_DATA);
        if (data < 0 && errno != ENXIO) { // no seeking on this filesystem: the rest as it reads
            return CopyRange(srcFd, dstFd, size, buffer, sha, copied, ended) &&
                   ftruncate(dstFd, copied) == 0;
        }
        if (data < 0) { // a hole up to the end (or the source is shorter now)
            data = std::max(copied, SourceEnd(srcFd, size));
            ended = data < size;
        }
        data = std::min(data, size);
        sha.UpdateZeros(static_cast<unsigned long long>(data - copied));
        copied = data;
        if (copied == size || ended)
            break;
        const off_t hole = lseek(srcFd, data, SEEK_HOLE);
        if (hole < 0 && errno != ENXIO)
            return false;
        if (hole < 0)
            break; // shorter now: the source ended at `data`
        if (!CopyRange(srcFd, dstFd, std::min(hole, size), buffer, sha, copied, ended))
            return false;
    }
    return ftruncate(dstFd, copied) == 0;
}

// A file of a source tree or of the RootDir form of AddFile: opened only once seen to be a
// regular file (O_NONBLOCK, so that a FIFO swapped in meanwhile cannot block), never through a
// link, and checked to be that regular file once open. 0xBE00 for anything else.
bool OpenSourceFileAt(int dirFd, const char *name, UniqueFd &fd, struct stat &status)
{
    fd.Reset(openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return QRIX_FAIL_SYS_MISSING(QXC_ERR_BAD_PATH, QXC_ERR_NOT_FOUND);
    if (fstat(fd.Get(), &status) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_STAT);
    if (!S_ISREG(status.st_mode))
        return QRIX_FAIL(QXC_ERR_BAD_PATH);
    return true;
}

// True when the directory `fd` (open for reading) holds nothing, or only the staging names of
// `entries` that Commit moved there (what the removals took away), each while it holds the inode
// moved there: anyone who can write the directory can put another entry under such a name.
bool IsEmptyButOurs(int fd, const Staged &entries) noexcept
{
    bool onlyOurs = true;
    const bool read = ForEachDirEntry(fd, [&](const char *name, unsigned char, ino_t) {
        if (!detail::HasStagingPrefix(name, detail::kStageEntryPrefix))
            return onlyOurs = false;
        const Entry *ours = entries.MovedUnder(name);
        struct stat found = {};
        onlyOurs = ours != nullptr && fstatat(fd, name, &found, AT_SYMLINK_NOFOLLOW) == 0 &&
                   Identity::Of(found).IsSameInode(ours->old);
        return onlyOurs;
    });
    return read && onlyOurs;
}

// Removes what this transaction's removals moved into the directory `name` of `dirFd` (each of
// `entries` moved there, while it is the inode moved, its own emptied directories likewise), then
// the directory, while it is the inode `identity`. Anything else in it (another user's entry, even
// under a staging name) stays, and so does the directory then.
void RemoveEmptiedDir(int dirFd, const std::string &name, const Identity &identity,
                      const Staged &entries) noexcept
{
    const UniqueFd dir(
        openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status = {};
    if (!dir || fstat(dir.Get(), &status) != 0 || !Identity::Of(status).IsSameInode(identity))
        return;
    bool removed = true;
    for (int pass = 0; removed && pass < 8; ++pass) { // entries may be skipped while it changes
        removed = false;
        ForEachDirEntry(dir.Get(), [&](const char *entry, unsigned char, ino_t) {
            const Entry *ours = entries.MovedUnder(entry);
            struct stat moved = {};
            if (ours == nullptr || fstatat(dir.Get(), entry, &moved, AT_SYMLINK_NOFOLLOW) != 0 ||
                !Identity::Of(moved).IsSameInode(ours->old))
                return true;
            if (S_ISDIR(moved.st_mode)) {
                RemoveEmptiedDir(dir.Get(), ours->spare, ours->old, entries);
            } else {
                unlinkat(dir.Get(), entry, 0);
            }
            removed = true;
            return true;
        });
    }
    unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
}

// `relSrc` inside the source root `rootFd`, opened only once seen to be a regular file, never
// through a link in its last component. 0x0700 when missing, 0xBE00 for anything else.
bool OpenSourceInRoot(int rootFd, const std::string &relSrc, UniqueFd &fd, struct stat &status)
{
    detail::ParentAndName parent;
    if (!ResolveDestination(rootFd, relSrc, parent))
        return false;
    if (!StatEntry(parent.dir.Get(), parent.name, status))
        return QRIX_FAIL_SYS_MISSING(QXC_ERR_STAT, QXC_ERR_NOT_FOUND);
    if (!S_ISREG(status.st_mode))
        return QRIX_FAIL(QXC_ERR_BAD_PATH);
    return OpenSourceFileAt(parent.dir.Get(), parent.name.c_str(), fd, status);
}

// The source of AddFile: looked at through an O_PATH descriptor (links followed: the path is the
// caller's), which opens nothing, and only a regular file is opened for reading, so that a link
// to a device or a FIFO never reaches its driver. The reading descriptor is that very inode,
// reopened through /proc; without /proc by path again, checked to be the same inode.
bool OpenSource(const std::string &src, UniqueFd &fd, struct stat &status)
{
    const UniqueFd path(open(src.c_str(), O_PATH | O_CLOEXEC));
    if (!path) {
        return QRIX_FAIL_ERRNO(errno == ENOENT || errno == ENOTDIR ? QXC_ERR_NOT_FOUND : QXC_ERR_IO,
                               errno);
    }
    struct stat seen = {};
    if (fstat(path.Get(), &seen) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_STAT);
    if (!S_ISREG(seen.st_mode))
        return QRIX_FAIL(QXC_ERR_BAD_PATH);
    constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    fd.Reset(open(ProcFdPath(path.Get()).text, kReadFlags));
    if (!fd && errno == ENOENT)
        fd.Reset(open(src.c_str(), kReadFlags));
    if (!fd) {
        return QRIX_FAIL_ERRNO(errno == ENOENT || errno == ENOTDIR ? QXC_ERR_NOT_FOUND : QXC_ERR_IO,
                               errno);
    }
    if (fstat(fd.Get(), &status) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_STAT);
    if (status.st_dev != seen.st_dev || status.st_ino != seen.st_ino || !S_ISREG(status.st_mode))
        return QRIX_FAIL(QXC_ERR_BAD_PATH);
    return true;
}

bool ResolveDestination(int rootFd, const std::string &relPath, detail::ParentAndName &parent,
                        int *reported)
{
    int code = 0;
    int error = 0;
    if (!detail::IsUsableRelPath(relPath)) {
        code = QXC_ERR_INVALID_ARG;
    } else if (!detail::ResolveParent(rootFd, relPath, parent)) {
        error = errno;
        code = detail::LookupErrorCode(error);
    }
    if (reported != nullptr)
        *reported = code;
    return code == 0 || QRIX_FAIL_ERRNO(code, error);
}

// What may stand under the destination name of AddFile and AddSymlink at this moment: nothing,
// or (with `overwrite`) anything but a directory, which is replaced as an entry, never followed.
bool CheckDestination(int dirFd, const std::string &name, bool overwrite)
{
    struct stat status = {};
    if (!StatEntry(dirFd, name, status))
        return errno == ENOENT ? true : QRIX_FAIL_SYS(QXC_ERR_STAT);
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
    entry.path = ManifestPathOf(relPath);
    entry.name = name;
    return entry;
}

bool SetDirTime(int dirFd, const timespec &mtime) noexcept
{
    const timespec times[2] = {{0, UTIME_OMIT}, mtime};
    return futimens(dirFd, times) == 0;
}

bool SetDirTimeIfSame(int dirFd, const std::string &name, const Identity &identity,
                      const timespec &mtime) noexcept
{
    const UniqueFd dir(
        openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status = {};
    return dir && fstat(dir.Get(), &status) == 0 && Identity::Of(status).IsSameInode(identity) &&
           SetDirTime(dir.Get(), mtime);
}

bool IsClosedDir(const struct stat &status, uid_t euid) noexcept
{
    return S_ISDIR(status.st_mode) && status.st_uid == euid &&
           (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool ClosesDir(const FileAttrs &attrs, uid_t euid) noexcept
{
    return attrs.uid == euid && (attrs.mode & (S_IWGRP | S_IWOTH)) == 0;
}

// An ACL can only come from a default ACL there, and only the directory's owner (or root) can add
// one, so a directory of the effective user's without one gives none for as long as it is used.
// A new file's group is the directory's where it is set-group-ID, else the effective group's,
// but the directory's everywhere on a filesystem mounted with grpid: known only where both rules
// give the same group.
DirTraits TraitsOf(int dirFd, const struct stat &dir, uid_t euid, gid_t egid,
                   bool mayHaveDefaultAcl)
{
    DirTraits traits;
    const bool setGid = (dir.st_mode & S_ISGID) != 0;
    traits.mayInheritAcl =
        dir.st_uid != euid || (mayHaveDefaultAcl && detail::HasDefaultAcl(dirFd));
    traits.groupKnown = setGid || dir.st_gid == egid;
    traits.newGroup = setGid ? dir.st_gid : egid;
    traits.closed = IsClosedDir(dir, euid);
    traits.dir = Identity::Of(dir);
    return traits;
}

void NoteClosed(Entry &entry, const DirTraits &traits, uid_t uid, mode_t mode, uid_t euid) noexcept
{
    entry.closed = traits.closed && uid == euid && (mode & (S_IWGRP | S_IWOTH)) == 0;
    entry.dirSeenOpen = !traits.closed;
    entry.dir = traits.dir;
}

// The slots beyond the first hold descriptors that the process has to spare now, two left free:
// one for the first slot and one for what a step opens on the way (as ReserveDescriptors keeps).
ParentCache::ParentCache(int rootFd, std::vector<char> &buffer, std::size_t slots) noexcept
    : rootFd_(rootFd), buffer_(buffer), count_(std::clamp<std::size_t>(slots, 1, kMaxSlots))
{
    if (count_ == 1)
        return;
    UniqueFd room[2];
    for (UniqueFd &fd : room)
        fd.Reset(fcntl(rootFd_, F_DUPFD_CLOEXEC, 0));
    for (std::size_t i = 1; i < count_ && room[1]; ++i) {
        slots_[i].fd.Reset(fcntl(rootFd_, F_DUPFD_CLOEXEC, 0));
        if (!slots_[i].fd)
            break;
    }
}

// An empty slot, else one holding a spare descriptor, else the one used longest ago.
ParentCache::Slot &ParentCache::Victim() noexcept
{
    Slot *victim = &slots_[0];
    const auto rank = [](const Slot &slot) { return !slot.fd ? 0 : !slot.held ? 1 : 2; };
    for (std::size_t i = 1; i < count_; ++i) {
        Slot &slot = slots_[i];
        if (rank(slot) < rank(*victim) || (rank(slot) == rank(*victim) && slot.used < victim->used))
            victim = &slot;
    }
    return *victim;
}

int ParentCache::Get(const std::string &relPath) noexcept
{
    const std::string_view key = DirectoryPart(relPath);
    for (std::size_t i = 0; i < count_; ++i) {
        Slot &slot = slots_[i];
        if (slot.held && slot.key == key) {
            slot.used = ++clock_;
            last_ = &slot;
            return slot.fd.Get();
        }
    }
    // The old descriptor goes first: with no descriptor to spare, the next one still opens.
    Slot &slot = Victim();
    slot.fd.Reset();
    slot.fd.Reset(OpenDirNoAlloc(rootFd_, key, buffer_));
    slot.held = slot.fd.IsValid();
    slot.key = key;
    slot.seen = Seen::Not;
    slot.used = ++clock_;
    last_ = &slot;
    return slot.fd.Get();
}

// Its mode can change only by its owner's (the effective user's) or root's hand while it is
// closed, so one look serves for every entry of it, until Commit changes it (Reconsider). Once
// seen open, others may have changed its entries then: closed again later, it is still not
// trusted.
bool ParentCache::IsClosedAs(const Identity &dir, uid_t euid) noexcept
{
    if (last_ == nullptr)
        return false;
    Slot &slot = *last_;
    if (slot.seen == Seen::Not) {
        struct stat status = {};
        const bool looked = slot.held && fstat(slot.fd.Get(), &status) == 0;
        slot.seen = looked && IsClosedDir(status, euid) ? Seen::Closed : Seen::Open;
        slot.dir = Identity::Of(status);
        if (looked && slot.seen == Seen::Open)
            NoteSeenOpen(slot.dir);
    }
    return slot.seen == Seen::Closed && slot.dir.IsSameInode(dir) && !WasSeenOpen(dir);
}

// Without room for one more, every directory counts as seen open.
void ParentCache::NoteSeenOpen(const Identity &dir) noexcept
{
    if (WasSeenOpen(dir))
        return;
    if (seenOpenCount_ == kMaxSlots) {
        seenOpenOverflow_ = true;
        return;
    }
    seenOpen_[seenOpenCount_++] = dir;
}

bool ParentCache::WasSeenOpen(const Identity &dir) const noexcept
{
    return seenOpenOverflow_ ||
           std::any_of(seenOpen_, seenOpen_ + seenOpenCount_,
                       [&dir](const Identity &open) { return open.IsSameInode(dir); });
}

void ParentCache::Reconsider(const Identity &dir) noexcept
{
    for (std::size_t i = 0; i < count_; ++i) {
        Slot &slot = slots_[i];
        if (slot.seen != Seen::Not && slot.dir.IsSameInode(dir))
            slot.seen = Seen::Not;
    }
}

void ParentCache::KeepOnlyLast() noexcept
{
    for (std::size_t i = 0; i < count_; ++i) {
        Slot &slot = slots_[i];
        if (&slot != last_ && slot.held) {
            slot.held = false;
            slot.fd.Reset(); // the room stays the cache's: a spare holds it
            slot.fd.Reset(fcntl(rootFd_, F_DUPFD_CLOEXEC, 0));
        }
    }
}

} // namespace QRIX::PkgUtils::detail
