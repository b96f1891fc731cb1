#include <qrix/pkgutils/install_transaction.h>

#include "acl.h"
#include "error_report.h"
#include "in_root.h"
#include "inode_guard.h"
#include "journal.h"
#include "random_name.h"
#include "root_dir_private.h"
#include "sha256.h"
#include "staging.h"
#include "string_check.h"

#include <qrix/pkgutils/manifest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace QRIX::PkgUtils {

namespace {

using detail::AttemptOf;
using detail::AttrsOf;
using detail::ChangeModeIfSame;
using detail::Identity;
using detail::IsSameInode;
using detail::IsUnchanged;
using detail::kPermissionBits;
using detail::NameAttempt;
using detail::ProcFdPath;
using detail::RemoveIfSame;
using detail::SetDirAttrsIfSame;
using detail::SetFileAttrsIfSame;
using detail::StatEntry;
using detail::UniqueFd;

// Every entry a transaction creates beside a destination carries the prefix kStageEntryPrefix
// (staging.h) and 16 hex digits: a staged new entry, an old entry kept for rollback, a removed
// entry kept for rollback.
constexpr int kNameAttempts = 16;
constexpr mode_t kSetIdBits = S_ISUID | S_ISGID;

// File, Symlink: staged beside the destination. Tree: a new directory staged whole, with its
// contents inside under their final names. DirAttrs: an existing directory that gets new owner and
// mode. Removal: an entry moved away (AddRemoval, AddObsolete). RemoveDir: an obsolete directory,
// removed after a successful Commit when empty.
// Guard: what AddConfigFile found at a configuration file's name, checked at Commit (and given
// `attrs` when the content was the new one already).
enum class Kind { File, Symlink, Removal, Tree, DirAttrs, RemoveDir, Guard };

// Beside a configuration file that the administrator changed, the new version of the package.
constexpr const char kNewBesideSuffix[] = ".qrix-new";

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

// `relPath` in manifest form: no leading "/", no empty or "." component, ".." taken lexically
// (at the top it stays there). "" when nothing is left.
std::string ManifestPathOf(std::string_view relPath)
{
    std::string path;
    std::size_t pos = 0;
    while (pos < relPath.size()) {
        const std::size_t end = std::min(relPath.find('/', pos), relPath.size());
        const std::string_view part = relPath.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            const std::size_t slash = path.rfind('/');
            path.erase(slash == std::string::npos ? 0 : slash);
            continue;
        }
        if (!path.empty())
            path += '/';
        path.append(part);
    }
    return path;
}

std::string JoinPath(const std::string &dir, const std::string &name)
{
    return dir.empty() ? name : dir + '/' + name;
}

long long WholeSeconds(const timespec &time)
{
    return static_cast<long long>(time.tv_sec);
}

bool SameAttrs(const FileAttrs &a, const FileAttrs &b)
{
    return a.uid == b.uid && a.gid == b.gid && a.mode == b.mode;
}

// What a file made in a directory gets from it: possibly an ACL (from its default ACL), and its
// group (the directory's, where it is set-group-ID). Known, the file's own steps can be left out
// where they would change nothing.
struct DirTraits {
    bool mayInheritAcl = true; // unknown counts as yes
    bool groupKnown = false;
    gid_t newGroup = 0;
};

// The traits of `dirFd` for the effective user: an ACL can only come from a default ACL there,
// and only the directory's owner (or root) can add one, so a directory of the effective user's
// without one gives none for as long as it is used.
DirTraits TraitsOf(int dirFd, const struct stat &dir, uid_t euid, gid_t egid)
{
    DirTraits traits;
    traits.mayInheritAcl = dir.st_uid != euid || detail::HasDefaultAcl(dirFd);
    traits.groupKnown = true;
    traits.newGroup = (dir.st_mode & S_ISGID) != 0 ? dir.st_gid : egid;
    return traits;
}

// One entry of a directory as getdents gives it: the name and the type it reports (DT_UNKNOWN
// where the filesystem does not say).
struct DirItem {
    std::string name;
    unsigned char type;
};

// Every entry of the directory `fd` (open for reading) but "." and "..", sorted by name.
bool ListDirectory(int fd, std::vector<DirItem> &items)
{
    alignas(dirent64) char buffer[16 * 1024];
    if (lseek(fd, 0, SEEK_SET) != 0)
        return false;
    for (;;) {
        const ssize_t length = getdents64(fd, buffer, sizeof buffer);
        if (length < 0)
            return false;
        if (length == 0)
            break;
        for (ssize_t pos = 0; pos < length;) {
            const auto *record = reinterpret_cast<const dirent64 *>(buffer + pos);
            const std::string_view name(record->d_name);
            if (name != "." && name != "..")
                items.push_back(DirItem{std::string(name), record->d_type});
            pos += record->d_reclen;
        }
    }
    std::sort(items.begin(), items.end(),
              [](const DirItem &a, const DirItem &b) { return a.name < b.name; });
    return true;
}

// Calls `visit(name, d_ino)` for each entry of the directory `fd` but "." and "..", until it
// returns false. Allocates nothing. False when the directory cannot be read.
template <typename Visit> bool ForEachName(int fd, Visit visit) noexcept
{
    alignas(dirent64) char buffer[4096];
    if (lseek(fd, 0, SEEK_SET) != 0)
        return false;
    for (;;) {
        const ssize_t length = getdents64(fd, buffer, sizeof buffer);
        if (length <= 0)
            return length == 0;
        for (ssize_t pos = 0; pos < length;) {
            auto *record = reinterpret_cast<dirent64 *>(buffer + pos);
            pos += record->d_reclen;
            if (std::strcmp(record->d_name, ".") == 0 || std::strcmp(record->d_name, "..") == 0)
                continue;
            if (!visit(record->d_name, record->d_type, record->d_ino))
                return true;
        }
    }
}

