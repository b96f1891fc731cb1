// The public member functions of InstallTransaction. Every failure they return is reported from
// this file, also where a step in src/install_transaction/ reported it first (the same code).
#include <qrix/pkgutils/install_transaction.h>

#include "acl.h"
#include "error_report.h"
#include "install_transaction/private.h"
#include "package_archive.h"
#include "package_db.h"
#include "root_dir_private.h"
#include "string_check.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace QRIX::PkgUtils {

namespace {

// The system calls take C strings, which end at the first NUL: "a\0b" would pass a check as three
// characters and reach the kernel as "a".
bool IsUsableString(const std::string &text)
{
    return !text.empty() && !detail::HoldsNul(text);
}

} // namespace

// The source of the RootDir forms of AddFile and AddConfigFile, once the arguments are checked.
bool InstallTransaction::Private::OpenRootSource(const RootDir &source, const std::string &relSrc,
                                                 const std::string &relDst, const FileAttrs &attrs,
                                                 UniqueFd &file, struct stat &status)
{
    if (!IsUsable() || !source.IsOpen() || (attrs.mode & ~kPermissionBits) != 0)
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    if (!OpenSourceInRoot(detail::RootDirAccess::Fd(source), relSrc, file, status))
        return FailAt(relDst, QRIX_FAILURE_PASS());
    return true;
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
    d->journal.Remove();
}

bool InstallTransaction::AddDirs(const std::string &relDir, const FileAttrs &attrs)
{
    if (!d->IsUsable())
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    if (!d->ReserveDescriptors())
        return QRIX_PASS();
    std::vector<detail::MadeDir> made;
    const detail::MakeDirsObserver observer = [this](const detail::MadeDir &dir) {
        return d->journal.MadeDirRecord(dir);
    };
    const bool ok = detail::MakeDirsInRoot(d->RootFd(), relDir, attrs, &made,
                                           detail::InRootRoute::Auto, &observer);
    // Each directory made is known by the inode that the descriptor which gave it its attributes
    // saw, never by a second lookup, which a swap of the path could lead elsewhere; one replaced
    // before it was adopted is not recorded, and so never removed. A failed call removes again
    // what it made.
    const std::size_t first = d->staging.CreatedDirs().size();
    d->staging.ReserveCreatedDirs(made.size());
    for (detail::MadeDir &dir : made) {
        if (dir.adopted) {
            d->staging.AddCreatedDir(
                CreatedDir{std::move(dir.relPath), std::move(dir.name), dir.id});
        }
    }
    if (!ok) {
        const int code = QXCErrGet();
        const int error = GetLastErrno();
        d->run.FitPath(relDir.size());
        d->RemoveCreatedDirs(first);
        return d->FailAt(relDir, QRIX_FAILURE_ERRNO(code, error)); // the same code, of this module
    }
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
        return d->FailAt(relDst, QRIX_FAILURE_PASS());
    return d->AddStagedFile(source.Get(), sourceStatus, relDst, attrs, overwrite) || QRIX_PASS();
}

bool InstallTransaction::AddFile(const RootDir &source, const std::string &relSrc,
                                 const std::string &relDst, const FileAttrs &attrs, bool overwrite)
{
    UniqueFd file;
    struct stat status = {};
    if (!d->OpenRootSource(source, relSrc, relDst, attrs, file, status))
        return false;
    return d->AddStagedFile(file.Get(), status, relDst, attrs, overwrite) || QRIX_PASS();
}

bool InstallTransaction::AddConfigFile(const RootDir &source, const std::string &relSrc,
                                       const std::string &relDst, const FileAttrs &attrs,
                                       const Manifest &installed)
{
    UniqueFd file;
    struct stat status = {};
    if (!d->OpenRootSource(source, relSrc, relDst, attrs, file, status))
        return false;
    return d->AddConfig(file.Get(), status, relDst, attrs, installed) || QRIX_PASS();
}

bool InstallTransaction::GetConfigOutcome(const std::string &relDst, ConfigOutcome &outcome) const
{
    if (d->progress.InCallback())
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    const std::string path = ManifestPathOf(relDst);
    return d->list.FindOutcome(path, outcome) || QRIX_FAIL(QXC_ERR_NOT_FOUND);
}

bool InstallTransaction::AddSymlink(const std::string &target, const std::string &relLink,
                                    bool overwrite)
{
    if (!d->IsUsable() || !IsUsableString(target))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    detail::ParentAndName parent;
    if (!ResolveDestination(d->RootFd(), relLink, parent) ||
        !CheckDestination(parent.dir.Get(), parent.name, overwrite))
        return d->FailAt(relLink, QRIX_FAILURE_PASS());

    Entry entry = NewEntry(Kind::Symlink, relLink, parent.name, overwrite);
    d->ReserveEntry();
    d->list.Reserve();
    if (!d->ReserveDescriptors() || !d->CreateStagedLink(parent.dir.Get(), target, entry))
        return d->FailAt(relLink, QRIX_FAILURE_PASS());
    StagedEntryGuard guard(parent.dir.Get(), entry.spare);
    struct stat link = {};
    if (!d->NoteFilesystem(parent.dir.Get(), entry.staged.dev))
        return d->FailAt(relLink, QRIX_FAILURE_PASS());
    if (!StatEntry(parent.dir.Get(), entry.spare, link))
        return d->FailAt(relLink, QRIX_FAILURE_SYS(QXC_ERR_STAT));
    guard.Release();
    d->list.Add(LinkListing(entry.path, target, link));
    d->staging.Add(std::move(entry));
    return true;
}

