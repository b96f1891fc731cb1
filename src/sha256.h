// SHA-256 of file contents, for the manifest: computed by the system's cryptography library,
// which uses the processor's SHA instructions where it has them.
#ifndef QRIX_PKGUTILS_SHA256_H
#define QRIX_PKGUTILS_SHA256_H

#include <cstddef>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace QRIX::PkgUtils::detail {

constexpr std::size_t kSha256HexLength = 64;

/// An incremental SHA-256. Throws std::bad_alloc when its context cannot be made.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    /// Starts a new digest, forgetting what was fed before.
    void Reset() noexcept;
    void Update(const void *data, std::size_t length) noexcept;
    /// Feeds `length` zero bytes (a file's holes), from a fixed buffer of zeros.
    void UpdateZeros(unsigned long long length) noexcept;
    /// The digest of what was fed since the last Reset, as 64 lowercase hex digits; then Reset.
    std::string FinalHex();

private:
    EVP_MD_CTX *context_;
};

/// The SHA-256 of the whole file `fd` (read with pread from offset 0), as 64 lowercase hex
/// digits. False with errno when reading failed.
bool HashFile(int fd, std::string &hex);

/// How an open file compares with a recorded size and SHA-256.
enum class ContentMatch { Same, Differs, Unreadable };

/// Hashes the open regular file `fd` into `hex` only when it holds exactly `size` bytes: Differs
/// at once when fstat gives another size, and when the reads find fewer bytes or more (at most
/// size + 1 bytes are read, so a file that grows meanwhile costs no more). Same with `hex` set;
/// Unreadable with errno when fstat or a read failed.
ContentMatch HashOfSize(int fd, unsigned long long size, std::string &hex);

/// Whether the open regular file `fd` holds exactly `size` bytes of SHA-256 `hex`, read as
/// HashOfSize reads it: Same, Differs or Unreadable (errno set).
ContentMatch MatchContent(int fd, unsigned long long size, const std::string &hex);

/// True when `text` is 64 lowercase hex digits.
bool IsSha256Hex(const std::string &text) noexcept;

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_SHA256_H
