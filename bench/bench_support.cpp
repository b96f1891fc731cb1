/*
 * Sets up the conditions the benchmarks run under and supplies their measuring and file helpers.
 * Three classes hold a resource each: a temporary directory, a block of written heap, and tmpfs
 * mounts in a private mount namespace. Setup failures are kept as state for the caller to check.
 * The mounts sit on directories below the parent path they are given, so they must be destroyed
 * before that parent is removed. The free functions keep no state between calls.
 */
#include "bench_support.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <malloc.h>
#include <new>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qrixbench {

namespace {

// The name depends on the index alone, so the destructor can rebuild each path from the mount
// count without a stored list. Index 7 gives "/m007".
std::string MountDir(const std::string &parent, int index)
{
    char name[16];
    std::snprintf(name, sizeof name, "/m%03d", index);
    return parent + name;
}

} // namespace

ScratchDir::ScratchDir()
{
    std::error_code error;
    std::string pattern =
        (std::filesystem::temp_directory_path(error) / "qrixbench.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the pattern holds the real name afterwards.
    if (error || !mkdtemp(pattern.data()))
        return;
    char resolved[4096];
    if (realpath(pattern.c_str(), resolved))
        path_ = resolved;
}

ScratchDir::~ScratchDir()
{
    if (ok()) {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ignored);
    }
}

TouchedHeap::TouchedHeap(std::size_t bytes) : bytes_(bytes)
{
    if (bytes_ == 0)
        return;
    pages_.reset(new (std::nothrow) char[bytes_]);
    if (!pages_)
        return;
    // Faulting the pages in one call is several times faster than one fault per page; where the
    // kernel cannot, the writes below fault them in.
    const auto pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(pages_.get());
    // madvise needs a page-aligned start, so the range shrinks to the whole pages inside the
    // block. With 4096-byte pages, a start of 0x1010 and 0x3000 bytes, first is 0x2000 and end is
    // 0x4000, two pages.
    const std::uintptr_t first = (start + pageSize - 1) & ~(pageSize - 1);
    const std::uintptr_t end = (start + bytes_) & ~(pageSize - 1);
    if (end > first)
        madvise(reinterpret_cast<void *>(first), end - first, MADV_POPULATE_WRITE);
    // Written through a volatile pointer so that no store is dropped as dead.
    volatile char *page = pages_.get();
    for (std::size_t offset = 0; offset < bytes_; offset += pageSize)
        page[offset] = 1;
}

ExtraMounts::ExtraMounts(const std::string &parent, int count) : parent_(parent)
{
    Make(count);
}

bool ExtraMounts::Make(int count)
{
    if (unshare(CLONE_NEWNS) != 0)
        return Fail("unshare(CLONE_NEWNS)");
    // Without this, mounts made here would propagate back to the namespace we came from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Fail("mount(/, MS_REC|MS_PRIVATE)");
    // made_ advances only once a directory is both created and mounted, so after a failure partway
    // it still counts exactly what the destructor must undo.
    for (; made_ < count; ++made_) {
        const std::string dir = MountDir(parent_, made_);
        if (mkdir(dir.c_str(), 0700) != 0)
            return Fail("mkdir(" + dir + ")");
        if (mount("qrixbench", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
            // The message is built before rmdir, which could overwrite errno.
            const bool failed = Fail("mount(" + dir + ")");
            rmdir(dir.c_str());
            return failed;
        }
    }
    if (made_ == 0)
        return true;
    // The probe file lies on the newest mount: with a count of 3, in "/m002".
    lastFile_ = MountDir(parent_, made_ - 1) + "/probe";
    return WriteFileOfSize(lastFile_, 0) || Fail("creating " + lastFile_);
}

ExtraMounts::~ExtraMounts()
{
    // Undone newest first. MNT_DETACH lets a busy mount go at once, which uncovers the directory
    // for rmdir.
    for (int index = made_ - 1; index >= 0; --index) {
        const std::string dir = MountDir(parent_, index);
        umount2(dir.c_str(), MNT_DETACH);
        rmdir(dir.c_str());
    }
}

// Reads errno, so call it straight after the failing call. It returns false so that callers can
// return its result directly.
bool ExtraMounts::Fail(const std::string &what)
{
    error_ = what + ": " + std::strerror(errno);
    return false;
}

// Returns the child's exit status, or -1 when it could not be started or waited for, or was ended
// by a signal. argv[0] must be a path, since posix_spawn does not search PATH; `quiet` silences
// standard output but not standard error.
int RunProgram(const std::vector<std::string> &argv, bool quiet)
{
    std::vector<char *> pointers;
    for (const std::string &arg : argv)
        pointers.push_back(const_cast<char *>(arg.c_str()));
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    pid_t child = -1;
    const bool started = (!quiet || posix_spawn_file_actions_addopen(
                                        &actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0) &&
                         posix_spawn(&child, pointers[0], &actions, nullptr, pointers.data(),
                                     kChildEnvironment) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started)
        return -1;
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double ResidentMiB()
{
    FILE *statm = std::fopen("/proc/self/statm", "re");
    if (!statm)
        return 0;
    unsigned long size = 0;
    unsigned long resident = 0;
    const bool read = std::fscanf(statm, "%lu %lu", &size, &resident) == 2;
    std::fclose(statm);
    if (!read)
        return 0;
    // The second field of statm counts pages: 2560 pages of 4096 bytes make 10 MiB.
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
}

std::size_t HeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    // Large blocks that malloc maps separately are counted in hblkhd, not in uordblks, so both are
    // added.
    return info.uordblks + info.hblkhd;
}

int MountCount()
{
    FILE *table = std::fopen("/proc/self/mountinfo", "re");
    if (!table)
        return 0;
    int lines = 0;
    // The table has one line per mount, so counting newlines counts mounts.
    for (int c = std::fgetc(table); c != EOF; c = std::fgetc(table))
        lines += c == '\n';
    std::fclose(table);
    return lines;
}

bool WriteFileOfSize(const std::string &path, std::size_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const std::string content(size, 'x');
    // A short write counts as failure; size 0 writes nothing and leaves an empty file.
    const bool written =
        write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // close comes first in the condition so that the descriptor is released even when the write
    // failed.
    return close(fd) == 0 && written;
}

bool WriteText(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a late write error shows in the stream state tested next.
    out.close();
    return static_cast<bool>(out);
}

// A file that cannot be opened yields an empty string.
std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `path` must be a directory; syncfs flushes the whole file system holding it.
bool SyncFilesystemOf(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = syncfs(fd) == 0;
    close(fd);
    return synced;
}

} // namespace qrixbench
