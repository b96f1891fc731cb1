// InstallPackage and RemovePackage: a package's entries staged or pinned for removal as AddArchive
// and AddObsolete do, with what another package lists after this transaction left alone, and the
// package's record staged as one more entry of the transaction (`relDbDir/NAME.json`, written or
// removed), so that the journal keeps records and files together: a kill leaves all old or all
// new. Ownership is checked against the packages of the transaction at each call, and against the
// packages it leaves alone at Commit, where the database's next state is prepared, and its index
// staged beside the records, before anything changes.
#include "tree_staging.h"

#include "error_report.h"
#include "package_archive.h"
#include "package_db.h"
#include "string_check.h"

#include <json/writer.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace QRIX::PkgUtils {

namespace {

using detail::PackageDbAccess;

// True when `path` is `top` or below it (both in manifest form).
bool IsAtOrBelow(const std::string &path, const std::string &top)
{
    return path.compare(0, top.size(), top) == 0 &&
           (path.size() == top.size() || path[top.size()] == '/');
}

// The parent directories of `path` ("usr/share/doc" for "usr/share/doc/x"), innermost first.
std::vector<std::string> AncestorsOf(const std::string &path)
{
    std::vector<std::string> ancestors;
    for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
        ancestors.push_back(path.substr(0, slash));
    }
    return ancestors;
}

// `entries` and the directories of `from` on their way, listed in `manifest` unless listed there:
// one merge of sorted lists, so that very many entries cost no more than sorting them.
void ListWithWays(const std::vector<const ManifestEntry *> &entries, const Manifest &from,
                  Manifest &manifest)
{
    std::vector<const ManifestEntry *> added;
    for (const ManifestEntry *entry : entries) {
        added.push_back(entry);
        for (const std::string &dir : AncestorsOf(entry->path)) {
            if (const ManifestEntry *recorded = from.Find(dir); recorded != nullptr)
                added.push_back(recorded);
        }
    }
    const auto byPath = [](const ManifestEntry *a, const ManifestEntry *b) {
        return a->path < b->path;
    };
    std::sort(added.begin(), added.end(), byPath);
    added.erase(std::unique(added.begin(), added.end(),
                            [](const ManifestEntry *a, const ManifestEntry *b) {
                                return a->path == b->path;
                            }),
                added.end());
    Manifest merged;
    std::size_t index = 0;
    for (const ManifestEntry *entry : added) {
        for (; index < manifest.GetSize() && manifest.GetEntry(index).path <= entry->path; ++index)
            merged.Add(manifest.GetEntry(index));
        if (merged.GetSize() == 0 || merged.GetEntry(merged.GetSize() - 1).path != entry->path)
            merged.Add(*entry);
    }
    for (; index < manifest.GetSize(); ++index)
        merged.Add(manifest.GetEntry(index));
    manifest = merged; // Manifest copies: it has no move of its own
}

// Sets `isFile` when `path` (manifest form) is a regular file below the root now. False, errno
// set, when it could not be examined for another reason than its absence.
bool ExamineRegularFile(int rootFd, const std::string &path, bool &isFile)
{
    detail::ParentAndName parent;
    struct stat status = {};
    isFile = false;
    if (!detail::ResolveParent(rootFd, path, parent))
        return detail::IsAbsence(errno);
    if (!detail::StatEntry(parent.dir.Get(), parent.name, status))
        return errno == ENOENT;
    isFile = S_ISREG(status.st_mode);
    return true;
}

// Where the kernel puts the directory `fd`: its path as /proc names it, "" when not known.
std::string KernelPathOf(int fd)
{
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char text[PATH_MAX];
    const ssize_t length = readlink(link, text, sizeof text);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text || text[0] != '/')
        return "";
    return std::string(text, static_cast<std::size_t>(length));
}

// The names of entries below the root as reached through no link: on a root where bin ->
// usr/bin, "bin/x" is "usr/bin/x" there. Two records naming one entry under two spellings would
// each take it for their own; ownership is judged under both. A directory is looked up once for
// the entries it holds in a row (a manifest's order groups them). The kernel's name of a
// directory counts only once opening it again from the root reaches that very directory; where
// /proc gives none, an entry has no other name known.
class LinkFreeNames {
public:
    explicit LinkFreeNames(int rootFd) : rootFd_(rootFd) {}

