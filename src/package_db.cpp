// PackageDb, its reading side: the database directory reached only through trusted directories,
// an open file description lock on its `lock`, an interrupted transaction recovered, and the
// database's `index` taken while it names every record file as it is; else every record read
// strictly and the index written anew. A record is read from its file when first asked for.
#include <qrix/pkgutils/package_db.h>

#include "error_report.h"
#include "in_root.h"
#include "package_db.h"
#include "root_dir_private.h"
#include "string_check.h"

#include <qrix/pkgutils/install_transaction.h>

#include <json/reader.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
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
            detail::AppendPrintable(line, part);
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
    detail::AppendPrintable(quoted, name);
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
    UniqueFd lock;  // holds the open file description lock
    UniqueFd dirFd; // the database directory, where a record is read when first asked for
    std::string relDbDir;
    detail::Identity dir;     // the database directory
    detail::Identity root;    // the root it is below
    std::uint64_t opened = 0; // PackageDbAccess::Token
    // The index, shared records with the state a Commit prepares (detail::PackageDbState).
    detail::PackageDbState state;

    bool TakeLock(int dirFd);
    bool CheckJournal(int dirFd) const;
    bool ReadIndexOrRecords(int dirFd);
    bool UseIndex(int dirFd, const std::vector<std::string> &files,
                  const std::vector<detail::RecordFileId> &ids);
    bool ReadRecords(int dirFd, const std::vector<std::string> &files);
    bool Parse(std::size_t at);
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

