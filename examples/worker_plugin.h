// How a package manager finds the worker in a plugin: two C functions, one that makes the worker
// and one that destroys it, so that the worker is freed by the code that allocated it.
#ifndef QRIX_EXAMPLES_WORKER_PLUGIN_H
#define QRIX_EXAMPLES_WORKER_PLUGIN_H

#include <qrix/pkgutils/worker.h>

#define QRIX_WORKER_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

/// A new worker, or null when memory runs out. Give it back with qrix_destroy_worker.
QRIX_WORKER_PLUGIN_EXPORT QRIX::PkgUtils::IWorker *qrix_create_worker();
/// Destroys a worker made by qrix_create_worker; null does nothing.
QRIX_WORKER_PLUGIN_EXPORT void qrix_destroy_worker(QRIX::PkgUtils::IWorker *worker);

namespace qrix_examples {

using CreateWorkerFn = decltype(&qrix_create_worker);
using DestroyWorkerFn = decltype(&qrix_destroy_worker);

inline constexpr char kCreateWorkerSymbol[] = "qrix_create_worker";
inline constexpr char kDestroyWorkerSymbol[] = "qrix_destroy_worker";

} // namespace qrix_examples

#endif
