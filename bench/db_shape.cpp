/*
 * Makes up a package database from a seed and writes it under a root directory twice, as QRIX
 * package records and as the files of dpkg's admin directory, so that both describe the same
 * packages. One random generator is passed by reference through the whole generation, so the order
 * of the draws is part of the result: adding, dropping or moving one changes everything drawn
 * after it. MakeDb builds everything in memory and picks the query whose answer is known; WriteDb
 * then only formats that data. The remaining functions lay out the tree of one small package, and
 * run a single owner query or a single install against a root.
 */
#include "db_shape.h"

#include "bench_support.h"
#include "package_db.h"

#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/package_archive.h>
#include <qrix/pkgutils/package_db.h>
#include <qrix/pkgutils/root_dir.h>

#include <json/writer.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <sys/stat.h>

namespace qrixbench {

namespace {

using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::EntryType;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::Manifest;
using QRIX::PkgUtils::ManifestEntry;
using QRIX::PkgUtils::PackageArchive;
using QRIX::PkgUtils::PackageDb;
using QRIX::PkgUtils::PackageRecord;
using QRIX::PkgUtils::PackageState;
using QRIX::PkgUtils::RootDir;

// The mean before clamping. For a log-normal the median is the mean divided by exp(sigma squared /
// 2): 150 / exp(1.125) is about 49.
constexpr double kMeanPaths = 150;
constexpr double kPathsSigma = 1.5;  // of the logarithm: a median of about 50 paths
// For a package x these are usr, usr/share, usr/share/doc, usr/share/doc/x and the two files in
// it. FillPackage adds them whatever the count, so a lower minimum would have no effect.
constexpr std::size_t kMinPaths = 6; // the documentation directory and its two files
constexpr std::size_t kMaxPaths = 9000;
constexpr std::size_t kFilesPerDir = 24; // of a package's own data directories
constexpr long long kBaseTime = 1700000000;
// No leading slash, like the manifest paths; code that writes to disk puts the root and a slash
// before it.
constexpr const char *kLibDir = "usr/lib/x86_64-linux-gnu";

constexpr const char *kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti",  "vo", "ze", "bu",
                                      "da", "fe", "gi", "ho", "ju", "py", "qua", "xe", "wi", "co"};
constexpr const char *kSections[] = {"libs", "utils", "admin", "devel", "python",  "net",
                                     "text", "doc",   "x11",   "misc",  "graphics"};
constexpr const char *kLocales[] = {
    "de", "fr", "es", "it", "pt_BR", "ru", "ja", "zh_CN", "pl",    "nl", "sv", "cs", "fi", "da",
    "hu", "tr", "uk", "ko", "ca",    "nb", "el", "ro",    "sk",    "sl", "gl", "eu", "vi", "id",
    "ar", "he", "lt", "lv", "et",    "sr", "hr", "bg",    "zh_TW", "pt", "ga", "eo"};

// splitmix64: the same numbers from the same seed everywhere.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}

    std::uint64_t Next()
    {
        // Unsigned arithmetic wraps modulo 2^64, which the generator relies on. The state only
        // steps by a constant and the mixing works on a copy, so a seed of zero is as good as
        // another.
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    }
    // In (0, 1].
    double Unit() { return (static_cast<double>(Next() >> 11) + 1) * 0x1.0p-53; }
    // The count must not be zero. The remainder favours low values slightly, which is negligible
    // for counts this small against 64 bits.
    std::size_t Below(std::size_t count) { return static_cast<std::size_t>(Next() % count); }
    // A standard normal number (Box-Muller).
    double Normal() { return std::sqrt(-2 * std::log(Unit())) * std::cos(2 * M_PI * Unit()); }
    // Takes one draw per digit, so a 64-digit digest advances the generator 64 times.
    std::string Hex(std::size_t digits)
    {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string text(digits, '0');
        for (char &digit : text)
            digit = kDigits[Below(16)];
        return text;
    }

private:
    // The whole state of the generator. Pass a Random by reference: a copy would hand out the same
    // numbers a second time.
    std::uint64_t state_;
};

