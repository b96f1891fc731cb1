#include <qrix/pkgutils/worker_plugin.h>

#include <qrix/platform/core.h>

#include "case_table.h"
#include "syslog_capture.h"
#include "temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <syslog.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using QRIX::PkgUtils::ActionInfo;
using QRIX::PkgUtils::WorkerPlugin;
using QRIX::PkgUtils::WorkerResp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::vector<std::string> &Events()
{
    static std::vector<std::string> events;
    return events;
}

// True while the shared object at `path` is mapped into this process.
bool IsMapped(const std::string &path)
{
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

class WorkerPluginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Events().clear();
        qrixtest::ClearSyslog();
    }
};

} // namespace

// The test plugins report what their worker and entry points do through this function.
QRIX_INTERPOSE void qrixtest_PluginEvent(const char *event)
{
    Events().emplace_back(event);
}

TEST_F(WorkerPluginTest, GoodPluginGivesAWorkerThatRunsThroughItsOwnTable)
{
    WorkerPlugin plugin;
    QXCErrSetEx(QXC_ERR_COPY, "earlier.cpp", 7);
    ASSERT_TRUE(plugin.Load(PLUGIN_GOOD));
    ASSERT_NE(plugin.GetWorker(), nullptr);

    Json::Value output;
    WorkerResp resp;
    EXPECT_TRUE(plugin.GetWorker()->Update(ActionInfo(), Json::Value(), output, resp));
    EXPECT_EQ(output["ran"].asString(), "OperationA");
    EXPECT_THAT(Events(), ElementsAre("worker made"));
    EXPECT_TRUE(qrixtest::SyslogLines().empty());
    EXPECT_EQ(QXCErrGet(), QXC_ERR_COPY) << "success never clears the error state";
}

