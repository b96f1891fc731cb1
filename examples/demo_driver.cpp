// Plays the package manager for one package install: describes the action, loads the worker
// plugin named on the command line, runs its Update and prints what the worker reported.
// Usage: qrix-demo-driver WORKER_PLUGIN.so. Exits 0 when the worker ran, whatever it reported.
#include "worker_plugin.h"

#include <qrix/pkgutils/action_info.h>
#include <qrix/pkgutils/worker.h>
#include <qrix/pkgutils/worker_resp.h>
#include <qrix/platform/core.h>

#include <json/json.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

namespace {

using QRIX::PkgUtils::ActionInfo;
using QRIX::PkgUtils::IWorker;
using QRIX::PkgUtils::WorkerResp;

// A fresh, empty root directory for the package, removed with its content at the end.
class TempRoot {
public:
    TempRoot()
    {
        std::error_code error;
        const std::filesystem::path base = std::filesystem::temp_directory_path(error);
        if (error)
            return;
        std::string pattern = (base / "qrix-demo.XXXXXX").string();
        if (mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~TempRoot()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

    bool Made() const { return !path_.empty(); }
    const std::string &Path() const { return path_; }

private:
    std::string path_;
};

// A loaded plugin, unloaded at the end.
class Plugin {
public:
    explicit Plugin(const char *path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~Plugin()
    {
        if (handle_)
            dlclose(handle_);
    }
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;

    bool Loaded() const { return handle_ != nullptr; }
    template <typename Function> Function Find(const char *name) const
    {
        return reinterpret_cast<Function>(dlsym(handle_, name));
    }

private:
    void *handle_;
};

using WorkerPtr = std::unique_ptr<IWorker, qrix_examples::DestroyWorkerFn>;

int Fail(const std::string &what)
{
    std::cerr << "qrix-demo-driver: " << what << '\n';
    return EXIT_FAILURE;
}

bool Describe(ActionInfo &action, const std::string &rootDir)
{
    return action.SetPkgName("demo-clock") && action.SetPkgUserName("clock") &&
           action.SetRootDir(rootDir) && action.SetActionType(ActionInfo::ActionInstall);
}

Json::Value FileEntry(const char *kind, const char *source, const char *target)
{
    Json::Value entry(Json::objectValue);
    entry["kind"] = kind;
    entry["source"] = source;
    if (target)
        entry["target"] = target;
    return entry;
}

// Two good entries, one without a target and one of a kind the worker does not know.
Json::Value PackageInput()
{
    Json::Value input(Json::objectValue);
    input["version"] = "2.4.1";
    Json::Value &files = input["files"] = Json::Value(Json::arrayValue);
    files.append(FileEntry("config", "share/demo-clock.conf", "etc/demo-clock.conf"));
    files.append(FileEntry("executable", "bin/demo-clock", "usr/bin/demo-clock"));
    files.append(FileEntry("config", "share/alarm.conf", nullptr));
    files.append(FileEntry("font", "share/clock.ttf", "usr/share/fonts/clock.ttf"));
    return input;
}

std::string Styled(const Json::Value &value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    return Json::writeString(builder, value);
}

void PrintReport(const ActionInfo &action, bool updated, const Json::Value &output,
                 const WorkerResp &resp)
{
    std::cout << "Package action: install " << action.GetPkgName() << " (user "
              << action.GetPkgUserName() << ") in " << action.GetRootDir() << "\n\n";
    std::cout << "Update returned " << (updated ? "true" : "false") << "\n\n";

    const Json::Value errors = resp.GetErrJsonArray();
    std::cout << "Error messages (" << errors.size() << "):\n" << Styled(errors) << "\n\n";

    std::cout << "Environment:\n";
    resp.DumpEnv(std::cout);
    std::cout << "\nWorker output:\n" << Styled(output) << '\n';
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return Fail("usage: qrix-demo-driver WORKER_PLUGIN.so");

    const TempRoot root;
    if (!root.Made())
        return Fail("cannot make a temporary root directory");
    ActionInfo action;
    if (!Describe(action, root.Path()))
        return Fail(std::string("cannot describe the action: ") + QXCErrText(QXCErrGet()));

    const Plugin plugin(argv[1]);
    if (!plugin.Loaded())
        return Fail(std::string("cannot load the worker: ") + dlerror());
    const auto create =
        plugin.Find<qrix_examples::CreateWorkerFn>(qrix_examples::kCreateWorkerSymbol);
    const auto destroy =
        plugin.Find<qrix_examples::DestroyWorkerFn>(qrix_examples::kDestroyWorkerSymbol);
    if (!create || !destroy)
        return Fail(std::string(argv[1]) + " is no worker plugin");
    const WorkerPtr worker(create(), destroy);
    if (!worker)
        return Fail("the plugin made no worker");

    const Json::Value input = PackageInput();
    Json::Value output;
    WorkerResp resp;
    const bool updated = worker->Update(action, input, output, resp);
    PrintReport(action, updated, output, resp);
    return EXIT_SUCCESS;
}
