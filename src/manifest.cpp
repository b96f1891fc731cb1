// Manifest: the entries of a package below a root, kept sorted by path, its strict JSON form, and
// VerifyManifest, which compares them with the disk through descriptors inside the root.
#include <qrix/pkgutils/manifest.h>

#include "error_report.h"
#include "in_root.h"
#include "inode_guard.h"
#include "read_at.h"
#include "root_dir_private.h"
#include "sha256.h"
#include "string_check.h"
#include "unique_fd.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <utility>

namespace QRIX::PkgUtils {

namespace {

using detail::Identity;
using detail::kPermissionBits;

constexpr int kJsonVersion = 1;
constexpr unsigned long long kMaxId = std::numeric_limits<std::uint32_t>::max();

struct TypeName {
    EntryType type;
    const char *name;
};
constexpr TypeName kTypeNames[] = {{EntryType::File, "file"},
                                   {EntryType::Symlink, "symlink"},
                                   {EntryType::Directory, "directory"}};

const char *NameOf(EntryType type)
{
    for (const TypeName &entry : kTypeNames) {
        if (entry.type == type)
            return entry.name;
    }
    return "";
}

bool TypeOf(const std::string &name, EntryType &type)
{
    for (const TypeName &entry : kTypeNames) {
        if (name == entry.name) {
            type = entry.type;
            return true;
        }
    }
    return false;
}

// Every member fits the entry's type: what the JSON form does not hold for that type is at its
// default, so that writing and reading back gives the same entry.
bool IsUsableEntry(const ManifestEntry &entry)
{
    if (!detail::IsManifestPath(entry.path) || entry.attrs.mode > kPermissionBits)
        return false;
    switch (entry.type) {
    case EntryType::File:
        return detail::IsSha256Hex(entry.sha256) && entry.target.empty();
    case EntryType::Symlink:
        return !entry.target.empty() && !detail::HoldsNul(entry.target) && entry.sha256.empty() &&
               entry.size == 0 && !entry.config;
    case EntryType::Directory:
        return entry.target.empty() && entry.sha256.empty() && entry.size == 0 && !entry.config;
    }
    return false;
}

// The order of the list, by bytes: "usr", "usr-x", "usr/bin", as '-' sorts before '/'. A
// directory's entries therefore need not follow it directly. ReadEntries must sort the same way.
bool PathLess(const ManifestEntry &entry, const std::string &path)
{
    return entry.path < path;
}

// ---- JSON form ----

bool IsJsonInteger(const Json::Value &value)
{
    // The stored type is asked, not isIntegral(), which in JsonCpp also accepts a real such as
    // 1.0.
    return value.type() == Json::intValue || value.type() == Json::uintValue;
}

// An integer member in [0, max].
bool ReadUnsigned(const Json::Value &value, unsigned long long max, unsigned long long &out)
{
    // The sign is tested first, since JsonCpp does not convert a negative number to unsigned but
    // reports an error.
    if (!IsJsonInteger(value) || (value.type() == Json::intValue && value.asLargestInt() < 0))
        return false;
    const Json::LargestUInt number = value.asLargestUInt();
    if (number > max)
        return false;
    out = number;
    return true;
}

bool ReadId(const Json::Value &value, unsigned int &out)
{
    unsigned long long number = 0;
    // The range is tested before the cast: 4294967296 would otherwise become 0, the id of root.
    if (!ReadUnsigned(value, kMaxId, number))
        return false;
    out = static_cast<unsigned int>(number);
    return true;
}

bool ReadSigned(const Json::Value &value, long long &out)
{
    if (value.type() == Json::intValue) {
        out = value.asLargestInt();
        return true;
    }
    // A value may be held as unsigned though it fits: 9223372036854775807 is accepted in that
    // form, and one more is refused instead of turning negative.
    if (value.type() == Json::uintValue &&
        value.asLargestUInt() <=
            static_cast<Json::LargestUInt>(std::numeric_limits<long long>::max())) {
        out = static_cast<long long>(value.asLargestUInt());
        return true;
    }
    return false;
}

bool ReadString(const Json::Value &value, std::string &out)
{
    // Asked first because asString() would also turn null, numbers and booleans into text.
    if (!value.isString())
        return false;
    out = value.asString();
    return true;
}

// Why an entry or the document is refused: the member at fault and what is wrong with it.
struct Fault {
    std::string member;
    const char *what = "";
};

bool Refuse(Fault &fault, std::string member, const char *what)
{
    fault.member = std::move(member);
    fault.what = what;
    return false;
}

// Reads member `name` of `object` with `read`; a fault names it as missing or as not `what`.
template <typename Read>
bool ReadMember(const Json::Value &object, const char *name, const char *what, Fault &fault,
                Read read)
{
    if (!object.isMember(name))
        return Refuse(fault, name, "missing");
    return read(object[name]) || Refuse(fault, name, what);
}

// A member name from the input, as a reason shows it: a plain name as it is; any other quoted,
// with bytes other than printable ASCII (and the quote and backslash) as \xNN, so that an empty
// or hostile name still reads on one line.
std::string QuotedName(const std::string &name)
{
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
    });
    if (plain)
        return name;
    std::string quoted = "\"";
    detail::AppendPrintable(quoted, name);
    return quoted + '"';
}

