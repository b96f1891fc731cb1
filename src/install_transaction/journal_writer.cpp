// The journal as a transaction writes it (see journal.h for its records and their order).
#include "private.h"

#include "error_report.h"

#include <cerrno>
#include <unistd.h>

namespace QRIX::PkgUtils {

bool InstallTransaction::Private::JournalWrite(const std::string &bytes)
{
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t written = write(journal->fd.Get(), bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return QRIX_FAIL(QXC_ERR_IO);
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

// Names a staging entry before it is made.
bool InstallTransaction::Private::JournalStage(const Entry &entry)
{
    if (!journal)
        return true;
    detail::JournalRecord record;
    record.type = detail::JournalType::Stage;
    record.kind = static_cast<std::uint64_t>(entry.kind);
    record.relPath = entry.relPath;
    record.name = entry.name;
    record.spare = entry.spare;
    return JournalAppend(record);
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
    record.dev = made.dev;
    record.ino = made.ino;
    return JournalAppend(record);
}

// One Entry record per entry in Commit's order, with what is under its name now, written in one
// piece before anything changes. Allocates: it runs before the first rename.
bool InstallTransaction::Private::JournalEntries()
{
    std::string bytes;
    ParentCache parents(RootFd(), pathBuffer);
    for (const std::size_t index : order) {
        Entry &entry = entries[index];
        const int dirFd = parents.Get(entry.relPath);
        if (dirFd < 0) {
            failedEntry = index;
            return QRIX_FAIL(detail::LookupErrorCode(errno));
        }
        struct stat now = {};
        entry.hadOld = StatEntry(dirFd, entry.name, now);
        if (!entry.hadOld && errno != ENOENT)
            return QRIX_FAIL(QXC_ERR_STAT);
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
        detail::EncodeJournalRecord(record, bytes);
    }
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
    return !durable || fdatasync(journal->fd.Get()) == 0 || QRIX_FAIL(QXC_ERR_IO);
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
