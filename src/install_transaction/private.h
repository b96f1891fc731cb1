// What the files of InstallTransaction share: the transaction's state (InstallTransaction::Private,
// which composes its parts) and the file operations its steps have in common. The public member
// functions are in install_transaction.cpp, and every failure they return is reported from there
// (the same code, that file's name and line). Parts with data of their own, each in its header:
// kinds.h (what tells the kinds of entries apart), staged.h (the record of each entry and what
// staging them needs), listing.h (what the Add calls list, and the manifest), commit_run.h (the
// order of Commit and its failed entry), progress.h (the progress reports), journal_writer.h (the
// journal's file), undo.h (one entry put back, for rollback and Recover alike), package_plan.h (the
// packages installed and removed, their records). The steps, one file each: stage.cpp (files and
// links staged beside their destinations), tree.cpp (AddTree), archive.cpp (AddArchive),
// package.cpp (InstallPackage, RemovePackage, their records and Commit's database), config.cpp
// (AddConfigFile), listing.cpp, journal_writer.cpp,
// journal_dir.cpp (the way to a journal, judged), place.cpp (Commit), undo.cpp, rollback.cpp,
// recover.cpp (Recover), staged.cpp, files.cpp (the operations they share).
#ifndef QRIX_PKGUTILS_INSTALL_TRANSACTION_PRIVATE_H
#define QRIX_PKGUTILS_INSTALL_TRANSACTION_PRIVATE_H

#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/manifest.h>

#include "commit_run.h"
#include "error_report.h"
#include "in_root.h"
#include "inode_guard.h"
#include "journal.h"
#include "journal_writer.h"
#include "kinds.h"
#include "listing.h"
#include "package_plan.h"
#include "progress.h"
#include "root_dir_private.h"
#include "sha256.h"
#include "staged.h"
#include "staging.h"
#include "undo.h"
#include "unique_fd.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace QRIX::PkgUtils::detail {

// Attempts at a fresh staging name (kStageEntryPrefix, staging.h) for an entry of a transaction.
constexpr int kNameAttempts = 16;
constexpr mode_t kSetIdBits = S_ISUID | S_ISGID;

// Beside a configuration file that the administrator changed, the new version of the package.
constexpr const char kNewBesideSuffix[] = ".qrix-new";

// What a file made in a directory gets from it: possibly an ACL (from its default ACL), and its
// group (the directory's, where it is set-group-ID). Known, the file's own steps can be left out
// where they would change nothing. And whether the directory (the inode `dir`) is closed to
// everyone but the effective user, as IsClosedDir judges it.
struct DirTraits {
    bool mayInheritAcl = true; // unknown counts as yes
    bool groupKnown = false;
    gid_t newGroup = 0;
    bool closed = false;
    Identity dir;
};

// True when `status` is of a directory that nobody but `euid` (and root) can add entries to,
// rename them in or remove them from: owned by `euid`, without write permission for its group or
// others (with an ACL the group bits are its mask, so no named user or group can write either).
bool IsClosedDir(const struct stat &status, uid_t euid) noexcept;

// True when a directory given `attrs` is closed to everyone but `euid`, as IsClosedDir judges it.
bool ClosesDir(const FileAttrs &attrs, uid_t euid) noexcept;

// The traits of the directory `dirFd` (as `dir` shows it) for files that `euid` makes in it.
// Without `mayHaveDefaultAcl` (a directory just made without one) there is none to look for.
DirTraits TraitsOf(int dirFd, const struct stat &dir, uid_t euid, gid_t egid,
                   bool mayHaveDefaultAcl = true);

// Marks `entry`, staged in the directory of `traits` with owner `uid` and mode `mode` (none for a
// link), as closed to others (Entry::closed) when nobody but `euid` can change it while that
// directory stays closed.
void NoteClosed(Entry &entry, const DirTraits &traits, uid_t uid, mode_t mode, uid_t euid) noexcept;

