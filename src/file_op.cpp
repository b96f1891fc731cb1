// InstallConfigFile and InstallExecutable: one file copied by the copy program into a staging
// directory of root's alone beside the destination, given its owner and mode, and renamed into
// place, so that nobody else opens the new file before it is finished.
#include <qrix/pkgutils/file_op.h>

#include "acl.h"
#include "error_report.h"
#include "inode_guard.h"
#include "staging.h"
#include "string_check.h"
#include "unique_fd.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace QRIX::PkgUtils {

namespace {

using detail::HoldsNul;
using detail::Identity;
using detail::kPermissionBits;
using detail::StagingDir;
using detail::UniqueFd;

constexpr const char *kCopyProgram = "/bin/cp";
// The copy program as named, in a session of its own, with the fixed environment and default
// signals, no input and nothing on standard output; its complaints still reach standard error.
constexpr int kCopyExecFlags = QXC_EXEC_NO_SEARCH | QXC_EXEC_NEW_SESSION | QXC_EXEC_CLEAN_ENV |
                               QXC_EXEC_RESET_SIGNALS | QXC_EXEC_STDOUT_NULL | QXC_EXEC_STDIN_NULL;
constexpr mode_t kExecuteForAll = 0111;

bool IsUsablePath(const std::string &path)
{
    return !path.empty() && !HoldsNul(path);
}

// A FIFO would block the copy program for ever, a device would feed it without end. Checked by
// stat before the source is opened, so that what is found there is never opened.
bool IsNonRegular(const struct stat &source)
{
    return !S_ISREG(source.st_mode);
}

// What the destination check found under the destination's name, for the rename into place.
struct FoundDestination {
    // Replace: overwrite is allowed, whatever stands there then is replaced. Nothing: no entry,
    // and none may be there at the rename. LinkToNothing: a link that leads nowhere, which counts
    // as absent and is replaced only if it is still that link.
    enum class Kind { Replace, Nothing, LinkToNothing } kind = Kind::Replace;
    Identity link; // LinkToNothing: the link as found
};

// access and stat follow links: a dangling link counts as absent, a link to a directory as a
// directory.
bool CheckDestination(const std::string &dst, bool overwrite, FoundDestination &found)
{
    const bool exists = access(dst.c_str(), F_OK) == 0;
    if (exists && !overwrite)
        return QRIX_FAIL(QXC_ERR_EXISTS);
    if (exists) {
        struct stat status = {};
        if (stat(dst.c_str(), &status) != 0)
            return QRIX_FAIL(QXC_ERR_STAT);
        if (S_ISDIR(status.st_mode))
            return QRIX_FAIL(QXC_ERR_IS_DIR);
        if (!S_ISREG(status.st_mode))
            return QRIX_FAIL(QXC_ERR_BAD_PATH);
    }
    found = FoundDestination{};
    if (overwrite)
        return true;
    struct stat link = {};
    if (lstat(dst.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        found = FoundDestination{FoundDestination::Kind::LinkToNothing, Identity::Of(link)};
    } else {
        found.kind = FoundDestination::Kind::Nothing;
    }
    return true;
}

// The destination split at its last '/': `head` is everything up to and including it (empty for
// a bare name), `name` the last component.
struct DestinationParts {
    std::string head;
    std::string name;

    std::string Directory() const { return head.empty() ? "." : head; }
};

bool SplitDestination(const std::string &dst, DestinationParts &parts)
{
    const size_t slash = dst.rfind('/');
    parts.head = slash == std::string::npos ? std::string() : dst.substr(0, slash + 1);
    parts.name = slash == std::string::npos ? dst : dst.substr(slash + 1);
    return !parts.name.empty() && parts.name != "." && parts.name != "..";
}

// This process's number as the mounted /proc counts it, which differs from getpid() in a PID
// namespace below that of the /proc mount; empty when /proc does not know this process.
std::string OwnProcNumber()
{
    char link[32] = {};
    const ssize_t length = readlink("/proc/self", link, sizeof link - 1);
    return length > 0 ? std::string(link, static_cast<size_t>(length)) : std::string();
}

// The name under which the copy program reaches what `fd` refers to. Preferably this process's
// descriptor in /proc, which resolves to that very file or directory whatever has been renamed or
// put under its name since, so that no swap of an entry on the way can redirect the copy; it is
// used only once stat through it has found the descriptor's inode. Without a usable /proc,
// `path`, which a user who can write a directory on it can redirect.
std::string CopyOperand(int fd, const std::string &procNumber, const std::string &path)
{
    struct stat held = {};
    if (!procNumber.empty() && fstat(fd, &held) == 0) {
        std::string byDescriptor = "/proc/" + procNumber + "/fd/" + std::to_string(fd);
        struct stat reached = {};
        if (stat(byDescriptor.c_str(), &reached) == 0 &&
            Identity::Of(reached).IsSameInode(Identity::Of(held)))
            return byDescriptor;
    }
    return path;
}

// The source, opened once before anything else is done: the copy program reads the file behind
// this descriptor, whatever is put under the source's name later. O_NONBLOCK keeps a FIFO or a
// lease from blocking the open, O_NOCTTY keeps a terminal from becoming the controlling one.
class SourceFile {
public:
    explicit SourceFile(const std::string &path)
        : path_(path), fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)),
          openErrno_(errno)
    {
    }

