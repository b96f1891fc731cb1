// The journal's records encoded and decoded (the format is described in journal.h).
#include "journal.h"

#include "sha256.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace QRIX::PkgUtils::detail {

namespace {

// The array is nine bytes with its terminating NUL, so writers append sizeof kMagic - 1 bytes.
// Parse relies on the full nine: a type byte plus eight magic bytes is also nine, which puts the
// version at payload + sizeof kMagic.
constexpr char kMagic[] = "QRIXJRNL";
constexpr std::uint64_t kVersion = 2;
constexpr std::uint64_t kFirstVersion = 1; // without birth times
constexpr std::size_t kChecksumBytes = 8;
constexpr std::size_t kMaxPayload = 1u << 20;

// Appends the low `bytes` bytes of `value`, lowest first, whatever the host's byte order: 258 in
// four bytes becomes 02 01 00 00. Higher bits are dropped.
void PutInt(std::string &out, std::uint64_t value, int bytes = 8)
{
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void PutString(std::string &out, const std::string &text)
{
    PutInt(out, text.size(), 4);
    out += text;
}

// The first bytes of the SHA-256 of `payload`, raw.
std::string ChecksumOf(const char *payload, std::size_t length)
{
    Sha256 sha;
    sha.Update(payload, length);
    const std::string hex = sha.FinalHex();
    std::string raw;
    // Two hex digits make one raw byte, so the first 16 digits of the digest give the 8 bytes
    // stored.
    for (std::size_t i = 0; i < kChecksumBytes; ++i)
        raw += static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return raw;
}

// A bounds-checked cursor over bytes it does not own, so the buffer must outlive it. pos_ never
// passes length_, which keeps the subtraction length_ - pos_ from wrapping in the checks below.
class Reader {
public:
    Reader(const char *data, std::size_t length) : data_(data), length_(length) {}
    bool Int(std::uint64_t &value, int bytes = 8)
    {
        if (length_ - pos_ < static_cast<std::size_t>(bytes))
            return false;
        value = 0;
        // The cast to unsigned char matters: where char is signed, a byte of 0x80 or more would
        // otherwise extend its sign over the higher bits of the result.
        for (int i = 0; i < bytes; ++i) {
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(data_[pos_ + i]))
                     << (8 * i);
        }
        pos_ += static_cast<std::size_t>(bytes);
        return true;
    }
    bool String(std::string &text)
    {
        std::uint64_t size = 0;
        // Int has already moved past the length when the remaining bytes are compared with it. A
        // failure here does not rewind, so the reader is of no further use.
        if (!Int(size, 4) || length_ - pos_ < size)
            return false;
        text.assign(data_ + pos_, size);
        pos_ += size;
        return true;
    }
    bool AtEnd() const { return pos_ == length_; }

private:
    const char *data_;
    std::size_t length_;
    std::size_t pos_ = 0;
};

void PutInts(std::string &out, std::initializer_list<std::uint64_t> values)
{
    for (const std::uint64_t value : values)
        PutInt(out, value);
}

// Takes pointers because an initializer list of strings would copy each one.
void PutStrings(std::string &out, std::initializer_list<const std::string *> texts)
{
    for (const std::string *text : texts)
        PutString(out, *text);
}

// Field order and widths here must mirror Parse exactly, since nothing in the bytes names a field.
// A change to either needs the same change in the other and, for journals already on disk, a new
// version.
std::string Payload(const JournalRecord &r)
{
    std::string p;
    PutInt(p, static_cast<std::uint8_t>(r.type), 1);
    // Version 0 stands for the current format, so it writes birth times as 2 does; only a record
    // read from a version 1 journal goes without them.
    const bool births = r.version == 0 || r.version >= 2;
    switch (r.type) {
    case JournalType::Header:
        p.append(kMagic, sizeof kMagic - 1);
        PutInt(p, r.version == 0 ? kVersion : r.version);
        break;
    case JournalType::Stage:
        PutInts(p, {r.kind});
        PutStrings(p, {&r.relPath, &r.name, &r.spare});
        break;
    case JournalType::MakeDir:
        PutInts(p, {r.flags});
        PutStrings(p, {&r.relPath, &r.name});
        PutInts(p, {r.dev, r.ino});
        if (births)
            PutInts(p, {r.birth});
        break;
    case JournalType::Entry:
        PutInts(p, {r.kind, r.flags});
        PutStrings(p, {&r.relPath, &r.name, &r.spare});
        PutInts(p, {r.dev, r.ino, r.oldDev, r.oldIno, r.oldMode, r.oldUid, r.oldGid, r.pinDev,
                    r.pinIno, r.uid, r.gid, r.mode});
        if (births)
            PutInts(p, {r.birth, r.oldBirth, r.pinBirth});
        break;
    case JournalType::DirTime:
        PutStrings(p, {&r.relPath, &r.name});
        PutInts(p, {r.pinDev, r.pinIno, r.mtimeSec, r.mtimeNsec, r.oldSec, r.oldNsec});
        break;
    case JournalType::Commit:
    case JournalType::Placed:
        break;
    }
    return p;
}

// Reads the payload of a record of a journal of `version` (the header sets it: 0 before it).
bool Parse(const char *payload, std::size_t length, std::uint64_t &version, JournalRecord &r)
{
    Reader in(payload, length);
    std::uint64_t type = 0;
    if (!in.Int(type, 1))
        return false;
    // Any byte value fits the enum's underlying type; one that names no record type matches no
    // case and reaches the final return false.
    r.type = static_cast<JournalType>(type);
    const bool births = version >= 2;
    switch (r.type) {
    case JournalType::Header:
        // The length test comes first so that memcmp and the second Reader stay inside the
        // payload: 1 type byte, 8 of magic and 8 of version make 17. `version` is overwritten even
        // when its value is then refused.
        return length == sizeof kMagic + 8 &&
               std::memcmp(payload + 1, kMagic, sizeof kMagic - 1) == 0 &&
               Reader(payload + sizeof kMagic, 8).Int(version) && version >= kFirstVersion &&
               version <= kVersion;
    case JournalType::Stage:
        return in.Int(r.kind) && in.String(r.relPath) && in.String(r.name) && in.String(r.spare) &&
               in.AtEnd();
    case JournalType::MakeDir:
        return in.Int(r.flags) && in.String(r.relPath) && in.String(r.name) && in.Int(r.dev) &&
               in.Int(r.ino) && (!births || in.Int(r.birth)) && in.AtEnd();
    case JournalType::Entry: {
        bool ok = in.Int(r.kind) && in.Int(r.flags) && in.String(r.relPath) && in.String(r.name) &&
                  in.String(r.spare);
        for (std::uint64_t *value : {&r.dev, &r.ino, &r.oldDev, &r.oldIno, &r.oldMode, &r.oldUid,
                                     &r.oldGid, &r.pinDev, &r.pinIno, &r.uid, &r.gid, &r.mode})
            ok = ok && in.Int(*value);
        // Without birth times the three fields keep their default 0, which IsSameBirth takes as
        // none recorded. AtEnd then refuses a record whose layout belongs to the other version.
        if (births) {
            for (std::uint64_t *value : {&r.birth, &r.oldBirth, &r.pinBirth})
                ok = ok && in.Int(*value);
        }
        return ok && in.AtEnd();
    }
    case JournalType::DirTime: {
        bool ok = in.String(r.relPath) && in.String(r.name);
        for (std::uint64_t *value :
             {&r.pinDev, &r.pinIno, &r.mtimeSec, &r.mtimeNsec, &r.oldSec, &r.oldNsec})
            ok = ok && in.Int(*value);
        return ok && in.AtEnd();
    }
    case JournalType::Commit:
    case JournalType::Placed:
        return in.AtEnd();
    }
    return false;
}

// True when `data` is the beginning of the header record of a version this library reads.
bool IsHeaderPrefix(const std::string &data)
{
    // Each version is tried because the checksum, which precedes the payload, differs with the
    // version number. A complete header record is 29 bytes: 4 of length, 8 of checksum, 17 of
    // payload.
    for (std::uint64_t version = kFirstVersion; version <= kVersion; ++version) {
        JournalRecord header;
        header.version = version;
        std::string bytes;
        EncodeJournalRecord(header, bytes);
        if (data.size() <= bytes.size() && bytes.compare(0, data.size(), data) == 0)
            return true;
    }
    return false;
}

} // namespace

