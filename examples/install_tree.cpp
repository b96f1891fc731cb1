// Installs a package into a root directory in one transaction, and keeps the package's manifest
// beside it for the next upgrade.
//
// Usage: qrix-install-tree [--conffiles LIST] [--journal PATH] ROOT PACKAGE.deb|TREE MANIFEST
//
// PACKAGE.deb, a package file as dpkg-deb builds it, is read as a stream by PackageArchive and
// AddArchive: no tool is run, no temporary tree is made, and its configuration files are those its
// control member names (--conffiles is refused). TREE is the package's content as
// "dpkg-deb -x PACKAGE.deb TREE" leaves it, or a tree built by hand, installed by AddTree; that
// form shows how a tree that is no package file goes in. Either way each entry keeps its type,
// owner, group, mode (set-ID bits included), modification time and hard links. MANIFEST is
// a JSON file outside the root. Without it this is a first install. With it, the entries that the
// old manifest lists and the new version does not are removed in the same transaction (an entry
// that was changed since, or a directory that still holds other files, stays). Then one line per
// changed path is printed ("added PATH", "replaced PATH" for another type, content, link target,
// owner or mode, "removed PATH"), and the new manifest is written: MANIFEST.tmp first, synced,
// then renamed over MANIFEST.
//
// While it stages and commits, standard error shows the progress: on a terminal one line redrawn
// in place (the entries staged, then a bar while Commit puts them in place), otherwise a plain
// line a report.
//
// Configuration files (for a tree, LIST: one absolute path per line, as a package's "conffiles"
// names them; without --conffiles, TREE/DEBIAN/conffiles when there, as "dpkg-deb -e PACKAGE.deb
// TREE/DEBIAN" leaves it) go in by AddConfigFile, or by AddArchive for a package file: a file that
// the administrator changed is kept, and the new version is put beside it as PATH.qrix-new. One
// line per configuration file tells what was done ("config PATH: kept your version, the new one is
// PATH.qrix-new").
//
// With --journal PATH (below ROOT: "var/lib/pkgs/journal"; its directory is made when missing,
// mode 0755, and stays), the transaction keeps a journal there, so that a run killed at any
// moment, or a power cut during its Commit, can be put right: a later run with the same PATH
// first calls Recover, which leaves the root as before the interrupted run or as its Commit would
// have left it, and says which. The new manifest waits as
// MANIFEST.pending until the Commit is done; after a completed Commit, Recover's run takes it.
//
// A tree with a control directory DEBIAN/ at its top (as "dpkg-deb -R" leaves it, or a build
// tree) is taken without it: each other top-level directory is made with AddDirs and then filled
// by AddTree, and each top-level file or link is added alone. In that form a top-level directory
// cannot replace a top-level file of the old version, and a top-level file keeps no hard link to
// a file in a directory; package trees have neither.
//
// Exit status: 0 when installed and the manifest written; 1 when the root could not be changed
// ("cannot install PATH: CODE_NAME: text"; the root and MANIFEST are as they were, but for a
// journal's directory made), when the package file is damaged ("cannot open the package
// PACKAGE.deb: QXC_ERR_CORRUPT: package file damaged or not a package"), when MANIFEST cannot be
// read ("cannot read the manifest MANIFEST: entries[3].sha256: not 64 lowercase hex digits"), or
// when the manifest could not be written after the install; 2 for a usage error.
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/manifest.h>
#include <qrix/pkgutils/package_archive.h>
#include <qrix/pkgutils/root_dir.h>
#include <qrix/platform/core.h>

#include <json/json.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using QRIX::PkgUtils::ConfigOutcome;
using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::FileAttrs;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::Manifest;
using QRIX::PkgUtils::ManifestEntry;
using QRIX::PkgUtils::PackageArchive;
using QRIX::PkgUtils::Progress;
using QRIX::PkgUtils::RootDir;
using QRIX::PkgUtils::VerifyManifest;

constexpr int kInstalled = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

