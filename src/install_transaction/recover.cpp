// Recover: the root as before the transaction, or as its Commit would have left it, from the
// journal that a killed process left.
#include "private.h"

#include "error_report.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace QRIX::PkgUtils {

namespace {

using detail::JournalRecord;
using detail::JournalType;

// Far above what a package's transaction writes (some 250 bytes per entry).
constexpr off_t kMaxJournalSize = off_t{256} << 20;

bool IsStagingSpare(const std::string &name)
{
    return detail::IsStagingName(name, detail::kStageEntryPrefix);
}

// The last component of `relPath` as the resolver gives it (trailing "/" dropped).
std::string_view LastComponent(const std::string &relPath)
{
    const std::string_view path(relPath);
    const std::size_t end = path.find_last_not_of('/');
    if (end == std::string_view::npos)
        return std::string_view();
    const std::size_t slash = path.rfind('/', end);
    return path.substr(slash == std::string_view::npos ? 0 : slash + 1,
                       end + 1 - (slash == std::string_view::npos ? 0 : slash + 1));
}

// A record that names only what a transaction of this library can have written: a usable path
// inside the root, its own last component as the name, and names of the staging pattern (or none,
// for the kinds that stage nothing). Anything else makes the journal malformed: Recover acts on
// names, and a name with "/" or ".." would reach past the directory the path resolves to.
bool IsSoundRecord(const JournalRecord &r)
{
    if (r.type != JournalType::Stage && r.type != JournalType::MakeDir &&
        r.type != JournalType::Entry && r.type != JournalType::DirTime)
        return true;
    const std::string_view last = LastComponent(r.relPath);
    if (!detail::IsUsableRelPath(r.relPath) || r.name.empty() || r.name != last || r.name == "." ||
        r.name == "..")
        return false;
    if (r.type == JournalType::MakeDir || r.type == JournalType::DirTime)
        return r.spare.empty();
    if (!detail::IsKind(r.kind))
        return false;
    if (detail::UsesSpare(static_cast<Kind>(r.kind)))
        return IsStagingSpare(r.spare);
    return r.type == JournalType::Entry && r.spare.empty();
}

// An inode an Entry or DirTime record names: device, number and birth time.
Identity Recorded(std::uint64_t dev, std::uint64_t ino, std::uint64_t birth)
{
    Identity identity;
    identity.dev = static_cast<dev_t>(dev);
    identity.ino = static_cast<ino_t>(ino);
    identity.birth = birth;
    return identity;
}
Identity Staged(const JournalRecord &r)
{
    return Recorded(r.dev, r.ino, r.birth);
}
Identity Old(const JournalRecord &r)
{
    if ((r.flags & detail::kEntryHadOld) == 0)
        return {};
    return Recorded(r.oldDev, r.oldIno, r.oldBirth);
}
Identity Pinned(const JournalRecord &r)
{
    return Recorded(r.pinDev, r.pinIno, r.pinBirth);
}

// The entry an Entry record names, as the undo of its kind sees it (see EntryViewOf in
// rollback.cpp for the same entry in memory).
detail::EntryView EntryViewOf(const JournalRecord &r)
{
    const Kind kind = static_cast<Kind>(r.kind);
    detail::EntryView view{kind, r.name, r.spare};
    view.staged = Staged(r);
    view.old = Old(r);
    view.oldModeKnown = view.old.ino != 0;
    view.oldMode = static_cast<mode_t>(r.oldMode);
    if (detail::MovesAway(kind)) {
        // What went to the staging name is the pinned entry; its mode is the one recorded when
        // that was what stood under the name.
        view.oldModeKnown = view.oldModeKnown && r.oldDev == r.pinDev && r.oldIno == r.pinIno;
        view.old = Pinned(r);
    }
    view.pinned = r.pinIno != 0 ? Pinned(r) : Old(r);
    // A Guard changes them only where AddConfigFile gave it attributes.
    view.attrsChanged =
        detail::ChangesAttrs(kind) && (detail::PlacementOf(kind) != detail::Placement::CheckGuard ||
                                       (r.flags & detail::kEntryAppliesAttrs) != 0);
    view.oldAttrs =
        FileAttrs{static_cast<unsigned int>(r.oldUid), static_cast<unsigned int>(r.oldGid),
                  static_cast<unsigned int>(r.oldMode & kPermissionBits)};
    return view;
}

// The journal's entries read back, and what Recover does with them.
class Recovery {
public:
    Recovery(int rootFd, std::vector<JournalRecord> records)
        : rootFd_(rootFd), records_(std::move(records))
    {
        for (const JournalRecord &r : records_) {
            placed_ = placed_ || r.type == JournalType::Placed;
            committed_ = committed_ || r.type == JournalType::Commit;
            if (r.type != JournalType::Entry)
                continue;
            if (HasOld(r))
                oldInodes_.emplace_back(r.oldDev, r.oldIno);
            if (r.pinIno != 0)
                oldInodes_.emplace_back(r.pinDev, r.pinIno);
        }
        std::sort(oldInodes_.begin(), oldInodes_.end());
    }

