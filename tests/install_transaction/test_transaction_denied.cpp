// Not run as root: a user installs into a root of its own that holds a directory of root's. Where
// the system refuses the change (EACCES, EPERM), the calls of RootDir and InstallTransaction fail
// with QXC_ERR_DENIED, GetLastErrno gives the refusal, and nothing they made is left behind; what
// the user may do succeeds. Each row runs in a child that has given up root.
#include <qrix/pkgutils/error.h>
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "transaction_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::FileAttrs;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::RootDir;
using transactiontest::Hex;
using transactiontest::Snapshot;
using transactiontest::StagingEntries;
using transactiontest::TreeSnapshot;

// Serves as both uid and gid. It must not be 0, or the child would keep root's rights and no row
// would be refused.
constexpr uid_t kUser = 65534;
const FileAttrs kUsers{kUser, kUser, 0755};
// Without privilege a process cannot give an entry to uid 0, so asking for these attributes is
// refused even in a directory the user may write to.
const FileAttrs kRoots{0, 0, 0755};

// What a row's call sees: the user's root, a source directory beside it, a file there.
struct Scene {
    RootDir root;
    RootDir source;
    std::string file;
};

// One call, or a transaction up to its Commit; false at the first failure.
using Attempt = std::function<bool(Scene &scene)>;

// `added` is an argument, so a row's Add calls have run before this body starts. A failed one
// skips Commit, which leaves that failure's code and errno as the last ones set.
bool Committed(InstallTransaction &transaction, bool added)
{
    return added && transaction.Commit(Durability::NoSync);
}

struct DeniedCase {
    const char *name;
    Attempt attempt;
    const char *made; // 0x1300 rows: ""; success rows: an entry of the user's that must be there
};

QRIXTEST_PRINT_BY_NAME(DeniedCase);

// The outcome of a row, as the child found it.
struct Outcome {
    // Stays -1 if the child never reached the attempt, which keeps a failed setup apart from a
    // refusal (0).
    int succeeded = -1;
    int code = 0;
    int error = 0;
};

class NotRoot : public ::testing::TestWithParam<DeniedCase> {
protected:
    void SetUp() override
    {
        // The child needs search permission here to reach both `root` and `src` once it has other
        // ids.
        ASSERT_EQ(chmod(temp_.path().c_str(), 0755), 0);
        root_ = temp_ / "root";
        // mkdir makes one level at a time, so parents are listed before their children.
        for (const char *dir : {"root", "root/sys", "root/mine", "src", "src/roots", "src/roots/d",
                                "src/users", "src/users/d"})
            ASSERT_EQ(mkdir((temp_ / dir).c_str(), 0755), 0);
        for (const char *file : {"src/file", "src/roots/a", "src/roots/d/b", "src/users/a",
                                 "src/users/d/b", "root/sys/entry"})
            qrixtest::WriteFile(temp_ / file, "data\n");
        // chown does not descend, so each entry is named. What is left out stays root's:
        // `root/sys` with its entry, `src` itself and all of `src/roots`.
        for (const char *users :
             {"root", "root/mine", "src/users", "src/users/a", "src/users/d", "src/users/d/b"})
            ASSERT_EQ(chown((temp_ / users).c_str(), kUser, kUser), 0);
    }

    // Runs `attempt` in a child with the user's ids only.
    Outcome RunAsUser(const Attempt &attempt) const
    {
        // The child has its own copy of memory after fork, so the outcome can only come back
        // through a pipe.
        int result[2] = {-1, -1};
        EXPECT_EQ(pipe(result), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(result[0]);
            Outcome outcome;
            // The uid goes last, because changing the groups needs the privilege that is lost with
            // it. Real, effective and saved ids are all set, so none is left to switch back to.
            if (setgroups(0, nullptr) == 0 && setresgid(kUser, kUser, kUser) == 0 &&
                setresuid(kUser, kUser, kUser) == 0) {
                Scene scene;
                scene.file = temp_ / "src/file";
                // Opened after the ids have changed, so the descriptors are obtained with the
                // user's rights and not root's.
                if (scene.root.Open(root_) && scene.source.Open(temp_ / "src")) {
                    outcome.succeeded = attempt(scene) ? 1 : 0;
                    // The row's transaction is a local of the attempt and is already destroyed
                    // here, so its cleanup must leave both values as the failure set them.
                    outcome.code = QXCErrGet();
                    outcome.error = QRIX::PkgUtils::GetLastErrno();
                }
            }
            const bool sent = write(result[1], &outcome, sizeof outcome) == sizeof outcome;
            // _exit runs no destructors or exit handlers, so the child neither tears down its copy
            // of the fixture nor flushes test output it inherited.
            _exit(sent ? 0 : 1);
        }
        // With the parent's write end closed, a child that dies without writing makes the read
        // return 0 instead of blocking.
        close(result[1]);
        Outcome outcome;
        EXPECT_EQ(read(result[0], &outcome, sizeof outcome), static_cast<ssize_t>(sizeof outcome));
        close(result[0]);
        int status = 0;
        // Once the child is reaped, nothing changes the tree while the caller inspects it.
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return outcome;
    }

