// The directory of a journal, reached only through directories that nobody but root and the
// effective user can change: whoever could rename entries in one of them could move a journal
// away before Recover reads it, or put an old one back for Recover to replay.
#include "private.h"

#include "error_report.h"

#include <cerrno>

namespace QRIX::PkgUtils::detail {

namespace {

// The way to a journal judged by the walk: the root and every directory on it owned by root or
// the effective user and writable by neither its group nor others (the sticky bit does not count:
// it lets the owner of an old journal put it back); no link followed. Between trusted directories
// every step is safe, so the unsafe-transition rule has nothing left to judge.
LookupPolicy JournalWay()
{
    LookupPolicy policy;
    policy.judgeTransitions = false;
    policy.trust.judgeOwners = true;
    policy.trust.stickyExempts = false;
    policy.trust.followLinks = false;
    return policy;
}

} // namespace

JournalDir OpenJournalDir(int rootFd, const std::string &relJournal, ParentAndName &out)
{
    const std::size_t end = relJournal.find_last_not_of('/');
    const std::size_t slash = end == std::string::npos ? end : relJournal.rfind('/', end);
    const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
    const std::string last =
        end == std::string::npos ? "" : relJournal.substr(begin, end + 1 - begin);
    if (last.empty() || last == "." || last == "..") {
        errno = EINVAL;
        return JournalDir::Failed;
    }
    // The directory part ends in '/' (or is the root, "."): the lookup ends on that directory
    // and judges it with the rest of the way, whether or not the journal is there.
    const std::string dirPart = begin == 0 ? "." : relJournal.substr(0, begin);
    LookupHandle dir;
    LookupFault fault;
    if (!LookupEntry(rootFd, dirPart, JournalWay(), dir, &fault)) {
        const int error = errno;
        if (fault.kind == LookupFault::Kind::UntrustedDir ||
            fault.kind == LookupFault::Kind::UntrustedLink)
            return JournalDir::Untrusted;
        errno = error;
        return error == ENOENT ? JournalDir::Missing : JournalDir::Failed;
    }
    out.dir = std::move(dir.dir);
    out.name = last;
    return JournalDir::Open;
}

} // namespace QRIX::PkgUtils::detail
