// A sample worker, built apart from the library as a plugin. OperationC describes the package
// action in environment variables; OperationA does the install work, one step per file entry of
// the input, and reports every entry that it cannot handle.
//
// Input: {"version": "...", "package_dir": "...", "files": [{"kind": "config" | "executable",
// "source": "...", "target": "...", "mode": "0640"}, ...]}: the source relative to the package
// directory, the target relative to the root directory, the mode (octal, configuration files
// only; 0644 when absent). Both are resolved so that neither can lead outside its directory.
// Output: {"files": [the installed entries, each with its "installed" path]}.
#include "worker_plugin.h"

#include <qrix/pkgutils/action_info.h>
#include <qrix/pkgutils/file_op.h>
#include <qrix/pkgutils/file_path.h>
#include <qrix/pkgutils/worker.h>
#include <qrix/pkgutils/worker_resp.h>
#include <qrix/platform/core.h>

#include <json/json.h>

#include <cstdio>
#include <cstdlib>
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
    std::string mode;

    static FileEntry From(const Json::Value &entry)
    {
        return {StringMember(entry, "kind"), StringMember(entry, "source"),
                StringMember(entry, "target"), StringMember(entry, "mode")};
    }
    Json::Value ToJson(const std::string &installed) const
    {
        Json::Value object(Json::objectValue);
        object["kind"] = kind;
        object["source"] = source;
        object["target"] = target;
        object["installed"] = installed;
        return object;
    }
};

constexpr unsigned int kDefaultConfigMode = 0644;

// The mode of a configuration file: octal digits, at most 07777.
bool ParseMode(const std::string &text, unsigned int &mode)
{
    if (text.empty()) {
        mode = kDefaultConfigMode;
        return true;
    }
    char *end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 8);
    if (*end != '\0' || value > 07777)
        return false;
    mode = static_cast<unsigned int>(value);
    return true;
}

// The destination of `target` below `rootDir`: its directory is resolved (it must exist and lie
// below the root), its last component must be a plain name.
bool ResolveTarget(const std::string &rootDir, const std::string &target, std::string &dst)
{
    const size_t slash = target.rfind('/');
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (slash == std::string::npos || name.empty() || name == "." || name == "..") {
        QXCErrSetEx(QXC_ERR_INVALID_ARG, "sample_worker.cpp", __LINE__);
        return false;
    }
    std::string dir;
    if (!QRIX::PkgUtils::ResolveRelPath(rootDir, target.substr(0, slash), dir))
        return false;
    dst = dir + "/" + name;
    return true;
}

std::string CodeText(int code)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned int>(code));
    return text;
}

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
        const std::string packageDir = StringMember(input, "package_dir");
        const Json::Value files = ArrayMember(input, "files");
        output["files"] = Json::Value(Json::arrayValue);
        Json::ArrayIndex refused = 0;
        for (Json::ArrayIndex index = 0; index < files.size(); ++index) {
            if (!InstallFile(action, packageDir, index, FileEntry::From(files[index]),
                             output["files"], resp))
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
    // One install step: resolves source and target, copies the file and sets its owner and mode.
    static bool InstallFile(const ActionInfo &action, const std::string &packageDir,
                            Json::ArrayIndex index, const FileEntry &entry, Json::Value &installed,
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
        unsigned int mode = 0;
        if (!ParseMode(entry.mode, mode)) {
            resp.SetI18NErrMsg("sample:file:bad_mode", entry.target.c_str(), entry.mode.c_str(),
                               nullptr);
            return false;
        }
        std::string src;
        std::string dst;
        const bool done =
            QRIX::PkgUtils::ResolveRelPath(packageDir, entry.source, src) &&
            ResolveTarget(action.GetRootDir(), entry.target, dst) &&
            (entry.kind == "config" ? QRIX::PkgUtils::InstallConfigFile(src, dst, mode, true)
                                    : QRIX::PkgUtils::InstallExecutable(src, dst, true));
        if (!done) {
            const std::string code = CodeText(QXCErrGet());
            resp.SetI18NErrMsgWithDefault("sample:file:install_failed", "Cannot install a file",
                                          entry.target.c_str(), code.c_str(), nullptr);
            return false;
        }
        installed.append(entry.ToJson(dst));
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
