// The staging of one AddTree call, shared by tree.cpp (the entries of directories that exist at
// the destination) and tree_new.cpp (directories made whole under a staging name); AddArchive
// (archive.cpp) stages its entries one at a time through the same steps.
#ifndef QRIX_PKGUTILS_INSTALL_TRANSACTION_TREE_STAGING_H
#define QRIX_PKGUTILS_INSTALL_TRANSACTION_TREE_STAGING_H

#include "private.h"

#include <map>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace QRIX::PkgUtils {

namespace detail {

// One entry of a directory as getdents gives it: the name and the type it reports (DT_UNKNOWN
// where the filesystem does not say).
struct DirItem {
    std::string name;
    unsigned char type;
};

// One entry of a source tree, opened or read as its type needs: a file open for reading, a
// directory open for listing, a link's text. `status` is of that very entry.
struct SourceItem {
    EntryType type = EntryType::File;
    struct stat status = {};
    UniqueFd fd;
    std::string target;
};

// `dir` and `name` joined by "/" ("" for `dir` is the top).
std::string JoinPath(const std::string &dir, const std::string &name);
// Links in place get the source link's owner and times.
bool CopyLinkAttrs(int dirFd, const char *name, const struct stat &source);
// A new hard link `name` in `dirFd` to the file held by `fd`.
bool LinkHeldFile(int fd, int dirFd, const char *name);

} // namespace detail

using detail::CopyLinkAttrs;
using detail::DirItem;
using detail::JoinPath;
using detail::LinkHeldFile;
using detail::SourceItem;

// One AddTree call. A directory that exists at the destination has its entries staged one by one
// beside their destinations (and its attributes and time changed at Commit); a directory that does
// not is made under a staging name with mode 0, filled with its entries under their final names,
// and put in place by one rename at Commit. A failure takes back everything the call staged.
class __attribute__((visibility("hidden"))) InstallTransaction::Private::TreeStaging {
public:
    // The entry of a failure, in manifest form, is named in `failedPath` by the deepest level
    // that sees it; "" stays there when the walk fails before any entry.
    TreeStaging(Private &transaction, bool overwrite, std::string &failedPath)
        : t_(transaction), overwrite_(overwrite), firstStaged_(transaction.staging.MarkNow()),
          firstListed_(transaction.list.Size()), firstBytes_(transaction.list.FileBytes()),
          failedPath_(failedPath)
    {
    }
    ~TreeStaging()
    {
        if (!kept_)
            Discard();
    }
    TreeStaging(const TreeStaging &) = delete;
    TreeStaging &operator=(const TreeStaging &) = delete;

    void Keep() { kept_ = true; }
    void Discard() noexcept;

    // The entries of `srcDir` into the existing directory `dstDir` (`rel` as written from the
    // root, `path` in manifest form).
    bool StageDirectory(int srcDir, int dstDir, const std::string &rel, const std::string &path,
                        int depth);

    // The steps of one entry, for AddArchive's stream (`source`: the entry as the archive gives
    // it). The existing `existing` where the source has a directory: entered (`child` open, its
    // time and attributes noted for Commit, listed), or left closed when a new directory is to
    // replace it (with overwrite; 0x0800 without). A `child` open on the call is the directory
    // just made as `name`, of status `existing`, and is kept. `entered`, when not null, receives
    // the status of `child` once it is open.
    bool EnterExistingDir(const struct stat &source, int dstDir, const struct stat &existing,
                          const std::string &name, const std::string &rel, const std::string &path,
                          UniqueFd &child, struct stat *entered = nullptr);
    // A new directory for `rel` made under a staging name in `dstDir` (the Tree entry, last of
    // the transaction's), open as `staged`.
    bool MakeTreeDir(const struct stat &source, int dstDir, bool replacing, const std::string &rel,
                     const std::string &path, UniqueFd &staged);
    // A directory `name` made inside a staged one with its final attributes, open as `dir`.
    bool MakeDirInside(const struct stat &source, int dstDir, const std::string &name,
                       const std::string &path, UniqueFd &dir);
    bool StageLeaf(SourceItem &source, int dstDir, const struct stat *existing,
                   const std::string &name, const std::string &rel, const std::string &path,
                   const DirTraits &traits);
    bool CreateInside(SourceItem &source, int dstDir, const std::string &name,
                      const std::string &path, int depth, const DirTraits &traits);
    // The file held by `fd` (listed as `listing`, staged as `entry`, kNoEntry inside a staged
    // directory) is what a later source entry of the inode key of `status` links to.
    void AddLeader(const struct stat &status, UniqueFd fd, const ManifestEntry &listing,
                   std::size_t entry);
    bool HasLeader(const struct stat &status) { return FindLeader(status) != nullptr; }
    // What this call has listed so far, to the progress reports.
    void ReportListed() noexcept
    {
        t_.progress.Reach(t_.list.Size() - firstListed_, t_.list.FileBytes() - firstBytes_);
    }

private:
    static constexpr int kMaxDepth = 256;

    struct Leader { // the first staged link of a source inode with several links
        UniqueFd fd;
        ManifestEntry listing;
        std::size_t entry; // kNoEntry inside a staged directory
    };
    using InodeKey = std::pair<dev_t, ino_t>;

    bool OpenItem(int srcDir, const DirItem &item, SourceItem &source);
    bool StageDirItem(SourceItem &source, int dstDir, const struct stat *existing,
                      const std::string &name, const std::string &rel, const std::string &path,
                      int depth);
    bool StageNewTree(SourceItem &source, int dstDir, bool replacing, const std::string &rel,
                      const std::string &path, int depth);
    bool StageInside(int srcDir, int dstDir, const std::string &path, int depth);
    bool CreateFileInside(SourceItem &source, int dstDir, const std::string &name,
                          ManifestEntry &listing, const DirTraits &traits);
    bool ListLevel(int srcDir, int dstDir, const std::string &path, int depth,
                   std::vector<DirItem> &items, DirTraits &traits);
    // Calls `stage(item, source, childPath, traits)` for each entry of the source directory
    // `srcDir` (at `depth`, `path` in manifest form), opened as its type needs, until one fails;
    // the failure's entry is noted unless a deeper level noted its own.
    template <typename Stage>
    bool ForEachItem(int srcDir, int dstDir, const std::string &path, int depth, Stage stage)
    {
        std::vector<DirItem> items;
        DirTraits traits;
        if (!ListLevel(srcDir, dstDir, path, depth, items, traits))
            return false;
        for (const DirItem &item : items) {
            const std::string childPath = JoinPath(path, item.name);
            SourceItem source;
            if (!OpenItem(srcDir, item, source) || !stage(item, source, childPath, traits))
                return failedPath_.empty() ? FailAt(childPath) : false;
            ReportListed();
        }
        return true;
    }
    // As Private::FailAt, for the entry of the walk's failure.
    bool FailAt(const std::string &path, const detail::Failure &failure);
    bool FailAt(const std::string &path);
    bool TraitsOfDir(int dirFd, DirTraits &traits) const;
    void RemoveSharedEntry(const detail::SharedEntry &shared) noexcept;
    Leader *FindLeader(const struct stat &status);

    Private &t_;
    const bool overwrite_;
    const detail::Staged::Mark firstStaged_;
    const std::size_t firstListed_;
    const unsigned long long firstBytes_;
    bool kept_ = false;
    std::map<InodeKey, Leader> leaders_;
    std::string &failedPath_;
};

} // namespace QRIX::PkgUtils

#endif // QRIX_PKGUTILS_INSTALL_TRANSACTION_TREE_STAGING_H