bool InstallTransaction::AddRemoval(const std::string &relPath)
{
    if (!d->IsUsable())
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    detail::ParentAndName parent;
    if (!ResolveDestination(d->RootFd(), relPath, parent))
        return d->FailAt(relPath, QRIX_FAILURE_PASS());
    struct stat status = {};
    if (!StatEntry(parent.dir.Get(), parent.name, status))
        return d->FailAt(relPath, QRIX_FAILURE_SYS_MISSING(QXC_ERR_STAT, QXC_ERR_NOT_FOUND));
    if (S_ISDIR(status.st_mode))
        return d->FailAt(relPath, QRIX_FAILURE(QXC_ERR_IS_DIR));
    struct stat dir = {};
    if (fstat(parent.dir.Get(), &dir) != 0)
        return d->FailAt(relPath, QRIX_FAILURE_SYS(QXC_ERR_STAT));
    d->ReserveEntry();
    d->list.Reserve();
    if (!d->ReserveDescriptors() || !d->NoteFilesystem(parent.dir.Get(), status.st_dev))
        return d->FailAt(relPath, QRIX_FAILURE_PASS());

    Entry entry = NewEntry(Kind::Removal, relPath, parent.name, false);
    entry.pinned = Identity::Of(status);
    entry.pinnedDir = Identity::Of(dir);
    entry.replaces = d->staging.LastFor(relPath);
    d->list.Remove(entry.path);
    d->staging.Add(std::move(entry));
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
    if (!OpenSourceDir(detail::RootDirAccess::Fd(source), relSrcDir, srcDir))
        return d->FailAt(relDstDir, QRIX_FAILURE_PASS());
    if (!detail::OpenDirInRoot(d->RootFd(), relDstDir, dstDir))
        return d->FailAt(relDstDir, QRIX_FAILURE_ERRNO(detail::LookupErrorCode(errno), errno));
    if (!d->ReserveDescriptors())
        return QRIX_PASS();

    if (!d->StageTree(srcDir.Get(), dstDir.Get(), relDstDir, overwrite))
        return QRIX_PASS(); // the same code, reported by this module
    return true;
}

bool InstallTransaction::AddArchive(PackageArchive &archive, const std::string &relDstDir,
                                    bool overwrite, const Manifest &installed)
{
    if (!d->IsUsable() || detail::HoldsNul(relDstDir))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    UniqueFd dstDir;
    if (!detail::OpenDirInRoot(d->RootFd(), relDstDir, dstDir))
        return QRIX_FAIL_ERRNO(detail::LookupErrorCode(errno), errno) || d->FailAt(relDstDir);
    if (!detail::PackageArchiveAccess::TakeData(archive) || !d->ReserveDescriptors())
        return QRIX_PASS();
    return d->StageArchive(archive, dstDir.Get(), relDstDir, overwrite, installed) ||
           QRIX_PASS(); // the same code, reported by this module
}

bool InstallTransaction::InstallPackage(PackageDb &db, PackageArchive &archive)
{
    if (!d->IsUsable() || !archive.IsOpen())
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    const std::string name = archive.GetField("Package");
    // A record that the next Open would refuse is never written.
    if (!detail::IsPackageName(name) || !detail::IsPackageVersion(archive.GetField("Version")))
        return QRIX_FAIL(QXC_ERR_CORRUPT);
    bool needsJournal = false;
    if (!d->CheckPackageDb(db, name, false, needsJournal))
        return QRIX_PASS();
    if (needsJournal && !SetJournal(detail::PackageDbAccess::RelDbDir(db) + "/journal"))
        return false;
    if (d->InstallPackageFrom(db, archive, name))
        return true;
    if (needsJournal)
        d->journal.Remove(); // the journal this call gave goes with what it staged
    return QRIX_PASS();
}

bool InstallTransaction::RemovePackage(PackageDb &db, const std::string &name, bool purge)
{
    if (!d->IsUsable())
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    bool needsJournal = false;
    if (!d->CheckPackageDb(db, name, true, needsJournal))
        return QRIX_PASS();
    if (needsJournal && !SetJournal(detail::PackageDbAccess::RelDbDir(db) + "/journal"))
        return false;
    if (d->RemovePackageOf(db, name, purge))
        return true;
    if (needsJournal)
        d->journal.Remove(); // the journal this call gave goes with what it staged
    return QRIX_PASS();
}