// The number of paths of each package: log-normal, scaled so that the mean is kMeanPaths.
std::vector<std::size_t> DrawPathCounts(Random &random, int packages)
{
    std::vector<double> drawn(static_cast<std::size_t>(packages));
    double total = 0;
    for (double &value : drawn) {
        // Unit() never returns 0, so the logarithm in Normal() is finite and each value is above
        // zero, as is the total when there is at least one package.
        value = std::exp(kPathsSigma * random.Normal());
        total += value;
    }
    // Two packages drawn as 1 and 3 have a total of 4, so the scale is 150 * 2 / 4 = 75 and the
    // counts are 75 and 225, whose mean is 150.
    const double scale = kMeanPaths * packages / total;
    std::vector<std::size_t> counts;
    for (const double value : drawn) {
        const auto count = static_cast<std::size_t>(std::lround(value * scale));
        // Clamping comes after scaling, so the mean of the returned counts can differ somewhat
        // from kMeanPaths.
        counts.push_back(std::clamp(count, kMinPaths, kMaxPaths));
    }
    return counts;
}

// About 35% of the names start with "lib" and 10% with "python3-", and FillPackage chooses the
// layout from that prefix. No syllable starts with "lib", so the prefix cannot arise by chance.
// Names must be distinct because they become file names in both databases.
std::string PackageName(Random &random, int index)
{
    const double kind = random.Unit();
    std::string name = kind < 0.35 ? "lib" : kind < 0.45 ? "python3-" : "";
    const std::size_t syllables = 2 + random.Below(2);
    for (std::size_t i = 0; i < syllables; ++i)
        name += kSyllables[random.Below(std::size(kSyllables))];
    return name + std::to_string(index); // the index keeps every name apart
}

// The entries of one package, by path, each directory on the way listed.
class PackagePaths {
public:
    explicit PackagePaths(Random &random) : random_(random) {}

    // Only describes a file; nothing is written. The size is 200 * 300^u for u in (0, 1], so from
    // about 200 to 60000 bytes with a median near 3460: many small files and few large ones. The
    // digest is random digits. A path already present keeps its first entry.
    void AddFile(const std::string &path, unsigned mode)
    {
        AddParents(path);
        ManifestEntry entry = Entry(path, EntryType::File, mode);
        entry.size = static_cast<unsigned long long>(200 * std::pow(300.0, random_.Unit()));
        entry.sha256 = random_.Hex(64);
        entries_.emplace(path, std::move(entry));
    }

    // The target is kept as given and is not added as an entry; the caller adds the file it names.
    void AddLink(const std::string &path, const std::string &target)
    {
        AddParents(path);
        ManifestEntry entry = Entry(path, EntryType::Symlink, 0777);
        entry.target = target;
        entries_.emplace(path, std::move(entry));
    }

    // Counts directories and links as well as files, which is what FillPackage compares with the
    // wanted count.
    std::size_t size() const { return entries_.size(); }
    const std::map<std::string, ManifestEntry> &entries() const { return entries_; }

private:
    // Everything belongs to root. The modification time falls within the 365 days after kBaseTime
    // and costs one draw per entry.
    ManifestEntry Entry(const std::string &path, EntryType type, unsigned mode)
    {
        ManifestEntry entry;
        entry.path = path;
        entry.type = type;
        entry.attrs.uid = 0;
        entry.attrs.gid = 0;
        entry.attrs.mode = mode;
        entry.mtime = kBaseTime + static_cast<long long>(random_.Below(86400 * 365));
        return entry;
    }

    void AddParents(const std::string &path)
    {
        // For "usr/share/doc/x" this adds "usr", "usr/share" and "usr/share/doc". The path must
        // not start with a slash, or the first directory would be the empty string.
        for (std::size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            const std::string dir = path.substr(0, slash);
            // Looked up first because Entry draws a time: a directory already listed must not use
            // up a random number.
            if (entries_.count(dir) == 0)
                entries_.emplace(dir, Entry(dir, EntryType::Directory, 0755));
        }
    }

    Random &random_;
    // Ordered by path, so a directory comes before what it holds and MakePackage can append the
    // entries in order.
    std::map<std::string, ManifestEntry> entries_;
};

