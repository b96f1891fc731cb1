// A plugin as a worker author writes it: the worker, then the macro. Its worker reports its own
// destruction to the test executable, when that defines qrixtest_PluginEvent. With
// PLUGIN_CONSTRUCTOR_THROWS its constructor runs out of memory.
#include <qrix/pkgutils/worker_plugin.h>

#include <dlfcn.h>

#include <new>

namespace {

using QRIX::PkgUtils::ActionInfo;
using QRIX::PkgUtils::WorkerResp;

void Report(const char *event)
{
    using EventFn = void (*)(const char *);
    if (const auto record = reinterpret_cast<EventFn>(dlsym(RTLD_DEFAULT, "qrixtest_PluginEvent")))
        record(event);
}

class GoodWorker : public QRIX::PkgUtils::IWorker {
public:
    GoodWorker()
    {
#ifdef PLUGIN_CONSTRUCTOR_THROWS
        throw std::bad_alloc();
#endif
        Report("worker made");
    }
    ~GoodWorker() override
    {
        Report("worker destroyed");
    }
    GoodWorker(const GoodWorker &) = delete;
    GoodWorker &operator=(const GoodWorker &) = delete;

    int OperationA(const ActionInfo &, const Json::Value &, Json::Value &output,
                   WorkerResp &resp) override
    {
        output["ran"] = "OperationA";
        return resp.SetEnv("PLUGIN", "good", true) ? 0 : 1;
    }
    int OperationB(const ActionInfo &, const Json::Value &, Json::Value &, WorkerResp &) override
    {
        return 0;
    }
    int OperationC(const ActionInfo &, const Json::Value &, Json::Value &, WorkerResp &) override
    {
        return 0;
    }
};

} // namespace

QRIX_WORKER_PLUGIN(GoodWorker)