    // `path` (manifest form) as reached through no link on its way, when that differs; else "".
    std::string AliasOf(const std::string &path)
    {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return ""; // in the root itself: no link on the way
        const std::string dir = path.substr(0, slash);
        if (!looked_ || dir != lastDir_) {
            lastDir_ = dir;
            looked_ = true;
            lastLinkFree_ = LinkFreeDir(dir);
        }
        if (lastLinkFree_.empty() || lastLinkFree_ == dir)
            return "";
        return lastLinkFree_ + path.substr(slash);
    }

private:
    // The directory `dir` as reached through no link, "" when not known (or the root itself).
    std::string LinkFreeDir(const std::string &dir)
    {
        UniqueFd fd;
        struct stat status = {};
        if (!detail::OpenDirInRoot(rootFd_, dir, fd) || fstat(fd.Get(), &status) != 0)
            return "";
        if (!rootLooked_) {
            rootLooked_ = true;
            rootPath_ = KernelPathOf(rootFd_);
        }
        const std::string kernelPath = KernelPathOf(fd.Get());
        const std::string prefix = rootPath_ == "/" ? "/" : rootPath_ + "/";
        if (rootPath_.empty() || kernelPath.compare(0, prefix.size(), prefix) != 0)
            return "";
        std::string linkFree = kernelPath.substr(prefix.size());
        UniqueFd again;
        struct stat reached = {};
        if (!detail::IsManifestPath(linkFree) || !detail::OpenDirInRoot(rootFd_, linkFree, again) ||
            fstat(again.Get(), &reached) != 0 ||
            !Identity::Of(reached).IsSameInode(Identity::Of(status)))
            return "";
        return linkFree;
    }

    int rootFd_;
    bool rootLooked_ = false;
    std::string rootPath_;
    bool looked_ = false;
    std::string lastDir_;
    std::string lastLinkFree_;
};

std::string RecordText(const PackageRecord &record)
{
    Json::StreamWriterBuilder builder;
    builder["emitUTF8"] = true; // paths are bytes: kept as they are
    return Json::writeString(builder, detail::RecordToJson(record)) + "\n";
}

std::string RecordPath(const PackageDb &db, const std::string &name)
{
    return PackageDbAccess::RelDbDir(db) + "/" + name + ".json";
}

} // namespace

// The database of every package call of a transaction: open, of the transaction's root, the one
// (and the same Open) of the earlier calls; `name` not named before (and, with `mustExist`,
// recorded). `needsJournal`: the transaction is to get the database's journal now.
bool InstallTransaction::Private::CheckPackageDb(PackageDb &db, const std::string &name,
                                                 bool mustExist, bool &needsJournal)
{
    if (!PackageDbAccess::IsOpen(db) ||
        (packages.db != nullptr &&
         (packages.db != &db || packages.token != PackageDbAccess::Token(db))))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    struct stat root = {};
    if (fstat(RootFd(), &root) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_STAT);
    if (!Identity::Of(root).IsSameInode(PackageDbAccess::RootIdentity(db)))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    if (journal.IsOpen()) {
        struct stat dir = {};
        if (fstat(journal.DirFd(), &dir) != 0)
            return QRIX_FAIL_SYS(QXC_ERR_STAT);
        if (!Identity::Of(dir).IsSameInode(PackageDbAccess::DirIdentity(db)) ||
            journal.Name() != "journal")
            return QRIX_FAIL(QXC_ERR_INVALID_ARG);
        needsJournal = false;
    } else if (!staging.IsEmpty() || !list.IsEmpty()) {
        return QRIX_FAIL(QXC_ERR_INVALID_ARG); // staged without the journal of the records
    } else {
        needsJournal = true;
    }
    if (packages.Names(name))
        return QRIX_FAIL(QXC_ERR_EXISTS);
    if (mustExist && !PackageDbAccess::Has(db, name))
        return QRIX_FAIL(QXC_ERR_NOT_FOUND);
    packages.db = &db;
    packages.token = PackageDbAccess::Token(db);
    return true;
}

// True when another package of this transaction lists `path` in its final record (with
// `nonDirOnly`, as anything but a directory).
bool InstallTransaction::Private::IsPlannedElsewhere(const std::string &path,
                                                     const std::string &self, bool nonDirOnly) const
{
    const std::vector<std::size_t> *listers = packages.ListersOf(path);
    if (listers == nullptr)
        return false;
    for (const std::size_t index : *listers) {
        const auto &[name, record] = packages.packages[index];
        if (name == self)
            continue;
        const ManifestEntry *listed = record->manifest.Find(path);
        if (listed != nullptr && (!nonDirOnly || listed->type != EntryType::Directory))
            return true;
    }
    return false;
}

