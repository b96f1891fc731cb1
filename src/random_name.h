// Unpredictable names for the entries the library stages beside a destination: a name seen tells
// nothing of the next, so nobody can plant the names a call is about to use.
#ifndef QRIX_PKGUTILS_RANDOM_NAME_H
#define QRIX_PKGUTILS_RANDOM_NAME_H

#include <cstdint>
#include <ctime>
#include <string>
#include <sys/random.h>
#include <unistd.h>

namespace QRIX::PkgUtils::detail {

constexpr std::size_t kRandomDigits = 16;

/// 64 bits from the kernel's random source. Where that source fails, the monotonic clock and the
/// process ID stand in: distinct at best, not secret; callers meet a taken name by EEXIST and draw
/// again.
inline std::uint64_t KernelRandomBits() noexcept
{
    std::uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        timespec now = {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        bits = (static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15u) ^
               static_cast<std::uint64_t>(now.tv_sec) ^
               (static_cast<std::uint64_t>(getpid()) << 32);
    }
    return bits;
}

/// Random bits drawn from the kernel's source 64 names at a time: as unpredictable as one call
/// per name (nobody else reads this process's memory), at a 64th of the calls. One per caller (a
/// transaction); allocates nothing.
class RandomPool {
public:
    std::uint64_t Next() noexcept
    {
        if (used_ == kSize) {
            const ssize_t got = getrandom(bits_, sizeof bits_, GRND_NONBLOCK);
            if (got != static_cast<ssize_t>(sizeof bits_))
                return KernelRandomBits();
            used_ = 0;
        }
        const std::uint64_t next = bits_[used_];
        bits_[used_++] = 0; // a value is never handed out twice
        return next;
    }

private:
    static constexpr std::size_t kSize = 64;
    std::uint64_t bits_[kSize] = {};
    std::size_t used_ = kSize;
};

/// Overwrites the last 16 bytes of `name` with the lowercase hex digits of `bits`.
inline void WriteSuffix(std::string &name, std::uint64_t bits) noexcept
{
    static constexpr char kHex[] = "0123456789abcdef";
    char *digit = &name[name.size() - kRandomDigits];
    for (int shift = 60; shift >= 0; shift -= 4)
        *digit++ = kHex[(bits >> shift) & 0xF];
}

/// Overwrites the last 16 bytes of `name` with random lowercase hex digits, from `pool` when
/// given, else from the kernel's source. Allocates nothing.
inline void DrawRandomSuffix(std::string &name, RandomPool *pool = nullptr) noexcept
{
    WriteSuffix(name, pool != nullptr ? pool->Next() : KernelRandomBits());
}

/// `prefix` followed by 16 random hex digits (DrawRandomSuffix).
inline std::string RandomName(const char *prefix, RandomPool *pool = nullptr)
{
    std::string name(prefix);
    name.append(kRandomDigits, '0');
    DrawRandomSuffix(name, pool);
    return name;
}

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_RANDOM_NAME_H
