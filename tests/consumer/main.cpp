// A consumer of the installed package: every public header, a call into each library.
#include <qrix/pkgutils/action_info.h>
#include <qrix/pkgutils/err_msg.h>
#include <qrix/pkgutils/error.h>
#include <qrix/pkgutils/file_op.h>
#include <qrix/pkgutils/file_path.h>
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/manifest.h>
#include <qrix/pkgutils/package_archive.h>
#include <qrix/pkgutils/package_db.h>
#include <qrix/pkgutils/root_dir.h>
#include <qrix/pkgutils/worker.h>
#include <qrix/pkgutils/worker_plugin.h>
#include <qrix/pkgutils/worker_resp.h>
#include <qrix/platform/core.h>
#include <qrix/platform/process_runner.h>

#include <cstdio>

// Runs one small check after another against the libraries and stops at the first that goes wrong,
// with an exit status of its own for each check, so the number alone tells which one failed. The
// statuses don't follow the order of the checks: 4 comes after 8. Status 0 means that all passed.
int main()
{
    if (!QRIX::PkgUtils::ErrMsg::IsValidI18N("consumer:ok"))
        return 1;
    // The error code is read only once the call has returned false; a true result ends in status 2
    // by itself.
    if (QRIX::PkgUtils::ErrMsg::IsValidI18N("bad") || QXCErrGet() != QXC_ERR_BAD_I18N_KEY)
        return 2;
    QRIX::PkgUtils::ActionInfo action;
    if (!action.SetActionType(QRIX::PkgUtils::ActionInfo::ActionInstall))
        return 3;
    QRIX::PkgUtils::WorkerPlugin plugin;
    if (plugin.Load("relative/libworker.so") || QXCErrGet() != QXC_ERR_INVALID_ARG)
        return 5;
    QRIX::PkgUtils::RootDir root;
    QRIX::PkgUtils::InstallTransaction transaction(root);
    // `root` was never opened, so the refusal must come with no system call behind it: errno 0
    // beside the code.
    if (transaction.AddDirs("etc", {}) || QXCErrGet() != QXC_ERR_INVALID_ARG ||
        QRIX::PkgUtils::GetLastErrno() != 0)
        return 6;
    QRIX::PkgUtils::Manifest manifest;
    if (manifest.GetSize() != 0 || manifest.ToJson()["version"].asInt() != 1)
        return 7;
    QRIX::PkgUtils::PackageDb db;
    if (db.Open(root, "var/lib/db") || QXCErrGet() != QXC_ERR_INVALID_ARG || db.IsOpen())
        return 8;
    QRIXUtils::ProcessRunner runner;
    runner.addEnv("A", "1");
    if (runner.env().size() != 1)
        return 4;
    // The text belongs to a temporary JSON value that lives until the end of this statement, so it
    // must be printed here and the pointer not kept.
    std::puts(QRIX::PkgUtils::ErrMsg("consumer ran").ToJsonObj()["message"].asCString());
    return 0;
}