    // True when the descriptor is of anything but a regular file: something put under the name
    // after the look by stat. A source that could not be opened is not judged here.
    bool IsNonRegular() const
    {
        struct stat status = {};
        return fd_ && (fstat(fd_.Get(), &status) != 0 || !S_ISREG(status.st_mode));
    }

    bool IsOpen() const { return fd_.IsValid(); }
    int Fd() const { return fd_.Get(); }
    int OpenErrno() const { return openErrno_; }
    const std::string &Path() const { return path_; }

private:
    const std::string &path_;
    const UniqueFd fd_;
    const int openErrno_;
};

// The entry that the copy program left in the staging directory. Only root can write there, so
// what is opened is the copy itself or whatever the copy program made instead; O_NOFOLLOW refuses
// a link and O_NONBLOCK keeps a FIFO from blocking.
class StagedFile {
public:
    StagedFile(int dirFd, const std::string &name)
        : fd_(openat(dirFd, name.c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)),
          openErrno_(errno)
    {
    }

    // True when the entry is a regular file with a single link, with its permission bits in
    // `permissions`; otherwise false with errno saying why, for the caller's log line.
    bool IsSoleRegularFile(mode_t &permissions) const
    {
        if (!fd_) {
            errno = openErrno_;
            return false;
        }
        struct stat status = {};
        if (fstat(fd_.Get(), &status) != 0)
            return false;
        if (!S_ISREG(status.st_mode))
            return FailWith(EINVAL);
        if (status.st_nlink != 1)
            return FailWith(EMLINK);
        permissions = status.st_mode & kPermissionBits;
        return true;
    }

    bool ChangeOwnerToRoot() const { return fchown(fd_.Get(), 0, 0) == 0; }

    // The access ACL that "-p" copied from the source goes, so that the mode is all there is.
    bool ChangeModeExactly(mode_t mode) const
    {
        return fchmod(fd_.Get(), mode) == 0 && detail::ClearAcls(fd_.Get());
    }

private:
    static bool FailWith(int error)
    {
        errno = error;
        return false;
    }

    const UniqueFd fd_;
    const int openErrno_;
};

// What the installed file gets: owner 0:0 and exactly `mode` (a configuration file), or the
// copy's own permission bits plus execute for all and the copy's owner (an executable).
struct FinalAttributes {
    bool rootOwner;
    mode_t mode;
};

const char *AttributeCall(const FinalAttributes &attributes)
{
    return attributes.rootOwner ? "chown" : "chmod";
}

bool SetFinalAttributes(const StagedFile &staged, const FinalAttributes &attributes,
                        const std::string &dst)
{
    // The owner before the mode: a change of owner clears the set-user-ID and set-group-ID bits.
    mode_t copied = 0;
    if (!staged.IsSoleRegularFile(copied) ||
        (attributes.rootOwner && !staged.ChangeOwnerToRoot())) {
        QRIX_LOG_ERRNO("%s(%s) failed", AttributeCall(attributes), dst.c_str());
        return QRIX_FAIL(QXC_ERR_CHANGE_ATTR);
    }
    const mode_t mode = attributes.rootOwner ? attributes.mode : (copied | kExecuteForAll);
    if (!staged.ChangeModeExactly(mode)) {
        QRIX_LOG_ERRNO("chmod(%s) failed", dst.c_str());
        return QRIX_FAIL(QXC_ERR_CHANGE_ATTR);
    }
    return true;
}

bool MoveToFreeName(const StagingDir &staging, const std::string &name)
{
    if (staging.MoveToFreeName(name))
        return true;
    return QRIX_FAIL(errno == EEXIST ? QXC_ERR_EXISTS : QXC_ERR_REPLACE);
}

// One exchange puts the copy in place and the link into the staging directory, where it is
// checked: an entry that took the link's place since the destination check gets its name back.
bool ReplaceLinkToNothing(const StagingDir &staging, const std::string &name,
                          const FoundDestination &link)
{
    if (!staging.ExchangeWith(name)) {
        if (errno == ENOENT) // the link has gone: the name is free, or someone else's by now
            return MoveToFreeName(staging, name);
        if ((errno == EINVAL || errno == ENOSYS) && staging.MoveTo(name))
            return true; // a filesystem without exchange: the link is replaced unchecked
        return QRIX_FAIL(QXC_ERR_REPLACE);
    }
    if (staging.HoldsLink(link.link))
        return true;
    if (!staging.ExchangeWith(name))
        return QRIX_FAIL(QXC_ERR_REPLACE);
    return QRIX_FAIL(QXC_ERR_EXISTS);
}