// Removes the directory `name` of `parentFd`, the inode `top`, with everything below it: a staged
// subtree, which nobody else can enter. Holds at most two descriptors and allocates nothing, so
// that rollback can do it when memory or descriptors run short.
void RemoveStagedTree(int parentFd, const char *name, const Identity &top) noexcept
{
    constexpr int kDirOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd dir(openat(parentFd, name, kDirOpen));
    struct stat status = {};
    if (!dir || fstat(dir.Get(), &status) != 0 || !Identity::Of(status).IsSameInode(top))
        return;
    int depth = 0;
    for (long step = 0; step < (1L << 24); ++step) {
        char child[NAME_MAX + 1] = {};
        bool removed = false;
        ForEachName(dir.Get(), [&](const char *entry, unsigned char type, ino_t) {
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
                dir = std::move(next);
                ++depth;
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
        if (fstat(dir.Get(), &status) != 0)
            return;
        const ino_t emptied = status.st_ino;
        dir = UniqueFd(openat(dir.Get(), "..", kDirOpen));
        --depth;
        if (!dir)
            return;
        ForEachName(dir.Get(), [&](const char *entry, unsigned char, ino_t ino) {
            if (ino != emptied)
                return true;
            unlinkat(dir.Get(), entry, AT_REMOVEDIR);
            return false;
        });
    }
}

// Copies the first `size` bytes of `srcFd` to `dstFd` (empty, from offset 0) through `buffer`,
// feeding them to `sha`; stops early at the source's end. `copied` is what was written. False
// with errno on a failed read or write.
bool CopyAndHash(int srcFd, int dstFd, off_t size, std::vector<char> &buffer, detail::Sha256 &sha,
                 off_t &copied)
{
    copied = 0;
    while (copied < size) {
        const std::size_t wanted = static_cast<std::size_t>(
            std::min<off_t>(size - copied, static_cast<off_t>(buffer.size())));
        const ssize_t got = pread(srcFd, buffer.data(), wanted, copied);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        sha.Update(buffer.data(), static_cast<std::size_t>(got));
        for (ssize_t done = 0; done < got;) {
            const ssize_t written = pwrite(dstFd, buffer.data() + done,
                                           static_cast<std::size_t>(got - done), copied + done);
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0)
                return false;
            done += written;
        }
        copied += got;
    }
    return true;
}

// A file of a source tree or of the RootDir form of AddFile: opened only once seen to be a
// regular file (O_NONBLOCK, so that a FIFO swapped in meanwhile cannot block), never through a
// link, and checked to be that regular file once open. 0xBE00 for anything else.
bool OpenSourceFileAt(int dirFd, const char *name, UniqueFd &fd, struct stat &status)
{
    fd.Reset(openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return QRIX_FAIL(errno == ENOENT ? QXC_ERR_NOT_FOUND : QXC_ERR_BAD_PATH);
    if (fstat(fd.Get(), &status) != 0)
        return QRIX_FAIL(QXC_ERR_STAT);
    if (!S_ISREG(status.st_mode))
        return QRIX_FAIL(QXC_ERR_BAD_PATH);
    return true;
}

// The text of the link `name` in `dirFd`.
bool ReadLinkAt(int dirFd, const char *name, std::string &target)
{
    char text[PATH_MAX];
    const ssize_t length = readlinkat(dirFd, name, text, sizeof text);
    if (length < 0)
        return QRIX_FAIL(errno == EINVAL ? QXC_ERR_BAD_PATH : QXC_ERR_CHANGE_ATTR);
    if (static_cast<std::size_t>(length) >= sizeof text)
        return QRIX_FAIL(QXC_ERR_BAD_PATH);
    target.assign(text, static_cast<std::size_t>(length));
    return true;
}

// True when the directory `fd` (open for reading) holds nothing, or only the staging names of
// `entries` that Commit moved there (what the removals took away).
bool IsEmptyButOurs(int fd, const std::vector<Entry> &entries) noexcept
{
    bool onlyOurs = true;
    const bool read = ForEachName(fd, [&](const char *name, unsigned char, ino_t) {
        onlyOurs = detail::HasStagingPrefix(name, detail::kStageEntryPrefix) &&
                   std::any_of(entries.begin(), entries.end(), [name](const Entry &entry) {
                       return (entry.step == Step::Moved || entry.step == Step::Exchanged) &&
                              entry.spare == name;
                   });
        return onlyOurs;
    });
    return read && onlyOurs;
}

// Removes what the removals moved into the directory `name` of `dirFd` (staging names only), then
// the directory, while it is the inode `identity`; anything else in it keeps it.
void RemoveEmptiedDir(int dirFd, const std::string &name, const Identity &identity) noexcept
{
    const UniqueFd dir(
        openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status = {};
    if (!dir || fstat(dir.Get(), &status) != 0 || !Identity::Of(status).IsSameInode(identity))
        return;
    bool removed = true;
    for (int pass = 0; removed && pass < 8; ++pass) { // entries may be skipped while it changes
        removed = false;
        ForEachName(dir.Get(), [&](const char *entry, unsigned char, ino_t) {
            struct stat moved = {};
            if (!detail::HasStagingPrefix(entry, detail::kStageEntryPrefix) ||
                fstatat(dir.Get(), entry, &moved, AT_SYMLINK_NOFOLLOW) != 0)
                return true;
            if (!S_ISDIR(moved.st_mode)) {
                removed = unlinkat(dir.Get(), entry, 0) == 0 || removed;
                return true;
            }
            // A directory that a removal moved here, emptied the same way.
            RemoveStagedTree(dir.Get(), entry, Identity::Of(moved));
            removed = true;
            return true;
        });
    }
    unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
}

// True when the regular file `name` of `dirFd` (as `status` saw it) holds content of SHA-256 `hex`.
bool HoldsHash(int dirFd, const std::string &name, const struct stat &status,
               const std::string &hex)
{
    UniqueFd fd;
    struct stat opened = {};
    std::string found;
    return OpenSourceFileAt(dirFd, name.c_str(), fd, opened) && opened.st_ino == status.st_ino &&
           detail::HashFile(fd.Get(), found) && found == hex;
}

bool ResolveDestination(int rootFd, const std::string &relPath, detail::ParentAndName &parent);

// The table of AddConfigFile: from what is at the name now (nothing, or `current`: the hash of a
// regular file there, "" for anything else), the hash the package shipped before ("" when none)
// and the new content's.
ConfigOutcome DecideConfig(bool absent, const std::string &current, const std::string &shipped,
                           const std::string &fresh)
{
    if (absent)
        return shipped.empty() ? ConfigOutcome::Installed : ConfigOutcome::KeptRemoved;
    if (current == fresh)
        return ConfigOutcome::Unchanged;
    if (!shipped.empty() && current == shipped)
        return ConfigOutcome::Replaced;
    return shipped == fresh ? ConfigOutcome::KeptLocal : ConfigOutcome::NewBeside;
}

// `relSrc` inside the source root `rootFd`, opened only once seen to be a regular file, never
// through a link in its last component. 0x0700 when missing, 0xBE00 for anything else.
bool OpenSourceInRoot(int rootFd, const std::string &relSrc, UniqueFd &fd, struct stat &status)
{
    detail::ParentAndName parent;
    if (!ResolveDestination(rootFd, relSrc, parent))
        return false;
    if (!StatEntry(parent.dir.Get(), parent.name, status))
        return QRIX_FAIL(errno == ENOENT ? QXC_ERR_NOT_FOUND : QXC_ERR_STAT);
    if (!S_ISREG(status.st_mode))
        return QRIX_FAIL(QXC_ERR_BAD_PATH);
    return OpenSourceFileAt(parent.dir.Get(), parent.name.c_str(), fd, status);
}

// The manifest's record of a directory.
ManifestEntry DirListing(const std::string &path, const struct stat &status)
{
    ManifestEntry listing;
    listing.path = path;
    listing.type = EntryType::Directory;
    listing.attrs = AttrsOf(status);
    listing.mtime = WholeSeconds(status.st_mtim);
    return listing;
}

// The manifest's record of a link: its owner, mode 0777, its time and text.
ManifestEntry LinkListing(const std::string &path, const std::string &target,
                          const struct stat &status)
{
    ManifestEntry listing;
    listing.path = path;
    listing.type = EntryType::Symlink;
    listing.attrs = FileAttrs{status.st_uid, status.st_gid, 0777};
    listing.mtime = WholeSeconds(status.st_mtim);
    listing.target = target;
    return listing;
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
        // The old descriptor goes first: with no descriptor to spare, the next one still opens.
        fd_.Reset();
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
    entry.path = ManifestPathOf(relPath);
    entry.name = name;
    return entry;
}

// The report of a staging entry's creation: none when made or when the caller's own step refused
// (and reported) it, else 0x1100.
bool CreationReported(NameAttempt made)
{
    if (made == NameAttempt::Made)
        return true;
    return made == NameAttempt::Refused ? false : QRIX_FAIL(QXC_ERR_CREATE);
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
    std::vector<Entry> entries;
    std::vector<CreatedDir> createdDirs; // outermost first within each AddDirs
    std::vector<SyncTarget> syncTargets;
    std::vector<char> pathBuffer; // for ParentCache, made before a Commit or an Abort begins
    // Held from the first Add call to the start of Commit or Abort, then closed: the descriptors
    // that putting entries in place and rolling them back need (a parent directory, and an
    // O_PATH descriptor for a mode change) are there even when the process has none to spare.
    UniqueFd reserved[2];
    // What the Add calls listed, in call order; a later listing of a path wins, and a removal
    // takes its path off. The manifest is made from it when asked for.
    struct Listed {
        ManifestEntry entry;
        bool removed;
    };
    std::vector<Listed> listed;
    mutable Manifest manifest;
    mutable std::size_t manifestListed = 0; // how much of `listed` the manifest holds
    std::vector<std::size_t> order;         // the entries in the order Commit applies them
    std::size_t failedEntry = kNoEntry;     // of the last failure of Commit
    std::string failedPath;                 // of the last failing Add call
    std::vector<char> copyBuffer;
    std::vector<std::pair<std::string, ConfigOutcome>> configOutcomes; // by manifest path
    // The journal, from SetJournal on: the file (appended to), its directory and name.
    struct Journal {
        UniqueFd fd;
        UniqueFd dir;
        std::string name;
        dev_t dev;
        ino_t ino;
    };
    std::unique_ptr<Journal> journal;
    std::unique_ptr<detail::Sha256> sha;
    detail::RandomPool names; // of the staging names
    uid_t euid = geteuid();   // whose entries the transaction makes
    gid_t egid = getegid();

    int RootFd() const { return root.d ? root.d->fd.Get() : -1; }
    bool IsUsable() const { return !finished && root.IsOpen(); }

    // Room for one more entry, made before anything is staged, so that recording it cannot fail.
    void ReserveEntry(std::size_t count = 1)
    {
        if (entries.capacity() - entries.size() < count) {
            entries.reserve(
                std::max<std::size_t>({16, 2 * entries.capacity(), entries.size() + count}));
        }
    }
    // Room for one more listing, grown geometrically.
    void ReserveListing()
    {
        if (listed.size() == listed.capacity())
            listed.reserve(std::max<std::size_t>(16, 2 * listed.capacity()));
    }
    bool ReserveDescriptors();
    bool NoteFilesystem(int dirFd, dev_t dev);
    // Makes a staging entry for `entry` by `make(name)` under a fresh name of the transaction's
    // pattern, each name journaled before it is tried.
    template <typename Make> NameAttempt StageUnderFreshName(Entry &entry, Make make)
    {
        return detail::TryFreshNames(entry.spare, detail::kStageEntryPrefix, kNameAttempts, &names,
                                     [&](const std::string &name) {
                                         return JournalStage(entry) ? make(name)
                                                                    : NameAttempt::Refused;
                                     });
    }
    bool CreateStagedFile(int dirFd, Entry &entry, UniqueFd &fd);
    bool FillStagedFile(int srcFd, const struct stat &source, int dstFd, const FileAttrs &attrs,
                        Entry &entry, ManifestEntry &listing, const DirTraits &traits = {});
    bool SetCreatedAttrs(int fd, const FileAttrs &attrs, mode_t mode,
                         const DirTraits &traits) const;
    bool CreateStagedLink(int dirFd, const std::string &target, Entry &entry);
    bool StageFile(int srcFd, const struct stat &source, int dirFd, Entry &entry,
                   const FileAttrs &attrs, ManifestEntry &listing, const DirTraits &traits = {});
    void List(ManifestEntry &&entry);
    void Unlist(const std::string &path);
    const Manifest &MakeManifest() const;
    bool FailAt(const std::string &path);
    bool PutTreeInPlace(int dirFd, Entry &entry);
    bool PutDirAttrs(int dirFd, Entry &entry);
    bool CheckGuard(int dirFd, Entry &entry);
    bool JournalWrite(const std::string &bytes);
    bool JournalStage(const Entry &entry);
    bool JournalMadeDir(const detail::MadeDir &made);
    bool JournalEntries();
    bool JournalMark(detail::JournalType type, bool durable);
    void RemoveJournal() noexcept;
    void DropEarlierEntries(const std::string &path);
    std::size_t StagedTreeHolding(const std::string &relPath) const;
    bool AddConfigInsideTree(int srcFd, const struct stat &source, const std::string &relDst,
                             const FileAttrs &attrs, const Manifest &installed);
    bool AddStagedFile(int srcFd, const struct stat &source, const std::string &relDst,
                       const FileAttrs &attrs, bool overwrite);
    void PinObsolete(const ManifestEntry &old, std::vector<Entry> &removals);
    void RefreshStaged(std::size_t index, int fd) noexcept;
    void ListDirsOf(const std::string &relDir);
    void NoteFailedEntry() noexcept;
    class TreeStaging;
    bool SyncFilesystems();
    bool PutInPlace(int dirFd, Entry &entry);
    bool PutFileInPlace(int dirFd, Entry &entry);
    bool MoveAway(int dirFd, Entry &entry);
    bool MoveAwayEmptiedDir(int dirFd, Entry &entry) noexcept;
    bool MoveToSpare(int dirFd, Entry &entry) noexcept;
    bool IsReplaceableDir(int dirFd, const Entry &entry, const struct stat &found) const noexcept;
    bool IsAsJournaled(int dirFd, const Entry &entry) const noexcept;
    bool IsPinned(const Entry &removal, const Identity &found) const noexcept;
    std::size_t LastEntryFor(const std::string &relPath) const noexcept;
    void Undo(int dirFd, Entry &entry) noexcept;
    void DropOld(int dirFd, const Entry &entry) noexcept;
    void PrepareFinish();
    void PlanOrder();
    bool PutAllInPlace() noexcept;
    void DropAllOld() noexcept;
    void UndoAll() noexcept;
    void RemoveCreatedDirs() noexcept;
};

bool InstallTransaction::Private::ReserveDescriptors()
{
    for (UniqueFd &fd : reserved) {
        if (!fd)
            fd.Reset(fcntl(RootFd(), F_DUPFD_CLOEXEC, 0));
        if (!fd)
            return QRIX_FAIL(QXC_ERR_IO);
    }
    return true;
}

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
    return CreationReported(StageUnderFreshName(entry, [&](const std::string &name) {
        fd.Reset(detail::CreateEmptyFile(dirFd, name.c_str()));
        return AttemptOf(fd.IsValid());
    }));
}

// The owner before the mode (a change of owner clears the set-ID bits), both before the first
// byte: the file never holds the data under another owner or mode. The set-ID bits wait for
// Commit (GiveSetIdBits), so that what a killed process leaves is no set-ID program, old or new,
// complete or partial.
// An ACL inherited from the directory would widen the mode: it goes before the mode is set. The
// owner comes first (a change of owner clears set-ID bits), and is left alone where the new file
// has it already.
bool InstallTransaction::Private::SetCreatedAttrs(int fd, const FileAttrs &attrs, mode_t mode,
                                                  const DirTraits &traits) const
{
    const bool owned = traits.groupKnown && attrs.uid == euid && attrs.gid == traits.newGroup;
    if ((traits.mayInheritAcl && !detail::ClearAccessAcl(fd)) ||
        (!owned && fchown(fd, attrs.uid, attrs.gid) != 0) || fchmod(fd, mode) != 0)
        return QRIX_FAIL(QXC_ERR_CHANGE_ATTR);
    return true;
}

bool InstallTransaction::Private::FillStagedFile(int srcFd, const struct stat &source, int dstFd,
                                                 const FileAttrs &attrs, Entry &entry,
                                                 ManifestEntry &listing, const DirTraits &traits)
{
    const mode_t mode = static_cast<mode_t>(attrs.mode) & kPermissionBits & ~kSetIdBits;
    entry.setIdBits = static_cast<mode_t>(attrs.mode) & kSetIdBits;
    if (!SetCreatedAttrs(dstFd, attrs, mode, traits))
        return false;
    if (!sha)
        sha = std::make_unique<detail::Sha256>();
    if (copyBuffer.empty())
        copyBuffer.resize(std::size_t{256} * 1024);
    off_t copied = 0;
    if (!CopyAndHash(srcFd, dstFd, source.st_size, copyBuffer, *sha, copied))
        return QRIX_FAIL(QXC_ERR_IO);
    // The source's times, as "cp -p" keeps them.
    const timespec times[2] = {source.st_atim, source.st_mtim};
    if (futimens(dstFd, times) != 0)
        return QRIX_FAIL(QXC_ERR_CHANGE_ATTR);
    struct stat staged = {};
    if (fstat(dstFd, &staged) != 0)
        return QRIX_FAIL(QXC_ERR_STAT);
    // The identity that Commit checks is taken after the last change of attributes (which changes
    // the change time).
    if ((staged.st_mode & kPermissionBits) != mode)
        return QRIX_FAIL(QXC_ERR_CHANGE_ATTR);
    entry.staged = Identity::Of(staged);
    listing.path = entry.path;
    listing.type = EntryType::File;
    listing.attrs = attrs;
    listing.mtime = WholeSeconds(source.st_mtim);
    listing.size = static_cast<unsigned long long>(copied);
    listing.sha256 = sha->FinalHex();
    return true;
}

// A new file beside its destination with the content of `srcFd`, as AddFile stages it.
bool InstallTransaction::Private::StageFile(int srcFd, const struct stat &source, int dirFd,
                                            Entry &entry, const FileAttrs &attrs,
                                            ManifestEntry &listing, const DirTraits &traits)
{
    UniqueFd staged;
    if (!CreateStagedFile(dirFd, entry, staged))
        return false;
    StagedEntryGuard guard(dirFd, entry.spare);
    if (!FillStagedFile(srcFd, source, staged.Get(), attrs, entry, listing, traits) ||
        !NoteFilesystem(dirFd, entry.staged.dev))
        return false;
    guard.Release();
    return true;
}

void InstallTransaction::Private::List(ManifestEntry &&entry)
{
    listed.push_back(Listed{std::move(entry), false});
}

void InstallTransaction::Private::Unlist(const std::string &path)
{
    Listed removal{ManifestEntry{}, true};
    removal.entry.path = path;
    listed.push_back(std::move(removal));
}

// The manifest of what `listed` holds: sorted by path, the last listing of each path kept.
const Manifest &InstallTransaction::Private::MakeManifest() const
{
    if (manifestListed == listed.size())
        return manifest;
    std::vector<const Listed *> sorted;
    sorted.reserve(listed.size());
    for (const Listed &item : listed)
        sorted.push_back(&item);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Listed *a, const Listed *b) {
        return a->entry.path < b->entry.path;
    });
    Manifest made;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i + 1 < sorted.size() && sorted[i + 1]->entry.path == sorted[i]->entry.path)
            continue; // a later listing of the same path wins
        if (!sorted[i]->removed)
            made.Add(sorted[i]->entry);
    }
    manifest = made;
    manifestListed = listed.size();
    return manifest;
}