struct Options {
    std::string root;
    std::string tree;
    std::string manifest;
    std::string conffiles; // the list of configuration files; "" for TREE/DEBIAN/conffiles
    std::string journal;   // below the root; "" for none
};

void PrintUsage()
{
    std::cerr << "usage: qrix-install-tree [--conffiles LIST] [--journal PATH] ROOT "
                 "PACKAGE.deb|TREE MANIFEST\n";
}

// Options come before the three operands; "--" ends them. Each option is one branch here.
bool ParseArgs(int argc, char **argv, Options &options)
{
    std::vector<std::string> operands;
    bool optionsEnded = false;
    std::string conffiles;
    std::string journal;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && arg == "--conffiles" && i + 1 < argc) {
            conffiles = argv[++i];
        } else if (!optionsEnded && arg == "--journal" && i + 1 < argc) {
            journal = argv[++i];
        } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            std::cerr << "qrix-install-tree: unknown option " << arg << '\n';
            return false;
        } else {
            operands.push_back(arg);
        }
    }
    if (operands.size() != 3)
        return false;
    options = {operands[0], operands[1], operands[2], conffiles, journal};
    return true;
}

// "QXC_ERR_NOT_FOUND: no such file or directory", for the code of the last failure.
std::string LastFailure()
{
    const int code = QXCErrGet();
    return std::string(QXCErrName(code)) + ": " + QXCErrText(code);
}

// The progress of the transaction on standard error: on a terminal one line redrawn in place,
// else one plain line a report. Called by the library from inside AddArchive, AddTree and Commit,
// so it must not throw; it writes from a buffer of its own and calls nothing of the transaction.
struct ProgressLine {
    bool terminal = isatty(STDERR_FILENO) == 1;
    bool open = false; // a line on the terminal waits for its end

    // Ends the line drawn on the terminal, once the call that reported is done.
    void End()
    {
        if (open)
            std::fputc('\n', stderr);
        open = false;
    }
};

void ShowProgress(const Progress &progress, void *context)
{
    ProgressLine &line = *static_cast<ProgressLine *>(context);
    const char *what = progress.phase == Progress::Phase::Stage ? "staged" : "in place";
    const double mib = static_cast<double>(progress.bytes) / (1024.0 * 1024.0);
    char text[160];
    if (progress.phase == Progress::Phase::Stage || progress.totalEntries == 0) {
        std::snprintf(text, sizeof text, "%s: %llu entries, %.1f MiB", what, progress.entries, mib);
    } else {
        constexpr unsigned long long kWidth = 30;
        const unsigned long long filled = progress.entries * kWidth / progress.totalEntries;
        char bar[kWidth + 1] = {};
        for (unsigned long long i = 0; i < kWidth; ++i)
            bar[i] = i < filled ? '#' : '.';
        std::snprintf(text, sizeof text, "%s: [%s] %3llu%% %llu of %llu entries, %.1f MiB", what,
                      bar, progress.entries * 100 / progress.totalEntries, progress.entries,
                      progress.totalEntries, mib);
    }
    if (line.terminal) {
        std::fprintf(stderr, "\r%s\033[K", text); // the rest of the old line erased
        line.open = true;
    } else {
        std::fprintf(stderr, "%s\n", text);
    }
}

// A descriptor of this program's own, closed once.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int Get() const { return fd_; }
    // Closes it now and tells whether close succeeded (a write error may first show there).
    bool Close()
    {
        const int fd = fd_;
        fd_ = -1;
        return close(fd) == 0;
    }

private:
    int fd_;
};

// The whole content of the open file `fd`; false on a read error.
bool ReadAll(int fd, std::string &data)
{
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        data.append(buffer, static_cast<std::size_t>(got));
    }
}