// True when a package other than `self` lists `path` after this transaction, as known now: its
// final record for a package of the transaction, its record for one the transaction leaves alone.
bool InstallTransaction::Private::IsListedElsewhere(const std::string &path,
                                                    const std::string &self) const
{
    if (IsPlannedElsewhere(path, self))
        return true;
    for (const detail::PathOwner &owner : PackageDbAccess::Owners(*packages.db, path)) {
        if (owner.name != self && !packages.Names(owner.name))
            return true;
    }
    return false;
}

// True when `path` (none when "") stays listed after this transaction: by the transaction's
// manifest `listing`, or by a package other than `self`.
bool InstallTransaction::Private::IsListedAfter(const Manifest &listing, const std::string &path,
                                                const std::string &self) const
{
    return !path.empty() && (listing.Find(path) != nullptr || IsListedElsewhere(path, self));
}

// What of the record `old` the new version does not list (in the transaction's manifest) nor
// another package: pinned for removal as AddObsolete pins it (an Installed record's files and
// links, any record's directories), or, for a configuration file that stays (changed, or of a
// ConfigFiles record) and is a file still, listed in `kept` with the directories on its way.
// False, reported at the entry, when one could not be examined: it is never left unlisted.
bool InstallTransaction::Private::KeepOrPinOld(const PackageRecord &old, Manifest &kept,
                                               std::vector<Entry> &removals)
{
    const Manifest &listing = list.MakeManifest();
    LinkFreeNames names(RootFd());
    std::vector<const ManifestEntry *> stays;
    for (std::size_t index = old.manifest.GetSize(); index-- > 0;) {
        const ManifestEntry &entry = old.manifest.GetEntry(index);
        if (IsListedAfter(listing, entry.path, old.name) ||
            IsListedAfter(listing, names.AliasOf(entry.path), old.name))
            continue;
        const std::size_t before = removals.size();
        if ((old.state == PackageState::Installed || entry.type == EntryType::Directory) &&
            !PinObsolete(entry, removals))
            return FailAt(entry.path, QRIX_FAILURE_SYS(QXC_ERR_STAT));
        bool isFile = false;
        if (entry.config && removals.size() == before &&
            !ExamineRegularFile(RootFd(), entry.path, isFile))
            return FailAt(entry.path, QRIX_FAILURE_SYS(QXC_ERR_STAT));
        if (isFile)
            stays.push_back(&entry);
    }
    ListWithWays(stays, old.manifest, kept);
    return true;
}

// The directory of the database's file `relPath` and its name there, checked to be the directory
// that Open opened; `dir` its status.
bool InstallTransaction::Private::ResolveDbFile(const PackageDb &db, const std::string &relPath,
                                                detail::ParentAndName &parent, struct stat &dir)
{
    if (!ResolveDestination(RootFd(), relPath, parent))
        return FailAt(relPath);
    if (fstat(parent.dir.Get(), &dir) != 0)
        return FailAt(relPath, QRIX_FAILURE_SYS(QXC_ERR_STAT));
    if (!Identity::Of(dir).IsSameInode(PackageDbAccess::DirIdentity(db)))
        return FailAt(relPath, QRIX_FAILURE(QXC_ERR_RACE)); // not the directory opened
    return true;
}

// `bytes` staged as the database's file `relPath` (a record or an index), `written` its status.
bool InstallTransaction::Private::StageDbFile(const PackageDb &db, const std::string &relPath,
                                              std::string_view bytes, struct stat &written)
{
    detail::ParentAndName parent;
    struct stat dir = {};
    if (!ResolveDbFile(db, relPath, parent, dir))
        return false;
    ReserveEntry();
    Entry entry = NewEntry(Kind::File, relPath, parent.name, true);
    entry.record = true;
    if (!StageContent(parent.dir.Get(), dir, bytes, entry, written))
        return FailAt(relPath);
    staging.Add(std::move(entry));
    return true;
}

// The record's file: `record` written (`file` what tells that file), or with none the file
// removed, pinned as AddRemoval pins.
bool InstallTransaction::Private::StageRecord(const PackageDb &db, const std::string &name,
                                              const std::optional<PackageRecord> &record,
                                              std::optional<detail::RecordFileId> &file)
{
    const std::string relPath = RecordPath(db, name);
    if (record) {
        struct stat written = {};
        if (!StageDbFile(db, relPath, RecordText(*record), written))
            return false;
        file = detail::RecordFileId::Of(written);
        return true;
    }
    detail::ParentAndName parent;
    struct stat dir = {};
    if (!ResolveDbFile(db, relPath, parent, dir))
        return false;
    ReserveEntry();
    struct stat status = {};
    if (!StatEntry(parent.dir.Get(), parent.name, status))
        return errno == ENOENT || FailAt(relPath, QRIX_FAILURE_SYS(QXC_ERR_STAT));
    if (!NoteFilesystem(parent.dir.Get(), status.st_dev))
        return FailAt(relPath);
    Entry entry = NewEntry(Kind::Removal, relPath, parent.name, false);
    entry.record = true;
    entry.pinned = Identity::Of(status);
    entry.pinnedDir = Identity::Of(dir);
    entry.replaces = staging.LastFor(relPath);
    staging.Add(std::move(entry));
    return true;
}

