/*
 * Plans synthetic file trees in memory and then writes them to disk. MakeTree draws directories,
 * file paths and sizes from a seed, NextVersion derives a successor from such a plan, and
 * WriteTree turns either into real files. Each planner takes its draws from one generator in a
 * fixed sequence, so adding, dropping or reordering a draw changes everything drawn after it. The
 * plan holds no file bytes: they are derived from contentSeed and the file's path during writing.
 */
#include "tree_shape.h"

#include "unique_fd.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <numeric>
#include <sys/stat.h>
#include <unistd.h>

namespace qrixbench {

namespace {

using QRIX::PkgUtils::detail::UniqueFd;

// Counted from the top at depth 0: a directory at depth 7 can hold files but gets no
// subdirectories.
constexpr int kMaxDepth = 7;
constexpr int kChangedPercent = 5; // of the files, removed and as many added by NextVersion

// splitmix64: the same numbers from the same seed everywhere.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}

    std::uint64_t Next()
    {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    }
    // In [0, 1).
    double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
    // In [0, count).
    std::size_t Below(std::size_t count) { return static_cast<std::size_t>(Next() % count); }

private:
    std::uint64_t state_;
};

// Equal ratios are equally likely, so small sizes dominate: between 1024 and 12288 the middle draw
// of 0.5 gives about 3547, not 6656. `low` must be above zero.
double LogUniform(Random &random, double low, double high)
{
    return low * std::pow(high / low, random.Unit());
}

// Headers: mostly 1 to 12 KiB (90 %), some below 1 KiB (8 %), a few of 20 to 200 KiB (2 %),
// about 5.7 KB on average. Perl modules: mostly 1 to 40 KiB (85 %), some below 1 KiB (10 %), a
// few of 40 to 200 KiB (5 %), about 14 KB on average.
std::size_t DrawSize(Random &random, SizeSpread spread)
{
    // The first draw chooses the size class, a second one inside LogUniform the size, so each file
    // size uses up two numbers.
    const double kind = random.Unit();
    double size = 0;
    if (spread == SizeSpread::PerlModules) {
        size = kind < 0.10   ? LogUniform(random, 100, 1024)
               : kind < 0.95 ? LogUniform(random, 1024, 40 * 1024)
                             : LogUniform(random, 40 * 1024, 200 * 1024);
    } else {
        size = kind < 0.08   ? LogUniform(random, 100, 1024)
               : kind < 0.98 ? LogUniform(random, 1024, 12 * 1024)
                             : LogUniform(random, 20 * 1024, 200 * 1024);
    }
    return static_cast<std::size_t>(size);
}

// 3 to 12 lowercase letters.
std::string Word(Random &random)
{
    std::string word(3 + random.Below(10), 'a');
    for (char &letter : word)
        letter = static_cast<char>('a' + random.Below(26));
    return word;
}

std::string Join(const std::string &dir, const std::string &name)
{
    return dir.empty() ? name : dir + "/" + name;
}

// The index of a directory other than the top, drawn with a weight of 1/rank: a handful of them
// hold most files, as in a headers package.
class DirectoryPicker {
public:
    // Entry i holds the sum of 1/1 to 1/(i + 1). Four directories give 1, 1.5 and 1.83 for
    // directories 1 to 3.
    explicit DirectoryPicker(std::size_t directories)
    {
        double total = 0;
        for (std::size_t rank = 1; rank < directories; ++rank) {
            total += 1.0 / static_cast<double>(rank);
            cumulative_.push_back(total);
        }
    }
    std::size_t Pick(Random &random) const
    {
        // With the top as the only directory there is nothing to weigh: index 0 is returned and no
        // number is drawn.
        if (cumulative_.empty())
            return 0;
        const double point = random.Unit() * cumulative_.back();
        // The first sum above the point marks the directory: with sums 1, 1.5 and 1.83, a point of
        // 1.2 finds position 1, which is directory 2.
        const auto found = std::upper_bound(cumulative_.begin(), cumulative_.end(), point);
        const auto rank = static_cast<std::size_t>(found - cumulative_.begin());
        // The min keeps the index in range should rounding lift the point to the full total, where
        // upper_bound returns the end.
        return 1 + std::min(rank, cumulative_.size() - 1);
    }

private:
    std::vector<double> cumulative_;
};

std::uint64_t PathHash(const std::string &path)
{
    std::uint64_t hash = 0xcbf29ce484222325; // FNV-1a
    for (const char c : path)
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3;
    return hash;
}

// mkdir's mode is cut by the umask, so chmod sets it again. An existing directory counts as a
// failure.
bool MakeDir(const std::string &path)
{
    return mkdir(path.c_str(), 0755) == 0 && chmod(path.c_str(), 0755) == 0;
}

void FillRandom(Random &random, std::size_t size, std::vector<char> &buffer)
{
    // Whole 8-byte words are copied, so the last may run past `size`: for 10 bytes, words at 0 and
    // 8 end at 16, within the 18 reserved. The caller must use only the first `size` bytes.
    buffer.resize(size + sizeof(std::uint64_t));
    for (std::size_t offset = 0; offset < size; offset += sizeof(std::uint64_t)) {
        const std::uint64_t word = random.Next();
        std::memcpy(buffer.data() + offset, &word, sizeof word);
    }
}

// Lines of words drawn from a vocabulary of 512 per file, indented now and then: about as
// compressible as source text (xz leaves roughly a fifth to a quarter of it).
void FillText(Random &random, std::size_t size, std::vector<char> &buffer)
{
    constexpr std::size_t kVocabulary = 512;
    std::vector<std::string> words;
    for (std::size_t i = 0; i < kVocabulary; ++i)
        words.push_back(Word(random));
    buffer.clear();
    std::size_t line = 0;
    while (buffer.size() < size) {
        // Indents by 4, 8 or 12 spaces at a third of the line starts; these spaces don't count
        // towards the line's length.
        if (line == 0 && random.Below(3) == 0)
            buffer.insert(buffer.end(), 4 * (1 + random.Below(3)), ' ');
        const std::string &word = words[random.Below(kVocabulary)];
        buffer.insert(buffer.end(), word.begin(), word.end());
        line += word.size() + 1;
        // The limit is drawn anew after each word, between 40 and 79, so line ends vary and a
        // count of 80 or more always ends the line.
        const bool endOfLine = line > 40 + random.Below(40);
        buffer.push_back(endOfLine ? '\n' : ' ');
        if (endOfLine)
            line = 0;
    }
    // The last word usually overshoots; cutting it gives exactly the planned size.
    buffer.resize(size);
}

// The generator is local to the file, so its bytes depend only on seed, size and kind, not on
// which files were written before. O_EXCL makes an existing path a failure.
bool WriteContent(const std::string &path, std::size_t size, std::uint64_t seed, bool textLike,
                  std::vector<char> &buffer)
{
    Random random(seed);
    if (textLike)
        FillText(random, size, buffer);
    else
        FillRandom(random, size, buffer);
    const UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd || fchmod(fd.Get(), 0644) != 0)
        return false;
    // write may take only part of the data, so the loop goes on from where it stopped.
    for (std::size_t done = 0; done < size;) {
        const ssize_t written = write(fd.Get(), buffer.data() + done, size - done);
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

std::uint64_t TreeVersion::Bytes() const
{
    std::uint64_t bytes = 0;
    for (const TreeFile &file : files)
        bytes += file.size;
    return bytes;
}

TreeVersion MakeTree(const TreeShape &shape)
{
    Random random(shape.seed);
    TreeVersion version;
    version.top = shape.top;
    version.contentSeed = random.Next();
    version.sizes = shape.sizes;
    version.suffix = shape.suffix;
    version.textLike = shape.textLike;
    // The top must be entry 0: it matches depth 0 below and is the parent that the first drawn
    // directory gets.
    version.directories.push_back("");
    std::vector<int> depth{0};
    for (int index = 1; index < shape.directories; ++index) {
        // Parents drawn towards the first directories: wide directories near the top, chains
        // of narrower ones below them.
        std::size_t parent = 0;
        // Squaring favours low indexes: at index 100, u = 0.5 gives parent 25. As u is below 1,
        // the parent is always an earlier entry, and the top at depth 0 stays eligible, so the
        // loop can end.
        do {
            const double u = random.Unit();
            parent = static_cast<std::size_t>(u * u * index);
        } while (depth[parent] >= kMaxDepth);
        // Words contain only letters, so the appended index keeps directory names distinct even
        // when the same word is drawn twice.
        version.directories.push_back(
            Join(version.directories[parent], Word(random) + std::to_string(index)));
        depth.push_back(depth[parent] + 1);
    }
    const DirectoryPicker picker(version.directories.size());
    // File 0 lands in the top, and with more than one directory it is the only one there, since
    // the picker never returns 0 then. With fewer files than directories, the later directories
    // stay empty.
    for (int index = 0; index < shape.files; ++index) {
        // One file in each directory first, so that none is empty.
        const std::size_t dir =
            index < shape.directories ? static_cast<std::size_t>(index) : picker.Pick(random);
        const std::string name = Word(random) + "_" + std::to_string(index) + version.suffix;
        version.files.push_back(
            TreeFile{Join(version.directories[dir], name), DrawSize(random, version.sizes)});
    }
    return version;
}

TreeVersion NextVersion(const TreeVersion &previous, std::uint64_t seed)
{
    Random random(seed);
    TreeVersion next;
    next.top = previous.top;
    next.directories = previous.directories;
    // A fresh content seed is what gives the kept files new bytes, though their paths and sizes
    // are copied unchanged.
    next.contentSeed = random.Next();
    next.sizes = previous.sizes;
    next.suffix = previous.suffix;
    next.textLike = previous.textLike;
    const std::size_t count = previous.files.size();
    // Rounded to the nearest whole file: 9400 files give 470, 10 give 1, and 9 or fewer give none.
    const std::size_t changed = (count * kChangedPercent + 50) / 100;
    // The first `changed` places of a partial shuffle are the files that go.
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::vector<bool> removed(count, false);
    // Each step swaps in a place not yet chosen, so no file is picked twice. An empty tree skips
    // the loop, and Below never gets a count of zero.
    for (std::size_t i = 0; i < changed; ++i) {
        std::swap(order[i], order[i + random.Below(count - i)]);
        removed[order[i]] = true;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!removed[i])
            next.files.push_back(previous.files[i]);
    }
    // As many files are added as were removed, so the count stays the same. Directories are drawn
    // evenly here, the top included, and numbering starts at `count`, after the numbers MakeTree
    // gave out.
    for (std::size_t i = 0; i < changed; ++i) {
        const std::string &dir = next.directories[random.Below(next.directories.size())];
        const std::string name = Word(random) + "_" + std::to_string(count + i) + next.suffix;
        next.files.push_back(TreeFile{Join(dir, name), DrawSize(random, next.sizes)});
    }
    return next;
}

// Stops at the first failure and leaves what was already written in place. The top must not exist
// yet, so each version needs its own root or a cleared one.
bool WriteTree(const TreeVersion &version, const std::string &root)
{
    const std::string top = root + "/" + version.top;
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(top).parent_path(), error);
    if (error)
        return false;
    // mkdir makes no missing parents, so this relies on the list's order: "" creates the top
    // first, and each parent precedes its children.
    for (const std::string &dir : version.directories) {
        if (!MakeDir(dir.empty() ? top : top + "/" + dir))
            return false;
    }
    std::vector<char> buffer;
    for (const TreeFile &file : version.files) {
        // Mixing in the path's hash gives each file its own content stream, independent of its
        // position in the list.
        if (!WriteContent(top + "/" + file.path, file.size,
                          version.contentSeed ^ PathHash(file.path), version.textLike, buffer))
            return false;
    }
    return true;
}

} // namespace qrixbench
