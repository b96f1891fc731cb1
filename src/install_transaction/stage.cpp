// Staging: each new file and link made under a staging name beside its destination, with its
// final owner and mode before the first byte (but for bits that a umask took away, added after).
#include "private.h"

#include "acl.h"
#include "error_report.h"
#include "sha256.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace QRIX::PkgUtils {

namespace {

// The report of a staging entry's creation: none when made or when the caller's own step refused
// (and reported) it, else 0x1100.
bool CreationReported(NameAttempt made)
{
    if (made == NameAttempt::Made)
        return true;
    return made == NameAttempt::Refused ? false : QRIX_FAIL_SYS(QXC_ERR_CREATE);
}

} // namespace

bool InstallTransaction::Private::ReserveDescriptors()
{
    return staging.ReserveDescriptors(RootFd()) || QRIX_FAIL_SYS(QXC_ERR_IO);
}

bool InstallTransaction::Private::NoteFilesystem(int dirFd, dev_t dev)
{
    return staging.NoteFilesystem(dirFd, dev) || QRIX_FAIL_SYS(QXC_ERR_IO);
}

// Made with `mode` (CreationMode): no other process can open the file for writing, nor for
// reading unless the installed file would let it.
bool InstallTransaction::Private::CreateStagedFile(int dirFd, mode_t mode, Entry &entry,
                                                   UniqueFd &fd)
{
    return CreationReported(StageUnderFreshName(entry, [&](const std::string &name) {
        fd.Reset(detail::CreateEmptyFile(dirFd, name.c_str(), mode));
        return AttemptOf(fd.IsValid());
    }));
}

// The mode a staged file is made with. Its final permission bits where they let nobody but its
// owner write, and the file keeps the owner it is made with: anyone who can open it then could
// open the installed file alike. The owner's bits alone while its owner or group is still to
// change, and none where it may inherit an ACL. Never the set-ID bits (GiveSetIdBits).
mode_t InstallTransaction::Private::CreationMode(const FileAttrs &attrs,
                                                 const DirTraits &traits) const
{
    const mode_t mode = static_cast<mode_t>(attrs.mode) & kPermissionBits & ~kSetIdBits;
    if (traits.mayInheritAcl || !traits.groupKnown || (mode & (S_IWGRP | S_IWOTH)) != 0)
        return 0;
    const bool owned = attrs.uid == euid && attrs.gid == traits.newGroup;
    return owned ? mode : mode & S_IRWXU;
}

// The owner before the mode (a change of owner clears the set-ID bits), both before the first
// byte: the file never holds the data under another owner or mode. The set-ID bits wait for
// Commit (GiveSetIdBits), so that what a killed process leaves is no set-ID program, old or new,
// complete or partial.
// An ACL inherited from the directory would widen the mode: it goes before the mode is set. The
// owner is left alone where the new file has it already, and the mode where the file was made
// with it (`created`).
bool InstallTransaction::Private::SetCreatedAttrs(int fd, const FileAttrs &attrs, mode_t mode,
                                                  mode_t created, const DirTraits &traits) const
{
    const bool owned = traits.groupKnown && attrs.uid == euid && attrs.gid == traits.newGroup;
    if ((traits.mayInheritAcl && !detail::ClearAccessAcl(fd)) ||
        (!owned && fchown(fd, attrs.uid, attrs.gid) != 0) ||
        (created != mode && fchmod(fd, mode) != 0))
        return QRIX_FAIL_SYS(QXC_ERR_CHANGE_ATTR);
    return true;
}

// `created`: the mode the file `dstFd` was made with.
bool InstallTransaction::Private::FillStagedFile(int srcFd, const struct stat &source, int dstFd,
                                                 mode_t created, const FileAttrs &attrs,
                                                 Entry &entry, ManifestEntry &listing,
                                                 const DirTraits &traits)
{
    const mode_t mode = static_cast<mode_t>(attrs.mode) & kPermissionBits & ~kSetIdBits;
    entry.setIdBits = static_cast<mode_t>(attrs.mode) & kSetIdBits;
    if (!SetCreatedAttrs(dstFd, attrs, mode, created, traits))
        return false;
    return CopyContent(srcFd, source, dstFd, attrs, listing) &&
           FinishStagedFile(dstFd, created, attrs, entry, listing);
}

// The staged file `dstFd`, filled, checked to have `attrs` but for its set-ID bits, and known to
// `entry` by the identity that Commit checks.
bool InstallTransaction::Private::FinishStagedFile(int dstFd, mode_t created,
                                                   const FileAttrs &attrs, Entry &entry,
                                                   ManifestEntry &listing)
{
    const mode_t mode = static_cast<mode_t>(attrs.mode) & kPermissionBits & ~kSetIdBits;
    struct stat staged = {};
    if (fstat(dstFd, &staged) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_STAT);
    // Made with its final mode, the file lacks what the umask took away; those bits add nothing
    // that the installed file would not give.
    if ((staged.st_mode & kPermissionBits) != mode && created == mode &&
        (fchmod(dstFd, mode) != 0 || fstat(dstFd, &staged) != 0))
        return QRIX_FAIL_SYS(QXC_ERR_CHANGE_ATTR);
    // The identity that Commit checks is taken after the last change of attributes (which changes
    // the change time). An owner or group that the filesystem chose otherwise than DirTraits
    // expects fails the file rather than install it so.
    if ((staged.st_mode & kPermissionBits) != mode || staged.st_uid != attrs.uid ||
        staged.st_gid != attrs.gid)
        return QRIX_FAIL(QXC_ERR_CHANGE_ATTR);
    entry.staged = Identity::Of(staged);
    listing.path = entry.path;
    return true;
}

