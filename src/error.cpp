// The errno of the calling thread's last reported failure, kept per thread beside the platform's
// error state, as errno itself is.
#include <qrix/pkgutils/error.h>

#include "error_report.h"

namespace QRIX::PkgUtils {

namespace {

thread_local int lastErrno = 0;

} // namespace

int GetLastErrno()
{
    return lastErrno;
}

namespace detail {

void RecordErrno(int error)
{
    lastErrno = error;
}

} // namespace detail

} // namespace QRIX::PkgUtils
