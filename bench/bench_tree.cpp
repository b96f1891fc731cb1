// Package trees installed by InstallTransaction::AddTree into a root that holds usr/src: a fresh
// install (NoSync, Sync; with a journal and without) and an upgrade to the next version (every
// file with new content, 5 % removed, 5 % added, the installed manifest given to AddObsolete),
// against posix_spawn of "cp -a" of the same tree into the same root and of "dpkg --unpack" of a
// package of it, and against the bare system calls of the same fresh install (whose result is
// checked once against AddTree's); for a kernel headers package and a small one. And the headers
// shape at 100, 1,000 and 10,000 files by AddTree, "cp -a", a tar pipeline and "dpkg --unpack", for
// the cost per file against the size. One install per repetition; the state before it is made
// untimed and the filesystem synced then, so that no repetition writes back what another left
// dirty.
#include "bench_groups.h"
#include "tree_shape.h"

#include <qrix/pkgutils/install_transaction.h>
#include <qrix/platform/core.h>

#include "unique_fd.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qrixbench {

namespace {

using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::Manifest;
using QRIX::PkgUtils::RootDir;
using QRIX::PkgUtils::detail::UniqueFd;

constexpr std::uint64_t kNextVersionSeed = 0x0123456789abcdef;
constexpr const char *kJournal = "var/lib/qrix-journal";
constexpr const char *kPackageDatabase = "var/lib/dpkg";
constexpr const char *kDpkg = "/usr/bin/dpkg";
constexpr const char *kDpkgDeb = "/usr/bin/dpkg-deb";

enum class Versions { FirstOnly, FirstAndNext };

// The destination root (with usr/src and var/lib) and the versions of one shape as source roots;
// a package of the first version, built when a row needs it.
struct TreeWorkload {
    TreeVersion first;
    TreeVersion second;
    std::string dir;
    std::string rootPath;
    std::string firstPath;
    std::string secondPath;
    RootDir root;
    RootDir firstSource;
    RootDir secondSource;
    Manifest installed; // of the first version, after an upgrade's setup
    bool ok = false;
    bool bareChecked = false; // the bare install seen to leave AddTree's tree
    bool packageTried = false;
    std::string packagePath; // empty when the package could not be built
    std::string packageProblem;