    qrixtest::TempDir temp_;
    std::string root_;
};

TEST_P(NotRoot, RefusedChangesAreDeniedAndLeaveNothing)
{
    const DeniedCase &row = GetParam();
    // Taken by the parent, still root, before the fork.
    const TreeSnapshot before = Snapshot(root_);
    const Outcome outcome = RunAsUser(row.attempt);
    ASSERT_NE(outcome.succeeded, -1) << "the child could not give up root or open the roots";
    // Checked ahead of the branch, so a successful row must leave no staging entries either.
    EXPECT_EQ(StagingEntries(temp_.path()), std::vector<std::string>());
    if (*row.made != '\0') {
        EXPECT_EQ(outcome.succeeded, 1) << Hex(outcome.code);
        struct stat made {};
        // `made` is relative to the temporary directory, hence the `root/` prefix in the rows.
        ASSERT_EQ(lstat((temp_ / row.made).c_str(), &made), 0);
        EXPECT_EQ(made.st_uid, kUser);
        return;
    }
    EXPECT_EQ(outcome.succeeded, 0);
    EXPECT_EQ(Hex(outcome.code), Hex(QXC_ERR_DENIED));
    // Writing into `root/sys` without permission gives EACCES, and giving an entry to uid 0 gives
    // EPERM.
    EXPECT_TRUE(outcome.error == EACCES || outcome.error == EPERM) << outcome.error;
    EXPECT_EQ(Snapshot(root_), before);
}

// A row aimed at `sys` is refused for its place, one aimed at `mine` for the owner asked for. The
// trees `roots` and `users` have the same shape, so into `mine` only their owner decides between
// refusal and success.
const DeniedCase kCases[] = {
    {"MakeDirsInRootsDir", [](Scene &s) { return s.root.MakeDirs("sys/new/sub", kUsers); }, ""},
    {"MakeDirsForRoot", [](Scene &s) { return s.root.MakeDirs("mine/new/sub", kRoots); }, ""},
    {"AddDirsInRootsDir",
     [](Scene &s) {
         InstallTransaction t(s.root);
         return Committed(t, t.AddDirs("sys/new/sub", kUsers));
     },
     ""},
    {"AddDirsForRoot",
     [](Scene &s) {
         InstallTransaction t(s.root);
         return Committed(t, t.AddDirs("mine/new/sub", kRoots));
     },
     ""},
    {"AddFileInRootsDir",
     [](Scene &s) {
         InstallTransaction t(s.root);
         return Committed(t, t.AddFile(s.file, "sys/f", kUsers, false));
     },
     ""},
    {"AddFileFromRootDirInRootsDir",
     [](Scene &s) {
         InstallTransaction t(s.root);
         return Committed(t, t.AddFile(s.source, "file", "sys/f", kUsers, false));
     },
     ""},
    {"AddFileForRoot",
     [](Scene &s) {
         InstallTransaction t(s.root);
         return Committed(t, t.AddFile(s.file, "mine/f", kRoots, false));
     },
     ""},
    {"AddSymlinkInRootsDir",
     [](Scene &s) {
         InstallTransaction t(s.root);
         return Committed(t, t.AddSymlink("entry", "sys/link", false));
     },
     ""},
    {"AddRemovalOfRootsEntry",
     [](Scene &s) {
         InstallTransaction t(s.root);
         return Committed(t, t.AddRemoval("sys/entry"));
     },
     ""},
    {"AddTreeOfRootsFiles",
     [](Scene &s) {
         InstallTransaction t(s.root);
         return Committed(t, t.AddTree(s.source, "roots", "mine", false));
     },
     ""},
    {"AddTreeIntoRootsDir",
     [](Scene &s) {
         InstallTransaction t(s.root);
         return Committed(t, t.AddTree(s.source, "users", "sys", false));
     },
     ""},
    {"JournalInRootsDir",
     [](Scene &s) {
         InstallTransaction t(s.root);
         return Committed(t, t.SetJournal("sys/journal") &&
                                 t.AddFile(s.file, "mine/f", kUsers, false));
     },
     ""},
    {"MakeDirsForItself", [](Scene &s) { return s.root.MakeDirs("mine/new/sub", kUsers); },
     "root/mine/new/sub"},
    {"AddFileForItself",
     [](Scene &s) {
         InstallTransaction t(s.root);
         return Committed(t, t.AddFile(s.file, "mine/f", kUsers, false));
     },
     "root/mine/f"},
    {"AddTreeOfItsOwnFiles",
     [](Scene &s) {
         InstallTransaction t(s.root);
         return Committed(t, t.AddTree(s.source, "users", "mine", false));
     },
     "root/mine/d/b"},
};

// Each row gets a fresh fixture and so a fresh tree, which lets several rows use the same target,
// such as `mine/f`.
INSTANTIATE_TEST_SUITE_P(Rows, NotRoot, ::testing::ValuesIn(kCases), qrixtest::RowName());

} // namespace
