// A package tool over the package database of one root: installs, upgrades, removes and purges
// package files in one transaction each run, and answers what is installed, what changed and who
// owns a path.
//
// Usage: qrix-pkg [--root DIR] [--db RELDIR] [--no-sync] COMMAND ...
//   install PKG.deb...  install or upgrade the packages, all in one transaction
//   remove NAME...      remove the packages, keeping their configuration files
//   purge NAME...       remove the packages and their configuration files
//   list                the packages recorded: name, version, state
//   verify NAME         the paths of the package that differ from its record
//   owner PATH          the packages whose records list PATH
//
// The database is RELDIR below DIR (default "/" and "var/lib/qrix/packages"). PackageDb::Open
// locks it for the whole run (a second tool is refused at once, never kept waiting) and first
// completes or takes back a run that was killed, from its journal, so every run starts from a
// root where each package of the interrupted run is wholly old or wholly new. The packages of
// one run go in together at one Commit, which fails as a whole: a file that another package
// owns is refused, and the root and the records stay as they were. --no-sync commits without
// waiting for the disk (for throwaway roots: a power cut may then lose the run).
//
// On a terminal, standard error shows the progress as one line redrawn in place; elsewhere
// there is none.
//
// Exit status: 0 done; 1 `verify` found a changed path or `owner` no package; 2 a usage error;
// 3 refused (a file of another package, the database open elsewhere, a package not installed,
// a database that others could have written); 4 failed otherwise.
#include <qrix/pkgutils/error.h>
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/manifest.h>
#include <qrix/pkgutils/package_archive.h>
#include <qrix/pkgutils/package_db.h>
#include <qrix/pkgutils/root_dir.h>
#include <qrix/platform/core.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using QRIX::PkgUtils::ConfigOutcome;
using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::GetLastErrno;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::PackageArchive;
using QRIX::PkgUtils::PackageDb;
using QRIX::PkgUtils::PackageRecord;
using QRIX::PkgUtils::PackageState;
using QRIX::PkgUtils::Progress;
using QRIX::PkgUtils::RootDir;
using QRIX::PkgUtils::VerifyManifest;

constexpr int kDone = 0;
constexpr int kDiffers = 1; // verify found a change, owner no package
constexpr int kUsage = 2;
constexpr int kRefused = 3;
constexpr int kFailed = 4;

constexpr const char *kUsageText =
    "usage: qrix-pkg [--root DIR] [--db RELDIR] [--no-sync] COMMAND ...\n"
    "  install PKG.deb...  install or upgrade the packages, all in one transaction\n"
    "  remove NAME...      remove the packages, keeping their configuration files\n"
    "  purge NAME...       remove the packages and their configuration files\n"
    "  list                the packages recorded: name, version, state\n"
    "  verify NAME         the paths of the package that differ from its record\n"
    "  owner PATH          the packages whose records list PATH\n"
    "DIR is the root (default /), RELDIR the database below it (default var/lib/qrix/packages);\n"
    "--no-sync commits without waiting for the disk.\n"
    "Exit status: 0 done; 1 verify found changes or owner no package; 2 usage;\n"
    "3 refused (a file of another package, the database busy, a package not installed,\n"
    "an untrusted database); 4 failed otherwise.\n";

struct Options {
    std::string root = "/";
    std::string db = "var/lib/qrix/packages";
    Durability durability = Durability::Sync;
    std::string command;
    std::vector<std::string> operands;
};

// How many operands each command takes: at least `min`, at most `max`.
struct CommandForm {
    const char *name;
    std::size_t min;
    std::size_t max;
};
constexpr std::size_t kAny = static_cast<std::size_t>(-1);
constexpr CommandForm kCommands[] = {
    {"install", 1, kAny}, {"remove", 1, kAny}, {"purge", 1, kAny},
    {"list", 0, 0},       {"verify", 1, 1},    {"owner", 1, 1},
};

bool UsageError(const std::string &why)
{
    std::cerr << "qrix-pkg: " << why << '\n' << kUsageText;
    return false;
}

