// Attacks on the transaction's removal walks, Recover's reading of journal names, and the
// Unchanged outcome of AddConfigFile. User 65534 owns the directories it races in.
#include <qrix/pkgutils/error.h>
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
#include <functional>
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

// Armed: once Commit gives the directory `dirPath` the mode `mode` (with `before`: right before
// it does), user 65534 puts a file of its own under the staging name in it that holds `staged`.
struct ModeStrike {
    bool armed = false;
    std::string dirPath;
    mode_t mode = 0;
    std::string staged;
    int strikes = 0;
    bool before = false;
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

// True when user 65534 put a file of its own over the staging entry of `dir` that holds `content`.
bool PutOwnFileUnderStagingNameOf(const std::string &dir, const std::string &content)
{
    for (const std::string &name : transactiontest::StagingEntries(dir)) {
        if (qrixtest::ReadFile(dir + "/" + name) == content &&
            UserRenamesOwnFileTo(dir, dir + "/" + name))
            return true;
    }
    return false;
}

void StrikeAtMode(int fd, mode_t mode, bool before)
{
    if (!modeStrike.armed || mode != modeStrike.mode || before != modeStrike.before ||
        FdPath(fd) != modeStrike.dirPath)
        return;
    modeStrike.armed = false;
    const int saved = errno;
    if (PutOwnFileUnderStagingNameOf(modeStrike.dirPath, modeStrike.staged))
        ++modeStrike.strikes;
    errno = saved;
}

// Set: called right after each rename that succeeds, with the directory and the new name.
std::function<void(int dir, const char *to)> afterRename;

// Armed with `toName`: the first renameat2 onto that name first runs `before`. With `killAt`: the
// killAt-th renameat2 of the process ends it before it runs, as SIGKILL would.
struct RenameStrike {
    const char *toName = nullptr;
    std::function<void()> before;
    int strikes = 0;
    int killAt = 0;
    int renames = 0;
};
RenameStrike renameStrike;

constexpr int kKilled = 7;

} // namespace

QRIX_INTERPOSE int fchmod(int fd, mode_t mode)
{
    StrikeAtMode(fd, mode, true);
    const int result = static_cast<int>(syscall(SYS_fchmod, fd, mode));
    if (result == 0)
        StrikeAtMode(fd, mode, false);
    return result;
}

