// The progress reports: the meter's steps, and Commit's plan of what each entry in its order
// accounts for.
#include "private.h"

#include <algorithm>

namespace QRIX::PkgUtils {

namespace detail {

void ProgressMeter::Start(Progress::Phase phase, unsigned long long totalEntries,
                          unsigned long long totalBytes) noexcept
{
    now_ = Progress{};
    now_.phase = phase;
    now_.totalEntries = totalEntries;
    now_.totalBytes = totalBytes;
    reported_ = now_;
}

void ProgressMeter::Reach(unsigned long long entries, unsigned long long bytes) noexcept
{
    now_.entries = std::max(now_.entries, entries);
    now_.bytes = std::max(now_.bytes, bytes);
    if (now_.entries - reported_.entries >= kEntryStep || now_.bytes - reported_.bytes >= kByteStep)
        Report();
}

void ProgressMeter::Finish() noexcept
{
    if (now_.totalEntries == 0 && now_.totalBytes == 0) {
        now_.totalEntries = now_.entries;
        now_.totalBytes = now_.bytes;
    }
    now_.entries = std::max(now_.entries, now_.totalEntries);
    now_.bytes = std::max(now_.bytes, now_.totalBytes);
    plan_.clear();
    planned_ = 0;
    Report();
}

void ProgressMeter::PlanCommit(std::vector<std::pair<unsigned long long, unsigned long long>> done,
                               unsigned long long totalEntries,
                               unsigned long long totalBytes) noexcept
{
    plan_ = std::move(done);
    planned_ = 0;
    Start(Progress::Phase::Commit, totalEntries, totalBytes);
}

void ProgressMeter::Advance() noexcept
{
    if (planned_ >= plan_.size())
        return;
    const auto &[entries, bytes] = plan_[planned_++];
    Reach(std::min(entries, now_.totalEntries), std::min(bytes, now_.totalBytes));
}

// The callback must not throw: it runs inside calls that promise no exception of their own
// (Commit's renames among them), so one that leaves it ends the process.
void ProgressMeter::Report() noexcept
{
    reported_ = now_;
    if (callback_ == nullptr)
        return;
    inCallback_ = true;
    callback_(now_, context_);
    inCallback_ = false;
}

} // namespace detail

namespace {

// The entries of `manifest` (sorted by path) below `path`, not `path` itself: [first, last).
std::pair<std::size_t, std::size_t> RangeBelow(const Manifest &manifest, const std::string &path)
{
    const auto lowerBound = [&](const std::string &key) {
        std::size_t low = 0;
        std::size_t high = manifest.GetSize();
        while (low < high) {
            const std::size_t mid = low + (high - low) / 2;
            if (manifest.GetEntry(mid).path < key) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        return low;
    };
    // Everything from "a/b/" up to "a/b0" ('0' follows '/'): names such as "a/b-c" sort between
    // "a/b" and "a/b/", and stay out.
    const std::size_t first = lowerBound(path + '/');
    return {first, std::max(first, lowerBound(path + '0'))};
}

} // namespace

// For each entry in Commit's order: a staged tree accounts for every entry the manifest lists in
// it, a file for its bytes, a removal for one entry. The totals: what the manifest lists plus the
// removals; the directories of AddDirs, made before Commit, are in the last report only.
void InstallTransaction::Private::PlanCommitProgress()
{
    const Manifest &manifest = list.MakeManifest();
    unsigned long long totalBytes = 0;
    for (std::size_t index = 0; index < manifest.GetSize(); ++index) {
        const ManifestEntry &listed = manifest.GetEntry(index);
        totalBytes += listed.type == EntryType::File ? listed.size : 0;
    }
    std::vector<std::pair<unsigned long long, unsigned long long>> done;
    done.reserve(run.Order().size());
    unsigned long long entryCount = 0;
    unsigned long long byteCount = 0;
    unsigned long long removals = 0;
    for (const std::size_t index : run.Order()) {
        const Entry &entry = staging[index];
        if (entry.record) { // the database's own file: no entry of any manifest
            done.emplace_back(entryCount, byteCount);
            continue;
        }
        entryCount += 1;
        if (detail::MovesAway(entry.kind)) {
            ++removals;
        } else if (detail::PlacementOf(entry.kind) == Placement::RenameTree) {
            const auto [first, last] = RangeBelow(manifest, entry.path);
            entryCount += last - first;
            for (std::size_t below = first; below < last; ++below) {
                const ManifestEntry &listed = manifest.GetEntry(below);
                byteCount += listed.type == EntryType::File ? listed.size : 0;
            }
        } else if (const ManifestEntry *listed = manifest.Find(entry.path);
                   detail::StagesEntry(entry.kind) && listed != nullptr &&
                   listed->type == EntryType::File) {
            byteCount += listed->size;
        }
        done.emplace_back(entryCount, byteCount);
    }
    progress.PlanCommit(std::move(done), manifest.GetSize() + removals, totalBytes);
}

} // namespace QRIX::PkgUtils