const char *TypeLabel(EntryType type)
{
    switch (type) {
    case EntryType::File:
        return "not a member of a file entry";
    case EntryType::Symlink:
        return "not a member of a symlink entry";
    case EntryType::Directory:
        return "not a member of a directory entry";
    }
    return "not a member of an entry";
}

// The members an entry object may have: the common ones, those of its type, and "config".
bool HasOnlyMembersOf(const Json::Value &object, EntryType type, Fault &fault)
{
    for (const std::string &name : object.getMemberNames()) {
        const bool common = name == "path" || name == "type" || name == "uid" || name == "gid" ||
                            name == "mode" || name == "mtime" || name == "config";
        const bool ofFile = type == EntryType::File && (name == "size" || name == "sha256");
        const bool ofLink = type == EntryType::Symlink && name == "target";
        if (!common && !ofFile && !ofLink)
            return Refuse(fault, QuotedName(name), TypeLabel(type));
    }
    return true;
}

constexpr const char *kIdRange = "not an integer from 0 to 4294967295";

bool ReadCommonMembers(const Json::Value &object, ManifestEntry &entry, Fault &fault)
{
    unsigned long long mode = 0;
    const bool read =
        ReadMember(object, "path", "not a string", fault,
                   [&](const Json::Value &value) { return ReadString(value, entry.path); }) &&
        (detail::IsManifestPath(entry.path) ||
         Refuse(fault, "path",
                R"(not of the form "a/b" (no empty, "." or ".." component, )"
                "no NUL byte)")) &&
        ReadMember(object, "uid", kIdRange, fault,
                   [&](const Json::Value &value) { return ReadId(value, entry.attrs.uid); }) &&
        ReadMember(object, "gid", kIdRange, fault,
                   [&](const Json::Value &value) { return ReadId(value, entry.attrs.gid); }) &&
        ReadMember(
            object, "mode", "not an integer from 0 to 4095 (07777)", fault,
            [&](const Json::Value &value) { return ReadUnsigned(value, kPermissionBits, mode); }) &&
        ReadMember(object, "mtime",
                   "not an integer from -9223372036854775808 to 9223372036854775807", fault,
                   [&](const Json::Value &value) { return ReadSigned(value, entry.mtime); });
    entry.attrs.mode = static_cast<unsigned int>(mode);
    if (!read || !object.isMember("config"))
        return read;
    if (!object["config"].isBool())
        return Refuse(fault, "config", "not true or false");
    entry.config = object["config"].asBool();
    return !entry.config || entry.type == EntryType::File ||
           Refuse(fault, "config", "true for a file only");
}

bool ReadFileMembers(const Json::Value &object, ManifestEntry &entry, Fault &fault)
{
    return ReadMember(object, "size", "not an integer from 0 to 18446744073709551615", fault,
                      [&](const Json::Value &value) {
                          return ReadUnsigned(value, std::numeric_limits<unsigned long long>::max(),
                                              entry.size);
                      }) &&
           ReadMember(object, "sha256", "not 64 lowercase hex digits", fault,
                      [&](const Json::Value &value) {
                          return ReadString(value, entry.sha256) &&
                                 detail::IsSha256Hex(entry.sha256);
                      });
}