QRIX_INTERPOSE int renameat2(int fromDir, const char *from, int toDir, const char *to,
                             unsigned int flags)
{
    if (renameStrike.killAt > 0 && ++renameStrike.renames >= renameStrike.killAt)
        _exit(kKilled);
    if (renameStrike.toName != nullptr && std::strcmp(to, renameStrike.toName) == 0) {
        renameStrike.toName = nullptr;
        const int saved = errno;
        renameStrike.before();
        ++renameStrike.strikes;
        errno = saved;
    }
    const int result = static_cast<int>(syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
    if (result == 0 && afterRename) {
        const int saved = errno;
        afterRename(toDir, to);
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

// d is root's and closed to others (0700, or 0777 open) at the Add calls. A first AddTree gives d
// `openedTo` (root:`openedGroup`), a second gives it 0755 and ships d/tool; while d is open during
// Commit, user 65534 puts its own file over tool's staging entry (right after d is opened, or
// right before the second change closes it). The staging entry may be trusted by its name only
// where d was closed from the Add call to tool's rename.
struct ClosedAllAlongRow {
    const char *name;
    mode_t modeAtAdd;
    mode_t openedTo; // 0: no first AddTree
    gid_t openedGroup;
    bool strikeBeforeClosing;
    bool userCanStrike;
};

QRIXTEST_PRINT_BY_NAME(ClosedAllAlongRow);

class ClosedAllAlong : public Attack, public ::testing::WithParamInterface<ClosedAllAlongRow> {
protected:
    void TearDown() override { modeStrike.armed = false; }
    // The tree `src/<name>` with d of `mode` and `group`, holding tool ("new\n") when `tool`.
    RootDir Package(const char *name, mode_t mode, gid_t group, bool tool)
    {
        const std::string top = temp_ / (std::string("src/") + name);
        EXPECT_EQ(mkdir(top.c_str(), 0755), 0);
        EXPECT_EQ(mkdir((top + "/d").c_str(), 0755), 0);
        EXPECT_EQ(chown((top + "/d").c_str(), 0, group), 0);
        EXPECT_EQ(chmod((top + "/d").c_str(), mode), 0);
        if (tool)
            qrixtest::WriteFile(top + "/d/tool", "new\n", 0755);
        RootDir source;
        EXPECT_TRUE(source.Open(top));
        return source;
    }
};

TEST_P(ClosedAllAlong, CommitPutsOnlyTheStagedFileInPlace)
{
    const ClosedAllAlongRow &row = GetParam();
    const std::string dir = temp_ / "root/d";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    qrixtest::WriteFile(dir + "/tool", "old\n", 0755);
    ASSERT_EQ(chmod(dir.c_str(), row.modeAtAdd), 0);
    InstallTransaction t(root);
    if (row.openedTo != 0) {
        ASSERT_TRUE(t.AddTree(Package("opens", row.openedTo, row.openedGroup, false), "", "", true))
            << Hex(QXCErrGet());
    }
    ASSERT_TRUE(t.AddTree(Package("closes", 0755, 0, true), "", "", true)) << Hex(QXCErrGet());
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.c_str(), real), nullptr);
    modeStrike = {true,    real, row.strikeBeforeClosing ? 0755 : row.openedTo,
                  "new\n", 0,    row.strikeBeforeClosing};
    const bool committed = t.Commit(QRIX::PkgUtils::Durability::NoSync);
    modeStrike.armed = false;
    ASSERT_EQ(modeStrike.strikes, row.userCanStrike ? 1 : 0);
    const struct stat tool = StatOf("root/d/tool");
    if (row.userCanStrike) {
        EXPECT_FALSE(committed) << "d/tool now holds " << qrixtest::ReadFile(dir + "/tool")
                                << ", owner " << tool.st_uid;
        EXPECT_EQ(QXCErrGet(), QXC_ERR_RACE) << Hex(QXCErrGet());
        EXPECT_EQ(qrixtest::ReadFile(dir + "/tool"), "old\n");
        EXPECT_EQ(StatOf("root/d").st_mode & 07777, row.modeAtAdd);
    } else {
        EXPECT_TRUE(committed) << Hex(QXCErrGet());
        EXPECT_EQ(qrixtest::ReadFile(dir + "/tool"), "new\n");
        EXPECT_EQ(tool.st_uid, 0U);
    }
}

const ClosedAllAlongRow kClosedAllAlongRows[] = {
    {"OpenedThenClosedStrikeWhenOpened", 0700, 0777, 0, false, true},
    {"OpenedThenClosedStrikeBeforeClosing", 0700, 0777, 0, true, true},
    {"GroupOpenedThenClosed", 0700, 0770, kUser, false, true},
    {"OpenAtAddClosedByCommit", 0777, 0, 0, true, true},
    {"ClosedAllAlong", 0700, 0, 0, true, false},
};

INSTANTIATE_TEST_SUITE_P(Dirs, ClosedAllAlong, ::testing::ValuesIn(kClosedAllAlongRows),
                         qrixtest::RowName());

// d is root's and closed (0755) as AddFile stages d/tool, open to everyone (0777) as a second
// AddFile stages d/other, and closed again before Commit; user 65534 put its own file over tool's
// staging entry while d was open. The second Add call saw d open: tool's entry is checked.
TEST_F(Attack, DirSeenOpenByALaterAddCallIsNotTrusted)
{
    const std::string dir = temp_ / "root/d";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    qrixtest::WriteFile(dir + "/tool", "old\n", 0755);
    qrixtest::WriteFile(temp_ / "src/tool", "new\n", 0755);
    qrixtest::WriteFile(temp_ / "src/other", "other\n", 0644);
    InstallTransaction t(root);
    ASSERT_TRUE(t.AddFile(temp_ / "src/tool", "d/tool", FileAttrs{0, 0, 0755}, true));
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    ASSERT_TRUE(t.AddFile(temp_ / "src/other", "d/other", FileAttrs{}, false));
    ASSERT_TRUE(PutOwnFileUnderStagingNameOf(dir, "new\n"));
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    EXPECT_FALSE(t.Commit(QRIX::PkgUtils::Durability::NoSync))
        << "d/tool now holds " << qrixtest::ReadFile(dir + "/tool");
    EXPECT_EQ(QXCErrGet(), QXC_ERR_RACE) << Hex(QXCErrGet());
    EXPECT_EQ(qrixtest::ReadFile(dir + "/tool"), "old\n");
}

// d is root's and closed (0755) at the Add calls: AddFile stages d/a, AddTree gives d 0700 and
// ships d/tool. Then someone opens d to everyone (0777); right after Commit puts d/a in place
// (having found d open), user 65534 puts its own file over tool's staging entry and d is closed
// again (0755). Commit looks at d again after giving it 0700, and must not trust it then.
TEST_F(Attack, DirSeenOpenByCommitIsNotTrustedOnceClosed)
{
    const std::string dir = temp_ / "root/d";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    qrixtest::WriteFile(dir + "/tool", "old\n", 0755);
    qrixtest::WriteFile(temp_ / "src/a", "a\n", 0644);
    for (const char *made : {"src/pkg", "src/pkg/d"})
        ASSERT_EQ(mkdir((temp_ / made).c_str(), 0755), 0);
    ASSERT_EQ(chmod((temp_ / "src/pkg/d").c_str(), 0700), 0);
    qrixtest::WriteFile(temp_ / "src/pkg/d/tool", "new\n", 0755);
    RootDir source;
    ASSERT_TRUE(source.Open(temp_ / "src/pkg"));
    InstallTransaction t(root);
    ASSERT_TRUE(t.AddFile(temp_ / "src/a", "d/a", FileAttrs{}, false)) << Hex(QXCErrGet());
    ASSERT_TRUE(t.AddTree(source, "", "", true)) << Hex(QXCErrGet());
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.c_str(), real), nullptr);
    bool struck = false;
    afterRename = [&](int toDir, const char *to) {
        if (std::strcmp(to, "a") == 0 && FdPath(toDir) == real) {
            struck = PutOwnFileUnderStagingNameOf(dir, "new\n");
            struck = chmod(dir.c_str(), 0755) == 0 && struck;
        }
    };
    const bool committed = t.Commit(QRIX::PkgUtils::Durability::NoSync);
    afterRename = nullptr;
    ASSERT_TRUE(struck) << "the race did not happen";
    EXPECT_FALSE(committed) << "d/tool now holds " << qrixtest::ReadFile(dir + "/tool");
    EXPECT_EQ(QXCErrGet(), QXC_ERR_RACE) << Hex(QXCErrGet());
    EXPECT_EQ(qrixtest::ReadFile(dir + "/tool"), "old\n");
}