// A package's own data directory for its n-th data file: 24 files a directory, 16 directories a
// level.
std::string DataDir(const std::string &top, std::size_t n)
{
    // File 30 goes to s1 (30 / 24 = 1). File 1000 has directory number 41, which gives s2/t9 (41 /
    // 16 = 2, remainder 9).
    const std::size_t dir = n / kFilesPerDir;
    if (dir < 16)
        return top + "/s" + std::to_string(dir);
    return top + "/s" + std::to_string(dir / 16) + "/t" + std::to_string(dir % 16);
}

// Fills `paths` up to `count` entries: documentation first, then files drawn among the shared
// directories (programs, libraries, manual pages, translations) and the package's own trees.
void FillPackage(Random &random, const std::string &name, std::size_t count, PackagePaths &paths)
{
    const std::string doc = "usr/share/doc/" + name;
    paths.AddFile(doc + "/copyright", 0644);
    paths.AddFile(doc + "/changelog.Debian.gz", 0644);
    const bool library = name.compare(0, 3, "lib") == 0;
    const bool python = name.compare(0, 8, "python3-") == 0;
    // "python3-kalo7" gets usr/lib/python3/dist-packages/kalo7, without its prefix.
    const std::string own = python    ? "usr/lib/python3/dist-packages/" + name.substr(8)
                            : library ? std::string(kLibDir) + "/" + name
                                      : "usr/share/" + name;
    // Counts only the files put into the package's own tree, so that its directories fill up
    // evenly however many entries go elsewhere.
    std::size_t data = 0;
    std::size_t locales = 0;
    // The tag holds n, and each translation is used once, so each turn adds at least one new path
    // and the loop ends. A turn can add several entries (a library, its link, new directories), so
    // the package may end slightly above the count.
    for (std::size_t n = 0; paths.size() < count; ++n) {
        const std::string tag = name + "-" + std::to_string(n);
        // One draw is compared with rising limits. For a library the shared object range runs from
        // 0.12 to 0.30 and covers the two ranges after it, so its remaining draws go to data
        // files. For other packages, translations that have run out fall through to headers.
        const double kind = random.Unit();
        if (kind < 0.06) {
            paths.AddFile("usr/bin/" + tag, 0755);
        } else if (kind < 0.12) {
            paths.AddFile("usr/share/man/man1/" + tag + ".1.gz", 0644);
        } else if (kind < (library ? 0.30 : 0.16)) {
            const std::string file = "lib" + tag + ".so.1.0.0";
            paths.AddFile(std::string(kLibDir) + "/" + file, 0644);
            // The target is a bare file name because the link lies in the same directory as the
            // library.
            paths.AddLink(std::string(kLibDir) + "/lib" + tag + ".so.1", file);
        } else if (kind < 0.22 && locales < std::size(kLocales)) {
            paths.AddFile(std::string("usr/share/locale/") + kLocales[locales++] + "/LC_MESSAGES/" +
                              name + ".mo",
                          0644);
        } else if (kind < 0.25) {
            paths.AddFile("usr/include/" + name + "/" + tag + ".h", 0644);
        } else {
            paths.AddFile(DataDir(own, data) + "/" + tag + (python ? ".py" : ".dat"), 0644);
            ++data;
        }
    }
}

DbPackage MakePackage(Random &random, int index, std::size_t count)
{
    DbPackage package;
    package.name = PackageName(random, index);
    package.version = std::to_string(1 + random.Below(9)) + "." + std::to_string(random.Below(20)) +
                      "." + std::to_string(random.Below(10)) + "-" +
                      std::to_string(1 + random.Below(5));
    package.section = kSections[random.Below(std::size(kSections))];
    package.priority = random.Below(10) == 0 ? "important" : "optional";
    PackagePaths paths(random);
    FillPackage(random, package.name, count, paths);
    // The map's order is the path order, so no entry has to be inserted before an earlier one.
    for (const auto &[path, entry] : paths.entries())
        package.manifest.Add(entry); // in path order: each one appended
    return package;
}

// As a manifest is written: jsoncpp's writer, bytes of paths kept (emitUTF8).
std::string RecordText(const DbPackage &package)
{
    // Section and priority are left out here; they appear only in the dpkg status file.
    PackageRecord record;
    record.name = package.name;
    record.version = package.version;
    record.state = PackageState::Installed;
    record.manifest = package.manifest;
    Json::StreamWriterBuilder builder;
    builder["emitUTF8"] = true;
    return Json::writeString(builder, QRIX::PkgUtils::detail::RecordToJson(record));
}