    void Run()
    {
        if (placed_) {
            RemoveStaged(true);
            SetDirTimes(false);
            return;
        }
        if (committed_) {
            for (auto r = records_.rbegin(); r != records_.rend(); ++r) {
                if (r->type == JournalType::Entry)
                    Undo(*r);
            }
        }
        RemoveStaged(false);
        RemoveMadeDirs();
        SetDirTimes(true);
    }

private:
    static bool HasOld(const JournalRecord &r) { return (r.flags & detail::kEntryHadOld) != 0; }

    // The directory of `relPath` inside the root; -1 when it is not there.
    UniqueFd DirOf(const std::string &relPath) const
    {
        UniqueFd dir;
        if (!detail::OpenDirInRoot(rootFd_, std::string(DirectoryPart(relPath)), dir))
            dir.Reset();
        return dir;
    }

    // One entry of a Commit that did not finish, put back as it was.
    void Undo(const JournalRecord &r) const
    {
        if (const UniqueFd dir = DirOf(r.relPath))
            detail::UndoEntry(dir.Get(), EntryViewOf(r));
    }

    // True when `name` in the directory of `relPath` is one of the old entries the journal names:
    // never removed when the transaction is rolled back.
    bool IsOldEntry(const struct stat &found) const
    {
        return std::binary_search(oldInodes_.begin(), oldInodes_.end(),
                                  Inode(found.st_dev, found.st_ino));
    }

    // Whatever is left under the staging names that the journal names, while it is what the
    // journal recorded: the inodes an Entry record names (the staged one; once every entry is in
    // place, `withOld`, the old one or the one a removal took away too). Under a name that only a
    // Stage record names (staged before Commit began) a directory goes only in the form of one
    // just made, the effective user's without a permission bit, as a staged directory is until
    // Commit; anything else there is only unlinked, which frees nothing but that name.
    void RemoveStaged(bool withOld) const
    {
        for (const JournalRecord &r : records_) {
            if ((r.type != JournalType::Stage && r.type != JournalType::Entry) ||
                !IsStagingSpare(r.spare))
                continue;
            const UniqueFd dir = DirOf(r.relPath);
            struct stat found = {};
            std::uint64_t birth = 0;
            if (!dir || !detail::StatWithBirth(dir.Get(), r.spare.c_str(), found, birth))
                continue;
            if (r.type == JournalType::Entry) {
                const auto is = [&](std::uint64_t dev, std::uint64_t ino, std::uint64_t recorded) {
                    return found.st_dev == dev && found.st_ino == ino &&
                           detail::IsSameBirth(recorded, birth);
                };
                const bool staged = is(r.dev, r.ino, r.birth);
                const bool old = (HasOld(r) && is(r.oldDev, r.oldIno, r.oldBirth)) ||
                                 (r.pinIno != 0 && is(r.pinDev, r.pinIno, r.pinBirth));
                if (staged || (withOld && old))
                    detail::RemoveEntry(dir.Get(), r.spare, found);
            } else if (!IsOldEntry(found) &&
                       (!S_ISDIR(found.st_mode) ||
                        detail::IsOwnWithout(found, kPermissionBits & ~S_ISGID))) {
                detail::RemoveEntry(dir.Get(), r.spare, found);
            }
        }
    }

