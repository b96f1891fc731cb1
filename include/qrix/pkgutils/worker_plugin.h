/// \file
/// Worker plugins: a worker built as a shared object of its own, with three C entry points that the
/// package manager looks up, checks and calls (QRIX_WORKER_PLUGIN), and the loader that does so
/// (WorkerPlugin).
#ifndef QRIX_PKGUTILS_WORKER_PLUGIN_H
#define QRIX_PKGUTILS_WORKER_PLUGIN_H

#include <qrix/pkgutils/export.h>
#include <qrix/pkgutils/worker.h>

#include <memory>
#include <string>
#include <type_traits>

/// The ABI major of this library: the major of its SONAME (libqrixpkgutils.so.1). A plugin
/// reports the value it was built with, and WorkerPlugin::Load refuses a plugin whose value
/// differs from the library's, before the plugin's worker is made or called.
#define QRIX_PKGUTILS_ABI_VERSION 1

/// Marks the plugin's entry points: C linkage and default visibility, so that they stay visible
/// when the plugin is built with hidden visibility.
#define QRIX_WORKER_PLUGIN_ENTRY extern "C" __attribute__((visibility("default")))

/// Defines the three entry points of a plugin whose worker is `WorkerClass`, an IWorker with a
/// default constructor. Use it once, in one source file of the plugin, after the class:
/// `QRIX_WORKER_PLUGIN(MyWorker)`. The worker is made and destroyed by the plugin's own code, so
/// that it is freed by the allocator that made it.
#define QRIX_WORKER_PLUGIN(WorkerClass)                                                            \
    QRIX_WORKER_PLUGIN_ENTRY ::QRIX::PkgUtils::IWorker *qrix_create_worker()                       \
    {                                                                                              \
        return ::QRIX::PkgUtils::detail::MakeWorker<WorkerClass>();                                \
    }                                                                                              \
    QRIX_WORKER_PLUGIN_ENTRY void qrix_destroy_worker(::QRIX::PkgUtils::IWorker *worker)           \
    {                                                                                              \
        delete worker;                                                                             \
    }                                                                                              \
    QRIX_WORKER_PLUGIN_ENTRY int qrix_worker_abi_version()                                         \
    {                                                                                              \
        return QRIX_PKGUTILS_ABI_VERSION;                                                          \
    }

namespace QRIX::PkgUtils::detail {

// The body of a plugin's qrix_create_worker: no exception crosses the C entry point.
template <typename Worker> IWorker *MakeWorker() noexcept
{
    static_assert(std::is_base_of<IWorker, Worker>::value,
                  "QRIX_WORKER_PLUGIN needs a class derived from QRIX::PkgUtils::IWorker");
    static_assert(std::is_default_constructible<Worker>::value,
                  "QRIX_WORKER_PLUGIN needs a worker class with a default constructor");
    try {
        return new Worker;
    } catch (...) {
        return nullptr;
    }
}

} // namespace QRIX::PkgUtils::detail

/// A new worker of the plugin; null when it cannot be made (memory ran out, or its constructor
/// threw). Give it back with qrix_destroy_worker.
QRIX_WORKER_PLUGIN_ENTRY QRIX::PkgUtils::IWorker *qrix_create_worker();

/// Destroys a worker made by qrix_create_worker of the same plugin; null does nothing.
QRIX_WORKER_PLUGIN_ENTRY void qrix_destroy_worker(QRIX::PkgUtils::IWorker *worker);

/// The ABI major (QRIX_PKGUTILS_ABI_VERSION) that the plugin was built with.
QRIX_WORKER_PLUGIN_ENTRY int qrix_worker_abi_version();

namespace QRIX::PkgUtils {

/// The package manager's side: one loaded plugin and the worker it made. The worker lives until
/// Unload, a new Load or the end of this object, and is destroyed by the plugin before the plugin
/// is closed.
/// Thread safety: not guarded; Load, Unload and the calls of the worker it made are serialised by
/// the caller.
class QRIX_PKGUTILS_API WorkerPlugin {
public:
    /// Nothing loaded.
    WorkerPlugin();
    /// Unload().
    ~WorkerPlugin();
    WorkerPlugin(const WorkerPlugin &) = delete;
    WorkerPlugin &operator=(const WorkerPlugin &) = delete;

    /// Unloads what is loaded, checks the plugin at `path` (absolute) before anything of it runs,
    /// loads the very file it checked (by its descriptor, /proc/self/fd/N, so that a file put at
    /// `path` later is not the one loaded) with RTLD_NOW | RTLD_LOCAL, checks its three entry
    /// points and its ABI major, and makes its worker. Trusted is a regular file (not a link)
    /// owned by root or the effective user and not writable by its group or others, below
    /// directories from "/" down (links on the way followed) of such an owner that neither group
    /// nor others can write, unless sticky; a link in a directory that others can write must be
    /// of such an owner too. Returns true when GetWorker() gives the worker. On false nothing is
    /// loaded and one system-log line (syslog, LOG_ERR: `journalctl -t <program>`) names the file
    /// and the reason. Sets QXC_ERR_INVALID_ARG (0x0D00) for an empty or relative path or one
    /// holding a NUL byte, QXC_ERR_NOT_FOUND (0x0700) when the file or a directory on its way does
    /// not exist, QXC_ERR_PLUGIN_TRUST (0x5300) when a trust check fails, QXC_ERR_PLUGIN_LOAD
    /// (0x5000) when it cannot be loaded (no shared object, an unresolved
    /// symbol, too many links, /proc not mounted), QXC_ERR_PLUGIN_ENTRY (0x5100) when an entry
    /// point is missing or no worker was made, QXC_ERR_PLUGIN_ABI (0x5200) when it was built for
    /// another ABI major. Throws std::bad_alloc when memory runs out, with nothing loaded.
    bool Load(const std::string &path);

    /// The worker that Load made; null when nothing is loaded.
    IWorker *GetWorker() const;

    /// Destroys the worker through the plugin, then closes the plugin. Nothing loaded does
    /// nothing.
    void Unload();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace QRIX::PkgUtils

#endif // QRIX_PKGUTILS_WORKER_PLUGIN_H