bool InstallTransaction::AddObsolete(const Manifest &installed)
{
    if (!d->IsUsable())
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    if (!d->ReserveDescriptors())
        return QRIX_PASS();
    const Manifest &current = d->list.MakeManifest();
    std::vector<Entry> removals;
    // Deepest first: in path order a directory comes before everything below it.
    for (std::size_t index = installed.GetSize(); index-- > 0;) {
        const ManifestEntry &old = installed.GetEntry(index);
        if (current.Find(old.path) == nullptr)
            (void)d->PinObsolete(old, removals); // what cannot be examined is left
    }
    d->ReserveEntry(removals.size());
    for (Entry &entry : removals)
        d->staging.Add(std::move(entry));
    return true;
}

const Manifest &InstallTransaction::GetManifest() const
{
    return d->list.MakeManifest();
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
    // The packages' conflicts with those the transaction leaves alone, and the database's next
    // state, before anything changes; a conflict rolls back as any failed Commit.
    if (!d->packages.IsEmpty() && !d->PreparePackages()) {
        const int code = QXCErrGet();
        const int error = GetLastErrno();
        d->PrepareFinish();
        d->finished = true;
        d->UndoAll();
        d->journal.Remove();
        return QRIX_FAIL_ERRNO(code, error); // the same code, once rolled back
    }
    d->PrepareFinish();
    if (d->progress.IsSet())
        d->PlanCommitProgress();
    const bool sync = durability == Durability::Sync;
    d->run.At(kNoEntry);
    // With a journal, its Entry records come first, then (made durable by the first syncfs with
    // the data) the Commit record; the Placed record goes with the second syncfs.
    using detail::JournalType;
    if ((d->journal.IsOpen() && !d->JournalEntries()) || (sync && !d->SyncFilesystems()) ||
        !d->journal.Mark(JournalType::Commit, sync) || !d->PutAllInPlace() ||
        !d->journal.Mark(JournalType::Placed, false) || (sync && !d->SyncFilesystems())) {
        d->NoteFailedEntry();
        d->UndoAll();
        d->journal.Remove();
        d->finished = true;
        return QRIX_PASS(); // the failure of a step, reported by this module
    }
    if (!d->packages.IsEmpty())
        detail::PackageDbAccess::Apply(*d->packages.db, d->packages.prepared);
    d->packages.prepared = {}; // the old state
    d->DropAllOld();
    d->SetDirTimes(false);
    d->journal.Remove();
    d->finished = true;
    d->progress.Finish();
    return true;
}

bool InstallTransaction::SetJournal(const std::string &relJournal)
{
    if (!d->IsUsable() || d->journal.IsOpen() || !d->staging.IsEmpty() || !d->list.IsEmpty())
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    // Only in a directory that nobody else can change: nobody can move the journal away then,
    // nor put an old one back.
    detail::ParentAndName parent;
    errno = 0; // an unusable path has no system call behind its refusal
    const detail::JournalDir way = detail::IsUsableRelPath(relJournal)
                                       ? detail::OpenJournalDir(d->RootFd(), relJournal, parent)
                                       : detail::JournalDir::Failed;
    if (way == detail::JournalDir::Untrusted)
        return d->FailAt(relJournal, QRIX_FAILURE(QXC_ERR_UNTRUSTED));
    if (way != detail::JournalDir::Open)
        return d->FailAt(relJournal, QRIX_FAILURE_ERRNO(QXC_ERR_INVALID_ARG, errno));
    UniqueFd fd(openat(parent.dir.Get(), parent.name.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return d->FailAt(relJournal,
                         QRIX_FAILURE_SYS(errno == EEXIST ? QXC_ERR_EXISTS : QXC_ERR_CREATE));
    }
    struct stat status = {};
    if (!detail::ClearAcls(fd.Get()) || fstat(fd.Get(), &status) != 0) {
        const int error = errno;
        unlinkat(parent.dir.Get(), parent.name.c_str(), 0);
        return d->FailAt(relJournal, QRIX_FAILURE_ERRNO(QXC_ERR_CREATE, error));
    }
    d->journal.Adopt(std::move(fd), std::move(parent.dir), std::move(parent.name), status);
    std::string header;
    detail::EncodeJournalRecord(detail::JournalRecord{}, header);
    if (!d->journal.Write(header) || !d->NoteFilesystem(d->journal.DirFd(), status.st_dev) ||
        !d->ReserveDescriptors()) {
        d->journal.Remove();
        return QRIX_PASS();
    }
    return true;
}

void InstallTransaction::SetProgress(ProgressCallback callback, void *context)
{
    if (!d->IsUsable()) {
        QRIX_FAIL(QXC_ERR_INVALID_ARG);
        return;
    }
    d->progress.Set(callback, context);
}

bool InstallTransaction::Recover(const RootDir &root, const std::string &relJournal)
{
    if (!root.IsOpen())
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    return detail::RecoverJournal(detail::RootDirAccess::Fd(root), relJournal) || QRIX_PASS();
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
    d->journal.Remove();
}

} // namespace QRIX::PkgUtils