// Options come before the command; "--" ends them. False, with the reason and the usage on
// stderr, for anything else.
bool ParseArgs(int argc, char **argv, Options &options)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if ((arg == "--root" || arg == "--db") && i + 1 == argc)
            return UsageError(arg + " needs a value");
        if (arg == "--root" || arg == "--db")
            (arg == "--root" ? options.root : options.db) = argv[++i];
        else if (arg == "--no-sync")
            options.durability = Durability::NoSync;
        else
            return UsageError("unknown option " + arg);
    }
    if (i == argc)
        return UsageError("no command");
    options.command = argv[i];
    options.operands.assign(argv + i + 1, argv + argc);
    const auto form = std::find_if(std::begin(kCommands), std::end(kCommands),
                                   [&](const CommandForm &c) { return options.command == c.name; });
    if (form == std::end(kCommands))
        return UsageError("unknown command " + options.command);
    const std::size_t count = options.operands.size();
    if (count < form->min || count > form->max)
        return UsageError("wrong number of operands for " + options.command);
    return true;
}

// The refusals a user can act on: the library's judgement, not a failure of the system.
bool IsRefusal(int code)
{
    return code == QXC_ERR_CONFLICT || code == QXC_ERR_BUSY || code == QXC_ERR_UNTRUSTED;
}

// The exit status of the last failure.
int StatusOfLastFailure()
{
    return IsRefusal(QXCErrGet()) ? kRefused : kFailed;
}

// "QXC_ERR_DENIED: Permission denied": the code's name and the system's reason behind it; the
// code's own text for a refusal or where no system call failed.
std::string LastFailure()
{
    const int code = QXCErrGet();
    const int error = GetLastErrno();
    return std::string(QXCErrName(code)) + ": " +
           (error != 0 && !IsRefusal(code) ? std::strerror(error) : QXCErrText(code));
}

// `path` as a manifest names it: "/usr/bin/jq" and "usr/bin/jq/" are "usr/bin/jq".
std::string ManifestForm(const std::string &path)
{
    const std::size_t start = path.find_first_not_of('/');
    if (start == std::string::npos)
        return "";
    return path.substr(start, path.find_last_not_of('/') - start + 1);
}

