// The parts of a package file that the transaction reads: the data member as a stream of tar
// entries, read once through libarchive (the package file's ar container, then the member's own
// compression), and the checksums that the control member's `md5sums` gave for its files.
#ifndef QRIX_PKGUTILS_PACKAGE_ARCHIVE_INTERNAL_H
#define QRIX_PKGUTILS_PACKAGE_ARCHIVE_INTERNAL_H

#include <qrix/pkgutils/package_archive.h>

#include "unique_fd.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

struct archive;
struct archive_entry;

namespace QRIX::PkgUtils::detail {

using Md5Digest = std::array<std::uint8_t, 16>;

// The compression that a member's name announces: the only one its reader accepts.
enum class Compression { None, Gzip, Xz, Zstd, Bzip2 };

// Where a reader decompresses its member: in the calls that read the tar entries, or Ahead of
// them on a thread of the reader's own, which fills a fixed ring of buffers while the caller
// works on the entries taken so far. The thread lives from Open to the reader's destruction, which
// stops and joins it; where the system refuses a thread, the reader decompresses in its calls.
enum class Decompression { InCalls, Ahead };

// One member of a package file's ar container, read as a tar archive in its own compression.
// Reads the package file through its descriptor from the start; the descriptor's offset is its
// own while a reader is open. Three libarchive readers in a row: the ar container, the member's
// decompression (format "raw", the one filter its name announces), the tar archive (no filter).
// At the tar's end the decompression is read to its own end, so that a damaged trailer, or
// bytes after the compressed stream, refuse the member as a damaged byte anywhere else does.
class MemberReader {
public:
    MemberReader();
    ~MemberReader();
    MemberReader(const MemberReader &) = delete;
    MemberReader &operator=(const MemberReader &) = delete;

    // Positions at the member named `prefix` + a compression suffix, checking the container's
    // order on the way (debian-binary first, "_" members skipped, control.tar before data.tar).
    // False with QXC_ERR_CORRUPT (0x6000) when the container is not one, QXC_ERR_STAT (0x2700)
    // or QXC_ERR_IO (0x0500), with the errno, when the file cannot be examined or rewound.
    // `decompression`: where the member's stream is decompressed; every result and report is the
    // same either way.
    bool Open(int fd, std::string_view prefix,
              Decompression decompression = Decompression::InCalls);
    // The next tar entry, in `entry` (owned by the reader, valid until the next call): 1; 0 at
    // the end of the member, once its compressed stream is read to its end and found whole; -1
    // with QXC_ERR_CORRUPT (0x6000) for a damaged or truncated member, a bad stream trailer, or
    // bytes after the stream.
    int Next(archive_entry *&entry);
    // Up to `size` bytes of the current entry's data: the count (0 at its end), or -1 with
    // QXC_ERR_CORRUPT (0x6000).
    ssize_t Read(void *data, std::size_t size);
    // The offset within the current entry of the bytes that the next Read returns, past a hole of
    // a sparse entry (the bytes skipped read as zeros); see archive_read_data_block.
    // Fills `data`/`size`/`offset` with the next block: 1, 0 at the end, -1 (0x6000).
    int ReadBlock(const void *&data, std::size_t &size, std::int64_t &offset);

private:
    class Ahead;

    static ssize_t ReadMember(archive *middle, void *self, const void **buffer);
    static ssize_t ReadDecompressed(archive *inner, void *self, const void **buffer);
    bool OpenInner(std::string_view suffix, Decompression decompression);
    ssize_t Decompress(void *data, std::size_t size);
    bool StreamEndsWhole();
    bool FinishStream();

    archive *outer_ = nullptr;  // the ar container
    archive *middle_ = nullptr; // the member's decompression
    archive *inner_ = nullptr;  // the tar archive
    std::vector<char> memberBuffer_;
    std::vector<char> tarBuffer_;
    std::int64_t memberSize_ = 0;
    Compression compression_ = Compression::None;
    // gzip's trailer, which the decompressor leaves unchecked: the member's last 8 bytes, and
    // the CRC-32 and length (mod 2^32) of everything decompressed.
    std::array<unsigned char, 8> lastBytes_{};
    unsigned long crc_ = 0;
    std::uint64_t decompressed_ = 0;
    // Set while a thread decompresses Ahead: it alone uses outer_, middle_ and the members above
    // then; destroyed (stopped and joined) first.
    std::unique_ptr<Ahead> ahead_;
};

// What the transaction takes from a PackageArchive that Open read.
struct PackageArchiveAccess {
    // The package file's descriptor, -1 when not open.
    static int Fd(const PackageArchive &archive);
    // The MD5 that `md5sums` lists for `path` (manifest form); null when it lists none.
    static const Md5Digest *Md5Of(const PackageArchive &archive, std::string_view path);
    // Marks the data member as read: true the first time after Open, false after (0x0D00).
    static bool TakeData(PackageArchive &archive);
};

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_PACKAGE_ARCHIVE_INTERNAL_H