// An obsolete directory d that user 65534 can write to (0777), holding `files` obsolete files;
// right after Commit moves the last of them away, the user puts its own file over the staging
// name of the first. d holds the user's file then: it stays, under its name.
struct ObsoleteDirRow {
    const char *name;
    int files;
};

QRIXTEST_PRINT_BY_NAME(ObsoleteDirRow);

class ObsoleteDirAttack : public Attack, public ::testing::WithParamInterface<ObsoleteDirRow> {
protected:
    void TearDown() override { afterRename = nullptr; }
};

TEST_P(ObsoleteDirAttack, DirHoldingAnotherUsersFileStays)
{
    const ObsoleteDirRow &row = GetParam();
    const std::string dir = temp_ / "root/d";
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    Manifest installed;
    QRIX::PkgUtils::ManifestEntry listed;
    listed.path = "d";
    listed.type = QRIX::PkgUtils::EntryType::Directory;
    listed.attrs = FileAttrs{0, 0, 0777};
    ASSERT_TRUE(installed.Add(listed));
    listed.type = QRIX::PkgUtils::EntryType::File;
    listed.attrs = FileAttrs{0, 0, 0644};
    for (int i = 0; i < row.files; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%04d", i);
        const std::string content = std::string(name) + "\n";
        qrixtest::WriteFile(dir + "/" + name, content, 0644);
        QRIX::PkgUtils::detail::Sha256 sha;
        sha.Update(content.data(), content.size());
        listed.sha256 = sha.FinalHex();
        listed.size = content.size();
        listed.path = std::string("d/") + name;
        ASSERT_TRUE(installed.Add(listed));
    }
    InstallTransaction t(root);
    ASSERT_TRUE(t.AddObsolete(installed)) << Hex(QXCErrGet());
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.c_str(), real), nullptr);
    int moves = 0;
    int strikes = 0;
    std::string first;
    afterRename = [&](int toDir, const char *to) {
        if (!transactiontest::IsStagingName(to) || FdPath(toDir) != real)
            return;
        if (first.empty())
            first = to;
        if (++moves == row.files && UserRenamesOwnFileTo(dir, dir + "/" + first))
            ++strikes;
    };
    const bool committed = t.Commit(QRIX::PkgUtils::Durability::NoSync);
    afterRename = nullptr;
    ASSERT_EQ(strikes, 1) << "the race did not happen";
    EXPECT_TRUE(committed) << Hex(QXCErrGet());
    EXPECT_EQ(access(dir.c_str(), F_OK), 0) << "d went, holding the user's file";
    const std::vector<std::string> left = transactiontest::StagingEntries(temp_ / "root");
    ASSERT_EQ(left.size(), 1U) << (left.empty() ? std::string() : left[0]);
    EXPECT_EQ(left[0].rfind("d/", 0), 0U) << left[0];
    EXPECT_EQ(StatOf("root/" + left[0]).st_uid, kUser);
}

