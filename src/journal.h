// The journal of a transaction: a file below the root that names, before they exist, every
// staging entry and directory that the transaction makes, then, before Commit changes the first
// destination, every entry with what was under its name, so that Recover can put the root back
// as it was, or finish what Commit began, after a crash at any moment.
//
// Format: records, each a little-endian u32 payload length, the first 8 bytes of the payload's
// SHA-256, and the payload; a payload is a type byte and fields (integers little-endian u64,
// strings as a u32 length and their bytes). The first record is the header ("QRIXJRNL" and the
// format version, 2 since 1.3.0; version 1 is read too, its records without the birth times).
// The records:
//   Stage     a staging name reserved beside a destination before anything is made under it
//             (kind, relPath, name, spare). Names are reserved in batches, one write call each,
//             for consecutive entries of one directory: the record names the entry it was
//             reserved for, and any entry whose path has the same directory part may take the
//             name (Recover looks for it there alone); a name never taken holds nothing;
//   MakeDir   a directory about to be made (adopted 0) or made (adopted 1, with its inode;
//             version 2: then its birth time);
//   Entry     one entry as Commit will apply it, in the order it applies them: kind, flags,
//             relPath, name, spare, the staged inode, what is under the name now (inode, mode,
//             owner; nothing, without a look, for a file or link that may replace nothing: its
//             rename fails when anything is there), the inode a removal or a directory's
//             attributes are pinned to, the attributes Commit gives; version 2: then the birth
//             times of the staged, the old and the pinned inode;
//   DirTime   an existing directory whose time Commit sets once every entry is in place and
//             every old one dropped (relPath, name, its pinned inode, the time it gets and the
//             one it had), written with the Entry records;
//   Commit    the Entry records are complete: destinations may change from here on;
//   Placed    every entry is in place: only the old entries remain to be removed.
// A birth time is a u64 of nanoseconds since the epoch, 0 where the filesystem records none (or
// the inode was not seen): with one, an inode number used again by a later entry is another entry.
// A record cut short at the end of the file (a length or checksum that does not match what
// follows) was never written, as a crash between write calls leaves it; any other mismatch, an
// unknown type or another version makes the journal malformed.
//
// Order of durability (Durability::Sync; a killed process needs none, the page cache keeps what
// was written): the Stage and MakeDir records reach the file before the entries they name exist;
// the first syncfs of Commit makes the staged data, the Entry records and the directories made
// durable; then the Commit record is written and the file fdatasync'ed before the first rename;
// after the last rename the Placed record is written and the second syncfs makes it, with every
// rename, durable before the first old entry is removed. A crash before Placed is durable is
// rolled back: every old entry still exists under its staging name, whichever renames reached
// the disk (each is recognised by inode). ext4 commits metadata in order, but Recover relies on
// no order among the renames themselves.
#ifndef QRIX_PKGUTILS_JOURNAL_H
#define QRIX_PKGUTILS_JOURNAL_H

#include "inode_guard.h" // StatWithBirth, StatFdWithBirth
#include "unique_fd.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace QRIX::PkgUtils::detail {

enum class JournalType : std::uint8_t {
    Header = 1,
    Stage,
    MakeDir,
    Entry,
    Commit,
    Placed,
    DirTime
};

/// The kind of a transaction's entry, as Stage and Entry records store it: the values are on disk,
/// so each keeps its number. File, Symlink: staged beside the destination. Removal: an entry
/// moved away (AddRemoval, AddObsolete). Tree: a new directory staged whole, with its contents
/// inside under their final names. DirAttrs: an existing directory that gets new owner and mode.
/// RemoveDir: an obsolete directory, removed after a successful Commit when empty. Guard: what
/// AddConfigFile found at a configuration file's name, checked at Commit (and given attributes
/// when the content was the new one already).
enum class Kind : std::uint8_t {
    File = 0,
    Symlink = 1,
    Removal = 2,
    Tree = 3,
    DirAttrs = 4,
    RemoveDir = 5,
    Guard = 6,
};
constexpr std::uint64_t kLastKind = static_cast<std::uint64_t>(Kind::Guard);

/// The flag bits of an Entry record.
/// An entry was under the name as Commit began (oldDev, oldIno and the old attributes are its).
constexpr std::uint64_t kEntryHadOld = 1U << 0;
/// A file or link that may replace an empty directory, after the removals.
constexpr std::uint64_t kEntryReplacesDir = 1U << 1;
/// A Guard whose entry Commit gives the attributes recorded.
constexpr std::uint64_t kEntryAppliesAttrs = 1U << 2;
/// The flag of a MakeDir record: the directory is made, with its inode (else about to be made).
constexpr std::uint64_t kMadeDirAdopted = 1U << 0;

/// One record. Fields that a type does not have stay zero or empty.
struct JournalRecord {
    JournalType type = JournalType::Header;
    std::uint64_t kind = 0;               // Stage, Entry: the entry's Kind
    std::uint64_t flags = 0;              // Entry: kEntry... bits; MakeDir: kMadeDirAdopted
    std::string relPath;                  // the entry's path as written (MakeDir: the directory's)
    std::string name;                     // its last component
    std::string spare;                    // its staging name
    std::uint64_t dev = 0, ino = 0;       // Entry: the staged inode; MakeDir: the directory's
    std::uint64_t oldDev = 0, oldIno = 0; // Entry: what is under the name now
    std::uint64_t oldMode = 0, oldUid = 0, oldGid = 0;
    std::uint64_t pinDev = 0, pinIno = 0;     // Entry: a removal's or directory's pinned inode
    std::uint64_t uid = 0, gid = 0, mode = 0; // Entry: the attributes Commit gives (Tree, DirAttrs)
    std::uint64_t mtimeSec = 0, mtimeNsec = 0; // DirTime: the time Commit gives (seconds as
    std::uint64_t oldSec = 0, oldNsec = 0;     // two's complement) and the one it had
    // Birth times (0: none recorded): Entry: of dev/ino, oldDev/oldIno, pinDev/pinIno; MakeDir:
    // of dev/ino.
    std::uint64_t birth = 0, oldBirth = 0, pinBirth = 0;
    // The format version the record is encoded in: 0 for this library's (what it writes), or the
    // older version of the journal it was read from, so that it encodes again to the same bytes.
    std::uint64_t version = 0;
};

/// True when an inode seen with birth time `seen` may be the one recorded with `recorded`: no
/// birth time recorded, or the same one.
inline bool IsSameBirth(std::uint64_t recorded, std::uint64_t seen)
{
    return recorded == 0 || recorded == seen;
}

/// Appends the encoded `record` to `out`.
void EncodeJournalRecord(const JournalRecord &record, std::string &out);

/// The records of the journal `data` (the whole file). Returns true when it is well formed (a
/// record cut short at the end left out); false with errno EINVAL when malformed: no header,
/// another version, a bad checksum or length before the end, an unknown type.
bool DecodeJournal(const std::string &data, std::vector<JournalRecord> &records);

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_JOURNAL_H
