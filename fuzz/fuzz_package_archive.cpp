// Properties of PackageArchive::Open on fuzzed package files (seeded with small well-formed
// ones): Open never crashes or hangs, a refusal carries one of Open's codes and leaves the
// object not open, with no field and no configuration file; an acceptance gives a `Package` and a
// `Version`, and configuration files in manifest form, each once.
// An opened archive is then installed by AddArchive into a fresh, empty root: a refusal carries
// one of its codes and leaves nothing below the root (no staged entry either); a success gives a
// manifest of paths in manifest form, each once, and after Commit the root holds exactly those
// entries, each of the manifest's type, reached from the root without following a link.
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/manifest.h>
#include <qrix/pkgutils/package_archive.h>
#include <qrix/pkgutils/root_dir.h>
#include <qrix/platform/core.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::EntryType;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::Manifest;
using QRIX::PkgUtils::PackageArchive;
using QRIX::PkgUtils::RootDir;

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

// A private directory for the whole run; each input gets an empty root in it, removed after.
class FreshRoot {
public:
    FreshRoot() : path_(Base() + "/root")
    {
        fs::remove_all(path_);
        Check(mkdir(path_.c_str(), 0755) == 0);
    }
    ~FreshRoot() { fs::remove_all(path_); }
    FreshRoot(const FreshRoot &) = delete;
    FreshRoot &operator=(const FreshRoot &) = delete;
    const std::string &Path() const { return path_; }

private:
    struct RunDir {
        std::string path = (fs::temp_directory_path() / "qrixfuzz.XXXXXX").string();
        RunDir() { Check(mkdtemp(path.data()) != nullptr); }
        ~RunDir() { fs::remove_all(path); }
    };
    static const std::string &Base()
    {
        static const RunDir run;
        return run.path;
    }

    std::string path_;
};

// Every entry below `dirFd`, as "a", "a/b", ...; links and other entries are not followed.
void Walk(int dirFd, const std::string &prefix, std::set<std::string> &paths)
{
    DIR *dir = fdopendir(dup(dirFd));
    Check(dir != nullptr);
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        paths.insert(path);
        const int child = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (child >= 0) {
            Walk(child, path, paths);
            close(child);
        }
    }
    closedir(dir);
}

std::set<std::string> EntriesBelow(const std::string &root)
{
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    Check(fd >= 0);
    std::set<std::string> paths;
    Walk(fd, "", paths);
    close(fd);
    return paths;
}

// The entry at `path` below `root`, each component opened without following a link.
mode_t TypeBelow(const std::string &root, const std::string &path)
{
    int dirFd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    Check(dirFd >= 0);
    std::size_t start = 0;
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', start = slash + 1)) {
        const int next = openat(dirFd, path.substr(start, slash - start).c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        close(dirFd);
        Check(next >= 0);
        dirFd = next;
    }
    struct stat st {};
    Check(fstatat(dirFd, path.substr(start).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0);
    close(dirFd);
    return st.st_mode & S_IFMT;
}

mode_t TypeOf(EntryType type)
{
    switch (type) {
    case EntryType::File:
        return S_IFREG;
    case EntryType::Symlink:
        return S_IFLNK;
    case EntryType::Directory:
        return S_IFDIR;
    }
    return 0;
}

bool IsManifestPath(const std::string &path)
{
    if (path.empty() || path.front() == '/' || path.back() == '/' ||
        path.find('\0') != std::string::npos || path.find("//") != std::string::npos)
        return false;
    const std::string wrapped = "/" + path + "/";
    return wrapped.find("/./") == std::string::npos && wrapped.find("/../") == std::string::npos;
}

void CheckInstall(PackageArchive &archive)
{
    const FreshRoot fresh;
    RootDir root;
    Check(root.Open(fresh.Path()));
    InstallTransaction transaction(root);
    if (!transaction.AddArchive(archive, "", true, Manifest())) {
        const int code = QXCErrGet();
        Check(code == QXC_ERR_CORRUPT || code == QXC_ERR_BAD_PATH);
        Check(transaction.GetManifest().GetSize() == 0);
        Check(EntriesBelow(fresh.Path()).empty());
        return;
    }
    const Manifest manifest = transaction.GetManifest();
    std::set<std::string> listed;
    for (std::size_t i = 0; i < manifest.GetSize(); ++i) {
        const std::string &path = manifest.GetEntry(i).path;
        Check(IsManifestPath(path) && listed.insert(path).second);
    }
    Check(transaction.Commit(Durability::NoSync));
    Check(EntriesBelow(fresh.Path()) == listed);
    for (std::size_t i = 0; i < manifest.GetSize(); ++i) {
        const auto &entry = manifest.GetEntry(i);
        Check(TypeBelow(fresh.Path(), entry.path) == TypeOf(entry.type));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const MemoryFile file(data, size);
    PackageArchive archive;
    if (!archive.Open(file.Path())) {
        Check(QXCErrGet() == QXC_ERR_CORRUPT);
        Check(!archive.IsOpen() && archive.GetField("Package").empty() &&
              archive.GetConffiles().empty());
        return 0;
    }
    Check(archive.IsOpen() && !archive.GetField("package").empty() &&
          !archive.GetField("VERSION").empty());
    std::vector<std::string> conffiles = archive.GetConffiles();
    for (const std::string &path : conffiles)
        Check(IsManifestPath(path));
    std::sort(conffiles.begin(), conffiles.end());
    Check(std::adjacent_find(conffiles.begin(), conffiles.end()) == conffiles.end());
    CheckInstall(archive);
    return 0;
}