    TreeWorkload(const ScratchDir &scratch, const TreeShape &shape, Versions versions)
        : first(MakeTree(shape)), dir(scratch / (std::string("tree-") + shape.name)),
          rootPath(dir + "/root"), firstPath(dir + "/first"), secondPath(dir + "/second")
    {
        std::error_code error;
        std::filesystem::create_directories(rootPath + "/usr/src", error);
        std::filesystem::create_directories(rootPath + "/var/lib", error);
        std::filesystem::create_directories(firstPath, error);
        ok = !error && WriteTree(first, firstPath) && root.Open(rootPath) &&
             firstSource.Open(firstPath);
        if (ok && versions == Versions::FirstAndNext) {
            second = NextVersion(first, kNextVersionSeed);
            std::filesystem::create_directories(secondPath, error);
            ok = !error && WriteTree(second, secondPath) && secondSource.Open(secondPath);
        }
    }
};

// Made at the first repetition: the processes of scripts/bench.sh that time other groups never
// pay for the trees.
class LazyTree {
public:
    LazyTree(const ScratchDir &scratch, const TreeShape &shape, Versions versions)
        : scratch_(scratch), shape_(shape), versions_(versions)
    {
    }
    TreeWorkload &Get()
    {
        if (!workload_)
            workload_ = std::make_unique<TreeWorkload>(scratch_, shape_, versions_);
        return *workload_;
    }

private:
    const ScratchDir &scratch_;
    const TreeShape shape_;
    const Versions versions_;
    std::unique_ptr<TreeWorkload> workload_;
};

// The package database that "dpkg --root" needs, empty: no package installed.
bool ResetPackageDatabase(const std::string &rootPath)
{
    const std::string admin = rootPath + "/" + kPackageDatabase;
    std::error_code error;
    std::filesystem::remove_all(admin, error);
    for (const char *sub : {"/info", "/updates", "/triggers"})
        std::filesystem::create_directories(admin + sub, error);
    return !error && WriteText(admin + "/status", "") && WriteText(admin + "/available", "");
}

// The first version as a .deb, built once, untimed. Uncompressed (-Znone): the content is random
// and would not shrink, and dpkg's time is then its installation alone, with no decompressor.
bool EnsurePackage(TreeWorkload &job)
{
    if (job.packageTried)
        return !job.packagePath.empty();
    job.packageTried = true;
    if (access(kDpkg, X_OK) != 0 || access(kDpkgDeb, X_OK) != 0) {
        job.packageProblem = "dpkg is not installed";
        return false;
    }
    const std::string content = job.dir + "/package";
    const std::string package = job.dir + "/package.deb";
    std::error_code error;
    std::filesystem::create_directories(content + "/DEBIAN", error);
    const std::string control = "Package: qrix-bench-tree\nVersion: 1.0\nArchitecture: all\n"
                                "Maintainer: Benchmarks <bench@localhost>\n"
                                "Description: generated package tree\n";
    if (error || !WriteTree(job.first, content) ||
        !WriteText(content + "/DEBIAN/control", control)) {
        job.packageProblem = "cannot write the package's content";
        return false;
    }
    const int status =
        RunProgram({kDpkgDeb, "-Znone", "--build", "--root-owner-group", content, package}, true);
    if (status != 0) {
        job.packageProblem = "dpkg-deb --build exited with " + std::to_string(status);
        return false;
    }
    std::filesystem::remove_all(content, error);
    job.packagePath = package;
    return true;
}

using Install = bool (*)(TreeWorkload &, std::string &why);

bool InstallWithAddTree(const RootDir &root, const RootDir &source, Durability durability,
                        const Manifest *obsolete, Manifest *installed, bool journal)
{
    InstallTransaction transaction(root);
    if (journal && !transaction.SetJournal(kJournal))
        return false;
    if (!transaction.AddTree(source, "", "", true))
        return false;
    if (obsolete && !transaction.AddObsolete(*obsolete))
        return false;
    if (!transaction.Commit(durability))
        return false;
    if (installed)
        *installed = transaction.GetManifest();
    return true;
}

template <Durability durability, bool journal>
bool FreshWithAddTree(TreeWorkload &job, std::string &why)
{
    if (InstallWithAddTree(job.root, job.firstSource, durability, nullptr, nullptr, journal))
        return true;
    why = "AddTree failed, error code " + std::to_string(QXCErrGet());
    return false;
}

bool UpgradeWithAddTree(TreeWorkload &job, std::string &why)
{
    if (InstallWithAddTree(job.root, job.secondSource, Durability::NoSync, &job.installed, nullptr,
                           false))
        return true;
    why = "AddTree failed, error code " + std::to_string(QXCErrGet());
    return false;
}

// The bare system calls of a fresh install of a source tree into a root, with no checks, no
// staging and no rename: the baseline of AddTree. The source is walked by descriptors
// (getdents64); each directory is made by mkdirat and opened, each file created by openat with
// O_CREAT | O_EXCL, filled by pread and pwrite as the library copies, given its mode by fchmod and
// the source's times by futimens; a link is read and made again, a further hard link of a copied
// inode made by linkat. A directory gets the source's mode from mkdirat, and its times are left as
// its entries leave them, as AddTree leaves them. fchown comes only where the new entry would not
// have the source's owner and group anyway, and fchmod of a directory only where the umask or a
// set-group-ID parent changed its mode; a directory that exists is kept, given the source's owner
// and mode where they differ, as AddTree's Commit gives them.
class BareTreeCopy {
public:
    BareTreeCopy()
        : euid_(geteuid()), egid_(getegid()), umask_(CurrentUmask()), buffer_(kCopyBuffer)
    {
    }

