// What the Add calls of a transaction list, in call order, and the manifest made from it; with
// the outcome of each AddConfigFile. One part of InstallTransaction::Private, owning its data.
#ifndef QRIX_PKGUTILS_INSTALL_TRANSACTION_LISTING_H
#define QRIX_PKGUTILS_INSTALL_TRANSACTION_LISTING_H

#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/manifest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace QRIX::PkgUtils::detail {

/// A later listing of a path wins, and a removal takes its path off; the manifest is made from
/// the listings when asked for, and kept until the next one.
/// Thread safety: none; the transaction's calls are serialised by its caller.
class Listing {
public:
    /// Room for one more listing (grown geometrically), made before anything is staged, so that
    /// recording it cannot fail. May throw std::bad_alloc.
    void Reserve()
    {
        if (listed_.size() == listed_.capacity())
            listed_.reserve(std::max<std::size_t>(16, 2 * listed_.capacity()));
    }
    void Add(ManifestEntry &&entry);
    /// Takes `path` off the manifest (AddRemoval).
    void Remove(const std::string &path);
    bool IsEmpty() const noexcept { return listed_.empty(); }
    /// How many listings there are; TruncateTo forgets those after the first `count` (the
    /// listings of an Add call that failed).
    std::size_t Size() const noexcept { return listed_.size(); }
    /// The sizes of the files listed, added up (for the progress reports).
    unsigned long long FileBytes() const noexcept { return fileBytes_; }
    void TruncateTo(std::size_t count) noexcept;
    /// The manifest: sorted by path, the last listing of each path kept.
    const Manifest &MakeManifest() const;
    /// A manifest of the listings from the `first` on alone (those of one Add call), made as
    /// MakeManifest makes its own. May throw std::bad_alloc.
    Manifest ManifestFrom(std::size_t first) const;

    /// Room for one more outcome; may throw std::bad_alloc.
    void ReserveOutcome()
    {
        if (configOutcomes_.size() == configOutcomes_.capacity())
            configOutcomes_.reserve(std::max<std::size_t>(16, 2 * configOutcomes_.capacity()));
    }
    /// Records the outcome of AddConfigFile for the manifest path `path`; the last one counts.
    void AddOutcome(const std::string &path, ConfigOutcome outcome);
    /// How many outcomes there are; TruncateOutcomesTo forgets those after the first `count`.
    std::size_t OutcomeCount() const noexcept { return configOutcomes_.size(); }
    void TruncateOutcomesTo(std::size_t count) noexcept
    {
        configOutcomes_.erase(configOutcomes_.begin() + static_cast<std::ptrdiff_t>(count),
                              configOutcomes_.end());
    }
    /// The last outcome recorded for `path`: true with `outcome`, false when there is none.
    bool FindOutcome(const std::string &path, ConfigOutcome &outcome) const noexcept;

private:
    struct Listed {
        ManifestEntry entry;
        bool removed;
    };
    std::vector<Listed> listed_; // in call order
    unsigned long long fileBytes_ = 0;
    mutable Manifest manifest_;
    mutable std::size_t manifestListed_ = 0; // how much of `listed_` the manifest holds
    std::vector<std::pair<std::string, ConfigOutcome>> configOutcomes_; // by manifest path
};

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_INSTALL_TRANSACTION_LISTING_H
