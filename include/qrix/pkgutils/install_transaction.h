// A set of changes below one RootDir (files, links, removals, directories) that become visible
// together at Commit, atomically per entry, durably on request, and rolled back on failure.
#ifndef QRIX_PKGUTILS_INSTALL_TRANSACTION_H
#define QRIX_PKGUTILS_INSTALL_TRANSACTION_H

#include <qrix/pkgutils/export.h>
#include <qrix/pkgutils/root_dir.h>

#include <memory>
#include <string>

namespace QRIX::PkgUtils {

/// How Commit treats the disk: Sync makes every staged entry's data durable before the first
/// destination is replaced and the changed directories durable before Commit returns; NoSync
/// skips both (still atomic against a crash of the process, not against a power loss).
enum class Durability { Sync, NoSync };

/// A set of changes below one RootDir that become visible together at Commit.
class QRIX_PKGUTILS_API InstallTransaction {
public:
    explicit InstallTransaction(const RootDir &root);
    /// Abort() unless committed.
    ~InstallTransaction();
    InstallTransaction(const InstallTransaction &) = delete;
    InstallTransaction &operator=(const InstallTransaction &) = delete;

    bool AddDirs(const std::string &relDir, const FileAttrs &attrs);
    bool AddFile(const std::string &src, const std::string &relDst, const FileAttrs &attrs,
                 bool overwrite);
    bool AddSymlink(const std::string &target, const std::string &relLink, bool overwrite);
    bool AddRemoval(const std::string &relPath);
    bool Commit(Durability durability = Durability::Sync);
    void Abort();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace QRIX::PkgUtils

#endif // QRIX_PKGUTILS_INSTALL_TRANSACTION_H

/// \file
/// A set of changes below one RootDir that become visible together at Commit.