// Reads the manifest of the version in place into `installed`; a missing file is an empty
// manifest (a first install, `found` false). False, with a line on stderr, when it cannot be
// read or is no manifest.
bool ReadManifest(const std::string &path, Manifest &installed, bool &found)
{
    const Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    found = file.Get() >= 0;
    if (!found && errno == ENOENT)
        return true;
    std::string json;
    if (!found || !ReadAll(file.Get(), json)) {
        std::cerr << "cannot read the manifest " << path << ": " << std::strerror(errno) << '\n';
        return false;
    }
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(json.data(), json.data() + json.size(), &value, &errors)) {
        std::cerr << "cannot read the manifest " << path << ": not JSON: " << errors << '\n';
        return false;
    }
    std::string reason;
    if (!installed.FromJson(value, reason)) {
        std::cerr << "cannot read the manifest " << path << ": " << reason << '\n';
        return false;
    }
    return true;
}

bool WriteAll(int fd, const std::string &data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t written = write(fd, data.data() + done, data.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// Writes `manifest` as JSON to `path` so that a crash leaves either the old file or the new one:
// written to path + ".tmp" and synced, renamed over `path`, then the directory synced.
bool WriteManifest(const std::string &path, const Manifest &manifest)
{
    Json::StreamWriterBuilder builder;
    builder.settings_["emitUTF8"] = true; // paths are bytes: kept as they are, not replaced
    builder.settings_["indentation"] = "  ";
    const std::string text = Json::writeString(builder, manifest.ToJson()) + "\n";
    const std::string temporary = path + ".tmp";
    Fd file(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.Get() < 0 || !WriteAll(file.Get(), text) || fsync(file.Get()) != 0 || !file.Close() ||
        rename(temporary.c_str(), path.c_str()) != 0) {
        std::cerr << "cannot write the manifest " << path << ": " << std::strerror(errno) << '\n';
        unlink(temporary.c_str());
        return false;
    }
    const std::string dir = fs::path(path).parent_path().empty()
                                ? std::string(".")
                                : fs::path(path).parent_path().string();
    const Fd parent(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.Get() < 0 || fsync(parent.Get()) != 0) {
        std::cerr << "cannot sync the directory of the manifest " << path << ": "
                  << std::strerror(errno) << '\n';
        return false;
    }
    return true;
}

// "PATH: CODE_NAME: text" for the last failure of an Add call at `path` (below the tree and the
// root alike). A FIFO, device or socket in the tree is named as such: 0xBE00's own text speaks of
// paths leaving their top directory, which is not what went wrong there.
std::string FailureAt(const fs::path &tree, const std::string &path)
{
    struct stat status = {};
    const bool special = QXCErrGet() == QXC_ERR_BAD_PATH &&
                         lstat((tree / path).c_str(), &status) == 0 && !S_ISREG(status.st_mode) &&
                         !S_ISDIR(status.st_mode) && !S_ISLNK(status.st_mode);
    if (special)
        return path + ": " + QXCErrName(QXC_ERR_BAD_PATH) +
               ": not a regular file, directory or link";
    return path + ": " + LastFailure();
}

// Stages each top-level entry of `tree` but DEBIAN/, the control directory, which is no part of
// what a package installs. False, with the transaction's failed path set, on the first failure.
bool AddTopLevelEntries(InstallTransaction &transaction, const RootDir &source,
                        const fs::path &tree, std::string &failed)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(tree, error)) {
        if (entry.path().filename() != "DEBIAN")
            names.push_back(entry.path().filename().string());
    }
    if (error) {
        failed = tree.string() + ": " + error.message();
        return false;
    }
    std::sort(names.begin(), names.end()); // the order of the Add calls, and so of Commit
    for (const std::string &name : names) {
        const std::string path = (tree / name).string();
        struct stat status = {};
        if (lstat(path.c_str(), &status) != 0) {
            failed = path + ": " + std::strerror(errno);
            return false;
        }
        const FileAttrs attrs{status.st_uid, status.st_gid, status.st_mode & 07777u};
        bool added = false;
        if (S_ISDIR(status.st_mode)) {
            added =
                transaction.AddDirs(name, attrs) && transaction.AddTree(source, name, name, true);
        } else if (S_ISLNK(status.st_mode)) {
            std::error_code linkError;
            const std::string target = fs::read_symlink(path, linkError).string();
            added = !linkError && transaction.AddSymlink(target, name, true);
        } else {
            added = transaction.AddFile(source, name, name, attrs, true);
        }
        if (!added) {
            const std::string at = transaction.GetFailedPath();
            failed = FailureAt(tree, at.empty() ? name : at);
            return false;
        }
    }
    return true;
}

