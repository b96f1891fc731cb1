// PackageDb, its reading side: the database directory reached only through trusted directories,
// an open file description lock on its `lock`, an interrupted transaction recovered, every record
// read strictly, and an index of paths to owners built once, in memory.
#include <qrix/pkgutils/package_db.h>

#include "error_report.h"
#include "in_root.h"
#include "package_db.h"
#include "root_dir_private.h"

#include <qrix/pkgutils/install_transaction.h>

#include <json/reader.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QRIX::PkgUtils {

namespace {

using detail::UniqueFd;

constexpr int kRecordVersion = 1;
constexpr const char *kRecordSuffix = ".json";
constexpr std::size_t kRecordSuffixSize = 5;
// A record is a package's manifest: large, never a payload.
constexpr off_t kMaxRecordSize = off_t{256} << 20;

const char *StateName(PackageState state)
{
    return state == PackageState::Installed ? "installed" : "config-files";
}

bool ReadState(const Json::Value &value, PackageState &state)
{
    if (!value.isString())
        return false;
    const std::string name = value.asString();
    if (name != "installed" && name != "config-files")
        return false;
    state = name == "installed" ? PackageState::Installed : PackageState::ConfigFiles;
    return true;
}

bool IsVersionOne(const Json::Value &value)
{
    return (value.type() == Json::intValue || value.type() == Json::uintValue) &&
           value.asLargestInt() == kRecordVersion;
}

// The way to the database judged as the way to a journal: the root and every directory on it,
// the database's own included, owned by root or the effective user and writable by neither its
// group nor others (sticky or not); no link followed.
detail::LookupPolicy TrustedWay()
{
    detail::LookupPolicy policy;
    policy.judgeTransitions = false;
    policy.trust.judgeOwners = true;
    policy.trust.stickyExempts = false;
    policy.trust.followLinks = false;
    return policy;
}

bool IsTrusted(const struct stat &status)
{
    return detail::JudgeTrust(status, false) == detail::LookupFault::Verdict::Trusted;
}

// Opens the database directory for reading: 0x6300 for an untrusted way, the lookup's code else.
bool OpenTrustedDir(int rootFd, const std::string &relDbDir, UniqueFd &out, int &error,
                    detail::LookupFault &fault)
{
    detail::LookupHandle handle;
    if (!detail::LookupEntry(rootFd, relDbDir + "/", TrustedWay(), handle, &fault)) {
        error = errno;
        return false;
    }
    UniqueFd dir(openat(handle.dir.Get(), handle.name.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        error = errno;
        return false;
    }
    out = std::move(dir);
    return true;
}

bool IsUntrustedFault(const detail::LookupFault &fault)
{
    return fault.kind == detail::LookupFault::Kind::UntrustedDir ||
           fault.kind == detail::LookupFault::Kind::UntrustedLink;
}

// The names of the record files in `dirFd`, sorted by the names of their packages ("a-b.json"
// comes before "a.json", but "a" before "a-b").
bool ListRecordFiles(int dirFd, std::vector<std::string> &files)
{
    const int copy = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return QRIX_FAIL_SYS(QXC_ERR_IO);
    DIR *listing = fdopendir(copy);
    if (listing == nullptr) {
        const int error = errno;
        close(copy);
        return QRIX_FAIL_ERRNO(QXC_ERR_IO, error);
    }
    errno = 0;
    while (const dirent *entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() > kRecordSuffixSize &&
            name.compare(name.size() - kRecordSuffixSize, kRecordSuffixSize, kRecordSuffix) == 0)
            files.push_back(name);
        errno = 0;
    }
    const int error = errno;
    closedir(listing);
    if (error != 0)
        return QRIX_FAIL_ERRNO(QXC_ERR_IO, error);
    std::sort(files.begin(), files.end(), [](const std::string &a, const std::string &b) {
        return a.compare(0, a.size() - kRecordSuffixSize, b, 0, b.size() - kRecordSuffixSize) < 0;
    });
    return true;
}

bool ReadWhole(int fd, off_t size, std::string &text)
{
    text.resize(static_cast<std::size_t>(size) + 1);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t got = read(fd, &text[done], text.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return QRIX_FAIL_SYS(QXC_ERR_IO);
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    if (done > static_cast<std::size_t>(size))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG); // it grew while read: no record to trust
    text.resize(done);
    return true;
}

// Appends `bytes`, those other than printable ASCII (and the quote and backslash) as \xNN: what
// a record holds reads as one line in a reason.
void AppendPrintable(std::string &out, const std::string &bytes)
{
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\') {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
}

// The reader's messages, "* Line 1, Column 2\n  Syntax error: ...\n" each, on one line.
std::string OneLine(const std::string &messages)
{
    std::string line;
    std::size_t start = 0;
    while (start < messages.size()) {
        std::size_t end = messages.find('\n', start);
        if (end == std::string::npos)
            end = messages.size();
        std::string part = messages.substr(start, end - start);
        part.erase(0, part.find_first_not_of(" *"));
        if (!part.empty()) {
            if (!line.empty())
                line += "; ";
            AppendPrintable(line, part);
        }
        start = end + 1;
    }
    return line;
}

// One JSON value and nothing else: no byte order mark, no comment, no trailing text, no member
// twice. Nesting deeper than the reader goes is refused like any other fault.
bool ParseStrictJson(const std::string &text, Json::Value &json, std::string &reason)
{
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["skipBom"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string messages;
    try {
        if (reader->parse(text.data(), text.data() + text.size(), &json, &messages))
            return true;
        reason = OneLine(messages);
    } catch (const Json::Exception &) {
        reason = "nested too deep";
    }
    return false;
}

} // namespace

namespace detail {

bool IsPackageName(const std::string &name)
{
    const auto lowerOrDigit = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    return name.size() >= 2 && lowerOrDigit(name.front()) &&
           std::all_of(name.begin(), name.end(),
                       [&](char c) { return lowerOrDigit(c) || c == '+' || c == '-' || c == '.'; });
}

bool IsPackageVersion(const std::string &version)
{
    return !version.empty() && std::all_of(version.begin(), version.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '+' || c == '~' || c == ':' || c == '-';
    });
}

namespace {

// A member name from the input, quoted for a reason.
std::string QuotedMember(const std::string &name)
{
    std::string quoted = "\"";
    AppendPrintable(quoted, name);
    return quoted + '"';
}

// The members of a record but the names, read into `read`: "" when kept, else the fault.
std::string ReadMembers(const Json::Value &json, const std::string &name, PackageRecord &read)
{
    if (!IsVersionOne(json["version"]))
        return "version: not 1";
    if (!json["package"].isString() || json["package"].asString() != name)
        return "package: not the file's name";
    if (!IsPackageName(name))
        return "package: not a package name";
    if (!json["packageVersion"].isString() || !IsPackageVersion(json["packageVersion"].asString()))
        return "packageVersion: not a version";
    if (!ReadState(json["state"], read.state))
        return "state: neither \"installed\" nor \"config-files\"";
    if (!json.isMember("manifest"))
        return "manifest: missing";
    std::string reason;
    if (!read.manifest.FromJson(json["manifest"], reason))
        return "manifest: " + reason;
    return "";
}

} // namespace

Json::Value RecordToJson(const PackageRecord &record)
{
    Json::Value json(Json::objectValue);
    json["version"] = kRecordVersion;
    json["package"] = record.name;
    json["packageVersion"] = record.version;
    json["state"] = StateName(record.state);
    json["manifest"] = record.manifest.ToJson();
    return json;
}

bool RecordFromJson(const Json::Value &json, const std::string &fileName, PackageRecord &record,
                    std::string &reason)
{
    if (!json.isObject()) {
        reason = "not an object";
        return false;
    }
    for (const std::string &member : json.getMemberNames()) {
        if (member != "version" && member != "package" && member != "packageVersion" &&
            member != "state" && member != "manifest") {
            reason = QuotedMember(member) + ": not a member of a record";
            return false;
        }
    }
    const std::string name = fileName.substr(0, fileName.size() - kRecordSuffixSize);
    PackageRecord read;
    reason = ReadMembers(json, name, read);
    if (!reason.empty())
        return false;
    read.name = name;
    read.version = json["packageVersion"].asString();
    record = std::move(read);
    return true;
}

bool RecordFromText(const std::string &text, const std::string &fileName, PackageRecord &record,
                    std::string &reason)
{
    Json::Value json;
    return ParseStrictJson(text, json, reason) && RecordFromJson(json, fileName, record, reason);
}

} // namespace detail

