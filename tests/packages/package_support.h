// What the package tests share: fixture trees made from a table, commands run without a shell,
// and trees scanned and compared entry by entry (type, mode, owner, size, content, link target,
// time of files and links, hard-link groups).
#ifndef QRIX_TEST_PACKAGE_SUPPORT_H
#define QRIX_TEST_PACKAGE_SUPPORT_H

#include <qrix/pkgutils/manifest.h>

#include <map>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <tuple>
#include <vector>

namespace packagetest {

enum class Kind { Dir, File, Link, HardLink };

/// One entry of a fixture tree. A directory comes before what it holds, a hard link after the
/// file it links to.
struct FixtureEntry {
    Kind kind;
    std::string path;
    unsigned int mode = 0; // Dir, File
    std::string data;      // File: the content; Link: the target; HardLink: the path linked to
    uid_t uid = 0;
    gid_t gid = 0;
    long long mtime = 0; // a time in the past; 0 leaves the time of making
};

FixtureEntry Dir(const std::string &path, unsigned int mode, uid_t uid = 0, gid_t gid = 0,
                 long long mtime = 0);
FixtureEntry File(const std::string &path, unsigned int mode, const std::string &content,
                  long long mtime = 0, uid_t uid = 0, gid_t gid = 0);
FixtureEntry Link(const std::string &path, const std::string &target, long long mtime = 0,
                  uid_t uid = 0, gid_t gid = 0);
FixtureEntry HardLink(const std::string &path, const std::string &existing);

/// Makes each entry below the existing directory `base` in table order, owner before mode (chown
/// clears set-ID bits), then the times, deepest first. Fails the test on an error.
void MakeTree(const std::string &base, const std::vector<FixtureEntry> &entries);

/// Runs `argv` (found on PATH) with its standard output discarded; true when it exits with 0.
bool RunCommand(const std::vector<std::string> &argv);

/// True when `program` is an executable file in a directory of PATH.
bool OnPath(const std::string &program);

/// One entry below a directory as the comparison sees it. A hard-link group is named by its
/// first path in byte order; a file with one link is a group of its own.
struct Seen {
    mode_t mode = 0; // type and permission bits
    uid_t uid = 0;
    gid_t gid = 0;
    long long size = 0;  // File
    std::string data;    // File: the content; Link: the target
    long long mtime = 0; // File, Link: seconds
    long nsec = 0;       //   and nanoseconds
    std::string group;   // File: its hard-link group

    auto Fields() const { return std::tie(mode, uid, gid, size, data, mtime, nsec, group); }
    bool operator==(const Seen &other) const { return Fields() == other.Fields(); }
};
void PrintTo(const Seen &seen, std::ostream *out);

/// Every entry below a directory (links not followed), by path relative to it.
using Tree = std::map<std::string, Seen>;
Tree Scan(const std::string &dir);

/// Compares the two trees path by path, each difference a failure that names its entry.
void ExpectSameTrees(const Tree &installed, const Tree &expected);

/// The paths of the manifest in its order; the paths of the tree in byte order (the same order).
std::vector<std::string> ManifestPaths(const QRIX::PkgUtils::Manifest &manifest);
std::vector<std::string> TreePaths(const Tree &tree);

/// The manifest names exactly the entries of `reference`, and each is below `root` as listed
/// (VerifyManifest finds nothing changed); each difference a failure.
void ExpectManifestOf(const QRIX::PkgUtils::RootDir &root, const QRIX::PkgUtils::Manifest &manifest,
                      const Tree &reference);

} // namespace packagetest

#endif
