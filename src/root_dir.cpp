#include <qrix/pkgutils/root_dir.h>

#include "error_report.h"
#include "root_dir_private.h"

namespace QRIX::PkgUtils {

RootDir::RootDir() = default;
RootDir::RootDir(const RootDir &other) = default;
RootDir &RootDir::operator=(const RootDir &other) = default;
RootDir::~RootDir() = default;

bool RootDir::Open(const std::string &)
{
    return QRIX_FAIL(QXC_ERR_INVALID_ARG);
}

bool RootDir::IsOpen() const
{
    return d && d->fd.IsValid();
}

std::string RootDir::GetRootDir() const
{
    return d ? d->path : std::string();
}

bool RootDir::MakeDirs(const std::string &, const FileAttrs &)
{
    return QRIX_FAIL(QXC_ERR_INVALID_ARG);
}

} // namespace QRIX::PkgUtils
