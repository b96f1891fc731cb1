// A sample worker, built apart from the library as a plugin. OperationC describes the package
// action in environment variables; OperationA does the install work, one step per file entry of
// the input, and reports every entry that it cannot handle.
//
// Input: {"version": "...", "files": [{"kind": "config" | "executable", "source": "...",
// "target": "..."}, ...]}, source and target relative to the package and to its root directory.
// Output: {"files": [the accepted entries]}.
#include "worker_plugin.h"

#include <qrix/pkgutils/action_info.h>
#include <qrix/pkgutils/worker.h>
#include <qrix/pkgutils/worker_resp.h>

#include <json/json.h>

#include <new>
#include <string>

namespace {

using QRIX::PkgUtils::ActionInfo;
using QRIX::PkgUtils::IWorker;
using QRIX::PkgUtils::WorkerResp;

constexpr int kSucceeded = 0;
constexpr int kFailed = 1;

const char *ActionName(unsigned int type)
{
    switch (type) {
    case ActionInfo::ActionNone:
        return "none";
    case ActionInfo::ActionInstall:
        return "install";
    case ActionInfo::ActionRemove:
        return "remove";
    case ActionInfo::ActionUpgrade:
        return "upgrade";
    case ActionInfo::ActionDowngrade:
        return "downgrade";
    case ActionInfo::ActionReinstall:
        return "reinstall";
    case ActionInfo::ActionConfigure:
        return "configure";
    default:
        return "unknown";
    }
}

// The string member `name` of `object`; empty when `object` is no object or the member no string.
std::string StringMember(const Json::Value &object, const char *name)
{
    if (!object.isObject())
        return std::string();
    const Json::Value &member = object[name];
    return member.isString() ? member.asString() : std::string();
}

// The array member `name` of `object`; an empty array otherwise.
Json::Value ArrayMember(const Json::Value &object, const char *name)
{
    if (object.isObject() && object[name].isArray())
        return object[name];
    return Json::Value(Json::arrayValue);
}

// One file of the package, as the input lists it.
struct FileEntry {
    std::string kind;
    std::string source;
    std::string target;

    static FileEntry From(const Json::Value &entry)
    {
        return {StringMember(entry, "kind"), StringMember(entry, "source"),
                StringMember(entry, "target")};
    }
    Json::Value ToJson() const
    {
        Json::Value object(Json::objectValue);
        object["kind"] = kind;
        object["source"] = source;
        object["target"] = target;
        return object;
    }
};

class SampleWorker final : public IWorker {
public:
    int OperationA(const ActionInfo &action, const Json::Value &input, Json::Value &output,
                   WorkerResp &resp) override
    {
        if (action.GetActionType() != ActionInfo::ActionInstall) {
            resp.SetI18NErrMsgWithDefault("sample:action:unsupported",
                                          "This worker only installs packages",
                                          ActionName(action.GetActionType()), nullptr);
            return kFailed;
        }
        const Json::Value files = ArrayMember(input, "files");
        output["files"] = Json::Value(Json::arrayValue);
        Json::ArrayIndex refused = 0;
        for (Json::ArrayIndex index = 0; index < files.size(); ++index) {
            if (!InstallFile(index, FileEntry::From(files[index]), output["files"], resp))
                ++refused;
        }
        if (refused == 0)
            return kSucceeded;
        resp.SetErrMsg(std::to_string(refused) + " of " + std::to_string(files.size()) +
                       " file entries refused: the package is not installed");
        return kFailed;
    }

    int OperationB(const ActionInfo &, const Json::Value &, Json::Value &, WorkerResp &) override
    {
        return kSucceeded;
    }

    int OperationC(const ActionInfo &action, const Json::Value &input, Json::Value &,
                   WorkerResp &resp) override
    {
        resp.SetEnv("PKG_NAME", action.GetPkgName(), true);
        resp.SetEnv("PKG_USER", action.GetPkgUserName(), true);
        resp.SetEnv("PKG_ROOT", action.GetRootDir(), true);
        resp.SetEnv("PKG_ACTION", ActionName(action.GetActionType()), true);
        const std::string version = StringMember(input, "version");
        if (version.empty()) {
            resp.SetErrMsg("The package input names no version");
            return kFailed;
        }
        resp.SetEnv("PKG_VERSION", version, true);
        return kSucceeded;
    }

private:
    // One install step: checks the entry and adds it to `installed`. Resolving the target below
    // the root directory and copying the file belong here too.
    static bool InstallFile(Json::ArrayIndex index, const FileEntry &entry, Json::Value &installed,
                            WorkerResp &resp)
    {
        if (entry.source.empty() || entry.target.empty()) {
            const std::string position = std::to_string(index);
            resp.SetI18NErrMsgWithDefault("sample:file:incomplete",
                                          "A file entry lacks its source or its target",
                                          position.c_str(), nullptr);
            return false;
        }
        if (entry.kind != "config" && entry.kind != "executable") {
            resp.SetI18NErrMsg("sample:file:unknown_kind", entry.target.c_str(), entry.kind.c_str(),
                               nullptr);
            return false;
        }
        installed.append(entry.ToJson());
        return true;
    }
};

} // namespace

QRIX_WORKER_PLUGIN_EXPORT QRIX::PkgUtils::IWorker *qrix_create_worker()
{
    return new (std::nothrow) SampleWorker;
}

QRIX_WORKER_PLUGIN_EXPORT void qrix_destroy_worker(QRIX::PkgUtils::IWorker *worker)
{
    delete worker;
}
