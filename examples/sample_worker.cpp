// A sample worker, built apart from the library as a plugin. OperationC describes the package
// action in environment variables; OperationA installs the package's files below the action's
// root directory in one transaction: either every file entry is installed, or none is and the
// root stays exactly as it was.
//
// Input: {"version": "...", "package_dir": "...", "files": [{"kind": "config" | "executable",
// "source": "...", "target": "...", "mode": "0640"}, ...]}: the source relative to the package
// directory (resolved so that it cannot lead outside it), the target relative to the root
// directory (resolved inside the root), the mode in octal (0644 for a configuration file and
// 0755 for an executable when absent). Every entry gets owner 0:0.
// Output: {"files": [the installed entries, each with its "installed" path]}, after a commit.
#include <qrix/pkgutils/action_info.h>
#include <qrix/pkgutils/file_path.h>
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/root_dir.h>
#include <qrix/pkgutils/worker.h>
#include <qrix/pkgutils/worker_plugin.h>
#include <qrix/pkgutils/worker_resp.h>
#include <qrix/platform/core.h>

#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using QRIX::PkgUtils::ActionInfo;
using QRIX::PkgUtils::FileAttrs;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::IWorker;
using QRIX::PkgUtils::RootDir;
using QRIX::PkgUtils::WorkerResp;

constexpr int kSucceeded = 0;
constexpr int kFailed = 1;
constexpr unsigned int kDirMode = 0755;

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

// The last failure of a library call in words: "QXC_ERR_IS_DIR (0xE700): destination is a
// directory". Read right after the call returned false: success never clears the error state.
struct Failure {
    std::string number;
    std::string name;
    std::string text;

    static Failure Last()
    {
        const int code = QXCErrGet();
        char number[16];
        std::snprintf(number, sizeof number, "0x%04X", static_cast<unsigned int>(code));
        return {number, QXCErrName(code), QXCErrText(code)};
    }
    std::string Words() const { return name + " (" + number + "): " + text; }
};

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
    Json::Value ToJson() const
    {
        Json::Value object(Json::objectValue);
        object["kind"] = kind;
        object["source"] = source;
        object["target"] = target;
        object["installed"] = target.front() == '/' ? target : "/" + target;
        return object;
    }
    unsigned int DefaultMode() const { return kind == "executable" ? 0755 : 0644; }
    // The directory that holds the target below the root; "" for the root itself.
    std::string TargetDir() const
    {
        const size_t slash = target.rfind('/');
        return slash == std::string::npos ? std::string() : target.substr(0, slash);
    }
};

// The mode of an entry: octal digits, at most 07777; `fallback` when absent.
bool ParseMode(const std::string &text, unsigned int fallback, unsigned int &mode)
{
    if (text.empty()) {
        mode = fallback;
        return true;
    }
    char *end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 8);
    if (*end != '\0' || value > 07777)
        return false;
    mode = static_cast<unsigned int>(value);
    return true;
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
        RootDir root;
        if (!root.Open(action.GetRootDir())) {
            const Failure failure = Failure::Last();
            resp.SetI18NErrMsgWithDefault("sample:root:unusable",
                                          "Cannot open the root directory: " + failure.Words(),
                                          action.GetRootDir().c_str(), failure.number.c_str(),
                                          failure.name.c_str(), failure.text.c_str(), nullptr);
            return kFailed;
        }

        const std::string packageDir = StringMember(input, "package_dir");
        const Json::Value files = ArrayMember(input, "files");
        InstallTransaction transaction(root);
        Json::Value installed(Json::arrayValue);
        Json::ArrayIndex refused = 0;
        for (Json::ArrayIndex index = 0; index < files.size(); ++index) {
            const FileEntry entry = FileEntry::From(files[index]);
            if (StageFile(transaction, packageDir, index, entry, resp))
                installed.append(entry.ToJson());
            else
                ++refused;
        }
        if (refused != 0) {
            // The transaction's destructor removes what was staged and the directories it made.
            resp.SetErrMsg(std::to_string(refused) + " of " + std::to_string(files.size()) +
                           " file entries refused: nothing was installed");
            return kFailed;
        }
        if (!transaction.Commit()) {
            // The entry the failure was about, so that the message can say which file it was.
            const Failure failure = Failure::Last();
            const std::string path = transaction.GetFailedPath();
            resp.SetI18NErrMsgWithDefault("sample:commit_failed",
                                          "Cannot install " + path + ": " + failure.Words(),
                                          path.c_str(), failure.number.c_str(),
                                          failure.name.c_str(), failure.text.c_str(), nullptr);
            return kFailed;
        }
        output["files"] = installed;
        return kSucceeded;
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
    // Checks one entry and stages it in `transaction`, with the directories on its way; records
    // why when it cannot.
    static bool StageFile(InstallTransaction &transaction, const std::string &packageDir,
                          Json::ArrayIndex index, const FileEntry &entry, WorkerResp &resp)
    {
        if (entry.source.empty() || entry.target.empty()) {
            const std::string position = std::to_string(index);
            resp.SetI18NErrMsgWithDefault("sample:file:incomplete",
                                          "File entry " + position + " lacks its source or target",
                                          position.c_str(), nullptr);
            return false;
        }
        if (entry.kind != "config" && entry.kind != "executable") {
            resp.SetI18NErrMsgWithDefault("sample:file:unknown_kind",
                                          entry.target + ": unknown kind of file \"" + entry.kind +
                                              "\"",
                                          entry.target.c_str(), entry.kind.c_str(), nullptr);
            return false;
        }
        unsigned int mode = 0;
        if (!ParseMode(entry.mode, entry.DefaultMode(), mode)) {
            resp.SetI18NErrMsgWithDefault("sample:file:bad_mode",
                                          entry.target + ": mode \"" + entry.mode +
                                              "\" is no octal mode up to 07777",
                                          entry.target.c_str(), entry.mode.c_str(), nullptr);
            return false;
        }
        std::string src;
        const bool staged = QRIX::PkgUtils::ResolveRelPath(packageDir, entry.source, src) &&
                            (entry.TargetDir().empty() ||
                             transaction.AddDirs(entry.TargetDir(), FileAttrs{0, 0, kDirMode})) &&
                            transaction.AddFile(src, entry.target, FileAttrs{0, 0, mode}, true);
        if (!staged) {
            const Failure failure = Failure::Last();
            resp.SetI18NErrMsgWithDefault(
                "sample:file:install_failed",
                entry.target + ": cannot install " + entry.source + ": " + failure.Words(),
                entry.target.c_str(), entry.source.c_str(), failure.number.c_str(),
                failure.name.c_str(), failure.text.c_str(), nullptr);
            return false;
        }
        return true;
    }
};

} // namespace

QRIX_WORKER_PLUGIN(SampleWorker)