bool WriteRecords(const GeneratedDb &db, const std::string &rootPath)
{
    RootDir root;
    PackageDb made;
    if (!root.Open(rootPath) || !made.Open(root, kRecordsDir))
        return false;
    // The database is opened and closed before any record is written, since the files below go
    // straight into its directory without passing through it.
    made.Close();
    const std::string dir = rootPath + "/" + kRecordsDir + "/";
    return std::all_of(db.packages.begin(), db.packages.end(), [&](const DbPackage &package) {
        return WriteText(dir + package.name + ".json", RecordText(package));
    });
}

unsigned long long InstalledKiB(const DbPackage &package)
{
    unsigned long long bytes = 0;
    for (std::size_t i = 0; i < package.manifest.GetSize(); ++i)
        bytes += package.manifest.GetEntry(i).size;
    // Rounds the sum up to whole KiB: 1024 bytes give 1 and 1025 give 2.
    return (bytes + 1023) / 1024;
}

std::string StatusStanza(const DbPackage &package)
{
    // The blank line at the end separates this stanza from the next, and the leading space marks
    // the last line as a continuation of Description. Without either, the status file would not
    // parse as intended.
    return "Package: " + package.name +
           "\nStatus: install ok installed\nPriority: " + package.priority +
           "\nSection: " + package.section +
           "\nInstalled-Size: " + std::to_string(InstalledKiB(package)) +
           "\nMaintainer: Benchmark Maintainers <bench@localhost>\nArchitecture: amd64\nVersion: " +
           package.version + "\nDescription: generated package " + package.name +
           "\n one of the packages of a generated database\n\n";
}

// info/NAME.list as dpkg writes it: "/." for the package's root, then every entry with a
// leading "/", directories included; info/NAME.md5sums: the regular files only.
bool WriteFileLists(const DbPackage &package, const std::string &info)
{
    std::string list = "/.\n";
    std::string md5sums;
    for (std::size_t i = 0; i < package.manifest.GetSize(); ++i) {
        const ManifestEntry &entry = package.manifest.GetEntry(i);
        list += "/" + entry.path + "\n";
        // The first 32 digits of the made-up digest stand in for an MD5 sum, which has that
        // length. They match no real content.
        if (entry.type == EntryType::File)
            md5sums += entry.sha256.substr(0, 32) + "  " + entry.path + "\n";
    }
    return WriteText(info + package.name + ".list", list) &&
           WriteText(info + package.name + ".md5sums", md5sums);
}

bool WriteDpkgDb(const GeneratedDb &db, const std::string &rootPath)
{
    const std::string admin = rootPath + "/" + kDpkgAdminDir;
    std::error_code error;
    for (const char *sub : {"/info", "/updates", "/triggers"})
        std::filesystem::create_directories(admin + sub, error);
    if (error)
        return false;
    // Stanzas are gathered in memory in the order of db.packages, and the status file is written
    // once, after the file lists of every package.
    std::string status;
    for (const DbPackage &package : db.packages) {
        status += StatusStanza(package);
        if (!WriteFileLists(package, admin + "/info/"))
            return false;
    }
    return WriteText(admin + "/status", status) && WriteText(admin + "/available", "");
}

bool WriteRandomFile(Random &random, const std::string &path, unsigned mode)
{
    // Between 1024 and 16383 bytes. Random bytes hardly compress, so the size of the built package
    // stays close to that of its content.
    std::string content(1024 + random.Below(15 * 1024), '\0');
    for (char &byte : content)
        byte = static_cast<char>(random.Next());
    // The mode is set after writing, so the umask does not affect it.
    return WriteText(path, content) && chmod(path.c_str(), mode) == 0;
}

} // namespace

