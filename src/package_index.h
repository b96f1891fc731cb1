// The package database's index, `relDbDir/index`: each record's name, version, state and the
// identity of its file, and every path that a record lists with that record, sorted by path. Open
// answers from it without parsing a record while every record file is the one it names.
#ifndef QRIX_PKGUTILS_SRC_PACKAGE_INDEX_H
#define QRIX_PKGUTILS_SRC_PACKAGE_INDEX_H

#include <qrix/pkgutils/package_db.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace QRIX::PkgUtils::detail {

/// What tells a record file unchanged: its inode, size and modification time, which a rename
/// keeps and a write changes.
struct RecordFileId {
    std::uint64_t ino = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;

    static RecordFileId Of(const struct stat &status)
    {
        return {
            static_cast<std::uint64_t>(status.st_ino), static_cast<std::uint64_t>(status.st_size),
            static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
    }
    bool operator==(const RecordFileId &other) const
    {
        return ino == other.ino && size == other.size && mtimeNs == other.mtimeNs;
    }
};

/// One record as the index lists it; the views point into the index's bytes (or, while one is
/// built, into the records it is built from). `gone`: the name of a record removed since the
/// base index, in a delta only (no version, file nor owners).
struct IndexRecord {
    std::string_view name;
    std::string_view version;
    PackageState state = PackageState::Installed;
    RecordFileId file;
    bool gone = false;
};

/// One path that a record lists: the record's number in the index's name order, and whether the
/// record lists the path as a directory.
struct IndexOwner {
    std::string_view path;
    std::uint32_t record = 0;
    bool isDir = false;
};

/// True when `a` comes before `b` in the index: by path, then by record.
inline bool OwnerLess(const IndexOwner &a, const IndexOwner &b)
{
    const int order = a.path.compare(b.path);
    return order < 0 || (order == 0 && a.record < b.record);
}

/// The bytes of an index, checked once as a whole: every view it gives is within them. Copies
/// share the bytes; moving or copying keeps the views valid. One neither built nor loaded is
/// empty and allocates nothing.
class PackageIndex {
public:
    /// Builds the index of `records` (sorted by name, names unique) and `owners` (sorted by
    /// OwnerLess, each record number below records.size()). May throw std::bad_alloc.
    static PackageIndex Build(const std::vector<IndexRecord> &records,
                              const std::vector<IndexOwner> &owners);
    /// Takes `bytes` as an index: false, and this index empty, when they are not one of this
    /// version whole (a field past their end, names unsorted, owners unsorted, a record number
    /// past the records).
    bool Load(std::string bytes);
    /// As Load, of the first `size` bytes of the regular file `fd`, mapped rather than copied:
    /// false too when they cannot be mapped.
    bool Map(int fd, std::size_t size);

    /// The bytes as written to `index` (of an index built or loaded).
    std::string_view Bytes() const noexcept { return bytes_; }
    const std::vector<IndexRecord> &Records() const noexcept { return records_; }
    /// The record number of `name`, or Records().size().
    std::size_t FindRecord(std::string_view name) const;
    std::size_t OwnerCount() const noexcept { return ownerCount_; }
    IndexOwner Owner(std::size_t at) const;
    /// The first owner of `path` and the one past its last.
    std::pair<std::size_t, std::size_t> OwnersOf(std::string_view path) const;

private:
    bool Take(std::shared_ptr<const void> owner, std::string_view bytes, bool checkOwners);
    std::string_view PathAt(std::uint64_t offset) const;
    bool OwnersWithin(const std::vector<IndexRecord> &records) const;

    std::shared_ptr<const void> owner_; // what holds bytes_: a string or a mapping
    std::string_view bytes_;            // empty in an index neither built nor loaded
    std::vector<IndexRecord> records_;
    std::size_t ownersAt_ = 0;
    std::size_t ownerCount_ = 0;
};

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_SRC_PACKAGE_INDEX_H