    // The entries of the source directory `sourceRoot` into the directory `root`, recursively.
    bool Copy(const std::string &sourceRoot, const std::string &root)
    {
        const UniqueFd source(open(sourceRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const UniqueFd destination(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat status = {};
        return source && destination && fstat(destination.Get(), &status) == 0 &&
               CopyEntries(source.Get(), Directory{destination.Get(), status.st_gid,
                                                   (status.st_mode & S_ISGID) != 0});
    }

private:
    static constexpr std::size_t kCopyBuffer = 256 * 1024; // as the library's copy buffer

    // A destination directory and the group that the entries made in it get.
    struct Directory {
        int fd;
        gid_t gid;
        bool setGroupId;
        gid_t NewGroup(gid_t egid) const { return setGroupId ? gid : egid; }
    };

    static mode_t CurrentUmask()
    {
        const mode_t mask = umask(0);
        umask(mask);
        return mask;
    }

    bool CopyEntries(int sourceDir, const Directory &destination)
    {
        alignas(dirent64) char names[16 * 1024]; // as the library lists a directory
        for (;;) {
            const ssize_t length = getdents64(sourceDir, names, sizeof names);
            if (length <= 0)
                return length == 0;
            for (ssize_t pos = 0; pos < length;) {
                const auto *record = reinterpret_cast<const dirent64 *>(names + pos);
                pos += record->d_reclen;
                const std::string_view name(record->d_name);
                if (name != "." && name != ".." &&
                    !CopyEntry(sourceDir, record->d_name, record->d_type, destination))
                    return false;
            }
        }
    }

    bool CopyEntry(int sourceDir, const char *name, unsigned char type,
                   const Directory &destination)
    {
        if (type == DT_UNKNOWN) {
            struct stat status = {};
            if (fstatat(sourceDir, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                return false;
            type = S_ISREG(status.st_mode)   ? DT_REG
                   : S_ISDIR(status.st_mode) ? DT_DIR
                   : S_ISLNK(status.st_mode) ? DT_LNK
                                             : DT_UNKNOWN;
        }
        switch (type) {
        case DT_REG:
            return CopyFile(sourceDir, name, destination);
        case DT_DIR:
            return CopyDirectory(sourceDir, name, destination);
        case DT_LNK:
            return CopyLink(sourceDir, name, destination);
        default:
            return false;
        }
    }

    bool OwnedAsSource(const struct stat &source, const Directory &destination) const
    {
        return source.st_uid == euid_ && source.st_gid == destination.NewGroup(egid_);
    }

    bool CopyFile(int sourceDir, const char *name, const Directory &destination)
    {
        const UniqueFd in(openat(sourceDir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat source = {};
        if (!in || fstat(in.Get(), &source) != 0)
            return false;
        if (source.st_nlink > 1) {
            const auto copied = copies_.find(InodeKey(source.st_dev, source.st_ino));
            if (copied != copies_.end())
                return linkat(copied->second.Get(), "", destination.fd, name, AT_EMPTY_PATH) == 0;
        }
        UniqueFd out(
            openat(destination.fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0));
        const timespec times[2] = {source.st_atim, source.st_mtim};
        if (!out ||
            (!OwnedAsSource(source, destination) &&
             fchown(out.Get(), source.st_uid, source.st_gid) != 0) ||
            fchmod(out.Get(), source.st_mode & 07777) != 0 ||
            !CopyContent(in.Get(), out.Get(), source.st_size) || futimens(out.Get(), times) != 0)
            return false;
        if (source.st_nlink > 1)
            copies_.emplace(InodeKey(source.st_dev, source.st_ino), std::move(out));
        return true;
    }

    bool CopyContent(int in, int out, off_t size)
    {
        for (off_t done = 0; done < size;) {
            const std::size_t wanted =
                static_cast<std::size_t>(std::min<off_t>(size - done, kCopyBuffer));
            const ssize_t got = pread(in, buffer_.data(), wanted, done);
            if (got <= 0)
                return got == 0;
            for (ssize_t written = 0; written < got;) {
                const ssize_t put = pwrite(out, buffer_.data() + written,
                                           static_cast<std::size_t>(got - written), done + written);
                if (put < 0)
                    return false;
                written += put;
            }
            done += got;
        }
        return true;
    }

    bool CopyDirectory(int sourceDir, const char *name, const Directory &parent)
    {
        const UniqueFd in(openat(sourceDir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat source = {};
        if (!in || fstat(in.Get(), &source) != 0)
            return false;
        const mode_t wanted = source.st_mode & 07777;
        const bool made = mkdirat(parent.fd, name, wanted) == 0;
        if (!made && errno != EEXIST)
            return false;
        const UniqueFd out(
            openat(parent.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!out)
            return false;
        struct stat now = {};
        if (made) {
            now.st_uid = euid_;
            now.st_gid = parent.NewGroup(egid_);
            now.st_mode = (wanted & ~umask_ & 01777) | (parent.setGroupId ? S_ISGID : 0);
        } else if (fstat(out.Get(), &now) != 0) {
            return false;
        }
        if ((now.st_uid != source.st_uid || now.st_gid != source.st_gid) &&
            fchown(out.Get(), source.st_uid, source.st_gid) != 0)
            return false;
        // A change of owner clears the set-ID bits; the mode goes after it.
        const bool owned = now.st_uid == source.st_uid && now.st_gid == source.st_gid;
        if ((!owned || (now.st_mode & 07777) != wanted) && fchmod(out.Get(), wanted) != 0)
            return false;
        return CopyEntries(in.Get(),
                           Directory{out.Get(), source.st_gid, (source.st_mode & S_ISGID) != 0});
    }

    bool CopyLink(int sourceDir, const char *name, const Directory &destination) const
    {
        char target[PATH_MAX];
        const ssize_t length = readlinkat(sourceDir, name, target, sizeof target - 1);
        struct stat source = {};
        if (length <= 0 || fstatat(sourceDir, name, &source, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        target[length] = '\0';
        const timespec times[2] = {source.st_atim, source.st_mtim};
        return symlinkat(target, destination.fd, name) == 0 &&
               (OwnedAsSource(source, destination) ||
                fchownat(destination.fd, name, source.st_uid, source.st_gid, AT_SYMLINK_NOFOLLOW) ==
                    0) &&
               utimensat(destination.fd, name, times, AT_SYMLINK_NOFOLLOW) == 0;
    }

    using InodeKey = std::pair<dev_t, ino_t>;

    const uid_t euid_;
    const gid_t egid_;
    const mode_t umask_;
    std::vector<char> buffer_;
    std::map<InodeKey, UniqueFd> copies_; // the first copy of a source inode with several links
};

bool FreshWithBareSyscalls(TreeWorkload &job, std::string &why)
{
    if (BareTreeCopy().Copy(job.firstPath, job.rootPath))
        return true;
    why = std::string("the bare install failed: ") + std::strerror(errno);
    return false;
}

bool Exited0(int status, const char *program, std::string &why)
{
    if (status != 0)
        why = std::string(program) + " exited with " + std::to_string(status);
    return status == 0;
}

// "/bin/cp -a -- SOURCE/. ROOT": the tree into the root as it is, over what stands there.
bool CopyWithCp(const std::string &sourceRoot, const std::string &root, std::string &why)
{
    return Exited0(RunProgram({"/bin/cp", "-a", "--", sourceRoot + "/.", root}, false), "cp -a",
                   why);
}

bool FreshWithCp(TreeWorkload &job, std::string &why)
{
    return CopyWithCp(job.firstPath, job.rootPath, why);
}

bool UpgradeWithCp(TreeWorkload &job, std::string &why)
{
    return CopyWithCp(job.secondPath, job.rootPath, why);
}

// "tar -C SOURCE -cf - . | tar -C ROOT -xf -": owners and modes kept, as root's tar keeps them.
bool FreshWithTar(TreeWorkload &job, std::string &why)
{
    return Exited0(RunProgram({"/bin/sh", "-c", "tar -C \"$1\" -cf - . | tar -C \"$2\" -xf -", "sh",
                               job.firstPath, job.rootPath},
                              false),
                   "the tar pipeline", why);
}

// "dpkg --unpack" of the package into the root: every file synced before its rename (durable,
// --refuse-unsafe-io), or not (--force-unsafe-io).
template <bool durable> bool UnpackWithDpkg(TreeWorkload &job, std::string &why)
{
    const int status = RunProgram(
        {kDpkg, "--root=" + job.rootPath, "--admindir=" + job.rootPath + "/" + kPackageDatabase,
         "--unpack", "--force-not-root", "--force-depends",
         durable ? "--refuse-unsafe-io" : "--force-unsafe-io", job.packagePath},
        true);
    return Exited0(status, "dpkg --unpack", why);
}

enum class Before { Nothing, FirstVersion }; // what stands in the root when the install starts

bool Prepare(TreeWorkload &job, Before before)
{
    std::error_code error;
    std::filesystem::remove_all(job.rootPath + "/" + job.first.top, error);
    if (error || !ResetPackageDatabase(job.rootPath))
        return false;
    if (before == Before::FirstVersion &&
        !InstallWithAddTree(job.root, job.firstSource, Durability::NoSync, nullptr, &job.installed,
                            false))
        return false;
    return SyncFilesystemOf(job.rootPath);
}

// The content's FNV-1a hash: enough to tell two copies of a file apart.
std::uint64_t ContentHash(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::uint64_t hash = 0xcbf29ce484222325;
    char chunk[64 * 1024];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i)
            hash = (hash ^ static_cast<unsigned char>(chunk[i])) * 0x100000001b3;
    }
    return hash;
}

// One line per entry below `top`, sorted by path: type, owner, group, mode, and for files and
// links their times, size and content hash or text; a file with several links names the first
// path of its inode. A directory's times are left out: they are when its last entry was made.
std::vector<std::string> TreeListing(const std::string &top)
{
    std::vector<std::pair<std::string, struct stat>> entries;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(top, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        struct stat status = {};
        if (lstat(it->path().c_str(), &status) != 0)
            return {"cannot stat " + it->path().string()};
        entries.emplace_back(it->path().string().substr(top.size()), status);
    }
    if (error)
        return {"cannot list " + top};
    std::sort(entries.begin(), entries.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    std::map<std::pair<dev_t, ino_t>, std::string> firstLink;
    std::vector<std::string> lines;
    for (const auto &[path, status] : entries) {
        std::string line = path + " " + std::to_string(status.st_mode) + " " +
                           std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid);
        if (!S_ISDIR(status.st_mode))
            line += " " + std::to_string(status.st_mtim.tv_sec) + "." +
                    std::to_string(status.st_mtim.tv_nsec) + " " + std::to_string(status.st_size);
        if (S_ISREG(status.st_mode)) {
            line += " " + std::to_string(ContentHash(top + path));
            if (status.st_nlink > 1)
                line += " " + firstLink.emplace(std::make_pair(status.st_dev, status.st_ino), path)
                                  .first->second;
        } else if (S_ISLNK(status.st_mode)) {
            line += " -> " + std::filesystem::read_symlink(top + path, error).string();
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// The listing of what `install` leaves from the state before a fresh install.
bool ListingAfter(TreeWorkload &job, Install install, std::vector<std::string> &listing,
                  std::string &why)
{
    if (!Prepare(job, Before::Nothing)) {
        why = "cannot prepare the root, error code " + std::to_string(QXCErrGet());
        return false;
    }
    if (!install(job, why))
        return false;
    listing = TreeListing(job.rootPath + "/" + job.first.top);
    return true;
}

// Untimed, once per process: the bare install leaves the very tree that AddTree leaves.
bool BareMatchesAddTree(TreeWorkload &job, std::string &why)
{
    std::vector<std::string> byAddTree;
    std::vector<std::string> bare;
    if (!ListingAfter(job, FreshWithAddTree<Durability::NoSync, false>, byAddTree, why) ||
        !ListingAfter(job, FreshWithBareSyscalls, bare, why))
        return false;
    const std::size_t expected = job.first.files.size() + job.first.directories.size() - 1;
    if (byAddTree.size() != expected || bare.size() != expected) {
        why = "the listings hold " + std::to_string(byAddTree.size()) + " (AddTree) and " +
              std::to_string(bare.size()) + " (bare) entries, not " + std::to_string(expected);
        return false;
    }
    const auto differ = std::mismatch(byAddTree.begin(), byAddTree.end(), bare.begin());
    if (differ.first != byAddTree.end()) {
        why = "the bare install differs from AddTree's: " + *differ.first + " against " +
              *differ.second;
        return false;
    }
    return true;
}

struct Row {
    const char *name;
    Before before;
    bool needsPackage;
    Install install;
    int repetitions = 0;       // 0: as many as the command line says
    bool matchAddTree = false; // its result checked once against AddTree's
};

void RunTreeInstalls(benchmark::State &state, const std::shared_ptr<LazyTree> &lazy, const Row &row)
{
    TreeWorkload &job = lazy->Get();
    if (!job.ok)
        return state.SkipWithError("cannot write the trees");
    // A machine where dpkg cannot run skips its rows; report.py drops their goals.
    if (row.needsPackage && !EnsurePackage(job))
        return state.SkipWithError(("skipped: " + job.packageProblem).c_str());
    std::string why;
    if (row.matchAddTree && !job.bareChecked) {
        if (!BareMatchesAddTree(job, why))
            return state.SkipWithError(why.c_str());
        job.bareChecked = true;
    }
    // With one iteration per repetition (set below), what comes before the loop is untimed.
    if (!Prepare(job, row.before))
        return state.SkipWithError(
            ("cannot prepare the root, error code " + std::to_string(QXCErrGet())).c_str());
    for (auto _ : state) {
        if (!row.install(job, why)) {
            const std::string prefix = row.needsPackage ? "skipped: " : "";
            return state.SkipWithError((prefix + why).c_str());
        }
    }
    const TreeVersion &installed = row.before == Before::Nothing ? job.first : job.second;
    state.counters["files"] = static_cast<double>(installed.files.size());
    state.counters["directories"] = static_cast<double>(installed.directories.size());
    state.counters["MB"] = static_cast<double>(installed.Bytes()) / 1e6;
}

constexpr Row kFreshNoSync{"AddTree:fresh:NoSync", Before::Nothing, false,
                           FreshWithAddTree<Durability::NoSync, false>};
constexpr Row kFreshSync{"AddTree:fresh:Sync", Before::Nothing, false,
                         FreshWithAddTree<Durability::Sync, false>};
constexpr Row kCpFresh{"cp_a:fresh", Before::Nothing, false, FreshWithCp};
constexpr Row kBareFresh{
    "bare_syscalls:fresh", Before::Nothing, false, FreshWithBareSyscalls, 0, true};
constexpr Row kUpgrade{"AddTree:upgrade:NoSync", Before::FirstVersion, false, UpgradeWithAddTree};
constexpr Row kCpUpgrade{"cp_a:upgrade", Before::FirstVersion, false, UpgradeWithCp};
constexpr Row kJournalNoSync{"AddTree:fresh:NoSync:journal", Before::Nothing, false,
                             FreshWithAddTree<Durability::NoSync, true>};
constexpr Row kJournalSync{"AddTree:fresh:Sync:journal", Before::Nothing, false,
                           FreshWithAddTree<Durability::Sync, true>};
constexpr Row kTarFresh{"tar:fresh", Before::Nothing, false, FreshWithTar};
constexpr Row kDpkgDurable{"dpkg_unpack:durable", Before::Nothing, true, UnpackWithDpkg<true>};
constexpr Row kDpkgUnsafe{"dpkg_unpack:unsafe", Before::Nothing, true, UnpackWithDpkg<false>};

void RegisterShape(const ScratchDir &scratch, const TreeShape &shape, Versions versions,
                   const std::vector<Row> &rows)
{
    const auto lazy = std::make_shared<LazyTree>(scratch, shape, versions);
    for (const Row &row : rows) {
        benchmark::internal::Benchmark *benchmark = benchmark::RegisterBenchmark(
            (std::string("tree/") + shape.name + "/" + row.name).c_str(),
            [lazy, row](benchmark::State &state) { RunTreeInstalls(state, lazy, row); });
        benchmark->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
        if (row.repetitions > 0)
            benchmark->Repetitions(row.repetitions);
    }
}

} // namespace

void RegisterTreeBenchmarks(const ScratchDir &scratch)
{
    // dpkg's durable unpack of the headers tree takes 4 to 10 s and its removal 2 s more (freeing
    // blocks written to disk): four repetitions keep the run within its time.
    Row dpkgOfHeaders = kDpkgDurable;
    dpkgOfHeaders.repetitions = 4;
    RegisterShape(scratch, kHeadersShape, Versions::FirstAndNext,
                  {kFreshNoSync, kFreshSync, kCpFresh, kBareFresh, kUpgrade, kCpUpgrade,
                   kJournalNoSync, kJournalSync, dpkgOfHeaders});
    RegisterShape(scratch, kSmallShape, Versions::FirstAndNext,
                  {kFreshNoSync, kFreshSync, kCpFresh, kBareFresh, kUpgrade, kCpUpgrade});
    for (const TreeShape &shape : kScaledShapes) {
        RegisterShape(scratch, shape, Versions::FirstOnly,
                      {kFreshNoSync, kFreshSync, kCpFresh, kTarFresh, kDpkgDurable, kDpkgUnsafe});
    }
}

namespace {

const TreeShape *ShapeNamed(const std::string &name)
{
    for (const TreeShape *shape : {&kHeadersShape, &kSmallShape}) {
        if (name == shape->name)
            return shape;
    }
    return nullptr;
}

std::string Resolved(const std::string &path)
{
    char resolved[4096];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

} // namespace

int WriteTreeForCount(const std::string &shapeAndDir)
{
    const std::size_t colon = shapeAndDir.find(':');
    const TreeShape *shape = ShapeNamed(shapeAndDir.substr(0, colon));
    if (colon == std::string::npos || !shape) {
        std::fprintf(stderr, "--write_tree: SHAPE:DIR, SHAPE headers or small\n");
        return 2;
    }
    const std::string dir = shapeAndDir.substr(colon + 1);
    const TreeVersion tree = MakeTree(*shape);
    std::error_code error;
    std::filesystem::create_directories(dir + "/source", error);
    std::filesystem::create_directories(dir + "/root/usr/src", error);
    std::filesystem::create_directories(dir + "/bare/usr/src", error);
    if (error || !WriteTree(tree, dir + "/source")) {
        std::fprintf(stderr, "cannot write the tree below %s\n", dir.c_str());
        return 1;
    }
    std::printf("files %zu directories %zu bytes %llu\n", tree.files.size(),
                tree.directories.size(), static_cast<unsigned long long>(tree.Bytes()));
    return 0;
}

int InstallTreeBare(const std::string &dir)
{
    const std::string top = Resolved(dir);
    if (top.empty() || !BareTreeCopy().Copy(top + "/source", top + "/bare")) {
        std::fprintf(stderr, "the bare install below %s failed: %s\n", dir.c_str(),
                     std::strerror(errno));
        return 1;
    }
    return 0;
}

int InstallTreeOnce(const std::string &dir)
{
    const std::string top = Resolved(dir);
    RootDir source;
    RootDir root;
    if (top.empty() || !source.Open(top + "/source") || !root.Open(top + "/root") ||
        !InstallWithAddTree(root, source, Durability::NoSync, nullptr, nullptr, false)) {
        std::fprintf(stderr, "the install below %s failed, error code %d\n", dir.c_str(),
                     static_cast<int>(QXCErrGet()));
        return 1;
    }
    return 0;
}

} // namespace qrixbench
