/// \file
/// A set of changes below one RootDir (files, links, removals, directories) that become visible
/// together at Commit, atomically per entry, durably on request, and rolled back on failure.
#ifndef QRIX_PKGUTILS_INSTALL_TRANSACTION_H
#define QRIX_PKGUTILS_INSTALL_TRANSACTION_H

#include <qrix/pkgutils/export.h>
#include <qrix/pkgutils/manifest.h>
#include <qrix/pkgutils/package_archive.h>
#include <qrix/pkgutils/package_db.h>
#include <qrix/pkgutils/root_dir.h>

#include <memory>
#include <string>

namespace QRIX::PkgUtils {

/// How Commit treats the disk: Sync makes every staged entry's data durable before the first
/// destination is replaced and the changed directories durable before Commit returns; NoSync
/// skips both (still atomic against a crash of the process, not against a power loss).
enum class Durability { Sync, NoSync };

/// What AddConfigFile decided for one configuration file, from the file at its name, the version
/// the package shipped before (the installed manifest's hash) and the new content:
///
/// | file at the name now  | shipped before    | outcome     | Commit does                    |
/// |-----------------------|-------------------|-------------|--------------------------------|
/// | absent                | none              | Installed   | puts the new file there        |
/// | absent                | recorded          | KeptRemoved | nothing                        |
/// | the new content       | any               | Unchanged   | sets the attributes only       |
/// | the recorded content  | recorded, not new | Replaced    | puts the new file there        |
/// | other, or not regular | recorded and new  | KeptLocal   | nothing                        |
/// | other, or not regular | none, or not new  | NewBeside   | new file at name + ".qrix-new" |
enum class ConfigOutcome { Installed, Replaced, Unchanged, KeptLocal, NewBeside, KeptRemoved };

/// What a transaction has done so far, reported to a ProgressCallback (see SetProgress).
/// Thread safety: a plain value; the callback gets it on the thread of the call that reports.
struct Progress {
    /// Which call reports.
    enum class Phase {
        Stage, ///< an Add call, staging
        Commit ///< Commit, putting entries in place
    };
    Phase phase = Phase::Stage;          ///< of the call that reports
    unsigned long long entries = 0;      ///< entries done in this phase (by this call)
    unsigned long long bytes = 0;        ///< file bytes done in this phase (by this call)
    unsigned long long totalEntries = 0; ///< 0 while not known
    unsigned long long totalBytes = 0;   ///< 0 while not known
};

/// Called with each report and the `context` given to SetProgress. It must not throw.
using ProgressCallback = void (*)(const Progress &progress, void *context);

/// A set of changes below one RootDir that become visible together at Commit.
///
/// Each Add call resolves its path inside the root (as RootDir does) and checks it at once; a file
/// or link is staged beside its destination under a name ".qrix-stage." followed by 16 hex digits,
/// which no destination name changes until Commit. Commit puts every entry in place, in the order
/// added, each by one atomic rename, keeping each old entry under such a name until all are in
/// place; then it removes the old entries. Entries of that pattern that a killed process left
/// behind are safe to remove; none carries set-user-ID or set-group-ID bits, except at most one:
/// the entry that Commit was putting in place when it was killed (a new file just given its
/// bits, or the old one just moved out and not yet stripped of them). No descriptor stays open per
/// entry. No lookup makes an unsafe transition (see RootDir): an
/// Add call whose path needs one fails with QXC_ERR_BAD_PATH (0xBE00); Commit, finding that the
/// way to an entry needs one now, fails with QXC_ERR_RACE (0x0B00) and rolls back.
/// Thread safety: one transaction is used from one thread at a time; separate transactions, and
/// Recover, may run on different threads.
class QRIX_PKGUTILS_API InstallTransaction {
public:
    /// A transaction below `root`, sharing its open directory. Every call fails with
    /// QXC_ERR_INVALID_ARG (0x0D00) when `root` is not open.
    explicit InstallTransaction(const RootDir &root);
    /// Abort() unless committed or aborted.
    ~InstallTransaction();
    InstallTransaction(const InstallTransaction &) = delete;
    InstallTransaction &operator=(const InstallTransaction &) = delete;

