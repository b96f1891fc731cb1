// PackageArchive: a package file opened through one descriptor, its ar container and tar members
// read by libarchive in this process, its control member checked and kept (fields, conffiles,
// md5sums); the data member left for the transaction (MemberReader).
#include <qrix/pkgutils/package_archive.h>

#include "error_report.h"
#include "package_archive.h"
#include "string_check.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace QRIX::PkgUtils {

namespace {

using detail::Md5Digest;
using detail::MemberReader;
using detail::UniqueFd;

// What Open keeps of each control file at most: a package's own metadata, never its payload.
constexpr std::size_t kMaxControlFile = 64u << 20;
constexpr std::size_t kReadBlock = 64u << 10;
constexpr la_int64_t kArHeaderSize = 60;

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string_view TrimBlanks(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A member's or entry's name without a leading "./".
std::string_view WithoutDotSlash(std::string_view name)
{
    if (name.substr(0, 2) == "./")
        name.remove_prefix(2);
    return name;
}

bool IsFieldName(std::string_view name)
{
    if (name.empty() || name.front() == '-' || name.front() == '#')
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](unsigned char c) { return c > 0x20 && c < 0x7f && c != ':'; });
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool ParseMd5(std::string_view hex, Md5Digest &digest)
{
    if (hex.size() != 2 * digest.size())
        return false;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = HexValue(hex[2 * i]);
        const int low = HexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        digest[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

// Calls `line(text)` for each line of `text` (the last one may lack its newline).
template <typename Line> bool ForEachLine(std::string_view text, Line line)
{
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (!line(text.substr(0, end)))
            return false;
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return true;
}

} // namespace

// A nested class takes the visibility of the exported class around it: hidden explicitly.
struct __attribute__((visibility("hidden"))) PackageArchive::Private {
    UniqueFd fd;
    std::vector<std::pair<std::string, std::string>> fields; // in the control file's order
    std::vector<std::string> conffiles;
    std::vector<std::pair<std::string, Md5Digest>> md5sums; // sorted by path
    bool dataTaken = false;

    bool ParseControl(std::string_view text);
    bool ParseConffiles(std::string_view text);
    bool ParseMd5sums(std::string_view text);
    bool ReadControlMember();
};

// One stanza of "Name: value" lines, continuation lines beginning with a blank; no name twice.
bool PackageArchive::Private::ParseControl(std::string_view text)
{
    bool ended = false;
    std::unordered_set<std::string> named; // the names in lower case: each once, in linear time
    const bool parsed = ForEachLine(text, [&](std::string_view line) {
        if (TrimBlanks(line).empty()) {
            ended = !fields.empty();
            return true;
        }
        if (ended)
            return false; // a second stanza
        if (line.front() == '#')
            return true;
        if (line.front() == ' ' || line.front() == '\t') {
            if (fields.empty())
                return false;
            std::string &value = fields.back().second;
            value += '\n';
            value.append(line.data(), line.size());
            return true;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !IsFieldName(line.substr(0, colon)))
            return false;
        const std::string_view name = line.substr(0, colon);
        std::string lower(name);
        for (char &c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!named.insert(std::move(lower)).second)
            return false;
        fields.emplace_back(std::string(name), std::string(TrimBlanks(line.substr(colon + 1))));
        return true;
    });
    const auto present = [this](std::string_view name) {
        return std::any_of(fields.begin(), fields.end(), [&](const auto &field) {
            return EqualsIgnoringCase(field.first, name) && !field.second.empty();
        });
    };
    return parsed && present("Package") && present("Version");
}

// Absolute paths, one a line; a line with a flag before the path ("remove-on-upgrade /etc/x")
// names a file that the package no longer ships, and is no configuration file of it.
bool PackageArchive::Private::ParseConffiles(std::string_view text)
{
    std::unordered_set<std::string_view> named; // views of `text`: each path once, in linear time
    return ForEachLine(text, [this, &named](std::string_view line) {
        line = TrimBlanks(line);
        if (line.empty())
            return true;
        if (line.front() != '/') {
            const std::size_t blank = line.find(' ');
            return blank != std::string_view::npos &&
                   line.substr(0, blank) == "remove-on-upgrade" &&
                   TrimBlanks(line.substr(blank)).substr(0, 1) == "/";
        }
        const std::string_view path = line.substr(1);
        if (!detail::IsManifestPath(path) || !named.insert(path).second)
            return false;
        conffiles.emplace_back(path);
        return true;
    });
}

// "<32 hex digits>  <path>" a line, each path once.
bool PackageArchive::Private::ParseMd5sums(std::string_view text)
{
    const bool parsed = ForEachLine(text, [this](std::string_view line) {
        if (line.empty())
            return true;
        Md5Digest digest{};
        if (line.size() < 35 || !ParseMd5(line.substr(0, 32), digest) || line[32] != ' ' ||
            (line[33] != ' ' && line[33] != '*'))
            return false;
        const std::string_view path = WithoutDotSlash(line.substr(34));
        if (!detail::IsManifestPath(path))
            return false;
        md5sums.emplace_back(std::string(path), digest);
        return true;
    });
    if (!parsed)
        return false;
    std::sort(md5sums.begin(), md5sums.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    const auto twice =
        std::adjacent_find(md5sums.begin(), md5sums.end(),
                           [](const auto &a, const auto &b) { return a.first == b.first; });
    return twice == md5sums.end();
}

bool PackageArchive::Private::ReadControlMember()
{
    MemberReader reader;
    if (!reader.Open(fd.Get(), "control.tar"))
        return false;
    std::string control;
    std::string conffilesText;
    std::string md5sumsText;
    bool haveControl = false;
    archive_entry *entry = nullptr;
    int next = 0;
    while ((next = reader.Next(entry)) == 1) {
        const char *rawName = archive_entry_pathname(entry);
        const std::string_view name = WithoutDotSlash(rawName ? rawName : "");
        std::string *text = name == "control"     ? &control
                            : name == "conffiles" ? &conffilesText
                            : name == "md5sums"   ? &md5sumsText
                                                  : nullptr;
        if (!text)
            continue;
        if (archive_entry_filetype(entry) != AE_IFREG || !text->empty() ||
            (text == &control && haveControl))
            return QRIX_FAIL(QXC_ERR_CORRUPT);
        haveControl = haveControl || text == &control;
        char block[kReadBlock];
        ssize_t got = 0;
        while ((got = reader.Read(block, sizeof block)) > 0) {
            if (text->size() + static_cast<std::size_t>(got) > kMaxControlFile)
                return QRIX_FAIL(QXC_ERR_CORRUPT);
            text->append(block, static_cast<std::size_t>(got));
        }
        if (got < 0)
            return false;
    }
    if (next < 0)
        return false;
    if (!haveControl || !ParseControl(control) || !ParseConffiles(conffilesText) ||
        !ParseMd5sums(md5sumsText))
        return QRIX_FAIL(QXC_ERR_CORRUPT);
    return true;
}

PackageArchive::PackageArchive() = default;
PackageArchive::~PackageArchive() = default;

bool PackageArchive::Open(const std::string &path)
{
    d.reset();
    if (path.empty() || path.front() != '/' || detail::HoldsNul(path))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    auto opened = std::make_unique<Private>();
    opened->fd.Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!opened->fd) {
        if (errno == ENOENT || errno == ENOTDIR)
            return QRIX_FAIL(QXC_ERR_NOT_FOUND);
        if (errno == EACCES || errno == EPERM)
            return QRIX_FAIL(QXC_ERR_DENIED);
        return QRIX_FAIL(errno == ENXIO ? QXC_ERR_BAD_PATH : QXC_ERR_IO);
    }
    struct stat status {};
    if (fstat(opened->fd.Get(), &status) != 0)
        return QRIX_FAIL(QXC_ERR_STAT);
    if (!S_ISREG(status.st_mode))
        return QRIX_FAIL(QXC_ERR_BAD_PATH);
    if (fcntl(opened->fd.Get(), F_SETFL, 0) != 0)
        return QRIX_FAIL(QXC_ERR_IO);
    MemberReader data;
    if (!opened->ReadControlMember() || !data.Open(opened->fd.Get(), "data.tar")) {
        const int code = QXCErrGet();
        return QRIX_FAIL(code == QXC_ERR_NO_MEMORY ? code : QXC_ERR_CORRUPT);
    }
    d = std::move(opened);
    return true;
}

bool PackageArchive::IsOpen() const
{
    return d != nullptr;
}

std::string PackageArchive::GetField(const std::string &name) const
{
    if (!d)
        return {};
    for (const auto &field : d->fields) {
        if (EqualsIgnoringCase(field.first, name))
            return field.second;
    }
    return {};
}

const std::vector<std::string> &PackageArchive::GetConffiles() const
{
    static const std::vector<std::string> kNone;
    return d ? d->conffiles : kNone;
}

namespace detail {

int PackageArchiveAccess::Fd(const PackageArchive &archive)
{
    return archive.d ? archive.d->fd.Get() : -1;
}

const Md5Digest *PackageArchiveAccess::Md5Of(const PackageArchive &archive, std::string_view path)
{
    if (!archive.d)
        return nullptr;
    const auto &sums = archive.d->md5sums;
    const auto found =
        std::lower_bound(sums.begin(), sums.end(), path, [](const auto &sum, std::string_view key) {
            return std::string_view(sum.first) < key;
        });
    return found != sums.end() && found->first == path ? &found->second : nullptr;
}

bool PackageArchiveAccess::TakeData(PackageArchive &archive)
{
    if (!archive.d || archive.d->dataTaken)
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    archive.d->dataTaken = true;
    return true;
}

// ---- MemberReader ----

namespace {

bool CompressionOf(std::string_view suffix, Compression &compression)
{
    static constexpr std::pair<std::string_view, Compression> kSuffixes[] = {
        {"", Compression::None},     {".gz", Compression::Gzip},   {".xz", Compression::Xz},
        {".zst", Compression::Zstd}, {".bz2", Compression::Bzip2},
    };
    for (const auto &[known, value] : kSuffixes) {
        if (suffix == known) {
            compression = value;
            return true;
        }
    }
    return false;
}

// Only a filter built into libarchive: ARCHIVE_WARN means it would run an external program.
bool SupportFilter(archive *reader, Compression compression)
{
    switch (compression) {
    case Compression::None:
        return true;
    case Compression::Gzip:
        return archive_read_support_filter_gzip(reader) == ARCHIVE_OK;
    case Compression::Xz:
        return archive_read_support_filter_xz(reader) == ARCHIVE_OK;
    case Compression::Zstd:
        return archive_read_support_filter_zstd(reader) == ARCHIVE_OK;
    case Compression::Bzip2:
        return archive_read_support_filter_bzip2(reader) == ARCHIVE_OK;
    }
    return false;
}

// A failure of libarchive's `reader` to open the package file: the errno behind it when the
// system refused to examine or read the file, else the file's damage (libarchive's own reports
// carry EILSEQ for a format, EINVAL for a misuse, -1 for anything else).
bool OpenFailed(archive *reader)
{
    const int error = archive_errno(reader);
    if (error > 0 && error != EILSEQ && error != EINVAL)
        return QRIX_FAIL_ERRNO(error == ENOMEM ? QXC_ERR_NO_MEMORY : QXC_ERR_IO, error);
    return QRIX_FAIL(QXC_ERR_CORRUPT);
}

// The member name's version line: "2.<minor>\n".
bool IsFormatVersion(std::string_view text)
{
    if (text.size() < 4 || text.substr(0, 2) != "2." || text.back() != '\n')
        return false;
    const std::string_view minor = text.substr(2, text.size() - 3);
    return std::all_of(minor.begin(), minor.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

} // namespace

// The decompressed stream of a member, made by a thread of its own into a ring of fixed buffers
// and taken from it by the reader's calls: the thread runs ahead by at most the ring. The thread
// reads the stream to its end and judges it whole (MemberReader::StreamEndsWhole) before it
// stops, or stops at the first failure; the reader's calls see the end or the failure once they
// have taken every buffer before it. Memory stays the ring's, whatever the member's size.
class MemberReader::Ahead {
public:
    explicit Ahead(MemberReader &reader) : reader_(reader)
    {
        for (Slot &slot : ring_)
            slot.bytes.resize(kSlotSize);
    }
    // Stops the thread where it is and joins it.
    ~Ahead()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    Ahead(const Ahead &) = delete;
    Ahead &operator=(const Ahead &) = delete;

    // False (nothing reported) when the system gives no thread. The thread blocks every signal
    // (it inherits the mask in force as it starts): the caller's own threads take them as before.
    bool Start() noexcept
    {
        sigset_t all;
        sigset_t callers;
        sigfillset(&all);
        const bool masked = pthread_sigmask(SIG_SETMASK, &all, &callers) == 0;
        bool started = true;
        try {
            thread_ = std::thread([this] { Produce(); });
        } catch (const std::system_error &) {
            started = false;
        }
        if (masked)
            pthread_sigmask(SIG_SETMASK, &callers, nullptr);
        return started;
    }
    // The next decompressed bytes in `buffer`, valid until the next call: their count, 0 at the
    // stream's end once it is found whole, -1 when decompression failed or the stream is not
    // whole (Failed says so then).
    ssize_t Take(const void **buffer)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (holding_) { // the buffer that the last call gave is free again
            holding_ = false;
            ++taken_;
            changed_.notify_all();
        }
        changed_.wait(lock, [this] { return filled_ != taken_ || status_ != Status::Running; });
        if (filled_ == taken_)
            return status_ == Status::Whole ? 0 : -1;
        const Slot &slot = ring_[taken_ % kSlots];
        holding_ = true;
        *buffer = slot.bytes.data();
        return slot.length;
    }
    // The rest of the stream taken and dropped: true when it ended whole.
    bool Drain()
    {
        const void *buffer = nullptr;
        ssize_t got = 0;
        while ((got = Take(&buffer)) > 0) {
        }
        return got == 0;
    }

private:
    static constexpr std::size_t kSlots = 8;
    static constexpr std::size_t kSlotSize = 128u << 10;
    enum class Status { Running, Whole, Failed };
    struct Slot {
        std::vector<char> bytes;
        ssize_t length = 0;
    };

    // On the thread: fills the free buffers in turn until the stream's end, a failure or a stop.
    void Produce() noexcept
    {
        for (std::uint64_t next = 0;; ++next) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || next - taken_ < kSlots; });
                if (stop_)
                    return;
            }
            Slot &slot = ring_[next % kSlots];
            const ssize_t got = reader_.Decompress(slot.bytes.data(), slot.bytes.size());
            const Status end = got < 0                     ? Status::Failed
                               : got > 0                   ? Status::Running
                               : reader_.StreamEndsWhole() ? Status::Whole
                                                           : Status::Failed;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                slot.length = got;
                if (end == Status::Running)
                    filled_ = next + 1;
                status_ = end;
            }
            changed_.notify_all();
            if (end != Status::Running)
                return;
        }
    }

    MemberReader &reader_;
    std::array<Slot, kSlots> ring_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t filled_ = 0; // buffers filled so far, by the thread
    std::uint64_t taken_ = 0;  // buffers given back so far, by the reader's calls
    bool holding_ = false;     // the reader's calls hold ring_[taken_ % kSlots]
    Status status_ = Status::Running;
    bool stop_ = false;
    std::thread thread_; // last: started once everything above is made
};

