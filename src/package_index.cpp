// The index's stored form. Every field little-endian, of fixed width, unaligned:
//
//   0        8 bytes   "QXPKGIDX"
//   8        u32       version of this layout, 1
//   12       u32       R, the number of records
//   16       u64       O, the number of owners
//   24       u64       T, the offset of the owners' table
//   32       u64       the size of the whole index
//   40       R records, sorted by name, names unique:
//              u32 size, the name; u32 size, the version; u8 state (0 installed,
//              1 config-files, 2 gone: removed since the base, in a delta only, its version
//              empty); u64 inode, u64 size, i64 modification time (ns) of NAME.json
//   T        O owners, 12 bytes each, sorted by path, then by record number:
//              u64 offset of the path, u32 record number * 2 + 1 when listed as a directory
//   T + 12 O the paths, each once: u32 size, the bytes
//
// Load checks every field against the size before it is used, once: a view of a loaded index
// never reaches past its bytes, and an index that fails a check is no index.
#include "package_index.h"

#include "package_db.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>

namespace QRIX::PkgUtils::detail {

namespace {

constexpr char kMagic[8] = {'Q', 'X', 'P', 'K', 'G', 'I', 'D', 'X'};
constexpr std::uint32_t kLayoutVersion = 1;
constexpr std::size_t kHeaderSize = 40;
constexpr std::size_t kOwnerSize = 12;

// Writes fields in order into bytes sized for them beforehand.
class Writer {
public:
    explicit Writer(std::string &out) : at_(&out[0]) {}
    void Le(std::uint64_t value, int width)
    {
        for (int byte = 0; byte < width; ++byte)
            *at_++ = static_cast<char>((value >> (8 * byte)) & 0xFF);
    }
    void Raw(std::string_view bytes)
    {
        if (bytes.empty())
            return; // an empty view may point nowhere
        std::memcpy(at_, bytes.data(), bytes.size());
        at_ += bytes.size();
    }
    void Bytes(std::string_view bytes)
    {
        Le(bytes.size(), 4);
        Raw(bytes);
    }

private:
    char *at_;
};

std::uint64_t GetLe(const char *at, int width)
{
    std::uint64_t value = 0;
    for (int byte = width - 1; byte >= 0; --byte)
        value = (value << 8) | static_cast<unsigned char>(at[byte]);
    return value;
}

// Reads fields in order, each only when it lies within the bytes; a failed read fails every
// later one.
class Cursor {
public:
    Cursor(std::string_view bytes, std::size_t at) : bytes_(bytes), at_(at) {}
    bool Ok() const noexcept { return ok_; }
    std::size_t At() const noexcept { return at_; }
    std::uint64_t Le(int width)
    {
        if (!Has(static_cast<std::size_t>(width)))
            return 0;
        const std::uint64_t value = GetLe(bytes_.data() + at_, width);
        at_ += static_cast<std::size_t>(width);
        return value;
    }
    std::string_view Bytes()
    {
        const auto size = static_cast<std::size_t>(Le(4));
        if (!Has(size))
            return {};
        const std::string_view view(bytes_.data() + at_, size);
        at_ += size;
        return view;
    }

private:
    bool Has(std::size_t size)
    {
        ok_ = ok_ && size <= bytes_.size() - at_;
        return ok_;
    }

    std::string_view bytes_;
    std::size_t at_;
    bool ok_ = true;
};

bool ReadRecord(Cursor &cursor, IndexRecord &record)
{
    record.name = cursor.Bytes();
    record.version = cursor.Bytes();
    const std::uint64_t state = cursor.Le(1);
    record.state = state == 1 ? PackageState::ConfigFiles : PackageState::Installed;
    record.gone = state == 2;
    record.file.ino = cursor.Le(8);
    record.file.size = cursor.Le(8);
    record.file.mtimeNs = static_cast<std::int64_t>(cursor.Le(8));
    return cursor.Ok() && state <= 2 && IsPackageName(std::string(record.name)) &&
           (record.gone ? record.version.empty() : IsPackageVersion(std::string(record.version)));
}

} // namespace

PackageIndex PackageIndex::Build(const std::vector<IndexRecord> &records,
                                 const std::vector<IndexOwner> &owners)
{
    std::size_t pathBytes = 0;
    for (std::size_t i = 0; i < owners.size(); ++i) {
        if (i == 0 || owners[i].path != owners[i - 1].path)
            pathBytes += 4 + owners[i].path.size();
    }
    std::size_t recordBytes = 0;
    for (const IndexRecord &record : records)
        recordBytes += 4 + record.name.size() + 4 + record.version.size() + 1 + 24;
    const std::size_t ownersAt = kHeaderSize + recordBytes;
    const std::size_t size = ownersAt + kOwnerSize * owners.size() + pathBytes;
    std::string out(size, '\0');
    Writer writer(out);
    writer.Raw({kMagic, sizeof kMagic});
    writer.Le(kLayoutVersion, 4);
    writer.Le(records.size(), 4);
    writer.Le(owners.size(), 8);
    writer.Le(ownersAt, 8);
    writer.Le(size, 8);
    for (const IndexRecord &record : records) {
        writer.Bytes(record.name);
        writer.Bytes(record.version);
        writer.Le(record.gone ? 2 : record.state == PackageState::Installed ? 0 : 1, 1);
        writer.Le(record.file.ino, 8);
        writer.Le(record.file.size, 8);
        writer.Le(static_cast<std::uint64_t>(record.file.mtimeNs), 8);
    }
    std::uint64_t pathAt = ownersAt + kOwnerSize * owners.size();
    for (std::size_t i = 0; i < owners.size(); ++i) {
        if (i > 0 && owners[i].path != owners[i - 1].path)
            pathAt += 4 + owners[i - 1].path.size();
        writer.Le(pathAt, 8);
        writer.Le(owners[i].record * 2 + (owners[i].isDir ? 1 : 0), 4);
    }
    for (std::size_t i = 0; i < owners.size(); ++i) {
        if (i == 0 || owners[i].path != owners[i - 1].path)
            writer.Bytes(owners[i].path);
    }
    PackageIndex index;
    auto owner = std::make_shared<const std::string>(std::move(out));
    const bool taken = index.Take(owner, *owner, false);
    (void)taken; // what Build writes, Take takes
    return index;
}

bool PackageIndex::Load(std::string bytes)
{
    auto owner = std::make_shared<const std::string>(std::move(bytes));
    return Take(owner, *owner, true);
}

bool PackageIndex::Map(int fd, std::size_t size)
{
    void *mapped = size == 0 ? MAP_FAILED : mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED)
        return false;
    const std::shared_ptr<const void> owner(
        mapped, [size](const void *at) { munmap(const_cast<void *>(at), size); });
    return Take(owner, {static_cast<const char *>(mapped), size}, true);
}

