// Calls of the variadic entry points, compiled by check_sentinel.cmake with warnings as errors:
// as they stand every list ends with its null pointer and the source compiles; each MISSING_*
// macro leaves the null pointer out of one call, which must then fail with the sentinel warning.
#include <qrix/pkgutils/worker_resp.h>

#include <qrix/platform/core.h>

#include <cstddef>

bool RecordFailures(QRIX::PkgUtils::WorkerResp &resp)
{
    bool ok = resp.SetI18NErrMsg("app:oops", nullptr);
    ok &= resp.SetI18NErrMsg("app:disk_full", "/var", nullptr);
    ok &= resp.SetI18NErrMsg("app:copy", "/a", "/b", static_cast<const char *>(nullptr));
    ok &= resp.SetI18NErrMsgWithDefault("app:oops", "Oops", nullptr);
    ok &= resp.SetI18NErrMsgWithDefault("app:disk_full", "Disk full", "/var", nullptr);
#ifdef MISSING_IN_SET_I18N
    ok &= resp.SetI18NErrMsg("app:disk_full", "/var");
#endif
#ifdef MISSING_AFTER_SEVERAL
    ok &= resp.SetI18NErrMsg("app:copy", "/a", "/b");
#endif
#ifdef MISSING_IN_WITH_DEFAULT
    ok &= resp.SetI18NErrMsgWithDefault("app:disk_full", "Disk full", "/var", "/home");
#endif
    return ok;
}

int RunCopy()
{
    int status = QXCExecl("/bin/true", 0xBB, static_cast<char *>(nullptr));
    status |= QXCExecl("/bin/cp", 0xBB, "-p", "a", "b", static_cast<char *>(nullptr));
#ifdef MISSING_IN_EXECL
    status |= QXCExecl("/bin/cp", 0xBB, "-p", "a", "b");
#endif
    return status;
}
