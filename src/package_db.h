// The stored form of a package record, shared by the database's reader, the transaction that
// writes records and the tests; and what the transaction reads of an open database and gives it
// at Commit (PackageDbAccess).
#ifndef QRIX_PKGUTILS_SRC_PACKAGE_DB_H
#define QRIX_PKGUTILS_SRC_PACKAGE_DB_H

#include <qrix/pkgutils/package_db.h>

#include "inode_guard.h"
#include "package_index.h"

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace QRIX::PkgUtils::detail {

/// The record in its JSON form, version 1, the manifest in its own form.
Json::Value RecordToJson(const PackageRecord &record);

/// Reads `json` as the record of the file `fileName` ("jq.json" holds the package "jq") into
/// `record`, strictly: every member present, of its type, none unknown. Returns false with a line
/// in `reason` naming the fault, `record` unchanged.
bool RecordFromJson(const Json::Value &json, const std::string &fileName, PackageRecord &record,
                    std::string &reason);

/// Reads `text`, the content of the record file `fileName`, as RecordFromJson reads its JSON:
/// one JSON value alone (no byte order mark, no comment, no trailing text, no member twice).
/// Returns false with a line of printable ASCII in `reason`, `record` unchanged.
bool RecordFromText(const std::string &text, const std::string &fileName, PackageRecord &record,
                    std::string &reason);

/// True for a package name of Debian's rule: lowercase letters, digits, "+", "-" and ".", at
/// least two, starting with a letter or digit.
bool IsPackageName(const std::string &name);

/// True for a version of Debian's characters: letters, digits, ".", "+", "~", ":" and "-"; never
/// empty.
bool IsPackageVersion(const std::string &version);

/// A record shared between the database's states: the current one and the one a Commit prepares.
using SharedRecord = std::shared_ptr<const PackageRecord>;

/// One package that lists a path, and whether it lists it as a directory.
struct PathOwner {
    std::string name;
    bool isDir = false;
};

/// A record of a PackageDbState: its index (kBase or kDelta) and its number there.
struct RecordRef {
    std::uint32_t source = 0;
    std::uint32_t number = 0;
};

/// The database as two indexes, `index` (the base) and `index.delta` (the records written since
/// the base and the names of those removed since), and the records parsed so far: per record of
/// each index, null until asked for. A Commit writes the delta, and the base only when the delta
/// has grown past a fraction of it.
struct PackageDbState {
    static constexpr std::uint32_t kBase = 0;
    static constexpr std::uint32_t kDelta = 1;
    PackageIndex indexes[2];
    std::vector<SharedRecord> parsed[2];
    std::vector<RecordRef> records; // the records of both, by name
    std::vector<bool> baseKept;     // per record of the base: not written nor removed since
    bool rebased = false;           // the base made anew by Prepare

    /// Sets `records` and `baseKept` from the indexes: false when the base names a removed
    /// record. May throw std::bad_alloc.
    bool Merge();
    const IndexRecord &Of(RecordRef ref) const { return indexes[ref.source].Records()[ref.number]; }
    /// The position of `name` in `records`, or records.size().
    std::size_t Find(std::string_view name) const;
    /// The packages that list `path`, sorted by name.
    std::vector<PathOwner> OwnersOf(std::string_view path) const;
};

/// What the transaction needs of an open PackageDb. Every function but IsOpen and Token wants
/// an open database.
struct PackageDbAccess {
    static bool IsOpen(const PackageDb &db) noexcept { return db.d != nullptr; }
    /// Tells one Open of `db` from another (0 when not open): the monotonic clock's nanoseconds
    /// at Open, never the same for two, as an address used again could be.
    static std::uint64_t Token(const PackageDb &db) noexcept;
    /// True when `db` records `name`.
    static bool Has(const PackageDb &db, const std::string &name);
    /// Sets `record` to the record of `name` (null when there is none), its file read on first
    /// use. Returns false with QXC_ERR_INVALID_ARG (0x0D00) for a record file that is malformed or
    /// not the file indexed, the reading's codes otherwise.
    static bool Find(const PackageDb &db, const std::string &name, const PackageRecord *&record);
    /// The packages that list `path`, sorted by name.
    static std::vector<PathOwner> Owners(const PackageDb &db, const std::string &path);
    /// The database directory as Open was given it, and the inodes of that directory and of the
    /// root it was opened below.
    static const std::string &RelDbDir(const PackageDb &db) noexcept;
    static const Identity &DirIdentity(const PackageDb &db) noexcept;
    static const Identity &RootIdentity(const PackageDb &db) noexcept;
    /// The state after `changes` (per name: the new record, none where it goes), `files[i]` the
    /// file that holds the record of `changes[i]` then (none: the record file stays as it is):
    /// made before a Commit changes anything; may throw std::bad_alloc.
    static PackageDbState
    Prepare(const PackageDb &db,
            const std::vector<std::pair<std::string, std::optional<PackageRecord>>> &changes,
            const std::vector<std::optional<RecordFileId>> &files);
    /// Takes `prepared` as the database's state; allocates nothing.
    static void Apply(PackageDb &db, PackageDbState &prepared) noexcept;
};

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_SRC_PACKAGE_DB_H
