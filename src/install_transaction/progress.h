// The progress reports of a transaction: the caller's callback, called by the Add calls that
// stage many entries and by Commit as their counts pass a step, and once at the end of each. One
// part of InstallTransaction::Private, owning its data; the calls tick it with what they have done.
#ifndef QRIX_PKGUTILS_INSTALL_TRANSACTION_PROGRESS_H
#define QRIX_PKGUTILS_INSTALL_TRANSACTION_PROGRESS_H

#include <qrix/pkgutils/install_transaction.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace QRIX::PkgUtils::detail {

/// Reports after each kEntryStep entries or kByteStep bytes since the last report, whichever comes
/// first, so at most entries / kEntryStep + bytes / kByteStep + 1 times a call (the last report
/// included). Calls nothing without a callback; allocates nothing but in PlanCommit.
/// Thread safety: none; the transaction's calls are serialised by its caller.
class ProgressMeter {
public:
    static constexpr unsigned long long kEntryStep = 64;
    static constexpr unsigned long long kByteStep = 4ULL << 20;

    void Set(ProgressCallback callback, void *context) noexcept
    {
        callback_ = callback;
        context_ = context;
    }
    bool IsSet() const noexcept { return callback_ != nullptr; }
    /// True while the callback runs: every call on the transaction is refused then.
    bool InCallback() const noexcept { return inCallback_; }

    /// Starts the reports of one call, with its totals where they are known (0 else).
    void Start(Progress::Phase phase, unsigned long long totalEntries = 0,
               unsigned long long totalBytes = 0) noexcept;
    /// What the call has done so far (counts that go down are taken as the last ones): a report
    /// when a step has passed since the last one.
    void Reach(unsigned long long entries, unsigned long long bytes) noexcept;
    /// The last report of the call, with the totals: the counts done where none were known.
    void Finish() noexcept;

    /// Commit's plan: for each entry in Commit's order, the entries and bytes done once it is in
    /// place, and the totals. May throw std::bad_alloc; made only with a callback.
    void PlanCommit(std::vector<std::pair<unsigned long long, unsigned long long>> done,
                    unsigned long long totalEntries, unsigned long long totalBytes) noexcept;
    /// The next entry of Commit's order is in place (or left alone): reached as planned.
    void Advance() noexcept;

private:
    void Report() noexcept;

    ProgressCallback callback_ = nullptr;
    void *context_ = nullptr;
    bool inCallback_ = false;
    Progress now_;
    Progress reported_;
    std::vector<std::pair<unsigned long long, unsigned long long>> plan_;
    std::size_t planned_ = 0;
};

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_INSTALL_TRANSACTION_PROGRESS_H
