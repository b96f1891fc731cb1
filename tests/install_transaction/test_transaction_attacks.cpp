// Attacks on the transaction's removal walks, Recover's reading of journal names, and the
// Unchanged outcome of AddConfigFile. User 65534 owns the directories it races in.
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/manifest.h>
#include <qrix/pkgutils/root_dir.h>
#include <qrix/platform/core.h>

#include "acl_support.h"
#include "case_table.h"
#include "journal.h"
#include "sha256.h"
#include "skip_or_fail.h"
#include "syslog_capture.h"
#include "temp_dir.h"
#include "transaction_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using QRIX::PkgUtils::ConfigOutcome;
using QRIX::PkgUtils::FileAttrs;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::Manifest;
using QRIX::PkgUtils::RootDir;
using QRIX::PkgUtils::detail::EncodeJournalRecord;
using QRIX::PkgUtils::detail::JournalRecord;
using QRIX::PkgUtils::detail::JournalType;
using transactiontest::Hex;

constexpr uid_t kUser = 65534;

// Runs `what` in a child process as user 65534; true when it returned true.
template <typename What> bool AsUser(What what)
{
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kUser, kUser, kUser) != 0 ||
            setresuid(kUser, kUser, kUser) != 0)
            _exit(2);
        _exit(what() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Armed: the first openat(fd, "..") from a directory whose path ends in `from` is preceded by
// user 65534's rename of `moveFrom` to `moveTo`.
struct DotDotStrike {
    bool armed = false;
    std::string whenIn;
    std::string moveFrom;
    std::string moveTo;
    int strikes = 0;
};
DotDotStrike strike;

// Set: a file made under a staging name gets its directory's group, whatever the directory's
// set-group-ID bit says, as on a filesystem mounted with grpid (the BSD rule).
bool newFilesTakeDirGroup = false;

void GiveDirGroup(int dirFd, int fd)
{
    struct stat dir = {};
    if (fstat(dirFd, &dir) == 0)
        static_cast<void>(fchown(fd, static_cast<uid_t>(-1), dir.st_gid));
}

std::string FdPath(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char text[PATH_MAX] = {};
    const ssize_t length = readlink(link, text, sizeof text - 1);
    return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

bool EndsWith(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

QRIX_INTERPOSE int openat(int dirFd, const char *path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (strike.armed && std::strcmp(path, "..") == 0) {
        const std::string where = FdPath(dirFd);
        if (where.find(".qrix-stage.") != std::string::npos && EndsWith(where, strike.whenIn)) {
            strike.armed = false;
            const int saved = errno;
            // The top staged directory's name is only known now.
            const std::string from = where.substr(0, where.size() - strike.whenIn.size()) + "/x";
            if (AsUser([&] { return rename(from.c_str(), strike.moveTo.c_str()) == 0; }))
                ++strike.strikes;
            errno = saved;
        }
    }
    const int fd = static_cast<int>(syscall(SYS_openat, dirFd, path, flags, mode));
    if (newFilesTakeDirGroup && fd >= 0 && (flags & O_CREAT) != 0 &&
        std::strncmp(path, ".qrix-stage.", 12) == 0) {
        const int saved = errno;
        GiveDirGroup(dirFd, fd);
        errno = saved;
    }
    return fd;
}

namespace {

// Armed: once Commit gives the directory `dirPath` the mode `mode`, user 65534 puts a file of its
// own under the staging name in it that holds `staged`.
struct ModeStrike {
    bool armed = false;
    std::string dirPath;
    mode_t mode = 0;
    std::string staged;
    int strikes = 0;
};
ModeStrike modeStrike;

// As user 65534: a file of its own, holding "evil\n", made in `dir` and renamed to `target`.
bool UserRenamesOwnFileTo(const std::string &dir, const std::string &target)
{
    const std::string mine = dir + "/mine";
    return AsUser([&] {
        const int fd = open(mine.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        return fd >= 0 && write(fd, "evil\n", 5) == 5 && close(fd) == 0 &&
               rename(mine.c_str(), target.c_str()) == 0;
    });
}

void PutOwnFileUnderStagingNameOf(const std::string &dir, const std::string &content)
{
    for (const std::string &name : transactiontest::StagingEntries(dir)) {
        if (qrixtest::ReadFile(dir + "/" + name) == content &&
            UserRenamesOwnFileTo(dir, dir + "/" + name)) {
            ++modeStrike.strikes;
            return;
        }
    }
}

} // namespace

QRIX_INTERPOSE int fchmod(int fd, mode_t mode)
{
    const int result = static_cast<int>(syscall(SYS_fchmod, fd, mode));
    if (result == 0 && modeStrike.armed && mode == modeStrike.mode &&
        FdPath(fd) == modeStrike.dirPath) {
        modeStrike.armed = false;
        const int saved = errno;
        PutOwnFileUnderStagingNameOf(modeStrike.dirPath, modeStrike.staged);
        errno = saved;
    }
    return result;
}

namespace {

class Attack : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(chmod(temp_.path().c_str(), 0755), 0);
        for (const char *dir : {"root", "root/home", "root/home/u", "root/var", "src", "outside"})
            ASSERT_EQ(mkdir((temp_ / dir).c_str(), 0755), 0);
        ASSERT_EQ(chown((temp_ / "root/home/u").c_str(), kUser, kUser), 0);
        // A sticky directory everyone may write to, as /tmp: others' files there are safe.
        ASSERT_EQ(chmod((temp_ / "outside").c_str(), 01777), 0);
        qrixtest::WriteFile(temp_ / "outside/victim", "root's\n", 0600);
        ASSERT_EQ(mkdir((temp_ / "outside/victimdir").c_str(), 0755), 0);
        ASSERT_TRUE(root.Open(temp_ / "root"));
    }
    void WriteJournal(const std::vector<JournalRecord> &records)
    {
        std::string bytes;
        EncodeJournalRecord(JournalRecord{}, bytes);
        for (const JournalRecord &r : records)
            EncodeJournalRecord(r, bytes);
        qrixtest::WriteFile(temp_ / "root/var/journal", bytes, 0600);
    }
    struct stat StatOf(const std::string &rel)
    {
        struct stat status = {};
        EXPECT_EQ(lstat((temp_ / rel).c_str(), &status), 0) << rel;
        return status;
    }

    qrixtest::TempDir temp_;
    RootDir root;
};

// Rollback of a tree whose directories belong to user 65534 (as in its source): while the walk is
// in d/x/y, the user moves x to the sticky directory beside the root. The walk's "..", taken from
// y, then x, lands there and empties it.
TEST_F(Attack, RollbackWalkNeverLeavesTheStagedTree)
{
    for (const char *dir : {"src/tree", "src/tree/d", "src/tree/d/x", "src/tree/d/x/y"})
        ASSERT_EQ(mkdir((temp_ / dir).c_str(), 0755), 0);
    for (const char *dir : {"src/tree/d", "src/tree/d/x"})
        ASSERT_EQ(chown((temp_ / dir).c_str(), kUser, kUser), 0);
    qrixtest::WriteFile(temp_ / "src/f", "f\n", 0644);
    RootDir source;
    ASSERT_TRUE(source.Open(temp_ / "src/tree"));
    {
        InstallTransaction t(root);
        ASSERT_TRUE(t.AddTree(source, "", "", false)) << Hex(QXCErrGet());
        ASSERT_TRUE(t.AddFile(temp_ / "src/f", "f", {}, false));
        qrixtest::WriteFile(temp_ / "root/f", "in the way\n", 0644); // Commit fails: rollback
        strike = {true, "/x/y", "", temp_ / "outside/x", 0};
        EXPECT_FALSE(t.Commit(QRIX::PkgUtils::Durability::NoSync));
        strike.armed = false;
    }
    ASSERT_EQ(strike.strikes, 1) << "the race did not happen";
    EXPECT_EQ(access((temp_ / "outside/victim").c_str(), F_OK), 0)
        << "rollback removed a root-owned file in a sticky directory outside the root";
    EXPECT_EQ(access((temp_ / "outside/victimdir").c_str(), F_OK), 0);
}

// A journal whose names hold "/" or "..": Recover must act in the named directory only.
struct HostileName {
    const char *name;
    JournalRecord (*make)(const struct stat &victim, const struct stat &victimDir);
    const char *victim; // below "outside", expected to stay
};

JournalRecord UndoRemovesOutside(const struct stat &victim, const struct stat &)
{
    JournalRecord r;
    r.type = JournalType::Entry;
    r.kind = 0; // File, nothing under the name before: Undo removes what the name holds
    r.relPath = "a";
    r.name = "../outside/victim";
    r.spare = ".qrix-stage.0123456789abcdef";
    r.dev = victim.st_dev;
    r.ino = victim.st_ino;
    return r;
}

JournalRecord UndoMovesOutsideIn(const struct stat &victim, const struct stat &)
{
    JournalRecord r;
    r.type = JournalType::Entry;
    r.kind = 2; // Removal: Undo renames the spare back to the name
    r.relPath = "stolen";
    r.name = "stolen";
    r.spare = "../outside/victim";
    r.pinDev = victim.st_dev;
    r.pinIno = victim.st_ino;
    return r;
}

JournalRecord MadeDirOutside(const struct stat &, const struct stat &victimDir)
{
    JournalRecord r;
    r.type = JournalType::MakeDir;
    r.flags = 1;
    r.relPath = "a";
    r.name = "../outside/victimdir";
    r.dev = victimDir.st_dev;
    r.ino = victimDir.st_ino;
    return r;
}

const HostileName kHostileNames[] = {
    {"UndoUnlinksThroughDotDot", UndoRemovesOutside, "victim"},
    {"UndoRenamesOutsideFileIn", UndoMovesOutsideIn, "victim"},
    {"MadeDirRmdirsThroughDotDot", MadeDirOutside, "victimdir"},
};

TEST_F(Attack, RecoverNeverActsOutsideTheRootForANameWithSlash)
{
    for (const HostileName &row : kHostileNames) {
        SCOPED_TRACE(row.name);
        const struct stat victim = StatOf("outside/victim");
        const struct stat victimDir = StatOf("outside/victimdir");
        JournalRecord commit;
        commit.type = JournalType::Commit;
        WriteJournal({row.make(victim, victimDir), commit});
        const bool recovered = InstallTransaction::Recover(root, "var/journal");
        EXPECT_EQ(access((temp_ / (std::string("outside/") + row.victim)).c_str(), F_OK), 0)
            << "Recover (" << recovered << ") changed an entry outside the root";
        // Put the victims back for the next row.
        rename((temp_ / "root/stolen").c_str(), (temp_ / "outside/victim").c_str());
        if (access((temp_ / "outside/victim").c_str(), F_OK) != 0)
            qrixtest::WriteFile(temp_ / "outside/victim", "root's\n", 0600);
        mkdir((temp_ / "outside/victimdir").c_str(), 0755);
        unlink((temp_ / "root/var/journal").c_str());
    }
}

// After a crash past Placed, user 65534 puts its own directory, which holds a directory of root's
// with root's file, under a staging name that the journal names in its directory. Recover removes
// whatever is there, all the way down.
TEST_F(Attack, RecoverRemovesOnlyWhatTheJournalRecorded)
{
    const std::string spare = ".qrix-stage.0123456789abcdef";
    ASSERT_EQ(mkdir((temp_ / "root/home/u/mine").c_str(), 0755), 0);
    ASSERT_EQ(chown((temp_ / "root/home/u/mine").c_str(), kUser, kUser), 0);
    ASSERT_EQ(mkdir((temp_ / "root/home/u/mine/roots").c_str(), 0755), 0);
    qrixtest::WriteFile(temp_ / "root/home/u/mine/roots/data", "root's\n", 0644);
    ASSERT_TRUE(AsUser([&] {
        return rename((temp_ / "root/home/u/mine").c_str(),
                      (temp_ / ("root/home/u/" + spare)).c_str()) == 0;
    }));
    JournalRecord stage;
    stage.type = JournalType::Stage;
    stage.relPath = "home/u/a";
    stage.name = "a";
    stage.spare = spare;
    JournalRecord placed;
    placed.type = JournalType::Placed;
    WriteJournal({stage, placed});
    ASSERT_TRUE(InstallTransaction::Recover(root, "var/journal")) << Hex(QXCErrGet());
    EXPECT_EQ(access((temp_ / ("root/home/u/" + spare + "/roots/data")).c_str(), F_OK), 0)
        << "a root-owned file that user 65534 could not remove went";
}

// The file at a configuration file's name is user 65534's, with the new content, and a second
// link of its own elsewhere and a shared writable mapping. Unchanged gives that inode root's
// ownership and the set-user-ID bit.
TEST_F(Attack, UnchangedConfigNeverGivesSetIdToAnotherUsersInode)
{
    const std::string content = "#!/bin/sh\necho new\n";
    qrixtest::WriteFile(temp_ / "src/tool", content, 0755);
    int ready[2];
    int go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kUser, kUser, kUser) != 0 ||
            setresuid(kUser, kUser, kUser) != 0)
            _exit(2);
        const std::string tool = temp_ / "root/home/u/tool";
        const int fd = open(tool.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        if (fd < 0 ||
            write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
            link(tool.c_str(), (temp_ / "root/home/u/keep").c_str()) != 0)
            _exit(3);
        char *map = static_cast<char *>(
            mmap(nullptr, content.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        if (map == MAP_FAILED)
            _exit(4);
        char byte = 0;
        if (write(ready[1], "r", 1) != 1 || read(go[0], &byte, 1) != 1)
            _exit(5);
        std::memcpy(map + 15, "pwn", 3); // "echo new" becomes "echo pwn"
        msync(map, content.size(), MS_SYNC);
        _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    RootDir source;
    ASSERT_TRUE(source.Open(temp_ / "src"));
    InstallTransaction t(root);
    ASSERT_TRUE(t.AddConfigFile(source, "tool", "home/u/tool", FileAttrs{0, 0, 04755}, Manifest()))
        << Hex(QXCErrGet());
    ConfigOutcome outcome = ConfigOutcome::Installed;
    ASSERT_TRUE(t.GetConfigOutcome("home/u/tool", outcome));
    EXPECT_TRUE(outcome == ConfigOutcome::Unchanged);
    ASSERT_TRUE(t.Commit(QRIX::PkgUtils::Durability::NoSync)) << Hex(QXCErrGet());
    ASSERT_EQ(write(go[1], "g", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const struct stat keep = StatOf("root/home/u/keep");
    const std::string now = qrixtest::ReadFile(temp_ / "root/home/u/tool");
    EXPECT_FALSE(keep.st_uid == 0 && (keep.st_mode & S_ISUID) != 0)
        << "user 65534's inode (its own link 'keep', content now " << now
        << ") is set-user-ID root, mode " << std::oct << keep.st_mode;
}

// A length beyond the limit in the middle of a journal is damage, not a record cut short.
TEST_F(Attack, HugeLengthInTheMiddleIsMalformed)
{
    JournalRecord stage;
    stage.type = JournalType::Stage;
    stage.relPath = "a";
    stage.name = "a";
    stage.spare = ".qrix-stage.0123456789abcdef";
    std::string bytes;
    EncodeJournalRecord(JournalRecord{}, bytes);
    EncodeJournalRecord(stage, bytes);
    bytes += std::string("\xff\xff\xff\xff", 4) + std::string(8, '\0');
    JournalRecord placed;
    placed.type = JournalType::Placed;
    EncodeJournalRecord(placed, bytes);
    std::vector<JournalRecord> records;
    EXPECT_FALSE(QRIX::PkgUtils::detail::DecodeJournal(bytes, records))
        << "decoded " << records.size() << " records, the rest silently dropped";
}

// Between the Add call (AddTree, AddFile or AddConfigFile of d/f) and Commit, user 65534 puts a
// file of its own under the staging name beside d/f, or rewrites the staged file through that
// name. Commit checks the staged entry by name unless nobody but root could have done either: d
// root's without write for group or others, judged as the Add call staged and again at Commit,
// and the staged file root's.
enum class Strike { Replace, Rewrite };

struct StagedEntryRow {
    const char *name;
    mode_t dirMode;
    uid_t dirOwner;
    gid_t dirGroup;
    bool aclForUser;         // an access ACL on d granting user 65534 write
    uid_t fileOwner;         // of the package's file
    mode_t modeAfterAdd;     // given to d right after AddTree; 0: none
    mode_t modeBeforeCommit; // given to d after the strike; 0: none
    Strike strike;
    bool userCanStrike;
};

QRIXTEST_PRINT_BY_NAME(StagedEntryRow);

enum class AddCall { Tree, File, ConfigFile };

class StagedEntryAttack : public Attack, public ::testing::WithParamInterface<StagedEntryRow> {
protected:
    void StrikeBetweenAddAndCommit(AddCall call);
};

void StagedEntryAttack::StrikeBetweenAddAndCommit(AddCall call)
{
    const StagedEntryRow &row = GetParam();
    const std::string dir = temp_ / "root/d";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    qrixtest::WriteFile(dir + "/f", "old\n", 0644);
    ASSERT_EQ(chown(dir.c_str(), row.dirOwner, row.dirGroup), 0);
    ASSERT_EQ(chmod(dir.c_str(), row.dirMode), 0);
    if (row.aclForUser) {
        const std::string acl = qrixtest::AclGranting(kUser);
        if (setxattr(dir.c_str(), qrixtest::kAccessAclName, acl.data(), acl.size(), 0) != 0)
            QRIX_SKIP_OR_FAIL(std::string("no ACLs here: ") + std::strerror(errno));
    }
    for (const char *made : {"src/pkg", "src/pkg/d"})
        ASSERT_EQ(mkdir((temp_ / made).c_str(), 0755), 0);
    qrixtest::WriteFile(temp_ / "src/pkg/d/f", "new\n", 0644);
    ASSERT_EQ(chown((temp_ / "src/pkg/d/f").c_str(), row.fileOwner, row.fileOwner), 0);
    RootDir source;
    ASSERT_TRUE(source.Open(temp_ / "src/pkg"));

    // Installed before as "old\n": AddConfigFile replaces the unchanged file.
    QRIX::PkgUtils::detail::Sha256 sha;
    sha.Update("old\n", 4);
    QRIX::PkgUtils::ManifestEntry shipped;
    shipped.path = "d/f";
    shipped.sha256 = sha.FinalHex();
    shipped.size = 4;
    shipped.config = true;
    Manifest installed;
    ASSERT_TRUE(installed.Add(shipped));
    const FileAttrs attrs{row.fileOwner, row.fileOwner, 0644};

    InstallTransaction t(root);
    const bool added = call == AddCall::Tree ? t.AddTree(source, "", "", true)
                       : call == AddCall::File
                           ? t.AddFile(source, "d/f", "d/f", attrs, true)
                           : t.AddConfigFile(source, "d/f", "d/f", attrs, installed);
    ASSERT_TRUE(added) << Hex(QXCErrGet());
    const std::vector<std::string> staged = transactiontest::StagingEntries(dir);
    ASSERT_EQ(staged.size(), 1U);
    const std::string spare = dir + "/" + staged[0];
    if (row.modeAfterAdd != 0) {
        ASSERT_EQ(chmod(dir.c_str(), row.modeAfterAdd), 0);
    }
    const auto rewrite = [&] {
        const int fd = open(spare.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW);
        return fd >= 0 && write(fd, "evil\n", 5) == 5 && close(fd) == 0;
    };
    const bool struck =
        row.strike == Strike::Rewrite ? AsUser(rewrite) : UserRenamesOwnFileTo(dir, spare);
    ASSERT_EQ(struck, row.userCanStrike);
    if (row.modeBeforeCommit != 0) {
        ASSERT_EQ(chmod(dir.c_str(), row.modeBeforeCommit), 0);
    }

    const bool committed = t.Commit(QRIX::PkgUtils::Durability::NoSync);
    const std::string now = qrixtest::ReadFile(dir + "/f");
    if (row.userCanStrike) {
        EXPECT_FALSE(committed) << "d/f now holds " << now;
        EXPECT_EQ(QXCErrGet(), QXC_ERR_RACE) << Hex(QXCErrGet());
        EXPECT_EQ(now, "old\n");
    } else {
        EXPECT_TRUE(committed) << Hex(QXCErrGet());
        EXPECT_EQ(now, "new\n");
    }
}

const StagedEntryRow kStagedEntryRows[] = {
    {"WorldWritableDir", 0777, 0, 0, false, 0, 0, 0, Strike::Replace, true},
    {"GroupWritableDir", 0775, 0, kUser, false, 0, 0, 0, Strike::Replace, true},
    {"DirOfTheUser", 0755, kUser, kUser, false, 0, 0, 0, Strike::Replace, true},
    {"AclGrantsTheUserWrite", 0755, 0, 0, true, 0, 0, 0, Strike::Replace, true},
    {"OpenedAfterAdd", 0755, 0, 0, false, 0, 0777, 0, Strike::Replace, true},
    {"ClosedAgainBeforeCommit", 0777, 0, 0, false, 0, 0, 0755, Strike::Replace, true},
    {"FileOfTheUser", 0755, 0, 0, false, kUser, 0, 0, Strike::Rewrite, true},
    {"ClosedDir", 0755, 0, 0, false, 0, 0, 0, Strike::Replace, false},
};

TEST_P(StagedEntryAttack, CommitPutsOnlyTheStagedFileInPlace)
{
    StrikeBetweenAddAndCommit(AddCall::Tree);
}

TEST_P(StagedEntryAttack, AddFileCommitPutsOnlyTheStagedFileInPlace)
{
    StrikeBetweenAddAndCommit(AddCall::File);
}

TEST_P(StagedEntryAttack, AddConfigFileCommitPutsOnlyTheStagedFileInPlace)
{
    StrikeBetweenAddAndCommit(AddCall::ConfigFile);
}

INSTANTIATE_TEST_SUITE_P(Dirs, StagedEntryAttack, ::testing::ValuesIn(kStagedEntryRows),
                         qrixtest::RowName());

// d is closed (root's, 0755) when d/x and d/f are staged, and Commit looks at it for d/x first;
// then AddTree's package opens d to everyone (0777), and user 65534 replaces d/f's staged file at
// once. Commit must look at d again before it trusts d/f's staging name.
TEST_F(Attack, DirOpenedByCommitIsJudgedAgain)
{
    const std::string dir = temp_ / "root/d";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    qrixtest::WriteFile(dir + "/f", "old\n", 0644);
    for (const char *made : {"src/pkg", "src/pkg/d"})
        ASSERT_EQ(mkdir((temp_ / made).c_str(), 0755), 0);
    ASSERT_EQ(chmod((temp_ / "src/pkg/d").c_str(), 0777), 0);
    qrixtest::WriteFile(temp_ / "src/pkg/d/f", "new\n", 0644);
    qrixtest::WriteFile(temp_ / "src/x", "x\n", 0644);
    RootDir source;
    ASSERT_TRUE(source.Open(temp_ / "src/pkg"));

    InstallTransaction t(root);
    ASSERT_TRUE(t.AddFile(temp_ / "src/x", "d/x", FileAttrs{}, false)) << Hex(QXCErrGet());
    ASSERT_TRUE(t.AddTree(source, "", "", true)) << Hex(QXCErrGet());
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.c_str(), real), nullptr);
    modeStrike = {true, real, 0777, "new\n", 0};
    const bool committed = t.Commit(QRIX::PkgUtils::Durability::NoSync);
    modeStrike.armed = false;
    ASSERT_EQ(modeStrike.strikes, 1) << "the race did not happen";
    EXPECT_FALSE(committed) << "d/f now holds " << qrixtest::ReadFile(dir + "/f");
    EXPECT_EQ(QXCErrGet(), QXC_ERR_RACE) << Hex(QXCErrGet());
    EXPECT_EQ(qrixtest::ReadFile(dir + "/f"), "old\n");
    EXPECT_EQ(StatOf("root/d").st_mode & 07777, 0755U);
}

// A file staged beside the old one in d, a directory of root's whose group is user 65534's, on a
// filesystem where a new file takes its directory's group (grpid). The file made there must never
// be readable by that group, staged or installed, unless the package gives it that group.
struct NewFileGroupRow {
    const char *name;
    mode_t dirMode;
    gid_t fileGroup; // of the package's file, mode 0640
    bool groupReads; // user 65534 (of group 65534) may read it
};

QRIXTEST_PRINT_BY_NAME(NewFileGroupRow);

class NewFileGroup : public Attack, public ::testing::WithParamInterface<NewFileGroupRow> {
protected:
    void TearDown() override { newFilesTakeDirGroup = false; }
    void StageAndCommit(AddCall call);
};

void NewFileGroup::StageAndCommit(AddCall call)
{
    const NewFileGroupRow &row = GetParam();
    const std::string dir = temp_ / "root/d";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    qrixtest::WriteFile(dir + "/f", "old\n", 0600);
    ASSERT_EQ(chown(dir.c_str(), 0, kUser), 0);
    ASSERT_EQ(chmod(dir.c_str(), row.dirMode), 0);
    for (const char *made : {"src/pkg", "src/pkg/d"})
        ASSERT_EQ(mkdir((temp_ / made).c_str(), 0755), 0);
    qrixtest::WriteFile(temp_ / "src/pkg/d/f", "secret\n", 0640);
    ASSERT_EQ(chown((temp_ / "src/pkg/d/f").c_str(), 0, row.fileGroup), 0);
    RootDir source;
    ASSERT_TRUE(source.Open(temp_ / "src/pkg"));

    InstallTransaction t(root);
    const FileAttrs attrs{0, static_cast<unsigned int>(row.fileGroup), 0640};
    newFilesTakeDirGroup = true;
    const bool added = call == AddCall::Tree ? t.AddTree(source, "", "", true)
                                             : t.AddFile(source, "d/f", "d/f", attrs, true);
    newFilesTakeDirGroup = false;
    ASSERT_TRUE(added) << Hex(QXCErrGet());
    const std::vector<std::string> staged = transactiontest::StagingEntries(dir);
    ASSERT_EQ(staged.size(), 1U);
    const std::string spare = dir + "/" + staged[0];
    const auto readable = [](const std::string &path) {
        return AsUser([&] {
            const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
            return fd >= 0 && close(fd) == 0;
        });
    };
    EXPECT_EQ(readable(spare), row.groupReads) << "staged";
    ASSERT_TRUE(t.Commit(QRIX::PkgUtils::Durability::NoSync)) << Hex(QXCErrGet());
    const struct stat installed = StatOf("root/d/f");
    EXPECT_EQ(installed.st_gid, row.fileGroup);
    EXPECT_EQ(installed.st_mode & 07777, 0640U);
    EXPECT_EQ(readable(dir + "/f"), row.groupReads) << "installed";
}

TEST_P(NewFileGroup, OnlyThePackagesGroupReadsTheFile)
{
    StageAndCommit(AddCall::Tree);
}

TEST_P(NewFileGroup, AddFileOnlyThePackagesGroupReadsTheFile)
{
    StageAndCommit(AddCall::File);
}

const NewFileGroupRow kNewFileGroupRows[] = {
    {"RootsGroupInTheUsersDir", 0755, 0, false},
    {"RootsGroupInTheUsersSetGidDir", 02755, 0, false},
    {"TheUsersGroup", 0755, kUser, true},
    {"TheUsersGroupInItsSetGidDir", 02755, kUser, true},
};

INSTANTIATE_TEST_SUITE_P(Grpid, NewFileGroup, ::testing::ValuesIn(kNewFileGroupRows),
                         qrixtest::RowName());

} // namespace