// The rename into place. Without overwrite, the name must still be as the destination check
// found it: free, or the link that leads nowhere; otherwise 0x0800 and nothing there is touched.
bool PutInPlace(const StagingDir &staging, const std::string &name, const FoundDestination &found)
{
    switch (found.kind) {
    case FoundDestination::Kind::Nothing:
        return MoveToFreeName(staging, name);
    case FoundDestination::Kind::LinkToNothing:
        return ReplaceLinkToNothing(staging, name, found);
    case FoundDestination::Kind::Replace:
        break;
    }
    if (!staging.MoveTo(name))
        return QRIX_FAIL(QXC_ERR_REPLACE);
    return true;
}

// Runs the copy program from the source's descriptor into the staging directory. A source that
// could not be opened fails here, once the destination has been checked, as the copy program
// would have failed on it.
bool CopyIntoStaging(const SourceFile &source, const StagingDir &staging,
                     const DestinationParts &parts)
{
    if (!source.IsOpen()) {
        errno = source.OpenErrno();
        QRIX_LOG_ERRNO("open(%s) failed", source.Path().c_str());
        return QRIX_FAIL(QXC_ERR_COPY);
    }
    const std::string procNumber = OwnProcNumber();
    const std::string from = CopyOperand(source.Fd(), procNumber, source.Path());
    const std::string staged =
        CopyOperand(staging.Fd(), procNumber, parts.head + staging.Name()) + "/" + parts.name;
    // "--" ends the options, so that a path beginning with "-" stays an operand.
    if (QXCExecl(kCopyProgram, kCopyExecFlags, "-p", "--remove-destination", "--", from.c_str(),
                 staged.c_str(), static_cast<char *>(nullptr)) != 0)
        return QRIX_FAIL(QXC_ERR_COPY);
    return true;
}

// The destination check, then the copy into a staging directory beside the destination, owner
// and mode set there, and one rename into place.
bool CopyFile(const SourceFile &source, const std::string &dst, bool overwrite,
              const FinalAttributes &attributes)
{
    FoundDestination found;
    if (!CheckDestination(dst, overwrite, found))
        return false;
    DestinationParts parts;
    if (!SplitDestination(dst, parts))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    const UniqueFd dirFd(open(parts.Directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd)
        return QRIX_FAIL(QXC_ERR_CREATE);
    StagingDir staging(dirFd.Get(), parts.name);
    if (!staging.Create())
        return QRIX_FAIL(QXC_ERR_CREATE);
    return CopyIntoStaging(source, staging, parts) &&
           SetFinalAttributes(StagedFile(staging.Fd(), parts.name), attributes, dst) &&
           PutInPlace(staging, parts.name, found);
}

} // namespace

bool InstallConfigFile(const std::string &src, const std::string &dst, unsigned int mode,
                       bool overwrite)
{
    if (!IsUsablePath(src) || !IsUsablePath(dst))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    // A source that cannot be examined fails at the copy, after the destination checks.
    struct stat status = {};
    if (stat(src.c_str(), &status) == 0 && IsNonRegular(status))
        return QRIX_FAIL(QXC_ERR_BAD_PATH);
    const SourceFile source(src);
    if (source.IsNonRegular())
        return QRIX_FAIL(QXC_ERR_BAD_PATH);
    return CopyFile(source, dst, overwrite, FinalAttributes{true, static_cast<mode_t>(mode)});
}

bool InstallExecutable(const std::string &src, const std::string &dst, bool overwrite)
{
    if (!IsUsablePath(src) || !IsUsablePath(dst))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);

    struct stat status = {};
    if (stat(src.c_str(), &status) != 0) {
        const int statErrno = errno; // the log call may change errno after expanding %m
        QRIX_LOG_ERRNO("stat(%s) failed", src.c_str());
        return QRIX_FAIL(statErrno == ENOENT ? QXC_ERR_NOT_FOUND : QXC_ERR_STAT);
    }
    if (IsNonRegular(status))
        return QRIX_FAIL(QXC_ERR_BAD_PATH);
    const SourceFile source(src);
    if (source.IsNonRegular())
        return QRIX_FAIL(QXC_ERR_BAD_PATH);
    // The mode comes from the copy, never from this stat: the source may change in between.
    return CopyFile(source, dst, overwrite, FinalAttributes{false, 0});
}

} // namespace QRIX::PkgUtils