const ObsoleteDirRow kObsoleteDirRows[] = {
    {"HundredFiles", 100},
    {"TwoThousandFiles", 2000},
};

INSTANTIATE_TEST_SUITE_P(Moved, ObsoleteDirAttack, ::testing::ValuesIn(kObsoleteDirRows),
                         qrixtest::RowName());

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

namespace {

using QRIX::PkgUtils::detail::DecodeJournal;
using transactiontest::Snapshot;

// A package unpacked in src/pkg (a program, a directory of data), a file usr/bin/late to put in
// place last without overwrite, and the directory opt/pkg that the package's install makes.
class KeptJournal : public Attack {
protected:
    void SetUp() override
    {
        Attack::SetUp();
        renameStrike = RenameStrike();
        for (const char *dir :
             {"root/usr", "root/usr/bin", "root/usr/share", "src/pkg", "src/pkg/usr",
              "src/pkg/usr/bin", "src/pkg/usr/share", "src/pkg/usr/share/pkg"})
            ASSERT_EQ(mkdir((temp_ / dir).c_str(), 0755), 0) << dir;
        qrixtest::WriteFile(temp_ / "src/pkg/usr/bin/tool", "tool\n", 0755);
        qrixtest::WriteFile(temp_ / "src/pkg/usr/share/pkg/data", "data\n");
        qrixtest::WriteFile(temp_ / "src/late", "late\n");
        ASSERT_TRUE(source.Open(temp_ / "src"));
    }
    void Stage(InstallTransaction &t)
    {
        ASSERT_TRUE(t.AddDirs("opt/pkg", FileAttrs{0, 0, 0755})) << Hex(QXCErrGet());
        ASSERT_TRUE(t.AddTree(source, "pkg", "", true)) << Hex(QXCErrGet());
        ASSERT_TRUE(t.AddFile(source, "late", "usr/bin/late", FileAttrs{0, 0, 0644}, false))
            << Hex(QXCErrGet());
    }
    // Rewrites the journal at `path` as if the entries that its transaction staged and the
    // directories it made had been given the inode numbers that the entries under their paths have
    // now: what a filesystem that hands a freed inode number out again gives a later transaction.
    void ReuseInodeNumbers(const std::string &path)
    {
        std::vector<JournalRecord> records;
        ASSERT_TRUE(DecodeJournal(qrixtest::ReadFile(path), records));
        std::string bytes;
        EncodeJournalRecord(JournalRecord{}, bytes);
        int reused = 0;
        for (JournalRecord &r : records) {
            struct stat now = {};
            const bool staged = r.type == JournalType::Entry && !r.spare.empty() &&
                                (r.kind == 0 || r.kind == 1 || r.kind == 3); // file, link, tree
            const bool made = r.type == JournalType::MakeDir && r.flags != 0;
            if ((staged || made) && lstat((temp_ / ("root/" + r.relPath)).c_str(), &now) == 0) {
                r.dev = now.st_dev;
                r.ino = now.st_ino;
                ++reused;
            }
            if (r.type != JournalType::Header)
                EncodeJournalRecord(r, bytes);
        }
        EXPECT_EQ(reused, 5); // tool, pkg, late, opt and opt/pkg
        qrixtest::WriteFile(path, bytes, 0600);
    }

