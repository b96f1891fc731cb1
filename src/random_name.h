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

/// Overwrites the last 16 bytes of `name` with lowercase hex digits from the kernel's random
/// source. Where that source fails, the monotonic clock and the process ID stand in: distinct at
/// best, not secret; callers meet a taken name by EEXIST and draw again. Allocates nothing.
inline void DrawRandomSuffix(std::string &name) noexcept
{
    std::uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        timespec now = {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        bits = (static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15u) ^
               static_cast<std::uint64_t>(now.tv_sec) ^
               (static_cast<std::uint64_t>(getpid()) << 32);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    char *digit = &name[name.size() - kRandomDigits];
    for (int shift = 60; shift >= 0; shift -= 4)
        *digit++ = kHex[(bits >> shift) & 0xF];
}

/// `prefix` followed by 16 random hex digits (DrawRandomSuffix).
inline std::string RandomName(const char *prefix)
{
    std::string name(prefix);
    name.append(kRandomDigits, '0');
    DrawRandomSuffix(name);
    return name;
}

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_RANDOM_NAME_H
