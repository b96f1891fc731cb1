/// \file
/// The entries that one package put below a root, as a transaction staged them and as the package
/// manager stores them (JSON) for the next upgrade, removal or check against the disk.
#ifndef QRIX_PKGUTILS_MANIFEST_H
#define QRIX_PKGUTILS_MANIFEST_H

#include <qrix/pkgutils/export.h>
#include <qrix/pkgutils/root_dir.h>

#include <json/json.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace QRIX::PkgUtils {

/// The kind of an entry below a root.
enum class EntryType { File, Symlink, Directory };

/// One entry that a package put below a root.
///
/// Manifest::Add takes an entry only when every member fits its type: `sha256` is set for a file
/// only, `target` for a link only, `size` is 0 and `config` false for anything but a file, so that
/// the JSON form, which holds nothing else, gives back the same entry.
/// Thread safety: a plain value, guarded by whoever shares it.
struct ManifestEntry {
    /// Below the root: "usr/bin/jq" (no leading "/", no "." or ".." component, no empty
    /// component, no trailing "/", no NUL byte).
    std::string path;
    /// File, Symlink or Directory.
    EntryType type = EntryType::File;
    /// Owner, group and permission bits (07777 at most).
    FileAttrs attrs;
    /// Modification time, whole seconds since the epoch.
    long long mtime = 0;
    /// File: length in bytes.
    unsigned long long size = 0;
    /// File: SHA-256 of the content, 64 lowercase hex digits.
    std::string sha256;
    /// Symlink: the link text (not empty, no NUL byte).
    std::string target;
    /// File: put there by AddConfigFile.
    bool config = false;
};

/// The entries of one package below a root, kept sorted by path (byte order, so "a-b" < "a.b" <
/// "a/b"), each path at most once. A value: copies are independent. Every call that fails leaves
/// the manifest as it was; std::bad_alloc propagates with the same guarantee.
///
/// JSON form (a stored format: later versions read what this one writes):
/// `{"version": 1, "entries": [ ... ]}`, each entry an object with "path" (string), "type"
/// ("file", "symlink" or "directory"), "uid", "gid", "mode", "mtime" (integers), for a file also
/// "size" (integer) and "sha256" (string), for a link "target" (string), and "config": true for
/// a configuration file (omitted when false). Paths and targets are bytes, not necessarily UTF-8:
/// write the JSON with the writer setting `emitUTF8` so that they reach the text unchanged (the
/// default writer replaces bytes that are not UTF-8).
/// Thread safety: not guarded; a manifest that no thread changes may be read from several at
/// once.
class QRIX_PKGUTILS_API Manifest {
public:
    /// An empty manifest.
    Manifest();
    /// A manifest with a copy of the entries of `other`.
    Manifest(const Manifest &other);
    /// Replaces the entries with a copy of those of `other`; returns *this.
    Manifest &operator=(const Manifest &other);
    ~Manifest();

    /// Adds a copy of `entry` at its place in path order. Returns true when added. Sets
    /// QXC_ERR_INVALID_ARG (0x0D00) for an unusable path, a mode above 07777, a file whose
    /// `sha256` is not 64 lowercase hex digits, a link whose target is empty or holds a NUL byte,
    /// or a member that does not fit the type (see ManifestEntry); QXC_ERR_EXISTS (0x0800) when
    /// the path is listed already.
    bool Add(const ManifestEntry &entry);

    /// The number of entries.
    size_t GetSize() const;

    /// The entry at `index` in path order; `index` must be below GetSize().
    const ManifestEntry &GetEntry(size_t index) const;

    /// The entry of `path` (compared byte for byte, as stored); null when absent.
    const ManifestEntry *Find(const std::string &path) const;

    /// A new JSON object in the form above, its entries in path order.
    Json::Value ToJson() const;

    /// Replaces every entry with those of `json`, in the form above (entries in any order).
    /// Returns true when replaced. Sets QXC_ERR_INVALID_ARG (0x0D00), changing nothing, when
    /// `json` is not of that form: another version, a missing member, a member of another JSON
    /// type or one that the entry's type does not have, an integer out of its range (a negative
    /// or fractional number, uid or gid above 4294967295, mode above 07777, mtime outside
    /// long long), an unknown type, an unusable path or target, a malformed hash, a path given
    /// twice.
    bool FromJson(const Json::Value &json);

    /// FromJson above, and on a refusal (QXC_ERR_INVALID_ARG (0x0D00), nothing changed) sets
    /// `reason` to one line naming the member at fault and what is wrong with it, such as
    /// "entries[3].sha256: not 64 lowercase hex digits" (entries counted from 0 in the order
    /// given). Returns true when replaced; `reason` is then left as it was.
    bool FromJson(const Json::Value &json, std::string &reason);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

/// Compares each entry of `manifest` with what is below `root` now: its type, owner and group,
/// permission bits (not for a link), a file's size and SHA-256, a link's target; not the time.
/// Appends the path of each entry that differs or is missing to `changed`, in manifest order (a
/// path that leads to nothing, through a non-directory or a loop of links on the way, is missing;
/// a file replaced while it is opened counts as changed). Paths are resolved inside the root as
/// RootDir resolves them (links on the way followed, the last component never; an entry that only
/// an unsafe transition reaches counts as changed). Returns true
/// when every entry could be examined; otherwise false with QXC_ERR_STAT (0x2700), the entry that
/// could not be (a read error, a name too long) not listed and every other one still compared;
/// false with QXC_ERR_INVALID_ARG (0x0D00) and nothing appended when `root` is not open.
QRIX_PKGUTILS_API bool VerifyManifest(const RootDir &root, const Manifest &manifest,
                                      std::vector<std::string> &changed);

} // namespace QRIX::PkgUtils

#endif // QRIX_PKGUTILS_MANIFEST_H
