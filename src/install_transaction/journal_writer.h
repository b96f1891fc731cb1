// The journal as a transaction writes it (journal.h describes its records and their order): the
// file, its directory and name, and the staging names whose Stage records are in it already. One
// part of InstallTransaction::Private, owning its data.
#ifndef QRIX_PKGUTILS_INSTALL_TRANSACTION_JOURNAL_WRITER_H
#define QRIX_PKGUTILS_INSTALL_TRANSACTION_JOURNAL_WRITER_H

#include "in_root.h"
#include "journal.h"
#include "random_name.h"
#include "unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace QRIX::PkgUtils::detail {

// The Stage records of the staging names reserved at once in one directory: the first batch
// there, and the most that consecutive entries of that directory grow it to.
constexpr std::size_t kFirstNameBatch = 4;
constexpr std::size_t kMaxNameBatch = 64;

/// The journal from SetJournal on; closed (IsOpen false) without one, and once removed. Every
/// call reports its failure (QRIX_FAIL_SYS).
/// Thread safety: none; the transaction's calls are serialised by its caller.
class JournalWriter {
public:
    bool IsOpen() const noexcept { return static_cast<bool>(fd_); }
    /// Takes over the journal's file `fd` (as `status` shows it), named `name` in `dir`.
    void Adopt(UniqueFd fd, UniqueFd dir, std::string name, const struct stat &status) noexcept;
    int DirFd() const noexcept { return dir_.Get(); }
    /// The journal's name in its directory.
    const std::string &Name() const noexcept { return name_; }

    /// Appends `bytes` (encoded records) in as few write calls as the file takes; false with
    /// QXC_ERR_IO.
    bool Write(const std::string &bytes);
    /// Appends one record.
    bool Append(const JournalRecord &record);
    /// The next staging name for the entry of `kind` at `relPath` (named `name` there), whose
    /// Stage record is in the file already, into `spare`: the next one reserved for its
    /// directory, else the first of a new batch drawn from `names`.
    bool TakeName(Kind kind, const std::string &relPath, const std::string &name, RandomPool &names,
                  std::string &spare);
    /// Names a directory about to be made, and again once made with its inode (true without a
    /// journal).
    bool MadeDirRecord(const MadeDir &made);
    /// A Commit or Placed record, with `durable` made durable by fdatasync (true without a
    /// journal).
    bool Mark(JournalType type, bool durable);
    /// Removes the file once the transaction has ended, while it is the file made, and closes.
    void Remove() noexcept;

private:
    bool StageNames(Kind kind, const std::string &relPath, const std::string &name,
                    std::string_view dir, RandomPool &names);

    UniqueFd fd_; // appended to
    UniqueFd dir_;
    std::string name_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    // Staging names whose Stage records are in the file already, for the entries of one
    // directory (the directory part of their paths as written), taken in turn.
    struct Reserved {
        std::string dir;
        std::uint64_t suffixes[kMaxNameBatch] = {};
        std::size_t next = 0;
        std::size_t count = 0;
        std::size_t batch = 0; // the size of the last batch reserved for `dir`
    } ahead_;
};

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_INSTALL_TRANSACTION_JOURNAL_WRITER_H