// AddArchive(archive, "", true, old) through the private staging (one report a failure), then the
// conflicts with the other packages of the transaction (the call taken back), the old version's
// obsolete entries and the record.
bool InstallTransaction::Private::InstallPackageFrom(const PackageDb &db, PackageArchive &archive,
                                                     const std::string &name)
{
    const PackageRecord *old = nullptr;
    if (!PackageDbAccess::Find(db, name, old))
        return FailAt(RecordPath(db, name));
    const Manifest none;
    UniqueFd top;
    if (!detail::OpenDirInRoot(RootFd(), "", top))
        return QRIX_FAIL_ERRNO(detail::LookupErrorCode(errno), errno);
    if (!detail::PackageArchiveAccess::TakeData(archive) || !ReserveDescriptors())
        return false;
    const std::size_t first = list.Size();
    const std::size_t firstOutcome = list.OutcomeCount();
    TreeStaging call(*this, true, failedPath); // takes back the whole call unless kept
    const auto takeBack = [&] {
        call.Discard();
        list.TruncateOutcomesTo(firstOutcome);
        return false;
    };
    if (!StageArchive(archive, top.Get(), "", true, old != nullptr ? old->manifest : none, true))
        return false; // taken back by the archive's own staging
    PackageRecord record;
    record.name = name;
    record.version = archive.GetField("Version");
    record.manifest = list.ManifestFrom(first);
    const std::string dbPath = ManifestPathOf(PackageDbAccess::RelDbDir(db));
    for (std::size_t index = 0; index < record.manifest.GetSize(); ++index) {
        const ManifestEntry &entry = record.manifest.GetEntry(index);
        // The database's files are its own: a package's record of another package would be
        // taken as that package's, and its mode for the directory would open it to others.
        // Two packages may share a directory; a file, a link, or a directory where the other has
        // either, belongs to one.
        if (IsAtOrBelow(entry.path, dbPath) ||
            IsPlannedElsewhere(entry.path, name, entry.type == EntryType::Directory)) {
            FailAt(entry.path, QRIX_FAILURE(QXC_ERR_CONFLICT));
            return takeBack();
        }
    }
    // The same, for the entries whose way passes a link, under their names without it.
    LinkFreeNames names(RootFd());
    std::vector<detail::AliasedEntry> aliased;
    for (std::size_t index = 0; index < record.manifest.GetSize(); ++index) {
        const ManifestEntry &entry = record.manifest.GetEntry(index);
        const bool isDir = entry.type == EntryType::Directory;
        std::string alias = names.AliasOf(entry.path);
        if (alias.empty())
            continue;
        if (IsAtOrBelow(alias, dbPath) || IsPlannedElsewhere(alias, name, isDir)) {
            FailAt(entry.path, QRIX_FAILURE(QXC_ERR_CONFLICT));
            return takeBack();
        }
        aliased.push_back(detail::AliasedEntry{entry.path, std::move(alias), isDir});
    }
    std::vector<Entry> removals;
    if (old != nullptr && !KeepOrPinOld(*old, record.manifest, removals))
        return takeBack();
    ReserveEntry(removals.size());
    for (Entry &entry : removals)
        staging.Add(std::move(entry));
    std::optional<PackageRecord> planned(std::move(record));
    std::optional<detail::RecordFileId> file;
    if (!StageRecord(db, name, planned, file))
        return takeBack();
    packages.Add(name, std::move(planned), file);
    packages.aliased.insert(packages.aliased.end(), std::make_move_iterator(aliased.begin()),
                            std::make_move_iterator(aliased.end()));
    call.Keep();
    return true;
}

