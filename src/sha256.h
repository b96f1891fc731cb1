// SHA-256 of data and of open files, through the platform's message-digest library: hashed
// incrementally while a transaction copies a file, or read back from a file to compare it with a
// manifest.
#ifndef QRIX_PKGUTILS_SHA256_H
#define QRIX_PKGUTILS_SHA256_H

#include <sha2.h>

#include <cstddef>
#include <string>

namespace QRIX::PkgUtils::detail {

/// An incremental SHA-256: Update with each piece in order, then FinalHex once for the digest,
/// after which the object starts anew (an empty message).
class Sha256 {
public:
    Sha256() noexcept;
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    ~Sha256() = default;

    /// Adds `size` bytes at `data` to the message.
    void Update(const void *data, std::size_t size) noexcept;

    /// The digest of every byte added since construction or the last FinalHex: 64 lowercase hex
    /// digits. Throws std::bad_alloc when the string cannot be made (the digest is lost then).
    std::string FinalHex();

private:
    SHA2_CTX context_;
};

/// The length of a digest in hex digits.
constexpr std::size_t kSha256HexLength = 64;

/// Hashes the content of `fd` (a regular file open for reading) from offset 0 to its end with
/// pread, in 64 KiB pieces, without moving its file offset. Returns true and sets `hex`; false
/// with errno from the failed read, leaving `hex` unchanged. Throws std::bad_alloc when the
/// buffer or the string cannot be made.
bool HashFile(int fd, std::string &hex);

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_SHA256_H
