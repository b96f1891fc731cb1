// A generated database of installed packages for the package database benchmarks, written twice
// into one root: as the library's records (var/lib/qrix/packages/NAME.json) and as the same
// packages in dpkg's database (var/lib/dpkg: status, info/NAME.list, info/NAME.md5sums). The
// same packages from the same seed everywhere (an own generator); the files themselves are not
// written, since the queries read only the databases.
#ifndef QRIX_BENCH_DB_SHAPE_H
#define QRIX_BENCH_DB_SHAPE_H

#include <qrix/pkgutils/manifest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qrixbench {

/// Where the library's records go below the root, and dpkg's database.
inline constexpr const char *kRecordsDir = "var/lib/qrix/packages";
inline constexpr const char *kDpkgAdminDir = "var/lib/dpkg";

/// How many packages are installed, and the seed everything is drawn from. Paths per package
/// (directories included) follow a log-normal spread around a mean of 150: many packages of a
/// few tens of paths, a few of thousands.
struct DbShape {
    const char *name; // "db2000": the settings and benchmark names
    int packages;
    std::uint64_t seed;
};

inline constexpr DbShape kDbShapes[] = {
    {"db100", 100, 0x6a09e667f3bcc908},
    {"db500", 500, 0xbb67ae8584caa73b},
    {"db2000", 2000, 0x3c6ef372fe94f82b},
};

/// One installed package: its control fields and what it put below the root, in path order;
/// directories shared with other packages (usr/share/doc, usr/lib/x86_64-linux-gnu, ...) are
/// listed by each of them, every file and link by one package only.
struct DbPackage {
    std::string name;
    std::string version;
    std::string section;
    std::string priority;
    QRIX::PkgUtils::Manifest manifest;
};

struct GeneratedDb {
    std::vector<DbPackage> packages; // sorted by name
    std::size_t paths = 0;           // entries of all manifests
    /// A file of the package in the middle of the name order, in manifest form: the query.
    std::string queryPath;
    std::string queryOwner;
};

/// The packages of `shape`.
GeneratedDb MakeDb(const DbShape &shape);

/// Writes `db` below the existing directory `rootPath`: the records into kRecordsDir (made, with
/// its lock, by PackageDb::Open; jsoncpp's writer with emitUTF8, as manifests are written) and
/// dpkg's database into kDpkgAdminDir (status, available, info/, updates/, triggers/). False on the
/// first failure.
bool WriteDb(const GeneratedDb &db, const std::string &rootPath);

/// The content of a small package (20 files: a program, a library and its link, manual pages,
/// documentation and data) below `dir`, with its DEBIAN/control naming `name`, ready for
/// "dpkg-deb --build". False on the first failure.
bool WriteSmallPackageContent(const std::string &dir, const std::string &name);

/// How the small package goes in: the library's package install (its record written in the same
/// transaction), or its archive alone, no record (the stand-in while the package install is
/// missing).
enum class InstallWay { InstallPackage, AddArchive };

/// One query as a caller makes it: RootDir::Open of `rootPath`, PackageDb::Open of kRecordsDir,
/// GetOwners(`path`). True when the owners are exactly `owner`.
bool QueryOwner(const std::string &rootPath, const std::string &path, const std::string &owner);

/// One install of the package file `deb` into `rootPath` as a caller makes it, durable: RootDir,
/// PackageDb and PackageArchive opened, the package added the `way` given, Commit with Sync.
/// True when committed.
bool InstallSmallPackage(const std::string &rootPath, const std::string &deb, InstallWay way);

} // namespace qrixbench

#endif // QRIX_BENCH_DB_SHAPE_H
