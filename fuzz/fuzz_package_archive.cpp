// Properties of PackageArchive::Open on fuzzed package files (seeded with small well-formed
// ones): Open never crashes or hangs, a refusal carries one of Open's codes and leaves the
// object not open, with no field and no configuration file; an acceptance gives a `Package` and a
// `Version`, and configuration files in manifest form, each once.
#include <qrix/pkgutils/package_archive.h>
#include <qrix/platform/core.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// The input as a file of its own, reached by an absolute path.
class MemoryFile {
public:
    MemoryFile(const uint8_t *data, size_t size) : fd_(memfd_create("deb", MFD_CLOEXEC))
    {
        Check(fd_ >= 0 && write(fd_, data, size) == static_cast<ssize_t>(size));
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemoryFile() { close(fd_); }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;
    const std::string &Path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const MemoryFile file(data, size);
    QRIX::PkgUtils::PackageArchive archive;
    if (!archive.Open(file.Path())) {
        Check(QXCErrGet() == QXC_ERR_CORRUPT);
        Check(!archive.IsOpen() && archive.GetField("Package").empty() &&
              archive.GetConffiles().empty());
        return 0;
    }
    Check(archive.IsOpen() && !archive.GetField("package").empty() &&
          !archive.GetField("VERSION").empty());
    std::vector<std::string> conffiles = archive.GetConffiles();
    for (const std::string &path : conffiles) {
        Check(!path.empty() && path.front() != '/' && path.back() != '/' &&
              path.find("//") == std::string::npos && path.find('\0') == std::string::npos);
    }
    std::sort(conffiles.begin(), conffiles.end());
    Check(std::adjacent_find(conffiles.begin(), conffiles.end()) == conffiles.end());
    return 0;
}