// The parent directory of one entry after another during a Commit or an Abort: resolved inside
// the root again (the tree may have changed since the entry was added), and kept for the next
// entries that lie in the same directory as written. With more than one slot, the directories of
// the last few paths are kept, each descriptor beyond the first only where the process has one
// to spare (taken when the cache is made, so that it never holds more than it had then).
// Allocates nothing, so that putting entries in place and back cannot stop halfway for lack of
// memory.
class ParentCache {
public:
    static constexpr std::size_t kMaxSlots = 16;

    ParentCache(int rootFd, std::vector<char> &buffer, std::size_t slots = 1) noexcept;

    // The descriptor of the directory that holds entries of `relPath`'s directory part, or -1
    // with errno.
    int Get(const std::string &relPath) noexcept;

    // True when the directory of the last Get is the inode `dir` and closed to everyone but
    // `euid` now: judged from its own descriptor, looked at once while it is held. False from
    // the first look that found `dir` open on, whatever later looks find.
    bool IsClosedAs(const Identity &dir, uid_t euid) noexcept;

    // True when a look of IsClosedAs found the directory `dir` open (or too many were open to
    // tell).
    bool WasSeenOpen(const Identity &dir) const noexcept;
    bool SawAnyOpen() const noexcept { return seenOpenCount_ > 0 || seenOpenOverflow_; }

    // Forgets every directory but that of the last Get: a path as written may lead elsewhere
    // once a directory or a link in it has been replaced.
    void KeepOnlyLast() noexcept;

    // Looks again at whether the directory `dir` is closed, at its next IsClosedAs: Commit has
    // just given it new attributes.
    void Reconsider(const Identity &dir) noexcept;

private:
    enum class Seen { Not, Closed, Open };
    struct Slot {
        std::string_view key; // into a relative path that outlives the cache
        UniqueFd fd;          // the directory, or a spare descriptor held for it
        bool held = false;    // fd is the directory of `key`
        Seen seen = Seen::Not;
        Identity dir;
        unsigned long used = 0;
    };
    Slot &Victim() noexcept;
    void NoteSeenOpen(const Identity &dir) noexcept;

    int rootFd_;
    std::vector<char> &buffer_;
    Slot slots_[kMaxSlots];
    std::size_t count_;
    Slot *last_ = nullptr;
    unsigned long clock_ = 0;
    Identity seenOpen_[kMaxSlots];
    std::size_t seenOpenCount_ = 0;
    bool seenOpenOverflow_ = false;
};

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

// ---- files.cpp: what the steps share ----

// The directory part of `relPath` as written ("" for the root).
std::string_view DirectoryPart(const std::string &relPath) noexcept;
// Removes the staged directory `name` of `parentFd` (the inode `top`) with all below it.
void RemoveStagedTree(int parentFd, const char *name, const Identity &top) noexcept;
// Copies the content of `srcFd` (as `source` saw it) to `dstFd`, feeding it to `sha`; holes stay.
bool CopyAndHash(int srcFd, const struct stat &source, int dstFd, std::vector<char> &buffer,
                 Sha256 &sha, off_t &copied);
// Opens the regular file `name` of `dirFd` for reading, never through a link (0xBE00 else).
bool OpenSourceFileAt(int dirFd, const char *name, UniqueFd &fd, struct stat &status);
// True when the directory `fd` holds nothing but the entries Commit moved there, under their
// staging names.
bool IsEmptyButOurs(int fd, const Staged &entries) noexcept;
// Removes the directory `name` of `dirFd` (the inode `identity`) once emptied of staging names.
void RemoveEmptiedDir(int dirFd, const std::string &name, const Identity &identity,
                      const Staged &entries) noexcept;
// Opens `relSrc` inside the source root `rootFd`, a regular file (0x0700 missing, 0xBE00 else).
bool OpenSourceInRoot(int rootFd, const std::string &relSrc, UniqueFd &fd, struct stat &status);
// Opens the source of AddFile, a regular file reached by the caller's path.
bool OpenSource(const std::string &src, UniqueFd &fd, struct stat &status);
// The directory that holds `relPath` inside the root, and its name there, with the codes.
// `reported`, when given, receives the code reported (0 when it succeeds).
bool ResolveDestination(int rootFd, const std::string &relPath, ParentAndName &parent,
                        int *reported = nullptr);
