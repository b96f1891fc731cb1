#include "sha256.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <sys/types.h>
#include <unistd.h>

namespace QRIX::PkgUtils::detail {

namespace {

constexpr std::size_t kChunkSize = std::size_t{64} * 1024;

} // namespace

Sha256::Sha256() noexcept
{
    SHA256Init(&context_);
}

void Sha256::Update(const void *data, std::size_t size) noexcept
{
    SHA256Update(&context_, static_cast<const std::uint8_t *>(data), size);
}

std::string Sha256::FinalHex()
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256Final(digest, &context_);
    SHA256Init(&context_);
    std::string hex(kSha256HexLength, '0');
    for (std::size_t i = 0; i < sizeof digest; ++i) {
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 0x0F];
    }
    return hex;
}

bool HashFile(int fd, std::string &hex)
{
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kChunkSize]);
    Sha256 hash;
    off_t offset = 0;
    for (;;) {
        const ssize_t got = pread(fd, buffer.get(), kChunkSize, offset);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            break;
        hash.Update(buffer.get(), static_cast<std::size_t>(got));
        offset += got;
    }
    hex = hash.FinalHex();
    return true;
}

} // namespace QRIX::PkgUtils::detail