    RootDir source;
};

// The journal of a transaction is renamed away while its Commit runs, and the Commit fails after
// its Commit record (a name planted where usr/bin/late goes without overwrite): the journal is
// kept. The next install of the package gets the freed inode numbers, and the journal is put
// back for Recover, which must leave that install whole.
TEST_F(KeptJournal, PutBackLeavesTheNextInstallWhole)
{
    {
        InstallTransaction t(root);
        ASSERT_TRUE(t.SetJournal("var/journal")) << Hex(QXCErrGet());
        Stage(t);
        renameStrike.toName = "late";
        renameStrike.before = [this] {
            rename((temp_ / "root/var/journal").c_str(), (temp_ / "root/var/kept").c_str());
            qrixtest::WriteFile(temp_ / "root/usr/bin/late", "planted\n");
        };
        EXPECT_FALSE(t.Commit());
        ASSERT_EQ(renameStrike.strikes, 1);
    }
    ASSERT_EQ(unlink((temp_ / "root/usr/bin/late").c_str()), 0);
    {
        InstallTransaction t(root);
        Stage(t);
        ASSERT_TRUE(t.Commit()) << Hex(QXCErrGet());
    }
    const transactiontest::TreeSnapshot usr = Snapshot(temp_ / "root/usr");
    const transactiontest::TreeSnapshot opt = Snapshot(temp_ / "root/opt");
    ReuseInodeNumbers(temp_ / "root/var/kept");
    ASSERT_EQ(rename((temp_ / "root/var/kept").c_str(), (temp_ / "root/var/journal").c_str()), 0);
    EXPECT_TRUE(InstallTransaction::Recover(root, "var/journal")) << Hex(QXCErrGet());
    EXPECT_EQ(Snapshot(temp_ / "root/usr"), usr) << "Recover changed the next install";
    EXPECT_EQ(Snapshot(temp_ / "root/opt"), opt) << "Recover removed a directory made since";
}

// What a directory on the way to the journal var/j/journal is made after the fixture made var and
// var/j root's, mode 0755.
struct JournalDirRow {
    const char *name;
    void (*change)(const std::string &var, const std::string &j);
    bool trusted;
};

QRIXTEST_PRINT_BY_NAME(JournalDirRow);

void ChmodJ(const std::string &j, mode_t mode)
{
    ASSERT_EQ(chmod(j.c_str(), mode), 0);
}

const JournalDirRow kJournalDirRows[] = {
    {"RootsOwn0755", [](const std::string &, const std::string &) {}, true},
    {"GroupWritable", [](const std::string &, const std::string &j) { ChmodJ(j, 0775); }, false},
    {"OthersWritable", [](const std::string &, const std::string &j) { ChmodJ(j, 0757); }, false},
    {"Sticky1777", [](const std::string &, const std::string &j) { ChmodJ(j, 01777); }, false},
    {"AnotherOwner",
     [](const std::string &, const std::string &j) { ASSERT_EQ(chown(j.c_str(), kUser, 0), 0); },
     false},
    {"WritableOnTheWay", [](const std::string &var, const std::string &) { ChmodJ(var, 0777); },
     false},
    {"LinkOnTheWay",
     [](const std::string &var, const std::string &j) {
         ASSERT_EQ(rename(j.c_str(), (var + "/real").c_str()), 0);
         ASSERT_EQ(symlink("real", j.c_str()), 0);
     },
     false},
};

constexpr int kFiles = 8;

// usr/lib/f0 ... f7 hold "old\n"; the package in src/pkg gives each "new\n".
class JournalDir : public Attack, public ::testing::WithParamInterface<JournalDirRow> {
protected:
    void SetUp() override
    {
        Attack::SetUp();
        for (const char *dir : {"root/var/j", "root/usr", "root/usr/lib", "src/pkg", "src/pkg/usr",
                                "src/pkg/usr/lib"})
            ASSERT_EQ(mkdir((temp_ / dir).c_str(), 0755), 0) << dir;
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "usr/lib/f" + std::to_string(i);
            qrixtest::WriteFile(temp_ / ("root/" + name), "old\n");
            qrixtest::WriteFile(temp_ / ("src/pkg/" + name), "new\n");
        }
        ASSERT_TRUE(source.Open(temp_ / "src"));
    }
    void ChangeDirs() { GetParam().change(temp_ / "root/var", temp_ / "root/var/j"); }
    int FilesHolding(const std::string &data)
    {
        int count = 0;
        for (int i = 0; i < kFiles; ++i)
            count +=
                transactiontest::FileHolds(temp_ / ("root/usr/lib/f" + std::to_string(i)), data);
        return count;
    }
    // A child process stages the package with the journal var/j/journal and is killed at the
    // fourth rename of its Commit: three files new, the rest old, the journal left.
    void KillMidCommit()
    {
        const pid_t child = fork();
        if (child == 0) {
            InstallTransaction t(root);
            if (!t.SetJournal("var/j/journal") || !t.AddTree(source, "pkg", "", true))
                _exit(1);
            renameStrike.killAt = 4;
            t.Commit();
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kKilled) << status;
        ASSERT_EQ(FilesHolding("new\n"), 3);
    }

