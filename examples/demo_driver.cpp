// Plays the package manager for two package actions with the worker plugin named on the command
// line, and says what happens and why: the first package has bad file entries, so the worker
// refuses it and the root directory must stay exactly as it was; the second is good, so its
// files must be installed with their owner and mode.
// Usage: qrix-demo-driver WORKER_PLUGIN.so (an absolute or relative path).
// Exit status: 0 when both outcomes are the expected ones, 1 otherwise, 2 when the demo cannot
// run (the plugin refused, no temporary directory).
#include <qrix/pkgutils/action_info.h>
#include <qrix/pkgutils/worker.h>
#include <qrix/pkgutils/worker_plugin.h>
#include <qrix/pkgutils/worker_resp.h>
#include <qrix/platform/core.h>

#include <json/json.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using QRIX::PkgUtils::ActionInfo;
using QRIX::PkgUtils::IWorker;
using QRIX::PkgUtils::WorkerPlugin;
using QRIX::PkgUtils::WorkerResp;

constexpr int kAsExpected = 0;
constexpr int kUnexpected = 1;
constexpr int kCannotRun = 2;

// The code of the last failure in words: "QXC_ERR_NOT_FOUND (0x0700): no such file or directory".
std::string LastFailure()
{
    const int code = QXCErrGet();
    char number[16];
    std::snprintf(number, sizeof number, "0x%04X", static_cast<unsigned int>(code));
    return std::string(QXCErrName(code)) + " (" + number + "): " + QXCErrText(code);
}

// Every entry below a directory, with what identifies its state: type, mode, owner, and a
// file's bytes or a link's target.
using TreeState = std::map<std::string, std::string>;

std::string EntryState(const fs::path &path)
{
    struct stat status = {};
    if (lstat(path.c_str(), &status) != 0)
        return "gone";
    char attrs[64];
    std::snprintf(attrs, sizeof attrs, "mode %04o  owner %u:%u", status.st_mode & 07777,
                  status.st_uid, status.st_gid);
    std::string state = attrs;
    if (S_ISDIR(status.st_mode))
        return state + "  directory";
    if (S_ISLNK(status.st_mode))
        return state + "  link to " + fs::read_symlink(path).string();
    std::ifstream in(path, std::ios::binary);
    return state + "  " + std::to_string(status.st_size) + " bytes\n" +
           std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TreeState StateOf(const fs::path &dir)
{
    TreeState state;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(dir))
        state[fs::relative(entry.path(), dir).string()] = EntryState(entry.path());
    return state;
}

// The first line of an entry's state: its type, mode and owner.
std::string Summary(const std::string &state)
{
    return state.substr(0, state.find('\n'));
}

// A fresh temporary directory holding the packages' files (package/) and a root directory
// (root/, with etc/hostname and an empty usr/bin), removed with its content at the end.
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
    fs::path Root() const { return base_ / "root"; }
    std::string Package() const { return (base_ / "package").string(); }

