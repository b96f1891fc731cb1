// The journal as a transaction writes it (see journal.h for its records and their order).
#include "private.h"

#include "error_report.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unistd.h>

namespace QRIX::PkgUtils {

bool InstallTransaction::Private::JournalWrite(const std::string &bytes)
{
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t written = write(journal->fd.Get(), bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return QRIX_FAIL_SYS(QXC_ERR_IO);
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// Appends one record.
bool InstallTransaction::Private::JournalAppend(const detail::JournalRecord &record)
{
    std::string bytes;
    detail::EncodeJournalRecord(record, bytes);
    return JournalWrite(bytes);
}

// The next staging name for `entry`, whose Stage record is in the journal's file already: the
// next one reserved for its directory, else the first of a new batch (JournalStageNames).
bool InstallTransaction::Private::TakeJournaledName(Entry &entry)
{
    detail::ReservedNames &ahead = reservedNames;
    const std::string_view dir = DirectoryPart(entry.relPath);
    if ((ahead.next == ahead.count || dir != ahead.dir) && !JournalStageNames(entry, dir))
        return false;
    entry.spare.assign(detail::kStageEntryPrefix);
    entry.spare.append(detail::kRandomDigits, '0');
    detail::WriteSuffix(entry.spare, ahead.suffixes[ahead.next++]);
    return true;
}

// Reserves the next staging names for the directory `dir` of `entry` and writes their Stage
// records in one write call, before any of them is used. The batch doubles while consecutive
// entries stay in that directory. Every record names `entry` (kind, path, name), and any later
// entry of the same directory part may take its name: Recover looks for a Stage record's name
// in the directory part of its path alone, and a name reserved but never used names nothing.
bool InstallTransaction::Private::JournalStageNames(const Entry &entry, std::string_view dir)
{
    detail::ReservedNames &ahead = reservedNames;
    const bool sameDir = ahead.batch != 0 && dir == ahead.dir;
    ahead.batch =
        sameDir ? std::min(2 * ahead.batch, detail::kMaxNameBatch) : detail::kFirstNameBatch;
    ahead.dir.assign(dir);
    ahead.next = 0;
    ahead.count = 0;
    detail::JournalRecord record;
    record.type = detail::JournalType::Stage;
    record.kind = static_cast<std::uint64_t>(entry.kind);
    record.relPath = entry.relPath;
    record.name = entry.name;
    record.spare.assign(detail::kStageEntryPrefix);
    record.spare.append(detail::kRandomDigits, '0');
    std::string bytes;
    for (std::size_t i = 0; i < ahead.batch; ++i) {
        ahead.suffixes[i] = names.Next();
        detail::WriteSuffix(record.spare, ahead.suffixes[i]);
        detail::EncodeJournalRecord(record, bytes);
    }
    if (!JournalWrite(bytes))
        return false;
    ahead.count = ahead.batch;
    return true;
}

// Names a directory about to be made, and again once made with its inode.
bool InstallTransaction::Private::JournalMadeDir(const detail::MadeDir &made)
{
    if (!journal)
        return true;
    detail::JournalRecord record;
    record.type = detail::JournalType::MakeDir;
    record.flags = made.adopted ? 1 : 0;
    record.relPath = made.relPath;
    record.name = made.name;
    record.dev = made.id.dev;
    record.ino = made.id.ino;
    record.birth = made.id.birth;
    return JournalAppend(record);
}

namespace {

// Whether anything under the entry's name can stay there through Commit: a file or link that may
// replace nothing goes in place by a rename that fails when anything stands under its name, so
// its record says nothing is there without a look.
bool MayFindOld(const Entry &entry)
{
    return entry.overwrite || (entry.kind != Kind::File && entry.kind != Kind::Symlink);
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
    ParentCache parents(RootFd(), pathBuffer);
    for (const std::size_t index : order) {
        Entry &entry = entries[index];
        struct stat now = {};
        std::uint64_t nowBirth = 0;
        std::uint64_t stagedBirth = 0;
        entry.hadOld = false;
        const bool staged = entry.staged.ino != 0 && !entry.spare.empty();
        if (MayFindOld(entry) || staged) {
            const int dirFd = parents.Get(entry.relPath);
            if (dirFd < 0) {
                failedEntry = index;
                return QRIX_FAIL_ERRNO(detail::LookupErrorCode(errno), errno);
            }
            if (MayFindOld(entry)) {
                entry.hadOld = detail::StatWithBirth(dirFd, entry.name.c_str(), now, nowBirth);
                if (!entry.hadOld && errno != ENOENT)
                    return QRIX_FAIL_SYS(QXC_ERR_STAT);
            }
            StagedBirth(dirFd, entry, stagedBirth);
        }
        entry.prepared = Identity::Of(now);
        detail::JournalRecord record;
        record.type = detail::JournalType::Entry;
        record.kind = static_cast<std::uint64_t>(entry.kind);
        record.flags =
            (entry.hadOld ? 1U : 0U) | (entry.replacesDir ? 2U : 0U) | (entry.applyAttrs ? 4U : 0U);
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
            entry.hadOld && now.st_dev == entry.pinned.dev && now.st_ino == entry.pinned.ino
                ? nowBirth
                : 0;
        detail::EncodeJournalRecord(record, bytes);
    }
    for (const detail::DirTime &dir : dirTimes)
        detail::EncodeJournalRecord(DirTimeRecord(dir), bytes);
    return JournalWrite(bytes);
}

bool InstallTransaction::Private::JournalMark(detail::JournalType type, bool durable)
{
    if (!journal)
        return true;
    detail::JournalRecord record;
    record.type = type;
    if (!JournalAppend(record))
        return false;
    return !durable || fdatasync(journal->fd.Get()) == 0 || QRIX_FAIL_SYS(QXC_ERR_IO);
}

// The journal's file goes once the transaction has ended, while it is the file made.
void InstallTransaction::Private::RemoveJournal() noexcept
{
    if (!journal)
        return;
    struct stat status = {};
    if (StatEntry(journal->dir.Get(), journal->name, status) && status.st_dev == journal->dev &&
        status.st_ino == journal->ino)
        unlinkat(journal->dir.Get(), journal->name.c_str(), 0);
    journal.reset();
}

} // namespace QRIX::PkgUtils