// The paths of `list` (one per line, absolute as a package names them), in manifest form. A
// missing list names none unless `required`. False when it cannot be read.
bool ReadConffiles(const std::string &list, bool required, std::vector<std::string> &paths)
{
    std::ifstream in(list);
    if (!in)
        return !required && errno == ENOENT;
    for (std::string line; std::getline(in, line);) {
        const std::size_t start = line.find_first_not_of("/ \t");
        const std::size_t end = line.find_last_not_of(" \t\r");
        if (start != std::string::npos && end >= start)
            paths.push_back(line.substr(start, end - start + 1));
    }
    return !in.bad();
}

// Each configuration file of the package, in the tree at its own path, staged by AddConfigFile
// with the attributes it has in the tree (taking over what AddTree staged for it).
bool AddConfigFiles(InstallTransaction &transaction, const RootDir &source, const fs::path &tree,
                    const std::vector<std::string> &conffiles, const Manifest *installed,
                    std::string &failed)
{
    const Manifest none;
    for (const std::string &path : conffiles) {
        struct stat status = {};
        if (lstat((tree / path).c_str(), &status) != 0) {
            failed = path + ": " + std::strerror(errno);
            return false;
        }
        const FileAttrs attrs{status.st_uid, status.st_gid, status.st_mode & 07777u};
        if (!transaction.AddConfigFile(source, path, path, attrs, installed ? *installed : none)) {
            failed = path + ": " + LastFailure();
            return false;
        }
    }
    return true;
}

// What to tell the administrator about each configuration file.
void PrintConfigOutcomes(const InstallTransaction &transaction,
                         const std::vector<std::string> &conffiles)
{
    for (const std::string &path : conffiles) {
        ConfigOutcome outcome{};
        if (!transaction.GetConfigOutcome(path, outcome))
            continue;
        std::cout << "config " << path << ": ";
        switch (outcome) {
        case ConfigOutcome::Installed:
            std::cout << "installed\n";
            break;
        case ConfigOutcome::Replaced:
            std::cout << "replaced by the new version (you had not changed it)\n";
            break;
        case ConfigOutcome::Unchanged:
            std::cout << "already the new version\n";
            break;
        case ConfigOutcome::KeptLocal:
            std::cout << "kept your version (the package did not change it)\n";
            break;
        case ConfigOutcome::NewBeside:
            std::cout << "kept your version, the new one is " << path << ".qrix-new: merge them\n";
            break;
        case ConfigOutcome::KeptRemoved:
            std::cout << "you removed it, so it stays removed\n";
            break;
        }
    }
}

// Stages the whole tree, then the removal of what the old version had and the new one has not.
// False with `failed` ("PATH: CODE_NAME: text") on the first failure.
bool StagePackage(InstallTransaction &transaction, const RootDir &source, const fs::path &tree,
                  const std::vector<std::string> &conffiles, const Manifest *installed,
                  std::string &failed)
{
    std::error_code error;
    const bool controlDir = fs::is_directory(fs::symlink_status(tree / "DEBIAN", error));
    if (controlDir) {
        if (!AddTopLevelEntries(transaction, source, tree, failed))
            return false;
    } else if (!transaction.AddTree(source, "", "", true)) {
        const std::string at = transaction.GetFailedPath();
        failed = at.empty() ? tree.string() + ": " + LastFailure() : FailureAt(tree, at);
        return false;
    }
    if (!AddConfigFiles(transaction, source, tree, conffiles, installed, failed))
        return false;
    if (installed && !transaction.AddObsolete(*installed)) {
        failed = tree.string() + ": " + LastFailure();
        return false;
    }
    return true;
}

