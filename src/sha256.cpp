// SHA-256 from the system's cryptography library, incremental and of a whole file.
#include "sha256.h"

#include <cerrno>
#include <new>
#include <openssl/evp.h>
#include <unistd.h>

namespace QRIX::PkgUtils::detail {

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

std::string Sha256::FinalHex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    Reset();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex(std::size_t{2} * length, '0');
    for (std::size_t i = 0; i < length; ++i) {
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

bool IsSha256Hex(const std::string &text) noexcept
{
    if (text.size() != 64)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

} // namespace QRIX::PkgUtils::detail