MemberReader::MemberReader() = default;

MemberReader::~MemberReader()
{
    ahead_.reset();
    for (archive *reader : {inner_, middle_, outer_}) {
        if (reader)
            archive_read_free(reader);
    }
}

bool MemberReader::Open(int fd, std::string_view prefix, Decompression decompression)
{
    struct stat file {};
    if (fstat(fd, &file) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_STAT);
    if (lseek(fd, 0, SEEK_SET) != 0)
        return QRIX_FAIL_SYS(QXC_ERR_IO);
    outer_ = archive_read_new();
    if (!outer_)
        throw std::bad_alloc();
    if (archive_read_support_format_ar(outer_) != ARCHIVE_OK)
        return QRIX_FAIL(QXC_ERR_CORRUPT);
    if (archive_read_open_fd(outer_, fd, kReadBlock) != ARCHIVE_OK)
        return OpenFailed(outer_);
    // debian-binary, then control.tar*, then data.tar*; "_" members anywhere after the first.
    static constexpr std::string_view kOrder[] = {"debian-binary", "control.tar", "data.tar"};
    std::size_t expected = 0;
    archive_entry *member = nullptr;
    while (archive_read_next_header(outer_, &member) == ARCHIVE_OK) {
        const char *rawName = archive_entry_pathname(member);
        const std::string_view name = rawName ? rawName : "";
        if (expected > 0 && name.substr(0, 1) == "_")
            continue;
        if (expected == std::size(kOrder) ||
            name.substr(0, kOrder[expected].size()) != kOrder[expected])
            return QRIX_FAIL(QXC_ERR_CORRUPT);
        // A member that claims more bytes than the file holds is cut short.
        const la_int64_t end =
            archive_read_header_position(outer_) + kArHeaderSize + archive_entry_size(member);
        if (archive_entry_size(member) < 0 || end > file.st_size)
            return QRIX_FAIL(QXC_ERR_CORRUPT);
        const std::string_view suffix = name.substr(kOrder[expected].size());
        if (expected == 0) {
            char version[16] = {};
            const la_ssize_t got = archive_read_data(outer_, version, sizeof version);
            if (!suffix.empty() || got <= 0 ||
                !IsFormatVersion(std::string_view(version, static_cast<std::size_t>(got))))
                return QRIX_FAIL(QXC_ERR_CORRUPT);
        } else if (kOrder[expected] == prefix) {
            memberSize_ = archive_entry_size(member);
            return OpenInner(suffix, decompression);
        }
        ++expected;
    }
    return QRIX_FAIL(QXC_ERR_CORRUPT);
}

