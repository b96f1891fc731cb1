// AddArchive: a package's data member staged as it streams past, each entry through the steps of
// AddTree (tree_staging.h): beside its destination in a directory that exists, under its final
// name inside a directory made whole under a staging name. Every directory the archive gives is
// remembered by its inode and reopened from its parent when a later entry needs it; only the
// directories on the way to the current entry stay open, so that any order of entries works with
// a bounded number of descriptors. A new directory gets the archive's time each time the stream
// leaves it, so that it has that time once its last entry is made. InstallPackage's archive enters
// a directory that an earlier package of the transaction stages whole and stages inside it too.
#include "tree_staging.h"

#include "error_report.h"
#include "package_archive.h"
#include "string_check.h"

#include <archive_entry.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace QRIX::PkgUtils {

namespace {

using detail::Decompression;
using detail::Md5Digest;
using detail::MemberReader;
using detail::PackageArchiveAccess;

constexpr int kMaxDepth = 256;

// An incremental MD5 from libcrypto, fed the same bytes as the SHA-256 of the manifest.
class Md5 {
public:
    Md5() : context_(EVP_MD_CTX_new())
    {
        if (context_ == nullptr)
            throw std::bad_alloc();
        Reset();
    }
    ~Md5() { EVP_MD_CTX_free(context_); }
    Md5(const Md5 &) = delete;
    Md5 &operator=(const Md5 &) = delete;

    void Reset() noexcept { EVP_DigestInit_ex(context_, EVP_md5(), nullptr); }
    void Update(const void *data, std::size_t length) noexcept
    {
        EVP_DigestUpdate(context_, data, length);
    }
    void UpdateZeros(unsigned long long length) noexcept
    {
        static constexpr char kZeros[4096] = {};
        for (; length > 0; length -= std::min<unsigned long long>(length, sizeof kZeros))
            Update(kZeros, static_cast<std::size_t>(std::min<unsigned long long>(length, 4096)));
    }
    Md5Digest Final() noexcept
    {
        Md5Digest digest{};
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_, digest.data(), &length);
        Reset();
        return digest;
    }

private:
    EVP_MD_CTX *context_;
};

// An entry's name as the archive writes it, without a leading "./" (nor a trailing "/"): "" for
// the top directory itself.
std::string WrittenName(const char *raw)
{
    std::string_view name(raw);
    while (name.substr(0, 2) == "./")
        name.remove_prefix(2);
    if (name == ".")
        name = {};
    while (name.size() > 1 && name.back() == '/')
        name.remove_suffix(1);
    return std::string(name);
}

bool WriteAll(int fd, const void *data, std::size_t length, off_t offset)
{
    const char *bytes = static_cast<const char *>(data);
    while (length > 0) {
        const ssize_t written = pwrite(fd, bytes, length, offset);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        length -= static_cast<std::size_t>(written);
        offset += written;
    }
    return true;
}

} // namespace

class __attribute__((visibility("hidden"))) InstallTransaction::Private::ArchiveStaging {
public:
    ArchiveStaging(Private &transaction, PackageArchive &archive, bool overwrite,
                   const Manifest &installed, bool shareTrees)
        : t_(transaction), archive_(archive), overwrite_(overwrite), shareTrees_(shareTrees),
          installed_(installed), scope_(transaction, overwrite, transaction.failedPath),
          firstOutcome_(transaction.list.OutcomeCount()), firstEntry_(transaction.staging.Size())
    {
        for (const std::string &path : archive.GetConffiles())
            conffiles_.insert(path);
    }
    ~ArchiveStaging()
    {
        if (!kept_) {
            open_.clear();
            scope_.Discard();
            t_.list.TruncateOutcomesTo(firstOutcome_);
        }
    }
    ArchiveStaging(const ArchiveStaging &) = delete;
    ArchiveStaging &operator=(const ArchiveStaging &) = delete;

