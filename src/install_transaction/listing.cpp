// What the Add calls list, the manifest made from it, and the obsolete entries of an installed
// manifest.
#include "private.h"

#include "sha256.h"

#include <cerrno>
#include <fcntl.h>

namespace QRIX::PkgUtils {

namespace {

// Same when the regular file `name` of `dirFd` (as `status` saw it) holds what `recorded` lists:
// its size, and content of its SHA-256 (read no further than that size and one byte); Unreadable,
// errno set, when a call failed on a file that is there.
detail::ContentMatch HoldsRecorded(int dirFd, const std::string &name, const struct stat &status,
                                   const ManifestEntry &recorded)
{
    UniqueFd fd(
        openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened = {};
    if (!fd || fstat(fd.Get(), &opened) != 0) {
        return !fd && (errno == ENOENT || errno == ELOOP) ? detail::ContentMatch::Differs
                                                          : detail::ContentMatch::Unreadable;
    }
    if (!S_ISREG(opened.st_mode) || opened.st_ino != status.st_ino)
        return detail::ContentMatch::Differs; // replaced meanwhile: not the file recorded
    return detail::MatchContent(fd.Get(), recorded.size, recorded.sha256);
}

} // namespace

namespace detail {

bool IsAbsence(int error) noexcept
{
    return error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENOLINK ||
           error == EACCES || error == EXDEV;
}

// `relPath` in manifest form: no leading "/", no empty or "." component, ".." taken lexically
// (at the top it stays there). "" when nothing is left.
std::string ManifestPathOf(std::string_view relPath)
{
    std::string path;
    std::size_t pos = 0;
    while (pos < relPath.size()) {
        const std::size_t end = std::min(relPath.find('/', pos), relPath.size());
        const std::string_view part = relPath.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            const std::size_t slash = path.rfind('/');
            path.erase(slash == std::string::npos ? 0 : slash);
            continue;
        }
        if (!path.empty())
            path += '/';
        path.append(part);
    }
    return path;
}

long long WholeSeconds(const timespec &time)
{
    return static_cast<long long>(time.tv_sec);
}

// The manifest's record of a directory.
ManifestEntry DirListing(const std::string &path, const struct stat &status)
{
    ManifestEntry listing;
    listing.path = path;
    listing.type = EntryType::Directory;
    listing.attrs = AttrsOf(status);
    listing.mtime = WholeSeconds(status.st_mtim);
    return listing;
}

// The manifest's record of a link: its owner, mode 0777, its time and text.
ManifestEntry LinkListing(const std::string &path, const std::string &target,
                          const struct stat &status)
{
    ManifestEntry listing;
    listing.path = path;
    listing.type = EntryType::Symlink;
    listing.attrs = FileAttrs{status.st_uid, status.st_gid, 0777};
    listing.mtime = WholeSeconds(status.st_mtim);
    listing.target = target;
    return listing;
}

} // namespace detail

namespace detail {

void Listing::Add(ManifestEntry &&entry)
{
    const unsigned long long bytes = entry.type == EntryType::File ? entry.size : 0;
    listed_.push_back(Listed{std::move(entry), false});
    fileBytes_ += bytes;
}

void Listing::Remove(const std::string &path)
{
    Listed removal{ManifestEntry{}, true};
    removal.entry.path = path;
    listed_.push_back(std::move(removal));
}

void Listing::TruncateTo(std::size_t count) noexcept
{
    // The manifest is known by how many listings it holds: one made from listings forgotten now
    // would pass for current again once as many others are added.
    if (count < listed_.size())
        manifestListed_ = kNoEntry;
    for (std::size_t index = count; index < listed_.size(); ++index) {
        if (listed_[index].entry.type == EntryType::File)
            fileBytes_ -= listed_[index].entry.size;
    }
    listed_.erase(listed_.begin() + static_cast<std::ptrdiff_t>(count), listed_.end());
}

const Manifest &Listing::MakeManifest() const
{
    if (manifestListed_ == listed_.size())
        return manifest_;
    std::vector<const Listed *> sorted;
    sorted.reserve(listed_.size());
    for (const Listed &item : listed_)
        sorted.push_back(&item);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Listed *a, const Listed *b) {
        return a->entry.path < b->entry.path;
    });
    // Built in place: memory running out halfway leaves it marked out of date, to be made again.
    manifestListed_ = kNoEntry;
    manifest_ = Manifest();
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i + 1 < sorted.size() && sorted[i + 1]->entry.path == sorted[i]->entry.path)
            continue; // a later listing of the same path wins
        if (!sorted[i]->removed)
            manifest_.Add(sorted[i]->entry);
    }
    manifestListed_ = listed_.size();
    return manifest_;
}