// Appends without clearing `out`, so several records can be gathered in one string. The checksum
// covers the payload alone, not the length before it.
void EncodeJournalRecord(const JournalRecord &record, std::string &out)
{
    const std::string payload = Payload(record);
    PutInt(out, payload.size(), 4);
    out += ChecksumOf(payload.data(), payload.size());
    out += payload;
}

bool DecodeJournal(const std::string &data, std::vector<JournalRecord> &records)
{
    // Records gather here and reach the caller only on success; after a failure `records` is as it
    // was. Empty data skips the loop and succeeds with no records.
    std::vector<JournalRecord> found;
    std::uint64_t version = 0;
    std::size_t pos = 0;
    while (pos < data.size()) {
        Reader head(data.data() + pos, data.size() - pos);
        std::uint64_t length = 0;
        const std::size_t start = pos + 4 + kChecksumBytes;
        const bool lengthRead = head.Int(length, 4);
        if (lengthRead && length > kMaxPayload) {
            errno = EINVAL; // no record is that long: damage, not a record cut short
            return false;
        }
        // `start` may lie past the end when fewer than 12 bytes remain, so it is compared before
        // the subtraction, which would otherwise wrap to a huge value.
        const bool complete = lengthRead && start <= data.size() && data.size() - start >= length;
        const bool sound = complete && ChecksumOf(data.data() + start, length) ==
                                           data.substr(pos + 4, kChecksumBytes);
        if (!sound) {
            // Cut short at the end: that record was never written (a header cut short leaves a
            // journal of nothing). Anything else is damage.
            const bool atEnd = !complete || start + length == data.size();
            // A complete last record with a wrong checksum also counts as cut short, while the
            // same mismatch with bytes after it is damage. With nothing decoded yet, the data must
            // match the start of a real header, so an unrelated short file is refused.
            if (atEnd && (!found.empty() || IsHeaderPrefix(data)))
                break;
            errno = EINVAL;
            return false;
        }
        JournalRecord record;
        // Parse sets `version` from the header, and the later records are read by it. The second
        // test demands a header first and refuses another one afterwards.
        if (!Parse(data.data() + start, length, version, record) ||
            (found.empty() != (record.type == JournalType::Header))) {
            errno = EINVAL;
            return false;
        }
        // The current version is stored as 0, the value a new record has, and version 1 stays 1;
        // Payload then chooses the same layout again.
        record.version = version == kVersion ? 0 : version;
        found.push_back(std::move(record));
        pos = start + length;
    }
    records = std::move(found);
    return true;
}

} // namespace QRIX::PkgUtils::detail
