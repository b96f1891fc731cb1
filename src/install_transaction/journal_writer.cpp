// The journal as a transaction writes it (see journal.h for its records and their order).
#include "private.h"

#include "error_report.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unistd.h>

namespace QRIX::PkgUtils {

namespace detail {

void JournalWriter::Adopt(UniqueFd fd, UniqueFd dir, std::string name,
                          const struct stat &status) noexcept
{
    fd_ = std::move(fd);
    dir_ = std::move(dir);
    name_ = std::move(name);
    dev_ = status.st_dev;
    ino_ = status.st_ino;
}

bool JournalWriter::Write(const std::string &bytes)
{
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t written = write(fd_.Get(), bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return QRIX_FAIL_SYS(QXC_ERR_IO);
        done += static_cast<std::size_t>(written);
    }
    return true;
}

bool JournalWriter::Append(const JournalRecord &record)
{
    std::string bytes;
    EncodeJournalRecord(record, bytes);
    return Write(bytes);
}

bool JournalWriter::TakeName(Kind kind, const std::string &relPath, const std::string &name,
                             RandomPool &names, std::string &spare)
{
    const std::string_view dir = DirectoryPart(relPath);
    if ((ahead_.next == ahead_.count || dir != ahead_.dir) &&
        !StageNames(kind, relPath, name, dir, names))
        return false;
    spare.assign(kStageEntryPrefix);
    spare.append(kRandomDigits, '0');
    WriteSuffix(spare, ahead_.suffixes[ahead_.next++]);
    return true;
}

// Reserves the next staging names for the directory `dir` of the entry and writes their Stage
// records in one write call, before any of them is used. The batch doubles while consecutive
// entries stay in that directory. Every record names the entry (kind, path, name), and any later
// entry of the same directory part may take its name: Recover looks for a Stage record's name
// in the directory part of its path alone, and a name reserved but never used names nothing.
bool JournalWriter::StageNames(Kind kind, const std::string &relPath, const std::string &name,
                               std::string_view dir, RandomPool &names)
{
    const bool sameDir = ahead_.batch != 0 && dir == ahead_.dir;
    ahead_.batch = sameDir ? std::min(2 * ahead_.batch, kMaxNameBatch) : kFirstNameBatch;
    ahead_.dir.assign(dir);
    ahead_.next = 0;
    ahead_.count = 0;
    JournalRecord record;
    record.type = JournalType::Stage;
    record.kind = static_cast<std::uint64_t>(kind);
    record.relPath = relPath;
    record.name = name;
    record.spare.assign(kStageEntryPrefix);
    record.spare.append(kRandomDigits, '0');
    std::string bytes;
    for (std::size_t i = 0; i < ahead_.batch; ++i) {
        ahead_.suffixes[i] = names.Next();
        WriteSuffix(record.spare, ahead_.suffixes[i]);
        EncodeJournalRecord(record, bytes);
    }
    if (!Write(bytes))
        return false;
    ahead_.count = ahead_.batch;
    return true;
}

bool JournalWriter::MadeDirRecord(const MadeDir &made)
{
    if (!IsOpen())
        return true;
    JournalRecord record;
    record.type = JournalType::MakeDir;
    record.flags = made.adopted ? kMadeDirAdopted : 0;
    record.relPath = made.relPath;
    record.name = made.name;
    record.dev = made.id.dev;
    record.ino = made.id.ino;
    record.birth = made.id.birth;
    return Append(record);
}

bool JournalWriter::Mark(JournalType type, bool durable)
{
    if (!IsOpen())
        return true;
    JournalRecord record;
    record.type = type;
    if (!Append(record))
        return false;
    return !durable || fdatasync(fd_.Get()) == 0 || QRIX_FAIL_SYS(QXC_ERR_IO);
}

void JournalWriter::Remove() noexcept
{
    if (!IsOpen())
        return;
    struct stat status = {};
    if (StatEntry(dir_.Get(), name_, status) && status.st_dev == dev_ && status.st_ino == ino_)
        unlinkat(dir_.Get(), name_.c_str(), 0);
    fd_.Reset();
    dir_.Reset();
}

} // namespace detail

namespace {

// Whether anything under the entry's name can stay there through Commit: a file or link that may
// replace nothing goes in place by a rename that fails when anything stands under its name, so
// its record says nothing is there without a look.
bool MayFindOld(const Entry &entry)
{
    return entry.overwrite || detail::PlacementOf(entry.kind) != detail::Placement::Rename;
}

// The record of an existing directory's time, which Recover gives it as Commit would.
detail::JournalRecord DirTimeRecord(const detail::DirTime &dir)
{
    detail::JournalRecord record;
    record.type = detail::JournalType::DirTime;
    record.relPath = dir.relPath;
    record.name = dir.name;
    record.pinDev = dir.pinned.dev;
    record.pinIno = dir.pinned.ino;
    record.mtimeSec = static_cast<std::uint64_t>(dir.mtime.tv_sec);
    record.mtimeNsec = static_cast<std::uint64_t>(dir.mtime.tv_nsec);
    record.oldSec = static_cast<std::uint64_t>(dir.oldMtime.tv_sec);
    record.oldNsec = static_cast<std::uint64_t>(dir.oldMtime.tv_nsec);
    return record;
}

// The Entry record of `entry`, with what is under its name as Commit begins (`now`, born at
// `nowBirth`; nothing when entry.hadOld is false) and the birth time of its staged inode: the
// record Recover reads back into the view that UndoEntry takes (EntryViewOf, recover.cpp).
detail::JournalRecord EntryRecord(const Entry &entry, const struct stat &now,
                                  std::uint64_t nowBirth, std::uint64_t stagedBirth)
{
    detail::JournalRecord record;
    record.type = detail::JournalType::Entry;
    record.kind = static_cast<std::uint64_t>(entry.kind);
    record.flags = (entry.hadOld ? detail::kEntryHadOld : 0) |
                   (entry.replacesDir ? detail::kEntryReplacesDir : 0) |
                   (entry.applyAttrs ? detail::kEntryAppliesAttrs : 0);
    record.relPath = entry.relPath;
    record.name = entry.name;
    record.spare = entry.spare;
    record.dev = entry.staged.dev;
    record.ino = entry.staged.ino;
    record.oldDev = now.st_dev;
    record.oldIno = now.st_ino;
    record.oldMode = now.st_mode;
    record.oldUid = now.st_uid;
    record.oldGid = now.st_gid;
    record.pinDev = entry.pinned.dev;
    record.pinIno = entry.pinned.ino;
    record.uid = entry.attrs.uid;
    record.gid = entry.attrs.gid;
    record.mode = entry.attrs.mode;
    record.birth = stagedBirth;
    record.oldBirth = entry.hadOld ? nowBirth : 0;
    record.pinBirth =
        entry.hadOld && now.st_dev == entry.pinned.dev && now.st_ino == entry.pinned.ino ? nowBirth
                                                                                         : 0;
    return record;
}

// The birth time of the entry's staged inode, looked at under its staging name (0 when it is not
// there or the filesystem records none): Recover takes an inode of that number for the staged one
// only while it has that birth time too.
void StagedBirth(int dirFd, const Entry &entry, std::uint64_t &birth)
{
    struct stat status = {};
    if (!detail::StatWithBirth(dirFd, entry.spare.c_str(), status, birth) ||
        !Identity::Of(status).IsSameInode(entry.staged))
        birth = 0;
}

} // namespace

// One Entry record per entry in Commit's order, with what is under its name now, and one DirTime
// record per existing directory of AddTree, written in one piece before anything changes.
// Allocates: it runs before the first rename.
bool InstallTransaction::Private::JournalEntries()
{
    std::string bytes;
    ParentCache parents(RootFd(), run.PathBuffer());
    for (const std::size_t index : run.Order()) {
        Entry &entry = staging[index];
        struct stat now = {};
        std::uint64_t nowBirth = 0;
        std::uint64_t stagedBirth = 0;
        entry.hadOld = false;
        const bool staged = entry.staged.ino != 0 && !entry.spare.empty();
        const int dirFd = MayFindOld(entry) || staged ? parents.Get(entry.relPath) : -1;
        // ENOLINK: the way to the entry now needs an unsafe transition, so it is not the way the
        // Add call examined. An obsolete entry is then left alone, as PutAllInPlace leaves it, and
        // journaled as finding nothing; for any other entry the way changed under it.
        const bool leftAlone = dirFd < 0 && errno == ENOLINK && entry.obsolete;
        if ((MayFindOld(entry) || staged) && !leftAlone) {
            if (dirFd < 0) {
                run.At(index);
                return QRIX_FAIL_ERRNO(
                    errno == ENOLINK ? QXC_ERR_RACE : detail::LookupErrorCode(errno), errno);
            }
            if (MayFindOld(entry)) {
                entry.hadOld = detail::StatWithBirth(dirFd, entry.name.c_str(), now, nowBirth);
                if (!entry.hadOld && errno != ENOENT)
                    return QRIX_FAIL_SYS(QXC_ERR_STAT);
            }
            StagedBirth(dirFd, entry, stagedBirth);
        }
        entry.prepared = Identity::Of(now);
        detail::EncodeJournalRecord(EntryRecord(entry, now, nowBirth, stagedBirth), bytes);
    }
    for (const detail::DirTime &dir : staging.DirTimes())
        detail::EncodeJournalRecord(DirTimeRecord(dir), bytes);
    return journal.Write(bytes);
}

} // namespace QRIX::PkgUtils
