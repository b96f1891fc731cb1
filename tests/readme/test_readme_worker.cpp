// The worker of README.md's "A worker in brief", built from the README as it stands, loaded as a
// package manager loads it and run on a first install into an empty root.
#include <qrix/pkgutils/worker_plugin.h>

#include <qrix/platform/core.h>

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace {

using QRIX::PkgUtils::ActionInfo;
using QRIX::PkgUtils::WorkerPlugin;
using QRIX::PkgUtils::WorkerResp;

// A fresh directory, plugin and response are made for each test, so nothing installed or reported
// by one test is seen by another. SetUp loads the worker and describes the action before Install
// can be called.
class ReadmeWorker : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directory(dir_ / "root");
        // The source file has mode 0600, so the 0644 expected after the install cannot have been
        // copied from it.
        qrixtest::WriteFile(dir_ / "app.conf", "colour = blue\n", 0600);
        // A failed assertion in SetUp keeps the test body from running, so the tests can use
        // GetWorker without checking the load again.
        ASSERT_TRUE(plugin_.Load(README_WORKER)) << QXCErrName(QXCErrGet());
        ASSERT_TRUE(action_.SetPkgName("app") && action_.SetRootDir(dir_ / "root") &&
                    action_.SetActionType(ActionInfo::ActionInstall));
    }

    // Runs the worker's Update with {"config": config}.
    bool Install(const std::string &config)
    {
        Json::Value input(Json::objectValue);
        input["config"] = config;
        return plugin_.GetWorker()->Update(action_, input, output_, resp_);
    }

    // A directory left behind, even an empty etc, makes this false, so it also detects an
    // incomplete cleanup.
    bool RootIsEmpty() const { return std::filesystem::is_empty(dir_ / "root"); }

    // Members are destroyed in reverse order: the directory, declared first, outlives the plugin
    // and the response.
    const qrixtest::TempDir dir_;
    WorkerPlugin plugin_;
    ActionInfo action_;
    Json::Value output_;
    WorkerResp resp_;
};

struct stat StatOf(const std::string &path)
{
    // lstat does not follow links, so a link in place of the file would show in st_mode. If the
    // call fails, the failure is recorded and the zeroed structure is returned.
    struct stat status = {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
}

} // namespace

TEST_F(ReadmeWorker, FirstInstallIntoAnEmptyRoot)
{
    ASSERT_TRUE(Install(dir_ / "app.conf")) << resp_.GetErrJsonArray().toStyledString();
    EXPECT_EQ(qrixtest::ReadFile(dir_ / "root/etc/app/app.conf"), "colour = blue\n");
    const struct stat file = StatOf(dir_ / "root/etc/app/app.conf");
    // The whole st_mode is compared, type and permissions together, so an extra set-ID bit would
    // fail too.
    EXPECT_EQ(file.st_mode, S_IFREG | 0644);
    EXPECT_EQ(file.st_uid, 0u);
    EXPECT_EQ(file.st_gid, 0u);
    EXPECT_EQ(StatOf(dir_ / "root/etc/app").st_mode, S_IFDIR | 0755);
    // The reported path is the one seen from inside the root, without the temporary directory in
    // front.
    EXPECT_EQ(output_["installed"].asString(), "/etc/app/app.conf");
    EXPECT_TRUE(resp_.GetErrJsonArray().empty());
}

TEST_F(ReadmeWorker, SecondInstallReplacesTheFile)
{
    ASSERT_TRUE(Install(dir_ / "app.conf"));
    // The content must differ from the first, or an install that left the old file in place would
    // pass.
    qrixtest::WriteFile(dir_ / "app.conf", "colour = green\n", 0600);
    ASSERT_TRUE(Install(dir_ / "app.conf"));
    EXPECT_EQ(qrixtest::ReadFile(dir_ / "root/etc/app/app.conf"), "colour = green\n");
}

TEST_F(ReadmeWorker, FailureReachesTheResponseWithTheCodesNameAndText)
{
    EXPECT_FALSE(Install(dir_ / "missing.conf"));
    const Json::Value messages = resp_.GetErrJsonArray();
    // The size is asserted first because the checks below index message 0.
    ASSERT_EQ(messages.size(), 1u) << messages.toStyledString();
    EXPECT_EQ(messages[0]["message_i18n"].asString(), "app:install_failed");
    // The path argument is relative to the root, without the leading slash that "installed"
    // carries on success.
    EXPECT_EQ(messages[0]["args"][0].asString(), "etc/app/app.conf");
    EXPECT_EQ(messages[0]["args"][1].asString(), "QXC_ERR_NOT_FOUND");
    EXPECT_EQ(messages[0]["message"].asString(),
              std::string("Cannot install etc/app/app.conf: QXC_ERR_NOT_FOUND: ") +
                  QXCErrText(QXC_ERR_NOT_FOUND));
    EXPECT_TRUE(RootIsEmpty()) << "the directories made for the file are gone with it";
}

TEST_F(ReadmeWorker, InputWithoutConfigIsRefusedInPlainWords)
{
    Json::Value noConfig(Json::objectValue);
    EXPECT_FALSE(plugin_.GetWorker()->Update(action_, noConfig, output_, resp_));
    ASSERT_EQ(resp_.GetErrJsonArray().size(), 1u);
    EXPECT_EQ(resp_.GetErrJsonArray()[0]["message"].asString(),
              "The input names no configuration file");
    EXPECT_TRUE(RootIsEmpty());
}
