/*
 * Builds directory trees from tables of entries and reads trees back as sorted maps, so that two
 * of them can be compared by value. Making a tree takes two passes over one table, first the
 * entries with their owners and modes, then the times. A scan stores metadata under relative paths
 * and names hard-link groups by path instead of inode number, so trees in different directories
 * can be equal. The manifest check takes its expected paths from such a map.
 */
#include "package_support.h"

#include <qrix/platform/core.h>

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace packagetest {

namespace fs = std::filesystem;

FixtureEntry Dir(const std::string &path, unsigned int mode, uid_t uid, gid_t gid, long long mtime)
{
    return {Kind::Dir, path, mode, "", uid, gid, mtime};
}

// The time comes before the owner here and in Link but after it in Dir, and integer arguments in
// the wrong order still compile.
FixtureEntry File(const std::string &path, unsigned int mode, const std::string &content,
                  long long mtime, uid_t uid, gid_t gid)
{
    return {Kind::File, path, mode, content, uid, gid, mtime};
}

FixtureEntry Link(const std::string &path, const std::string &target, long long mtime, uid_t uid,
                  gid_t gid)
{
    return {Kind::Link, path, 0, target, uid, gid, mtime};
}

FixtureEntry HardLink(const std::string &path, const std::string &existing)
{
    return {Kind::HardLink, path, 0, existing, 0, 0, 0};
}

namespace {

void Make(const std::string &base, const FixtureEntry &entry)
{
    const std::string path = base + "/" + entry.path;
    switch (entry.kind) {
    case Kind::Dir:
        // 0700 is provisional: the chmod below sets the final mode, which the umask does not
        // affect.
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path << ": " << std::strerror(errno);
        break;
    case Kind::File:
        ASSERT_NO_FATAL_FAILURE(qrixtest::WriteFile(path, entry.data, 0600));
        break;
    case Kind::Link:
        ASSERT_EQ(symlink(entry.data.c_str(), path.c_str()), 0) << path;
        break;
    case Kind::HardLink:
        ASSERT_EQ(link((base + "/" + entry.data).c_str(), path.c_str()), 0) << path;
        // A hard link shares the inode of a file already made, so going on would replace that
        // file's owner and mode with this entry's zeros.
        return;
    }
    ASSERT_EQ(lchown(path.c_str(), entry.uid, entry.gid), 0) << path;
    // chmod follows a symbolic link, so it would change the target or fail on a dangling one.
    if (entry.kind != Kind::Link) {
        ASSERT_EQ(chmod(path.c_str(), entry.mode), 0) << path;
    }
}

void SetTime(const std::string &base, const FixtureEntry &entry)
{
    // This also skips hard links, whose time is 0, and so leaves the time of the shared inode to
    // the File entry.
    if (entry.mtime == 0)
        return;
    const std::string path = base + "/" + entry.path;
    const timespec times[2] = {{entry.mtime, 0}, {entry.mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

} // namespace

void MakeTree(const std::string &base, const std::vector<FixtureEntry> &entries)
{
    for (const FixtureEntry &entry : entries)
        ASSERT_NO_FATAL_FAILURE(Make(base, entry));
    // Making an entry changes its directory's time: the times last, deepest first.
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
        ASSERT_NO_FATAL_FAILURE(SetTime(base, *entry));
}

bool RunCommand(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    // The pointers refer to the strings in argv, which must stay unchanged until the spawn. argv
    // needs at least the program name, since args[0] is what gets looked up.
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // The spawn call returns its error number directly. Standard error is not redirected, so the
    // command's messages stay visible.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    // A command ended by a signal counts as failed, too.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool OnPath(const std::string &program)
{
    const char *path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin:/bin";
    // With "/usr/bin:/bin" (size 13), the first round takes 0 to 8 and the second starts at 9,
    // finds no colon and ends at 13; start then becomes 14 and the loop stops.
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

void PrintTo(const Seen &seen, std::ostream *out)
{
    char mode[16];
    // The octal value includes the file type: a regular file with 0644 prints as 100644, a
    // directory with 0755 as 040755.
    std::snprintf(mode, sizeof mode, "%06o", static_cast<unsigned int>(seen.mode));
    *out << "mode " << mode << " owner " << seen.uid << ":" << seen.gid;
    if (S_ISREG(seen.mode))
        *out << " size " << seen.size << " group " << seen.group;
    if (!S_ISDIR(seen.mode))
        *out << " mtime " << seen.mtime << "." << seen.nsec << " data \"" << seen.data << "\"";
}

Tree Scan(const std::string &dir)
{
    Tree tree;
    std::map<std::pair<dev_t, ino_t>, std::string> groups;
    std::map<std::string, std::pair<dev_t, ino_t>> inodes;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(dir)) {
        const std::string path = entry.path().string();
        struct stat status = {};
        if (lstat(path.c_str(), &status) != 0) {
            ADD_FAILURE() << path << ": " << std::strerror(errno);
            continue;
        }
        Seen seen;
        seen.mode = status.st_mode;
        seen.uid = status.st_uid;
        seen.gid = status.st_gid;
        // A directory's time stays 0 in the result, so comparing trees never reports a difference
        // in it.
        if (!S_ISDIR(status.st_mode)) {
            seen.mtime = status.st_mtim.tv_sec;
            seen.nsec = status.st_mtim.tv_nsec;
        }
        // Lexically: fs::relative would resolve a link to its target's path.
        const std::string relative = entry.path().lexically_relative(dir).string();
        if (S_ISREG(status.st_mode)) {
            seen.size = status.st_size;
            seen.data = qrixtest::ReadFile(path);
            // The first lookup creates an empty name, and later paths replace it only when
            // smaller: usr/bin/kinds-su and usr/sbin/kinds-su-admin on one inode both end up in
            // group usr/bin/kinds-su.
            std::string &group = groups[{status.st_dev, status.st_ino}];
            if (group.empty() || relative < group)
                group = relative;
            inodes[relative] = {status.st_dev, status.st_ino};
        } else if (S_ISLNK(status.st_mode)) {
            seen.data = fs::read_symlink(entry.path()).string();
        }
        tree[relative] = seen;
    }
    // Group names are final only after the whole walk, because the iteration order is unspecified
    // and a smaller path may come last.
    for (const auto &[relative, inode] : inodes)
        tree[relative].group = groups[inode];
    return tree;
}

void ExpectSameTrees(const Tree &installed, const Tree &expected)
{
    for (const auto &[path, seen] : expected) {
        const auto found = installed.find(path);
        if (found == installed.end()) {
            ADD_FAILURE() << path << ": missing from the root";
            continue;
        }
        EXPECT_EQ(found->second, seen) << path;
    }
    // The first loop cannot see entries that exist only in the installed tree, so this one looks
    // for them.
    for (const auto &item : installed) {
        if (expected.count(item.first) == 0)
            ADD_FAILURE() << item.first << ": in the root, not in the package";
    }
}

std::vector<std::string> ManifestPaths(const QRIX::PkgUtils::Manifest &manifest)
{
    std::vector<std::string> paths;
    for (size_t i = 0; i < manifest.GetSize(); ++i)
        paths.push_back(manifest.GetEntry(i).path);
    return paths;
}

std::vector<std::string> TreePaths(const Tree &tree)
{
    std::vector<std::string> paths;
    for (const auto &item : tree)
        paths.push_back(item.first);
    return paths;
}

void ExpectManifestOf(const QRIX::PkgUtils::RootDir &root, const QRIX::PkgUtils::Manifest &manifest,
                      const Tree &reference)
{
    // Comparing vectors checks order as well as content, so a manifest out of byte order fails
    // here.
    EXPECT_EQ(ManifestPaths(manifest), TreePaths(reference));
    std::vector<std::string> changed;
    EXPECT_TRUE(QRIX::PkgUtils::VerifyManifest(root, manifest, changed)) << std::hex << QXCErrGet();
    // Comparing with an empty list makes a failure print the changed paths.
    EXPECT_EQ(changed, std::vector<std::string>{});
}

} // namespace packagetest
