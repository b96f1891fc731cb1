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

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using QRIX::PkgUtils::ActionInfo;
using QRIX::PkgUtils::IWorker;
using QRIX::PkgUtils::WorkerResp;

// A fresh temporary directory holding the package's files (package/) and its empty root
// directory (root/, with etc and usr/bin), removed with its content at the end.
class DemoTree {
public:
    DemoTree()
    {
        std::error_code error;
        const fs::path base = fs::temp_directory_path(error);
        if (error)
            return;
        std::string pattern = (base / "qrix-demo.XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            return;
        base_ = pattern;
        made_ = Populate();
    }
    ~DemoTree()
    {
        std::error_code ignored;
        if (!base_.empty())
            fs::remove_all(base_, ignored);
    }
    DemoTree(const DemoTree &) = delete;
    DemoTree &operator=(const DemoTree &) = delete;

    bool Made() const { return made_; }
    std::string Root() const { return (base_ / "root").string(); }
    std::string Package() const { return (base_ / "package").string(); }

private:
    bool Populate() const
    {
        std::error_code error;
        for (const char *dir : {"package/share", "package/bin", "root/etc", "root/usr/bin"})
            fs::create_directories(base_ / dir, error);
        return !error && Write("package/share/demo-clock.conf", "alarm = 07:00\n", 0664) &&
               Write("package/bin/demo-clock", "#!/bin/sh\ndate +%H:%M\n", 0750);
    }
    bool Write(const char *relative, const char *content, mode_t mode) const
    {
        const std::string path = (base_ / relative).string();
        std::ofstream(path) << content;
        return chmod(path.c_str(), mode) == 0;
    }

    fs::path base_;
    bool made_ = false;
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

Json::Value FileEntry(const char *kind, const char *source, const char *target,
                      const char *mode = nullptr)
{
    Json::Value entry(Json::objectValue);
    entry["kind"] = kind;
    entry["source"] = source;
    if (target)
        entry["target"] = target;
    if (mode)
        entry["mode"] = mode;
    return entry;
}

// Two good entries; one without a target, one of a kind the worker does not know, and one whose
// target climbs out of the root directory.
Json::Value PackageInput(const std::string &packageDir)
{
    Json::Value input(Json::objectValue);
    input["version"] = "2.4.1";
    input["package_dir"] = packageDir;
    Json::Value &files = input["files"] = Json::Value(Json::arrayValue);
    files.append(FileEntry("config", "share/demo-clock.conf", "etc/demo-clock.conf", "0640"));
    files.append(FileEntry("executable", "bin/demo-clock", "usr/bin/demo-clock"));
    files.append(FileEntry("config", "share/alarm.conf", nullptr));
    files.append(FileEntry("font", "share/clock.ttf", "usr/share/fonts/clock.ttf"));
    files.append(FileEntry("config", "share/demo-clock.conf", "../package/share/escape.conf"));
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

    std::cout << "\nInstalled files:\n";
    for (const Json::Value &file : output["files"]) {
        const std::string path = file["installed"].asString();
        struct stat status = {};
        if (stat(path.c_str(), &status) != 0)
            continue;
        char line[64];
        std::snprintf(line, sizeof line, "  mode %04o  owner %u:%u  ", status.st_mode & 07777,
                      status.st_uid, status.st_gid);
        std::cout << line << path.substr(action.GetRootDir().size() + 1) << '\n';
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return Fail("usage: qrix-demo-driver WORKER_PLUGIN.so");

    const DemoTree tree;
    if (!tree.Made())
        return Fail("cannot make a temporary package and root directory");
    ActionInfo action;
    if (!Describe(action, tree.Root()))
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

    const Json::Value input = PackageInput(tree.Package());
    Json::Value output;
    WorkerResp resp;
    const bool updated = worker->Update(action, input, output, resp);
    PrintReport(action, updated, output, resp);
    return EXIT_SUCCESS;
}