Manifest Listing::ManifestFrom(std::size_t first) const
{
    std::vector<const Listed *> sorted;
    for (std::size_t index = first; index < listed_.size(); ++index)
        sorted.push_back(&listed_[index]);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Listed *a, const Listed *b) {
        return a->entry.path < b->entry.path;
    });
    Manifest manifest;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i + 1 < sorted.size() && sorted[i + 1]->entry.path == sorted[i]->entry.path)
            continue; // a later listing of the same path wins
        if (!sorted[i]->removed)
            manifest.Add(sorted[i]->entry);
    }
    return manifest;
}

void Listing::AddOutcome(const std::string &path, ConfigOutcome outcome)
{
    configOutcomes_.emplace_back(path, outcome);
}

bool Listing::FindOutcome(const std::string &path, ConfigOutcome &outcome) const noexcept
{
    for (auto found = configOutcomes_.rbegin(); found != configOutcomes_.rend(); ++found) {
        if (found->first == path) {
            outcome = found->second;
            return true;
        }
    }
    return false;
}

} // namespace detail

// An entry of the installed version that this one may no longer have, examined now and pinned as
// AddRemoval pins: Commit removes that inode only, or leaves the name alone. Missing entries, and
// entries no longer of the recorded type, are left out. False, errno set and nothing reported, when
// an entry that may be there could not be examined.
bool InstallTransaction::Private::PinObsolete(const ManifestEntry &old,
                                              std::vector<Entry> &removals)
{
    detail::ParentAndName parent;
    struct stat status = {};
    struct stat dir = {};
    if (!detail::ResolveParent(RootFd(), old.path, parent))
        return detail::IsAbsence(errno);
    if (!StatEntry(parent.dir.Get(), parent.name, status))
        return errno == ENOENT;
    if (fstat(parent.dir.Get(), &dir) != 0)
        return false;
    const bool sameType = old.type == EntryType::File      ? S_ISREG(status.st_mode)
                          : old.type == EntryType::Symlink ? S_ISLNK(status.st_mode)
                                                           : S_ISDIR(status.st_mode);
    if (!sameType)
        return true;
    if (old.config) {
        const detail::ContentMatch match =
            HoldsRecorded(parent.dir.Get(), parent.name, status, old);
        if (match == detail::ContentMatch::Unreadable)
            return false;
        if (match == detail::ContentMatch::Differs)
            return true; // changed by the administrator: it stays
    }
    Entry entry = NewEntry(old.type == EntryType::Directory ? Kind::RemoveDir : Kind::Removal,
                           old.path, parent.name, false);
    entry.obsolete = true;
    entry.pinned = Identity::Of(status);
    entry.pinnedDir = Identity::Of(dir);
    removals.push_back(std::move(entry));
    return true;
}

// AddDirs lists `relDir` and each directory above it as they are now (a directory it made has
// its `attrs`); one that cannot be examined is left out.
void InstallTransaction::Private::ListDirsOf(const std::string &relDir)
{
    const std::string path = ManifestPathOf(relDir);
    for (std::size_t end = 0; end != std::string::npos;) {
        end = path.find('/', end + 1);
        const std::string prefix = path.substr(0, end);
        UniqueFd dir;
        struct stat status = {};
        if (detail::OpenDirInRoot(RootFd(), prefix, dir) && fstat(dir.Get(), &status) == 0)
            list.Add(DirListing(prefix, status));
    }
}

} // namespace QRIX::PkgUtils
