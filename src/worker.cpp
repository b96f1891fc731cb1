// IWorker: the out-of-line destructor that anchors its virtual table, and the defaults of the
// optional operations.
#include <qrix/pkgutils/worker.h>

namespace QRIX::PkgUtils {

IWorker::~IWorker() {}

bool IWorker::IsUpdatable()
{
    return false;
}

bool IWorker::Update(const ActionInfo &action, const Json::Value &input, Json::Value &output,
                     WorkerResp &resp)
{
    OperationC(action, input, output, resp);
    return OperationA(action, input, output, resp) == 0;
}

} // namespace QRIX::PkgUtils