private:
    bool Populate() const
    {
        std::error_code error;
        for (const char *dir : {"package/share", "package/bin", "root/etc", "root/usr/bin"})
            fs::create_directories(base_ / dir, error);
        return !error && Write("package/share/demo-clock.conf", "alarm = 07:00\n", 0664) &&
               Write("package/share/alarms.conf", "weekdays = 07:00\nweekends = 09:30\n", 0600) &&
               Write("package/bin/demo-clock", "#!/bin/sh\ndate +%H:%M\n", 0750) &&
               Write("root/etc/hostname", "demo-host\n", 0644);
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

// One package action, what it is meant to show, and the outcome that it must have.
struct PackageAction {
    std::string title;
    std::string version;
    std::vector<Json::Value> files;
    bool expectUpdated;
    // Each message expected from the worker, in order: its i18n key ("plain" for a plain text)
    // and the name of the library's code when the message carries one.
    std::vector<std::string> expectMessages;
    // The entries the root must gain, with their type, mode and owner; none for a refusal.
    std::map<std::string, std::string> expectNewEntries;
};

PackageAction RefusedPackage()
{
    return {"a package with four bad file entries among three good ones: the worker must refuse "
            "it whole",
            "2.4.1",
            {FileEntry("config", "share/demo-clock.conf", "etc/demo-clock.conf", "0640"),
             FileEntry("executable", "bin/demo-clock", "usr/bin/demo-clock"),
             FileEntry("config", "share/alarms.conf", "usr/share/demo-clock/alarms.conf"),
             FileEntry("config", "share/alarm.conf", nullptr),
             FileEntry("font", "share/clock.ttf", "usr/share/fonts/clock.ttf"),
             FileEntry("config", "share/chimes.conf", "etc/chimes.conf"),
             FileEntry("config", "share/demo-clock.conf", "usr/bin")},
            false,
            {"sample:file:incomplete", "sample:file:unknown_kind",
             "sample:file:install_failed QXC_ERR_NOT_FOUND",
             "sample:file:install_failed QXC_ERR_IS_DIR", "plain"},
            {}};
}

PackageAction GoodPackage()
{
    return {"the three good file entries alone: the worker must install them",
            "2.4.1",
            {FileEntry("config", "share/demo-clock.conf", "etc/demo-clock.conf", "0640"),
             FileEntry("executable", "bin/demo-clock", "usr/bin/demo-clock"),
             FileEntry("config", "share/alarms.conf", "usr/share/demo-clock/alarms.conf")},
            true,
            {},
            {{"etc/demo-clock.conf", "mode 0640  owner 0:0  14 bytes"},
             {"usr/bin/demo-clock", "mode 0755  owner 0:0  22 bytes"},
             {"usr/share", "mode 0755  owner 0:0  directory"},
             {"usr/share/demo-clock", "mode 0755  owner 0:0  directory"},
             {"usr/share/demo-clock/alarms.conf", "mode 0644  owner 0:0  34 bytes"}}};
}

Json::Value PackageInput(const PackageAction &package, const std::string &packageDir)
{
    Json::Value input(Json::objectValue);
    input["version"] = package.version;
    input["package_dir"] = packageDir;
    Json::Value &files = input["files"] = Json::Value(Json::arrayValue);
    for (const Json::Value &file : package.files)
        files.append(file);
    return input;
}

// "sample:file:install_failed QXC_ERR_IS_DIR": the message's key and the code name among its
// arguments, as PackageAction::expectMessages lists them.
std::string MessageKind(const Json::Value &message)
{
    if (!message.isMember("message_i18n"))
        return "plain";
    std::string kind = message["message_i18n"].asString();
    for (const Json::Value &arg : message["args"]) {
        if (arg.asString().rfind("QXC_ERR_", 0) == 0)
            kind += " " + arg.asString();
    }
    return kind;
}

std::vector<std::string> PrintMessages(const Json::Value &messages)
{
    std::vector<std::string> kinds;
    if (messages.empty())
        std::cout << "Messages from the worker: none\n";
    else
        std::cout << "Messages from the worker (" << messages.size() << "):\n";
    for (const Json::Value &message : messages) {
        kinds.push_back(MessageKind(message));
        std::cout << "  " << kinds.size() << ". " << message["message"].asString();
        if (message.isMember("message_i18n"))
            std::cout << "  [" << message["message_i18n"].asString() << "]";
        std::cout << '\n';
    }
    return kinds;
}

// Compares the root after the action with the root before it; prints and returns what changed.
std::map<std::string, std::string> PrintChanges(const TreeState &before, const TreeState &after)
{
    std::map<std::string, std::string> added;
    std::vector<std::string> otherChanges;
    for (const auto &[path, state] : after) {
        const auto old = before.find(path);
        if (old == before.end())
            added[path] = Summary(state);
        else if (old->second != state)
            otherChanges.push_back("changed: " + path);
    }
    for (const auto &[path, state] : before) {
        if (after.count(path) == 0)
            otherChanges.push_back("removed: " + path);
    }
    if (added.empty() && otherChanges.empty()) {
        std::cout << "Root directory: exactly as it was before the action (" << after.size()
                  << " entries, owner, mode and content each the same): nothing was installed\n";
        return added;
    }
    std::cout << "Root directory: " << added.size() << " new entries\n";
    for (const auto &[path, summary] : added)
        std::cout << "  " << summary << "  " << path << '\n';
    for (const std::string &change : otherChanges) {
        std::cout << "  " << change << '\n';
        added[change] = "";
    }
    return added;
}

std::string Joined(const std::vector<std::string> &items)
{
    std::string text;
    for (const std::string &item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text.empty() ? "none" : text;
}

std::string Joined(const std::map<std::string, std::string> &entries)
{
    std::vector<std::string> items;
    for (const auto &[path, summary] : entries)
        items.push_back(path + " (" + summary + ")");
    return Joined(items);
}

// Prints whether the action went as `package` expects it to, and each difference when not.
bool CheckOutcome(const PackageAction &package, bool updated, const std::vector<std::string> &kinds,
                  const std::map<std::string, std::string> &added)
{
    std::ostringstream differences;
    const auto differs = [&differences](const std::string &what, const std::string &wanted,
                                        const std::string &got) {
        differences << "  expected " << what << ": " << wanted << "\n  got: " << got << '\n';
    };
    if (updated != package.expectUpdated)
        differs("Update to return", package.expectUpdated ? "true" : "false",
                updated ? "true" : "false");
    if (kinds != package.expectMessages)
        differs("messages", Joined(package.expectMessages), Joined(kinds));
    if (added != package.expectNewEntries)
        differs("new entries", Joined(package.expectNewEntries), Joined(added));
    const bool expected = differences.str().empty();
    std::cout << "Outcome: " << (expected ? "as expected\n" : "NOT as expected\n")
              << differences.str();
    return expected;
}

// Runs one package action with `worker` and reports it; true when its outcome is the expected one.
bool RunAction(int number, const PackageAction &package, IWorker &worker, const DemoTree &tree)
{
    std::cout << "\n== Package action " << number << ": install demo-clock " << package.version
              << " ==\nWhat it tries: " << package.title << ".\n";
    ActionInfo action;
    if (!action.SetPkgName("demo-clock") || !action.SetPkgUserName("clock") ||
        !action.SetRootDir(tree.Root().string()) ||
        !action.SetActionType(ActionInfo::ActionInstall)) {
        std::cout << "Cannot describe the action: " << LastFailure() << '\n';
        return false;
    }
    const TreeState before = StateOf(tree.Root());
    Json::Value output;
    WorkerResp resp;
    const bool updated = worker.Update(action, PackageInput(package, tree.Package()), output, resp);
    std::cout << "Update returned "
              << (updated ? "true: the worker installed the package\n"
                          : "false: the worker refused the package\n");
    const std::vector<std::string> kinds = PrintMessages(resp.GetErrJsonArray());
    std::cout << "Environment for the package's scripts:\n";
    std::ostringstream env;
    resp.DumpEnv(env);
    std::istringstream lines(env.str());
    for (std::string line; std::getline(lines, line);)
        std::cout << "  " << line << '\n';
    const std::map<std::string, std::string> added = PrintChanges(before, StateOf(tree.Root()));

    return CheckOutcome(package, updated, kinds, added);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::cerr << "usage: qrix-demo-driver WORKER_PLUGIN.so\n";
        return kCannotRun;
    }
    std::error_code error;
    const std::string pluginPath = fs::absolute(argv[1], error).string();
    std::cout << "The package manager's side of two package actions, with the worker plugin\n"
              << pluginPath << "\n";

    WorkerPlugin plugin;
    if (!plugin.Load(pluginPath)) {
        std::cout << "Cannot load the worker plugin: " << LastFailure()
                  << ".\nThe reason is in the system log (LOG_ERR): journalctl -t "
                     "qrix-demo-driver, or /var/log/syslog with a syslog daemon.\n";
        return kCannotRun;
    }
    std::cout << "Loaded through WorkerPlugin: its entry points are there and it was built for "
                 "this library's ABI major ("
              << QRIX_PKGUTILS_ABI_VERSION << ").\n";

    const DemoTree tree;
    if (!tree.Made()) {
        std::cout << "Cannot make a temporary package and root directory\n";
        return kCannotRun;
    }
    std::cout << "Root directory of both actions: " << tree.Root().string()
              << " (holding etc/hostname and an empty usr/bin)\n";

    const bool refusedAsExpected = RunAction(1, RefusedPackage(), *plugin.GetWorker(), tree);
    const bool installedAsExpected = RunAction(2, GoodPackage(), *plugin.GetWorker(), tree);
    const bool expected = refusedAsExpected && installedAsExpected;
    std::cout << "\n"
              << (expected ? "Both outcomes as expected: the refused package changed nothing, "
                             "the good one was installed whole."
                           : "An outcome was NOT as expected: see above.")
              << '\n';
    return expected ? kAsExpected : kUnexpected;
}