    // The directories made, deepest first, while empty and the ones made: known by inode, or,
    // when killed before it was known, by the marks of a directory just made (the effective
    // user's, no permission bit).
    void RemoveMadeDirs() const
    {
        for (auto r = records_.rbegin(); r != records_.rend(); ++r) {
            if (r->type != JournalType::MakeDir)
                continue;
            if (const UniqueFd dir = DirOf(r->relPath)) {
                const bool known = (r->flags & detail::kMadeDirAdopted) != 0;
                detail::RemoveMadeDir(dir.Get(),
                                      {r->name, known, Recorded(r->dev, r->ino, r->birth)});
            }
        }
    }

    // The times of the existing directories that the DirTime records name, while each is the
    // inode recorded, once nothing below them changes any more: the new ones as a finished Commit
    // gives them, or (`back`) the ones they had.
    void SetDirTimes(bool back) const
    {
        for (const JournalRecord &r : records_) {
            if (r.type != JournalType::DirTime)
                continue;
            const timespec mtime = {static_cast<time_t>(back ? r.oldSec : r.mtimeSec),
                                    static_cast<long>(back ? r.oldNsec : r.mtimeNsec)};
            if (const UniqueFd dir = DirOf(r.relPath))
                detail::SetDirTimeOf(dir.Get(), {r.name, Pinned(r), mtime});
        }
    }

    using Inode = std::pair<std::uint64_t, std::uint64_t>;

    int rootFd_;
    std::vector<JournalRecord> records_;
    std::vector<Inode> oldInodes_; // of the old entries and removals the Entry records name
    bool committed_ = false;
    bool placed_ = false;
};

bool ReadWhole(int fd, std::string &data)
{
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        data.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace

namespace detail {

bool RecoverJournal(int rootFd, const std::string &relJournal)
{
    detail::ParentAndName parent;
    if (!detail::IsUsableRelPath(relJournal))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    // Refused before the journal is looked for: in a directory that others can change, a journal
    // that is missing may have been moved away, and one that is there may be an old one put back.
    switch (detail::OpenJournalDir(rootFd, relJournal, parent)) {
    case detail::JournalDir::Open:
        break;
    case detail::JournalDir::Missing:
        return true;
    case detail::JournalDir::Untrusted:
        return QRIX_FAIL(QXC_ERR_UNTRUSTED);
    case detail::JournalDir::Failed:
        return QRIX_FAIL_ERRNO(detail::LookupErrorCode(errno), errno);
    }
    const UniqueFd fd(openat(parent.dir.Get(), parent.name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return errno == ENOENT || QRIX_FAIL_ERRNO(QXC_ERR_INVALID_ARG, errno);
    // Only a journal that nobody but the effective user could have written is followed: its
    // records say what to rename and remove.
    struct stat status = {};
    std::string data;
    if (fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 || status.st_size > kMaxJournalSize ||
        !ReadWhole(fd.Get(), data))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    std::vector<detail::JournalRecord> records;
    if (!detail::DecodeJournal(data, records) ||
        !std::all_of(records.begin(), records.end(), IsSoundRecord))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    Recovery(rootFd, std::move(records)).Run();
    // The journal goes last: a kill before this leaves it, and Recover runs the same steps again.
    struct stat now = {};
    if (StatEntry(parent.dir.Get(), parent.name, now) && now.st_ino == status.st_ino &&
        now.st_dev == status.st_dev)
        unlinkat(parent.dir.Get(), parent.name.c_str(), 0);
    return true;
}

} // namespace detail

} // namespace QRIX::PkgUtils