    // Every entry of the data member below the directory `topFd` of `relDstDir`.
    bool Stage(int topFd, const std::string &relDstDir);

private:
    // How a directory that the archive gave is reached again from its parent. Shared: staged
    // whole by an earlier call, entered under its staging name; SharedInside: made by that call
    // inside one. The entries made in either belong to the earlier call's tree.
    enum class Where { Existing, Linked, Tree, Inside, Shared, SharedInside };
    struct Dir {
        std::size_t parent;
        std::string name; // in the parent; a staged tree's staging name
        Identity id;
        Where where;
        timespec mtime;   // given each time the stream leaves it; a shared one's as found
        std::string rel;  // from the root, as written
        std::string path; // manifest form
        int depth;
        std::size_t tree; // the Tree entry of a shared directory
    };
    struct OpenDir {
        std::size_t dir;
        UniqueFd fd;
        DirTraits traits;
    };
    // A regular file staged, for the hard links that name it later.
    struct StagedFile {
        std::size_t dir;
        std::string name; // in its directory: the final name, or the staging name beside it
        Identity id;
        std::size_t entry; // kNoEntry inside a staged directory
        ManifestEntry listing;
    };
    struct Given {
        EntryType type;
        std::size_t index; // Directory: of dirs_; File: of files_ (kNoEntry: a conffile)
    };
    // What one entry needs: its name in the archive, its parent, its paths, its status.
    struct Item {
        std::string written;
        std::size_t parent;
        std::string name;
        std::string rel;
        std::string path;
        struct stat status;
    };

    bool StageEntry(archive_entry *entry);
    bool StageDir(const Item &item);
    bool EnterStagedTree(const Item &item, int dirFd, Dir &made, UniqueFd &fd);
    bool EnterOrMakeShared(const Item &item, int dirFd, Dir &made, UniqueFd &fd);
    bool ClaimSharedName(const Item &item, int dirFd, bool isDir);
    bool NoteSharedMade(int dirFd, const std::string &name);
    void NoteLeftBehind(const Item &item) noexcept;
    bool StageLink(const Item &item, const char *target);
    bool StageInOpenDir(const Item &item, SourceItem &source);
    bool StageRegular(const Item &item);
    bool StageInPlace(const Item &item, const FileAttrs &attrs, int dirFd, const DirTraits &traits);
    bool StageConffile(const Item &item, const FileAttrs &attrs, int dirFd);
    bool StageHardLink(const Item &item, const char *target);
    bool WriteContent(int fd, const Item &item, const FileAttrs &attrs, ManifestEntry &listing);
    bool IsInsideTree(std::size_t dir) const { return dirs_[dir].where >= Where::Tree; }
    bool IsShared(std::size_t dir) const { return dirs_[dir].where >= Where::Shared; }
    // Opens the directories on the way to `dir`, closing the others; `dir` is open_.back() then.
    bool Enter(std::size_t dir);
    // Makes `fd`, whose status is `status`, the directory open last, as `dir`.
    bool Push(std::size_t dir, UniqueFd fd, const struct stat &status);
    bool CloseTo(std::size_t depth);
    bool Existing(int dirFd, const std::string &name, struct stat &existing, bool &exists);
    bool Corrupt() { return QRIX_FAIL(QXC_ERR_CORRUPT); }

    Private &t_;
    PackageArchive &archive_;
    const bool overwrite_;
    const bool shareTrees_; // a package's: enters the directories earlier packages stage whole
    const Manifest &installed_;
    TreeStaging scope_; // takes back everything this call staged unless kept
    const std::size_t firstOutcome_;
    const std::size_t firstEntry_; // the entries of earlier calls: none of them is this call's
    bool kept_ = false;
    bool topGiven_ = false;
    MemberReader reader_;
    Md5 md5_;
    std::vector<Dir> dirs_;
    std::vector<OpenDir> open_; // open_[depth]: the directory at that depth on the current way
    std::vector<StagedFile> files_;
    std::unordered_map<std::string, Given> given_;
    std::unordered_set<std::string> conffiles_;
};

bool InstallTransaction::Private::StageArchive(PackageArchive &archive, int dstDir,
                                               const std::string &relDstDir, bool overwrite,
                                               const Manifest &installed, bool shareTrees)
{
    std::string earlierFailure = std::move(failedPath);
    failedPath.clear();
    ArchiveStaging staging(*this, archive, overwrite, installed, shareTrees);
    progress.Start(Progress::Phase::Stage);
    if (!staging.Stage(dstDir, relDstDir))
        return false;
    failedPath = std::move(earlierFailure);
    progress.Finish();
    return true;
}

