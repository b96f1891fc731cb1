/// \file
/// The package database below a root: one record a package, opened under an exclusive lock and
/// answered from an index of the records, each record read when first asked for.
#ifndef QRIX_PKGUTILS_PACKAGE_DB_H
#define QRIX_PKGUTILS_PACKAGE_DB_H

#include <qrix/pkgutils/export.h>
#include <qrix/pkgutils/manifest.h>
#include <qrix/pkgutils/root_dir.h>

#include <memory>
#include <string>
#include <vector>

namespace QRIX::PkgUtils {

namespace detail {
struct PackageDbAccess;
}

/// Installed: the package's files are in place. ConfigFiles: the package was removed and only
/// its configuration files (and the directories on their way) stay.
enum class PackageState { Installed, ConfigFiles };

/// What the database records of one package.
/// Thread safety: a plain value, guarded by whoever shares it.
struct PackageRecord {
    /// The package's name, as its record file is named ("jq" for "jq.json").
    std::string name;
    /// The version installed, as the package's control file gives it.
    std::string version;
    /// Installed or ConfigFiles.
    PackageState state = PackageState::Installed;
    /// What of the package is below the root (ConfigFiles: its configuration files).
    Manifest manifest;
};

/// The packages installed below one root: one record a package, `NAME.json` in a directory below
/// the root, in the form `{"version": 1, "package": NAME, "packageVersion": VERSION, "state":
/// "installed" or "config-files", "manifest": MANIFEST}`, that object alone in the file, VERSION
/// of Debian's characters (letters, digits, ".+~:-"), never empty (a stored format: later
/// versions read what earlier ones wrote). The directory's `lock`, `journal`, `index` and
/// `index.delta` are the library's own: the index is rebuilt from the records when it is missing
/// or does not match them. The records change only by the Commit of an InstallTransaction that
/// installed or removed packages of this database (InstallPackage, RemovePackage); the queries
/// answer from the new ones then.
/// Thread safety: not guarded; one thread at a time.
class QRIX_PKGUTILS_API PackageDb {
public:
    /// Not open.
    PackageDb();
    /// Closes the database.
    ~PackageDb();
    PackageDb(const PackageDb &) = delete;
    PackageDb &operator=(const PackageDb &) = delete;

    /// Opens the database in `relDbDir` below `root` (made, owner root and mode 0755, as
    /// RootDir::MakeDirs makes it, when missing), locks it until Close, recovers an interrupted
    /// transaction from `relDbDir/journal` as InstallTransaction::Recover does, and takes the
    /// index while it names every record file as it is (else reads every record and writes the
    /// index anew). An open database is closed first. Returns true when open. Sets
    /// QXC_ERR_BUSY (0x6200) at once, never waiting, when another PackageDb (of this or another
    /// process) holds the lock; QXC_ERR_UNTRUSTED (0x6300) when the directory, a directory on its
    /// way, the lock, the journal or a record is a link, belongs to neither root nor the effective
    /// user, or is writable by its group or others; QXC_ERR_INVALID_ARG (0x0D00), changing no
    /// record, for a root not open, an unusable path or a malformed record (another version, a
    /// member missing, of another type or unknown, a "package" other than the file's name, an
    /// unknown state, a malformed manifest); the codes of MakeDirs and Recover otherwise.
    bool Open(const RootDir &root, const std::string &relDbDir);
    /// Releases the lock and forgets the records; nothing when not open.
    void Close();
    /// True after a successful Open until Close.
    bool IsOpen() const;
    /// The names of the recorded packages, sorted; empty when not open.
    std::vector<std::string> GetNames() const;
    /// Copies the record of the package `name` into `record`, its file read on first use. Returns
    /// true when found. Sets QXC_ERR_NOT_FOUND (0x0700) when there is no such record,
    /// QXC_ERR_INVALID_ARG (0x0D00) when not open or when the record file is malformed or no
    /// longer the one indexed; `record` is then unchanged.
    bool Get(const std::string &name, PackageRecord &record) const;
    /// Sets `names` to the packages whose records list `path` (manifest form: "usr/bin/jq"),
    /// sorted; empty for a path that none lists. Returns true, also then; sets
    /// QXC_ERR_INVALID_ARG (0x0D00) when not open, `names` unchanged.
    bool GetOwners(const std::string &path, std::vector<std::string> &names) const;

private:
    friend struct detail::PackageDbAccess; // the transaction reads and replaces the records
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace QRIX::PkgUtils

#endif // QRIX_PKGUTILS_PACKAGE_DB_H
