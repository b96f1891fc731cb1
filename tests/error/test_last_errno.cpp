// GetLastErrno: the errno of the system call behind the last failure, kept with its code through
// the report of the public call and through later successes; 0 for a failure that had none.
// The root lies on a small tmpfs of the test's own: filled (ENOSPC) or read-only (EROFS).
#include <qrix/pkgutils/error.h>
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/root_dir.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "error_code.h"
#include "private_tmpfs.h"
#include "skip_or_fail.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>

namespace {

using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::FileAttrs;
using QRIX::PkgUtils::GetLastErrno;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::RootDir;

const FileAttrs kAttrs{0, 0, 0644};

struct ErrnoCase {
    const char *name;
    unsigned long remount; // MS_RDONLY: the tmpfs is made read-only before the call
    std::function<bool(RootDir &root, const std::string &bigFile)> attempt;
    int code;
    int error;
};

QRIXTEST_PRINT_BY_NAME(ErrnoCase);

class LastErrno : public ::testing::TestWithParam<ErrnoCase> {
protected:
    void SetUp() override
    {
        rootPath_ = temp_ / "root";
        ASSERT_EQ(mkdir(rootPath_.c_str(), 0755), 0);
        if (!qrixtest::MountPrivateTmpfs(rootPath_, 0755))
            QRIX_SKIP_OR_FAIL(std::string("no private tmpfs: ") + std::strerror(errno));
        mounted_ = true;
        ASSERT_EQ(mount(nullptr, rootPath_.c_str(), nullptr, MS_REMOUNT, "size=64k"), 0);
        ASSERT_EQ(mkdir((rootPath_ + "/etc").c_str(), 0755), 0);
        bigFile_ = temp_ / "big";
        qrixtest::WriteFile(bigFile_, std::string(1024 * 1024, 'x'));
        ASSERT_TRUE(root_.Open(rootPath_));
    }
    void TearDown() override
    {
        if (mounted_)
            umount2(rootPath_.c_str(), MNT_DETACH);
    }

    qrixtest::TempDir temp_;
    std::string rootPath_;
    std::string bigFile_;
    bool mounted_ = false;
    RootDir root_;
};

TEST_P(LastErrno, KeepsTheSystemCallsErrnoWithTheCode)
{
    const ErrnoCase &row = GetParam();
    if (row.remount != 0) {
        ASSERT_EQ(mount(nullptr, rootPath_.c_str(), nullptr, MS_REMOUNT | row.remount, nullptr), 0);
    }
    errno = 0;
    ASSERT_FALSE(row.attempt(root_, bigFile_));
    EXPECT_EQ(qrixtest::Hex(QXCErrGet()), qrixtest::Hex(row.code));
    EXPECT_EQ(GetLastErrno(), row.error) << std::strerror(GetLastErrno());

    // A later success changes neither.
    EXPECT_TRUE(root_.MakeDirs("etc", FileAttrs{0, 0, 0755}));
    EXPECT_EQ(qrixtest::Hex(QXCErrGet()), qrixtest::Hex(row.code));
    EXPECT_EQ(GetLastErrno(), row.error);
}

const ErrnoCase kCases[] = {
    {"FullFilesystemCopy", 0,
     [](RootDir &root, const std::string &big) {
         InstallTransaction transaction(root);
         return transaction.AddFile(big, "etc/big", kAttrs, false) &&
                transaction.Commit(Durability::NoSync);
     },
     QXC_ERR_IO, ENOSPC},
    {"FullFilesystemFromRootDir", 0,
     [](RootDir &root, const std::string &big) {
         RootDir source;
         InstallTransaction transaction(root);
         return source.Open(big.substr(0, big.rfind('/'))) &&
                transaction.AddFile(source, "big", "etc/big", kAttrs, false) &&
                transaction.Commit(Durability::NoSync);
     },
     QXC_ERR_IO, ENOSPC},
    {"ReadOnlyMakeDirs", MS_RDONLY,
     [](RootDir &root, const std::string &) { return root.MakeDirs("etc/new", kAttrs); },
     QXC_ERR_CREATE, EROFS},
    {"ReadOnlyAddFile", MS_RDONLY,
     [](RootDir &root, const std::string &big) {
         InstallTransaction transaction(root);
         return transaction.AddFile(big, "etc/big", kAttrs, false);
     },
     QXC_ERR_CREATE, EROFS},
    // The read-only root's EROFS first, then a failure with no system call behind it.
    {"NoSystemCallBehindIt", MS_RDONLY,
     [](RootDir &root, const std::string &) {
         const RootDir closed;
         InstallTransaction transaction(closed);
         return root.MakeDirs("etc/new", kAttrs) || transaction.AddDirs("etc", kAttrs);
     },
     QXC_ERR_INVALID_ARG, 0},
};

INSTANTIATE_TEST_SUITE_P(Rows, LastErrno, ::testing::ValuesIn(kCases), qrixtest::RowName());

} // namespace