// A nested class takes the visibility of the exported class around it: hidden explicitly.
struct __attribute__((visibility("hidden"))) PackageDb::Private {
    UniqueFd lock; // holds the open file description lock
    std::string relDbDir;
    detail::Identity dir;     // the database directory
    detail::Identity root;    // the root it is below
    std::uint64_t opened = 0; // PackageDbAccess::Token
    // The records, shared with the state a Commit prepares, and every path that a record lists
    // with that record (detail::PackageDbState).
    detail::PackageDbState state;

    bool TakeLock(int dirFd);
    bool CheckJournal(int dirFd) const;
    bool ReadRecords(int dirFd);
    void IndexOwners();
};

// `lock`, made 0600 by the effective user when missing, never through a link, never waited on.
bool PackageDb::Private::TakeLock(int dirFd)
{
    UniqueFd fd(openat(dirFd, "lock",
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd && errno == ELOOP)
        return QRIX_FAIL_ERRNO(QXC_ERR_UNTRUSTED, ELOOP);
    if (!fd)
        return QRIX_FAIL_SYS(QXC_ERR_CREATE);
    struct stat status {};
    if (fstat(fd.Get(), &status) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_STAT);
    if (!S_ISREG(status.st_mode) || !IsTrusted(status))
        return QRIX_FAIL(QXC_ERR_UNTRUSTED);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(fd.Get(), F_OFD_SETLK, &whole) != 0) {
        if (errno == EAGAIN || errno == EACCES)
            return QRIX_FAIL_ERRNO(QXC_ERR_BUSY, errno);
        return QRIX_FAIL_SYS(QXC_ERR_IO);
    }
    lock = std::move(fd);
    return true;
}