// What may stand under the destination name of AddFile and AddSymlink now.
bool CheckDestination(int dirFd, const std::string &name, bool overwrite);
// A new entry of `kind` for `relPath`, named `name` in its directory.
Entry NewEntry(Kind kind, const std::string &relPath, const std::string &name, bool overwrite);
// Gives the directory open as `dirFd` the modification time `mtime` (its access time unchanged).
bool SetDirTime(int dirFd, const timespec &mtime) noexcept;
// The same for the directory `name` of `dirFd` while it is the inode of `identity`.
bool SetDirTimeIfSame(int dirFd, const std::string &name, const Identity &identity,
                      const timespec &mtime) noexcept;

// ---- listing.cpp ----

// `relPath` in manifest form; "" when nothing is left.
std::string ManifestPathOf(std::string_view relPath);
// True when a lookup's `error` says that an entry is not there, or not reachable as a lookup below
// the root allows: such an entry is left alone. Any other error leaves it unknown.
bool IsAbsence(int error) noexcept;
long long WholeSeconds(const timespec &time);
// The manifest's records of a directory and of a link.
ManifestEntry DirListing(const std::string &path, const struct stat &status);
ManifestEntry LinkListing(const std::string &path, const std::string &target,
                          const struct stat &status);

// ---- tree.cpp ----

// The directory `relSrcDir` of the source root, open for listing.
bool OpenSourceDir(int sourceRootFd, const std::string &relSrcDir, UniqueFd &fd);

// ---- journal_dir.cpp ----

// What OpenJournalDir found on the way to a journal.
enum class JournalDir { Open, Missing, Untrusted, Failed };

// The directory that holds the journal `relJournal` and its name there, reached from the root
// `rootFd` one directory at a time without following a link: Open when the root and every
// directory on the way are owned by root or the effective user and writable by neither their
// group nor others; Untrusted when one is not, or is a link; Missing (errno ENOENT) when one is
// not there; Failed with errno otherwise (EINVAL for a last component "." or "..").
JournalDir OpenJournalDir(int rootFd, const std::string &relJournal, ParentAndName &out);

// ---- rollback.cpp ----

// The entry as UndoEntry sees it, from what Commit did with it.
EntryView EntryViewOf(const Entry &entry) noexcept;

// ---- recover.cpp ----

// InstallTransaction::Recover below the root `rootFd`, with its codes.
bool RecoverJournal(int rootFd, const std::string &relJournal);

} // namespace QRIX::PkgUtils::detail

namespace QRIX::PkgUtils {

// The transaction's files name its internals without their namespace.
using detail::AttemptOf;
using detail::AttrsOf;
using detail::ChangeModeIfSame;
using detail::CheckDestination;
using detail::CopyAndHash;
using detail::CreatedDir;
using detail::DirectoryPart;
using detail::DirListing;
using detail::DirTraits;
using detail::Entry;
using detail::Identity;
using detail::IsEmptyButOurs;
using detail::IsSameInode;
using detail::IsUnchanged;
using detail::Kind;
using detail::kNameAttempts;
using detail::kNewBesideSuffix;
using detail::kNoEntry;
using detail::kPermissionBits;
using detail::kSetIdBits;
using detail::LinkListing;
using detail::ManifestPathOf;
using detail::NameAttempt;
using detail::NewEntry;
using detail::OpenSource;
using detail::OpenSourceDir;
using detail::OpenSourceFileAt;
using detail::OpenSourceInRoot;
using detail::ParentCache;
using detail::Placement;
using detail::ProcFdPath;
using detail::RemoveEmptiedDir;
using detail::RemoveIfSame;
using detail::RemoveStagedTree;
using detail::ResolveDestination;
using detail::SetDirAttrsIfSame;
using detail::SetFileAttrsIfSame;
using detail::StagedEntryGuard;
using detail::StatEntry;
using detail::Step;
using detail::SyncTarget;
using detail::TraitsOf;
using detail::UniqueFd;
using detail::WholeSeconds;

// A nested class takes the visibility of the exported class around it: hidden explicitly, so that
// none of its members is exported.
struct __attribute__((visibility("hidden"))) InstallTransaction::Private {
    RootDir root;
    bool finished = false;
    detail::Staged staging;        // what the Add calls staged, and what staging needs
    detail::Listing list;          // what the Add calls listed, and the manifest made from it
    detail::CommitRun run;         // the order of Commit, its failed entry, the path buffer
    std::string failedPath;        // of the last failing Add call
    detail::JournalWriter journal; // open from SetJournal on
    uid_t euid = geteuid();        // whose entries the transaction makes
    gid_t egid = getegid();
    detail::ProgressMeter progress; // SetProgress's callback, and the counts it was given
    detail::PackagePlan packages;   // from the first InstallPackage or RemovePackage on

