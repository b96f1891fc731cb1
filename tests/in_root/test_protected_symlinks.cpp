// fs.protected_symlinks below a root: user 65534 plants root/tmp/x -> /etc in a sticky directory
// that others may write (root/tmp, owned by user 4000, as are the root and root/etc, so that the
// link is a safe transition), and each operation that passes through
// x either follows it into root/etc, where the kernel would, or is refused with 0xBE00 with
// nothing in root/etc changed. Built twice: with the kernel's lookup, and with openat2 filtered
// (ENOSYS) so that the walk serves; both must judge each row alike. One operation plants the link
// only in the moment between MakeDirs' lookups and its mkdirat of x, from an interposed mkdirat,
// so that MakeDirs meets the link where it already expected to create x.
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/root_dir.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "error_code.h"
#include "protected_symlinks.h"
#include "skip_or_fail.h"
#include "syslog_capture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <tuple>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::FileAttrs;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::RootDir;

constexpr uid_t kOther = 65534;   // the user who plants links
constexpr uid_t kDirOwner = 4000; // the owner of root/tmp

// The link planted by the interposed mkdirat when it is about to make `name`.
struct PlantAtMkdir {
    std::atomic<bool> armed{false};
    std::string name;
    std::string link;
    uid_t owner = 0;
};

PlantAtMkdir plant;

} // namespace

QRIX_INTERPOSE int mkdirat(int dirFd, const char *path, mode_t mode)
{
    if (plant.armed.load() && plant.name == path) {
        plant.armed = false;
        const int saved = errno;
        if (symlink("/etc", plant.link.c_str()) != 0 ||
            lchown(plant.link.c_str(), plant.owner, static_cast<gid_t>(-1)) != 0)
            ADD_FAILURE() << "planting " << plant.link << ": " << std::strerror(errno);
        errno = saved;
    }
    return static_cast<int>(syscall(SYS_mkdirat, dirFd, path, mode));
}