// Stages the package file, its configuration files by what its control member names, then the
// removal of what the old version had and the new one has not. False with `failed` ("PATH:
// CODE_NAME: text", PATH the archive's entry where one is to blame) on the first failure.
bool StageArchive(InstallTransaction &transaction, PackageArchive &archive,
                  const std::string &package, const Manifest *installed, std::string &failed)
{
    const Manifest none;
    if (!transaction.AddArchive(archive, "", true, installed ? *installed : none)) {
        const std::string at = transaction.GetFailedPath();
        failed = (at.empty() ? package : at) + ": " + LastFailure();
        return false;
    }
    if (installed && !transaction.AddObsolete(*installed)) {
        failed = package + ": " + LastFailure();
        return false;
    }
    return true;
}

// Whether the entry in place changed between the two versions: another type, content, target,
// owner or mode. Times are left out: a rebuilt package has new ones for the same files.
bool Replaced(const ManifestEntry &before, const ManifestEntry &after)
{
    return before.type != after.type || before.attrs.uid != after.attrs.uid ||
           before.attrs.gid != after.attrs.gid || before.attrs.mode != after.attrs.mode ||
           before.size != after.size || before.sha256 != after.sha256 ||
           before.target != after.target;
}

// One line per path that the upgrade added, replaced or removed, in path order (both manifests
// are sorted by path, compared byte for byte).
void PrintChanges(const Manifest &before, const Manifest &after)
{
    std::size_t i = 0;
    std::size_t j = 0;
    std::size_t unchanged = 0;
    while (i < before.GetSize() || j < after.GetSize()) {
        const ManifestEntry *old = i < before.GetSize() ? &before.GetEntry(i) : nullptr;
        const ManifestEntry *now = j < after.GetSize() ? &after.GetEntry(j) : nullptr;
        if (old && (!now || old->path < now->path)) {
            std::cout << "removed " << old->path << '\n';
            ++i;
        } else if (now && (!old || now->path < old->path)) {
            std::cout << "added " << now->path << '\n';
            ++j;
        } else {
            if (Replaced(*old, *now) && !now->config) // a configuration file's line follows
                std::cout << "replaced " << now->path << '\n';
            else
                ++unchanged;
            ++i;
            ++j;
        }
    }
    std::cout << after.GetSize() << " entries installed, " << unchanged << " of them unchanged\n";
}

// True when every entry of `manifest` but the configuration files (which the administrator may
// have kept) is in place as it lists it.
bool IsInPlace(const RootDir &root, const Manifest &manifest)
{
    std::vector<std::string> changed;
    VerifyManifest(root, manifest, changed);
    return std::all_of(changed.begin(), changed.end(), [&](const std::string &path) {
        const ManifestEntry *entry = manifest.Find(path);
        return entry != nullptr && entry->config;
    });
}

// A run cut short left its journal: Recover, and keep the manifest that matches the root.
bool RecoverInterrupted(const RootDir &root, const Options &options)
{
    struct stat status = {};
    const bool journaled =
        lstat((fs::path(root.GetRootDir()) / options.journal).c_str(), &status) == 0;
    if (journaled && !InstallTransaction::Recover(root, options.journal)) {
        std::cerr << "cannot recover from the journal " << options.journal << ": " << LastFailure()
                  << '\n';
        return false;
    }
    // Without a journal, a pending manifest is one whose rename a power cut may have lost.
    const std::string pending = options.manifest + ".pending";
    Manifest next;
    bool found = false;
    if (!ReadManifest(pending, next, found))
        return false;
    if (!journaled && !found)
        return true;
    if (found && IsInPlace(root, next)) {
        std::cout << "recovered an interrupted run: its install was completed\n";
        return rename(pending.c_str(), options.manifest.c_str()) == 0;
    }
    std::cout << "recovered an interrupted run: the root is as it was before it\n";
    return unlink(pending.c_str()) == 0 || errno == ENOENT;
}