// The record's entries pinned for removal as AddObsolete pins them (deepest first), but for what
// the transaction lists or another package lists after it; the configuration files kept (without
// `purge`) or removed whatever their content, with their ".qrix-new" (with it).
bool InstallTransaction::Private::RemovePackageOf(const PackageDb &db, const std::string &name,
                                                  bool purge)
{
    const PackageRecord *found = nullptr;
    if (!PackageDbAccess::Find(db, name, found))
        return FailAt(RecordPath(db, name));
    const PackageRecord &old = *found;
    if (old.state == PackageState::ConfigFiles && !purge) {
        packages.Add(name, std::optional<PackageRecord>(old), {}); // named, and left as it is
        return true;
    }
    if (!ReserveDescriptors())
        return false;
    progress.Start(Progress::Phase::Stage);
    TreeStaging call(*this, true, failedPath);
    const Manifest &listing = list.MakeManifest();
    LinkFreeNames names(RootFd());
    std::vector<Entry> removals;
    std::vector<const ManifestEntry *> stays;
    for (std::size_t index = old.manifest.GetSize(); index-- > 0;) {
        const ManifestEntry &entry = old.manifest.GetEntry(index);
        if (IsListedAfter(listing, entry.path, name) ||
            IsListedAfter(listing, names.AliasOf(entry.path), name))
            continue;
        if (entry.type != EntryType::Directory && entry.config && !purge) {
            bool isFile = false;
            if (!ExamineRegularFile(RootFd(), entry.path, isFile))
                return FailAt(entry.path, QRIX_FAILURE_SYS(QXC_ERR_STAT));
            if (isFile)
                stays.push_back(&entry);
            continue;
        }
        ManifestEntry any = entry;
        any.config = false; // a purge removes a configuration file whatever its content
        if (!PinObsolete(any, removals))
            return FailAt(entry.path, QRIX_FAILURE_SYS(QXC_ERR_STAT));
        if (entry.config) {
            ManifestEntry beside;
            beside.path = entry.path + kNewBesideSuffix;
            if (!PinObsolete(beside, removals))
                return FailAt(beside.path, QRIX_FAILURE_SYS(QXC_ERR_STAT));
        }
        progress.Reach(removals.size(), 0);
    }
    ReserveEntry(removals.size());
    for (Entry &entry : removals)
        staging.Add(std::move(entry));
    Manifest kept;
    ListWithWays(stays, old.manifest, kept);
    std::optional<PackageRecord> planned;
    if (kept.GetSize() > 0)
        planned = PackageRecord{name, old.version, PackageState::ConfigFiles, kept};
    std::optional<detail::RecordFileId> file;
    if (!StageRecord(db, name, planned, file))
        return false;
    packages.Add(name, std::move(planned), file);
    call.Keep();
    progress.Finish();
    return true;
}

// Before Commit changes anything: the database still the one the calls saw, no file or link of a
// package of the transaction listed by a package it leaves alone (nor a directory where such a
// package has a file or link), and the next state prepared.
bool InstallTransaction::Private::PreparePackages()
{
    const PackageDb &db = *packages.db;
    if (!PackageDbAccess::IsOpen(db) || PackageDbAccess::Token(db) != packages.token)
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    // True when a package left alone lists `path` where a package of the transaction has an
    // entry (`isDir`: a directory) that may not share it.
    const auto takenByUntouched = [&](const std::string &path, bool isDir) {
        for (const detail::PathOwner &owner : PackageDbAccess::Owners(db, path)) {
            if (!packages.Names(owner.name) && (!isDir || !owner.isDir))
                return true;
        }
        return false;
    };
    for (const auto &planned : packages.packages) {
        if (!planned.second)
            continue;
        const Manifest &manifest = planned.second->manifest;
        for (std::size_t index = 0; index < manifest.GetSize(); ++index) {
            const ManifestEntry &entry = manifest.GetEntry(index);
            if (takenByUntouched(entry.path, entry.type == EntryType::Directory))
                return FailAt(entry.path, QRIX_FAILURE(QXC_ERR_CONFLICT));
        }
    }
    for (const detail::AliasedEntry &entry : packages.aliased) {
        if (takenByUntouched(entry.alias, entry.isDir))
            return FailAt(entry.path, QRIX_FAILURE(QXC_ERR_CONFLICT));
    }
    packages.prepared = PackageDbAccess::Prepare(db, packages.packages, packages.files);
    return StageIndex(db);
}

// The next state's indexes as more entries of the transaction, beside the records: the delta,
// and the base when Prepare made it anew. The journal keeps them with the records, so that a
// kill leaves the old indexes with the old records or the new with the new.
bool InstallTransaction::Private::StageIndex(const PackageDb &db)
{
    using State = detail::PackageDbState;
    const State &next = packages.prepared;
    const std::string dbDir = PackageDbAccess::RelDbDir(db) + "/";
    struct stat written = {};
    return (!next.rebased ||
            StageDbFile(db, dbDir + "index", next.indexes[State::kBase].Bytes(), written)) &&
           StageDbFile(db, dbDir + "index.delta", next.indexes[State::kDelta].Bytes(), written);
}

} // namespace QRIX::PkgUtils