bool ReadLinkMembers(const Json::Value &object, ManifestEntry &entry, Fault &fault)
{
    if (!ReadMember(object, "target", "not a string", fault,
                    [&](const Json::Value &value) { return ReadString(value, entry.target); }))
        return false;
    if (entry.target.empty())
        return Refuse(fault, "target", "empty");
    return !detail::HoldsNul(entry.target) || Refuse(fault, "target", "holds a NUL byte");
}

// Reads one entry object; a refusal's fault names the member ("" for the object itself).
bool ReadEntry(const Json::Value &object, ManifestEntry &entry, Fault &fault)
{
    if (!object.isObject())
        return Refuse(fault, "", "not an object");
    std::string typeName;
    if (!ReadMember(object, "type", R"(not "file", "symlink" or "directory")", fault,
                    [&](const Json::Value &value) {
                        return ReadString(value, typeName) && TypeOf(typeName, entry.type);
                    }) ||
        !HasOnlyMembersOf(object, entry.type, fault) || !ReadCommonMembers(object, entry, fault))
        return false;
    switch (entry.type) {
    case EntryType::File:
        return ReadFileMembers(object, entry, fault);
    case EntryType::Symlink:
        return ReadLinkMembers(object, entry, fault);
    case EntryType::Directory:
        return true;
    }
    return false;
}

// The form of the document around its entries: an object of "version" 1 and "entries", an array.
bool HasManifestForm(const Json::Value &json, Fault &fault)
{
    if (!json.isObject())
        return Refuse(fault, "manifest", "not an object");
    unsigned long long version = 0;
    if (!ReadMember(json, "version", "not 1", fault, [&](const Json::Value &value) {
            return ReadUnsigned(value, kJsonVersion, version) && version == kJsonVersion;
        }))
        return false;
    if (!ReadMember(json, "entries", "not an array", fault,
                    [](const Json::Value &value) { return value.isArray(); }))
        return false;
    for (const std::string &name : json.getMemberNames()) {
        if (name != "version" && name != "entries")
            return Refuse(fault, QuotedName(name), "not a member of a manifest");
    }
    return true;
}

std::string EntryName(size_t index)
{
    return "entries[" + std::to_string(index) + "]";
}

// "entries[3].sha256: not 64 lowercase hex digits", or "entries[3]: ..." for the object itself.
std::string EntryReason(size_t index, const Fault &fault)
{
    std::string reason = EntryName(index);
    if (!fault.member.empty())
        reason += "." + fault.member;
    return reason + ": " + fault.what;
}

// The first entry, in the given order, whose path an earlier one gave already; `entries.size()`
// when every path is given once.
size_t FirstRepeat(const std::vector<ManifestEntry> &entries)
{
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Not std::stable_sort: its buffer falls back silently when memory runs out.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return std::tie(entries[a].path, a) < std::tie(entries[b].path, b);
    });
    size_t first = entries.size();
    for (size_t i = 1; i < order.size(); ++i) {
        if (entries[order[i]].path == entries[order[i - 1]].path)
            first = std::min(first, order[i]);
    }
    return first;
}

// The entries of `json`, sorted by path; false with `reason` when the form is not kept or a path
// repeats.
bool ReadEntries(const Json::Value &json, std::vector<ManifestEntry> &entries, std::string &reason)
{
    Fault fault;
    if (!HasManifestForm(json, fault)) {
        reason = fault.member + ": " + fault.what;
        return false;
    }
    const Json::Value &list = json["entries"];
    entries.reserve(list.size());
    for (const Json::Value &object : list) {
        ManifestEntry entry;
        if (!ReadEntry(object, entry, fault)) {
            reason = EntryReason(entries.size(), fault);
            return false;
        }
        if (!IsUsableEntry(entry)) { // what the members above do not cover on their own
            reason = EntryName(entries.size()) + ": members that do not fit its type";
            return false;
        }
        entries.push_back(std::move(entry));
    }
    const size_t repeat = FirstRepeat(entries);
    if (repeat != entries.size()) {
        reason = EntryName(repeat) + ".path: given twice";
        return false;
    }
    std::sort(entries.begin(), entries.end(),
              [](const ManifestEntry &a, const ManifestEntry &b) { return a.path < b.path; });
    return true;
}