// Makes the directory that is to hold the journal, and those above it, when missing (root's,
// mode 0755, as the package manager's own state directories are). False, with a line on stderr,
// when it cannot be made.
bool MakeJournalDir(RootDir &root, const std::string &journal)
{
    const std::string dir = fs::path(journal).parent_path().string();
    if (dir.empty() || dir == "/" || root.MakeDirs(dir, FileAttrs{geteuid(), getegid(), 0755}))
        return true;
    std::cerr << "cannot make the journal's directory " << dir << ": " << LastFailure() << '\n';
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!ParseArgs(argc, argv, options)) {
        PrintUsage();
        return kUsage;
    }
    std::error_code error;
    const fs::path rootPath = fs::absolute(options.root, error);
    const fs::path treePath = fs::absolute(options.tree, error);
    struct stat given = {};
    const bool packageFile = stat(treePath.c_str(), &given) == 0 && S_ISREG(given.st_mode);
    if (packageFile && !options.conffiles.empty()) {
        std::cerr << "qrix-install-tree: --conffiles is for a tree; a package file names its own\n";
        PrintUsage();
        return kUsage;
    }
    RootDir root;
    RootDir source;
    if (!root.Open(rootPath.string())) {
        std::cerr << "cannot open the root " << options.root << ": " << LastFailure() << '\n';
        return kFailed;
    }
    if (!options.journal.empty() && !RecoverInterrupted(root, options))
        return kFailed;
    Manifest installed;
    bool upgrade = false;
    if (!ReadManifest(options.manifest, installed, upgrade))
        return kFailed;
    // A package file is read by PackageArchive, which names its configuration files; a tree is
    // read through a RootDir of its own.
    PackageArchive archive;
    std::vector<std::string> conffiles;
    if (packageFile) {
        if (!archive.Open(treePath.string())) {
            std::cerr << "cannot open the package " << options.tree << ": " << LastFailure()
                      << '\n';
            return kFailed;
        }
        conffiles = archive.GetConffiles();
    } else {
        if (!source.Open(treePath.string())) {
            std::cerr << "cannot open the tree " << options.tree << ": " << LastFailure() << '\n';
            return kFailed;
        }
        const std::string list = options.conffiles.empty()
                                     ? (treePath / "DEBIAN/conffiles").string()
                                     : options.conffiles;
        if (!ReadConffiles(list, !options.conffiles.empty(), conffiles)) {
            std::cerr << "cannot read the configuration files' list " << list << '\n';
            return kFailed;
        }
    }
    InstallTransaction transaction(root);
    ProgressLine progress;
    transaction.SetProgress(ShowProgress, &progress);
    std::string failed;
    if (!options.journal.empty() && !MakeJournalDir(root, options.journal))
        return kFailed;
    if (!options.journal.empty() && !transaction.SetJournal(options.journal)) {
        std::cerr << "cannot keep a journal at " << options.journal << ": " << LastFailure()
                  << '\n';
        return kFailed;
    }
    const Manifest *old = upgrade ? &installed : nullptr;
    const bool staged = packageFile
                            ? StageArchive(transaction, archive, options.tree, old, failed)
                            : StagePackage(transaction, source, treePath, conffiles, old, failed);
    progress.End();
    if (!staged) {
        std::cerr << "cannot install " << failed << '\n';
        return kFailed; // the transaction's destructor takes back what was staged
    }
    // With a journal the new manifest waits beside the old one, for a Recover that completes it.
    const std::string pending = options.manifest + ".pending";
    if (!options.journal.empty() && !WriteManifest(pending, transaction.GetManifest()))
        return kFailed;
    const bool committed = transaction.Commit(Durability::Sync);
    progress.End();
    if (!committed) {
        const std::string at = transaction.GetFailedPath();
        std::cerr << "cannot install " << (at.empty() ? options.tree : at) << ": " << LastFailure()
                  << '\n';
        unlink(pending.c_str());
        return kFailed;
    }

    const Manifest &manifest = transaction.GetManifest();
    PrintChanges(installed, manifest);
    PrintConfigOutcomes(transaction, conffiles);
    if (!options.journal.empty())
        return rename(pending.c_str(), options.manifest.c_str()) == 0 ? kInstalled : kFailed;
    return WriteManifest(options.manifest, manifest) ? kInstalled : kFailed;
}
