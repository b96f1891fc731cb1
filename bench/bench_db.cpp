// Package databases of 100, 500 and 2,000 installed packages (db_shape.cpp), each written once
// per process, untimed, as the library's records and as dpkg's database in one root. Timed: one
// query of the owner of a file (PackageDb::Open and GetOwners, in this process with a fresh
// PackageDb each repetition and in a fresh process) against "dpkg -S" of the same path; at 2,000
// packages, one durable install of a small package of 20 entries (Open included) against
// "dpkg --unpack --refuse-unsafe-io" of the same .deb, and the peak resident set of each (and of
// each query) in a process of its own. One call per repetition; the state before it is made untimed
// (the small package removed, dpkg's database as generated) and the filesystem synced then.
#include "bench_groups.h"
#include "db_shape.h"

#include <qrix/platform/core.h>

#include "unique_fd.h"

#include <benchmark/benchmark.h>

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace qrixbench {

namespace {

using QRIX::PkgUtils::detail::UniqueFd;

constexpr const char *kDpkg = "/usr/bin/dpkg";
constexpr const char *kDpkgDeb = "/usr/bin/dpkg-deb";
constexpr const char *kSmallPackage = "qrix-bench-small";
constexpr const char *kChild = "qrix_bench_db_child"; // beside this binary

std::string ChildPath()
{
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return kChild;
    const std::string path(self, static_cast<std::size_t>(length));
    return path.substr(0, path.rfind('/') + 1) + kChild;
}

// One generated database in a root of its own, and the small package, built when a row needs
// it; dpkg's status as generated, restored before each install.
struct DbWorkload {
    GeneratedDb db;
    std::string dir;
    std::string rootPath;
    std::string admin;
    std::string deb; // empty until built, or when it could not be
    std::string problem;
    std::string status;
    // The files of the records' directory other than the records and the lock (an index the
    // library may keep), by name, as the first Open left them.
    std::map<std::string, std::string> libraryFiles;
    bool ok = false;
    bool debTried = false;

    DbWorkload(const ScratchDir &scratch, const DbShape &shape)
        : db(MakeDb(shape)), dir(scratch / shape.name), rootPath(dir + "/root"),
          admin(rootPath + "/" + kDpkgAdminDir)
    {
        std::error_code error;
        std::filesystem::create_directories(rootPath, error);
        ok = !error && WriteDb(db, rootPath) && QueryOwner(rootPath, db.queryPath, db.queryOwner);
        status = ReadText(admin + "/status");
        for (const auto &entry : std::filesystem::directory_iterator(RecordsPath(), error)) {
            const std::string name = entry.path().filename().string();
            if (IsLibraryFile(name))
                libraryFiles.emplace(name, ReadText(entry.path().string()));
        }
        ok = ok && !error;
    }

    std::string RecordsPath() const { return rootPath + "/" + kRecordsDir; }

    static bool IsLibraryFile(const std::string &name)
    {
        return name != "lock" &&
               (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0);
    }
};

class LazyDb {
public:
    LazyDb(const ScratchDir &scratch, const DbShape &shape) : scratch_(scratch), shape_(shape) {}
    DbWorkload &Get()
    {
        if (!workload_)
            workload_ = std::make_unique<DbWorkload>(scratch_, shape_);
        return *workload_;
    }

private:
    const ScratchDir &scratch_;
    const DbShape shape_;
    std::unique_ptr<DbWorkload> workload_;
};

bool DpkgUsable(std::string &why)
{
    if (access(kDpkg, X_OK) == 0 && access(kDpkgDeb, X_OK) == 0)
        return true;
    why = "dpkg is not installed";
    return false;
}

// The small package as a .deb (gzip, as packages usually are), built once, untimed.
bool EnsureSmallPackage(DbWorkload &job)
{
    if (job.debTried)
        return !job.deb.empty();
    job.debTried = true;
    if (!DpkgUsable(job.problem))
        return false;
    const std::string content = job.dir + "/small";
    const std::string deb = job.dir + "/small.deb";
    if (!WriteSmallPackageContent(content, kSmallPackage)) {
        job.problem = "cannot write the small package's content";
        return false;
    }
    const int status =
        RunProgram({kDpkgDeb, "-Zgzip", "--build", "--root-owner-group", content, deb}, true);
    if (status != 0) {
        job.problem = "dpkg-deb --build exited with " + std::to_string(status);
        return false;
    }
    job.deb = deb;
    return true;
}

// The records' directory as the first Open left it: the small package's record gone, and the
// library's own files (an index) as they were then.
bool RestoreRecords(const DbWorkload &job)
{
    std::error_code error;
    std::filesystem::remove(job.RecordsPath() + "/" + kSmallPackage + ".json", error);
    std::vector<std::filesystem::path> added;
    for (const auto &entry : std::filesystem::directory_iterator(job.RecordsPath(), error)) {
        const std::string name = entry.path().filename().string();
        if (DbWorkload::IsLibraryFile(name) && job.libraryFiles.count(name) == 0)
            added.push_back(entry.path());
    }
    for (const std::filesystem::path &path : added)
        std::filesystem::remove_all(path, error);
    for (const auto &[name, content] : job.libraryFiles) {
        if (!WriteText(job.RecordsPath() + "/" + name, content))
            return false;
    }
    return !error;
}

// The root as generated: the small package's entries (all below usr, which nothing else has on
// disk), its record and dpkg's files of it gone, dpkg's status and available as written.
bool RestoreRoot(DbWorkload &job)
{
    std::error_code error;
    std::filesystem::remove_all(job.rootPath + "/usr", error);
    if (!RestoreRecords(job))
        return false;
    for (const char *suffix : {".list", ".md5sums"})
        std::filesystem::remove(job.admin + "/info/" + kSmallPackage + suffix, error);
    for (const char *file : {"/status-old", "/available-old"})
        std::filesystem::remove(job.admin + file, error);
    std::filesystem::remove_all(job.admin + "/updates", error);
    std::filesystem::create_directories(job.admin + "/updates", error);
    return !error && WriteText(job.admin + "/status", job.status) &&
           WriteText(job.admin + "/available", "") && SyncFilesystemOf(job.rootPath);
}

// The install left the package in place: its program, and for InstallPackage its record.
bool Installed(const DbWorkload &job, bool withRecord)
{
    const std::string record = job.rootPath + "/" + kRecordsDir + "/" + kSmallPackage + ".json";
    return access((job.rootPath + "/usr/bin/" + kSmallPackage).c_str(), F_OK) == 0 &&
           (!withRecord || access(record.c_str(), F_OK) == 0);
}

enum class Kind { Query, Install };

// How a row runs: one call in this process, or a program started directly (for its time) or
// from the small peak-measuring process (for its peak resident set).
enum class Started { InProcess, Directly, ForPeak };

struct Row {
    const char *name;
    Kind kind;
    Started started;
    bool (*call)(const DbWorkload &job);                        // InProcess
    std::vector<std::string> (*command)(const DbWorkload &job); // otherwise
    bool withRecord = false; // an install whose record must be there afterwards
    bool needsDpkg = false;
};

bool QueryInProcess(const DbWorkload &job)
{
    return QueryOwner(job.rootPath, job.db.queryPath, job.db.queryOwner);
}

template <InstallWay way> bool InstallInProcess(const DbWorkload &job)
{
    return InstallSmallPackage(job.rootPath, job.deb, way);
}

std::vector<std::string> QueryInChild(const DbWorkload &job)
{
    return {ChildPath(), "owners", job.rootPath, job.db.queryPath, job.db.queryOwner};
}

std::vector<std::string> QueryWithDpkg(const DbWorkload &job)
{
    return {kDpkg, "--root=" + job.rootPath, "--admindir=" + job.admin, "-S",
            "/" + job.db.queryPath};
}

template <InstallWay way> std::vector<std::string> InstallInChild(const DbWorkload &job)
{
    return {ChildPath(), way == InstallWay::InstallPackage ? "install" : "addarchive", job.rootPath,
            job.deb};
}

std::vector<std::string> UnpackWithDpkg(const DbWorkload &job)
{
    return {kDpkg,
            "--root=" + job.rootPath,
            "--admindir=" + job.admin,
            "--unpack",
            "--force-not-root",
            "--force-depends",
            "--refuse-unsafe-io",
            job.deb};
}

// Runs the row's call once; false with `why` when it failed. `peakKiB` is set for a ForPeak row.
bool RunOnce(const DbWorkload &job, const Row &row, long &peakKiB, std::string &why)
{
    if (row.started == Started::InProcess) {
        if (row.call(job))
            return true;
        why = std::string(row.name) + " failed, error code " + std::to_string(QXCErrGet());
        return false;
    }
    std::vector<std::string> argv = row.command(job);
    const std::string peakFile = job.dir + "/peak";
    if (row.started == Started::ForPeak)
        argv.insert(argv.begin(), {ChildPath(), "peak", peakFile});
    const int status = RunProgram(argv, true);
    if (status != 0) {
        const std::string program = row.command(job)[0];
        why = program.substr(program.rfind('/') + 1) + " exited with " + std::to_string(status);
        return false;
    }
    if (row.started == Started::ForPeak) {
        peakKiB = std::atol(ReadText(peakFile).c_str());
        if (peakKiB <= 0)
            return (why = "no peak resident set measured"), false;
    }
    return true;
}

void RunDbRow(benchmark::State &state, const std::shared_ptr<LazyDb> &lazy, const Row &row)
{
    DbWorkload &job = lazy->Get();
    if (!job.ok)
        return state.SkipWithError("cannot write the database");
    // A machine where dpkg cannot run skips its rows; report.py drops their goals.
    std::string why;
    if (row.needsDpkg && !DpkgUsable(why))
        return state.SkipWithError(("skipped: " + why).c_str());
    if (row.kind == Kind::Install && !EnsureSmallPackage(job))
        return state.SkipWithError(("skipped: " + job.problem).c_str());
    // With one iteration per repetition (set below), what comes before the loop is untimed.
    if (row.kind == Kind::Install && !RestoreRoot(job))
        return state.SkipWithError("cannot restore the root");
    long peakKiB = 0;
    for (auto _ : state) {
        if (!RunOnce(job, row, peakKiB, why))
            return state.SkipWithError(((row.needsDpkg ? "skipped: " : "") + why).c_str());
    }
    // A success that leaves nothing is no install: the row goes missing, never fast.
    if (row.kind == Kind::Install && !Installed(job, row.withRecord))
        return state.SkipWithError((std::string(row.name) + " left no package").c_str());
    state.counters["packages"] = static_cast<double>(job.db.packages.size());
    state.counters["paths"] = static_cast<double>(job.db.paths);
    if (row.started == Started::ForPeak)
        state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024;
}

constexpr Row kQuery{"Open+GetOwners", Kind::Query, Started::InProcess, QueryInProcess, nullptr};
constexpr Row kQueryChild{"Open+GetOwners:process", Kind::Query, Started::Directly, nullptr,
                          QueryInChild};
constexpr Row kDpkgQuery{"dpkg_S", Kind::Query, Started::Directly, nullptr, QueryWithDpkg,
                         false,    true};
constexpr Row kInstallPackage{"InstallPackage:Sync",
                              Kind::Install,
                              Started::InProcess,
                              InstallInProcess<InstallWay::InstallPackage>,
                              nullptr,
                              true};
constexpr Row kAddArchive{"AddArchive:Sync", Kind::Install, Started::InProcess,
                          InstallInProcess<InstallWay::AddArchive>, nullptr};
constexpr Row kDpkgUnpack{
    "dpkg_unpack:durable", Kind::Install, Started::Directly, nullptr, UnpackWithDpkg, false, true};
// The same installs and queries for their peak resident set.
constexpr Row kInstallPackagePeak{"peak:InstallPackage:Sync",
                                  Kind::Install,
                                  Started::ForPeak,
                                  nullptr,
                                  InstallInChild<InstallWay::InstallPackage>,
                                  true};
constexpr Row kAddArchivePeak{"peak:AddArchive:Sync", Kind::Install, Started::ForPeak, nullptr,
                              InstallInChild<InstallWay::AddArchive>};
constexpr Row kDpkgUnpackPeak{"peak:dpkg_unpack:durable",
                              Kind::Install,
                              Started::ForPeak,
                              nullptr,
                              UnpackWithDpkg,
                              false,
                              true};
constexpr Row kQueryPeak{"peak:Open+GetOwners", Kind::Query, Started::ForPeak, nullptr,
                         QueryInChild};
constexpr Row kDpkgQueryPeak{"peak:dpkg_S", Kind::Query, Started::ForPeak, nullptr, QueryWithDpkg,
                             false,         true};

void RegisterShape(const ScratchDir &scratch, const DbShape &shape, const std::vector<Row> &rows)
{
    const auto lazy = std::make_shared<LazyDb>(scratch, shape);
    for (const Row &row : rows) {
        benchmark::RegisterBenchmark(
            (std::string("db/") + std::to_string(shape.packages) + "/" + row.name).c_str(),
            [lazy, row](benchmark::State &state) { RunDbRow(state, lazy, row); })
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

} // namespace

void RegisterDbBenchmarks(const ScratchDir &scratch)
{
    for (const DbShape &shape : kDbShapes) {
        std::vector<Row> rows{kQuery, kQueryChild, kDpkgQuery};
        if (shape.packages == 2000) {
            rows.insert(rows.end(), {kInstallPackage, kAddArchive, kDpkgUnpack, kInstallPackagePeak,
                                     kAddArchivePeak, kDpkgUnpackPeak, kQueryPeak, kDpkgQueryPeak});
        }
        RegisterShape(scratch, shape, rows);
    }
}

} // namespace qrixbench
