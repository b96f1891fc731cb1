// Entry points written by hand, as a plugin of another build would have them: PLUGIN_ABI is the
// major it reports, PLUGIN_NO_VERSION leaves out qrix_worker_abi_version. It never makes a
// worker, and reports each call to the test executable: a plugin refused for its ABI must never
// get that far.
#include <qrix/pkgutils/worker_plugin.h>

#include <dlfcn.h>

namespace {

void Report(const char *event)
{
    using EventFn = void (*)(const char *);
    if (const auto record = reinterpret_cast<EventFn>(dlsym(RTLD_DEFAULT, "qrixtest_PluginEvent")))
        record(event);
}

} // namespace

QRIX_WORKER_PLUGIN_ENTRY QRIX::PkgUtils::IWorker *qrix_create_worker()
{
    Report("create called");
    return nullptr;
}

QRIX_WORKER_PLUGIN_ENTRY void qrix_destroy_worker(QRIX::PkgUtils::IWorker *)
{
    Report("destroy called");
}

#ifndef PLUGIN_NO_VERSION
QRIX_WORKER_PLUGIN_ENTRY int qrix_worker_abi_version()
{
    return PLUGIN_ABI;
}
#endif