// `checkOwners`: false only for the bytes that Build wrote.
bool PackageIndex::Take(std::shared_ptr<const void> owner, std::string_view bytes, bool checkOwners)
{
    owner_ = std::move(owner);
    bytes_ = bytes;
    records_.clear();
    ownersAt_ = 0;
    ownerCount_ = 0;
    const std::string_view in = bytes_;
    Cursor header(in, 0);
    if (in.size() < kHeaderSize || std::memcmp(in.data(), kMagic, sizeof kMagic) != 0)
        return false;
    header.Le(8);
    const std::uint64_t version = header.Le(4);
    const std::uint64_t recordCount = header.Le(4);
    const std::uint64_t ownerCount = header.Le(8);
    const std::uint64_t ownersAt = header.Le(8);
    const std::uint64_t size = header.Le(8);
    if (version != kLayoutVersion || size != in.size() || ownersAt > in.size() ||
        ownerCount > (in.size() - ownersAt) / kOwnerSize || recordCount > in.size() / 4)
        return false;
    std::vector<IndexRecord> records(static_cast<std::size_t>(recordCount));
    Cursor cursor(in, kHeaderSize);
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!ReadRecord(cursor, records[i]) || (i > 0 && !(records[i - 1].name < records[i].name)))
            return false;
    }
    if (cursor.At() != ownersAt)
        return false;
    ownersAt_ = static_cast<std::size_t>(ownersAt);
    ownerCount_ = static_cast<std::size_t>(ownerCount);
    if (checkOwners && !OwnersWithin(records)) {
        ownersAt_ = 0;
        ownerCount_ = 0;
        return false;
    }
    records_ = std::move(records);
    return true;
}

// Each owner's path within the paths, its record among the records and not gone, after the
// owner before it.
bool PackageIndex::OwnersWithin(const std::vector<IndexRecord> &records) const
{
    const std::string_view in = bytes_;
    const std::size_t pathsAt = ownersAt_ + kOwnerSize * ownerCount_;
    std::uint64_t lastAt = 0;
    std::string_view lastPath;
    std::uint64_t lastRecord = 0;
    for (std::size_t i = 0; i < ownerCount_; ++i) {
        const char *entry = in.data() + ownersAt_ + kOwnerSize * i;
        const std::uint64_t pathAt = GetLe(entry, 8);
        const std::uint64_t record = GetLe(entry + 8, 4) / 2;
        if (record >= records.size() || records[record].gone || pathAt < pathsAt ||
            pathAt > in.size() - 4 || GetLe(in.data() + pathAt, 4) > in.size() - pathAt - 4)
            return false;
        const std::string_view path = PathAt(pathAt);
        if (i > 0 && !(pathAt == lastAt ? record > lastRecord : lastPath < path))
            return false;
        lastAt = pathAt;
        lastPath = path;
        lastRecord = record;
    }
    return true;
}

std::string_view PackageIndex::PathAt(std::uint64_t offset) const
{
    const char *at = bytes_.data() + offset;
    return {at + 4, static_cast<std::size_t>(GetLe(at, 4))};
}

std::size_t PackageIndex::FindRecord(std::string_view name) const
{
    const auto found = std::lower_bound(
        records_.begin(), records_.end(), name,
        [](const IndexRecord &record, std::string_view key) { return record.name < key; });
    return found != records_.end() && found->name == name
               ? static_cast<std::size_t>(found - records_.begin())
               : records_.size();
}

IndexOwner PackageIndex::Owner(std::size_t at) const
{
    const char *entry = bytes_.data() + ownersAt_ + kOwnerSize * at;
    const std::uint64_t word = GetLe(entry + 8, 4);
    return {PathAt(GetLe(entry, 8)), static_cast<std::uint32_t>(word / 2), (word & 1) != 0};
}

std::pair<std::size_t, std::size_t> PackageIndex::OwnersOf(std::string_view path) const
{
    std::size_t low = 0;
    std::size_t high = ownerCount_;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (Owner(middle).path < path) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    std::size_t last = low;
    while (last < ownerCount_ && Owner(last).path == path)
        ++last;
    return {low, last};
}

} // namespace QRIX::PkgUtils::detail
