// RootDir: an open directory that paths are resolved in as if it were "/", and MakeDirs below it.
#include <qrix/pkgutils/root_dir.h>

#include "error_report.h"
#include "in_root.h"
#include "root_dir_private.h"
#include "string_check.h"

#include <cerrno>
#include <fcntl.h>

namespace QRIX::PkgUtils {

namespace {

bool IsAbsolutePath(const std::string &path)
{
    return !path.empty() && path[0] == '/' && !detail::HoldsNul(path);
}

int OpenErrorCode(int error)
{
    switch (error) {
    case ENOENT:
        return QXC_ERR_NO_TOP_DIR;
    case ENOTDIR:
        return QXC_ERR_NOT_DIR;
    // Every other errno, such as EACCES or ELOOP, ends up as QXC_ERR_BAD_PATH.
    default:
        return QXC_ERR_BAD_PATH;
    }
}

} // namespace

RootDir::RootDir() = default;
RootDir::RootDir(const RootDir &other) = default;
RootDir &RootDir::operator=(const RootDir &other) = default;
RootDir::~RootDir() = default;

bool RootDir::Open(const std::string &rootDir)
{
    if (!IsAbsolutePath(rootDir))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    detail::UniqueFd fd(open(rootDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return QRIX_FAIL_ERRNO(OpenErrorCode(errno), errno);
    // A new record: copies made before keep the directory they share.
    auto record = std::make_shared<Private>();
    record->path = rootDir;
    record->fd = std::move(fd);
    d = std::move(record);
    return true;
}

bool RootDir::IsOpen() const
{
    return d && d->fd.IsValid();
}

std::string RootDir::GetRootDir() const
{
    return d ? d->path : std::string();
}

bool RootDir::MakeDirs(const std::string &relDir, const FileAttrs &attrs)
{
    if (!IsOpen())
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    std::vector<detail::MadeDir> made;
    if (detail::MakeDirsInRoot(d->fd.Get(), relDir, attrs, &made))
        return true;
    detail::RemoveMadeDirs(d->fd.Get(), made); // a refused owner leaves no directory behind
    return QRIX_PASS();                        // the same code, reported by this module
}

} // namespace QRIX::PkgUtils