bool MemberReader::OpenInner(std::string_view suffix, Decompression decompression)
{
    if (!CompressionOf(suffix, compression_))
        return QRIX_FAIL(QXC_ERR_CORRUPT);
    middle_ = archive_read_new();
    inner_ = archive_read_new();
    if (!middle_ || !inner_)
        throw std::bad_alloc();
    memberBuffer_.resize(kReadBlock);
    tarBuffer_.resize(kReadBlock);
    crc_ = crc32(0, Z_NULL, 0);
    // The stream decompressed by the filter its name announces, never passed through unchanged.
    const int filters = compression_ == Compression::None ? 1 : 2;
    archive_entry *stream = nullptr;
    if (archive_read_support_format_raw(middle_) != ARCHIVE_OK ||
        !SupportFilter(middle_, compression_) ||
        archive_read_open(middle_, this, nullptr, &MemberReader::ReadMember, nullptr) !=
            ARCHIVE_OK ||
        archive_read_next_header(middle_, &stream) != ARCHIVE_OK ||
        archive_filter_count(middle_) != filters)
        return QRIX_FAIL(QXC_ERR_CORRUPT);
    if (decompression == Decompression::Ahead) {
        ahead_ = std::make_unique<Ahead>(*this);
        if (!ahead_->Start())
            ahead_.reset();
    }
    if (archive_read_support_format_tar(inner_) != ARCHIVE_OK ||
        archive_read_open(inner_, this, nullptr, &MemberReader::ReadDecompressed, nullptr) !=
            ARCHIVE_OK)
        return QRIX_FAIL(QXC_ERR_CORRUPT);
    return true;
}