std::string Joined(const std::vector<std::string> &names)
{
    std::string text;
    for (const std::string &name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

// The progress on a terminal: one line redrawn in place, "LABEL: N entries, M MiB" while a
// package stages, then a bar while Commit puts the entries in place. Called by the library from
// inside its calls, so it must not throw: it writes from a buffer of its own.
struct ProgressLine {
    const char *label = "";
    bool open = false; // a line on the terminal waits for its end

    // Ends the line drawn, once the call that reported is done.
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
    const double mib = static_cast<double>(progress.bytes) / (1024.0 * 1024.0);
    char text[200];
    if (progress.phase == Progress::Phase::Stage || progress.totalEntries == 0) {
        std::snprintf(text, sizeof text, "%s: %llu entries, %.1f MiB", line.label, progress.entries,
                      mib);
    } else {
        constexpr unsigned long long kWidth = 30;
        const unsigned long long filled = progress.entries * kWidth / progress.totalEntries;
        char bar[kWidth + 1] = {};
        for (unsigned long long i = 0; i < kWidth; ++i)
            bar[i] = i < filled ? '#' : '.';
        std::snprintf(text, sizeof text, "%s: [%s] %3llu%% %llu of %llu entries", line.label, bar,
                      progress.entries * 100 / progress.totalEntries, progress.entries,
                      progress.totalEntries);
    }
    std::fprintf(stderr, "\r%s\033[K", text); // the rest of the old line erased
    line.open = true;
}

// The root and its database, opened for one command. Holds the database's lock while it lives.
struct Session {
    RootDir root;
    PackageDb db;
};

// Opens the root and its database. False, with the message and `status` set, when either fails.
bool OpenSession(const Options &options, Session &session, int &status)
{
    std::error_code error;
    const fs::path rootPath = fs::absolute(options.root, error);
    if (error || !session.root.Open(rootPath.string())) {
        std::cerr << "cannot open the root " << options.root << ": " << LastFailure() << '\n';
        status = kFailed;
        return false;
    }
    if (!session.db.Open(session.root, options.db)) {
        if (QXCErrGet() == QXC_ERR_BUSY)
            std::cerr << "another package manager has the database open\n";
        else
            std::cerr << "cannot open the database " << options.db << ": " << LastFailure() << '\n';
        status = StatusOfLastFailure();
        return false;
    }
    return true;
}

// The record of `name`; false with "package NAME is not installed" when there is none.
bool GetInstalled(const PackageDb &db, const std::string &name, PackageRecord &record)
{
    if (db.Get(name, record))
        return true;
    std::cerr << "package " << name << " is not installed\n";
    return false;
}

// Tells why the transaction failed, naming the owner of a path that another package has, and
// returns the exit status.
int ReportFailure(const char *verb, const std::string &what, const InstallTransaction &transaction,
                  const PackageDb &db)
{
    const std::string at = transaction.GetFailedPath();
    const std::string subject = at.empty() ? what : at;
    std::vector<std::string> owners;
    if (QXCErrGet() == QXC_ERR_CONFLICT && !at.empty() && db.GetOwners(at, owners)) {
        std::cerr << "cannot " << verb << ' ' << at << ": it belongs to "
                  << (owners.empty()
                          ? std::string("another package of this run")
                          : (owners.size() == 1 ? "package " : "packages ") + Joined(owners))
                  << '\n';
        return kRefused;
    }
    std::cerr << "cannot " << verb << ' ' << subject << ": " << LastFailure() << '\n';
    return StatusOfLastFailure();
}

// What the administrator has to do about each configuration file that the install kept.
void PrintConfigNotes(const InstallTransaction &transaction, const PackageArchive &archive)
{
    for (const std::string &path : archive.GetConffiles()) {
        ConfigOutcome outcome{};
        if (!transaction.GetConfigOutcome(path, outcome))
            continue;
        if (outcome == ConfigOutcome::NewBeside)
            std::cout << "config " << path << ": kept your version, the new one is " << path
                      << ".qrix-new: merge them\n";
        else if (outcome == ConfigOutcome::KeptRemoved)
            std::cout << "config " << path << ": you removed it, so it stays removed\n";
    }
}

int Install(const Options &options)
{
    // Every package file is opened and its control member checked before the database is locked.
    std::vector<std::unique_ptr<PackageArchive>> archives;
    for (const std::string &file : options.operands) {
        std::error_code error;
        const fs::path path = fs::absolute(file, error);
        archives.push_back(std::make_unique<PackageArchive>());
        if (error || !archives.back()->Open(path.string())) {
            if (QXCErrGet() == QXC_ERR_CORRUPT)
                std::cerr << file << ": not a package file\n";
            else
                std::cerr << "cannot open " << file << ": " << LastFailure() << '\n';
            return kFailed;
        }
    }
    Session session;
    int status = kDone;
    if (!OpenSession(options, session, status))
        return status;

    // The versions before the run, for the lines printed after it.
    std::vector<std::string> before;
    for (const auto &archive : archives) {
        PackageRecord record;
        const bool installed = session.db.Get(archive->GetField("Package"), record) &&
                               record.state == PackageState::Installed;
        before.push_back(installed ? record.version : "");
    }

    InstallTransaction transaction(session.root);
    ProgressLine progress;
    if (isatty(STDERR_FILENO) == 1)
        transaction.SetProgress(ShowProgress, &progress);
    for (std::size_t i = 0; i < archives.size(); ++i) {
        progress.label = options.operands[i].c_str();
        const bool staged = transaction.InstallPackage(session.db, *archives[i]);
        progress.End();
        if (!staged)
            return ReportFailure("install", options.operands[i], transaction, session.db);
    }
    progress.label = "in place";
    const bool committed = transaction.Commit(options.durability);
    progress.End();
    if (!committed)
        return ReportFailure("install", Joined(options.operands), transaction, session.db);

    for (std::size_t i = 0; i < archives.size(); ++i) {
        const std::string name = archives[i]->GetField("Package");
        const std::string version = archives[i]->GetField("Version");
        if (before[i].empty())
            std::cout << "installed " << name << ' ' << version << '\n';
        else
            std::cout << "upgraded " << name << " from " << before[i] << " to " << version << '\n';
        PrintConfigNotes(transaction, *archives[i]);
    }
    return kDone;
}

// `remove` and `purge`: every package named, in one transaction.
int Remove(const Options &options, bool purge)
{
    Session session;
    int status = kDone;
    if (!OpenSession(options, session, status))
        return status;
    std::vector<PackageRecord> records(options.operands.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!GetInstalled(session.db, options.operands[i], records[i]))
            return kRefused;
    }
    InstallTransaction transaction(session.root);
    ProgressLine progress;
    if (isatty(STDERR_FILENO) == 1)
        transaction.SetProgress(ShowProgress, &progress);
    const char *verb = purge ? "purge" : "remove";
    for (const PackageRecord &record : records) {
        progress.label = record.name.c_str();
        const bool staged = transaction.RemovePackage(session.db, record.name, purge);
        progress.End();
        if (!staged)
            return ReportFailure(verb, record.name, transaction, session.db);
    }
    progress.label = "removing";
    const bool committed = transaction.Commit(options.durability);
    progress.End();
    if (!committed)
        return ReportFailure(verb, Joined(options.operands), transaction, session.db);

    for (const PackageRecord &record : records) {
        PackageRecord after;
        if (session.db.Get(record.name, after))
            std::cout << "removed " << record.name << ' ' << record.version
                      << "; its configuration files stay (purge removes them)\n";
        else
            std::cout << (purge ? "purged " : "removed ") << record.name << ' ' << record.version
                      << '\n';
    }
    return kDone;
}

const char *StateName(PackageState state)
{
    return state == PackageState::Installed ? "installed" : "config-files";
}

int List(const Options &options)
{
    Session session;
    int status = kDone;
    if (!OpenSession(options, session, status))
        return status;
    std::vector<PackageRecord> records;
    for (const std::string &name : session.db.GetNames()) {
        records.emplace_back();
        if (!session.db.Get(name, records.back())) {
            std::cerr << "cannot read the record of " << name << ": " << LastFailure() << '\n';
            return kFailed;
        }
    }
    if (records.empty()) {
        std::cout << "no packages installed\n";
        return kDone;
    }
    std::size_t nameWidth = std::strlen("NAME");
    std::size_t versionWidth = std::strlen("VERSION");
    for (const PackageRecord &record : records) {
        nameWidth = std::max(nameWidth, record.name.size());
        versionWidth = std::max(versionWidth, record.version.size());
    }
    const auto row = [&](const std::string &name, const std::string &version, const char *state) {
        std::cout << name << std::string(nameWidth - name.size() + 2, ' ') << version
                  << std::string(versionWidth - version.size() + 2, ' ') << state << '\n';
    };
    row("NAME", "VERSION", "STATE");
    for (const PackageRecord &record : records)
        row(record.name, record.version, StateName(record.state));
    return kDone;
}

int Verify(const Options &options)
{
    Session session;
    int status = kDone;
    if (!OpenSession(options, session, status))
        return status;
    PackageRecord record;
    if (!GetInstalled(session.db, options.operands[0], record))
        return kRefused;
    std::vector<std::string> changed;
    const bool examined = VerifyManifest(session.root, record.manifest, changed);
    for (const std::string &path : changed)
        std::cout << path << '\n';
    if (!examined) {
        std::cerr << "cannot examine every entry of " << record.name << ": " << LastFailure()
                  << '\n';
        return kFailed;
    }
    return changed.empty() ? kDone : kDiffers;
}

int Owner(const Options &options)
{
    Session session;
    int status = kDone;
    if (!OpenSession(options, session, status))
        return status;
    const std::string &path = options.operands[0];
    std::vector<std::string> owners;
    if (!session.db.GetOwners(ManifestForm(path), owners)) {
        std::cerr << "cannot look up " << path << ": " << LastFailure() << '\n';
        return kFailed;
    }
    if (owners.empty()) {
        std::cout << path << ": not owned by any package\n";
        return kDiffers;
    }
    std::cout << path << ": " << Joined(owners) << '\n';
    return kDone;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << kUsageText;
        return kDone;
    }
    Options options;
    if (!ParseArgs(argc, argv, options))
        return kUsage;
    if (options.command == "install")
        return Install(options);
    if (options.command == "remove" || options.command == "purge")
        return Remove(options, options.command == "purge");
    if (options.command == "list")
        return List(options);
    if (options.command == "verify")
        return Verify(options);
    return Owner(options);
}