Json::Value EntryToJson(const ManifestEntry &entry)
{
    Json::Value object(Json::objectValue);
    object["path"] = entry.path;
    object["type"] = NameOf(entry.type);
    object["uid"] = Json::UInt(entry.attrs.uid);
    object["gid"] = Json::UInt(entry.attrs.gid);
    object["mode"] = Json::UInt(entry.attrs.mode);
    object["mtime"] = Json::Int64(entry.mtime);
    if (entry.type == EntryType::File) {
        object["size"] = Json::UInt64(entry.size);
        object["sha256"] = entry.sha256;
    } else if (entry.type == EntryType::Symlink) {
        object["target"] = entry.target;
    }
    if (entry.config)
        object["config"] = true;
    return object;
}

// ---- Comparison with the disk ----

enum class Finding { Same, Differs, Unexamined };

// The path leads to no entry: nothing there, a non-directory or a loop of links on the way.
bool IsMissingError(int error)
{
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

bool IsOfType(mode_t mode, EntryType type)
{
    switch (type) {
    case EntryType::File:
        return S_ISREG(mode);
    case EntryType::Symlink:
        return S_ISLNK(mode);
    case EntryType::Directory:
        return S_ISDIR(mode);
    }
    return false;
}

bool HasAttrsOf(const struct stat &status, const ManifestEntry &entry)
{
    // Linux gives links no permission bits of their own to set, so a link's mode is not compared.
    // For the other types 0100755 & 07777 leaves 0755. The recorded mtime takes no part in the
    // comparison.
    const bool modeMatters = entry.type != EntryType::Symlink;
    return status.st_uid == entry.attrs.uid && status.st_gid == entry.attrs.gid &&
           (!modeMatters || (status.st_mode & kPermissionBits) == entry.attrs.mode);
}

// Opens the regular file that `seen` describes, neither following a link nor blocking on a FIFO
// nor taking a terminal, and hashes it; Differs when another entry is there now.
Finding CompareContent(int dirFd, const std::string &name, const struct stat &seen,
                       const ManifestEntry &entry)
{
    const detail::UniqueFd fd(
        openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return IsMissingError(errno) ? Finding::Differs : Finding::Unexamined;
    struct stat status {};
    if (fstat(fd.Get(), &status) != 0)
        return Finding::Unexamined;
    if (!Identity::Of(status).IsSameInode(Identity::Of(seen)) || !S_ISREG(status.st_mode) ||
        !HasAttrsOf(status, entry) || static_cast<unsigned long long>(status.st_size) != entry.size)
        return Finding::Differs;
    // At most the recorded size and one byte are read, however the file grows meanwhile.
    const detail::ContentMatch match = detail::MatchContent(fd.Get(), entry.size, entry.sha256);
    if (match == detail::ContentMatch::Unreadable)
        return Finding::Unexamined;
    return match == detail::ContentMatch::Same ? Finding::Same : Finding::Differs;
}

Finding CompareTarget(int dirFd, const std::string &name, const ManifestEntry &entry)
{
    // One byte more than the recorded target: a longer one does not pass as equal when cut.
    std::string text;
    if (!detail::ReadLinkAt(dirFd, name.c_str(), text, entry.target.size() + 1)) {
        return IsMissingError(errno) || errno == EINVAL || errno == ENAMETOOLONG
                   ? Finding::Differs
                   : Finding::Unexamined;
    }
    return text == entry.target ? Finding::Same : Finding::Differs;
}

Finding CompareEntry(int rootFd, const ManifestEntry &entry)
{
    detail::ParentAndName parent;
    // ENOLINK: reached only by an unsafe transition, it is not the package's entry.
    if (!detail::ResolveParent(rootFd, entry.path, parent))
        return IsMissingError(errno) || errno == ENOLINK ? Finding::Differs : Finding::Unexamined;
    struct stat status {};
    if (fstatat(parent.dir.Get(), parent.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return IsMissingError(errno) ? Finding::Differs : Finding::Unexamined;
    if (!IsOfType(status.st_mode, entry.type) || !HasAttrsOf(status, entry))
        return Finding::Differs;
    switch (entry.type) {
    case EntryType::File:
        if (static_cast<unsigned long long>(status.st_size) != entry.size)
            return Finding::Differs;
        return CompareContent(parent.dir.Get(), parent.name, status, entry);
    case EntryType::Symlink:
        return CompareTarget(parent.dir.Get(), parent.name, entry);
    case EntryType::Directory:
        return Finding::Same;
    }
    return Finding::Unexamined;
}

} // namespace

struct Manifest::Private {
    std::vector<ManifestEntry> entries; // sorted by path, each path once
};

Manifest::Manifest() : d(std::make_unique<Private>()) {}

Manifest::Manifest(const Manifest &other) : d(std::make_unique<Private>(*other.d)) {}

Manifest &Manifest::operator=(const Manifest &other)
{
    if (this != &other) {
        // The copy is complete before the old list is let go, so an exception while copying leaves
        // this manifest as it was.
        auto copy = std::make_unique<Private>(*other.d);
        d = std::move(copy);
    }
    return *this;
}

// Defined here, where Private is complete, as unique_ptr needs in order to delete it.
Manifest::~Manifest() = default;

// A path already present is refused, not replaced. lower_bound gives both the possible duplicate
// and the place that keeps the order: adding "b" to "a", "c" finds "c" and inserts before it.
bool Manifest::Add(const ManifestEntry &entry)
{
    if (!IsUsableEntry(entry))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    std::vector<ManifestEntry> &entries = d->entries;
    const auto place = std::lower_bound(entries.begin(), entries.end(), entry.path, PathLess);
    if (place != entries.end() && place->path == entry.path)
        return QRIX_FAIL(QXC_ERR_EXISTS);
    // Copied first: the insertion itself then throws only where it reallocates, before any change.
    ManifestEntry copy = entry;
    entries.insert(place, std::move(copy));
    return true;
}

size_t Manifest::GetSize() const
{
    return d->entries.size();
}

// `index` must be below GetSize(); it is not checked. The reference points into the list, so a
// later Add, FromJson or assignment can leave it dangling.
const ManifestEntry &Manifest::GetEntry(size_t index) const
{
    return d->entries[index];
}

// Null when the path is absent. `path` has to be in manifest form: "/usr" finds nothing where
// "usr" is recorded. The pointer lasts no longer than a reference from GetEntry.
const ManifestEntry *Manifest::Find(const std::string &path) const
{
    const std::vector<ManifestEntry> &entries = d->entries;
    const auto place = std::lower_bound(entries.begin(), entries.end(), path, PathLess);
    return place != entries.end() && place->path == path ? &*place : nullptr;
}

Json::Value Manifest::ToJson() const
{
    Json::Value entries(Json::arrayValue);
    for (const ManifestEntry &entry : d->entries)
        entries.append(EntryToJson(entry));
    Json::Value json(Json::objectValue);
    json["version"] = kJsonVersion;
    json["entries"] = std::move(entries);
    return json;
}

bool Manifest::FromJson(const Json::Value &json)
{
    std::string reason;
    return FromJson(json, reason);
}

bool Manifest::FromJson(const Json::Value &json, std::string &reason)
{
    std::vector<ManifestEntry> entries;
    if (!ReadEntries(json, entries, reason))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    d->entries.swap(entries);
    return true;
}

// True means that every entry could be examined, not that none differs: the differences are in
// `changed`, in path order behind what the caller had there.
bool VerifyManifest(const RootDir &root, const Manifest &manifest,
                    std::vector<std::string> &changed)
{
    const int rootFd = detail::RootDirAccess::Fd(root);
    if (rootFd < 0)
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    std::vector<std::string> found;
    bool examinedAll = true;
    for (size_t i = 0; i < manifest.GetSize(); ++i) {
        const ManifestEntry &entry = manifest.GetEntry(i);
        switch (CompareEntry(rootFd, entry)) {
        case Finding::Same:
            break;
        case Finding::Differs:
            found.push_back(entry.path);
            break;
        case Finding::Unexamined:
            examinedAll = false;
            break;
        }
    }
    // Reserved first: the moves that follow cannot throw, so `changed` grows in one step or not.
    changed.reserve(changed.size() + found.size());
    std::move(found.begin(), found.end(), std::back_inserter(changed));
    // Tested after `changed` has grown: if one of three entries cannot be examined and the last
    // differs, the last is still reported and the call fails.
    if (!examinedAll)
        return QRIX_FAIL(QXC_ERR_STAT);
    return true;
}

} // namespace QRIX::PkgUtils
