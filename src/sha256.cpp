// SHA-256 from the system's cryptography library, incremental and of a whole file.
#include "sha256.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QRIX::PkgUtils::detail {

// Computes SHA-256 through one OpenSSL context per object, and compares open files with a recorded
// size and digest. The constructor and FinalHex both end in Reset, so the next Update starts a new
// digest. HashFile takes whatever the file holds, while HashOfSize insists on a byte count and
// MatchContent then compares the digests. Files are read with pread at offsets kept here, so the
// descriptor's own position neither matters nor moves.
Sha256::Sha256() : context_(EVP_MD_CTX_new())
{
    if (context_ == nullptr)
        throw std::bad_alloc();
    Reset();
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(context_);
}

void Sha256::Reset() noexcept
{
    EVP_DigestInit_ex(context_, EVP_sha256(), nullptr);
}

void Sha256::Update(const void *data, std::size_t length) noexcept
{
    EVP_DigestUpdate(context_, data, length);
}

void Sha256::UpdateZeros(unsigned long long length) noexcept
{
    static constexpr unsigned char kZeros[64 * 1024] = {};
    while (length > 0) {
        // The last part may be shorter: 150000 zeros go as 65536, 65536 and 18928.
        const std::size_t part =
            static_cast<std::size_t>(std::min<unsigned long long>(length, sizeof kZeros));
        Update(kZeros, part);
        length -= part;
    }
}

std::string Sha256::FinalHex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    // A finalised context takes no more data until it is initialised again.
    Reset();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex(std::size_t{2} * length, '0');
    for (std::size_t i = 0; i < length; ++i) {
        // High half first: byte 0x3f gives '3', then 'f'.
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    return hex;
}

bool HashFile(int fd, std::string &hex)
{
    Sha256 sha;
    char buffer[64 * 1024];
    for (off_t offset = 0;;) {
        const ssize_t got = pread(fd, buffer, sizeof buffer, offset);
        if (got < 0) {
            // The offset has not moved, so the retry reads the same range.
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            break;
        sha.Update(buffer, static_cast<std::size_t>(got));
        offset += got;
    }
    hex = sha.FinalHex();
    return true;
}

ContentMatch HashOfSize(int fd, unsigned long long size, std::string &hex)
{
    struct stat status = {};
    if (fstat(fd, &status) != 0)
        return ContentMatch::Unreadable;
    if (static_cast<unsigned long long>(status.st_size) != size)
        return ContentMatch::Differs;
    Sha256 sha;
    char buffer[64 * 1024];
    // One byte past `size` is asked for at the end: a file that grew meanwhile shows it there.
    for (unsigned long long offset = 0;;) {
        // With `size` 10 the first read asks for 11 bytes; once 10 have come, the next asks for 1
        // and must get 0. The fstat check keeps `size` within off_t, so size + 1 cannot wrap.
        const std::size_t wanted = static_cast<std::size_t>(
            std::min<unsigned long long>(size + 1 - offset, sizeof buffer));
        const ssize_t got = pread(fd, buffer, wanted, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return ContentMatch::Unreadable;
        if (got == 0 && offset < size)
            return ContentMatch::Differs; // shorter now
        if (got == 0) {
            hex = sha.FinalHex();
            return ContentMatch::Same;
        }
        offset += static_cast<unsigned long long>(got);
        if (offset > size)
            return ContentMatch::Differs;
        sha.Update(buffer, static_cast<std::size_t>(got));
    }
}

ContentMatch MatchContent(int fd, unsigned long long size, const std::string &hex)
{
    std::string found;
    const ContentMatch match = HashOfSize(fd, size, found);
    if (match != ContentMatch::Same)
        return match;
    // Compared as text, so a `hex` with uppercase digits gives Differs.
    return found == hex ? ContentMatch::Same : ContentMatch::Differs;
}

bool IsSha256Hex(const std::string &text) noexcept
{
    if (text.size() != 64)
        return false;
    for (const char c : text) {
        // Uppercase is refused because FinalHex writes lowercase.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

} // namespace QRIX::PkgUtils::detail