TEST_F(WorkerPluginTest, MacroReportsTheLibrarysAbiMajor)
{
    void *handle = dlopen(PLUGIN_GOOD, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const auto version = reinterpret_cast<int (*)()>(dlsym(handle, "qrix_worker_abi_version"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version(), QRIX_PKGUTILS_ABI_VERSION);
    dlclose(handle);
}

TEST_F(WorkerPluginTest, UnloadDestroysTheWorkerThenClosesThePlugin)
{
    WorkerPlugin plugin;
    ASSERT_TRUE(plugin.Load(PLUGIN_GOOD));
    ASSERT_TRUE(IsMapped(PLUGIN_GOOD));
    plugin.Unload();
    // The destructor runs code of the plugin: had the plugin been closed first, it would crash.
    EXPECT_THAT(Events(), ElementsAre("worker made", "worker destroyed"));
    EXPECT_EQ(plugin.GetWorker(), nullptr);
    EXPECT_FALSE(IsMapped(PLUGIN_GOOD));
    plugin.Unload();
    EXPECT_THAT(Events(), ElementsAre("worker made", "worker destroyed"));
}

TEST_F(WorkerPluginTest, DestructorUnloads)
{
    {
        WorkerPlugin plugin;
        ASSERT_TRUE(plugin.Load(PLUGIN_GOOD));
    }
    EXPECT_THAT(Events(), ElementsAre("worker made", "worker destroyed"));
    EXPECT_FALSE(IsMapped(PLUGIN_GOOD));
}

TEST_F(WorkerPluginTest, LoadUnloadsThePreviousPluginFirst)
{
    WorkerPlugin plugin;
    ASSERT_TRUE(plugin.Load(PLUGIN_GOOD));
    ASSERT_TRUE(plugin.Load(PLUGIN_GOOD));
    EXPECT_THAT(Events(), ElementsAre("worker made", "worker destroyed", "worker made"));
    EXPECT_NE(plugin.GetWorker(), nullptr);
}

TEST_F(WorkerPluginTest, RefusedLoadLeavesNothingLoaded)
{
    WorkerPlugin plugin;
    ASSERT_TRUE(plugin.Load(PLUGIN_GOOD));
    EXPECT_FALSE(plugin.Load(PLUGIN_NO_ENTRIES));
    EXPECT_THAT(Events(), ElementsAre("worker made", "worker destroyed"));
    EXPECT_EQ(plugin.GetWorker(), nullptr);
    EXPECT_FALSE(IsMapped(PLUGIN_GOOD));
}

namespace {

struct Refusal {
    const char *name;
    // The path to load, made in a fresh temporary directory where a case needs a file.
    std::function<std::string(const qrixtest::TempDir &)> path;
    int code;
    const char *reason;
};

std::string Fixed(const char *path)
{
    return path;
}

std::string TextFile(const qrixtest::TempDir &dir)
{
    qrixtest::WriteFile(dir / "worker.so", "#!/bin/sh\necho not a shared object\n", 0755);
    return dir / "worker.so";
}

// A link on the way to the plugin that leads to itself.
std::string LinkLoop(const qrixtest::TempDir &dir)
{
    EXPECT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
    return dir / "loop/worker.so";
}

const Refusal kRefusals[] = {
    {"EmptyPath", [](const auto &) { return Fixed(""); }, QXC_ERR_INVALID_ARG, "not absolute"},
    {"RelativePath", [](const auto &) { return Fixed("plugin/libworker.so"); }, QXC_ERR_INVALID_ARG,
     "not absolute"},
    {"DotRelativePath", [](const auto &) { return Fixed("./libworker.so"); }, QXC_ERR_INVALID_ARG,
     "not absolute"},
    {"NulInPath", [](const auto &) { return std::string(PLUGIN_GOOD) + std::string(1, '\0'); },
     QXC_ERR_INVALID_ARG, "not absolute"},
    {"MissingFile", [](const auto &dir) { return dir / "libmissing.so"; }, QXC_ERR_NOT_FOUND,
     "no such file"},
    {"MissingDirectory", [](const auto &dir) { return dir / "gone/libworker.so"; },
     QXC_ERR_NOT_FOUND, "no such file"},
    {"FileWithTrailingSlash", [](const auto &dir) { return TextFile(dir) + "/"; },
     QXC_ERR_NOT_FOUND, "no such file"},
    {"LinkLoopOnTheWay", LinkLoop, QXC_ERR_PLUGIN_LOAD, "too many symbolic links"},
    {"NoSharedObject", TextFile, QXC_ERR_PLUGIN_LOAD, "file too short"},
    {"Directory", [](const auto &dir) { return dir.path(); }, QXC_ERR_PLUGIN_TRUST, "a directory"},
    {"UnresolvedSymbol", [](const auto &) { return Fixed(PLUGIN_UNRESOLVED); }, QXC_ERR_PLUGIN_LOAD,
     "qrixtest_defined_nowhere"},
    {"NoEntryPoints", [](const auto &) { return Fixed(PLUGIN_NO_ENTRIES); }, QXC_ERR_PLUGIN_ENTRY,
     "no entry point qrix_create_worker"},
    {"NoVersionEntryPoint", [](const auto &) { return Fixed(PLUGIN_NO_VERSION); },
     QXC_ERR_PLUGIN_ENTRY, "no entry point qrix_worker_abi_version"},
    {"NoWorkerMade", [](const auto &) { return Fixed(PLUGIN_NULL_WORKER); }, QXC_ERR_PLUGIN_ENTRY,
     "made no worker"},
    {"WorkerConstructorThrows", [](const auto &) { return Fixed(PLUGIN_THROWING); },
     QXC_ERR_PLUGIN_ENTRY, "made no worker"},
    {"NextAbiMajor", [](const auto &) { return Fixed(PLUGIN_NEXT_ABI); }, QXC_ERR_PLUGIN_ABI,
     "built for ABI major 2, this library is 1"},
    {"OlderAbiMajor", [](const auto &) { return Fixed(PLUGIN_OLD_ABI); }, QXC_ERR_PLUGIN_ABI,
     "built for ABI major 0, this library is 1"},
};

class WorkerPluginRefusal : public WorkerPluginTest,
                            public ::testing::WithParamInterface<Refusal> {};

} // namespace

TEST_P(WorkerPluginRefusal, FailsWithItsCodeAndOneLogLine)
{
    const qrixtest::TempDir dir;
    const std::string path = GetParam().path(dir);
    WorkerPlugin plugin;
    QXCErrSetEx(QXC_ERR_NONE, nullptr, 0);

    EXPECT_FALSE(plugin.Load(path));
    EXPECT_EQ(QXCErrGet(), GetParam().code) << QXCErrName(QXCErrGet());
    EXPECT_STREQ(QXCErrorGetFile(), "worker_plugin.cpp");
    EXPECT_EQ(plugin.GetWorker(), nullptr);
    ASSERT_EQ(qrixtest::SyslogLines().size(), 1u);
    const qrixtest::LogLine &line = qrixtest::SyslogLines().front();
    EXPECT_EQ(line.priority, LOG_ERR);
    EXPECT_THAT(line.text, StartsWith("worker_plugin.cpp:"));
    EXPECT_THAT(line.text, HasSubstr("Refused worker plugin " + std::string(path.c_str()) + ": "));
    EXPECT_THAT(line.text, HasSubstr(GetParam().reason));
    EXPECT_THAT(line.text, Not(HasSubstr("/proc/self/fd"))) << "the file, not its descriptor";
    // Only a plugin that passed every check is asked for a worker; none is left mapped.
    const bool checked = GetParam().code == QXC_ERR_PLUGIN_ENTRY && path == PLUGIN_NULL_WORKER;
    EXPECT_EQ(Events(),
              checked ? std::vector<std::string>{"create called"} : std::vector<std::string>{});
    if (!path.empty() && path.front() == '/') {
        EXPECT_FALSE(IsMapped(path));
    }
}

INSTANTIATE_TEST_SUITE_P(Plugins, WorkerPluginRefusal, ::testing::ValuesIn(kRefusals),
                         qrixtest::RowName());
