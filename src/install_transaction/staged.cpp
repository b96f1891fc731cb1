// The staging state of a transaction (staged.h).
#include "staged.h"

#include <algorithm>
#include <fcntl.h>
#include <numeric>
#include <tuple>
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

void Staged::IndexSpares()
{
    bySpare_.clear();
    for (std::size_t index = 0; index < entries_.size(); ++index) {
        if (!entries_[index].spare.empty())
            bySpare_.push_back(index);
    }
    // Stable: of entries under one name, the first added comes first, as a scan would find it.
    std::stable_sort(bySpare_.begin(), bySpare_.end(), [this](std::size_t a, std::size_t b) {
        return entries_[a].spare < entries_[b].spare;
    });
}

const Entry *Staged::MovedUnder(const char *name) const noexcept
{
    auto found = std::lower_bound(bySpare_.begin(), bySpare_.end(), name,
                                  [this](std::size_t index, const char *key) {
                                      return entries_[index].spare.compare(key) < 0;
                                  });
    for (; found != bySpare_.end() && entries_[*found].spare.compare(name) == 0; ++found) {
        const Entry &entry = entries_[*found];
        if (entry.step == Step::Moved || entry.step == Step::Exchanged)
            return &entry;
    }
    return nullptr;
}

void Staged::TruncateTo(const Mark &mark) noexcept
{
    const auto truncate = [](auto &records, std::size_t count) {
        records.erase(records.begin() +
                          static_cast<std::ptrdiff_t>(std::min(count, records.size())),
                      records.end());
    };
    truncate(entries_, mark.entries);
    bySpare_.clear(); // indices beyond the entries kept would mislead MovedUnder
    truncate(createdDirs_, mark.createdDirs);
    truncate(dirTimes_, mark.dirTimes);
    truncate(sharedEntries_, mark.sharedEntries);
}

void Staged::KeepLastDirTimes()
{
    const auto keyOf = [this](std::size_t index) {
        const DirTime &dir = dirTimes_[index];
        return std::tie(dir.pinned.dev, dir.pinned.ino, dir.relPath);
    };
    std::vector<std::size_t> byDir(dirTimes_.size());
    std::iota(byDir.begin(), byDir.end(), std::size_t{0});
    std::stable_sort(byDir.begin(), byDir.end(),
                     [&](std::size_t a, std::size_t b) { return keyOf(a) < keyOf(b); });
    std::vector<char> overridden(dirTimes_.size(), 0);
    for (std::size_t first = 0, at = 0; at < byDir.size(); ++at) {
        if (keyOf(byDir[first]) != keyOf(byDir[at]))
            first = at;
        if (at + 1 < byDir.size() && keyOf(byDir[at]) == keyOf(byDir[at + 1])) {
            overridden[byDir[at]] = 1;
        } else { // the last of its directory, which had the first one's time before them all
            dirTimes_[byDir[at]].oldMtime = dirTimes_[byDir[first]].oldMtime;
        }
    }
    std::size_t kept = 0;
    for (std::size_t index = 0; index < dirTimes_.size(); ++index) {
        if (overridden[index] != 0)
            continue;
        if (kept != index)
            dirTimes_[kept] = std::move(dirTimes_[index]);
        ++kept;
    }
    dirTimes_.erase(dirTimes_.begin() + static_cast<std::ptrdiff_t>(kept), dirTimes_.end());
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
