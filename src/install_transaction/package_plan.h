// The packages that a transaction installs and removes: the database they belong to, and each
// package's record as Commit is to leave it. One part of InstallTransaction::Private, owning its
// data.
#ifndef QRIX_PKGUTILS_INSTALL_TRANSACTION_PACKAGE_PLAN_H
#define QRIX_PKGUTILS_INSTALL_TRANSACTION_PACKAGE_PLAN_H

#include <qrix/pkgutils/package_db.h>

#include "package_db.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace QRIX::PkgUtils::detail {

/// An entry that a package of the transaction installs through a link on its way: its path as
/// listed, and as reached through no link ("bin/x", "usr/bin/x"), judged under both at Commit.
struct AliasedEntry {
    std::string path;
    std::string alias;
    bool isDir = false;
};

/// Set by the first InstallPackage or RemovePackage; every later one, and Commit, must see the
/// same open database (`token` tells one Open from the next).
/// Thread safety: none; the transaction's calls are serialised by its caller.
struct PackagePlan {
    PackageDb *db = nullptr;
    std::uint64_t token = 0;
    /// Per package named, in call order: its final record, none where it goes.
    std::vector<std::pair<std::string, std::optional<PackageRecord>>> packages;
    /// Per package of `packages`: the file staged with its record, none where none is.
    std::vector<std::optional<RecordFileId>> files;
    /// The entries of those packages reached through a link, under both names.
    std::vector<AliasedEntry> aliased;
    /// Commit's next state of the database, made before anything changes.
    PackageDbState prepared;

    bool IsEmpty() const noexcept { return packages.empty(); }
    /// True when a package call of this transaction named `name`.
    bool Names(const std::string &name) const noexcept
    {
        for (const auto &planned : packages) {
            if (planned.first == name)
                return true;
        }
        return false;
    }
};

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_INSTALL_TRANSACTION_PACKAGE_PLAN_H
