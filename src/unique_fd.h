// The library's one owner of a file descriptor: closes it once, moves, never copies.
#ifndef QRIX_PKGUTILS_UNIQUE_FD_H
#define QRIX_PKGUTILS_UNIQUE_FD_H

#include <cerrno>
#include <unistd.h>

namespace QRIX::PkgUtils::detail {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.Release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const { return fd_; }
    bool IsValid() const { return fd_ >= 0; }
    explicit operator bool() const { return IsValid(); }

    int Release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes the descriptor held (keeping errno, which callers often still need) and takes `fd`.
    void Reset(int fd = -1)
    {
        if (fd_ >= 0) {
            const int saved = errno;
            close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_UNIQUE_FD_H