    int RootFd() const { return detail::RootDirAccess::Fd(root); }
    // Not from inside the progress callback: the call that runs it is not done.
    bool IsUsable() const { return !finished && root.IsOpen() && !progress.InCallback(); }

    // Room for one more entry, made before anything is staged, so that recording it cannot fail.
    void ReserveEntry(std::size_t count = 1) { staging.Reserve(count); }
    // Staged::ReserveDescriptors and Staged::NoteFilesystem, their failures reported
    // (QXC_ERR_IO).
    bool ReserveDescriptors();
    bool NoteFilesystem(int dirFd, dev_t dev);
    // Makes a staging entry for `entry` by `make(name)` under a fresh name of the transaction's
    // pattern; with a journal, each name is in its file before it is tried (TakeJournaledName).
    template <typename Make> NameAttempt StageUnderFreshName(Entry &entry, Make make)
    {
        if (!journal.IsOpen()) {
            return detail::TryFreshNames(entry.spare, detail::kStageEntryPrefix, kNameAttempts,
                                         &staging.Names(), make);
        }
        NameAttempt result = NameAttempt::Taken;
        for (int i = 0; i < kNameAttempts && result == NameAttempt::Taken; ++i) {
            result = journal.TakeName(entry.kind, entry.relPath, entry.name, staging.Names(),
                                      entry.spare)
                         ? make(entry.spare)
                         : NameAttempt::Refused;
        }
        return result;
    }
    bool CreateStagedFile(int dirFd, mode_t mode, Entry &entry, UniqueFd &fd);
    mode_t CreationMode(const FileAttrs &attrs, const DirTraits &traits) const;
    bool FillStagedFile(int srcFd, const struct stat &source, int dstFd, mode_t created,
                        const FileAttrs &attrs, Entry &entry, ManifestEntry &listing,
                        const DirTraits &traits = {});
    bool FinishStagedFile(int dstFd, mode_t created, const FileAttrs &attrs, Entry &entry,
                          ManifestEntry &listing);
    bool CopyContent(int srcFd, const struct stat &source, int dstFd, const FileAttrs &attrs,
                     ManifestEntry &listing);
    bool SetCreatedAttrs(int fd, const FileAttrs &attrs, mode_t mode, mode_t created,
                         const DirTraits &traits) const;
    bool CreateStagedLink(int dirFd, const std::string &target, Entry &entry);
    bool StageContent(int dirFd, const struct stat &dir, std::string_view text, Entry &entry,
                      struct stat &written);
    // ---- package.cpp ----
    bool CheckPackageDb(PackageDb &db, const std::string &name, bool mustExist, bool &needsJournal);
    bool InstallPackageFrom(const PackageDb &db, PackageArchive &archive, const std::string &name);
    bool RemovePackageOf(const PackageDb &db, const std::string &name, bool purge);
    bool IsPlannedElsewhere(const std::string &path, const std::string &self,
                            bool nonDirOnly = false) const;
    bool IsListedElsewhere(const std::string &path, const std::string &self) const;
    bool IsListedAfter(const Manifest &listing, const std::string &path,
                       const std::string &self) const;
    bool KeepOrPinOld(const PackageRecord &old, Manifest &kept, std::vector<Entry> &removals);
    bool StageRecord(const PackageDb &db, const std::string &name,
                     const std::optional<PackageRecord> &record,
                     std::optional<detail::RecordFileId> &file);
    bool StageIndex(const PackageDb &db);
    bool ResolveDbFile(const PackageDb &db, const std::string &relPath,
                       detail::ParentAndName &parent, struct stat &dir);
    bool StageDbFile(const PackageDb &db, const std::string &relPath, std::string_view bytes,
                     struct stat &written);
    bool PreparePackages();
    bool StageFile(int srcFd, const struct stat &source, int dirFd, Entry &entry,
                   const FileAttrs &attrs, ManifestEntry &listing, const DirTraits &traits = {});
    // Reports `failure` (from its own site) and names `path`, in manifest form, as the entry
    // that GetFailedPath gives: false. Without `failure`, names the entry of a failure reported
    // already.
    bool FailAt(const std::string &path, const detail::Failure &failure);
    bool FailAt(const std::string &path);
    bool PutTreeInPlace(int dirFd, Entry &entry);
    bool PutDirAttrs(int dirFd, Entry &entry);
    bool CheckGuard(int dirFd, Entry &entry);
    bool JournalEntries();
    void DropEarlierEntries(const std::string &path, std::size_t earlier);
    std::size_t StagedTreeHolding(const std::string &relPath) const;
    bool AddConfigInsideTree(int srcFd, const struct stat &source, const std::string &relDst,
                             const FileAttrs &attrs, const Manifest &installed);
    bool OpenRootSource(const RootDir &source, const std::string &relSrc, const std::string &relDst,
                        const FileAttrs &attrs, UniqueFd &file, struct stat &status);
    bool AddConfig(int srcFd, const struct stat &source, const std::string &relDst,
                   const FileAttrs &attrs, const Manifest &installed,
                   std::size_t earlier = kNoEntry);
    bool StageTree(int srcDir, int dstDir, const std::string &relDstDir, bool overwrite);
    bool AddStagedFile(int srcFd, const struct stat &source, const std::string &relDst,
                       const FileAttrs &attrs, bool overwrite);
    // False, errno set, when an entry that may be there could not be examined.
    bool PinObsolete(const ManifestEntry &old, std::vector<Entry> &removals);
    void RefreshStaged(std::size_t index, int fd) noexcept;
    void ListDirsOf(const std::string &relDir);
    void NoteFailedEntry() noexcept;
    class TreeStaging;
    class ArchiveStaging;
    bool StageArchive(PackageArchive &archive, int dstDir, const std::string &relDstDir,
                      bool overwrite, const Manifest &installed, bool shareTrees = false);
    bool SyncFilesystems();
    bool PutInPlace(int dirFd, Entry &entry, bool closed);
    bool PutFileInPlace(int dirFd, Entry &entry);
    bool MoveAway(int dirFd, Entry &entry);
    bool MoveAwayEmptiedDir(int dirFd, Entry &entry) noexcept;
    bool MoveToSpare(int dirFd, Entry &entry) noexcept;
    bool IsReplaceableDir(int dirFd, const Entry &entry, const struct stat &found) const noexcept;
    bool IsAsJournaled(int dirFd, const Entry &entry) const noexcept;
    bool IsAsJournaled(const Entry &entry, const struct stat *found) const noexcept;
    bool IsPinned(const Entry &removal, const Identity &found) const noexcept;
    void DropOld(int dirFd, const Entry &entry, bool closed) noexcept;
    void PrepareFinish();
    void DistrustOpenedDirs();
    void PlanOrder();
    void PlanCommitProgress();
    bool PutAllInPlace() noexcept;
    void DropAllOld() noexcept;
    void UndoAll() noexcept;
    void RemoveCreatedDirs(std::size_t first = 0) noexcept;
    void SetDirTimes(bool back) noexcept;
};

} // namespace QRIX::PkgUtils

#endif // QRIX_PKGUTILS_INSTALL_TRANSACTION_PRIVATE_H
