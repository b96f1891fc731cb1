/// \file
/// The worker interface: what the package manager calls during a package action. Workers are
/// built separately and rely on the order of the virtual operations below: never reorder them.
#ifndef QRIX_PKGUTILS_WORKER_H
#define QRIX_PKGUTILS_WORKER_H

#include <qrix/pkgutils/action_info.h>
#include <qrix/pkgutils/export.h>
#include <qrix/pkgutils/worker_resp.h>

#include <json/json.h>

namespace QRIX::PkgUtils {

/// The interface every worker implements: three operations and an update, each called with the
/// action's description, the worker's JSON input, a JSON output value and the response the
/// worker fills. A worker is built as a plugin (QRIX_WORKER_PLUGIN in
/// `<qrix/pkgutils/worker_plugin.h>`) and loaded by the package manager with WorkerPlugin.
/// Thread safety: the library takes no lock around a worker's operations; a worker whose state
/// is shared between threads guards it itself.
class QRIX_PKGUTILS_API IWorker {
public:
    /// Pure, with an empty body: deleting a worker through IWorker * destroys the whole worker.
    virtual ~IWorker() = 0;

    /// The worker's main operation; status 0 means success.
    virtual int OperationA(const ActionInfo &action, const Json::Value &input, Json::Value &output,
                           WorkerResp &resp) = 0;
    /// Never called by the library.
    virtual int OperationB(const ActionInfo &action, const Json::Value &input, Json::Value &output,
                           WorkerResp &resp) = 0;
    /// Run by the default Update before OperationA; its status is ignored there.
    virtual int OperationC(const ActionInfo &action, const Json::Value &input, Json::Value &output,
                           WorkerResp &resp) = 0;

    /// False unless a worker says otherwise.
    virtual bool IsUpdatable();

    /// Calls OperationC, then OperationA, with these very arguments; returns true exactly when
    /// OperationA returned 0. Catches nothing and sets no error state.
    virtual bool Update(const ActionInfo &action, const Json::Value &input, Json::Value &output,
                        WorkerResp &resp);

protected:
    /// For derived workers only.
    IWorker() = default;
};

} // namespace QRIX::PkgUtils

#endif // QRIX_PKGUTILS_WORKER_H