// The content of `srcFd` (as `source` saw it) written to `dstFd` with the source's times, as
// "cp -p" keeps them, and listed as a file with `attrs` (its path left to the caller).
bool InstallTransaction::Private::CopyContent(int srcFd, const struct stat &source, int dstFd,
                                              const FileAttrs &attrs, ManifestEntry &listing)
{
    detail::Sha256 &sha = staging.Digest();
    std::vector<char> &buffer = staging.CopyBuffer();
    off_t copied = 0;
    if (!CopyAndHash(srcFd, source, dstFd, buffer, sha, copied))
        return QRIX_FAIL_SYS(QXC_ERR_IO);
    const timespec times[2] = {source.st_atim, source.st_mtim};
    if (futimens(dstFd, times) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_CHANGE_ATTR);
    listing.type = EntryType::File;
    listing.attrs = attrs;
    listing.mtime = WholeSeconds(source.st_mtim);
    listing.size = static_cast<unsigned long long>(copied);
    listing.sha256 = sha.FinalHex();
    return true;
}

// A new file beside its destination with the content of `srcFd`, as AddFile stages it; closed
// to others (Entry::closed) where the directory of `traits` is and the file is the effective
// user's, writable by nobody else.
bool InstallTransaction::Private::StageFile(int srcFd, const struct stat &source, int dirFd,
                                            Entry &entry, const FileAttrs &attrs,
                                            ManifestEntry &listing, const DirTraits &traits)
{
    const mode_t created = CreationMode(attrs, traits);
    UniqueFd staged;
    if (!CreateStagedFile(dirFd, created, entry, staged))
        return false;
    StagedEntryGuard guard(dirFd, entry.spare);
    if (!FillStagedFile(srcFd, source, staged.Get(), created, attrs, entry, listing, traits) ||
        !NoteFilesystem(dirFd, entry.staged.dev))
        return false;
    detail::NoteClosed(entry, traits, attrs.uid, entry.staged.mode, euid);
    guard.Release();
    return true;
}

// Records `path` as the entry of the failure just reported; returns false.
bool InstallTransaction::Private::FailAt(const std::string &path, const detail::Failure &failure)
{
    failure.Report();
    return FailAt(path);
}

bool InstallTransaction::Private::FailAt(const std::string &path)
{
    failedPath = ManifestPathOf(path);
    return false;
}

bool InstallTransaction::Private::CreateStagedLink(int dirFd, const std::string &target,
                                                   Entry &entry)
{
    const NameAttempt made = StageUnderFreshName(entry, [&](const std::string &name) {
        return AttemptOf(symlinkat(target.c_str(), dirFd, name.c_str()) == 0);
    });
    if (made != NameAttempt::Made)
        return CreationReported(made);
    struct stat staged = {};
    if (!StatEntry(dirFd, entry.spare, staged)) {
        const int error = errno;
        unlinkat(dirFd, entry.spare.c_str(), 0);
        return QRIX_FAIL_ERRNO(QXC_ERR_STAT, error);
    }
    entry.staged = Identity::Of(staged);
    return true;
}

// `text` as a new file beside its destination, owned by the effective user with mode 0644, as
// AddFile stages a copy: the database's records and index. `written`: the staged file's status
// once written, which its rename keeps.
bool InstallTransaction::Private::StageContent(int dirFd, const struct stat &dir,
                                               std::string_view text, Entry &entry,
                                               struct stat &written)
{
    const DirTraits traits = TraitsOf(dirFd, dir, euid, egid);
    const FileAttrs attrs{euid, traits.groupKnown ? traits.newGroup : egid, 0644};
    const mode_t created = CreationMode(attrs, traits);
    UniqueFd staged;
    if (!CreateStagedFile(dirFd, created, entry, staged))
        return false;
    StagedEntryGuard guard(dirFd, entry.spare);
    if (!SetCreatedAttrs(staged.Get(), attrs, 0644, created, traits))
        return false;
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t written = write(staged.Get(), text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return QRIX_FAIL_SYS(QXC_ERR_IO);
        done += static_cast<std::size_t>(written);
    }
    ManifestEntry listing;
    if (!FinishStagedFile(staged.Get(), created, attrs, entry, listing) ||
        !NoteFilesystem(dirFd, entry.staged.dev))
        return false;
    if (fstat(staged.Get(), &written) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_STAT);
    detail::NoteClosed(entry, traits, attrs.uid, entry.staged.mode, euid);
    guard.Release();
    return true;
}

bool InstallTransaction::Private::AddStagedFile(int srcFd, const struct stat &source,
                                                const std::string &relDst, const FileAttrs &attrs,
                                                bool overwrite)
{
    detail::ParentAndName parent;
    if (!ResolveDestination(RootFd(), relDst, parent) ||
        !CheckDestination(parent.dir.Get(), parent.name, overwrite))
        return FailAt(relDst);
    struct stat dir = {};
    if (fstat(parent.dir.Get(), &dir) != 0)
        return FailAt(relDst, QRIX_FAILURE_SYS(QXC_ERR_STAT));
    // Judged while the descriptor is held: only its owner can give it a default ACL meanwhile.
    const DirTraits traits = TraitsOf(parent.dir.Get(), dir, euid, egid);
    Entry entry = NewEntry(Kind::File, relDst, parent.name, overwrite);
    ReserveEntry();
    list.Reserve();
    ManifestEntry listing;
    if (!ReserveDescriptors() ||
        !StageFile(srcFd, source, parent.dir.Get(), entry, attrs, listing, traits))
        return FailAt(relDst);
    staging.Add(std::move(entry));
    list.Add(std::move(listing));
    return true;
}

} // namespace QRIX::PkgUtils
