// Properties of the journal decoder, the one reader of a file that Recover acts on: a refusal
// sets EINVAL and leaves the caller's records exactly as they were; an accepted journal is a
// sequence of whole records that encode again to exactly the bytes they were read from (what
// follows them, a record cut short, is never taken for one), and reads back as the same records.
#include "journal.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using QRIX::PkgUtils::detail::DecodeJournal;
using QRIX::PkgUtils::detail::EncodeJournalRecord;
using QRIX::PkgUtils::detail::JournalRecord;
using QRIX::PkgUtils::detail::JournalType;

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

bool SameRecords(const std::vector<JournalRecord> &a, const std::vector<JournalRecord> &b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::string left;
        std::string right;
        EncodeJournalRecord(a[i], left);
        EncodeJournalRecord(b[i], right);
        if (left != right)
            return false;
    }
    return true;
}

// What the caller held before: a refusal must leave it so.
std::vector<JournalRecord> Sentinel()
{
    JournalRecord record;
    record.type = JournalType::Placed;
    record.relPath = "sentinel";
    return {record};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string journal(reinterpret_cast<const char *>(data), size);
    std::vector<JournalRecord> records = Sentinel();
    errno = 0;
    if (!DecodeJournal(journal, records)) {
        Check(errno == EINVAL);
        Check(SameRecords(records, Sentinel()));
        return 0;
    }
    std::string encoded;
    for (const JournalRecord &record : records)
        EncodeJournalRecord(record, encoded);
    Check(encoded.size() <= journal.size());
    Check(journal.compare(0, encoded.size(), encoded) == 0);
    std::vector<JournalRecord> again;
    Check(DecodeJournal(encoded, again));
    Check(SameRecords(records, again));
    return 0;
}
