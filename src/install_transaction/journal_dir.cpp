// The directory of a journal, reached only through directories that nobody but root and the
// effective user can change: whoever could rename entries in one of them could move a journal
// away before Recover reads it, or put an old one back for Recover to replay.
#include "private.h"

#include "error_report.h"

#include <cerrno>
#include <fcntl.h>
#include <vector>

namespace QRIX::PkgUtils::detail {

namespace {

// Owned by root or the effective user, and writable by neither its group nor others (the sticky
// bit does not count: it lets the owner of an old journal put it back).
bool IsTrustedDir(const struct stat &status, uid_t euid)
{
    return S_ISDIR(status.st_mode) && (status.st_uid == 0 || status.st_uid == euid) &&
           (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The components of `relPath`, empty ones and "." left out.
std::vector<std::string> ComponentsOf(const std::string &relPath)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= relPath.size()) {
        const std::size_t end = std::min(relPath.find('/', start), relPath.size());
        std::string part = relPath.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

// Opens `name` of `dirFd` as a directory, never through a link; a link there is refused.
JournalDir OpenStep(int dirFd, const std::string &name, UniqueFd &out)
{
    out.Reset(openat(dirFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (out)
        return JournalDir::Open;
    const int error = errno;
    struct stat status = {};
    if (StatEntry(dirFd, name, status) && S_ISLNK(status.st_mode))
        return JournalDir::Untrusted;
    errno = error;
    return error == ENOENT ? JournalDir::Missing : JournalDir::Failed;
}

} // namespace

JournalDir OpenJournalDir(int rootFd, const std::string &relJournal, ParentAndName &out)
{
    const std::size_t end = relJournal.find_last_not_of('/');
    const std::size_t slash = end == std::string::npos ? end : relJournal.rfind('/', end);
    const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
    const std::string last =
        end == std::string::npos ? "" : relJournal.substr(begin, end + 1 - begin);
    std::vector<std::string> parts = ComponentsOf(relJournal);
    if (parts.empty() || last == "." || last == "..") {
        errno = EINVAL;
        return JournalDir::Failed;
    }
    std::string name = std::move(parts.back());
    parts.pop_back();
    const uid_t euid = geteuid();
    std::vector<UniqueFd> way; // the root first; ".." goes back one, and stays at the root
    way.emplace_back(openat(rootFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0;; ++i) {
        struct stat status = {};
        if (!way.back() || fstat(way.back().Get(), &status) != 0)
            return JournalDir::Failed;
        if (!IsTrustedDir(status, euid))
            return JournalDir::Untrusted;
        if (i == parts.size())
            break;
        if (parts[i] == "..") {
            if (way.size() > 1)
                way.pop_back();
            continue;
        }
        UniqueFd next;
        const JournalDir step = OpenStep(way.back().Get(), parts[i], next);
        if (step != JournalDir::Open)
            return step;
        way.push_back(std::move(next));
    }
    out.dir = std::move(way.back());
    out.name = std::move(name);
    return JournalDir::Open;
}

} // namespace QRIX::PkgUtils::detail