    RootDir source;
};

TEST_P(JournalDir, SetJournalRefusesADirectoryOthersCanChange)
{
    ChangeDirs();
    const transactiontest::TreeSnapshot before = Snapshot(temp_ / "root");
    InstallTransaction t(root);
    const bool set = t.SetJournal("var/j/journal");
    EXPECT_EQ(set, GetParam().trusted) << Hex(QXCErrGet());
    if (!GetParam().trusted) {
        EXPECT_EQ(QXCErrGet(), QXC_ERR_UNTRUSTED) << Hex(QXCErrGet());
        EXPECT_EQ(Snapshot(temp_ / "root"), before);
        EXPECT_NE(access((temp_ / "root/var/j/journal").c_str(), F_OK), 0) << "a journal was made";
    }
}

// After the kill the directory is made as the row says. Where others could change it, the journal
// moved away, or put back, makes Recover refuse at once and change nothing; in root's own
// directory Recover rolls the Commit back.
TEST_P(JournalDir, RecoverAfterAKillRefusesADirectoryOthersCanChange)
{
    KillMidCommit();
    ChangeDirs();
    const std::string journal = temp_ / "root/var/j/journal";
    const std::string moved = temp_ / "root/var/j/moved";
    if (GetParam().trusted) {
        ASSERT_TRUE(InstallTransaction::Recover(root, "var/j/journal")) << Hex(QXCErrGet());
        EXPECT_EQ(FilesHolding("old\n"), kFiles);
        EXPECT_EQ(transactiontest::StagingEntries(temp_ / "root"), std::vector<std::string>());
        EXPECT_NE(access(journal.c_str(), F_OK), 0);
        return;
    }
    const transactiontest::TreeSnapshot before = Snapshot(temp_ / "root/usr");
    ASSERT_EQ(rename(journal.c_str(), moved.c_str()), 0);
    EXPECT_FALSE(InstallTransaction::Recover(root, "var/j/journal")) << "journal moved away";
    EXPECT_EQ(QXCErrGet(), QXC_ERR_UNTRUSTED) << Hex(QXCErrGet());
    EXPECT_EQ(Snapshot(temp_ / "root/usr"), before);
    ASSERT_EQ(rename(moved.c_str(), journal.c_str()), 0);
    EXPECT_FALSE(InstallTransaction::Recover(root, "var/j/journal")) << "journal put back";
    EXPECT_EQ(QXCErrGet(), QXC_ERR_UNTRUSTED) << Hex(QXCErrGet());
    EXPECT_EQ(Snapshot(temp_ / "root/usr"), before);
    EXPECT_EQ(access(journal.c_str(), F_OK), 0) << "the journal went";
}

