// Pieces the benchmark groups share: the scratch directory, the touched heap that stands for a
// large caller, the environment of every copy program started, and heap accounting.
#ifndef QRIX_BENCH_SUPPORT_H
#define QRIX_BENCH_SUPPORT_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qrixbench {

/// A fresh directory under the system's temporary directory, removed with its content.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    /// False when the directory could not be made; nothing else may then be used.
    bool ok() const { return !path_.empty(); }
    /// The directory's fully resolved path.
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
};

/// `bytes` of heap, every page written once, held until destruction: a process this size pays
/// for it in every fork, and must not pay for it in a spawn.
class TouchedHeap {
public:
    explicit TouchedHeap(std::size_t bytes);
    /// False when the memory could not be had.
    bool ok() const { return bytes_ == 0 || pages_ != nullptr; }
    std::size_t bytes() const { return bytes_; }

private:
    std::size_t bytes_;
    std::unique_ptr<char[]> pages_;
};

/// `count` tmpfs mounts under `parent`, made in a private mount namespace that this process
/// enters first, so that no other process sees them; unmounted and removed on destruction.
class ExtraMounts {
public:
    ExtraMounts(const std::string &parent, int count);
    ~ExtraMounts();
    ExtraMounts(const ExtraMounts &) = delete;
    ExtraMounts &operator=(const ExtraMounts &) = delete;

    /// False, with error() saying why, when the mounts could not be made.
    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    /// A file on the newest mount, whose line stands last in the mount table.
    const std::string &fileOnLastMount() const { return lastFile_; }

private:
    bool Make(int count);
    bool Fail(const std::string &what);
    std::string parent_;
    int made_ = 0;
    std::string error_;
    std::string lastFile_;
};

/// The environment the platform's runner gives its children (clean environment flag), given to
/// the baseline children too so that every copy program does the same work.
inline char *const kChildEnvironment[] = {const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                                          const_cast<char *>("LC_ALL=C"), nullptr};

/// Starts the program `argv[0]` (an absolute path) with `argv` and kChildEnvironment by
/// posix_spawn, its standard output on /dev/null when `quiet`, and waits for it. Returns its exit
/// status; -1 when it could not be started or did not exit.
int RunProgram(const std::vector<std::string> &argv, bool quiet);

/// This process's resident set, in MiB.
double ResidentMiB();

/// Bytes of heap in use now, as the allocator counts them (mallinfo2: arena plus mmap'd blocks).
std::size_t HeapInUse();

/// Lines of this process's mount table: one per mount it can see.
int MountCount();

/// Writes `size` bytes to `path` (created or truncated); false on failure.
bool WriteFileOfSize(const std::string &path, std::size_t size);

/// Writes `text` to `path` (created or truncated); false on failure.
bool WriteText(const std::string &path, const std::string &text);

/// The whole content of `path`; "" when it cannot be read.
std::string ReadText(const std::string &path);

/// syncfs of the filesystem that holds the directory `path`; false on failure.
bool SyncFilesystemOf(const std::string &path);

} // namespace qrixbench

#endif // QRIX_BENCH_SUPPORT_H