// Records `path` as the entry of the failure just reported; returns false.
bool InstallTransaction::Private::FailAt(const std::string &path)
{
    failedPath = ManifestPathOf(path);
    return false;
}

bool InstallTransaction::Private::CreateStagedLink(int dirFd, const std::string &target,
                                                   Entry &entry)
{
    const NameAttempt made = StageUnderFreshName(entry, [&](const std::string &name) {
        return AttemptOf(symlinkat(target.c_str(), dirFd, name.c_str()) == 0);
    });
    if (made != NameAttempt::Made)
        return CreationReported(made);
    struct stat staged = {};
    if (!StatEntry(dirFd, entry.spare, staged)) {
        unlinkat(dirFd, entry.spare.c_str(), 0);
        return QRIX_FAIL(QXC_ERR_STAT);
    }
    entry.staged = Identity::Of(staged);
    return true;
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
    switch (entry.kind) {
    case Kind::Removal:
        return MoveAway(dirFd, entry);
    case Kind::RemoveDir:
        return MoveAwayEmptiedDir(dirFd, entry);
    case Kind::DirAttrs:
        return PutDirAttrs(dirFd, entry);
    case Kind::Guard:
        return CheckGuard(dirFd, entry);
    case Kind::Tree:
        return PutTreeInPlace(dirFd, entry);
    case Kind::File:
    case Kind::Symlink:
        break;
    }
    // A hard link of another staged entry shares its inode, whose change time that entry's own
    // steps move on; the inode cannot be reused while the other link holds it.
    const bool unchanged = entry.leader == kNoEntry ? IsUnchanged(dirFd, entry.spare, entry.staged)
                                                    : IsSameInode(dirFd, entry.spare, entry.staged);
    if (!unchanged)
        return QRIX_FAIL(QXC_ERR_RACE);
    return GiveSetIdBits(dirFd, entry) && PutFileInPlace(dirFd, entry);
}

// The staged directory gets its owner and mode right before its rename: until then nobody else
// can enter it.
bool InstallTransaction::Private::PutTreeInPlace(int dirFd, Entry &entry)
{
    if (!IsAsJournaled(dirFd, entry))
        return QRIX_FAIL(QXC_ERR_RACE);
    if (!SetDirAttrsIfSame(dirFd, entry.spare, entry.staged, entry.attrs, nullptr))
        return QRIX_FAIL(errno == ESTALE ? QXC_ERR_RACE : QXC_ERR_CHANGE_ATTR);
    struct stat old = {};
    if (!StatEntry(dirFd, entry.name, old)) {
        if (errno != ENOENT)
            return QRIX_FAIL(QXC_ERR_STAT);
        if (renameat2(dirFd, entry.spare.c_str(), dirFd, entry.name.c_str(), RENAME_NOREPLACE) != 0)
            return QRIX_FAIL(errno == EEXIST ? QXC_ERR_EXISTS : QXC_ERR_REPLACE);
        entry.step = Step::Placed;
        return true;
    }
    if (!entry.overwrite)
        return QRIX_FAIL(QXC_ERR_EXISTS);
    if (S_ISDIR(old.st_mode))
        return QRIX_FAIL(QXC_ERR_IS_DIR); // a directory made there since
    entry.old = Identity::Of(old);
    if (renameat2(dirFd, entry.spare.c_str(), dirFd, entry.name.c_str(), RENAME_EXCHANGE) != 0)
        return QRIX_FAIL(QXC_ERR_REPLACE);
    entry.step = Step::Exchanged;
    return StripSetIdLeftover(dirFd, entry);
}

bool InstallTransaction::Private::PutDirAttrs(int dirFd, Entry &entry)
{
    if (!SetDirAttrsIfSame(dirFd, entry.name, entry.pinned, entry.attrs, &entry.oldAttrs))
        return QRIX_FAIL(errno == ESTALE ? QXC_ERR_RACE : QXC_ERR_CHANGE_ATTR);
    entry.step = Step::Placed;
    return true;
}

// An entry of the installed version that this one may no longer have, examined now and pinned as
// AddRemoval pins: Commit removes that inode only, or leaves the name alone. Missing entries, and
// entries no longer of the recorded type, are left out.
void InstallTransaction::Private::PinObsolete(const ManifestEntry &old,
                                              std::vector<Entry> &removals)
{
    detail::ParentAndName parent;
    struct stat status = {};
    struct stat dir = {};
    if (!detail::ResolveParent(RootFd(), old.path, parent) ||
        !StatEntry(parent.dir.Get(), parent.name, status) || fstat(parent.dir.Get(), &dir) != 0)
        return;
    const bool sameType = old.type == EntryType::File      ? S_ISREG(status.st_mode)
                          : old.type == EntryType::Symlink ? S_ISLNK(status.st_mode)
                                                           : S_ISDIR(status.st_mode);
    if (!sameType)
        return;
    if (old.config && !HoldsHash(parent.dir.Get(), parent.name, status, old.sha256))
        return; // changed by the administrator: it stays
    Entry entry = NewEntry(old.type == EntryType::Directory ? Kind::RemoveDir : Kind::Removal,
                           old.path, parent.name, false);
    entry.obsolete = true;
    entry.pinned = Identity::Of(status);
    entry.pinnedDir = Identity::Of(dir);
    removals.push_back(std::move(entry));
}

// AddDirs lists `relDir` and each directory above it as they are now (a directory it made has
// its `attrs`); one that cannot be examined is left out.
void InstallTransaction::Private::ListDirsOf(const std::string &relDir)
{
    const std::string path = ManifestPathOf(relDir);
    for (std::size_t end = 0; end != std::string::npos;) {
        end = path.find('/', end + 1);
        const std::string prefix = path.substr(0, end);
        UniqueFd dir;
        struct stat status = {};
        if (detail::OpenDirInRoot(RootFd(), prefix, dir) && fstat(dir.Get(), &status) == 0)
            List(DirListing(prefix, status));
    }
}

// ---- The journal (see journal.h for its records and their order) ----