namespace {

// Everything below `top`, links not followed: path -> (inode, mode, owner).
using Snapshot = std::map<std::string, std::tuple<ino_t, mode_t, uid_t>>;

Snapshot TakeSnapshot(const std::string &top)
{
    Snapshot snapshot;
    for (const auto &entry : fs::recursive_directory_iterator(top)) {
        struct stat st {};
        EXPECT_EQ(lstat(entry.path().c_str(), &st), 0);
        snapshot[entry.path().string()] = {st.st_ino, st.st_mode, st.st_uid};
    }
    return snapshot;
}

bool Exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

struct LinkCase {
    const char *name;
    mode_t tmpMode; // of root/tmp
    uid_t linkOwner;
    int setting; // fs.protected_symlinks
    bool followed;
};

QRIXTEST_PRINT_BY_NAME(LinkCase);

const LinkCase kLinkCases[] = {
    {"OthersLinkInStickyDirRefused", 01777, kOther, 1, false},
    {"FollowersOwnLinkFollowed", 01777, 0, 1, true},
    {"DirOwnersLinkFollowed", 01777, kDirOwner, 1, true},
    {"OthersLinkWithProtectionOffFollowed", 01777, kOther, 0, true},
    {"OthersLinkInDirNotStickyFollowed", 0777, kOther, 1, true},
    {"OthersLinkInStickyDirOthersCannotWriteFollowed", 01775, kOther, 1, true},
};

// Where the operation runs: the root, its root/etc, and a source file outside the root.
struct Scene {
    RootDir &root;
    std::string etc;
    std::string source;
};

struct Operation {
    const char *name;
    bool plantAtMkdir; // x is planted only when MakeDirs is about to make it
    bool (*run)(const Scene &scene);
    bool (*reachedEtc)(const Scene &scene); // the effect in root/etc, had x been followed
};

QRIXTEST_PRINT_BY_NAME(Operation);

bool Commit(InstallTransaction &transaction)
{
    return transaction.Commit(Durability::NoSync);
}

const Operation kOperations[] = {
    {"AddFileBelowTheLink", false,
     [](const Scene &s) {
         InstallTransaction transaction(s.root);
         return transaction.AddFile(s.source, "tmp/x/new.conf", FileAttrs{0, 0, 0644}, false) &&
                Commit(transaction);
     },
     [](const Scene &s) { return Exists(s.etc + "/new.conf"); }},
    {"AddSymlinkBelowTheLink", false,
     [](const Scene &s) {
         InstallTransaction transaction(s.root);
         return transaction.AddSymlink("target", "tmp/x/new.link", false) && Commit(transaction);
     },
     [](const Scene &s) { return Exists(s.etc + "/new.link"); }},
    {"AddRemovalBelowTheLink", false,
     [](const Scene &s) {
         InstallTransaction transaction(s.root);
         return transaction.AddRemoval("tmp/x/victim") && Commit(transaction);
     },
     [](const Scene &s) { return !Exists(s.etc + "/victim"); }},
    {"MakeDirsBelowTheLink", false,
     [](const Scene &s) {
         return s.root.MakeDirs("tmp/x/made", FileAttrs{0, 0, 0755});
     },
     [](const Scene &s) { return Exists(s.etc + "/made"); }},
    {"AddDirsBelowTheLink", false,
     [](const Scene &s) {
         InstallTransaction transaction(s.root);
         return transaction.AddDirs("tmp/x/made", FileAttrs{0, 0, 0755}) && Commit(transaction);
     },
     [](const Scene &s) { return Exists(s.etc + "/made"); }},
    {"MakeDirsThroughLinkPlantedAtMkdir", true,
     [](const Scene &s) {
         return s.root.MakeDirs("tmp/x/made", FileAttrs{0, 0, 0755});
     },
     [](const Scene &s) { return Exists(s.etc + "/made"); }},
};

class ProtectedSymlinks : public testing::TestWithParam<std::tuple<Operation, LinkCase>> {
protected:
    void SetUp() override
    {
        const auto &[operation, c] = GetParam();
        setting_ = std::make_unique<qrixtest::ProtectedSymlinksSetting>(c.setting);
        if (!setting_->IsHeld())
            QRIX_SKIP_OR_FAIL("fs.protected_symlinks cannot be set to " +
                              std::to_string(c.setting));
        for (const char *name : {"root", "root/etc", "root/tmp"})
            ASSERT_EQ(mkdir((dir_ / name).c_str(), 0755), 0) << name;
        qrixtest::WriteFile(dir_ / "root/etc/victim", "victim");
        qrixtest::WriteFile(source_, "new");
        // The root and root/etc are root/tmp's owner's too: a link from root/tmp to the root is
        // then a safe transition, and fs.protected_symlinks alone decides.
        for (const char *name : {"root", "root/etc", "root/tmp"})
            ASSERT_EQ(chown((dir_ / name).c_str(), kDirOwner, kDirOwner), 0) << name;
        ASSERT_EQ(chmod((dir_ / "root/tmp").c_str(), c.tmpMode), 0);
        plant.name = "x";
        plant.link = dir_ / "root/tmp/x";
        plant.owner = c.linkOwner;
        if (operation.plantAtMkdir) {
            plant.armed = true;
        } else {
            ASSERT_EQ(symlink("/etc", plant.link.c_str()), 0);
            ASSERT_EQ(lchown(plant.link.c_str(), c.linkOwner, static_cast<gid_t>(-1)), 0);
        }
        ASSERT_TRUE(root_.Open(dir_ / "root"));
    }

    void TearDown() override { plant.armed = false; }

    qrixtest::TempDir dir_;
    std::string source_ = dir_ / "source";
    std::unique_ptr<qrixtest::ProtectedSymlinksSetting> setting_;
    RootDir root_;
};

TEST_P(ProtectedSymlinks, LinkIsFollowedOnlyWhereTheKernelWould)
{
    const auto &[operation, c] = GetParam();
    const Scene scene{root_, dir_ / "root/etc", source_};
    const Snapshot before = TakeSnapshot(scene.etc);
    QXCErrSetEx(0, "test", 0);
    const bool ok = operation.run(scene);
    EXPECT_FALSE(plant.armed) << "the link was never planted";
    if (c.followed) {
        EXPECT_TRUE(ok) << qrixtest::Hex(QXCErrGet());
        EXPECT_TRUE(operation.reachedEtc(scene));
        return;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(qrixtest::Hex(QXCErrGet()), qrixtest::Hex(QXC_ERR_BAD_PATH));
    EXPECT_EQ(TakeSnapshot(scene.etc), before);
}

std::string OperationAndCase(const testing::TestParamInfo<std::tuple<Operation, LinkCase>> &info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Operations, ProtectedSymlinks,
                         testing::Combine(testing::ValuesIn(kOperations),
                                          testing::ValuesIn(kLinkCases)),
                         OperationAndCase);

} // namespace