    /// Creates `relDir` and the missing directories above it now, as RootDir::MakeDirs does (with
    /// its codes), and remembers those it created, with their inodes, so that Abort or a failed
    /// Commit removes them again (deepest first, each only while empty and while its path still
    /// leads to the directory made, not to one moved or linked there since); a failed call removes
    /// those it made at once, alike. Returns true when `relDir` is a directory.
    bool AddDirs(const std::string &relDir, const FileAttrs &attrs);

    /// Copies the regular file `src` now into a staging entry beside `relDst`, with `attrs` set
    /// through its descriptor before the first byte, all but the set-ID bits, which Commit gives
    /// it right before it takes its name; Commit puts it under `relDst`, replacing an existing
    /// entry only with `overwrite` (a link there is replaced, never followed). Returns true when
    /// staged. Sets QXC_ERR_INVALID_ARG (0x0D00) (unusable path, closed transaction),
    /// QXC_ERR_NOT_FOUND (0x0700) (no source, no parent directory), QXC_ERR_BAD_PATH (0xBE00)
    /// (source not a regular file, or replaced while opened), QXC_ERR_EXISTS (0x0800) (destination
    /// exists), QXC_ERR_IS_DIR (0xE700) (destination is a directory), QXC_ERR_NOT_DIR (0x1400),
    /// QXC_ERR_RACE (0x0B00) (lookup), QXC_ERR_CREATE (0x1100) (staging entry), QXC_ERR_CHANGE_ATTR
    /// (0x2A00) (owner or mode; also a set-group-ID mode for a group the caller is not in, when it
    /// lacks CAP_FSETID, which chmod would drop), QXC_ERR_IO (0x0500) (reading or writing the data,
    /// or opening its filesystem for the sync), QXC_ERR_STAT (0x2700) (examining an entry),
    /// QXC_ERR_DENIED (0x1300) (the system refused the caller, EACCES or EPERM). A failure stages
    /// nothing and leaves the root as it was.
    ///
    /// `src` is a path of the caller's, links followed, read with the caller's rights: only once
    /// it is seen to be a regular file is it opened (that very inode, without blocking), so that
    /// no device or FIFO is ever opened. A source tree that an untrusted user can write can point
    /// `src` at any file the caller can read (a link to /etc/shadow, installed 0644): give sources
    /// from a trusted tree.
    bool AddFile(const std::string &src, const std::string &relDst, const FileAttrs &attrs,
                 bool overwrite);

    /// Stages a symbolic link to `target` (any non-empty text, not resolved) for `relLink`, as
    /// AddFile does for a file. Returns true when staged. Sets the codes of AddFile that apply.
    bool AddSymlink(const std::string &target, const std::string &relLink, bool overwrite);

    /// Checks that `relPath` exists (a link is the entry itself) and is not a directory; Commit
    /// removes it. Returns true when recorded. Sets QXC_ERR_INVALID_ARG (0x0D00), QXC_ERR_NOT_FOUND
    /// (0x0700) (no such entry), QXC_ERR_IS_DIR (0xE700) (a directory), QXC_ERR_NOT_DIR (0x1400),
    /// QXC_ERR_RACE (0x0B00), QXC_ERR_BAD_PATH (0xBE00) (lookup), QXC_ERR_STAT (0x2700), QXC_ERR_IO
    /// (0x0500) (its filesystem cannot be opened for the sync). A failure records nothing and
    /// changes nothing.
    bool AddRemoval(const std::string &relPath);

