/// \file
/// A binary package file (.deb) opened for reading: its control member read and checked at Open,
/// its data member left for the one transaction call that installs it as a stream.
#ifndef QRIX_PKGUTILS_PACKAGE_ARCHIVE_H
#define QRIX_PKGUTILS_PACKAGE_ARCHIVE_H

#include <qrix/pkgutils/export.h>

#include <memory>
#include <string>
#include <vector>

namespace QRIX::PkgUtils {

namespace detail {
struct PackageArchiveAccess;
}

/// A Debian binary package file: an ar archive whose first member is `debian-binary` ("2.0" and a
/// newline; a later minor version is accepted), then `control.tar` and `data.tar`, each plain or
/// compressed with gzip (".gz"), xz (".xz"), zstd (".zst") or bzip2 (".bz2"), as the package
/// builder writes them; members whose names begin with "_" between them are skipped. The archive
/// is read in-process, never by a child program. Open reads the whole control member (`control`,
/// `conffiles`, `md5sums`; other control files are passed over); the data member is read once,
/// as a stream, by InstallTransaction::AddArchive or InstallPackage, and never unpacked to a
/// temporary tree. The file stays open until the object is destroyed or opened again.
/// Thread safety: not guarded; one thread at a time.
class QRIX_PKGUTILS_API PackageArchive {
public:
    /// Not open.
    PackageArchive();
    ~PackageArchive();
    PackageArchive(const PackageArchive &) = delete;
    PackageArchive &operator=(const PackageArchive &) = delete;

    /// Opens the package file at `path` (absolute) and reads its control member. Fails with
    /// QXC_ERR_INVALID_ARG (0x0D00) for an empty or relative path or one holding a NUL byte,
    /// QXC_ERR_NOT_FOUND (0x0700) when nothing is there, QXC_ERR_BAD_PATH (0xBE00) for anything
    /// but a regular file (a FIFO is never waited on), QXC_ERR_DENIED (0x1300) when it may not be
    /// read, and QXC_ERR_CORRUPT (0x6000) for anything else: another format, members missing or
    /// out of order, a truncated or damaged member, a control file without `Package` or
    /// `Version`, a malformed `conffiles` or `md5sums`. A failed Open leaves the object not open.
    bool Open(const std::string &path);
    /// True after a successful Open.
    bool IsOpen() const;
    /// The value of the control file's field `name`, compared ignoring case, as written: leading
    /// and trailing blanks of the first line dropped, continuation lines (of a folded field)
    /// joined to it by newlines as they stand. "" when absent or not open.
    std::string GetField(const std::string &name) const;
    /// The configuration files that `conffiles` names, in manifest form ("etc/app.conf"), in the
    /// file's order; empty when there is none or the archive is not open.
    const std::vector<std::string> &GetConffiles() const;

private:
    friend struct detail::PackageArchiveAccess; // the transaction reads the data member
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace QRIX::PkgUtils

#endif // QRIX_PKGUTILS_PACKAGE_ARCHIVE_H
