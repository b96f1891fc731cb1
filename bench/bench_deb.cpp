// Packages installed from their .deb files, end to end: our install (InstallPackage into a root
// with a PackageDb, Sync and NoSync; an upgrade to the next version, every file changed) against
// "dpkg --unpack" of the same files (durable and unsafe; the upgrade unsafe) and "dpkg-deb -x"
// into an empty directory; a kernel headers package, a Perl modules package, a small one, twenty
// packages in one transaction, and the headers shape at 100, 1,000 and 10,000 files for the cost
// per file against the size. The packages are the ones that scripts/bench.sh downloaded into the
// cache (QRIX_BENCH_DEBS/downloaded/NAME/*.deb) or, where there are none, packages built with
// "dpkg-deb --build" from generated trees of the same shapes (fixed seeds, text-like content,
// xz), kept in the cache too; the next version is built from the unpacked first one with every
// file's content changed. One install per repetition; the root is emptied (the database and
// dpkg's database made anew, empty) untimed before it, and the filesystem synced.
//
// QRIX_BENCH_ADDARCHIVE=1 measures the transaction without the database: SetJournal and
// AddArchive(archive, "", true, installed) (with AddObsolete of the version in place for an
// upgrade) instead of PackageDb::Open and InstallPackage.
#include "bench_groups.h"
#include "tree_shape.h"

#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/package_archive.h>
#include <qrix/pkgutils/package_db.h>
#include <qrix/platform/core.h>

#include "unique_fd.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qrixbench {

namespace {

using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::Manifest;
using QRIX::PkgUtils::PackageArchive;
using QRIX::PkgUtils::PackageDb;
using QRIX::PkgUtils::RootDir;
using QRIX::PkgUtils::detail::UniqueFd;

constexpr const char *kDatabase = "var/lib/qrix/packages";
constexpr const char *kDatabaseJournal = "var/lib/qrix/packages/journal";
constexpr const char *kDpkgAdmin = "var/lib/dpkg";
constexpr const char *kDpkg = "/usr/bin/dpkg";
constexpr const char *kDpkgDeb = "/usr/bin/dpkg-deb";

// The generated stand-ins: the tree shapes with text-like content, as the files of such
// packages are text.
constexpr TreeShape TextLike(TreeShape shape)
{
    shape.textLike = true;
    return shape;
}
constexpr TreeShape kHeadersDeb = TextLike(kHeadersShape);
constexpr TreeShape kSmallDeb = TextLike(kSmallShape);
constexpr TreeShape kScaledDebs[] = {TextLike(kScaledShapes[0]), TextLike(kScaledShapes[1]),
                                     TextLike(kScaledShapes[2])};

// Twenty generated packages of mixed sizes, 5 to 400 files, in their own directories.
std::vector<TreeShape> TwentyShapes()
{
    static const char *const kNames[] = {"p01", "p02", "p03", "p04", "p05", "p06", "p07",
                                         "p08", "p09", "p10", "p11", "p12", "p13", "p14",
                                         "p15", "p16", "p17", "p18", "p19", "p20"};
    static const char *const kTops[] = {
        "usr/share/p01", "usr/share/p02", "usr/share/p03", "usr/share/p04", "usr/share/p05",
        "usr/share/p06", "usr/share/p07", "usr/share/p08", "usr/share/p09", "usr/share/p10",
        "usr/share/p11", "usr/share/p12", "usr/share/p13", "usr/share/p14", "usr/share/p15",
        "usr/share/p16", "usr/share/p17", "usr/share/p18", "usr/share/p19", "usr/share/p20"};
    constexpr int kFiles[] = {5,  7,  9,  12,  15,  20,  25,  30,  40,  50,
                              60, 75, 90, 110, 130, 160, 200, 250, 320, 400};
    std::vector<TreeShape> shapes;
    for (int i = 0; i < 20; ++i) {
        shapes.push_back(TreeShape{kNames[i], kTops[i], 1 + kFiles[i] / 15, kFiles[i],
                                   0x8f1bbcdcca62c1d6 + static_cast<std::uint64_t>(i),
                                   SizeSpread::Headers, ".h", true});
    }
    return shapes;
}

// One workload: the packages that a fresh install takes (downloaded, else generated) and, where
// its rows upgrade, the next version of the one package.
struct DebSet {
    const char *name;
    std::vector<TreeShape> generated; // one per package, when none was downloaded
    bool upgrade;
};

std::vector<std::string> DebsIn(const std::string &dir)
{
    std::vector<std::string> debs;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(dir, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (it->path().extension() == ".deb" && it->is_regular_file())
            debs.push_back(it->path().string());
    }
    std::sort(debs.begin(), debs.end());
    return debs;
}

// The md5sums control file of the package content below `dir` (DEBIAN left out), by md5sum.
bool WriteMd5sums(const std::string &dir)
{
    return RunProgram({"/bin/sh", "-c",
                       "cd \"$1\" && find . -path ./DEBIAN -prune -o -type f -printf '%P\\0' | "
                       "LC_ALL=C sort -z | xargs -0r md5sum >DEBIAN/md5sums",
                       "sh", dir},
                      true) == 0;
}

// Builds the package of the content below `dir` (with its DEBIAN) as Debian builds them (xz,
// owners root), at `path` by a rename, so that an interrupted build leaves nothing there.
bool BuildDeb(const std::string &dir, const std::string &path)
{
    const std::string partial = path + ".partial";
    if (!WriteMd5sums(dir) ||
        RunProgram({kDpkgDeb, "-Zxz", "--build", "--root-owner-group", dir, partial}, true) != 0)
        return false;
    return std::rename(partial.c_str(), path.c_str()) == 0;
}

bool GeneratePackage(const TreeShape &shape, const std::string &work, const std::string &path)
{
    std::error_code error;
    std::filesystem::remove_all(work, error);
    std::filesystem::create_directories(work + "/DEBIAN", error);
    const std::string control = std::string("Package: qrix-bench-") + shape.name +
                                "\nVersion: 1.0\nArchitecture: all\n"
                                "Maintainer: Benchmarks <bench@localhost>\n"
                                "Description: generated package tree\n";
    const bool built = !error && WriteTree(MakeTree(shape), work) &&
                       WriteText(work + "/DEBIAN/control", control) && BuildDeb(work, path);
    std::filesystem::remove_all(work, error);
    return built;
}

// Every regular file's content changed (one byte, or one added to an empty file).
bool ChangeEveryFile(const std::string &dir)
{
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->path().filename() == "DEBIAN" && it.depth() == 0) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file() || it->is_symlink())
            continue;
        std::string content = ReadText(it->path().string());
        if (content.empty())
            content = "\n";
        else
            content[content.size() / 2] ^= 1;
        if (!WriteText(it->path().string(), content))
            return false;
    }
    return !error;
}