    /// Puts every entry in place in the order added; with Durability::Sync the staged data is on
    /// disk before the first destination changes, and the changed directories before it returns.
    /// A new file gets its set-ID bits after its data is durable, right before it takes its name;
    /// an old regular file loses its set-ID bits right after it is moved to its staging name (so
    /// that neither a hard link elsewhere nor a crash keeps it as a set-ID program), and gets them
    /// back on rollback. That change is of the inode, wherever its other links are: with
    /// fs.protected_hardlinks=0 a user could plant at a destination name a hard link to a set-ID
    /// file outside the root, which then loses its bits (with the default 1, only the file's owner
    /// can link a set-ID file). Rollback finds each entry's directory by its path again: one that
    /// another process renames during Commit keeps what was put in it (the new entry under its
    /// name, the old one under a staging name). Returns true when all are in place. On any failure
    /// puts every destination back as it was, removes what was staged and what AddDirs created, and
    /// returns false with the code of the first failure: QXC_ERR_INVALID_ARG (0x0D00) (closed
    /// transaction), QXC_ERR_RACE (0x0B00) (a staged entry or directory changed meanwhile),
    /// QXC_ERR_EXISTS (0x0800), QXC_ERR_IS_DIR (0xE700), QXC_ERR_REPLACE (0x1200) (a rename),
    /// QXC_ERR_IO (0x0500) (a sync), QXC_ERR_CHANGE_ATTR (0x2A00), QXC_ERR_STAT (0x2700), or a
    /// lookup code. The transaction is closed afterwards either way. std::bad_alloc leaves Commit
    /// only before anything changed, with the transaction as it was (it may be committed again):
    /// what Commit allocates it allocates first, and the renames and their rollback allocate
    /// nothing.
    bool Commit(Durability durability = Durability::Sync);

    /// Stages every entry below `relSrcDir` of `source` ("" or "/": its root) under the same
    /// relative path below `relDstDir` ("" or "/": the root), which must be an existing directory:
    /// an unpacked package, installed as it is. The source is read through descriptors inside
    /// `source`: a link is staged as a link with its text (never followed), a file is opened
    /// only once seen to be regular, and owner, group, mode (set-ID bits included) and times come
    /// from the opened entry. Source files that are hard links of each other are installed so.
    /// A directory missing at the destination is made whole under a staging name (mode 0, root's,
    /// no ACL) with its entries inside under their final names, and takes its name and its mode
    /// by one rename at Commit; in an existing directory each entry is staged as AddFile stages
    /// it, and the directory gets the source directory's owner, group and mode at Commit (and
    /// back on rollback). A link at the destination to a directory inside the root counts as that
    /// directory (its attributes are left alone). With `overwrite`, an entry of another type is
    /// replaced at Commit: a file or link by a directory, a directory by a file or link when it
    /// is empty once the obsolete removals are done (else Commit fails with QXC_ERR_IS_DIR
    /// (0xE700)); such a file or link goes in after those removals. Returns true
    /// when staged; a failure stages nothing and sets GetFailedPath. Sets QXC_ERR_INVALID_ARG
    /// (0x0D00) (closed transaction, a source that is not open, a NUL byte), QXC_ERR_NOT_FOUND
    /// (0x0700) (no `relSrcDir` or `relDstDir`), QXC_ERR_BAD_PATH (0xBE00) (`relSrcDir` not a
    /// directory; a FIFO, device or socket in the tree; a tree deeper than 256 levels),
    /// QXC_ERR_EXISTS (0x0800) and QXC_ERR_IS_DIR (0xE700) (an entry in the way,
    /// without `overwrite`), QXC_ERR_NOT_DIR (0x1400), QXC_ERR_RACE (0x0B00), QXC_ERR_CREATE
    /// (0x1100), QXC_ERR_CHANGE_ATTR (0x2A00), QXC_ERR_IO (0x0500), QXC_ERR_STAT (0x2700).
    ///
    /// A link at the destination counts as its directory only where following it is no unsafe
    /// transition (see RootDir: "bin" -> "usr/bin", root's); any other link there is an entry of
    /// another type.
    ///
    /// Inside a staged directory the entries carry their final attributes, set-ID bits included,
    /// from the start: nobody but root can enter it before Commit, and what a killed process
    /// leaves there carries the staging pattern.
    bool AddTree(const RootDir &source, const std::string &relSrcDir, const std::string &relDstDir,
                 bool overwrite);

