/*
 * Records what a directory tree looks like and builds the trees that transaction tests start from.
 * Walk goes through a tree without following links; Snapshot, EntriesBelow and StagingEntries are
 * built on it, and Snapshot takes StateOf at each path, so two moments of a tree can be compared
 * with ==. MakePackageVersions writes two versions of a package and InstallTree commits a tree
 * into a root. RootFixture lays out a root with a separate tree outside it; its Source writes into
 * "src", so SetUp has to run first.
 */
#include "transaction_support.h"

#include <qrix/pkgutils/install_transaction.h>
#include <qrix/platform/core.h>

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace transactiontest {

// The inode counts: a file replaced by an equal copy is a change. SameButInode is for when a new
// inode is expected.
bool EntryState::operator==(const EntryState &other) const
{
    return mode == other.mode && uid == other.uid && gid == other.gid && ino == other.ino &&
           data == other.data;
}

void PrintTo(const EntryState &state, std::ostream *out)
{
    *out << "{mode " << std::oct << state.mode << std::dec << ", " << state.uid << ":" << state.gid
         << ", ino " << state.ino << ", " << state.data.size() << " bytes \""
         << state.data.substr(0, 32) << "\"}";
}

// Looks at the path itself, never through a link. A path that cannot be examined gives the default
// state, so a missing entry compares as such instead of failing the test.
EntryState StateOf(const std::string &path)
{
    EntryState state;
    struct stat status = {};
    if (lstat(path.c_str(), &status) != 0)
        return state;
    state.mode = status.st_mode;
    state.uid = status.st_uid;
    state.gid = status.st_gid;
    state.ino = status.st_ino;
    // Content is read from regular files alone; opening a FIFO for reading would wait for a
    // writer.
    if (S_ISREG(status.st_mode)) {
        state.data = qrixtest::ReadFile(path);
    } else if (S_ISLNK(status.st_mode)) {
        char target[4096] = {};
        const ssize_t length = readlink(path.c_str(), target, sizeof target);
        // readlink adds no terminating NUL, so the length it returns sets the end; a failure (-1)
        // gives an empty text.
        state.data.assign(target, length > 0 ? static_cast<std::size_t>(length) : 0);
    }
    return state;
}

namespace {

// Calls `visit` with the full path and the path relative to the start, each directory before its
// contents. A directory that cannot be opened counts as empty.
void Walk(const std::string &dir, const std::string &prefix,
          const std::function<void(const std::string &, const std::string &)> &visit)
{
    DIR *stream = opendir(dir.c_str());
    if (!stream)
        return;
    std::vector<std::string> names;
    while (const dirent *entry = readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    // The names are gathered and the stream closed before going deeper, so one directory is open
    // at a time however deep the tree is.
    closedir(stream);
    for (const std::string &name : names) {
        const std::string path = dir + "/" + name;
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        visit(path, rel);
        struct stat status = {};
        // lstat, so a link to a directory is visited but not entered: the walk cannot leave the
        // tree or run in a circle.
        if (lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            Walk(path, rel, visit);
    }
}

} // namespace

TreeSnapshot Snapshot(const std::string &dir)
{
    TreeSnapshot tree;
    Walk(dir, "",
         [&](const std::string &path, const std::string &rel) { tree[rel] = StateOf(path); });
    return tree;
}

// In the order the directories list their entries, which is not sorted; a caller that compares
// lists has to allow for that.
std::vector<std::string> EntriesBelow(const std::string &dir)
{
    std::vector<std::string> found;
    Walk(dir, "", [&](const std::string &, const std::string &rel) { found.push_back(rel); });
    return found;
}

bool FileHolds(const std::string &path, const std::string &data)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // One byte more than expected, so a longer file shows: for "new\n" the buffer is 5, and a file
    // of 6 bytes gives a total of 5, not 4.
    std::string content(data.size() + 1, '\0');
    std::size_t total = 0;
    ssize_t got = 0;
    while ((got = read(fd, &content[total], content.size() - total)) > 0)
        total += static_cast<std::size_t>(got);
    close(fd);
    // `got` is -1 after a read error, so a file read in part is not taken for a match.
    return got == 0 && total == data.size() && content.compare(0, total, data) == 0;
}

bool IsStagingName(const std::string &name)
{
    static const std::string prefix = ".qrix-stage.";
    // The prefix has 12 characters, so a staging name has exactly 28; the 16 after the prefix must
    // be lowercase hexadecimal digits.
    if (name.size() != prefix.size() + 16 || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    return name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

std::vector<std::string> StagingEntries(const std::string &dir)
{
    std::vector<std::string> found;
    Walk(dir, "", [&](const std::string &, const std::string &rel) {
        const std::size_t slash = rel.rfind('/');
        // Just the last component is tested: what lies in a staged directory is not reported for
        // its parent's name, so a tree staged whole counts as one.
        if (IsStagingName(slash == std::string::npos ? rel : rel.substr(slash + 1)))
            found.push_back(rel);
    });
    return found;
}

std::string Hex(int code)
{
    char text[16] = {};
    // At least four digits: 10 becomes "0x000A". Tests compare these strings, so that a failure
    // shows the codes in this form.
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned int>(code));
    return text;
}

// Version 2 alone has kNewDir; kTurnsDir is a file in version 1 and a directory in version 2. Both
// are relative to the top of the package.
const char *const kNewDir = "usr/share/new-dir";
const char *const kTurnsDir = "usr/share/turns-dir";

namespace {

void Dir(const std::string &path, mode_t mode, uid_t uid = 0, gid_t gid = 0)
{
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
    // Last, since mkdir's mode is subject to the umask and chmod's is not.
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Owner first: a change of owner clears the set-ID bits.
void File(const std::string &path, const std::string &content, mode_t mode, uid_t uid = 0,
          gid_t gid = 0)
{
    qrixtest::WriteFile(path, content, 0600);
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void Link(const std::string &target, const std::string &path)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

void HardLink(const std::string &from, const std::string &to)
{
    ASSERT_EQ(link(from.c_str(), to.c_str()), 0) << to;
}

void MakeVersion1(const std::string &tree)
{
    // Parents stand before their children, as mkdir makes one level at a time; "" is the top of
    // the tree itself, which must not exist yet.
    for (const char *dir :
         {"", "/usr", "/usr/bin", "/usr/lib", "/usr/share", "/usr/share/doc", "/usr/share/dropped",
          "/usr/share/dropped/deeper", "/usr/share/turns-link", "/usr/share/mode-changes"})
        Dir(tree + dir, 0755);
    File(tree + "/usr/bin/tool", "tool 1\n", 04755);
    Link("tool", tree + "/usr/bin/relative");
    Link("/usr/bin/tool", tree + "/usr/bin/absolute");
    File(tree + "/usr/lib/libx.so.1", std::string(40 * 1024, 'x'), 0644);
    HardLink(tree + "/usr/lib/libx.so.1", tree + "/usr/lib/libx-hard");
    File(tree + "/usr/share/doc/README", "v1\n", 0644);
    File(tree + "/usr/share/doc/old-notes", "dropped in v2\n", 0644);
    File(tree + "/usr/share/dropped/file", "dropped\n", 0644);
    File(tree + "/usr/share/dropped/deeper/file", "dropped deeper\n", 0600);
    File(tree + "/usr/share/turns-dir", "a file in v1\n", 0644);
    File(tree + "/usr/share/turns-link/inside", "dropped with its directory\n", 0644);
}

void MakeVersion2(const std::string &tree)
{
    for (const char *dir : {"", "/usr", "/usr/bin", "/usr/lib", "/usr/share", "/usr/share/doc",
                            "/usr/share/turns-dir", "/usr/share/turns-dir/sub"})
        Dir(tree + dir, 0755);
    Dir(tree + "/usr/share/mode-changes", 0700);
    File(tree + "/usr/bin/tool", "tool 2\n", 04755);
    Link("tool", tree + "/usr/bin/relative");
    File(tree + "/usr/bin/new-tool", "new tool\n", 0755);
    // As long as in version 1, so a comparison by size would miss the change.
    File(tree + "/usr/lib/libx.so.1", std::string(40 * 1024, 'y'), 0644);
    HardLink(tree + "/usr/lib/libx.so.1", tree + "/usr/lib/libx-hard");
    File(tree + "/usr/share/doc/README", "v2\n", 0644);
    File(tree + "/usr/share/turns-dir/inside", "a directory in v2\n", 0640);
    File(tree + "/usr/share/turns-dir/sub/deep", "deep\n", 0600);
    Link("doc", tree + "/usr/share/turns-link");
    // A directory that is new as a whole, with nested entries of mixed owners: "prog" is 0:0 and
    // set-user-ID inside a directory of 1234:5678.
    Dir(tree + "/usr/share/new-dir", 0750, 1234, 5678);
    Dir(tree + "/usr/share/new-dir/sub", 0755, 1234, 5678);
    File(tree + "/usr/share/new-dir/a", "a\n", 0644, 1234, 5678);
    File(tree + "/usr/share/new-dir/sub/b", "b\n", 0640, 1234, 5678);
    File(tree + "/usr/share/new-dir/prog", "program\n", 04711);
    Link("a", tree + "/usr/share/new-dir/link");
}

} // namespace

void MakePackageVersions(const std::string &v1, const std::string &v2)
{
    MakeVersion1(v1);
    MakeVersion2(v2);
}

// Overwrites nothing, so files of the package must not be in the way. Commit is skipped when
// AddTree fails; the failure is recorded and the manifest returned all the same.
QRIX::PkgUtils::Manifest InstallTree(const QRIX::PkgUtils::RootDir &root,
                                     const QRIX::PkgUtils::RootDir &source,
                                     const std::string &relDst)
{
    QRIX::PkgUtils::InstallTransaction transaction(root);
    EXPECT_TRUE(transaction.AddTree(source, "", relDst, false) &&
                transaction.Commit(QRIX::PkgUtils::Durability::NoSync))
        << Hex(QXCErrGet()) << " at " << transaction.GetFailedPath();
    return transaction.GetManifest();
}

bool SameButInode(const EntryState &state, const EntryState &wanted)
{
    EntryState withInode = wanted;
    // Takes over the inode found, so that the full comparison still covers mode, owner and
    // content.
    withInode.ino = state.ino;
    return state == withInode;
}

void RootFixture::SetUp()
{
    root_ = temp_ / "root";
    outside_ = temp_ / "outside";
    for (const std::string &dir :
         {root_, root_ + "/etc", root_ + "/bin", temp_ / "src", outside_, outside_ + "/dir"})
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
    qrixtest::WriteFile(RootPath("etc/old.conf"), "old\n", 0644);
    ASSERT_EQ(symlink("old.conf", RootPath("etc/link").c_str()), 0);
    // Files outside the root, with content and modes of their own, for a test to check that
    // nothing out there was touched.
    qrixtest::WriteFile(outside_ + "/victim", "victim\n", 0640);
    qrixtest::WriteFile(outside_ + "/dir/victim", "victim in dir\n", 0600);
    newConf_ = Source("new.conf", "new\n");
    // Opened once the layout is complete; the directory has to exist by then.
    ASSERT_TRUE(root.Open(root_)) << Hex(QXCErrGet());
}

std::string RootFixture::Source(const std::string &name, const std::string &content)
{
    const std::string path = temp_ / ("src/" + name);
    qrixtest::WriteFile(path, content, 0644);
    return path;
}

} // namespace transactiontest
