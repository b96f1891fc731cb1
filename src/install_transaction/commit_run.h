// What finishing a transaction keeps while it runs: the order in which Commit applies the
// entries, the entry it was at when it failed, and the buffer that ParentCache resolves paths
// in. One part of InstallTransaction::Private, owning its data; made ready before the first
// rename, so that Commit and its rollback allocate nothing.
#ifndef QRIX_PKGUTILS_INSTALL_TRANSACTION_COMMIT_RUN_H
#define QRIX_PKGUTILS_INSTALL_TRANSACTION_COMMIT_RUN_H

#include "staged.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace QRIX::PkgUtils::detail {

/// Thread safety: none; the transaction's calls are serialised by its caller.
class CommitRun {
public:
    /// The buffer for ParentCache, grown to hold a path of `length` bytes; may throw
    /// std::bad_alloc.
    void FitPath(std::size_t length)
    {
        pathBuffer_.resize(std::max(pathBuffer_.size(), length + 2));
    }
    std::vector<char> &PathBuffer() noexcept { return pathBuffer_; }

    /// The order: Plan(count) forgets the last one and makes room for `count` entries (may throw
    /// std::bad_alloc); `Then` appends an entry's index to it without allocating.
    void Plan(std::size_t count)
    {
        order_.clear();
        order_.reserve(count);
    }
    void Then(std::size_t index) noexcept { order_.push_back(index); }
    const std::vector<std::size_t> &Order() const noexcept { return order_; }

    /// The entry that the step under way is at (kNoEntry for none): Failed() names it once the
    /// step failed.
    void At(std::size_t index) noexcept { failedEntry_ = index; }
    std::size_t Failed() const noexcept { return failedEntry_; }

private:
    std::vector<char> pathBuffer_;
    std::vector<std::size_t> order_;
    std::size_t failedEntry_ = kNoEntry;
};

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_INSTALL_TRANSACTION_COMMIT_RUN_H
