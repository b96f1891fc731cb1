// The transaction's lookups go through the resolver's one openat2 entry: where openat2 is missing
// (ENOSYS) the whole process asks once and walks from then on, Commit included; where the
// kernel's retries after racing renames run out (EAGAIN, EXDEV), Commit fails with 0x0B00 as
// every other lookup does. syscall() is this executable's own (qrix_syscall_refusal), so the
// library's openat2 calls are counted and refused here.
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "syscall_refusal.h"
#include "transaction_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/syscall.h>

namespace {

using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::FileAttrs;
using QRIX::PkgUtils::InstallTransaction;
using transactiontest::FileHolds;
using transactiontest::Hex;
using transactiontest::RootFixture;

class Openat2Refused : public RootFixture {
protected:
    void TearDown() override { qrixtest::RefuseSyscall(SYS_openat2, 0); }

    bool IsDir(const std::string &rel) const
    {
        struct stat st {};
        return lstat(RootPath(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    bool IsLink(const std::string &rel) const
    {
        struct stat st {};
        return lstat(RootPath(rel).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
};

// In a child of its own: the memory of ENOSYS lasts for the process.
TEST_F(Openat2Refused, ByEnosysCommitWalksAfterOneCall)
{
    EXPECT_EXIT(
        {
            qrixtest::RefuseSyscall(SYS_openat2, ENOSYS);
            const int before = qrixtest::SyscallCalls(SYS_openat2);
            InstallTransaction transaction(root);
            const bool added =
                transaction.AddDirs("opt/app", FileAttrs{0, 0, 0755}) &&
                transaction.AddFile(newConf_, "opt/app/new.conf", FileAttrs{0, 0, 0644}, false) &&
                transaction.AddSymlink("new.conf", "opt/app/new.link", false) &&
                transaction.AddFile(newConf_, "etc/old.conf", FileAttrs{0, 0, 0644}, true) &&
                transaction.AddRemoval("etc/link");
            const bool committed = added && transaction.Commit(Durability::NoSync);
            const int calls = qrixtest::SyscallCalls(SYS_openat2) - before;
            const bool inPlace =
                IsDir("opt/app") && FileHolds(RootPath("opt/app/new.conf"), "new\n") &&
                IsLink("opt/app/new.link") && FileHolds(RootPath("etc/old.conf"), "new\n") &&
                !IsLink("etc/link");
            std::fprintf(stderr, "committed %d, in place %d, openat2 calls %d\n", committed,
                         inPlace, calls);
            std::exit(committed && inPlace && calls == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

struct RetryRow {
    const char *name;
    int error;
};

QRIXTEST_PRINT_BY_NAME(RetryRow);

class Openat2Retries : public Openat2Refused, public testing::WithParamInterface<RetryRow> {};

// The entries are added with openat2 answering; only Commit's lookups meet the refusal.
TEST_P(Openat2Retries, RunningOutFailsCommitAsARace)
{
    InstallTransaction transaction(root);
    ASSERT_TRUE(transaction.AddFile(newConf_, "etc/old.conf", FileAttrs{0, 0, 0644}, true));
    ASSERT_TRUE(transaction.AddSymlink("old.conf", "bin/new.link", false));
    qrixtest::RefuseSyscall(SYS_openat2, GetParam().error);
    const int calls = qrixtest::SyscallCalls(SYS_openat2);
    EXPECT_FALSE(transaction.Commit(Durability::NoSync));
    EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_RACE));
    EXPECT_GT(qrixtest::SyscallCalls(SYS_openat2) - calls, 1) << "no retry";
    qrixtest::RefuseSyscall(SYS_openat2, 0);
    EXPECT_TRUE(FileHolds(RootPath("etc/old.conf"), "old\n"));
    EXPECT_FALSE(IsLink("bin/new.link"));
}

const RetryRow kRetryRows[] = {
    {"Eagain", EAGAIN},
    {"Exdev", EXDEV},
};

INSTANTIATE_TEST_SUITE_P(Refusals, Openat2Retries, testing::ValuesIn(kRetryRows),
                         qrixtest::RowName());

} // namespace