bool InstallTransaction::Private::ArchiveStaging::Stage(int topFd, const std::string &relDstDir)
{
    struct stat top = {};
    UniqueFd fd(fcntl(topFd, F_DUPFD_CLOEXEC, 0));
    if (!fd || fstat(fd.Get(), &top) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_IO);
    dirs_.push_back(Dir{kNoEntry, "", Identity::Of(top), Where::Existing, top.st_mtim,
                        relDstDir.substr(0, relDstDir.find_last_not_of('/') + 1),
                        ManifestPathOf(relDstDir), 0, kNoEntry});
    if (!Push(0, std::move(fd), top) ||
        !reader_.Open(PackageArchiveAccess::Fd(archive_), "data.tar", Decompression::Ahead))
        return false;
    archive_entry *entry = nullptr;
    int next = 0;
    while ((next = reader_.Next(entry)) == 1) {
        if (!StageEntry(entry))
            return false;
        scope_.ReportListed();
    }
    if (next < 0 || !CloseTo(0))
        return false;
    kept_ = true;
    scope_.Keep();
    return true;
}

bool InstallTransaction::Private::ArchiveStaging::StageEntry(archive_entry *entry)
{
    const char *raw = archive_entry_pathname(entry);
    if (raw == nullptr)
        return Corrupt();
    Item item;
    item.written = WrittenName(raw);
    const auto fail = [&] {
        t_.failedPath = item.written;
        return false;
    };
    const unsigned int type = archive_entry_filetype(entry);
    const char *hardlink = archive_entry_hardlink(entry);
    if (item.written.empty()) { // the top directory: it is `relDstDir`, left as it is
        if (hardlink != nullptr || type != AE_IFDIR || topGiven_)
            return Corrupt() || fail();
        topGiven_ = true;
        return true;
    }
    if (!detail::IsManifestPath(item.written) || given_.count(item.written) != 0)
        return Corrupt() || fail();
    const std::size_t slash = item.written.rfind('/');
    item.parent = 0;
    if (slash != std::string::npos) {
        const auto parent = given_.find(item.written.substr(0, slash));
        if (parent == given_.end() || parent->second.type != EntryType::Directory)
            return Corrupt() || fail();
        item.parent = parent->second.index;
    }
    if (dirs_[item.parent].depth >= kMaxDepth)
        return QRIX_FAIL(QXC_ERR_BAD_PATH) || fail();
    item.name = slash == std::string::npos ? item.written : item.written.substr(slash + 1);
    item.rel = JoinPath(dirs_[item.parent].rel, item.name);
    item.path = JoinPath(dirs_[item.parent].path, item.name);
    // The archive's numeric owner, mode and times; no inode of its own.
    item.status = *archive_entry_stat(entry);
    item.status.st_dev = 0;
    item.status.st_ino = 0;
    item.status.st_nlink = 1;
    item.status.st_mtim = {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
    item.status.st_atim =
        archive_entry_atime_is_set(entry) != 0
            ? timespec{archive_entry_atime(entry), archive_entry_atime_nsec(entry)}
            : timespec{0, UTIME_NOW};
    if (!Enter(item.parent))
        return fail();
    bool staged = false;
    if (hardlink != nullptr) {
        staged = StageHardLink(item, hardlink);
    } else {
        switch (type) {
        case AE_IFREG:
            staged = StageRegular(item);
            break;
        case AE_IFDIR:
            staged = StageDir(item);
            break;
        case AE_IFLNK:
            staged = StageLink(item, archive_entry_symlink(entry));
            break;
        case AE_IFIFO:
        case AE_IFCHR:
        case AE_IFBLK:
        case AE_IFSOCK:
            staged = QRIX_FAIL(QXC_ERR_BAD_PATH);
            break;
        default:
            staged = Corrupt();
            break;
        }
    }
    if (!staged)
        NoteLeftBehind(item);
    return staged || fail();
}

bool InstallTransaction::Private::ArchiveStaging::Existing(int dirFd, const std::string &name,
                                                           struct stat &existing, bool &exists)
{
    exists = StatEntry(dirFd, name, existing);
    return exists || errno == ENOENT ? true : QRIX_FAIL_SYS(QXC_ERR_STAT);
}

bool InstallTransaction::Private::ArchiveStaging::StageDir(const Item &item)
{
    const int dirFd = open_.back().fd.Get();
    Dir made{item.parent,
             item.name,
             {},
             Where::Inside,
             item.status.st_mtim,
             item.rel,
             item.path,
             dirs_[item.parent].depth + 1,
             dirs_[item.parent].tree};
    UniqueFd fd;
    struct stat status = {};
    if (IsShared(item.parent)) {
        if (!EnterOrMakeShared(item, dirFd, made, fd))
            return false;
    } else if (IsInsideTree(item.parent)) {
        if (!scope_.MakeDirInside(item.status, dirFd, item.name, item.path, fd))
            return false;
        if (fstat(fd.Get(), &status) != 0)
            return QRIX_FAIL_SYS(QXC_ERR_STAT);
    } else {
        struct stat existing = {};
        bool exists = false;
        if (!Existing(dirFd, item.name, existing, exists))
            return false;
        if (exists) {
            if (!scope_.EnterExistingDir(item.status, dirFd, existing, item.name, item.rel,
                                         item.path, fd, &status))
                return false;
            made.where = S_ISLNK(existing.st_mode) ? Where::Linked : Where::Existing;
        } else if (shareTrees_ && !EnterStagedTree(item, dirFd, made, fd)) {
            return false;
        }
        if (!fd) {
            if (!scope_.MakeTreeDir(item.status, dirFd, exists, item.rel, item.path, fd))
                return false;
            made.where = Where::Tree;
            made.name = t_.staging.Last().spare;
            if (fstat(fd.Get(), &status) != 0)
                return QRIX_FAIL_SYS(QXC_ERR_STAT);
        }
    }
    // A directory entered where another call stages it, or inside one: examined here.
    if (status.st_ino == 0 && fstat(fd.Get(), &status) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_STAT);
    made.id = Identity::Of(status);
    if (IsShared(item.parent) && made.where == Where::Inside)
        t_.staging.NoteSharedEntryMade(made.id);
    dirs_.push_back(std::move(made));
    given_.emplace(item.written, Given{EntryType::Directory, dirs_.size() - 1});
    return Push(dirs_.size() - 1, std::move(fd), status);
}

// The missing directory of `item` when an earlier call of the transaction stages it whole under a
// staging name in `dirFd` (its Tree entry the last entry of that path): entered there, `fd` open,
// and listed with this archive's attributes; the directory keeps the earlier call's, and its time.
// `fd` stays closed when there is no such entry.
bool InstallTransaction::Private::ArchiveStaging::EnterStagedTree(const Item &item, int dirFd,
                                                                  Dir &made, UniqueFd &fd)
{
    const std::size_t tree = t_.staging.LastFor(item.rel);
    if (tree == kNoEntry || t_.staging[tree].kind != Kind::Tree)
        return true;
    const Entry &entry = t_.staging[tree];
    fd.Reset(detail::OpenDirNoFollow(dirFd, entry.spare.c_str()));
    struct stat status = {};
    if (!fd && errno == ENOENT)
        return true; // staged in another directory of that path: this one gets its own
    if (!fd || fstat(fd.Get(), &status) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_RACE);
    if (!Identity::Of(status).IsSameInode(entry.staged))
        return QRIX_FAIL(QXC_ERR_RACE);
    made.where = Where::Shared;
    made.name = entry.spare;
    made.mtime = status.st_mtim;
    made.tree = tree;
    t_.list.Add(DirListing(item.path, item.status));
    return true;
}

// A directory inside one that an earlier call stages whole: entered when that call made it (and
// listed as for EnterStagedTree), made inside when missing, recorded as this call's; anything else
// there is the earlier call's file or link, QXC_ERR_CONFLICT.
bool InstallTransaction::Private::ArchiveStaging::EnterOrMakeShared(const Item &item, int dirFd,
                                                                    Dir &made, UniqueFd &fd)
{
    struct stat existing = {};
    bool exists = false;
    if (!Existing(dirFd, item.name, existing, exists))
        return false;
    if (!exists) {
        return ClaimSharedName(item, dirFd, true) &&
               scope_.MakeDirInside(item.status, dirFd, item.name, item.path, fd);
    }
    if (!S_ISDIR(existing.st_mode))
        return QRIX_FAIL(QXC_ERR_CONFLICT);
    fd.Reset(detail::OpenDirNoFollow(dirFd, item.name.c_str()));
    struct stat status = {};
    if (!fd || fstat(fd.Get(), &status) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_RACE);
    if (!Identity::Of(status).IsSameInode(Identity::Of(existing)))
        return QRIX_FAIL(QXC_ERR_RACE);
    made.where = Where::SharedInside;
    made.mtime = status.st_mtim;
    t_.list.Add(DirListing(item.path, item.status));
    return true;
}

// The name of `item` in the shared directory `dirFd`, free (else the earlier call's entry there:
// QXC_ERR_CONFLICT), recorded as this call's before it is made (NoteSharedMade once it is).
bool InstallTransaction::Private::ArchiveStaging::ClaimSharedName(const Item &item, int dirFd,
                                                                  bool isDir)
{
    struct stat existing = {};
    bool exists = false;
    if (!Existing(dirFd, item.name, existing, exists))
        return false;
    if (exists)
        return QRIX_FAIL(QXC_ERR_CONFLICT);
    const Dir &holder = dirs_[item.parent];
    const std::string &top = t_.staging[holder.tree].path;
    t_.staging.AddSharedEntry(detail::SharedEntry{
        holder.tree, item.path.substr(top.size() + 1), {}, isDir, holder.mtime});
    return true;
}

// The inode now under `name` in the shared directory `dirFd` is the one the last claim made.
bool InstallTransaction::Private::ArchiveStaging::NoteSharedMade(int dirFd, const std::string &name)
{
    struct stat status = {};
    if (!StatEntry(dirFd, name, status))
        return errno == ENOENT || QRIX_FAIL_SYS(QXC_ERR_STAT);
    t_.staging.NoteSharedEntryMade(Identity::Of(status));
    return true;
}

// After a failure in a shared directory: what stands under the name claimed last for `item`, made
// but not noted (a file made, then not filled), is this call's too, for the failure to remove.
void InstallTransaction::Private::ArchiveStaging::NoteLeftBehind(const Item &item) noexcept
{
    const std::vector<detail::SharedEntry> &shared = t_.staging.SharedEntries();
    if (!IsShared(item.parent) || shared.empty() || shared.back().made.ino != 0 ||
        open_.back().dir != item.parent)
        return;
    const std::string &top = t_.staging[shared.back().tree].path;
    struct stat status = {};
    if (item.path.compare(top.size() + 1, std::string::npos, shared.back().below) == 0 &&
        StatEntry(open_.back().fd.Get(), item.name, status))
        t_.staging.NoteSharedEntryMade(Identity::Of(status));
}

// A file or link staged in the directory open last: inside a directory staged whole under its
// final name, or beside what an existing directory holds under that name.
bool InstallTransaction::Private::ArchiveStaging::StageInOpenDir(const Item &item,
                                                                 SourceItem &source)
{
    const OpenDir &dir = open_.back();
    bool staged = false;
    if (IsShared(item.parent)) {
        staged = ClaimSharedName(item, dir.fd.Get(), false) &&
                 scope_.CreateInside(source, dir.fd.Get(), item.name, item.path,
                                     dirs_[item.parent].depth, dir.traits) &&
                 NoteSharedMade(dir.fd.Get(), item.name);
    } else if (IsInsideTree(item.parent)) {
        staged = scope_.CreateInside(source, dir.fd.Get(), item.name, item.path,
                                     dirs_[item.parent].depth, dir.traits);
    } else {
        struct stat existing = {};
        bool exists = false;
        staged = Existing(dir.fd.Get(), item.name, existing, exists) &&
                 scope_.StageLeaf(source, dir.fd.Get(), exists ? &existing : nullptr, item.name,
                                  item.rel, item.path, dir.traits);
    }
    return staged;
}

bool InstallTransaction::Private::ArchiveStaging::StageLink(const Item &item, const char *target)
{
    if (target == nullptr || *target == '\0')
        return Corrupt();
    if (std::strlen(target) >= PATH_MAX)
        return QRIX_FAIL(QXC_ERR_BAD_PATH);
    SourceItem source;
    source.type = EntryType::Symlink;
    source.status = item.status;
    source.target = target;
    const bool staged = StageInOpenDir(item, source);
    if (staged)
        given_.emplace(item.written, Given{EntryType::Symlink, kNoEntry});
    return staged;
}

bool InstallTransaction::Private::ArchiveStaging::StageRegular(const Item &item)
{
    const FileAttrs attrs = AttrsOf(item.status);
    const int dirFd = open_.back().fd.Get();
    if (conffiles_.count(item.written) != 0) {
        return (!IsShared(item.parent) || ClaimSharedName(item, dirFd, false)) &&
               StageConffile(item, attrs, dirFd) &&
               (!IsShared(item.parent) || NoteSharedMade(dirFd, item.name));
    }
    if (!IsInsideTree(item.parent))
        return StageInPlace(item, attrs, dirFd, open_.back().traits);
    if (IsShared(item.parent) && !ClaimSharedName(item, dirFd, false))
        return false;
    // Inside a staged directory, which nobody else can enter: the final name and the whole mode
    // at once, as AddTree makes them there. A file that keeps the owner it is made with and
    // inherits no ACL is made with its mode, and given the bits that the umask took once written.
    const DirTraits &traits = open_.back().traits;
    const bool madeWithMode = !traits.mayInheritAcl && traits.groupKnown && attrs.uid == t_.euid &&
                              attrs.gid == traits.newGroup;
    const auto mode = static_cast<mode_t>(attrs.mode);
    const mode_t created = madeWithMode ? mode : 0;
    UniqueFd fd(detail::CreateEmptyFile(dirFd, item.name.c_str(), created));
    if (!fd)
        return QRIX_FAIL_SYS(QXC_ERR_CREATE);
    ManifestEntry listing;
    struct stat made = {};
    if (!t_.SetCreatedAttrs(fd.Get(), attrs, mode, created, traits) ||
        !WriteContent(fd.Get(), item, attrs, listing))
        return false;
    if (fstat(fd.Get(), &made) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_STAT);
    if ((made.st_mode & ~S_IFMT) != mode &&
        (fchmod(fd.Get(), mode) != 0 || fstat(fd.Get(), &made) != 0))
        return QRIX_FAIL_SYS(QXC_ERR_CHANGE_ATTR);
    listing.path = item.path;
    if (IsShared(item.parent))
        t_.staging.NoteSharedEntryMade(Identity::Of(made));
    files_.push_back(StagedFile{item.parent, item.name, Identity::Of(made), kNoEntry, listing});
    given_.emplace(item.written, Given{EntryType::File, files_.size() - 1});
    t_.list.Add(std::move(listing));
    return true;
}

// Beside its destination in a directory that exists, as AddFile stages it.
bool InstallTransaction::Private::ArchiveStaging::StageInPlace(const Item &item,
                                                               const FileAttrs &attrs, int dirFd,
                                                               const DirTraits &traits)
{
    struct stat existing = {};
    bool exists = false;
    if (!Existing(dirFd, item.name, existing, exists))
        return false;
    const bool replacesDir = exists && S_ISDIR(existing.st_mode);
    if (exists && !overwrite_)
        return QRIX_FAIL(replacesDir ? QXC_ERR_IS_DIR : QXC_ERR_EXISTS);
    t_.ReserveEntry();
    t_.list.Reserve();
    Entry entry = NewEntry(Kind::File, item.rel, item.name, overwrite_);
    entry.replacesDir = replacesDir;
    const mode_t created = t_.CreationMode(attrs, traits);
    UniqueFd staged;
    if (!t_.CreateStagedFile(dirFd, created, entry, staged))
        return false;
    StagedEntryGuard guard(dirFd, entry.spare);
    const mode_t mode = static_cast<mode_t>(attrs.mode) & kPermissionBits & ~kSetIdBits;
    entry.setIdBits = static_cast<mode_t>(attrs.mode) & kSetIdBits;
    ManifestEntry listing;
    if (!t_.SetCreatedAttrs(staged.Get(), attrs, mode, created, traits) ||
        !WriteContent(staged.Get(), item, attrs, listing) ||
        !t_.FinishStagedFile(staged.Get(), created, attrs, entry, listing) ||
        !t_.NoteFilesystem(dirFd, entry.staged.dev))
        return false;
    detail::NoteClosed(entry, traits, attrs.uid, entry.staged.mode, t_.euid);
    files_.push_back(
        StagedFile{item.parent, entry.spare, entry.staged, t_.staging.Size(), listing});
    given_.emplace(item.written, Given{EntryType::File, files_.size() - 1});
    guard.Release();
    t_.staging.Add(std::move(entry));
    t_.list.Add(std::move(listing));
    return true;
}

// The new content staged first, under a staging name beside its destination (inside a staged
// directory too), then decided on as AddConfigFile decides from that file, read through a
// descriptor once the copy's name is gone again.
bool InstallTransaction::Private::ArchiveStaging::StageConffile(const Item &item,
                                                                const FileAttrs &attrs, int dirFd)
{
    Entry scratch = NewEntry(Kind::File, item.rel, item.name, false);
    UniqueFd staged;
    if (!t_.CreateStagedFile(dirFd, 0, scratch, staged))
        return false;
    StagedEntryGuard guard(dirFd, scratch.spare);
    ManifestEntry listing;
    if (!WriteContent(staged.Get(), item, attrs, listing))
        return false;
    UniqueFd source(openat(dirFd, scratch.spare.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat written = {};
    struct stat opened = {};
    if (!source || fstat(source.Get(), &opened) != 0 || fstat(staged.Get(), &written) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_RACE);
    if (opened.st_dev != written.st_dev || opened.st_ino != written.st_ino)
        return QRIX_FAIL(QXC_ERR_RACE);
    // The copy's name goes before the decision, which reads the copy through `source`: a name
    // that cannot be removed now would outlive the transaction.
    if (unlinkat(dirFd, scratch.spare.c_str(), 0) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_IO);
    guard.Release();
    opened.st_atim = item.status.st_atim;
    opened.st_mtim = item.status.st_mtim;
    if (!t_.AddConfig(source.Get(), opened, item.rel, attrs, installed_, firstEntry_))
        return false;
    given_.emplace(item.written, Given{EntryType::File, kNoEntry});
    return true;
}

// A hard link to a regular file that the archive gave before: made from that file's staged inode,
// found again by its name and checked to be it.
bool InstallTransaction::Private::ArchiveStaging::StageHardLink(const Item &item,
                                                                const char *target)
{
    const auto found = given_.find(WrittenName(target));
    if (found == given_.end() || found->second.type != EntryType::File ||
        found->second.index == kNoEntry)
        return Corrupt();
    const std::size_t index = found->second.index;
    SourceItem source;
    source.type = EntryType::File;
    source.status.st_mode = S_IFREG;
    source.status.st_ino = static_cast<ino_t>(index + 1); // the archive's own inode key
    source.status.st_nlink = 2;
    if (!scope_.HasLeader(source.status)) {
        const StagedFile &file = files_[index];
        if (!Enter(file.dir))
            return false;
        UniqueFd held(
            openat(open_.back().fd.Get(), file.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat status = {};
        if (!held || fstat(held.Get(), &status) != 0)
            return QRIX_FAIL_SYS(QXC_ERR_RACE);
        if (!Identity::Of(status).IsSameInode(file.id))
            return QRIX_FAIL(QXC_ERR_RACE);
        scope_.AddLeader(source.status, std::move(held), file.listing, file.entry);
        if (!Enter(item.parent))
            return false;
    }
    const bool staged = StageInOpenDir(item, source);
    if (staged)
        given_.emplace(item.written, Given{EntryType::File, index});
    return staged;
}

// The entry's data from the stream into `fd` at the offsets the archive gives (a sparse entry's
// holes stay holes), hashed on the way: SHA-256 for the manifest, MD5 against `md5sums`.
bool InstallTransaction::Private::ArchiveStaging::WriteContent(int fd, const Item &item,
                                                               const FileAttrs &attrs,
                                                               ManifestEntry &listing)
{
    detail::Sha256 &sha = t_.staging.Digest();
    sha.Reset();
    md5_.Reset();
    const std::int64_t size = item.status.st_size;
    if (size < 0)
        return Corrupt();
    std::int64_t end = 0;
    const void *data = nullptr;
    std::size_t length = 0;
    std::int64_t offset = 0;
    int got = 0;
    while ((got = reader_.ReadBlock(data, length, offset)) == 1) {
        if (offset < end || offset > size || static_cast<std::int64_t>(length) > size - offset)
            return Corrupt();
        const auto gap = static_cast<unsigned long long>(offset - end);
        sha.UpdateZeros(gap);
        md5_.UpdateZeros(gap);
        sha.Update(data, length);
        md5_.Update(data, length);
        if (!WriteAll(fd, data, length, static_cast<off_t>(offset)))
            return QRIX_FAIL_SYS(QXC_ERR_IO);
        end = offset + static_cast<std::int64_t>(length);
    }
    if (got < 0)
        return false;
    sha.UpdateZeros(static_cast<unsigned long long>(size - end));
    md5_.UpdateZeros(static_cast<unsigned long long>(size - end));
    // The file is made empty: only a hole at its end is left to size.
    if (end != size && ftruncate(fd, static_cast<off_t>(size)) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_IO);
    const timespec times[2] = {item.status.st_atim, item.status.st_mtim};
    if (futimens(fd, times) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_CHANGE_ATTR);
    const Md5Digest digest = md5_.Final();
    const Md5Digest *expected = PackageArchiveAccess::Md5Of(archive_, item.written);
    if (expected != nullptr && *expected != digest)
        return Corrupt();
    listing.type = EntryType::File;
    listing.attrs = attrs;
    listing.mtime = WholeSeconds(item.status.st_mtim);
    listing.size = static_cast<unsigned long long>(size);
    listing.sha256 = sha.FinalHex();
    return true;
}

bool InstallTransaction::Private::ArchiveStaging::Enter(std::size_t dir)
{
    const auto isOpen = [this](std::size_t at) {
        const auto depth = static_cast<std::size_t>(dirs_[at].depth);
        return depth < open_.size() && open_[depth].dir == at;
    };
    std::vector<std::size_t> way;
    std::size_t at = dir;
    for (; !isOpen(at); at = dirs_[at].parent)
        way.push_back(at);
    if (!CloseTo(static_cast<std::size_t>(dirs_[at].depth)))
        return false;
    for (auto next = way.rbegin(); next != way.rend(); ++next) {
        const Dir &record = dirs_[*next];
        const int parentFd = open_.back().fd.Get();
        UniqueFd fd;
        switch (record.where) {
        case Where::Existing:
            fd.Reset(openat(parentFd, record.name.c_str(),
                            O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            break;
        case Where::Linked:
            detail::OpenChildDir(t_.RootFd(), parentFd, record.name, fd);
            break;
        case Where::Tree:
        case Where::Inside:
        case Where::Shared:
        case Where::SharedInside:
            fd.Reset(detail::OpenDirNoFollow(parentFd, record.name.c_str()));
            break;
        }
        struct stat status = {};
        if (!fd || fstat(fd.Get(), &status) != 0)
            return QRIX_FAIL_SYS(QXC_ERR_RACE);
        if (!Identity::Of(status).IsSameInode(record.id))
            return QRIX_FAIL(QXC_ERR_RACE);
        if (!Push(*next, std::move(fd), status))
            return false;
    }
    return true;
}

bool InstallTransaction::Private::ArchiveStaging::Push(std::size_t dir, UniqueFd fd,
                                                       const struct stat &status)
{
    const DirTraits traits = TraitsOf(fd.Get(), status, t_.euid, t_.egid);
    open_.push_back(OpenDir{dir, std::move(fd), traits});
    return true;
}

// Leaves the directories deeper than `depth`, each new one given the archive's time: the last
// entry made in it so far is in place.
bool InstallTransaction::Private::ArchiveStaging::CloseTo(std::size_t depth)
{
    while (open_.size() > depth + 1) {
        const OpenDir &last = open_.back();
        if (IsInsideTree(last.dir) && !detail::SetDirTime(last.fd.Get(), dirs_[last.dir].mtime))
            return QRIX_FAIL_SYS(QXC_ERR_CHANGE_ATTR);
        open_.pop_back();
    }
    return true;
}

} // namespace QRIX::PkgUtils