// The control file with "+1" after its version.
bool BumpVersion(const std::string &controlPath)
{
    std::istringstream in(ReadText(controlPath));
    std::string out;
    bool found = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Version:", 0) == 0) {
            line += "+1";
            found = true;
        }
        out += line + "\n";
    }
    return found && WriteText(controlPath, out);
}

bool BuildNextVersion(const std::string &first, const std::string &work, const std::string &path)
{
    std::error_code error;
    std::filesystem::remove_all(work, error);
    const bool built = RunProgram({kDpkgDeb, "-R", first, work}, true) == 0 &&
                       ChangeEveryFile(work) && BumpVersion(work + "/DEBIAN/control") &&
                       BuildDeb(work, path);
    std::filesystem::remove_all(work, error);
    return built;
}

// Entries of the data members unpacked, counted once, untimed: the counters of each row.
struct Content {
    double files = 0; // regular files and links
    double directories = 0;
    double bytes = 0;
};

bool CountContent(const std::vector<std::string> &debs, const std::string &work, Content &content)
{
    std::error_code error;
    std::filesystem::remove_all(work, error);
    std::filesystem::create_directories(work, error);
    for (const std::string &deb : debs) {
        if (error || RunProgram({kDpkgDeb, "-x", deb, work}, true) != 0)
            return false;
    }
    for (auto it = std::filesystem::recursive_directory_iterator(work, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        struct stat status = {};
        if (lstat(it->path().c_str(), &status) != 0)
            return false;
        if (S_ISDIR(status.st_mode)) {
            content.directories += 1;
        } else {
            content.files += 1;
            content.bytes += S_ISREG(status.st_mode) ? static_cast<double>(status.st_size) : 0;
        }
    }
    std::filesystem::remove_all(work, error);
    return !error;
}

// The packages of a set, the destination root and the empty directory for "dpkg-deb -x".
struct DebWorkload {
    std::string dir;
    std::string rootPath;
    std::string extractPath;
    RootDir root;
    std::vector<std::string> firsts;
    std::string next; // the upgrade's package; empty where the set has none
    Content content;
    Manifest installed; // the version in place, after an upgrade's setup
    bool throughAddArchive = false;
    bool ok = false;
    std::string problem;

    DebWorkload(const ScratchDir &scratch, const DebSet &set)
        : dir(scratch / (std::string("deb-") + set.name)), rootPath(dir + "/root"),
          extractPath(dir + "/extract")
    {
        const char *direct = std::getenv("QRIX_BENCH_ADDARCHIVE");
        throughAddArchive = direct && *direct && std::strcmp(direct, "0") != 0;
        const char *cacheVariable = std::getenv("QRIX_BENCH_DEBS");
        const std::string cache =
            cacheVariable && *cacheVariable ? std::string(cacheVariable) : scratch / "debs";
        std::error_code error;
        std::filesystem::create_directories(rootPath, error);
        if (error || !root.Open(rootPath)) {
            problem = "cannot make the root";
            return;
        }
        if (access(kDpkg, X_OK) != 0 || access(kDpkgDeb, X_OK) != 0) {
            problem = "skipped: dpkg is not installed";
            return;
        }
        ok = FindOrBuild(set, cache) && CountContent(firsts, dir + "/count", content);
        if (!ok && problem.empty())
            problem = "cannot count the packages' content";
    }

private:
    bool FindOrBuild(const DebSet &set, const std::string &cache)
    {
        firsts = DebsIn(cache + "/downloaded/" + set.name);
        if (firsts.empty()) {
            const std::string generated = cache + "/generated/" + set.name;
            std::error_code error;
            std::filesystem::create_directories(generated, error);
            for (const TreeShape &shape : set.generated) {
                const std::string path = generated + "/qrix-bench-" + shape.name + "_1.0_all.deb";
                if (access(path.c_str(), R_OK) != 0 &&
                    !GeneratePackage(shape, dir + "/generate", path)) {
                    problem = std::string("cannot build the package of ") + shape.name;
                    return false;
                }
                firsts.push_back(path);
            }
        }
        if (!set.upgrade)
            return true;
        if (firsts.size() != 1) {
            problem = "an upgrade takes one package";
            return false;
        }
        const std::string nextDir = cache + "/next/" + set.name;
        next = nextDir + "/" + std::filesystem::path(firsts.front()).filename().string();
        std::error_code error;
        std::filesystem::create_directories(nextDir, error);
        if (access(next.c_str(), R_OK) != 0 &&
            !BuildNextVersion(firsts.front(), dir + "/next", next)) {
            problem = "cannot build the next version of " + firsts.front();
            return false;
        }
        return true;
    }
};

class LazyDebs {
public:
    LazyDebs(const ScratchDir &scratch, DebSet set) : scratch_(scratch), set_(std::move(set)) {}
    DebWorkload &Get()
    {
        if (!workload_)
            workload_ = std::make_unique<DebWorkload>(scratch_, set_);
        return *workload_;
    }

private:
    const ScratchDir &scratch_;
    const DebSet set_;
    std::unique_ptr<DebWorkload> workload_;
};

std::string Failure(const char *what)
{
    return std::string(what) + " failed, error code " + std::to_string(QXCErrGet());
}

// Our install of `packages` in one transaction: the database opened, each archive opened and
// given to InstallPackage, Commit; or, through AddArchive, the transaction without the database.
bool InstallOurs(const RootDir &root, const std::vector<std::string> &packages,
                 Durability durability, bool throughAddArchive, const Manifest &installed,
                 Manifest *result, std::string &why)
{
    PackageDb db;
    if (!throughAddArchive && !db.Open(root, kDatabase)) {
        why = Failure("PackageDb::Open");
        return false;
    }
    InstallTransaction transaction(root);
    if (throughAddArchive && !transaction.SetJournal(kDatabaseJournal)) {
        why = Failure("SetJournal");
        return false;
    }
    std::vector<std::unique_ptr<PackageArchive>> archives;
    for (const std::string &package : packages) {
        archives.push_back(std::make_unique<PackageArchive>());
        PackageArchive &archive = *archives.back();
        if (!archive.Open(package)) {
            why = Failure("PackageArchive::Open");
            return false;
        }
        const bool staged = throughAddArchive
                                ? transaction.AddArchive(archive, "", true, installed) &&
                                      transaction.AddObsolete(installed)
                                : transaction.InstallPackage(db, archive);
        if (!staged) {
            why = Failure(throughAddArchive ? "AddArchive" : "InstallPackage") + " at \"" +
                  transaction.GetFailedPath() + "\"";
            return false;
        }
    }
    if (!transaction.Commit(durability)) {
        why = Failure("Commit");
        return false;
    }
    if (result)
        *result = transaction.GetManifest();
    return true;
}

bool Exited0(int status, const char *program, std::string &why)
{
    if (status != 0)
        why = std::string(program) + " exited with " + std::to_string(status);
    return status == 0;
}

bool UnpackWithDpkg(const std::string &rootPath, const std::vector<std::string> &packages,
                    bool durable, std::string &why)
{
    std::vector<std::string> argv{kDpkg,
                                  "--root=" + rootPath,
                                  "--admindir=" + rootPath + "/" + kDpkgAdmin,
                                  "--unpack",
                                  "--force-not-root",
                                  "--force-depends",
                                  durable ? "--refuse-unsafe-io" : "--force-unsafe-io"};
    argv.insert(argv.end(), packages.begin(), packages.end());
    return Exited0(RunProgram(argv, true), "dpkg --unpack", why);
}

using Install = bool (*)(DebWorkload &, std::string &why);

template <Durability durability> bool OursFresh(DebWorkload &job, std::string &why)
{
    return InstallOurs(job.root, job.firsts, durability, job.throughAddArchive, job.installed,
                       nullptr, why);
}

bool OursUpgrade(DebWorkload &job, std::string &why)
{
    return InstallOurs(job.root, {job.next}, Durability::NoSync, job.throughAddArchive,
                       job.installed, nullptr, why);
}

template <bool durable> bool DpkgFresh(DebWorkload &job, std::string &why)
{
    return UnpackWithDpkg(job.rootPath, job.firsts, durable, why);
}

bool DpkgUpgrade(DebWorkload &job, std::string &why)
{
    return UnpackWithDpkg(job.rootPath, {job.next}, false, why);
}

bool ExtractWithDpkgDeb(DebWorkload &job, std::string &why)
{
    return Exited0(RunProgram({kDpkgDeb, "-x", job.firsts.front(), job.extractPath}, true),
                   "dpkg-deb -x", why);
}

// What stands in the root when the install starts.
enum class Before { Nothing, OurFirstVersion, DpkgFirstVersion };

// The root emptied, with the two databases empty (dpkg's as "dpkg --root" needs it), and the
// directory for "dpkg-deb -x" empty; then the first version where the row upgrades.
bool ResetRoot(DebWorkload &job)
{
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(job.rootPath, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::filesystem::remove_all(it->path(), error);
        if (error)
            return false;
    }
    std::filesystem::remove_all(job.extractPath, error);
    std::filesystem::create_directories(job.extractPath, error);
    const std::string admin = job.rootPath + "/" + kDpkgAdmin;
    for (const char *sub : {"/info", "/updates", "/triggers"})
        std::filesystem::create_directories(admin + sub, error);
    std::filesystem::create_directories(job.rootPath + "/" + kDatabase, error);
    job.installed = Manifest();
    return !error && WriteText(admin + "/status", "") && WriteText(admin + "/available", "");
}

bool Prepare(DebWorkload &job, Before before, std::string &why)
{
    if (!ResetRoot(job)) {
        why = "cannot empty the root";
        return false;
    }
    if (before == Before::OurFirstVersion &&
        !InstallOurs(job.root, job.firsts, Durability::NoSync, job.throughAddArchive, Manifest(),
                     &job.installed, why))
        return false;
    if (before == Before::DpkgFirstVersion && !UnpackWithDpkg(job.rootPath, job.firsts, false, why))
        return false;
    if (!SyncFilesystemOf(job.rootPath)) {
        why = "cannot sync the filesystem";
        return false;
    }
    return true;
}

struct Row {
    const char *name;
    Before before;
    Install install;
};

void RunDebInstalls(benchmark::State &state, const std::shared_ptr<LazyDebs> &lazy, const Row &row)
{
    DebWorkload &job = lazy->Get();
    // A machine where dpkg cannot run skips these rows; report.py drops their goals.
    if (!job.ok)
        return state.SkipWithError(job.problem.c_str());
    // With one iteration per repetition (set below), what comes before the loop is untimed. A
    // failed install is an error, never a time: report.py shows the row as missing.
    std::string why;
    if (!Prepare(job, row.before, why))
        return state.SkipWithError(("cannot prepare the root: " + why).c_str());
    for (auto _ : state) {
        if (!row.install(job, why))
            return state.SkipWithError(why.c_str());
    }
    state.counters["packages"] = static_cast<double>(job.firsts.size());
    state.counters["files"] = job.content.files;
    state.counters["directories"] = job.content.directories;
    state.counters["MB"] = job.content.bytes / 1e6;
}

constexpr Row kOursSync{"ours:fresh:Sync", Before::Nothing, OursFresh<Durability::Sync>};
constexpr Row kOursNoSync{"ours:fresh:NoSync", Before::Nothing, OursFresh<Durability::NoSync>};
constexpr Row kDpkgDurable{"dpkg:fresh:durable", Before::Nothing, DpkgFresh<true>};
constexpr Row kDpkgUnsafe{"dpkg:fresh:unsafe", Before::Nothing, DpkgFresh<false>};
constexpr Row kDpkgDebX{"dpkg_deb_x:fresh", Before::Nothing, ExtractWithDpkgDeb};
constexpr Row kOursUpgrade{"ours:upgrade:NoSync", Before::OurFirstVersion, OursUpgrade};
constexpr Row kDpkgUpgrade{"dpkg:upgrade:unsafe", Before::DpkgFirstVersion, DpkgUpgrade};

void RegisterSet(const ScratchDir &scratch, const DebSet &set, const std::vector<Row> &rows,
                 int repetitions)
{
    const auto lazy = std::make_shared<LazyDebs>(scratch, set);
    for (const Row &row : rows) {
        benchmark::RegisterBenchmark(
            (std::string("deb/") + set.name + "/" + row.name).c_str(),
            [lazy, row](benchmark::State &state) { RunDebInstalls(state, lazy, row); })
            ->Iterations(1)
            ->Repetitions(repetitions)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

} // namespace

void RegisterDebBenchmarks(const ScratchDir &scratch)
{
    const std::vector<Row> single{kOursSync, kOursNoSync,  kDpkgDurable, kDpkgUnsafe,
                                  kDpkgDebX, kOursUpgrade, kDpkgUpgrade};
    // The headers package's durable unpack takes seconds, its removal 2 s more: few repetitions.
    RegisterSet(scratch, DebSet{"headers", {kHeadersDeb}, true}, single, 4);
    RegisterSet(scratch, DebSet{"perl", {kPerlModulesShape}, true}, single, 6);
    RegisterSet(scratch, DebSet{"small", {kSmallDeb}, true}, single, 20);
    RegisterSet(scratch, DebSet{"twenty", TwentyShapes(), false}, {kOursSync, kDpkgDurable}, 8);
    const int scaledRepetitions[] = {15, 7, 3};
    for (int i = 0; i < 3; ++i) {
        const TreeShape &shape = kScaledDebs[i];
        RegisterSet(scratch, DebSet{shape.name, {shape}, false},
                    {kOursSync, kOursNoSync, kDpkgDurable, kDpkgUnsafe, kDpkgDebX},
                    scaledRepetitions[i]);
    }
}

int InstallDebOnce(const std::string &rootAndPackage)
{
    const std::size_t colon = rootAndPackage.find(':');
    if (colon == std::string::npos) {
        std::fprintf(stderr, "--install_deb: ROOT:PACKAGE\n");
        return 2;
    }
    const std::string rootPath = rootAndPackage.substr(0, colon);
    const char *direct = std::getenv("QRIX_BENCH_ADDARCHIVE");
    const bool throughAddArchive = direct && *direct && std::strcmp(direct, "0") != 0;
    std::error_code error;
    std::filesystem::create_directories(rootPath + "/" + kDatabase, error);
    RootDir root;
    std::string why;
    if (error || !root.Open(rootPath) ||
        !InstallOurs(root, {rootAndPackage.substr(colon + 1)}, Durability::Sync, throughAddArchive,
                     Manifest(), nullptr, why)) {
        std::fprintf(stderr, "the install into %s failed: %s\n", rootPath.c_str(), why.c_str());
        return 1;
    }
    return 0;
}

} // namespace qrixbench