namespace {

// The record file `file` as its status shows it: a link or a file that someone else could have
// written is untrusted, anything but a regular file of a record's size malformed.
bool CheckRecordFile(const std::string &file, const struct stat &status)
{
    if (S_ISLNK(status.st_mode))
        return QRIX_FAIL_ERRNO(QXC_ERR_UNTRUSTED, ELOOP);
    if (!IsTrusted(status))
        return QRIX_FAIL(QXC_ERR_UNTRUSTED);
    if (!S_ISREG(status.st_mode) || status.st_size > kMaxRecordSize) {
        QRIX_LOG_ERR("record %s: not a regular file of a record's size", file.c_str());
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    }
    return true;
}

// Opens the record file `file` and checks it as CheckRecordFile does.
bool OpenRecordFile(int dirFd, const std::string &file, UniqueFd &fd, struct stat &status)
{
    fd = UniqueFd(
        openat(dirFd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd && errno == ELOOP)
        return QRIX_FAIL_ERRNO(QXC_ERR_UNTRUSTED, ELOOP);
    if (!fd)
        return QRIX_FAIL_SYS(QXC_ERR_IO);
    if (fstat(fd.Get(), &status) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_STAT);
    return CheckRecordFile(file, status);
}

// Reads the record file `file` strictly into `record`.
bool ReadRecordFile(int fd, const struct stat &status, const std::string &file,
                    PackageRecord &record)
{
    std::string text;
    if (!ReadWhole(fd, status.st_size, text))
        return false;
    Json::Value json;
    std::string reason;
    if (!ParseStrictJson(text, json, reason) ||
        !detail::RecordFromJson(json, file, record, reason)) {
        QRIX_LOG_ERR("record %s: %s", file.c_str(), reason.c_str());
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    }
    return true;
}

constexpr const char *kIndexName = "index";
constexpr const char *kDeltaName = "index.delta";
constexpr const char *kIndexNewName = "index.new";

// Writes `bytes` as the base index, a new file, synced, renamed over `index`, and then removes
// the delta. Reports nothing: a database without its index is rebuilt at the next Open (and
// a kill between the two leaves a delta that is taken only while it matches the record files).
void WriteIndex(int dirFd, std::string_view bytes)
{
    const int saved = errno;
    unlinkat(dirFd, kIndexNewName, 0);
    UniqueFd fd(openat(dirFd, kIndexNewName,
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
    bool written = static_cast<bool>(fd);
    for (std::size_t done = 0; written && done < bytes.size();) {
        const ssize_t count = write(fd.Get(), bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        written = count > 0;
        done += written ? static_cast<std::size_t>(count) : 0;
    }
    written =
        written && fsync(fd.Get()) == 0 && renameat(dirFd, kIndexNewName, dirFd, kIndexName) == 0;
    if (fd && !written)
        unlinkat(dirFd, kIndexNewName, 0);
    if (written)
        unlinkat(dirFd, kDeltaName, 0);
    errno = saved;
}

// The names of the record files and what their status tells of them, each checked as
// CheckRecordFile checks it.
bool ListRecords(int dirFd, std::vector<std::string> &files, std::vector<detail::RecordFileId> &ids)
{
    if (!ListRecordFiles(dirFd, files))
        return false;
    ids.reserve(files.size());
    for (const std::string &file : files) {
        struct stat status {};
        if (fstatat(dirFd, file.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return QRIX_FAIL_SYS(QXC_ERR_STAT);
        if (!CheckRecordFile(file, status))
            return false;
        ids.push_back(detail::RecordFileId::Of(status));
    }
    return true;
}

std::string_view PackageNameOf(const std::string &file)
{
    return std::string_view(file).substr(0, file.size() - kRecordSuffixSize);
}

} // namespace

// The index when it is there, trusted, whole and names every record file as it is now; else
// every record read strictly and the index written anew.
bool PackageDb::Private::ReadIndexOrRecords(int dirFd)
{
    std::vector<std::string> files;
    std::vector<detail::RecordFileId> ids;
    if (!ListRecords(dirFd, files, ids))
        return false;
    if (UseIndex(dirFd, files, ids))
        return true;
    if (!ReadRecords(dirFd, files))
        return false;
    WriteIndex(dirFd, state.indexes[detail::PackageDbState::kBase].Bytes());
    return true;
}

namespace {

// The index file `name` loaded into `index`: false when it is missing, no regular file, could
// have been written by someone else, or no whole index.
bool LoadIndexFile(int dirFd, const char *name, detail::PackageIndex &index)
{
    const int saved = errno;
    const UniqueFd fd(
        openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    const bool loaded = fd && fstat(fd.Get(), &status) == 0 && S_ISREG(status.st_mode) &&
                        IsTrusted(status) &&
                        index.Map(fd.Get(), static_cast<std::size_t>(status.st_size));
    errno = saved;
    return loaded;
}

} // namespace

bool PackageDb::Private::UseIndex(int dirFd, const std::vector<std::string> &files,
                                  const std::vector<detail::RecordFileId> &ids)
{
    using State = detail::PackageDbState;
    State read;
    if (!LoadIndexFile(dirFd, kIndexName, read.indexes[State::kBase]))
        return false;
    struct stat delta {};
    if (fstatat(dirFd, kDeltaName, &delta, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        read.indexes[State::kDelta] = detail::PackageIndex::Build({}, {});
    } else if (!LoadIndexFile(dirFd, kDeltaName, read.indexes[State::kDelta])) {
        return false;
    }
    if (!read.Merge() || read.records.size() != files.size())
        return false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const detail::IndexRecord &record = read.Of(read.records[i]);
        if (record.name != PackageNameOf(files[i]) || !(record.file == ids[i]))
            return false;
    }
    for (std::uint32_t source : {State::kBase, State::kDelta})
        read.parsed[source].assign(read.indexes[source].Records().size(), nullptr);
    state = std::move(read);
    return true;
}

namespace {

// Every path of `record` (record number `number`), in its manifest's (path) order, appended.
void AppendOwners(const PackageRecord &record, std::uint32_t number,
                  std::vector<detail::IndexOwner> &owners)
{
    const Manifest &manifest = record.manifest;
    for (std::size_t e = 0; e < manifest.GetSize(); ++e) {
        const ManifestEntry &entry = manifest.GetEntry(e);
        owners.push_back({entry.path, number, entry.type == EntryType::Directory});
    }
}

detail::IndexRecord IndexRecordOf(const PackageRecord &record, const detail::RecordFileId &file)
{
    return {record.name, record.version, record.state, file, false};
}

} // namespace

// Every record read strictly, as the base index records it, with an empty delta; kept parsed
// only in the index.
bool PackageDb::Private::ReadRecords(int dirFd, const std::vector<std::string> &files)
{
    using State = detail::PackageDbState;
    std::vector<PackageRecord> read(files.size());
    std::vector<detail::IndexRecord> records;
    records.reserve(files.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        UniqueFd fd;
        struct stat status {};
        if (!OpenRecordFile(dirFd, files[i], fd, status) ||
            !ReadRecordFile(fd.Get(), status, files[i], read[i]))
            return false;
        records.push_back(IndexRecordOf(read[i], detail::RecordFileId::Of(status)));
        total += read[i].manifest.GetSize();
    }
    std::vector<detail::IndexOwner> owners;
    owners.reserve(total);
    for (std::size_t i = 0; i < read.size(); ++i)
        AppendOwners(read[i], static_cast<std::uint32_t>(i), owners);
    std::sort(owners.begin(), owners.end(), detail::OwnerLess);
    State built;
    built.indexes[State::kBase] = detail::PackageIndex::Build(records, owners);
    built.indexes[State::kDelta] = detail::PackageIndex::Build({}, {});
    built.Merge();
    built.parsed[State::kBase].assign(files.size(), nullptr);
    state = std::move(built);
    return true;
}

// The record `at` (of state.records) read from its file, which must be the file indexed and hold
// what the index says of it.
bool PackageDb::Private::Parse(std::size_t at)
{
    const detail::RecordRef ref = state.records[at];
    detail::SharedRecord &parsed = state.parsed[ref.source][ref.number];
    if (parsed)
        return true;
    const detail::IndexRecord &indexed = state.Of(ref);
    const std::string file = std::string(indexed.name) + kRecordSuffix;
    UniqueFd fd;
    struct stat status {};
    PackageRecord record;
    if (!OpenRecordFile(dirFd.Get(), file, fd, status))
        return false;
    if (!(detail::RecordFileId::Of(status) == indexed.file)) {
        QRIX_LOG_ERR("record %s: not the file indexed", file.c_str());
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    }
    if (!ReadRecordFile(fd.Get(), status, file, record))
        return false;
    if (record.version != indexed.version || record.state != indexed.state) {
        QRIX_LOG_ERR("record %s: not the record indexed", file.c_str());
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    }
    parsed = std::make_shared<const PackageRecord>(std::move(record));
    return true;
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
    if (!opened->ReadIndexOrRecords(dir.Get()))
        return false;
    opened->dirFd = std::move(dir);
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

std::vector<std::string> PackageDb::GetNames() const
{
    std::vector<std::string> names;
    if (!d)
        return names;
    names.reserve(d->state.records.size());
    for (const detail::RecordRef ref : d->state.records)
        names.emplace_back(d->state.Of(ref).name);
    return names;
}

bool PackageDb::Get(const std::string &name, PackageRecord &record) const
{
    if (!d)
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    const std::size_t at = d->state.Find(name);
    if (at == d->state.records.size())
        return QRIX_FAIL(QXC_ERR_NOT_FOUND);
    if (!d->Parse(at))
        return false;
    const detail::RecordRef ref = d->state.records[at];
    record = *d->state.parsed[ref.source][ref.number];
    return true;
}

bool PackageDb::GetOwners(const std::string &path, std::vector<std::string> &names) const
{
    if (!d)
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    std::vector<std::string> found;
    for (detail::PathOwner &owner : d->state.OwnersOf(path))
        found.push_back(std::move(owner.name));
    names = std::move(found);
    return true;
}

namespace detail {

bool PackageDbState::Merge()
{
    const std::vector<IndexRecord> &base = indexes[kBase].Records();
    const std::vector<IndexRecord> &delta = indexes[kDelta].Records();
    records.clear();
    records.reserve(base.size() + delta.size());
    baseKept.assign(base.size(), true);
    std::size_t b = 0;
    std::size_t d = 0;
    while (b < base.size() || d < delta.size()) {
        if (b < base.size() && base[b].gone)
            return false;
        const int order = b == base.size()    ? 1
                          : d == delta.size() ? -1
                                              : base[b].name.compare(delta[d].name);
        if (order < 0) {
            records.push_back({kBase, static_cast<std::uint32_t>(b++)});
            continue;
        }
        if (order == 0)
            baseKept[b++] = false;
        if (!delta[d].gone)
            records.push_back({kDelta, static_cast<std::uint32_t>(d)});
        ++d;
    }
    return true;
}

std::size_t PackageDbState::Find(std::string_view name) const
{
    const auto found = std::lower_bound(
        records.begin(), records.end(), name,
        [this](const RecordRef ref, std::string_view key) { return Of(ref).name < key; });
    return found != records.end() && Of(*found).name == name
               ? static_cast<std::size_t>(found - records.begin())
               : records.size();
}

// The base's owners of records kept and the delta's, each sorted by name, merged.
std::vector<PathOwner> PackageDbState::OwnersOf(std::string_view path) const
{
    std::vector<PathOwner> owners[2];
    for (const std::uint32_t source : {kBase, kDelta}) {
        const PackageIndex &index = indexes[source];
        const auto [first, last] = index.OwnersOf(path);
        for (std::size_t at = first; at < last; ++at) {
            const IndexOwner owner = index.Owner(at);
            if (source == kDelta || baseKept[owner.record]) {
                owners[source].push_back(
                    {std::string(index.Records()[owner.record].name), owner.isDir});
            }
        }
    }
    if (owners[kDelta].empty())
        return std::move(owners[kBase]);
    std::vector<PathOwner> merged;
    merged.reserve(owners[kBase].size() + owners[kDelta].size());
    std::merge(std::make_move_iterator(owners[kBase].begin()),
               std::make_move_iterator(owners[kBase].end()),
               std::make_move_iterator(owners[kDelta].begin()),
               std::make_move_iterator(owners[kDelta].end()), std::back_inserter(merged),
               [](const PathOwner &a, const PathOwner &b) { return a.name < b.name; });
    return merged;
}

bool PackageDbAccess::Has(const PackageDb &db, const std::string &name)
{
    return db.d->state.Find(name) != db.d->state.records.size();
}

bool PackageDbAccess::Find(const PackageDb &db, const std::string &name,
                           const PackageRecord *&record)
{
    record = nullptr;
    const std::size_t at = db.d->state.Find(name);
    if (at == db.d->state.records.size())
        return true;
    if (!db.d->Parse(at))
        return false;
    const RecordRef ref = db.d->state.records[at];
    record = db.d->state.parsed[ref.source][ref.number].get();
    return true;
}

std::vector<PathOwner> PackageDbAccess::Owners(const PackageDb &db, const std::string &path)
{
    return db.d->state.OwnersOf(path);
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

namespace {

constexpr std::uint32_t kGone = UINT32_MAX;
// A delta of fewer owners than this, or than an eighth of the base's, is kept beside the base.
constexpr std::size_t kSmallDelta = 64;

// A record of an index to be built: the index it is taken from (with its number there) or none
// (a record written or removed by the Commit), and its parsed form when known.
struct NextRecord {
    IndexRecord indexed;
    SharedRecord parsed;
    std::uint32_t source = kGone;
    std::uint32_t was = 0;
};

// The index of `next` (sorted by name) and its parsed records: the owners of a record taken from
// the index it comes from in that index's order (renumbering keeps it) or from its parsed record,
// then merged. No path is copied but into the new index.
PackageIndex BuildOf(const std::vector<NextRecord> &next, const PackageIndex (&from)[2],
                     std::vector<SharedRecord> &parsed)
{
    std::vector<std::uint32_t> renumbered[2];
    for (const std::uint32_t source : {PackageDbState::kBase, PackageDbState::kDelta})
        renumbered[source].assign(from[source].Records().size(), kGone);
    std::vector<IndexOwner> added;
    for (std::size_t at = 0; at < next.size(); ++at) {
        if (next[at].source != kGone) {
            renumbered[next[at].source][next[at].was] = static_cast<std::uint32_t>(at);
        } else if (next[at].parsed) {
            AppendOwners(*next[at].parsed, static_cast<std::uint32_t>(at), added);
        }
    }
    std::sort(added.begin(), added.end(), OwnerLess);
    std::vector<IndexOwner> owners;
    for (const std::uint32_t source : {PackageDbState::kBase, PackageDbState::kDelta}) {
        const std::size_t before = owners.size();
        for (std::size_t at = 0; at < from[source].OwnerCount(); ++at) {
            IndexOwner owner = from[source].Owner(at);
            owner.record = renumbered[source][owner.record];
            if (owner.record != kGone)
                owners.push_back(owner);
        }
        std::inplace_merge(owners.begin(), owners.begin() + static_cast<std::ptrdiff_t>(before),
                           owners.end(), OwnerLess);
    }
    const std::size_t kept = owners.size();
    owners.insert(owners.end(), added.begin(), added.end());
    std::inplace_merge(owners.begin(), owners.begin() + static_cast<std::ptrdiff_t>(kept),
                       owners.end(), OwnerLess);
    std::vector<IndexRecord> records;
    records.reserve(next.size());
    parsed.clear();
    parsed.reserve(next.size());
    for (const NextRecord &record : next) {
        records.push_back(record.indexed);
        parsed.push_back(record.parsed);
    }
    return PackageIndex::Build(records, owners);
}

bool ByName(const NextRecord &a, const NextRecord &b)
{
    return a.indexed.name < b.indexed.name;
}

} // namespace

// The delta's records but the changed ones, merged by name with the changes (a removal of a
// record of the base as a removed name); the base kept. When the delta lists more than
// kSmallDelta owners and more than an eighth of the base's, every record of both makes a new
// base, with an empty delta.
PackageDbState PackageDbAccess::Prepare(
    const PackageDb &db,
    const std::vector<std::pair<std::string, std::optional<PackageRecord>>> &changes,
    const std::vector<std::optional<RecordFileId>> &files)
{
    const PackageDbState &now = db.d->state;
    const PackageIndex &base = now.indexes[PackageDbState::kBase];
    const PackageIndex &delta = now.indexes[PackageDbState::kDelta];
    std::vector<std::string_view> changed;
    std::vector<NextRecord> added;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const auto &[name, record] = changes[i];
        changed.push_back(name);
        const std::size_t at = now.Find(name);
        if (!record) {
            if (base.FindRecord(name) < base.Records().size()) {
                added.push_back(
                    {IndexRecord{name, {}, PackageState::Installed, {}, true}, nullptr, kGone, 0});
            }
            continue;
        }
        auto shared = std::make_shared<const PackageRecord>(*record);
        RecordFileId file;
        if (i < files.size() && files[i]) {
            file = *files[i];
        } else if (at < now.records.size()) {
            file = now.Of(now.records[at]).file;
        }
        added.push_back({IndexRecordOf(*shared, file), shared, kGone, 0});
    }
    std::sort(changed.begin(), changed.end());
    std::sort(added.begin(), added.end(), ByName);
    std::vector<NextRecord> next;
    next.reserve(delta.Records().size() + added.size());
    for (std::size_t at = 0; at < delta.Records().size(); ++at) {
        const IndexRecord &record = delta.Records()[at];
        if (!std::binary_search(changed.begin(), changed.end(), record.name)) {
            next.push_back({record, now.parsed[PackageDbState::kDelta][at], PackageDbState::kDelta,
                            static_cast<std::uint32_t>(at)});
        }
    }
    const std::size_t kept = next.size();
    next.insert(next.end(), added.begin(), added.end());
    std::inplace_merge(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(kept), next.end(),
                       ByName);

    PackageDbState state;
    state.indexes[PackageDbState::kBase] = base;
    state.parsed[PackageDbState::kBase] = now.parsed[PackageDbState::kBase];
    state.indexes[PackageDbState::kDelta] =
        BuildOf(next, now.indexes, state.parsed[PackageDbState::kDelta]);
    state.Merge();
    const std::size_t deltaOwners = state.indexes[PackageDbState::kDelta].OwnerCount();
    if (deltaOwners <= kSmallDelta || deltaOwners <= base.OwnerCount() / 8)
        return state;
    std::vector<NextRecord> all;
    all.reserve(state.records.size());
    for (const RecordRef ref : state.records) {
        all.push_back(
            {state.Of(ref), state.parsed[ref.source][ref.number], ref.source, ref.number});
    }
    PackageDbState rebased;
    rebased.indexes[PackageDbState::kBase] =
        BuildOf(all, state.indexes, rebased.parsed[PackageDbState::kBase]);
    rebased.indexes[PackageDbState::kDelta] = PackageIndex::Build({}, {});
    rebased.Merge();
    rebased.rebased = true;
    return rebased;
}

void PackageDbAccess::Apply(PackageDb &db, PackageDbState &prepared) noexcept
{
    std::swap(db.d->state, prepared);
}

} // namespace detail

} // namespace QRIX::PkgUtils