    /// Stages the data member of `archive` below `relDstDir` (an existing directory) as AddTree
    /// stages the same tree unpacked: types, the archive's numeric owners, modes with set-ID
    /// bits, times, link targets, hard links (to a name earlier in the archive), type changes
    /// with `overwrite`, directory times, the manifest (paths without "./"). The member is read
    /// once, as a stream, each entry staged as it passes through a buffer of fixed size (a
    /// sparse entry keeps its holes); nothing is written outside the root. Each regular file that
    /// `md5sums` lists must have that MD5; the paths of `archive.GetConffiles()` go in as
    /// AddConfigFile with `installed` puts them (GetConfigOutcome answers for them). Returns true
    /// when staged; a failure stages nothing, and GetFailedPath names the archive's entry as
    /// written there, without "./". Sets QXC_ERR_INVALID_ARG (0x0D00) (closed transaction, a NUL
    /// byte, an archive not open or whose data member was read already), QXC_ERR_NOT_FOUND
    /// (0x0700) (no `relDstDir`), QXC_ERR_CORRUPT (0x6000) (a damaged or truncated member, an MD5
    /// that differs, a path given twice, an absolute path or one with "..", a hard link to a name
    /// not earlier in the archive or to no regular file, an entry whose parent directory the
    /// archive did not give before it), QXC_ERR_BAD_PATH (0xBE00) (a FIFO, device or socket
    /// entry; a link target of PATH_MAX bytes or more; a tree deeper than 256 levels), and the
    /// codes of AddTree and AddConfigFile. AddArchive may run one thread of its own for the
    /// duration of the call (decompressing ahead into fixed buffers); none is left when it returns.
    bool AddArchive(PackageArchive &archive, const std::string &relDstDir, bool overwrite,
                    const Manifest &installed);

    /// Installs or upgrades the package of `archive` (its "Package" and "Version" fields) below
    /// the root of `db`: as AddArchive(archive, "", true, old) with `old` the manifest of the
    /// package's record (none on a first install), plus the removal of what an installed `old`
    /// lists and the new version does not (as AddObsolete, leaving what another record lists),
    /// and writes the package's record in the same transaction. A configuration file that the
    /// new version no longer ships and that the administrator changed stays, and stays listed
    /// with the hash shipped last. A missing directory is staged whole, as AddArchive stages it; a
    /// later package of the transaction that has it stages its entries inside (the directory keeps
    /// the first package's attributes and time; each record lists its archive's). The first
    /// InstallPackage or RemovePackage of a transaction without Add calls gives it the journal
    /// `relDbDir/journal`; `db` must stay
    /// open until Commit or Abort. Returns true when staged; a failure stages nothing and sets
    /// GetFailedPath where an entry is at fault. Sets QXC_ERR_INVALID_ARG (0x0D00) (closed
    /// transaction, `db` not open or of another root, a second database, Add calls without that
    /// journal, another journal), QXC_ERR_EXISTS (0x0800) (the package named twice in the
    /// transaction), QXC_ERR_CORRUPT (0x6000) (no package name by Debian's rule, or a
    /// version of other characters than a record may hold), QXC_ERR_CONFLICT
    /// (0x6100) (a file or link that another package of the transaction lists, or a directory where
    /// it lists a file or link, or the reverse; the conflicts with
    /// packages the transaction leaves alone fail Commit; an entry at or below `relDbDir`, which
    /// is the database's own), and the codes of AddArchive and
    /// SetJournal.
    bool InstallPackage(PackageDb &db, PackageArchive &archive);