bool InstallTransaction::Private::JournalWrite(const std::string &bytes)
{
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t written = write(journal->fd.Get(), bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return QRIX_FAIL(QXC_ERR_IO);
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// Names a staging entry before it is made.
bool InstallTransaction::Private::JournalStage(const Entry &entry)
{
    if (!journal)
        return true;
    detail::JournalRecord record;
    record.type = detail::JournalType::Stage;
    record.kind = static_cast<std::uint64_t>(entry.kind);
    record.relPath = entry.relPath;
    record.name = entry.name;
    record.spare = entry.spare;
    std::string bytes;
    detail::EncodeJournalRecord(record, bytes);
    return JournalWrite(bytes);
}

// Names a directory about to be made, and again once made with its inode.
bool InstallTransaction::Private::JournalMadeDir(const detail::MadeDir &made)
{
    if (!journal)
        return true;
    detail::JournalRecord record;
    record.type = detail::JournalType::MakeDir;
    record.flags = made.adopted ? 1 : 0;
    record.relPath = made.relPath;
    record.name = made.name;
    record.dev = made.dev;
    record.ino = made.ino;
    std::string bytes;
    detail::EncodeJournalRecord(record, bytes);
    return JournalWrite(bytes);
}

// One Entry record per entry in Commit's order, with what is under its name now, written in one
// piece before anything changes. Allocates: it runs before the first rename.
bool InstallTransaction::Private::JournalEntries()
{
    std::string bytes;
    ParentCache parents(RootFd(), pathBuffer);
    for (const std::size_t index : order) {
        Entry &entry = entries[index];
        const int dirFd = parents.Get(entry.relPath);
        if (dirFd < 0) {
            failedEntry = index;
            return QRIX_FAIL(detail::LookupErrorCode(errno));
        }
        struct stat now = {};
        entry.hadOld = StatEntry(dirFd, entry.name, now);
        if (!entry.hadOld && errno != ENOENT)
            return QRIX_FAIL(QXC_ERR_STAT);
        entry.prepared = Identity::Of(now);
        detail::JournalRecord record;
        record.type = detail::JournalType::Entry;
        record.kind = static_cast<std::uint64_t>(entry.kind);
        record.flags =
            (entry.hadOld ? 1U : 0U) | (entry.replacesDir ? 2U : 0U) | (entry.applyAttrs ? 4U : 0U);
        record.relPath = entry.relPath;
        record.name = entry.name;
        record.spare = entry.spare;
        record.dev = entry.staged.dev;
        record.ino = entry.staged.ino;
        record.oldDev = now.st_dev;
        record.oldIno = now.st_ino;
        record.oldMode = now.st_mode;
        record.oldUid = now.st_uid;
        record.oldGid = now.st_gid;
        record.pinDev = entry.pinned.dev;
        record.pinIno = entry.pinned.ino;
        record.uid = entry.attrs.uid;
        record.gid = entry.attrs.gid;
        record.mode = entry.attrs.mode;
        detail::EncodeJournalRecord(record, bytes);
    }
    return JournalWrite(bytes);
}

bool InstallTransaction::Private::JournalMark(detail::JournalType type, bool durable)
{
    if (!journal)
        return true;
    detail::JournalRecord record;
    record.type = type;
    std::string bytes;
    detail::EncodeJournalRecord(record, bytes);
    if (!JournalWrite(bytes))
        return false;
    return !durable || fdatasync(journal->fd.Get()) == 0 || QRIX_FAIL(QXC_ERR_IO);
}

// The journal's file goes once the transaction has ended, while it is the file made.
void InstallTransaction::Private::RemoveJournal() noexcept
{
    if (!journal)
        return;
    struct stat status = {};
    if (StatEntry(journal->dir.Get(), journal->name, status) && status.st_dev == journal->dev &&
        status.st_ino == journal->ino)
        unlinkat(journal->dir.Get(), journal->name.c_str(), 0);
    journal.reset();
}

// The files and links staged beside their destinations for `path` by earlier calls: removed, and
// left out of Commit.
void InstallTransaction::Private::DropEarlierEntries(const std::string &path)
{
    for (Entry &entry : entries) {
        if (entry.dropped || entry.path != path ||
            (entry.kind != Kind::File && entry.kind != Kind::Symlink))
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
    for (std::size_t index = entries.size(); index-- > 0;) {
        const Entry &entry = entries[index];
        if (entry.kind == Kind::Tree && path.size() > entry.path.size() &&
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
    const Entry &tree = entries[StagedTreeHolding(relDst)];
    const std::string path = ManifestPathOf(relDst);
    detail::ParentAndName parent;
    if (!detail::ResolveParent(RootFd(), tree.relPath, parent))
        return QRIX_FAIL(detail::LookupErrorCode(errno)) || FailAt(relDst);
    UniqueFd dir(openat(parent.dir.Get(), tree.spare.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status = {};
    if (!dir || fstat(dir.Get(), &status) != 0 || !Identity::Of(status).IsSameInode(tree.staged))
        return QRIX_FAIL(QXC_ERR_RACE) || FailAt(relDst);
    // Down the staged directory, which nobody else can enter, to the file's own.
    const std::string below = path.substr(tree.path.size() + 1);
    std::size_t start = 0;
    for (std::size_t slash; (slash = below.find('/', start)) != std::string::npos;
         start = slash + 1) {
        dir.Reset(openat(dir.Get(), below.substr(start, slash - start).c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) {
            return QRIX_FAIL(errno == ENOENT ? QXC_ERR_NOT_FOUND : QXC_ERR_NOT_DIR) ||
                   FailAt(relDst);
        }
    }
    const std::string name = below.substr(start);
    ReserveListing();
    configOutcomes.reserve(configOutcomes.size() + 1);
    if (unlinkat(dir.Get(), name.c_str(), 0) != 0 && errno != ENOENT)
        return QRIX_FAIL(errno == EISDIR ? QXC_ERR_IS_DIR : QXC_ERR_REPLACE) || FailAt(relDst);
    UniqueFd fd(detail::CreateEmptyFile(dir.Get(), name.c_str()));
    if (!fd)
        return QRIX_FAIL(QXC_ERR_CREATE) || FailAt(relDst);
    Entry scratch = NewEntry(Kind::File, relDst, name, false);
    ManifestEntry listing;
    // The set-ID bits at once too: the staged directory is closed to others until Commit.
    const bool filled = FillStagedFile(srcFd, source, fd.Get(), attrs, scratch, listing) &&
                        (scratch.setIdBits == 0 || fchmod(fd.Get(), attrs.mode) == 0 ||
                         QRIX_FAIL(QXC_ERR_CHANGE_ATTR));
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
    configOutcomes.emplace_back(path, outcome);
    List(std::move(listing));
    return true;
}

// The decision of AddConfigFile holds only for what it saw: anything else at the name (or another
// directory) fails the Commit.
bool InstallTransaction::Private::CheckGuard(int dirFd, Entry &entry)
{
    struct stat dir = {};
    struct stat found = {};
    if (fstat(dirFd, &dir) != 0)
        return QRIX_FAIL(QXC_ERR_STAT);
    const bool exists = StatEntry(dirFd, entry.name, found);
    if (!exists && errno != ENOENT)
        return QRIX_FAIL(QXC_ERR_STAT);
    entry.step = Step::Absent;
    if (!Identity::Of(dir).IsSameInode(entry.pinnedDir) || exists == entry.expectAbsent ||
        (exists && !Identity::Of(found).IsUnchanged(entry.pinned)))
        return QRIX_FAIL(QXC_ERR_RACE);
    if (!entry.applyAttrs)
        return true;
    if (!SetFileAttrsIfSame(dirFd, entry.name, entry.pinned, entry.attrs, &entry.oldAttrs))
        return QRIX_FAIL(errno == ESTALE ? QXC_ERR_RACE : QXC_ERR_CHANGE_ATTR);
    entry.step = Step::Placed;
    return true;
}

void InstallTransaction::Private::RefreshStaged(std::size_t index, int fd) noexcept
{
    struct stat status = {};
    if (index < entries.size() && fstat(fd, &status) == 0)
        entries[index].staged = Identity::Of(status);
}

// The path of the entry that failed the Commit, kept for GetFailedPath after the entries go.
void InstallTransaction::Private::NoteFailedEntry() noexcept
{
    try {
        failedPath = failedEntry < entries.size() ? entries[failedEntry].path : std::string();
    } catch (const std::bad_alloc &) {
        failedPath.clear();
    }
}

// With an old entry, an exchange: the new one takes the name and the old one the staging name,
// in one step, so that rollback is the same exchange again.
bool InstallTransaction::Private::PutFileInPlace(int dirFd, Entry &entry)
{
    // Without overwrite nothing may stand under the name, which the rename itself checks.
    struct stat old = {};
    if (!IsAsJournaled(dirFd, entry))
        return QRIX_FAIL(QXC_ERR_RACE);
    if (!entry.overwrite || !StatEntry(dirFd, entry.name, old)) {
        if (entry.overwrite && errno != ENOENT)
            return QRIX_FAIL(QXC_ERR_STAT);
        if (renameat2(dirFd, entry.spare.c_str(), dirFd, entry.name.c_str(), RENAME_NOREPLACE) != 0)
            return QRIX_FAIL(errno == EEXIST ? QXC_ERR_EXISTS : QXC_ERR_REPLACE);
        entry.step = Step::Placed;
        return true;
    }
    if (S_ISDIR(old.st_mode) && !IsReplaceableDir(dirFd, entry, old))
        return QRIX_FAIL(QXC_ERR_IS_DIR);
    entry.old = Identity::Of(old);
    if (renameat2(dirFd, entry.spare.c_str(), dirFd, entry.name.c_str(), RENAME_EXCHANGE) != 0)
        return QRIX_FAIL(QXC_ERR_REPLACE);
    entry.step = Step::Exchanged;
    return StripSetIdLeftover(dirFd, entry);
}

// With a journal, the entry under the name is the one its Entry record names (or still nothing):
// Recover can only put back what the journal knows of.
bool InstallTransaction::Private::IsAsJournaled(int dirFd, const Entry &entry) const noexcept
{
    if (!journal)
        return true;
    struct stat now = {};
    const bool exists = StatEntry(dirFd, entry.name, now);
    return exists == entry.hadOld && (!exists || Identity::Of(now).IsSameInode(entry.prepared));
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
           IsEmptyButOurs(dir.Get(), entries);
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
            !IsEmptyButOurs(dir.Get(), entries))
            return true;
    }
    if (!MoveToSpare(dirFd, entry))
        return QRIX_FAIL(QXC_ERR_REPLACE);
    entry.old = Identity::Of(found);
    entry.step = Step::Moved;
    return true;
}

// Renames the entry under `name` to `spare`, drawing another suffix while that name is taken
// (without a journal, which names this staging name only). False with errno.
bool InstallTransaction::Private::MoveToSpare(int dirFd, Entry &entry) noexcept
{
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        if (attempt > 0 && journal)
            break;
        if (attempt > 0)
            detail::DrawRandomSuffix(entry.spare, &names);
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
    const Entry &earlier = entries[removal.replaces];
    return earlier.kind == Kind::Removal ? found.IsSameInode(earlier.pinned)
                                         : found.IsSameInode(earlier.staged);
}

// The last entry added for `relPath` as written, or kNoEntry.
std::size_t InstallTransaction::Private::LastEntryFor(const std::string &relPath) const noexcept
{
    for (std::size_t index = entries.size(); index-- > 0;) {
        if (entries[index].relPath == relPath)
            return index;
    }
    return kNoEntry;
}

// Only the entry that AddRemoval examined, in the directory it was in: a directory replaced since
// (a link to elsewhere in the root) or another entry under the name fails the Commit.
bool InstallTransaction::Private::MoveAway(int dirFd, Entry &entry)
{
    struct stat dir = {};
    if (fstat(dirFd, &dir) != 0)
        return QRIX_FAIL(QXC_ERR_STAT);
    struct stat old = {};
    const bool sameDir = Identity::Of(dir).IsSameInode(entry.pinnedDir);
    bool absent = false;
    if (sameDir && !StatEntry(dirFd, entry.name, old)) {
        if (errno != ENOENT)
            return QRIX_FAIL(QXC_ERR_STAT);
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
        return QRIX_FAIL(QXC_ERR_REPLACE);
    entry.step = Step::Moved;
    // Whoever can write the directory may have swapped the entry since the stat: Undo puts back
    // what was moved.
    struct stat moved = {};
    if (!StatEntry(dirFd, entry.spare, moved) || !IsPinned(entry, Identity::Of(moved)))
        return QRIX_FAIL(QXC_ERR_RACE);
    return StripSetIdLeftover(dirFd, entry);
}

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

void InstallTransaction::Private::DropOld(int dirFd, const Entry &entry) noexcept
{
    if (entry.step != Step::Exchanged && entry.step != Step::Moved)
        return;
    if (S_ISDIR(entry.old.mode)) {
        RemoveEmptiedDir(dirFd, entry.spare, entry.old);
    } else {
        RemoveIfSame(dirFd, entry.spare, entry.old);
    }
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
        if ((entry.kind == Kind::Removal || entry.kind == Kind::RemoveDir) && entry.spare.empty())
            entry.spare = detail::RandomName(detail::kStageEntryPrefix, &names);
    }
    PlanOrder();
    for (UniqueFd &fd : reserved)
        fd.Reset();
}

// The order of Commit: the entries as added, then the obsolete removals (directories, deepest
// first, last), then the files and links that replace a directory, which those removals may have
// emptied. An obsolete entry that the transaction lists after all is no removal.
void InstallTransaction::Private::PlanOrder()
{
    const Manifest &listing = MakeManifest();
    order.clear();
    order.reserve(entries.size());
    const auto phaseOf = [](const Entry &entry) {
        if (entry.kind == Kind::RemoveDir)
            return 2;
        if (entry.obsolete)
            return 1;
        return entry.replacesDir ? 3 : 0;
    };
    for (int phase = 0; phase < 4; ++phase) {
        for (std::size_t index = 0; index < entries.size(); ++index) {
            const Entry &entry = entries[index];
            const bool listed =
                (entry.obsolete || entry.kind == Kind::RemoveDir) && listing.Find(entry.path);
            if (phaseOf(entry) == phase && !listed && !entry.dropped)
                order.push_back(index);
        }
    }
}

bool InstallTransaction::Private::PutAllInPlace() noexcept
{
    ParentCache parents(RootFd(), pathBuffer);
    for (const std::size_t index : order) {
        failedEntry = index;
        Entry &entry = entries[index];
        const int dirFd = parents.Get(entry.relPath);
        if (dirFd < 0)
            return QRIX_FAIL(detail::LookupErrorCode(errno));
        if (!PutInPlace(dirFd, entry))
            return false;
    }
    failedEntry = kNoEntry;
    return true;
}

// After the point of no return: an old entry that cannot be removed stays under its staging name.
void InstallTransaction::Private::DropAllOld() noexcept
{
    ParentCache parents(RootFd(), pathBuffer);
    for (const std::size_t index : order) {
        const Entry &entry = entries[index];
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
    {
        // Closed before the directories go: the walk may need both reserved descriptors.
        ParentCache parents(RootFd(), pathBuffer);
        for (auto index = order.rbegin(); index != order.rend(); ++index) {
            Entry &entry = entries[*index];
            if (const int dirFd = parents.Get(entry.relPath); dirFd >= 0)
                Undo(dirFd, entry);
        }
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

// ---- AddTree: a source tree staged whole ----

// One entry of a source tree, opened or read as its type needs: a file open for reading, a
// directory open for listing, a link's text. `status` is of that very entry.
struct SourceItem {
    EntryType type = EntryType::File;
    struct stat status = {};
    UniqueFd fd;
    std::string target;
};

// One AddTree call. A directory that exists at the destination has its entries staged one by one
// beside their destinations (and its attributes changed at Commit); a directory that does not is
// made under a staging name with mode 0, filled with its entries under their final names, and put
// in place by one rename at Commit. A failure takes back everything the call staged.
class __attribute__((visibility("hidden"))) InstallTransaction::Private::TreeStaging {
public:
    TreeStaging(Private &transaction, bool overwrite)
        : t_(transaction), overwrite_(overwrite), firstEntry_(transaction.entries.size()),
          firstListed_(transaction.listed.size())
    {
    }
    ~TreeStaging()
    {
        if (!kept_)
            Discard();
    }
    TreeStaging(const TreeStaging &) = delete;
    TreeStaging &operator=(const TreeStaging &) = delete;

    void Keep() { kept_ = true; }
    void Discard() noexcept;

    // The entries of `srcDir` into the existing directory `dstDir` (`rel` as written from the
    // root, `path` in manifest form).
    bool StageDirectory(int srcDir, int dstDir, const std::string &rel, const std::string &path,
                        int depth);

private:
    static constexpr int kMaxDepth = 256;

    struct Leader { // the first staged link of a source inode with several links
        UniqueFd fd;
        ManifestEntry listing;
        std::size_t entry; // kNoEntry inside a staged directory
    };
    using InodeKey = std::pair<dev_t, ino_t>;

    bool OpenItem(int srcDir, const DirItem &item, SourceItem &source);
    bool StageDirItem(SourceItem &source, int dstDir, const struct stat *existing,
                      const std::string &name, const std::string &rel, const std::string &path,
                      int depth);
    bool StageNewTree(SourceItem &source, int dstDir, bool replacing, const std::string &rel,
                      const std::string &path, int depth);
    bool StageLeaf(SourceItem &source, int dstDir, const struct stat *existing,
                   const std::string &name, const std::string &rel, const std::string &path,
                   const DirTraits &traits);
    bool StageInside(int srcDir, int dstDir, const std::string &path, int depth);
    bool CreateInside(SourceItem &source, int dstDir, const std::string &name,
                      const std::string &path, int depth, const DirTraits &traits);
    bool CreateFileInside(SourceItem &source, int dstDir, const std::string &name,
                          ManifestEntry &listing, const DirTraits &traits);
    bool TraitsOfDir(int dirFd, DirTraits &traits) const;
    Leader *FindLeader(const struct stat &status);
    void AddLeader(const struct stat &status, UniqueFd fd, const ManifestEntry &listing,
                   std::size_t entry);

    Private &t_;
    const bool overwrite_;
    const std::size_t firstEntry_;
    const std::size_t firstListed_;
    bool kept_ = false;
    std::map<InodeKey, Leader> leaders_;
};

namespace {

bool OpenSourceDir(int sourceRootFd, const std::string &relSrcDir, UniqueFd &fd)
{
    UniqueFd path;
    if (!detail::OpenDirInRoot(sourceRootFd, relSrcDir, path))
        return QRIX_FAIL(errno == ENOENT ? QXC_ERR_NOT_FOUND : QXC_ERR_BAD_PATH);
    fd.Reset(openat(path.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd ? true : QRIX_FAIL(QXC_ERR_BAD_PATH);
}

// Links in place get the source link's owner and times, as an archive's extraction gives them.
bool CopyLinkAttrs(int dirFd, const char *name, const struct stat &source)
{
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
    if (errno != ENOENT && errno != EPERM)
        return false;
    return linkat(AT_FDCWD, ProcFdPath(fd).text, dirFd, name, AT_SYMLINK_FOLLOW) == 0;
}

} // namespace

bool InstallTransaction::Private::TreeStaging::StageDirectory(int srcDir, int dstDir,
                                                              const std::string &rel,
                                                              const std::string &path, int depth)
{
    if (depth > kMaxDepth)
        return QRIX_FAIL(QXC_ERR_BAD_PATH) || t_.FailAt(path);
    std::vector<DirItem> items;
    DirTraits traits;
    if (!ListDirectory(srcDir, items))
        return QRIX_FAIL(QXC_ERR_IO) || t_.FailAt(path);
    if (!TraitsOfDir(dstDir, traits))
        return t_.FailAt(path);
    for (const DirItem &item : items) {
        const std::string childRel = JoinPath(rel, item.name);
        const std::string childPath = JoinPath(path, item.name);
        SourceItem source;
        if (!OpenItem(srcDir, item, source))
            return t_.FailAt(childPath);
        struct stat existing = {};
        const bool exists = StatEntry(dstDir, item.name, existing);
        if (!exists && errno != ENOENT)
            return QRIX_FAIL(QXC_ERR_STAT) || t_.FailAt(childPath);
        const struct stat *found = exists ? &existing : nullptr;
        const bool staged =
            source.type == EntryType::Directory
                ? StageDirItem(source, dstDir, found, item.name, childRel, childPath, depth)
                : StageLeaf(source, dstDir, found, item.name, childRel, childPath, traits);
        if (!staged)
            return t_.failedPath.empty() ? t_.FailAt(childPath) : false;
    }
    return true;
}

bool InstallTransaction::Private::TreeStaging::OpenItem(int srcDir, const DirItem &item,
                                                        SourceItem &source)
{
    const char *name = item.name.c_str();
    unsigned char type = item.type;
    if (type == DT_UNKNOWN) {
        if (fstatat(srcDir, name, &source.status, AT_SYMLINK_NOFOLLOW) != 0)
            return QRIX_FAIL(errno == ENOENT ? QXC_ERR_NOT_FOUND : QXC_ERR_STAT);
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
            return QRIX_FAIL(errno == ENOENT ? QXC_ERR_NOT_FOUND : QXC_ERR_BAD_PATH);
        return fstat(source.fd.Get(), &source.status) == 0 ? true : QRIX_FAIL(QXC_ERR_STAT);
    case DT_LNK:
        source.type = EntryType::Symlink;
        if (!ReadLinkAt(srcDir, name, source.target))
            return false;
        if (fstatat(srcDir, name, &source.status, AT_SYMLINK_NOFOLLOW) != 0)
            return QRIX_FAIL(QXC_ERR_STAT);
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
    if (S_ISDIR(existing->st_mode)) {
        child.Reset(openat(dstDir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status = {};
        if (!child || fstat(child.Get(), &status) != 0 || status.st_ino != existing->st_ino)
            return QRIX_FAIL(QXC_ERR_RACE);
        const FileAttrs attrs = AttrsOf(source.status);
        if (!SameAttrs(attrs, AttrsOf(status))) {
            t_.ReserveEntry();
            Entry entry = NewEntry(Kind::DirAttrs, rel, name, overwrite_);
            entry.attrs = attrs;
            entry.pinned = Identity::Of(status);
            t_.entries.push_back(std::move(entry));
        }
    } else if (!S_ISLNK(existing->st_mode) ||
               !detail::OpenChildDir(t_.RootFd(), dstDir, name, child)) {
        // Not a directory, nor a link to one inside the root: replaced by the new directory.
        if (!overwrite_)
            return QRIX_FAIL(QXC_ERR_EXISTS);
        return StageNewTree(source, dstDir, true, rel, path, depth);
    }
    t_.List(DirListing(path, source.status));
    return StageDirectory(source.fd.Get(), child.Get(), rel, path, depth + 1);
}

bool InstallTransaction::Private::TreeStaging::StageNewTree(SourceItem &source, int dstDir,
                                                            bool replacing, const std::string &rel,
                                                            const std::string &path, int depth)
{
    t_.ReserveEntry();
    Entry entry = NewEntry(Kind::Tree, rel, rel.substr(rel.rfind('/') + 1), overwrite_);
    entry.overwrite = replacing || overwrite_;
    entry.attrs = AttrsOf(source.status);
    UniqueFd staged;
    const NameAttempt made = t_.StageUnderFreshName(entry, [&](const std::string &name) {
        if (mkdirat(dstDir, name.c_str(), 0) != 0)
            return AttemptOf(false);
        staged.Reset(detail::OpenDirNoFollow(dstDir, name.c_str()));
        return staged ? NameAttempt::Made : NameAttempt::Taken; // not to be opened: another name
    });
    if (made == NameAttempt::Refused)
        return false;
    if (made == NameAttempt::Failed)
        return QRIX_FAIL(QXC_ERR_CREATE);
    struct stat status = {};
    // Only the directory just made, as AdoptNewDir accepts it: the effective user's, no
    // permission bit, empty.
    if (!staged || fstat(staged.Get(), &status) != 0 ||
        !detail::IsOwnWithout(status, kPermissionBits & ~S_ISGID) ||
        !IsEmptyButOurs(staged.Get(), {}))
        return QRIX_FAIL(QXC_ERR_RACE);
    entry.staged = Identity::Of(status);
    t_.entries.push_back(std::move(entry)); // from here on, Discard removes it
    if (!detail::ClearAcls(staged.Get()) || !t_.NoteFilesystem(dstDir, status.st_dev))
        return QRIX_FAIL(QXC_ERR_CHANGE_ATTR);
    t_.List(DirListing(path, source.status));
    return StageInside(source.fd.Get(), staged.Get(), path, depth + 1);
}

bool InstallTransaction::Private::TreeStaging::StageInside(int srcDir, int dstDir,
                                                           const std::string &path, int depth)
{
    if (depth > kMaxDepth)
        return QRIX_FAIL(QXC_ERR_BAD_PATH) || t_.FailAt(path);
    std::vector<DirItem> items;
    DirTraits traits;
    if (!ListDirectory(srcDir, items))
        return QRIX_FAIL(QXC_ERR_IO) || t_.FailAt(path);
    if (!TraitsOfDir(dstDir, traits))
        return t_.FailAt(path);
    for (const DirItem &item : items) {
        const std::string childPath = JoinPath(path, item.name);
        SourceItem source;
        if (!OpenItem(srcDir, item, source) ||
            !CreateInside(source, dstDir, item.name, childPath, depth, traits))
            return t_.failedPath.empty() ? t_.FailAt(childPath) : false;
    }
    return true;
}

// Inside a staged directory, which nobody else can enter, each entry is made under its final name
// with its final attributes at once.
bool InstallTransaction::Private::TreeStaging::CreateInside(SourceItem &source, int dstDir,
                                                            const std::string &name,
                                                            const std::string &path, int depth,
                                                            const DirTraits &traits)
{
    ManifestEntry listing;
    switch (source.type) {
    case EntryType::File:
        if (!CreateFileInside(source, dstDir, name, listing, traits))
            return false;
        listing.path = path;
        t_.List(std::move(listing));
        return true;
    case EntryType::Symlink:
        if (symlinkat(source.target.c_str(), dstDir, name.c_str()) != 0)
            return QRIX_FAIL(QXC_ERR_CREATE);
        if (!CopyLinkAttrs(dstDir, name.c_str(), source.status))
            return QRIX_FAIL(QXC_ERR_CHANGE_ATTR);
        t_.List(LinkListing(path, source.target, source.status));
        return true;
    case EntryType::Directory:
        break;
    }
    if (mkdirat(dstDir, name.c_str(), 0) != 0)
        return QRIX_FAIL(QXC_ERR_CREATE);
    const UniqueFd dir(
        openat(dstDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const FileAttrs attrs = AttrsOf(source.status);
    if (!dir)
        return QRIX_FAIL(QXC_ERR_CREATE);
    if (fchown(dir.Get(), attrs.uid, attrs.gid) != 0 || fchmod(dir.Get(), attrs.mode) != 0)
        return QRIX_FAIL(QXC_ERR_CHANGE_ATTR);
    t_.List(DirListing(path, source.status));
    return StageInside(source.fd.Get(), dir.Get(), path, depth + 1);
}

bool InstallTransaction::Private::TreeStaging::CreateFileInside(SourceItem &source, int dstDir,
                                                                const std::string &name,
                                                                ManifestEntry &listing,
                                                                const DirTraits &traits)
{
    if (Leader *leader = FindLeader(source.status)) {
        if (!LinkHeldFile(leader->fd.Get(), dstDir, name.c_str()))
            return QRIX_FAIL(QXC_ERR_CREATE);
        listing = leader->listing;
        if (leader->entry != kNoEntry) // a link changes the inode's change time
            t_.RefreshStaged(leader->entry, leader->fd.Get());
        return true;
    }
    UniqueFd fd(detail::CreateEmptyFile(dstDir, name.c_str()));
    if (!fd)
        return QRIX_FAIL(QXC_ERR_CREATE);
    const FileAttrs attrs = AttrsOf(source.status);
    // The whole mode, set-ID bits included: nobody can reach the staged directory before Commit
    // gives it its mode.
    if (!t_.SetCreatedAttrs(fd.Get(), attrs, attrs.mode, traits))
        return false;
    if (!t_.sha)
        t_.sha = std::make_unique<detail::Sha256>();
    if (t_.copyBuffer.empty())
        t_.copyBuffer.resize(std::size_t{256} * 1024);
    off_t copied = 0;
    if (!CopyAndHash(source.fd.Get(), fd.Get(), source.status.st_size, t_.copyBuffer, *t_.sha,
                     copied))
        return QRIX_FAIL(QXC_ERR_IO);
    const timespec times[2] = {source.status.st_atim, source.status.st_mtim};
    if (futimens(fd.Get(), times) != 0)
        return QRIX_FAIL(QXC_ERR_CHANGE_ATTR);
    listing.type = EntryType::File;
    listing.attrs = attrs;
    listing.mtime = WholeSeconds(source.status.st_mtim);
    listing.size = static_cast<unsigned long long>(copied);
    listing.sha256 = t_.sha->FinalHex();
    if (source.status.st_nlink > 1)
        AddLeader(source.status, std::move(fd), listing, kNoEntry);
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
            return QRIX_FAIL(QXC_ERR_CHANGE_ATTR);
        if (!t_.NoteFilesystem(dstDir, link.st_dev))
            return false;
        entry.staged = Identity::Of(link);
        guard.Release();
        t_.entries.push_back(std::move(entry));
        t_.List(LinkListing(path, source.target, source.status));
        return true;
    }
    if (Leader *leader = FindLeader(source.status)) {
        const NameAttempt made = t_.StageUnderFreshName(entry, [&](const std::string &name) {
            return AttemptOf(LinkHeldFile(leader->fd.Get(), dstDir, name.c_str()));
        });
        if (made == NameAttempt::Refused)
            return false;
        struct stat linked = {};
        if (!StatEntry(dstDir, entry.spare, linked))
            return QRIX_FAIL(QXC_ERR_CREATE);
        entry.staged = Identity::Of(linked);
        entry.leader = leader->entry == kNoEntry ? t_.entries.size() : leader->entry;
        if (leader->entry != kNoEntry)
            t_.RefreshStaged(leader->entry, leader->fd.Get());
        listing = leader->listing;
        listing.path = path;
        t_.entries.push_back(std::move(entry));
        t_.List(std::move(listing));
        return true;
    }
    if (!t_.StageFile(source.fd.Get(), source.status, dstDir, entry, AttrsOf(source.status),
                      listing, traits))
        return false;
    listing.path = path;
    if (source.status.st_nlink > 1) {
        UniqueFd held(openat(dstDir, entry.spare.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat status = {};
        if (!held || fstat(held.Get(), &status) != 0 ||
            !Identity::Of(status).IsSameInode(entry.staged)) {
            unlinkat(dstDir, entry.spare.c_str(), 0);
            return QRIX_FAIL(QXC_ERR_RACE);
        }
        AddLeader(source.status, std::move(held), listing, t_.entries.size());
    }
    t_.entries.push_back(std::move(entry));
    t_.List(std::move(listing));
    return true;
}

bool InstallTransaction::Private::TreeStaging::TraitsOfDir(int dirFd, DirTraits &traits) const
{
    struct stat dir = {};
    if (fstat(dirFd, &dir) != 0)
        return QRIX_FAIL(QXC_ERR_STAT);
    traits = TraitsOf(dirFd, dir, t_.euid, t_.egid);
    return true;
}

InstallTransaction::Private::TreeStaging::Leader *
InstallTransaction::Private::TreeStaging::FindLeader(const struct stat &status)
{
    if (status.st_nlink < 2)
        return nullptr;
    const auto found = leaders_.find(InodeKey(status.st_dev, status.st_ino));
    return found == leaders_.end() ? nullptr : &found->second;
}

void InstallTransaction::Private::TreeStaging::AddLeader(const struct stat &status, UniqueFd fd,
                                                         const ManifestEntry &listing,
                                                         std::size_t entry)
{
    leaders_.emplace(InodeKey(status.st_dev, status.st_ino), Leader{std::move(fd), listing, entry});
}

// Removes what this call staged, last first, and forgets what it listed.
void InstallTransaction::Private::TreeStaging::Discard() noexcept
{
    kept_ = true;
    leaders_.clear();
    for (std::size_t index = t_.entries.size(); index-- > firstEntry_;) {
        const Entry &entry = t_.entries[index];
        try {
            detail::ParentAndName parent;
            if (entry.kind != Kind::DirAttrs &&
                detail::ResolveParent(t_.RootFd(), entry.relPath, parent)) {
                if (entry.kind == Kind::Tree) {
                    RemoveStagedTree(parent.dir.Get(), entry.spare.c_str(), entry.staged);
                } else {
                    RemoveIfSame(parent.dir.Get(), entry.spare, entry.staged);
                }
            }
        } catch (const std::bad_alloc &) {
            // What stays behind carries the staging pattern.
        }
    }
    t_.entries.erase(t_.entries.begin() + static_cast<std::ptrdiff_t>(firstEntry_),
                     t_.entries.end());
    t_.listed.erase(t_.listed.begin() + static_cast<std::ptrdiff_t>(firstListed_), t_.listed.end());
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
    d->RemoveJournal();
}

bool InstallTransaction::AddDirs(const std::string &relDir, const FileAttrs &attrs)
{
    if (!d->IsUsable())
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    if (!d->ReserveDescriptors())
        return false;
    std::vector<detail::MadeDir> made;
    const detail::MakeDirsObserver observer = [this](const detail::MadeDir &dir) {
        return d->JournalMadeDir(dir);
    };
    const bool ok = detail::MakeDirsInRoot(d->RootFd(), relDir, attrs, &made,
                                           detail::InRootRoute::Auto, &observer);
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
        return QRIX_FAIL(QXCErrGet()) || d->FailAt(relDir); // the same code, of this module
    d->ListDirsOf(relDir);
    return true;
}

bool InstallTransaction::AddFile(const std::string &src, const std::string &relDst,
                                 const FileAttrs &attrs, bool overwrite)
{
    if (!d->IsUsable() || !IsUsableString(src) || (attrs.mode & ~kPermissionBits) != 0)
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    UniqueFd source;
    struct stat sourceStatus = {};
    if (!OpenSource(src, source, sourceStatus))
        return d->FailAt(relDst);
    return d->AddStagedFile(source.Get(), sourceStatus, relDst, attrs, overwrite);
}

bool InstallTransaction::AddFile(const RootDir &source, const std::string &relSrc,
                                 const std::string &relDst, const FileAttrs &attrs, bool overwrite)
{
    if (!d->IsUsable() || !source.IsOpen() || (attrs.mode & ~kPermissionBits) != 0)
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    UniqueFd file;
    struct stat status = {};
    if (!OpenSourceInRoot(source.d->fd.Get(), relSrc, file, status))
        return d->FailAt(relDst);
    return d->AddStagedFile(file.Get(), status, relDst, attrs, overwrite);
}

bool InstallTransaction::AddConfigFile(const RootDir &source, const std::string &relSrc,
                                       const std::string &relDst, const FileAttrs &attrs,
                                       const Manifest &installed)
{
    if (!d->IsUsable() || !source.IsOpen() || (attrs.mode & ~kPermissionBits) != 0)
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    UniqueFd file;
    struct stat status = {};
    detail::ParentAndName parent;
    if (!OpenSourceInRoot(source.d->fd.Get(), relSrc, file, status))
        return d->FailAt(relDst);
    if (!ResolveDestination(d->RootFd(), relDst, parent)) {
        // A directory that an earlier AddTree stages whole: nothing is at relDst now.
        const int code = QXCErrGet();
        if (code == QXC_ERR_NOT_FOUND && d->StagedTreeHolding(relDst) != kNoEntry)
            return d->AddConfigInsideTree(file.Get(), status, relDst, attrs, installed);
        return d->FailAt(relDst);
    }
    if (parent.name.size() + sizeof kNewBesideSuffix - 1 > NAME_MAX)
        return QRIX_FAIL(QXC_ERR_BAD_PATH) || d->FailAt(relDst);
    struct stat dir = {};
    if (fstat(parent.dir.Get(), &dir) != 0)
        return QRIX_FAIL(QXC_ERR_STAT) || d->FailAt(relDst);

    // An earlier Add call of this path (AddTree's, say) is taken over: only the decision counts.
    d->DropEarlierEntries(ManifestPathOf(relDst));
    // The new content is staged first: its hash is part of the decision.
    Entry entry = NewEntry(Kind::File, relDst, parent.name, true);
    d->ReserveEntry(2); // the guard and the file
    d->ReserveListing();
    d->configOutcomes.reserve(d->configOutcomes.size() + 1);
    ManifestEntry listing;
    if (!d->ReserveDescriptors() ||
        !d->StageFile(file.Get(), status, parent.dir.Get(), entry, attrs, listing))
        return d->FailAt(relDst);
    StagedEntryGuard staged(parent.dir.Get(), entry.spare);

    // What is at relDst now, never followed or opened unless it is a regular file.
    Entry guard = NewEntry(Kind::Guard, relDst, parent.name, false);
    guard.pinnedDir = Identity::Of(dir);
    struct stat now = {};
    std::string current; // its hash; empty for anything but a regular file
    if (!StatEntry(parent.dir.Get(), parent.name, now)) {
        if (errno != ENOENT)
            return QRIX_FAIL(QXC_ERR_STAT) || d->FailAt(relDst);
        guard.expectAbsent = true;
    } else {
        guard.pinned = Identity::Of(now);
        UniqueFd held;
        struct stat opened = {};
        if (S_ISREG(now.st_mode) &&
            (!OpenSourceFileAt(parent.dir.Get(), parent.name.c_str(), held, opened) ||
             opened.st_ino != now.st_ino || !detail::HashFile(held.Get(), current)))
            return QRIX_FAIL(QXC_ERR_RACE) || d->FailAt(relDst);
    }
    const ManifestEntry *before = installed.Find(listing.path);
    const std::string shipped =
        before != nullptr && before->type == EntryType::File ? before->sha256 : std::string();
    const ConfigOutcome outcome =
        DecideConfig(guard.expectAbsent, current, shipped, listing.sha256);

    listing.config = true;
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
        guard.applyAttrs = true;
        guard.attrs = attrs;
        [[fallthrough]];
    case ConfigOutcome::KeptLocal:
    case ConfigOutcome::KeptRemoved:
        entry.kind = Kind::Guard; // nothing staged stays
        break;
    }
    if (entry.kind == Kind::Guard) {
        d->entries.push_back(std::move(guard));
    } else {
        staged.Release();
        d->entries.push_back(std::move(guard));
        d->entries.push_back(std::move(entry));
    }
    d->configOutcomes.emplace_back(listing.path, outcome);
    d->List(std::move(listing));
    return true;
}

bool InstallTransaction::GetConfigOutcome(const std::string &relDst, ConfigOutcome &outcome) const
{
    const std::string path = ManifestPathOf(relDst);
    for (auto found = d->configOutcomes.rbegin(); found != d->configOutcomes.rend(); ++found) {
        if (found->first == path) {
            outcome = found->second;
            return true;
        }
    }
    return QRIX_FAIL(QXC_ERR_NOT_FOUND);
}

bool InstallTransaction::Private::AddStagedFile(int srcFd, const struct stat &source,
                                                const std::string &relDst, const FileAttrs &attrs,
                                                bool overwrite)
{
    detail::ParentAndName parent;
    if (!ResolveDestination(RootFd(), relDst, parent) ||
        !CheckDestination(parent.dir.Get(), parent.name, overwrite))
        return FailAt(relDst);
    Entry entry = NewEntry(Kind::File, relDst, parent.name, overwrite);
    ReserveEntry();
    ReserveListing();
    ManifestEntry listing;
    if (!ReserveDescriptors() || !StageFile(srcFd, source, parent.dir.Get(), entry, attrs, listing))
        return FailAt(relDst);
    entries.push_back(std::move(entry));
    List(std::move(listing));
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
        return d->FailAt(relLink);

    Entry entry = NewEntry(Kind::Symlink, relLink, parent.name, overwrite);
    d->ReserveEntry();
    d->ReserveListing();
    if (!d->ReserveDescriptors() || !d->CreateStagedLink(parent.dir.Get(), target, entry))
        return d->FailAt(relLink);
    StagedEntryGuard guard(parent.dir.Get(), entry.spare);
    struct stat link = {};
    if (!d->NoteFilesystem(parent.dir.Get(), entry.staged.dev) ||
        !StatEntry(parent.dir.Get(), entry.spare, link))
        return d->FailAt(relLink);
    guard.Release();
    d->List(LinkListing(entry.path, target, link));
    d->entries.push_back(std::move(entry));
    return true;
}

bool InstallTransaction::AddRemoval(const std::string &relPath)
{
    if (!d->IsUsable())
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    detail::ParentAndName parent;
    if (!ResolveDestination(d->RootFd(), relPath, parent))
        return d->FailAt(relPath);
    struct stat status = {};
    if (!StatEntry(parent.dir.Get(), parent.name, status))
        return QRIX_FAIL(errno == ENOENT ? QXC_ERR_NOT_FOUND : QXC_ERR_STAT) || d->FailAt(relPath);
    if (S_ISDIR(status.st_mode))
        return QRIX_FAIL(QXC_ERR_IS_DIR) || d->FailAt(relPath);
    struct stat dir = {};
    if (fstat(parent.dir.Get(), &dir) != 0)
        return QRIX_FAIL(QXC_ERR_STAT) || d->FailAt(relPath);
    d->ReserveEntry();
    d->ReserveListing();
    if (!d->ReserveDescriptors() || !d->NoteFilesystem(parent.dir.Get(), status.st_dev))
        return d->FailAt(relPath);

    Entry entry = NewEntry(Kind::Removal, relPath, parent.name, false);
    entry.pinned = Identity::Of(status);
    entry.pinnedDir = Identity::Of(dir);
    entry.replaces = d->LastEntryFor(relPath);
    d->Unlist(entry.path);
    d->entries.push_back(std::move(entry));
    return true;
}

bool InstallTransaction::AddTree(const RootDir &source, const std::string &relSrcDir,
                                 const std::string &relDstDir, bool overwrite)
{
    if (!d->IsUsable() || !source.IsOpen() || detail::HoldsNul(relSrcDir) ||
        detail::HoldsNul(relDstDir))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    UniqueFd srcDir;
    UniqueFd dstDir;
    if (!OpenSourceDir(source.d->fd.Get(), relSrcDir, srcDir))
        return d->FailAt(relDstDir);
    if (!detail::OpenDirInRoot(d->RootFd(), relDstDir, dstDir))
        return QRIX_FAIL(detail::LookupErrorCode(errno)) || d->FailAt(relDstDir);
    if (!d->ReserveDescriptors())
        return false;

    // The failure's entry is noted by the deepest level that sees it; the one noted by an earlier
    // call stands when this one succeeds.
    std::string earlierFailure = std::move(d->failedPath);
    d->failedPath.clear();
    Private::TreeStaging staging(*d, overwrite);
    const std::string rel = relDstDir.substr(0, relDstDir.find_last_not_of('/') + 1);
    if (!staging.StageDirectory(srcDir.Get(), dstDir.Get(), rel, ManifestPathOf(relDstDir), 0)) {
        staging.Discard();
        return QRIX_FAIL(QXCErrGet()); // the same code, reported by this module
    }
    staging.Keep();
    d->failedPath = std::move(earlierFailure);
    return true;
}

bool InstallTransaction::AddObsolete(const Manifest &installed)
{
    if (!d->IsUsable())
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    if (!d->ReserveDescriptors())
        return false;
    const Manifest &current = d->MakeManifest();
    std::vector<Entry> removals;
    // Deepest first: in path order a directory comes before everything below it.
    for (std::size_t index = installed.GetSize(); index-- > 0;) {
        const ManifestEntry &old = installed.GetEntry(index);
        if (current.Find(old.path) == nullptr)
            d->PinObsolete(old, removals);
    }
    d->entries.reserve(d->entries.size() + removals.size());
    for (Entry &entry : removals)
        d->entries.push_back(std::move(entry));
    return true;
}

const Manifest &InstallTransaction::GetManifest() const
{
    return d->MakeManifest();
}

std::string InstallTransaction::GetFailedPath() const
{
    return d->failedPath;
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
    d->failedEntry = kNoEntry;
    // With a journal, its Entry records come first, then (made durable by the first syncfs with
    // the data) the Commit record; the Placed record goes with the second syncfs.
    using detail::JournalType;
    if ((d->journal && !d->JournalEntries()) || (sync && !d->SyncFilesystems()) ||
        !d->JournalMark(JournalType::Commit, sync) || !d->PutAllInPlace() ||
        !d->JournalMark(JournalType::Placed, false) || (sync && !d->SyncFilesystems())) {
        d->NoteFailedEntry();
        d->UndoAll();
        d->RemoveJournal();
        d->finished = true;
        return false;
    }
    d->DropAllOld();
    d->RemoveJournal();
    d->finished = true;
    return true;
}

bool InstallTransaction::SetJournal(const std::string &relJournal)
{
    if (!d->IsUsable() || d->journal || !d->entries.empty() || !d->createdDirs.empty() ||
        !d->listed.empty())
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    detail::ParentAndName parent;
    if (!ResolveDestination(d->RootFd(), relJournal, parent))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG) || d->FailAt(relJournal);
    auto journal = std::make_unique<Private::Journal>();
    journal->fd.Reset(openat(parent.dir.Get(), parent.name.c_str(),
                             O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             0600));
    if (!journal->fd) {
        return QRIX_FAIL(errno == EEXIST ? QXC_ERR_EXISTS : QXC_ERR_CREATE) ||
               d->FailAt(relJournal);
    }
    struct stat status = {};
    if (!detail::ClearAcls(journal->fd.Get()) || fstat(journal->fd.Get(), &status) != 0) {
        unlinkat(parent.dir.Get(), parent.name.c_str(), 0);
        return QRIX_FAIL(QXC_ERR_CREATE) || d->FailAt(relJournal);
    }
    journal->dir = std::move(parent.dir);
    journal->name = std::move(parent.name);
    journal->dev = status.st_dev;
    journal->ino = status.st_ino;
    d->journal = std::move(journal);
    std::string header;
    detail::EncodeJournalRecord(detail::JournalRecord{}, header);
    if (!d->JournalWrite(header) || !d->NoteFilesystem(d->journal->dir.Get(), status.st_dev) ||
        !d->ReserveDescriptors()) {
        d->RemoveJournal();
        return false;
    }
    return true;
}

namespace {

// ---- Recover: the root as before the transaction, or as its Commit would have left it ----

using detail::JournalRecord;
using detail::JournalType;

bool IsStagingSpare(const std::string &name)
{
    return detail::IsStagingName(name, detail::kStageEntryPrefix);
}

bool Holds(int dirFd, const std::string &name, std::uint64_t dev, std::uint64_t ino,
           struct stat *status = nullptr)
{
    struct stat found = {};
    if (!StatEntry(dirFd, name, found) || found.st_dev != dev || found.st_ino != ino)
        return false;
    if (status != nullptr)
        *status = found;
    return true;
}

// Removes the entry `name` of `dirFd` (the inode it has now): a directory with all below it.
void RemoveEntry(int dirFd, const std::string &name, const struct stat &status)
{
    if (S_ISDIR(status.st_mode)) {
        RemoveStagedTree(dirFd, name.c_str(), Identity::Of(status));
    } else {
        unlinkat(dirFd, name.c_str(), 0);
    }
}

// Gives the entry `name` of `dirFd` (the inode recorded) the owner, group and mode recorded.
void RestoreAttrs(int dirFd, const std::string &name, const JournalRecord &r)
{
    struct stat status = {};
    if (!Holds(dirFd, name, r.pinDev != 0 ? r.pinDev : r.oldDev,
               r.pinIno != 0 ? r.pinIno : r.oldIno, &status))
        return;
    const FileAttrs attrs{static_cast<unsigned int>(r.oldUid), static_cast<unsigned int>(r.oldGid),
                          static_cast<unsigned int>(r.oldMode & kPermissionBits)};
    if (S_ISDIR(status.st_mode)) {
        SetDirAttrsIfSame(dirFd, name, Identity::Of(status), attrs, nullptr);
    } else if (S_ISREG(status.st_mode)) {
        SetFileAttrsIfSame(dirFd, name, Identity::Of(status), attrs, nullptr);
    }
}

// The mode an old regular file had before Commit took its set-ID bits.
void RestoreOldFileMode(int dirFd, const std::string &name, const JournalRecord &r)
{
    struct stat status = {};
    if (Holds(dirFd, name, r.oldDev, r.oldIno, &status) && S_ISREG(status.st_mode) &&
        (status.st_mode & kPermissionBits) != (r.oldMode & kPermissionBits)) {
        ChangeModeIfSame(dirFd, name, Identity::Of(status),
                         static_cast<mode_t>(r.oldMode & kPermissionBits));
    }
}

// The journal's entries read back, and what Recover does with them.
class Recovery {
public:
    Recovery(int rootFd, std::vector<JournalRecord> records)
        : rootFd_(rootFd), records_(std::move(records))
    {
        for (const JournalRecord &r : records_) {
            placed_ = placed_ || r.type == JournalType::Placed;
            committed_ = committed_ || r.type == JournalType::Commit;
        }
    }

    void Run()
    {
        if (placed_) {
            Finish();
            return;
        }
        if (committed_) {
            for (auto r = records_.rbegin(); r != records_.rend(); ++r) {
                if (r->type == JournalType::Entry)
                    Undo(*r);
            }
        }
        RemoveStaged();
        RemoveMadeDirs();
    }

private:
    static bool HasOld(const JournalRecord &r) { return (r.flags & 1U) != 0; }
    static Kind KindOf(const JournalRecord &r) { return static_cast<Kind>(r.kind); }

    // The directory of `relPath` inside the root; -1 when it is not there.
    UniqueFd DirOf(const std::string &relPath) const
    {
        UniqueFd dir;
        if (!detail::OpenDirInRoot(rootFd_, std::string(DirectoryPart(relPath)), dir))
            dir.Reset();
        return dir;
    }

    // One entry of a Commit that did not finish, put back as it was.
    void Undo(const JournalRecord &r) const
    {
        const UniqueFd dir = DirOf(r.relPath);
        if (!dir)
            return;
        const int dirFd = dir.Get();
        switch (KindOf(r)) {
        case Kind::File:
        case Kind::Symlink:
        case Kind::Tree: {
            struct stat placed = {};
            if (Holds(dirFd, r.name, r.dev, r.ino, &placed)) {
                if (!HasOld(r)) {
                    RemoveEntry(dirFd, r.name, placed);
                } else if (Holds(dirFd, r.spare, r.oldDev, r.oldIno) &&
                           renameat2(dirFd, r.spare.c_str(), dirFd, r.name.c_str(),
                                     RENAME_EXCHANGE) == 0) {
                    RestoreOldFileMode(dirFd, r.name, r);
                }
            }
            struct stat staged = {};
            if (Holds(dirFd, r.spare, r.dev, r.ino, &staged))
                RemoveEntry(dirFd, r.spare, staged);
            break;
        }
        case Kind::DirAttrs:
            RestoreAttrs(dirFd, r.name, r);
            break;
        case Kind::Guard:
            if ((r.flags & 4U) != 0)
                RestoreAttrs(dirFd, r.name, r);
            break;
        case Kind::Removal:
        case Kind::RemoveDir:
            if (Holds(dirFd, r.spare, r.pinDev, r.pinIno) &&
                renameat2(dirFd, r.spare.c_str(), dirFd, r.name.c_str(), RENAME_NOREPLACE) == 0)
                RestoreOldFileMode(dirFd, r.name, r);
            break;
        }
    }

    // True when `name` in the directory of `relPath` is one of the old entries the journal names:
    // never removed when the transaction is rolled back.
    bool IsOldEntry(const struct stat &found) const
    {
        return std::any_of(records_.begin(), records_.end(), [&](const JournalRecord &r) {
            return r.type == JournalType::Entry &&
                   ((HasOld(r) && found.st_dev == r.oldDev && found.st_ino == r.oldIno) ||
                    (r.pinIno != 0 && found.st_dev == r.pinDev && found.st_ino == r.pinIno));
        });
    }

    // Whatever is left under the staging names that the journal names, but the old entries.
    void RemoveStaged() const
    {
        for (const JournalRecord &r : records_) {
            if ((r.type != JournalType::Stage && r.type != JournalType::Entry) ||
                !IsStagingSpare(r.spare))
                continue;
            const UniqueFd dir = DirOf(r.relPath);
            struct stat found = {};
            if (dir && StatEntry(dir.Get(), r.spare, found) && !IsOldEntry(found))
                RemoveEntry(dir.Get(), r.spare, found);
        }
    }

    // The directories made, deepest first, while empty and the ones made: known by inode, or,
    // when killed before it was known, by the marks of a directory just made (the effective
    // user's, no permission bit).
    void RemoveMadeDirs() const
    {
        for (auto r = records_.rbegin(); r != records_.rend(); ++r) {
            if (r->type != JournalType::MakeDir)
                continue;
            const UniqueFd dir = DirOf(r->relPath);
            struct stat found = {};
            if (!dir || !StatEntry(dir.Get(), r->name, found) || !S_ISDIR(found.st_mode))
                continue;
            const bool made = r->flags != 0 ? found.st_dev == r->dev && found.st_ino == r->ino
                                            : found.st_uid == geteuid() &&
                                                  (found.st_mode & kPermissionBits & ~S_ISGID) == 0;
            if (made)
                unlinkat(dir.Get(), r->name.c_str(), AT_REMOVEDIR); // fails when not empty
        }
    }

    // Every entry is in place: the old ones under staging names go, and so do obsolete
    // directories that are empty.
    void Finish() const
    {
        for (const JournalRecord &r : records_) {
            if ((r.type != JournalType::Stage && r.type != JournalType::Entry) ||
                !IsStagingSpare(r.spare))
                continue;
            const UniqueFd dir = DirOf(r.relPath);
            struct stat found = {};
            if (dir && StatEntry(dir.Get(), r.spare, found))
                RemoveEntry(dir.Get(), r.spare, found);
        }
    }

    int rootFd_;
    std::vector<JournalRecord> records_;
    bool committed_ = false;
    bool placed_ = false;
};

bool ReadWhole(int fd, std::string &data)
{
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        data.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace

bool InstallTransaction::Recover(const RootDir &root, const std::string &relJournal)
{
    if (!root.IsOpen())
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    const int rootFd = root.d->fd.Get();
    detail::ParentAndName parent;
    if (!detail::IsUsableRelPath(relJournal))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    if (!detail::ResolveParent(rootFd, relJournal, parent))
        return errno == ENOENT ? true : QRIX_FAIL(detail::LookupErrorCode(errno));
    const UniqueFd fd(openat(parent.dir.Get(), parent.name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return errno == ENOENT ? true : QRIX_FAIL(QXC_ERR_INVALID_ARG);
    struct stat status = {};
    std::string data;
    if (fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode) || !ReadWhole(fd.Get(), data))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    std::vector<detail::JournalRecord> records;
    if (!detail::DecodeJournal(data, records))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    Recovery(rootFd, std::move(records)).Run();
    // The journal goes last: a kill before this leaves it, and Recover runs the same steps again.
    struct stat now = {};
    if (StatEntry(parent.dir.Get(), parent.name, now) && now.st_ino == status.st_ino &&
        now.st_dev == status.st_dev)
        unlinkat(parent.dir.Get(), parent.name.c_str(), 0);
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
    d->RemoveJournal();
}

} // namespace QRIX::PkgUtils