INSTANTIATE_TEST_SUITE_P(Ways, JournalDir, ::testing::ValuesIn(kJournalDirRows),
                         qrixtest::RowName());

// A path to a journal as SetJournal and Recover take it, with the root made `rootMode`: the way
// is judged as it is walked, ".." and the root included, whatever the path's form. `setCode` 0:
// SetJournal makes var/j/journal (or the root's journal); `recoverCode` 0: Recover, with no
// journal there, finds nothing to do.
struct JournalPathRow {
    const char *name;
    const char *path;
    mode_t rootMode;
    int setCode;
    int setErrno;
    int recoverCode;
};

QRIXTEST_PRINT_BY_NAME(JournalPathRow);

const JournalPathRow kJournalPathRows[] = {
    {"DotDotOnTheWay", "var/../var/j/journal", 0755, 0, 0, 0},
    {"DotDotAboveTheRoot", "../../var/j/journal", 0755, 0, 0, 0},
    {"DotsAndSlashes", "/var/./j//journal/", 0755, 0, 0, 0},
    {"AtTheRoot", "journal", 0755, 0, 0, 0},
    {"RootGroupWritable", "var/j/journal", 0775, QXC_ERR_UNTRUSTED, 0, QXC_ERR_UNTRUSTED},
    {"DotDotThroughAnotherOwners", "home/u/../../var/j/journal", 0755, QXC_ERR_UNTRUSTED, 0,
     QXC_ERR_UNTRUSTED},
    {"MissingOnTheWay", "var/none/journal", 0755, QXC_ERR_INVALID_ARG, ENOENT, 0},
    {"FileOnTheWay", "var/file/journal", 0755, QXC_ERR_INVALID_ARG, ENOTDIR, QXC_ERR_NOT_DIR},
    {"EndsOnDot", "var/j/.", 0755, QXC_ERR_INVALID_ARG, EINVAL, QXC_ERR_INVALID_ARG},
};

class JournalPath : public Attack, public ::testing::WithParamInterface<JournalPathRow> {
protected:
    void SetUp() override
    {
        Attack::SetUp();
        ASSERT_EQ(mkdir((temp_ / "root/var/j").c_str(), 0755), 0);
        qrixtest::WriteFile(temp_ / "root/var/file", "a file\n");
        ASSERT_EQ(chmod((temp_ / "root").c_str(), GetParam().rootMode), 0);
    }
    std::string Journal() const
    {
        return temp_ /
               (GetParam().path == std::string("journal") ? "root/journal" : "root/var/j/journal");
    }
};

TEST_P(JournalPath, SetJournalJudgesTheWayAsWalked)
{
    const JournalPathRow &row = GetParam();
    InstallTransaction t(root);
    const bool set = t.SetJournal(row.path);
    EXPECT_EQ(set, row.setCode == 0) << Hex(QXCErrGet());
    if (row.setCode == 0) {
        EXPECT_EQ(access(Journal().c_str(), F_OK), 0) << "no journal made";
        return;
    }
    EXPECT_EQ(Hex(QXCErrGet()), Hex(row.setCode));
    if (row.setErrno != 0) {
        EXPECT_EQ(QRIX::PkgUtils::GetLastErrno(), row.setErrno);
    }
    EXPECT_NE(access(Journal().c_str(), F_OK), 0) << "a journal was made";
}

TEST_P(JournalPath, RecoverJudgesTheWayAsWalked)
{
    const JournalPathRow &row = GetParam();
    const transactiontest::TreeSnapshot before = Snapshot(temp_ / "root");
    const bool recovered = InstallTransaction::Recover(root, row.path);
    EXPECT_EQ(recovered, row.recoverCode == 0) << Hex(QXCErrGet());
    if (row.recoverCode != 0) {
        EXPECT_EQ(Hex(QXCErrGet()), Hex(row.recoverCode));
    }
    EXPECT_EQ(Snapshot(temp_ / "root"), before);
}

INSTANTIATE_TEST_SUITE_P(Ways, JournalPath, ::testing::ValuesIn(kJournalPathRows),
                         qrixtest::RowName());

} // namespace
