// WorkerPlugin: a worker's shared object loaded only once nobody but root or the effective user
// could have written it or a directory on its way, through the descriptor that was checked.
#include <qrix/pkgutils/worker_plugin.h>

#include "error_report.h"
#include "in_root.h"
#include "string_check.h"
#include "unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <link.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

// The one log line of a refusal: the plugin's path and the reason.
#define QRIX_PLUGIN_REFUSAL "Refused worker plugin %s: %s"

namespace QRIX::PkgUtils {

namespace {

using detail::UniqueFd;

using CreateWorkerFn = decltype(&qrix_create_worker);
using DestroyWorkerFn = decltype(&qrix_destroy_worker);
using AbiVersionFn = decltype(&qrix_worker_abi_version);

constexpr const char *kCreateWorker = "qrix_create_worker";
constexpr const char *kDestroyWorker = "qrix_destroy_worker";
constexpr const char *kAbiVersion = "qrix_worker_abi_version";

// Descriptor numbers tried for a /proc name that no loaded object answers to.
constexpr int kMaxNameAttempts = 64;

// Why a plugin was refused before it was loaded: the code to set and the log line's reason.
struct Refusal {
    int code = QXC_ERR_NONE;
    std::string reason;
};

bool Refuse(Refusal &refusal, int code, std::string reason)
{
    refusal.code = code;
    refusal.reason = std::move(reason);
    return false;
}

// A lookup that failed for a reason of the file system, not of trust: the codes that Load has
// always set for it.
bool RefuseLookup(Refusal &refusal, int error, const std::string &what)
{
    if (error == ENOENT || error == ENOTDIR)
        return Refuse(refusal, QXC_ERR_NOT_FOUND, "no such file");
    return Refuse(refusal, QXC_ERR_PLUGIN_LOAD, what + ": " + std::strerror(error));
}

bool IsAbsolutePath(const std::string &path)
{
    return !path.empty() && path.front() == '/' && !detail::HoldsNul(path);
}

std::string UntrustedOwner(const struct stat &status)
{
    return "owned by uid " + std::to_string(status.st_uid) +
           ", neither root nor the effective user";
}

// The trust rule of a plugin's way: every directory from "/" on, owned by root or the effective
// user and writable by neither its group nor others unless sticky (the sticky bit lets nobody but
// an entry's owner rename or remove it); a link followed in a directory that others can write
// owned by root or the effective user; the file itself never followed.
detail::LookupPolicy PluginPolicy()
{
    detail::LookupPolicy policy;
    policy.judgeTransitions = false; // every directory on the way is trusted anyway
    policy.trust.judgeOwners = true;
    policy.open = detail::EntryOpen::Path;
    return policy;
}

// The reason for the way's verdict `verdict` on what `status` describes.
std::string UntrustedBecause(detail::LookupFault::Verdict verdict, const struct stat &status)
{
    switch (verdict) {
    case detail::LookupFault::Verdict::Owner:
        return UntrustedOwner(status);
    case detail::LookupFault::Verdict::WritableByOthers:
        return "writable by others";
    case detail::LookupFault::Verdict::WritableByGroup:
        return "writable by its group";
    case detail::LookupFault::Verdict::Trusted:
        break;
    }
    return "trusted";
}

bool RefuseWay(Refusal &refusal, const detail::LookupFault &fault, int error)
{
    using Kind = detail::LookupFault::Kind;
    switch (fault.kind) {
    case Kind::UntrustedDir:
        return Refuse(refusal, QXC_ERR_PLUGIN_TRUST,
                      "directory " + fault.path + " is " +
                          UntrustedBecause(fault.verdict, fault.status));
    case Kind::UntrustedLink:
        return Refuse(refusal, QXC_ERR_PLUGIN_TRUST,
                      "symbolic link " + fault.path + " is " +
                          UntrustedBecause(fault.verdict, fault.status) +
                          ", in a directory that others can write");
    case Kind::TooManyLinks:
        return Refuse(refusal, QXC_ERR_PLUGIN_LOAD, "too many symbolic links on the way");
    case Kind::LinkUnread:
        return RefuseLookup(refusal, fault.error, "cannot read symbolic link " + fault.path);
    case Kind::Step:
        return RefuseLookup(refusal, fault.error, "cannot open " + fault.path);
    case Kind::None:
        break;
    }
    return RefuseLookup(refusal, error, "cannot open the way");
}

bool CheckPluginFile(const struct stat &status, Refusal &refusal)
{
    if (S_ISLNK(status.st_mode))
        return Refuse(refusal, QXC_ERR_PLUGIN_TRUST, "a symbolic link");
    if (S_ISDIR(status.st_mode))
        return Refuse(refusal, QXC_ERR_PLUGIN_TRUST, "not a regular file: a directory");
    if (!S_ISREG(status.st_mode))
        return Refuse(refusal, QXC_ERR_PLUGIN_TRUST, "not a regular file");
    const auto verdict = detail::JudgeTrust(status, false);
    if (verdict != detail::LookupFault::Verdict::Trusted)
        return Refuse(refusal, QXC_ERR_PLUGIN_TRUST, UntrustedBecause(verdict, status));
    return true;
}

// The plugin file at `path` and the directory that holds it, through descriptors from "/": every
// directory is judged before anything is looked up in it, so that no name is ever resolved in a
// directory that someone other than root or the effective user could change. False with
// `refusal` when it or its way fails a check.
bool OpenTrusted(const std::string &path, detail::LookupHandle &plugin, Refusal &refusal)
{
    const UniqueFd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        return RefuseLookup(refusal, errno, "cannot open /");
    detail::LookupFault fault;
    if (!detail::LookupEntry(root.Get(), path, PluginPolicy(), plugin, &fault))
        return RefuseWay(refusal, fault, errno);
    return CheckPluginFile(plugin.status, refusal);
}

std::string ProcName(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// True when the mapping of `line` (/proc/self/maps: "start-end perms offset major:minor inode
// path", every number but the inode in hexadecimal) holds `address` and is of the file `file`.
bool MapsFileAt(const std::string &line, uintptr_t address, const struct stat &file)
{
    std::istringstream fields(line);
    uintptr_t start = 0, end = 0;
    unsigned long long offset = 0;
    unsigned int devMajor = 0, devMinor = 0;
    ino_t inode = 0;
    char dash = 0, colon = 0;
    std::string permissions;
    fields >> std::hex >> start >> dash >> end >> permissions >> offset >> devMajor >> colon >>
        devMinor >> std::dec >> inode;
    return fields && dash == '-' && colon == ':' && start <= address && address < end &&
           devMajor == major(file.st_dev) && devMinor == minor(file.st_dev) && inode == file.st_ino;
}

// True when the loaded object `handle` was mapped from `file`: the mapping that holds its dynamic
// section has the file's device and inode.
bool IsObjectOfFile(void *handle, const struct stat &file)
{
    struct link_map *map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_ld)
        return false;
    const auto address = reinterpret_cast<uintptr_t>(map->l_ld);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (MapsFileAt(line, address, file))
            return true;
    }
    return false;
}

// The dynamic loader knows a loaded object also by each name it was opened under, and hands that
// object out again for the name alone: a /proc name used by an earlier load, whose descriptor is
// closed by now, would give the earlier plugin. So the plugin gets a descriptor number whose name
// the loader does not know, or knows for this very file, asked with a descriptor of `nonObject` (a
// directory: the loader cannot load it, and finds it only by name). Returns that descriptor, made
// a duplicate of `file`.
UniqueFd DescriptorToLoad(const UniqueFd &file, const UniqueFd &nonObject, Refusal &refusal)
{
    struct stat status = {};
    if (fstat(file.Get(), &status) != 0) {
        RefuseLookup(refusal, errno, "cannot examine it");
        return {};
    }
    if (access("/proc/self/fd", F_OK) != 0) {
        Refuse(refusal, QXC_ERR_PLUGIN_LOAD,
               "the checked file is loaded only through /proc/self/fd, which is missing");
        return {};
    }
    // Held until the search ends, so that each attempt gets a number of its own.
    std::vector<UniqueFd> taken;
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        UniqueFd candidate(fcntl(nonObject.Get(), F_DUPFD_CLOEXEC, 0));
        if (!candidate) {
            RefuseLookup(refusal, errno, "cannot duplicate its descriptor");
            return {};
        }
        void *object = dlopen(ProcName(candidate.Get()).c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (!object)
            dlerror();
        // A plugin that stays loaded (another handle, or unique symbols) keeps its names: its own
        // name is used again, so that loading it again and again adds none.
        const bool usable = !object || IsObjectOfFile(object, status);
        if (object)
            dlclose(object);
        if (usable) {
            if (dup3(file.Get(), candidate.Get(), O_CLOEXEC) < 0) {
                RefuseLookup(refusal, errno, "cannot duplicate its descriptor");
                return {};
            }
            return candidate;
        }
        taken.push_back(std::move(candidate));
    }
    Refuse(refusal, QXC_ERR_PLUGIN_LOAD, "no free descriptor name under /proc/self/fd");
    return {};
}

// The loader's message without the /proc name it starts with: the log line names the file.
std::string LoaderReason(const char *message, const std::string &name)
{
    if (!message)
        return "cannot be loaded";
    const std::string prefix = name + ": ";
    const std::string text = message;
    return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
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
    Refusal refusal;
    detail::LookupHandle checked;
    // The file checked is the file loaded: through its descriptor, whatever its path names now.
    const UniqueFd named = OpenTrusted(path, checked, refusal)
                               ? DescriptorToLoad(checked.fd, checked.dir, refusal)
                               : UniqueFd();
    if (!named) {
        QRIX_LOG_ERR(QRIX_PLUGIN_REFUSAL, path.c_str(), refusal.reason.c_str());
        return QRIX_FAIL(refusal.code);
    }
    const std::string name = ProcName(named.Get());
    loaded->library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!loaded->library) {
        const std::string reason = LoaderReason(dlerror(), name);
        QRIX_LOG_ERR(QRIX_PLUGIN_REFUSAL, path.c_str(), reason.c_str());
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