// The shape must ask for at least one package, as the query is taken from the middle one.
GeneratedDb MakeDb(const DbShape &shape)
{
    Random random(shape.seed);
    GeneratedDb db;
    // Drawn for all packages at once, because the scale depends on the total.
    const std::vector<std::size_t> counts = DrawPathCounts(random, shape.packages);
    for (int i = 0; i < shape.packages; ++i) {
        db.packages.push_back(MakePackage(random, i, counts[static_cast<std::size_t>(i)]));
        // A sum over packages: a directory such as usr counts once for each package that lists it.
        db.paths += db.packages.back().manifest.GetSize();
    }
    std::sort(db.packages.begin(), db.packages.end(),
              [](const DbPackage &a, const DbPackage &b) { return a.name < b.name; });
    const DbPackage &middle = db.packages[db.packages.size() / 2];
    std::vector<std::string> files;
    for (std::size_t i = 0; i < middle.manifest.GetSize(); ++i) {
        // Only regular files qualify: their paths contain the package's name and so have one
        // owner, while directories such as usr are shared. The list is never empty, since every
        // package has its two documentation files.
        if (middle.manifest.GetEntry(i).type == EntryType::File)
            files.push_back(middle.manifest.GetEntry(i).path);
    }
    db.queryPath = files[files.size() / 2];
    db.queryOwner = middle.name;
    return db;
}

// If the records fail, the dpkg database is not attempted; what was already written stays.
bool WriteDb(const GeneratedDb &db, const std::string &rootPath)
{
    return WriteRecords(db, rootPath) && WriteDpkgDb(db, rootPath);
}

bool WriteSmallPackageContent(const std::string &dir, const std::string &name)
{
    // A fixed seed, so each call produces the same file contents for a given name.
    Random random(0x9b05688c2b3e6c1f);
    const std::string doc = dir + "/usr/share/doc/" + name;
    const std::string lib = dir + "/" + kLibDir;
    const std::string data = dir + "/usr/share/" + name;
    std::error_code error;
    for (const std::string &sub :
         {dir + "/DEBIAN", dir + "/usr/bin", lib, dir + "/usr/share/man/man1", doc, data})
        std::filesystem::create_directories(sub, error);
    if (error)
        return false;
    const std::string control = "Package: " + name +
                                "\nVersion: 1.0-1\nArchitecture: all\n"
                                "Maintainer: Benchmark Maintainers <bench@localhost>\n"
                                "Description: a small package of 20 entries\n";
    bool ok = WriteText(dir + "/DEBIAN/control", control) &&
              WriteRandomFile(random, dir + "/usr/bin/" + name, 0755) &&
              WriteRandomFile(random, lib + "/libqrixbenchsmall.so.1.0.0", 0644) &&
              WriteRandomFile(random, dir + "/usr/share/man/man1/" + name + ".1.gz", 0644) &&
              WriteRandomFile(random, doc + "/copyright", 0644) &&
              WriteRandomFile(random, doc + "/changelog.Debian.gz", 0644);
    // Five files above, these 14 and the link below make the 20 entries named in the description;
    // directories and DEBIAN/control are not counted.
    for (int i = 0; ok && i < 14; ++i)
        ok = WriteRandomFile(random, data + "/data-" + std::to_string(i), 0644);
    // Fails if the link already exists, so the directory must not hold the result of an earlier
    // call.
    std::filesystem::create_symlink("libqrixbenchsmall.so.1.0.0", lib + "/libqrixbenchsmall.so.1",
                                    error);
    return ok && !error;
}

bool QueryOwner(const std::string &rootPath, const std::string &path, const std::string &owner)
{
    RootDir root;
    PackageDb db;
    std::vector<std::string> owners;
    // The match is exact: no owner, another owner or a second one gives false, just as a failure
    // to open or query does.
    return root.Open(rootPath) && db.Open(root, kRecordsDir) && db.GetOwners(path, owners) &&
           owners == std::vector<std::string>{owner};
}

bool InstallSmallPackage(const std::string &rootPath, const std::string &deb, InstallWay way)
{
    RootDir root;
    PackageDb db;
    PackageArchive archive;
    if (!root.Open(rootPath) || !db.Open(root, kRecordsDir) || !archive.Open(deb))
        return false;
    // Declared after the root, the database and the archive, so it is destroyed before them.
    InstallTransaction transaction(root);
    // AddArchive is not given the database, so that way installs the files without a package
    // record.
    const bool staged = way == InstallWay::InstallPackage
                            ? transaction.InstallPackage(db, archive)
                            : transaction.AddArchive(archive, "", true, Manifest());
    // Commit runs only when staging succeeded, and its own failure is returned too.
    return staged && transaction.Commit(Durability::Sync);
}

} // namespace qrixbench
