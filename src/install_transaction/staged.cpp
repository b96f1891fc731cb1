// The staging state of a transaction (staged.h).
#include "staged.h"

#include <fcntl.h>
#include <unistd.h>

namespace QRIX::PkgUtils::detail {

std::size_t Staged::LastFor(const std::string &relPath) const noexcept
{
    for (std::size_t index = entries_.size(); index-- > 0;) {
        if (entries_[index].relPath == relPath)
            return index;
    }
    return kNoEntry;
}

void Staged::TruncateTo(const Mark &mark) noexcept
{
    const auto truncate = [](auto &records, std::size_t count) {
        records.erase(records.begin() +
                          static_cast<std::ptrdiff_t>(std::min(count, records.size())),
                      records.end());
    };
    truncate(entries_, mark.entries);
    truncate(createdDirs_, mark.createdDirs);
    truncate(dirTimes_, mark.dirTimes);
    truncate(sharedEntries_, mark.sharedEntries);
}

std::size_t Staged::LongestPath() const noexcept
{
    std::size_t longest = 0;
    for (const Entry &entry : entries_)
        longest = std::max(longest, entry.relPath.size());
    for (const CreatedDir &dir : createdDirs_)
        longest = std::max(longest, dir.relPath.size());
    for (const DirTime &dir : dirTimes_)
        longest = std::max(longest, dir.relPath.size());
    return longest;
}

bool Staged::ReserveDescriptors(int rootFd) noexcept
{
    for (UniqueFd &fd : reserved_) {
        if (!fd)
            fd.Reset(fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
        if (!fd)
            return false;
    }
    return true;
}

void Staged::ReleaseDescriptors() noexcept
{
    for (UniqueFd &fd : reserved_)
        fd.Reset();
}

bool Staged::NoteFilesystem(int dirFd, dev_t dev)
{
    for (const SyncTarget &target : syncTargets_) {
        if (target.dev == dev)
            return true;
    }
    UniqueFd fd(openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return false;
    syncTargets_.push_back(SyncTarget{dev, std::move(fd)});
    return true;
}

bool Staged::SyncFilesystems() const noexcept
{
    for (const SyncTarget &target : syncTargets_) {
        if (syncfs(target.fd.Get()) != 0)
            return false;
    }
    return true;
}

std::vector<char> &Staged::CopyBuffer()
{
    if (copyBuffer_.empty())
        copyBuffer_.resize(std::size_t{256} * 1024);
    return copyBuffer_;
}

Sha256 &Staged::Digest()
{
    if (!sha_)
        sha_ = std::make_unique<Sha256>();
    return *sha_;
}

} // namespace QRIX::PkgUtils::detail