    /// Removes the package `name` of `db`: what its record lists, as AddObsolete removes an old
    /// version's entries (files and links while of the recorded type, directories when empty,
    /// deepest first), leaving every path that another record lists after this transaction.
    /// Without `purge` its configuration files stay, whatever their content, and the record
    /// becomes PackageState::ConfigFiles, listing those still present and the directories on
    /// their way (a ConfigFiles package is then left as it is); with `purge` they go too, each
    /// with its ".qrix-new", and so does the record. The journal as InstallPackage gives it.
    /// Returns true when staged. Sets QXC_ERR_NOT_FOUND (0x0700) (no such record),
    /// QXC_ERR_EXISTS (0x0800) (named twice), and the codes of InstallPackage that apply.
    bool RemovePackage(PackageDb &db, const std::string &name, bool purge);

    /// As the path form, with `relSrc` read inside `source` as AddTree reads its tree: a link
    /// there (in the last component) is refused with QXC_ERR_BAD_PATH (0xBE00), as is anything
    /// but a regular file. Both forms keep the source's modification time, as "cp -p" does.
    bool AddFile(const RootDir &source, const std::string &relSrc, const std::string &relDst,
                 const FileAttrs &attrs, bool overwrite);

    /// Stages the configuration file `relSrc` of `source` (read as the RootDir form of AddFile
    /// reads it) for `relDst` with `attrs`, keeping an administrator's changes: decides from the
    /// entry at `relDst` now (a link, directory or FIFO there is never followed or opened, and
    /// counts as changed), from `installed.Find(relDst)` (its "sha256"; an entry that is not a
    /// file counts as nothing shipped) and from the new content, as the table of ConfigOutcome
    /// says; Commit does what it says, atomically with the rest, and fails with QXC_ERR_RACE
    /// (0x0B00), rolled back, when the entry at `relDst` changed meanwhile. The
    /// manifest lists `relDst` with `config` true and the new content's hash in every case. Returns
    /// true when decided. Sets QXC_ERR_INVALID_ARG (0x0D00), QXC_ERR_NOT_FOUND (0x0700) (no source,
    /// no parent directory), QXC_ERR_BAD_PATH (0xBE00) (a source that is not a regular file; a name
    /// too long for its ".qrix-new"), QXC_ERR_RACE (0x0B00), and the codes of AddFile.
    bool AddConfigFile(const RootDir &source, const std::string &relSrc, const std::string &relDst,
                       const FileAttrs &attrs, const Manifest &installed);

    /// The decision of the last AddConfigFile for `relDst` (any path form); keeps answering
    /// after Commit or Abort. Returns true when one was made; false with QXC_ERR_NOT_FOUND
    /// (0x0700) otherwise.
    bool GetConfigOutcome(const std::string &relDst, ConfigOutcome &outcome) const;

    /// Makes Commit, once every entry is in place, remove each entry of `installed` (the
    /// manifest of the version in place) that GetManifest() does not list by then: a file or
    /// link only while it is the entry examined now and of the recorded type, a configuration
    /// file only while it has the recorded hash, a directory only when it is empty after the
    /// other removals (deepest first; one that is not empty stays, which is no failure). An entry
    /// already missing counts as removed; anything else at its name is left alone. Removals are
    /// rolled back with the rest. Returns true when recorded. Sets QXC_ERR_INVALID_ARG (0x0D00)
    /// for a closed transaction. An entry that only an unsafe transition reaches (see RootDir) is
    /// left alone too.
    bool AddObsolete(const Manifest &installed);

    /// What every successful Add call staged, with the attributes, time, size, hash and target
    /// that Commit puts in place (AddDirs: `relDir` and each directory above it; AddTree: every
    /// entry below `relDstDir`; AddFile, AddSymlink: the destination); after a successful Commit,
    /// what is in place. Paths are in manifest form, ".." taken as written. Never lists removals.
    /// The reference stays valid until the next call on the transaction.
    const Manifest &GetManifest() const;

    /// The path (manifest form) of the entry that the last failing call was about; "" when that
    /// failure concerned no single entry, or nothing failed.
    std::string GetFailedPath() const;