// The member's bytes as the ar reader gives them, the last 8 kept for gzip's trailer.
ssize_t MemberReader::ReadMember(archive * /*middle*/, void *self, const void **buffer)
{
    auto *reader = static_cast<MemberReader *>(self);
    auto &last = reader->lastBytes_;
    *buffer = reader->memberBuffer_.data();
    const la_ssize_t got = archive_read_data(reader->outer_, reader->memberBuffer_.data(),
                                             reader->memberBuffer_.size());
    if (got <= 0)
        return got;
    const auto *bytes = reinterpret_cast<const unsigned char *>(reader->memberBuffer_.data());
    const auto count = static_cast<std::size_t>(got);
    if (count >= last.size()) {
        std::copy(bytes + count - last.size(), bytes + count, last.begin());
    } else {
        std::move(last.begin() + count, last.end(), last.begin());
        std::copy(bytes, bytes + count, last.end() - count);
    }
    return got;
}

ssize_t MemberReader::ReadDecompressed(archive * /*inner*/, void *self, const void **buffer)
{
    auto *reader = static_cast<MemberReader *>(self);
    if (reader->ahead_)
        return reader->ahead_->Take(buffer);
    *buffer = reader->tarBuffer_.data();
    return reader->Decompress(reader->tarBuffer_.data(), reader->tarBuffer_.size());
}

