// The package database benchmarks' child, so that a query or an install can be timed and its
// peak resident set measured in a process of its own:
//   qrix_bench_db_child write SHAPE ROOT         writes the database of SHAPE (db100, db500,
//                                                 db2000) into the existing directory ROOT
//   qrix_bench_db_child owners ROOT PATH OWNER   PackageDb::Open + GetOwners(PATH); exit 0 when
//                                                 the owners are exactly OWNER
//   qrix_bench_db_child install ROOT DEB         InstallPackage of DEB + Commit (Sync)
//   qrix_bench_db_child addarchive ROOT DEB      AddArchive of DEB + Commit (Sync), no record
//   qrix_bench_db_child peak FILE PROGRAM ARGS   runs PROGRAM (an absolute path) from this small
//                                                 process, writes its peak resident set in KiB to
//                                                 FILE and exits with its status
//   qrix_bench_db_child breakdown ROOT [ROUNDS]  where the time of PackageDb::Open goes: the same
//                                                 steps as Open, each timed (medians, ms)
#include "db_shape.h"
#include "package_db.h"

#include <qrix/pkgutils/package_db.h>
#include <qrix/pkgutils/root_dir.h>

#include <json/reader.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using QRIX::PkgUtils::PackageDb;
using QRIX::PkgUtils::PackageRecord;
using QRIX::PkgUtils::RootDir;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::vector<std::string> RecordFiles(const std::string &dir)
{
    std::vector<std::string> files;
    if (DIR *listing = opendir(dir.c_str())) {
        while (const dirent *entry = readdir(listing)) {
            const std::string name = entry->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
                files.push_back(name);
        }
        closedir(listing);
    }
    std::sort(files.begin(), files.end());
    return files;
}

bool ReadFile(const std::string &path, std::string &text)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    text.resize(static_cast<std::size_t>(status.st_size));
    const ssize_t got = read(fd, text.data(), text.size());
    close(fd);
    return got == status.st_size;
}

// The steps of PackageDb::Open over the records of `rootPath`, timed one by one.
struct Breakdown {
    double read = 0;    // listing, open, fstat, read of every record
    double parse = 0;   // strict JSON parse of every text
    double build = 0;   // each record and its manifest from the JSON (checks included)
    double release = 0; // each record's JSON and text freed
    double index = 0;   // every path paired with its record, sorted
    double free = 0;    // the records released, as Close releases them
    std::size_t bytes = 0;
    std::size_t paths = 0;
};

// As Open goes: each record read, parsed, built and its JSON freed before the next one.
bool TimeRecords(const std::string &dir, std::vector<PackageRecord> &records, Breakdown &out)
{
    Clock::time_point start = Clock::now();
    const std::vector<std::string> files = RecordFiles(dir);
    out.read += MsSince(start);
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    records.resize(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        start = Clock::now();
        auto text = std::make_unique<std::string>();
        if (!ReadFile(dir + files[i], *text))
            return false;
        out.bytes += text->size();
        Clock::time_point next = Clock::now();
        out.read += std::chrono::duration<double, std::milli>(next - start).count();
        start = next;
        auto json = std::make_unique<Json::Value>();
        std::string reason;
        if (!reader->parse(text->data(), text->data() + text->size(), json.get(), &reason))
            return false;
        next = Clock::now();
        out.parse += std::chrono::duration<double, std::milli>(next - start).count();
        start = next;
        if (!QRIX::PkgUtils::detail::RecordFromJson(*json, files[i], records[i], reason))
            return false;
        next = Clock::now();
        out.build += std::chrono::duration<double, std::milli>(next - start).count();
        start = next;
        json.reset();
        text.reset();
        out.release += MsSince(start);
    }
    return true;
}

