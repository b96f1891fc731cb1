// Synthetic package trees for the AddTree benchmarks, and a next version of each for an upgrade:
// the same trees from the same seeds (an own generator: the standard distributions differ between
// standard libraries).
#ifndef QRIX_BENCH_TREE_SHAPE_H
#define QRIX_BENCH_TREE_SHAPE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qrixbench {

/// How the sizes of a tree's files are spread.
enum class SizeSpread {
    Headers,    // 90 % of 1 to 12 KiB, 8 % below 1 KiB, 2 % of 20 to 200 KiB
    PerlModules // 85 % of 1 to 40 KiB, 10 % below 1 KiB, 5 % of 40 to 200 KiB
};

/// What a generated tree looks like: its top directory below the root, how many directories
/// (the top included) and files it has, the seed everything is drawn from, how the sizes are
/// spread, the files' suffix, and whether their content is text-like (words and lines, which a
/// compressor shrinks as it shrinks source files) or random bytes.
struct TreeShape {
    const char *name;
    const char *top; // "usr/src/headers": usr/src stands in the root already
    int directories;
    int files;
    std::uint64_t seed;
    SizeSpread sizes = SizeSpread::Headers;
    const char *suffix = ".h";
    bool textLike = false;
};

/// A kernel headers package: about 9,400 files in 530 directories, 53 MB; most files of 1 to
/// 12 KiB, a few below 1 KiB and a few of 20 to 200 KiB; a handful of directories hold most files.
inline constexpr TreeShape kHeadersShape{"headers", "usr/src/headers", 530, 9400,
                                         0x9e3779b97f4a7c15};
/// A small package with the same spread of sizes: 100 files in 8 directories.
inline constexpr TreeShape kSmallShape{"small", "usr/src/small", 8, 100, 0x2545f4914f6cdd1d};

/// A Perl modules package: about 2,000 files in 300 directories, mostly .pm files of 1 to 40
/// KiB, text-like.
inline constexpr TreeShape kPerlModulesShape{
    "perl", "usr/share/perl", 300, 2000, 0x6a09e667f3bcc908, SizeSpread::PerlModules, ".pm", true};

/// The headers shape scaled to 100, 1,000 and 10,000 files, directories in its proportion (530
/// to 9,400 files): the cost per file against the size of a tree.
inline constexpr TreeShape kScaledShapes[] = {
    {"scale100", "usr/src/scale100", 6, 100, 0x3c6ef372fe94f82b},
    {"scale1000", "usr/src/scale1000", 56, 1000, 0xa54ff53a5f1d36f1},
    {"scale10000", "usr/src/scale10000", 564, 10000, 0x510e527fade682d1},
};

struct TreeFile {
    std::string path; // below the top directory
    std::size_t size = 0;
};

/// One version of a tree: its directories (below the top, each after its parent; the top itself
/// is "") and files, and the seed of the files' content.
struct TreeVersion {
    std::string top;
    std::vector<std::string> directories;
    std::vector<TreeFile> files;
    std::uint64_t contentSeed = 0;
    SizeSpread sizes = SizeSpread::Headers;
    std::string suffix = ".h";
    bool textLike = false;

    std::uint64_t Bytes() const;
};

/// The first version of `shape`.
TreeVersion MakeTree(const TreeShape &shape);

/// The next version of `previous`: every file with new content of the same size, 5 % of them
/// gone, 5 % new ones (in existing directories, sizes spread as in the first).
TreeVersion NextVersion(const TreeVersion &previous, std::uint64_t seed);

/// Writes `version` below the existing directory `root` (its top and the directories on the way
/// made 0755, files 0644, both owned by the caller; text-like or random content as the version
/// says). False on the first failure.
bool WriteTree(const TreeVersion &version, const std::string &root);

} // namespace qrixbench

#endif // QRIX_BENCH_TREE_SHAPE_H
