// Package files made in memory for tests: tar members written by libarchive in any of the
// compressions a package may use, put into an ar container in any order, so that well-formed and
// hostile packages alike are one table row each.
#ifndef QRIX_TEST_DEB_BUILDER_H
#define QRIX_TEST_DEB_BUILDER_H

#include <string>
#include <utility>
#include <vector>

namespace qrixtest {

/// One entry of a tar member.
struct TarEntry {
    std::string path; // as stored ("./usr/bin/tool")
    char type = 'f';  // 'f' file, 'd' directory, 'l' link, 'h' hard link, 'p' FIFO, 'c' device
    std::string data; // file: content; link, hard link: target
    unsigned int mode = 0644;
    unsigned int uid = 0;
    unsigned int gid = 0;
    long long mtime = 1700000000;
    long long size = -1; // file: the size stored in the header when not -1 (a lie)
};

/// "none", "gz", "xz", "zst" or "bz2".
std::string TarBytes(const std::vector<TarEntry> &entries, const std::string &compression);

/// An ar container of (name, bytes) members in the given order.
std::string ArBytes(const std::vector<std::pair<std::string, std::string>> &members);

/// A well-formed package: debian-binary 2.0, control.tar.<compression> with `control` (and
/// `conffiles`, `md5sums` when not empty), data.tar.<compression> with `data`.
std::string DebBytes(const std::string &control, const std::vector<TarEntry> &data,
                     const std::string &compression = "gz", const std::string &conffiles = "",
                     const std::string &md5sums = "");

/// The control-member compression suffix as a member name takes it ("" for "none", else "." +
/// compression).
std::string MemberSuffix(const std::string &compression);

} // namespace qrixtest

#endif