ssize_t MemberReader::Decompress(void *data, std::size_t size)
{
    const la_ssize_t got = archive_read_data(middle_, data, size);
    if (got > 0 && compression_ == Compression::Gzip) {
        crc_ = crc32(crc_, static_cast<const Bytef *>(data), static_cast<uInt>(got));
        decompressed_ += static_cast<std::uint64_t>(got);
    }
    return got;
}

// After the tar's end: the rest of the stream decompressed (each filter checks what its format
// checks: xz's and zstd's checksums, bzip2's CRCs), every byte of the member taken by it, and
// gzip's CRC-32 and length, which libarchive leaves unchecked, compared here. A gzip member is
// one stream, as gzip and the package builder write it.
bool MemberReader::FinishStream()
{
    bool whole = false;
    if (ahead_) {
        whole = ahead_->Drain();
    } else {
        ssize_t got = 0;
        while ((got = Decompress(tarBuffer_.data(), tarBuffer_.size())) > 0) {
        }
        whole = got == 0 && StreamEndsWhole();
    }
    return whole || QRIX_FAIL(QXC_ERR_CORRUPT);
}

// Once Decompress gave the stream's end: whether the member was all of it, and gzip's trailer
// right. Reports nothing: the thread of Ahead calls it too.
bool MemberReader::StreamEndsWhole()
{
    if (archive_filter_bytes(middle_, -1) != memberSize_)
        return false;
    if (compression_ != Compression::Gzip)
        return true;
    const auto littleEndian = [this](std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = 4; i-- > 0;)
            value = value << 8 | lastBytes_[at + i];
        return value;
    };
    return littleEndian(0) == static_cast<std::uint32_t>(crc_) &&
           littleEndian(4) == static_cast<std::uint32_t>(decompressed_);
}

int MemberReader::Next(archive_entry *&entry)
{
    const int status = archive_read_next_header(inner_, &entry);
    if (status == ARCHIVE_EOF)
        return FinishStream() ? 0 : -1;
    if (status != ARCHIVE_OK) {
        QRIX_FAIL(QXC_ERR_CORRUPT);
        return -1;
    }
    return 1;
}

ssize_t MemberReader::Read(void *data, std::size_t size)
{
    const la_ssize_t got = archive_read_data(inner_, data, size);
    if (got < 0) {
        QRIX_FAIL(QXC_ERR_CORRUPT);
        return -1;
    }
    return got;
}

int MemberReader::ReadBlock(const void *&data, std::size_t &size, std::int64_t &offset)
{
    la_int64_t at = 0;
    const int status = archive_read_data_block(inner_, &data, &size, &at);
    if (status == ARCHIVE_EOF)
        return 0;
    if (status != ARCHIVE_OK) {
        QRIX_FAIL(QXC_ERR_CORRUPT);
        return -1;
    }
    offset = at;
    return 1;
}

} // namespace detail

} // namespace QRIX::PkgUtils
