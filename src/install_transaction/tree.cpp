// AddTree: a source tree staged whole.
#include "private.h"

#include "acl.h"
#include "error_report.h"
#include "sha256.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <new>
#include <unistd.h>

namespace QRIX::PkgUtils {

namespace {

std::string JoinPath(const std::string &dir, const std::string &name)
{
    return dir.empty() ? name : dir + '/' + name;
}

bool SameAttrs(const FileAttrs &a, const FileAttrs &b)
{
    return a.uid == b.uid && a.gid == b.gid && a.mode == b.mode;
}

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

// One entry of a source tree, opened or read as its type needs: a file open for reading, a
// directory open for listing, a link's text. `status` is of that very entry.
struct SourceItem {
    EntryType type = EntryType::File;
    struct stat status = {};
    UniqueFd fd;
    std::string target;
};

} // namespace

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

namespace detail {

bool OpenSourceDir(int sourceRootFd, const std::string &relSrcDir, UniqueFd &fd)
{
    UniqueFd path;
    if (!detail::OpenDirInRoot(sourceRootFd, relSrcDir, path))
        return QRIX_FAIL(errno == ENOENT ? QXC_ERR_NOT_FOUND : QXC_ERR_BAD_PATH);
    fd.Reset(openat(path.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd ? true : QRIX_FAIL(QXC_ERR_BAD_PATH);
}

} // namespace detail

// The entries of `srcDir` staged into `dstDir`, the directory of `relDstDir`; a failure takes back
// everything this call staged.
bool InstallTransaction::Private::StageTree(int srcDir, int dstDir, const std::string &relDstDir,
                                            bool overwrite)
{
    // The failure's entry is noted by the deepest level that sees it; the one noted by an earlier
    // call stands when this one succeeds.
    std::string earlierFailure = std::move(failedPath);
    failedPath.clear();
    TreeStaging staging(*this, overwrite);
    const std::string rel = relDstDir.substr(0, relDstDir.find_last_not_of('/') + 1);
    if (!staging.StageDirectory(srcDir, dstDir, rel, ManifestPathOf(relDstDir), 0)) {
        staging.Discard();
        return false;
    }
    staging.Keep();
    failedPath = std::move(earlierFailure);
    return true;
}

void InstallTransaction::Private::RefreshStaged(std::size_t index, int fd) noexcept
{
    struct stat status = {};
    if (index < entries.size() && fstat(fd, &status) == 0)
        entries[index].staged = Identity::Of(status);
}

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

} // namespace QRIX::PkgUtils
