// AddTree's new directories: each made under a staging name with mode 0, filled with its entries
// under their final names and final attributes, and put in place by one rename at Commit. Each
// directory gets the source's modification time once its last entry is made (deepest first), so
// that the rename leaves the tree as the source has it.
#include "tree_staging.h"

#include "acl.h"
#include "error_report.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace QRIX::PkgUtils {

bool InstallTransaction::Private::TreeStaging::StageNewTree(SourceItem &source, int dstDir,
                                                            bool replacing, const std::string &rel,
                                                            const std::string &path, int depth)
{
    UniqueFd staged;
    return MakeTreeDir(source.status, dstDir, replacing, rel, path, staged) &&
           StageInside(source.fd.Get(), staged.Get(), path, depth + 1) &&
           (detail::SetDirTime(staged.Get(), source.status.st_mtim) ||
            QRIX_FAIL_SYS(QXC_ERR_CHANGE_ATTR));
}

bool InstallTransaction::Private::TreeStaging::MakeTreeDir(const struct stat &source, int dstDir,
                                                           bool replacing, const std::string &rel,
                                                           const std::string &path,
                                                           UniqueFd &staged)
{
    t_.ReserveEntry();
    Entry entry = NewEntry(Kind::Tree, rel, rel.substr(rel.rfind('/') + 1), overwrite_);
    entry.overwrite = replacing || overwrite_;
    entry.attrs = AttrsOf(source);
    const NameAttempt made = t_.StageUnderFreshName(entry, [&](const std::string &name) {
        if (mkdirat(dstDir, name.c_str(), detail::JustMadeDirMode(t_.euid)) != 0)
            return AttemptOf(false);
        staged.Reset(detail::OpenDirNoFollow(dstDir, name.c_str()));
        if (staged)
            return NameAttempt::Made;
        // Made but not opened: removed again; one replaced by a link asks for another name.
        const bool replaced = errno == ELOOP || errno == ENOTDIR;
        detail::RemoveJustMadeDir(dstDir, name.c_str());
        return replaced ? NameAttempt::Taken : NameAttempt::Failed;
    });
    if (made == NameAttempt::Refused)
        return false;
    if (made == NameAttempt::Failed)
        return QRIX_FAIL_SYS(QXC_ERR_CREATE);
    struct stat status = {};
    // Only the directory just made, as AdoptNewDir accepts it.
    if (!staged || !detail::IsJustMadeDir(staged.Get(), status, t_.euid)) {
        detail::RemoveJustMadeDir(dstDir, entry.spare.c_str()); // keeps errno
        return QRIX_FAIL_SYS(QXC_ERR_RACE);
    }
    entry.staged = Identity::Of(status);
    t_.staging.Add(std::move(entry)); // from here on, Discard removes it
    if (!detail::ClearAcls(staged.Get()) || !t_.NoteFilesystem(dstDir, status.st_dev))
        return QRIX_FAIL_SYS(QXC_ERR_CHANGE_ATTR);
    t_.list.Add(DirListing(path, source));
    return true;
}

bool InstallTransaction::Private::TreeStaging::StageInside(int srcDir, int dstDir,
                                                           const std::string &path, int depth)
{
    const auto create = [&](const DirItem &item, SourceItem &source, const std::string &childPath,
                            const DirTraits &traits) {
        return CreateInside(source, dstDir, item.name, childPath, depth, traits);
    };
    return ForEachItem(srcDir, dstDir, path, depth, create);
}

// Inside a staged directory, which nobody else can enter, each entry is made under its final name
// with its final attributes at once.
bool InstallTransaction::Private::TreeStaging::CreateInside(SourceItem &source, int dstDir,
                                                            const std::string &name,
                                                            const std::string &path, int depth,
                                                            const DirTraits &traits)
{
    ManifestEntry listing;
    switch (source.type) {
    case EntryType::File:
        if (!CreateFileInside(source, dstDir, name, listing, traits))
            return false;
        listing.path = path;
        t_.list.Add(std::move(listing));
        return true;
    case EntryType::Symlink:
        if (symlinkat(source.target.c_str(), dstDir, name.c_str()) != 0)
            return QRIX_FAIL_SYS(QXC_ERR_CREATE);
        if (!CopyLinkAttrs(dstDir, name.c_str(), source.status))
            return QRIX_FAIL_SYS(QXC_ERR_CHANGE_ATTR);
        t_.list.Add(LinkListing(path, source.target, source.status));
        return true;
    case EntryType::Directory:
        break;
    }
    UniqueFd dir;
    return MakeDirInside(source.status, dstDir, name, path, dir) &&
           StageInside(source.fd.Get(), dir.Get(), path, depth + 1) &&
           (detail::SetDirTime(dir.Get(), source.status.st_mtim) ||
            QRIX_FAIL_SYS(QXC_ERR_CHANGE_ATTR));
}

bool InstallTransaction::Private::TreeStaging::MakeDirInside(const struct stat &source, int dstDir,
                                                             const std::string &name,
                                                             const std::string &path, UniqueFd &dir)
{
    if (mkdirat(dstDir, name.c_str(), detail::JustMadeDirMode(t_.euid)) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_CREATE);
    dir.Reset(openat(dstDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const FileAttrs attrs = AttrsOf(source);
    if (!dir)
        return QRIX_FAIL_SYS(QXC_ERR_CREATE);
    if (fchown(dir.Get(), attrs.uid, attrs.gid) != 0 || fchmod(dir.Get(), attrs.mode) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_CHANGE_ATTR);
    t_.list.Add(DirListing(path, source));
    return true;
}

bool InstallTransaction::Private::TreeStaging::CreateFileInside(SourceItem &source, int dstDir,
                                                                const std::string &name,
                                                                ManifestEntry &listing,
                                                                const DirTraits &traits)
{
    if (Leader *leader = FindLeader(source.status)) {
        if (!LinkHeldFile(leader->fd.Get(), dstDir, name.c_str()))
            return QRIX_FAIL_SYS(QXC_ERR_CREATE);
        listing = leader->listing;
        if (leader->entry != kNoEntry) // a link changes the inode's change time
            t_.RefreshStaged(leader->entry, leader->fd.Get());
        return true;
    }
    UniqueFd fd(detail::CreateEmptyFile(dstDir, name.c_str(), 0));
    if (!fd)
        return QRIX_FAIL_SYS(QXC_ERR_CREATE);
    const FileAttrs attrs = AttrsOf(source.status);
    // The whole mode, set-ID bits included: nobody can reach the staged directory before Commit
    // gives it its mode.
    if (!t_.SetCreatedAttrs(fd.Get(), attrs, attrs.mode, 0, traits))
        return false;
    if (!t_.CopyContent(source.fd.Get(), source.status, fd.Get(), attrs, listing))
        return false;
    if (source.status.st_nlink > 1)
        AddLeader(source.status, std::move(fd), listing, kNoEntry);
    return true;
}

} // namespace QRIX::PkgUtils
