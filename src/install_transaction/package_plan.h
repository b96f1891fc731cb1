// The packages that a transaction installs and removes: the database they belong to, and each
// package's record as Commit is to leave it. One part of InstallTransaction::Private, owning its
// data.
#ifndef QRIX_PKGUTILS_INSTALL_TRANSACTION_PACKAGE_PLAN_H
#define QRIX_PKGUTILS_INSTALL_TRANSACTION_PACKAGE_PLAN_H

#include <qrix/pkgutils/package_db.h>

#include "package_db.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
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
    /// Per package named, in call order: its final record, none where it goes (appended by Add).
    std::vector<std::pair<std::string, std::optional<PackageRecord>>> packages;
    /// Per package of `packages`: the file staged with its record, none where none is.
    std::vector<std::optional<RecordFileId>> files;
    /// The entries of those packages reached through a link, under both names.
    std::vector<AliasedEntry> aliased;
    /// Commit's next state of the database, made before anything changes.
    PackageDbState prepared;

    bool IsEmpty() const noexcept { return packages.empty(); }
    /// True when a package call of this transaction named `name`.
    bool Names(const std::string &name) const noexcept { return named_.count(name) != 0; }

    /// Records the package `name` with its final `record` and the file staged with it; may
    /// throw std::bad_alloc.
    void Add(const std::string &name, std::optional<PackageRecord> &&record,
             const std::optional<RecordFileId> &file)
    {
        const std::size_t index = packages.size();
        packages.emplace_back(name, std::move(record));
        files.push_back(file);
        named_.emplace(name, index);
        if (const std::optional<PackageRecord> &added = packages.back().second) {
            for (std::size_t e = 0; e < added->manifest.GetSize(); ++e)
                listers_[added->manifest.GetEntry(e).path].push_back(index);
        }
    }

    /// The indexes in `packages` of those whose final records list `path`; null for none. One
    /// lookup, whatever the number of packages: a transaction may hold a whole system's.
    const std::vector<std::size_t> *ListersOf(const std::string &path) const
    {
        const auto found = listers_.find(path);
        return found == listers_.end() ? nullptr : &found->second;
    }

private:
    std::unordered_map<std::string, std::size_t> named_;
    std::unordered_map<std::string, std::vector<std::size_t>> listers_;
};

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_INSTALL_TRANSACTION_PACKAGE_PLAN_H