bool TimeSteps(const std::string &rootPath, Breakdown &out)
{
    auto records = std::make_unique<std::vector<PackageRecord>>();
    if (!TimeRecords(rootPath + "/" + qrixbench::kRecordsDir + "/", *records, out))
        return false;
    Clock::time_point start = Clock::now();
    std::size_t total = 0;
    for (const PackageRecord &record : *records)
        total += record.manifest.GetSize();
    std::vector<std::pair<const std::string *, std::uint32_t>> owners;
    owners.reserve(total);
    for (std::size_t i = 0; i < records->size(); ++i) {
        const auto &manifest = (*records)[i].manifest;
        for (std::size_t e = 0; e < manifest.GetSize(); ++e)
            owners.emplace_back(&manifest.GetEntry(e).path, static_cast<std::uint32_t>(i));
    }
    std::sort(owners.begin(), owners.end(), [](const auto &a, const auto &b) {
        const int order = a.first->compare(*b.first);
        return order < 0 || (order == 0 && a.second < b.second);
    });
    out.index = MsSince(start);
    out.paths = owners.size();

    start = Clock::now();
    owners = {};
    records.reset();
    out.free = MsSince(start);
    return true;
}

int PrintBreakdown(const std::string &rootPath, int rounds)
{
    RootDir root;
    if (!root.Open(rootPath))
        return 1;
    std::map<std::string, std::vector<double>> times;
    Breakdown last;
    for (int round = 0; round < rounds; ++round) {
        Clock::time_point start = Clock::now();
        {
            PackageDb db;
            if (!db.Open(root, qrixbench::kRecordsDir))
                return 1;
            times["Open"].push_back(MsSince(start));
            start = Clock::now();
        }
        times["Close"].push_back(MsSince(start));
        Breakdown steps;
        if (!TimeSteps(rootPath, steps))
            return 1;
        times["read"].push_back(steps.read);
        times["parse"].push_back(steps.parse);
        times["build"].push_back(steps.build);
        times["release"].push_back(steps.release);
        times["index"].push_back(steps.index);
        times["free"].push_back(steps.free);
        last = steps;
    }
    std::printf("records %zu bytes, %zu paths; medians of %d rounds, ms\n", last.bytes, last.paths,
                rounds);
    for (const char *step : {"Open", "Close", "read", "parse", "build", "release", "index", "free"})
        std::printf("  %-7s %9.1f\n", step, Median(times[step]));
    return 0;
}

int WriteShape(const std::string &name, const std::string &rootPath)
{
    for (const qrixbench::DbShape &shape : qrixbench::kDbShapes) {
        if (name != shape.name)
            continue;
        const qrixbench::GeneratedDb db = qrixbench::MakeDb(shape);
        if (!qrixbench::WriteDb(db, rootPath))
            return 1;
        std::printf("%zu packages, %zu paths; query %s of %s\n", db.packages.size(), db.paths,
                    db.queryPath.c_str(), db.queryOwner.c_str());
        return 0;
    }
    return 2;
}

// A child's peak resident set counts the memory of the process it was started from until its
// execve: started by fork from this small process rather than from the benchmark, which holds
// the generated database, the peak is the program's own.
int RunForPeak(const char *file, char **argv)
{
    const pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        execv(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR)
            return 1;
    }
    FILE *out = std::fopen(file, "we");
    if (!out)
        return 1;
    std::fprintf(out, "%ld\n", usage.ru_maxrss);
    if (std::fclose(out) != 0)
        return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "peak" && argc >= 4)
        return RunForPeak(argv[2], argv + 3);
    if (mode == "write" && argc == 4)
        return WriteShape(argv[2], argv[3]);
    if (mode == "owners" && argc == 5)
        return qrixbench::QueryOwner(argv[2], argv[3], argv[4]) ? 0 : 1;
    if ((mode == "install" || mode == "addarchive") && argc == 4) {
        const auto way = mode == "install" ? qrixbench::InstallWay::InstallPackage
                                           : qrixbench::InstallWay::AddArchive;
        return qrixbench::InstallSmallPackage(argv[2], argv[3], way) ? 0 : 1;
    }
    if (mode == "breakdown" && (argc == 3 || argc == 4))
        return PrintBreakdown(argv[2], argc == 4 ? std::atoi(argv[3]) : 5);
    std::fprintf(stderr,
                 "usage: %s peak FILE PROGRAM [ARGS] | write SHAPE ROOT | owners ROOT PATH OWNER | "
                 "install ROOT DEB | "
                 "addarchive ROOT DEB |\n"
                 "       breakdown ROOT [ROUNDS]\n",
                 argv[0]);
    return 2;
}