    /// Makes the transaction keep a journal at `relJournal` (below the root; its directory must
    /// exist), removed when the transaction ends, so that after the process is killed at any
    /// moment from here on, or the machine loses power during a Commit with Durability::Sync,
    /// Recover leaves the root exactly as before the transaction or exactly as the Commit would
    /// have. Call it before the first Add call. Returns true when the journal is made. Sets
    /// QXC_ERR_INVALID_ARG (0x0D00) (after an Add call, a second time, an unusable path, a
    /// missing directory), QXC_ERR_EXISTS (0x0800) when any entry is at `relJournal` already (a
    /// journal of another transaction is never overwritten), QXC_ERR_CREATE (0x1100), and
    /// QXC_ERR_IO (0x0500) when writing it fails. With a journal, Commit also fails with
    /// QXC_ERR_RACE (0x0B00) when an entry under a destination name changes between the start
    /// of Commit and its rename; a failed write of the journal fails the call that made it.
    /// Since 1.3.0 sets QXC_ERR_UNTRUSTED (0x6300), making nothing, when the root or a directory
    /// on the way to the journal (its own included) is a link, is owned by neither root nor the
    /// effective user, or is writable by its group or others, sticky or not: nobody else may be
    /// able to move a journal away or put an old one back.
    bool SetJournal(const std::string &relJournal);

    /// Puts the root back after a transaction with a journal at `relJournal` was cut short: as
    /// it was before the transaction, or, once its Commit had put every entry in place, as the
    /// Commit would have left it; removes the transaction's staging entries and then the
    /// journal. Changes nothing but entries that the journal names, and those only while they
    /// are what it recorded (staging names, inodes); running it again after it was cut short
    /// gives the same end. Returns true when done, also when there is no journal (an empty one
    /// counts as none and is removed). Sets QXC_ERR_INVALID_ARG (0x0D00), changing nothing, for
    /// a root that is not open, an unusable path, and a journal that cannot be read or is
    /// malformed (another version, a bad record before the last one); a last record cut short
    /// counts as never written. Since 1.3.0 sets QXC_ERR_UNTRUSTED (0x6300), changing nothing,
    /// for a journal's directory that SetJournal would refuse so (before looking for the journal:
    /// one missing there may have been moved away), and changes an entry only while it is the
    /// very inode recorded: device, inode number and, where the filesystem records one, birth
    /// time (an inode number freed and used again by a later transaction is another entry).
    static bool Recover(const RootDir &root, const std::string &relJournal);

    /// Makes AddTree, AddArchive and Commit call `callback` (null: none) with `context`, on the
    /// calling thread, from inside the call: after each 64 entries or 4 MiB of file data since
    /// the last report, whichever comes first, and once at the end of a call that succeeds, with
    /// the totals (so at most entries / 64 + bytes / 4 MiB + 1 times a call). Within a call
    /// `entries` and `bytes` never decrease; the Add calls report phase Stage with totals 0 until
    /// their last report, where `entries` is what the call staged (the entries it added to
    /// GetManifest) and the totals equal the counts; Commit reports phase Commit with exact totals
    /// (entries: what the manifest lists plus the removals; bytes: its files' sizes), its last
    /// report made once the transaction is closed. From inside the callback every call on this
    /// transaction that can fail fails with QXC_ERR_INVALID_ARG (0x0D00), changing nothing
    /// (GetManifest and GetFailedPath answer with what is staged so far). An exception leaving
    /// the callback ends the process (Commit promises none). Sets QXC_ERR_INVALID_ARG (0x0D00),
    /// changing nothing, for a closed transaction and from inside the callback.
    void SetProgress(ProgressCallback callback, void *context);

    /// Removes what was staged and the directories that AddDirs created (when empty), and changes
    /// nothing else; closes the transaction. Sets QXC_ERR_INVALID_ARG (0x0D00) when it was closed
    /// already or its RootDir is not open. std::bad_alloc leaves it before anything changed, the
    /// transaction still open.
    void Abort();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace QRIX::PkgUtils

#endif // QRIX_PKGUTILS_INSTALL_TRANSACTION_H