// A journal that someone else could have written is never replayed.
bool PackageDb::Private::CheckJournal(int dirFd) const
{
    struct stat status {};
    if (fstatat(dirFd, "journal", &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT || QRIX_FAIL_SYS(QXC_ERR_STAT);
    if (!S_ISREG(status.st_mode) || !IsTrusted(status))
        return QRIX_FAIL(QXC_ERR_UNTRUSTED);
    return true;
}

bool PackageDb::Private::ReadRecords(int dirFd)
{
    std::vector<std::string> files;
    if (!ListRecordFiles(dirFd, files))
        return false;
    std::vector<PackageRecord> read(files.size());
    std::vector<detail::SharedRecord> shared;
    shared.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string &file = files[i];
        const UniqueFd fd(
            openat(dirFd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd && errno == ELOOP)
            return QRIX_FAIL_ERRNO(QXC_ERR_UNTRUSTED, ELOOP);
        if (!fd)
            return QRIX_FAIL_SYS(QXC_ERR_IO);
        struct stat status {};
        if (fstat(fd.Get(), &status) != 0)
            return QRIX_FAIL_SYS(QXC_ERR_STAT);
        if (!IsTrusted(status))
            return QRIX_FAIL(QXC_ERR_UNTRUSTED);
        std::string text;
        if (!S_ISREG(status.st_mode) || status.st_size > kMaxRecordSize) {
            QRIX_LOG_ERR("record %s: not a regular file of a record's size", file.c_str());
            return QRIX_FAIL(QXC_ERR_INVALID_ARG);
        }
        if (!ReadWhole(fd.Get(), status.st_size, text))
            return false;
        Json::Value json;
        std::string reason;
        if (!ParseStrictJson(text, json, reason) ||
            !detail::RecordFromJson(json, file, read[i], reason)) {
            QRIX_LOG_ERR("record %s: %s", file.c_str(), reason.c_str());
            return QRIX_FAIL(QXC_ERR_INVALID_ARG);
        }
    }
    for (PackageRecord &record : read)
        shared.push_back(std::make_shared<const PackageRecord>(std::move(record)));
    state.records = std::move(shared);
    return true;
}

namespace {

bool OwnerLess(const detail::Owner &a, const detail::Owner &b)
{
    const int order = a.first->compare(*b.first);
    return order < 0 || (order == 0 && a.second->name < b.second->name);
}

// Every path of `record`, in its manifest's (path) order, appended to `owners`.
void AppendOwners(const PackageRecord &record, std::vector<detail::Owner> &owners)
{
    const Manifest &manifest = record.manifest;
    for (std::size_t e = 0; e < manifest.GetSize(); ++e)
        owners.emplace_back(&manifest.GetEntry(e).path, &record);
}

} // namespace

void PackageDb::Private::IndexOwners()
{
    std::size_t total = 0;
    for (const detail::SharedRecord &record : state.records)
        total += record->manifest.GetSize();
    state.owners.reserve(total);
    for (const detail::SharedRecord &record : state.records)
        AppendOwners(*record, state.owners);
    std::sort(state.owners.begin(), state.owners.end(), OwnerLess);
}

PackageDb::PackageDb() = default;

PackageDb::~PackageDb()
{
    Close();
}

bool PackageDb::Open(const RootDir &root, const std::string &relDbDir)
{
    Close();
    const int rootFd = detail::RootDirAccess::Fd(root);
    if (rootFd < 0 || !detail::IsUsableRelPath(relDbDir))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    UniqueFd dir;
    int error = 0;
    detail::LookupFault fault;
    detail::LookupHandle probe;
    // Judged before anything is made: a database is never made below an untrusted directory.
    if (!detail::LookupEntry(rootFd, relDbDir + "/", TrustedWay(), probe, &fault)) {
        error = errno;
        if (IsUntrustedFault(fault))
            return QRIX_FAIL_ERRNO(QXC_ERR_UNTRUSTED, error);
        if (error != ENOENT)
            return QRIX_FAIL_ERRNO(detail::LookupErrorCode(error), error);
        FileAttrs attrs;
        attrs.mode = 0755;
        if (!detail::MakeDirsInRoot(rootFd, relDbDir, attrs, nullptr))
            return QRIX_PASS();
    }
    fault = {};
    if (!OpenTrustedDir(rootFd, relDbDir, dir, error, fault)) {
        const int code =
            IsUntrustedFault(fault) ? QXC_ERR_UNTRUSTED : detail::LookupErrorCode(error);
        return QRIX_FAIL_ERRNO(code, error);
    }
    auto opened = std::make_unique<Private>();
    struct stat dirStatus {};
    struct stat rootStatus {};
    if (fstat(dir.Get(), &dirStatus) != 0 || fstat(rootFd, &rootStatus) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_STAT);
    opened->relDbDir = relDbDir;
    opened->dir = detail::Identity::Of(dirStatus);
    opened->root = detail::Identity::Of(rootStatus);
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    opened->opened = static_cast<std::uint64_t>(now.tv_sec) * 1000000000U +
                     static_cast<std::uint64_t>(now.tv_nsec) + 1;
    if (!opened->TakeLock(dir.Get()) || !opened->CheckJournal(dir.Get()))
        return false;
    if (!InstallTransaction::Recover(root, relDbDir + "/journal"))
        return QRIX_PASS();
    if (!opened->ReadRecords(dir.Get()))
        return false;
    opened->IndexOwners();
    d = std::move(opened);
    return true;
}

void PackageDb::Close()
{
    d.reset(); // closing the lock's descriptor releases the lock
}

bool PackageDb::IsOpen() const
{
    return d != nullptr;
}

namespace {

using RecordIt = std::vector<detail::SharedRecord>::const_iterator;

RecordIt FindRecord(const std::vector<detail::SharedRecord> &records, const std::string &name)
{
    const auto found =
        std::lower_bound(records.begin(), records.end(), name,
                         [](const detail::SharedRecord &candidate, const std::string &key) {
                             return candidate->name < key;
                         });
    return found != records.end() && (*found)->name == name ? found : records.end();
}

// The owners of `path`: a range of the index.
std::pair<std::vector<detail::Owner>::const_iterator, std::vector<detail::Owner>::const_iterator>
OwnersOf(const std::vector<detail::Owner> &owners, const std::string &path)
{
    const auto first = std::lower_bound(owners.begin(), owners.end(), path,
                                        [](const detail::Owner &owner, const std::string &key) {
                                            return owner.first->compare(key) < 0;
                                        });
    auto last = first;
    while (last != owners.end() && *last->first == path)
        ++last;
    return {first, last};
}

} // namespace

std::vector<std::string> PackageDb::GetNames() const
{
    std::vector<std::string> names;
    if (!d)
        return names;
    names.reserve(d->state.records.size());
    for (const detail::SharedRecord &record : d->state.records)
        names.push_back(record->name);
    return names;
}

bool PackageDb::Get(const std::string &name, PackageRecord &record) const
{
    if (!d)
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    const auto found = FindRecord(d->state.records, name);
    if (found == d->state.records.end())
        return QRIX_FAIL(QXC_ERR_NOT_FOUND);
    record = **found;
    return true;
}

bool PackageDb::GetOwners(const std::string &path, std::vector<std::string> &names) const
{
    if (!d)
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    const auto [first, last] = OwnersOf(d->state.owners, path);
    std::vector<std::string> found;
    for (auto it = first; it != last; ++it)
        found.push_back(it->second->name);
    names = std::move(found);
    return true;
}

namespace detail {

const PackageRecord *PackageDbAccess::Find(const PackageDb &db, const std::string &name)
{
    const auto found = FindRecord(db.d->state.records, name);
    return found == db.d->state.records.end() ? nullptr : found->get();
}

std::vector<const PackageRecord *> PackageDbAccess::Owners(const PackageDb &db,
                                                           const std::string &path)
{
    const auto [first, last] = OwnersOf(db.d->state.owners, path);
    std::vector<const PackageRecord *> owners;
    for (auto it = first; it != last; ++it)
        owners.push_back(it->second);
    return owners;
}

std::uint64_t PackageDbAccess::Token(const PackageDb &db) noexcept
{
    return db.d ? db.d->opened : 0;
}

const std::string &PackageDbAccess::RelDbDir(const PackageDb &db) noexcept
{
    return db.d->relDbDir;
}

const Identity &PackageDbAccess::DirIdentity(const PackageDb &db) noexcept
{
    return db.d->dir;
}

const Identity &PackageDbAccess::RootIdentity(const PackageDb &db) noexcept
{
    return db.d->root;
}

// The records copied as pointers, the changed ones replaced; the index filtered of the changed
// records' paths and merged with theirs, in time linear in its size: no path is copied.
PackageDbState PackageDbAccess::Prepare(
    const PackageDb &db,
    const std::vector<std::pair<std::string, std::optional<PackageRecord>>> &changes)
{
    const PackageDbState &now = db.d->state;
    std::vector<std::string> changed;
    changed.reserve(changes.size());
    std::vector<SharedRecord> added;
    for (const auto &[name, record] : changes) {
        changed.push_back(name);
        if (record)
            added.push_back(std::make_shared<const PackageRecord>(*record));
    }
    std::sort(changed.begin(), changed.end());
    const auto isChanged = [&](const PackageRecord &record) {
        return std::binary_search(changed.begin(), changed.end(), record.name);
    };
    PackageDbState next;
    next.records.reserve(now.records.size() + added.size());
    for (const SharedRecord &record : now.records) {
        if (!isChanged(*record))
            next.records.push_back(record);
    }
    const auto byName = [](const SharedRecord &a, const SharedRecord &b) {
        return a->name < b->name;
    };
    std::sort(added.begin(), added.end(), byName);
    const std::size_t kept = next.records.size();
    next.records.insert(next.records.end(), added.begin(), added.end());
    std::inplace_merge(next.records.begin(),
                       next.records.begin() + static_cast<std::ptrdiff_t>(kept), next.records.end(),
                       byName);

    std::vector<Owner> addedOwners;
    for (const SharedRecord &record : added)
        AppendOwners(*record, addedOwners);
    std::sort(addedOwners.begin(), addedOwners.end(), OwnerLess);
    next.owners.reserve(now.owners.size() + addedOwners.size());
    for (const Owner &owner : now.owners) {
        if (!isChanged(*owner.second))
            next.owners.push_back(owner);
    }
    const std::size_t keptOwners = next.owners.size();
    next.owners.insert(next.owners.end(), addedOwners.begin(), addedOwners.end());
    std::inplace_merge(next.owners.begin(),
                       next.owners.begin() + static_cast<std::ptrdiff_t>(keptOwners),
                       next.owners.end(), OwnerLess);
    return next;
}

void PackageDbAccess::Apply(PackageDb &db, PackageDbState &prepared) noexcept
{
    std::swap(db.d->state, prepared);
}

} // namespace detail

} // namespace QRIX::PkgUtils
