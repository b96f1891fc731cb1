// A plugin as a worker author writes it: the worker, then the macro. Its worker reports its own
// destruction to the test executable, when that defines qrixtest_PluginEvent. With
// PLUGIN_CONSTRUCTOR_THROWS its constructor runs out of memory. With PLUGIN_MARKS_LOAD it creates
// the file named by QRIXTEST_PLUGIN_MARKER as soon as it is mapped, before any entry point is
// looked up: the mark that code of the file ran.
#include <qrix/pkgutils/worker_plugin.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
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

#ifdef PLUGIN_MARKS_LOAD
__attribute__((constructor)) void MarkLoad()
{
    if (const char *marker = std::getenv("QRIXTEST_PLUGIN_MARKER")) {
        const int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            close(fd);
    }
}
#endif

} // namespace

QRIX_WORKER_PLUGIN(GoodWorker)
