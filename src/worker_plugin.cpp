#include <qrix/pkgutils/worker_plugin.h>

#include "error_report.h"
#include "string_check.h"

#include <cerrno>
#include <cstdio>
#include <dlfcn.h>
#include <sys/stat.h>

// The one log line of a refusal: the plugin's path and the reason.
#define QRIX_PLUGIN_REFUSAL "Refused worker plugin %s: %s"

namespace QRIX::PkgUtils {

namespace {

using CreateWorkerFn = decltype(&qrix_create_worker);
using DestroyWorkerFn = decltype(&qrix_destroy_worker);
using AbiVersionFn = decltype(&qrix_worker_abi_version);

constexpr const char *kCreateWorker = "qrix_create_worker";
constexpr const char *kDestroyWorker = "qrix_destroy_worker";
constexpr const char *kAbiVersion = "qrix_worker_abi_version";

bool IsAbsolutePath(const std::string &path)
{
    return !path.empty() && path.front() == '/' && !detail::HoldsNul(path);
}

// dlsym returns the address as void *; POSIX guarantees that it converts to a function pointer.
template <typename Function> Function FindEntry(void *library, const char *name)
{
    return reinterpret_cast<Function>(dlsym(library, name));
}

} // namespace

struct WorkerPlugin::Private {
    void *library = nullptr;
    IWorker *worker = nullptr;
    DestroyWorkerFn destroy = nullptr;

    Private() = default;
    Private(const Private &) = delete;
    Private &operator=(const Private &) = delete;
    // The worker's code lives in the plugin: it is destroyed while the plugin is still mapped.
    ~Private()
    {
        if (worker)
            destroy(worker);
        if (library)
            dlclose(library);
    }
};

WorkerPlugin::WorkerPlugin() = default;

WorkerPlugin::~WorkerPlugin() = default;

bool WorkerPlugin::Load(const std::string &path)
{
    Unload();
    // Allocated first, so that running out of memory leaves nothing open behind.
    auto loaded = std::make_unique<Private>();
    if (!IsAbsolutePath(path)) {
        QRIX_LOG_ERR(QRIX_PLUGIN_REFUSAL, path.c_str(), "the path is empty or not absolute");
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    }
    struct stat status = {};
    if (stat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        QRIX_LOG_ERR(QRIX_PLUGIN_REFUSAL, path.c_str(), "no such file");
        return QRIX_FAIL(QXC_ERR_NOT_FOUND);
    }
    loaded->library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!loaded->library) {
        const char *reason = dlerror();
        QRIX_LOG_ERR(QRIX_PLUGIN_REFUSAL, path.c_str(), reason ? reason : "cannot be loaded");
        return QRIX_FAIL(QXC_ERR_PLUGIN_LOAD);
    }

    const auto create = FindEntry<CreateWorkerFn>(loaded->library, kCreateWorker);
    const auto destroy = FindEntry<DestroyWorkerFn>(loaded->library, kDestroyWorker);
    const auto abiVersion = FindEntry<AbiVersionFn>(loaded->library, kAbiVersion);
    const char *missing = !create ? kCreateWorker : !destroy ? kDestroyWorker : kAbiVersion;
    if (!create || !destroy || !abiVersion) {
        char reason[96];
        std::snprintf(reason, sizeof reason, "no entry point %s", missing);
        QRIX_LOG_ERR(QRIX_PLUGIN_REFUSAL, path.c_str(), reason);
        return QRIX_FAIL(QXC_ERR_PLUGIN_ENTRY);
    }
    // Checked before anything else of the plugin runs: a worker built for another major may
    // expect another table of virtual operations or other record layouts.
    const int pluginAbi = abiVersion();
    if (pluginAbi != QRIX_PKGUTILS_ABI_VERSION) {
        char reason[96];
        std::snprintf(reason, sizeof reason, "built for ABI major %d, this library is %d",
                      pluginAbi, QRIX_PKGUTILS_ABI_VERSION);
        QRIX_LOG_ERR(QRIX_PLUGIN_REFUSAL, path.c_str(), reason);
        return QRIX_FAIL(QXC_ERR_PLUGIN_ABI);
    }
    loaded->destroy = destroy;
    loaded->worker = create();
    if (!loaded->worker) {
        QRIX_LOG_ERR(QRIX_PLUGIN_REFUSAL, path.c_str(), "qrix_create_worker made no worker");
        return QRIX_FAIL(QXC_ERR_PLUGIN_ENTRY);
    }
    d = std::move(loaded);
    return true;
}

IWorker *WorkerPlugin::GetWorker() const
{
    return d ? d->worker : nullptr;
}

void WorkerPlugin::Unload()
{
    d.reset();
}

} // namespace QRIX::PkgUtils
