// What the transaction tests share: a snapshot of a directory tree to compare before and after,
// the staging entries a transaction left, and a root with a few entries to change.
#ifndef QRIX_TEST_TRANSACTION_SUPPORT_H
#define QRIX_TEST_TRANSACTION_SUPPORT_H

#include <qrix/pkgutils/manifest.h>
#include <qrix/pkgutils/root_dir.h>

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace transactiontest {

/// One entry of a tree as the tests compare it: type and permission bits, owner, inode, and the
/// content of a file or the target of a link. Times are left out.
struct EntryState {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    ino_t ino = 0;
    std::string data;

    bool operator==(const EntryState &other) const;
};
void PrintTo(const EntryState &state, std::ostream *out);

/// Every entry below `dir` (not following links), by path relative to `dir`.
using TreeSnapshot = std::map<std::string, EntryState>;
TreeSnapshot Snapshot(const std::string &dir);

/// The paths (relative to `dir`) of every entry below `dir`, not following links.
std::vector<std::string> EntriesBelow(const std::string &dir);

/// True when the regular file `path` holds exactly `data` (read in one piece).
bool FileHolds(const std::string &path, const std::string &data);

/// True when `name` has the form of a staging entry: ".qrix-stage." and 16 hex digits.
bool IsStagingName(const std::string &name);

/// The paths (relative to `dir`) of the staging entries anywhere below `dir`.
std::vector<std::string> StagingEntries(const std::string &dir);

/// The lstat of `path`; a zeroed record when it does not exist.
EntryState StateOf(const std::string &path);

/// The hexadecimal spelling of a code, for messages.
std::string Hex(int code);

/// Two versions of one package, unpacked as the trees `v1` and `v2` (made here, with their parents
/// existing), with every kind of change between them: a replaced set-user-ID program, a replaced
/// file with a second hard link, a link kept, a file added, a file and a link dropped, a dropped
/// directory holding a dropped directory, a file that becomes a directory (kTurnsDir), a
/// directory that becomes a link, a directory whose mode changes, and a new directory (kNewDir),
/// of another owner, with a subdirectory, a link and a set-user-ID program.
void MakePackageVersions(const std::string &v1, const std::string &v2);
extern const char *const kNewDir;
extern const char *const kTurnsDir;

/// Installs the tree `source` below `relDst` of `root` by a transaction of its own (NoSync);
/// returns its manifest, failing the test when it does not commit.
QRIX::PkgUtils::Manifest InstallTree(const QRIX::PkgUtils::RootDir &root,
                                     const QRIX::PkgUtils::RootDir &source,
                                     const std::string &relDst);

/// True when `state` is `wanted` but for the inode: what an install of `wanted` puts there.
bool SameButInode(const EntryState &state, const EntryState &wanted);

/// A fresh root "root" below a temporary directory, opened as a RootDir, with "etc" (0755),
/// "etc/old.conf" ("old\n", 0644), "etc/link" -> "old.conf", "bin" (0755), and a source
/// directory "src" outside the root with "src/new.conf" ("new\n"). A victim tree "outside"
/// (a file and a directory) stands beside the root for the race and escape checks.
class RootFixture : public ::testing::Test {
protected:
    void SetUp() override;

    std::string RootPath(const std::string &rel) const { return root_ + "/" + rel; }
    /// Writes a source file below "src" and returns its path.
    std::string Source(const std::string &name, const std::string &content);

    qrixtest::TempDir temp_;
    std::string root_;
    std::string outside_;
    std::string newConf_;
    QRIX::PkgUtils::RootDir root;
};

} // namespace transactiontest

#endif
