// The manifest as a value: entries kept in byte order of their paths, each path once, every
// refused Add or FromJson leaving it exactly as it was, the JSON form written and read back
// unchanged, and copies that do not share.
#include <qrix/pkgutils/manifest.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "error_code.h"
#include "manifest_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace manifesttest;
using qrixtest::Hex;

// A manifest holding one entry of each type, to see that a refusal changes none of them.
Manifest Prefilled()
{
    // EXPECT_ is used here because the ASSERT_ macros contain a plain return and compile only in
    // functions that return void. If an Add fails, the failure is reported and the manifest is
    // still returned.
    Manifest manifest;
    // The size agrees with the hash: "alpha\n" is 6 bytes, and kAlphaHash is its SHA-256.
    ManifestEntry config = FileEntry("etc/app.conf", kAlphaHash, 6);
    config.config = true;
    EXPECT_TRUE(manifest.Add(DirEntry("etc")));
    EXPECT_TRUE(manifest.Add(config));
    // Tests below rely on these three paths and on there being three entries. ManifestAddTaken
    // expects a size of 4 after one more Add, and the duplicate test offers the same paths again.
    EXPECT_TRUE(manifest.Add(LinkEntry("etc/link", "app.conf")));
    return manifest;
}

// Checks one refusal after the fact. The call under test is written as the argument for `result`,
// so it has already run when the body starts, and `manifest`, being a reference, shows its state
// after the call. `before` must therefore be taken by the caller ahead of the call.
void ExpectRefused(bool result, int code, const Manifest &manifest, const std::string &before)
{
    EXPECT_FALSE(result);
    // The recorded error is read before Text() runs ToJson on the manifest, so nothing done for
    // the comparison comes between the refusal and this check. Hex() makes a mismatch readable as
    // a code.
    EXPECT_EQ(Hex(QXCErrGet()), Hex(code));
    // The file recorded with the error shows that the refusal was raised in manifest.cpp and is
    // not an error left by some other source.
    EXPECT_STREQ(QXCErrorGetFile(), "manifest.cpp");
    EXPECT_EQ(Text(manifest), before);
}

// ---- Order and lookup ----

TEST(ManifestOrder, EntriesSortedByBytesOfTheirPaths)
{
    // '-' (0x2D) < '.' (0x2E) < '/' (0x2F) < 'A' < 'a', and a byte above 0x7F after them all.
    const std::vector<std::string> added{"a/b", "\xc3\xa9", "a.b", "b", "a", "a-b", "A", "a/b/c"};
    // "a" comes first among its kin as their prefix, then the byte after it decides: "a-b", "a.b",
    // "a/b". So a directory is not directly followed by its contents. "\xc3\xa9" comes last only
    // if bytes compare as unsigned; as signed chars they would be negative and sort first.
    const std::vector<std::string> expected{"A",   "a",     "a-b", "a.b",
                                            "a/b", "a/b/c", "b",   "\xc3\xa9"};
    Manifest manifest;
    for (const std::string &path : added)
        ASSERT_TRUE(manifest.Add(FileEntry(path))) << path;
    EXPECT_EQ(Paths(manifest), expected);
    for (size_t i = 0; i < expected.size(); ++i) {
        const ManifestEntry *found = manifest.Find(expected[i]);
        ASSERT_NE(found, nullptr) << expected[i];
        // Compares addresses, not contents: Find must give the very entry that the index gives,
        // not a copy of it.
        EXPECT_EQ(found, &manifest.GetEntry(i)) << expected[i];
    }
    // Near misses that fall at different places in the sorted list: "" and "0" before the first
    // entry, "a-" just before "a-b", "a/b/" between "a/b" and "a/b/c", "aa" between "a/b/c" and
    // "b", "c" after "b". A lookup that took the nearest entry or matched by prefix would return
    // something here.
    for (const char *absent : {"", "a/", "/a", "a/b/", "c", "a-", "aa", "0"})
        EXPECT_EQ(manifest.Find(absent), nullptr) << absent;
}

// The three entries are well formed, so the taken path is the one ground for refusal, and it has
// its own code, QXC_ERR_EXISTS. "etc" is held as a directory and offered as a file, "etc/app.conf"
// the other way round, and "etc/link" comes as a link again with another target, which must not
// replace the old one.
TEST(ManifestOrder, PathTakenIsRefusedWhateverTheType)
{
    Manifest manifest = Prefilled();
    const std::string before = Text(manifest);
    for (const ManifestEntry &entry :
         {FileEntry("etc"), DirEntry("etc/app.conf"), LinkEntry("etc/link", "other")}) {
        // The checks sit inside ExpectRefused, where a failure would point to the same place for
        // each entry; the trace adds the path that was being tried.
        SCOPED_TRACE(entry.path);
        ExpectRefused(manifest.Add(entry), QXC_ERR_EXISTS, manifest, before);
    }
}

// Values that a narrower or wrongly signed field would change: the highest 32-bit uid, a time one
// second before the epoch, and a mode with the set-user-ID bit above the nine permission bits.
// SameEntry compares field by field, so nothing depends on the JSON form.
TEST(ManifestOrder, AddedEntryReadsBackAsGiven)
{
    ManifestEntry entry = FileEntry("usr/bin/tool", kAlphaHash, 6, 04755);
    entry.attrs.uid = 4294967295U;
    entry.attrs.gid = 65534;
    entry.mtime = -1;
    Manifest manifest;
    ASSERT_TRUE(manifest.Add(entry));
    ASSERT_EQ(manifest.GetSize(), 1u);
    EXPECT_TRUE(SameEntry(manifest.GetEntry(0), entry));
}

// ---- Add: what is taken and what is refused ----

struct AddCase {
    // Letters and digits, with no name repeated within an instantiation: googletest asks this of
    // the names that a generator such as the RowName() passed below gives to parameterized tests.
    const char *name;
    ManifestEntry entry;
};

// Without a printer for the type, googletest would show a failing parameter as a dump of its raw
// bytes.
QRIXTEST_PRINT_BY_NAME(AddCase);

// Takes the entry by value, so the shared kFile, kLink and kDir stay as they are while a row gets
// its changed copy. For example, With(kLink, ...) setting size to 4 gives a link that is valid in
// everything but its size.
ManifestEntry With(ManifestEntry entry, const std::function<void(ManifestEntry &)> &change)
{
    change(entry);
    return entry;
}

// Empty, but a class of its own: googletest runs each TEST_P of a suite with each row instantiated
// for it, so refused and accepted rows need separate suites.
class ManifestAddRefused : public testing::TestWithParam<AddCase> {};

TEST_P(ManifestAddRefused, InvalidArgumentAndManifestUnchanged)
{
    // Starting from a filled manifest lets "unchanged" mean more than "still empty". The rows use
    // paths that Prefilled() does not hold, so a refusal cannot come from a path being taken.
    Manifest manifest = Prefilled();
    const std::string before = Text(manifest);
    ExpectRefused(manifest.Add(GetParam().entry), QXC_ERR_INVALID_ARG, manifest, before);
}

// Valid entries, one of each type, from which rows are made by changing a field with With(). Since
// the base is accepted as it stands, the refusal can be put down to that change.
const ManifestEntry kFile = FileEntry("usr/bin/tool", kAlphaHash, 6);
const ManifestEntry kLink = LinkEntry("usr/bin/link", "tool");
const ManifestEntry kDir = DirEntry("usr/bin");

// Modes fail from 010000 on, one above 07777, and so does 040755, a directory's st_mode with its
// type bits left in. The hash rows sit one digit either side of 64, or keep the length and break
// the alphabet. The strings with a NUL byte are given a length (9 and 5), as they would otherwise
// end at the NUL and be valid. The link's size of 4 is the length of "tool", as lstat would report
// it, and is refused all the same.
INSTANTIATE_TEST_SUITE_P(
    Rows, ManifestAddRefused,
    testing::Values(
        AddCase{"EmptyPath", FileEntry("")}, AddCase{"LeadingSlash", FileEntry("/usr/bin/tool")},
        AddCase{"DotComponent", FileEntry("usr/./tool")}, AddCase{"LeadingDot", FileEntry("./usr")},
        AddCase{"DotAlone", DirEntry(".")},
        AddCase{"DotDotComponent", FileEntry("usr/../etc/shadow")},
        AddCase{"DotDotAtEnd", DirEntry("usr/..")}, AddCase{"DotDotAlone", DirEntry("..")},
        AddCase{"EmptyComponent", FileEntry("usr//tool")},
        AddCase{"TrailingSlash", DirEntry("usr/")}, AddCase{"SlashAlone", DirEntry("/")},
        AddCase{"NulByte", FileEntry(std::string("usr/to\0ol", 9))},
        AddCase{"Mode010000", FileEntry("a", kEmptyHash, 0, 010000)},
        AddCase{"ModeWithTypeBits", DirEntry("a", 040755)},
        AddCase{"HashUppercase",
                FileEntry("a", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855")},
        AddCase{"Hash63Digits", FileEntry("a", kEmptyHash.substr(1))},
        AddCase{"Hash65Digits", FileEntry("a", kEmptyHash + "0")},
        AddCase{"HashNonHex", FileEntry("a", "g" + kEmptyHash.substr(1))},
        AddCase{"HashEmpty", FileEntry("a", "")},
        AddCase{"FileWithTarget", With(kFile, [](ManifestEntry &e) { e.target = "x"; })},
        AddCase{"LinkEmptyTarget", LinkEntry("a", "")},
        AddCase{"LinkTargetNul", LinkEntry("a", std::string("to\0ol", 5))},
        AddCase{"LinkWithHash", With(kLink, [](ManifestEntry &e) { e.sha256 = kEmptyHash; })},
        AddCase{"LinkWithSize", With(kLink, [](ManifestEntry &e) { e.size = 4; })},
        AddCase{"LinkConfig", With(kLink, [](ManifestEntry &e) { e.config = true; })},
        AddCase{"DirWithHash", With(kDir, [](ManifestEntry &e) { e.sha256 = kEmptyHash; })},
        AddCase{"DirWithTarget", With(kDir, [](ManifestEntry &e) { e.target = "x"; })},
        AddCase{"DirWithSize", With(kDir, [](ManifestEntry &e) { e.size = 1; })},
        AddCase{"DirConfig", With(kDir, [](ManifestEntry &e) { e.config = true; })},
        AddCase{"UnknownType",
                With(kFile, [](ManifestEntry &e) { e.type = static_cast<EntryType>(7); })}),
    qrixtest::RowName());

// The counterpart of ManifestAddRefused: values at the edge of what is allowed, or odd-looking
// ones that must not be refused.
class ManifestAddTaken : public testing::TestWithParam<AddCase> {};

TEST_P(ManifestAddTaken, ReadsBackAsGiven)
{
    Manifest manifest = Prefilled();
    ASSERT_TRUE(manifest.Add(GetParam().entry));
    const ManifestEntry *found = manifest.Find(GetParam().entry.path);
    // An ASSERT, since the next check dereferences the pointer.
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(SameEntry(*found, GetParam().entry));
    // The three entries of Prefilled() and the new one.
    EXPECT_EQ(manifest.GetSize(), 4u);
}

// Rules for `path` do not carry over to `target`: a link may point to an absolute path or climb
// with "..", as the target is kept as text. In a path just the whole components "." and ".." are
// barred, so ".b", "..c" and "..." pass. Paths are bytes and need not be UTF-8. Mode 07777 is the
// last one allowed, next to the refused 010000.
INSTANTIATE_TEST_SUITE_P(
    Rows, ManifestAddTaken,
    testing::Values(
        AddCase{"Mode07777", FileEntry("a", kEmptyHash, 0, 07777)},
        AddCase{"ModeZero", DirEntry("a", 0)},
        AddCase{"HighestIds",
                With(kFile, [](ManifestEntry &e) { e.attrs.uid = e.attrs.gid = 4294967295U; })},
        AddCase{"MtimeBeforeEpoch", With(kDir, [](ManifestEntry &e) { e.mtime = -86400; })},
        AddCase{"HugeSize", With(kFile, [](ManifestEntry &e) { e.size = ~0ULL; })},
        AddCase{"ConfigFile", With(kFile, [](ManifestEntry &e) { e.config = true; })},
        AddCase{"LinkAbsoluteTarget", LinkEntry("a", "/etc/shadow")},
        AddCase{"LinkTargetClimbing", LinkEntry("a", "../../..")},
        AddCase{"LinkModeAnything", With(kLink, [](ManifestEntry &e) { e.attrs.mode = 0; })},
        AddCase{"DotsInsideNames", FileEntry("a/.b/..c/...")},
        AddCase{"NotUtf8", FileEntry("a/\xff\xfe")}),
    qrixtest::RowName());

// ---- FromJson ----

// One entry object of each type, as text, for the rows to vary.
const std::string kFileJson = R"({"path":"a","type":"file","uid":0,"gid":0,"mode":420,"mtime":0,)"
                              R"("size":0,"sha256":")" +
                              kEmptyHash + R"("})";
// JSON has no octal numbers, so modes stand in decimal: 511 is 0777 here, 420 in the file entry is
// 0644, and 493 in the directory entry is 0755.
const std::string kLinkJson =
    R"({"path":"l","type":"symlink","uid":0,"gid":0,"mode":511,"mtime":0,"target":"a"})";
// Has just the six members common to the three types. None of the three base objects has "config",
// which may be left out.
const std::string kDirJson =
    R"({"path":"d","type":"directory","uid":0,"gid":0,"mode":493,"mtime":0})";

// Joins text without checking it: the caller puts the commas between entries. Doc("") gives an
// empty list, and Doc("1") a list whose element is not an object.
std::string Doc(const std::string &entries)
{
    return R"({"version":1,"entries":[)" + entries + "]}";
}

// `object` (flat, one line) with member `name` given `value` (JSON text), added when missing,
// or dropped when `value` is empty.
std::string Set(const std::string &object, const std::string &name, const std::string &value)
{
    std::string text = object;
    // The quotes and the colon are part of the key, so a member is not mistaken for a string value
    // with the same text, such as "file".
    const std::string key = "\"" + name + "\":";
    const size_t at = text.find(key);
    if (at == std::string::npos) {
        // The new member goes before the closing brace with a comma in front, so the object must
        // already have a member: {"a":1} becomes {"a":1,"x":0}. Dropping a member that is not
        // there changes nothing.
        if (!value.empty())
            text.insert(text.size() - 1, "," + key + value);
        return text;
    }
    // Finds the end of the old value. A string runs to its next quote, so it must hold no escaped
    // quote; anything else runs to the next comma or brace, so it must not be an array or object.
    // The replacement is free of these limits.
    size_t end = at + key.size();
    if (text[end] == '"')
        end = text.find('"', end + 1) + 1;
    else
        end = text.find_first_of(",}", end);
    if (value.empty()) {
        // One comma has to go along with the member or the text is no longer JSON. Dropping
        // "mtime" from kDirJson removes the comma before it; "path" stands first, after the brace,
        // so there the comma after it is removed.
        const size_t from = text[at - 1] == ',' ? at - 1 : at;
        const size_t to = text[at - 1] == ',' ? end : end + (text[end] == ',' ? 1 : 0);
        text.erase(from, to - from);
    } else {
        // Replaces the value and leaves the key. The value is JSON text, so an empty string is
        // passed as two quotes, while an empty C++ string means drop.
        text.replace(at + key.size(), end - at - key.size(), value);
    }
    return text;
}

struct JsonCase {
    const char *name;
    // The text of a whole document. It must be well-formed JSON even though the manifest is not
    // valid, since both tests stop if it does not parse.
    std::string json;
    std::string reason; // what FromJson's reason says: the member at fault, then what is wrong
};

QRIXTEST_PRINT_BY_NAME(JsonCase);

// Both tests below run for each row of the five instantiations that follow, so a new row needs a
// reason as well as a document.
class ManifestFromJsonRefused : public testing::TestWithParam<JsonCase> {};

TEST_P(ManifestFromJsonRefused, InvalidArgumentAndManifestUnchanged)
{
    Json::Value json;
    ASSERT_TRUE(Parse(GetParam().json, json)) << GetParam().json;
    Manifest manifest = Prefilled();
    const std::string before = Text(manifest);
    // Calls FromJson without a reason: the result, the error code and the untouched manifest must
    // not depend on whether the caller asks for one.
    ExpectRefused(manifest.FromJson(json), QXC_ERR_INVALID_ARG, manifest, before);
}

TEST_P(ManifestFromJsonRefused, ReasonNamesTheMemberAtFault)
{
    Json::Value json;
    ASSERT_TRUE(Parse(GetParam().json, json)) << GetParam().json;
    Manifest manifest = Prefilled();
    const std::string before = Text(manifest);
    // Text already in the string must be replaced; if FromJson appended to it, the exact
    // comparison below would fail.
    std::string reason = "left from before";
    ExpectRefused(manifest.FromJson(json, reason), QXC_ERR_INVALID_ARG, manifest, before);
    // The whole message is compared, so rewording a reason in the manifest code means changing the
    // rows that expect it.
    EXPECT_EQ(reason, GetParam().reason);
}

// A second valid file entry, different from kFileJson in its path alone, so that a document can
// hold two files without a clash.
const std::string kFile2 = Set(kFileJson, "path", R"("b")");

// Faults in the outer object or in the kind of an entry. 1.0 is refused as a version although it
// equals 1, and a null "entries" counts as present but wrong, not as missing. An unknown member is
// named plainly when simple, but an empty name is shown as "" and other bytes are escaped inside
// quotes: a quote becomes \x22 and a newline \x0a, which keeps the reason on one line.
INSTANTIATE_TEST_SUITE_P(
    Form, ManifestFromJsonRefused,
    testing::Values(
        JsonCase{"NotAnObject", "[]", "manifest: not an object"},
        JsonCase{"Null", "null", "manifest: not an object"},
        JsonCase{"VersionTwo", R"({"version":2,"entries":[]})", "version: not 1"},
        JsonCase{"VersionZero", R"({"version":0,"entries":[]})", "version: not 1"},
        JsonCase{"VersionMissing", R"({"entries":[]})", "version: missing"},
        JsonCase{"VersionString", R"({"version":"1","entries":[]})", "version: not 1"},
        JsonCase{"VersionFraction", R"({"version":1.0,"entries":[]})", "version: not 1"},
        JsonCase{"VersionNegative", R"({"version":-1,"entries":[]})", "version: not 1"},
        JsonCase{"EntriesMissing", R"({"version":1})", "entries: missing"},
        JsonCase{"EntriesObject", R"({"version":1,"entries":{}})", "entries: not an array"},
        JsonCase{"EntriesNull", R"({"version":1,"entries":null})", "entries: not an array"},
        JsonCase{"UnknownTopMember", R"({"version":1,"entries":[],"x":0})",
                 "x: not a member of a manifest"},
        JsonCase{"UnknownEmptyMember", R"({"version":1,"entries":[],"":0})",
                 "\"\": not a member of a manifest"},
        JsonCase{"UnknownMemberOfOtherBytes", "{\"version\":1,\"entries\":[],\"a\\\"b\\nc\":0}",
                 "\"a\\x22b\\x0ac\": not a member of a manifest"},
        JsonCase{"EntryNotObject", Doc("1"), "entries[0]: not an object"},
        JsonCase{"EntryArray", Doc("[]"), "entries[0]: not an object"}),
    qrixtest::RowName());

// Set() with an empty value drops the member, leaving one gap in an otherwise valid entry.
// "config" has no row here because it may be absent.
INSTANTIATE_TEST_SUITE_P(
    MissingMember, ManifestFromJsonRefused,
    testing::Values(
        JsonCase{"FilePath", Doc(Set(kFileJson, "path", "")), "entries[0].path: missing"},
        JsonCase{"FileType", Doc(Set(kFileJson, "type", "")), "entries[0].type: missing"},
        JsonCase{"FileUid", Doc(Set(kFileJson, "uid", "")), "entries[0].uid: missing"},
        JsonCase{"FileGid", Doc(Set(kFileJson, "gid", "")), "entries[0].gid: missing"},
        JsonCase{"FileMode", Doc(Set(kFileJson, "mode", "")), "entries[0].mode: missing"},
        JsonCase{"FileMtime", Doc(Set(kFileJson, "mtime", "")), "entries[0].mtime: missing"},
        JsonCase{"FileSize", Doc(Set(kFileJson, "size", "")), "entries[0].size: missing"},
        JsonCase{"FileSha256", Doc(Set(kFileJson, "sha256", "")), "entries[0].sha256: missing"},
        JsonCase{"LinkTarget", Doc(Set(kLinkJson, "target", "")), "entries[0].target: missing"},
        JsonCase{"LinkUid", Doc(Set(kLinkJson, "uid", "")), "entries[0].uid: missing"},
        JsonCase{"LinkMode", Doc(Set(kLinkJson, "mode", "")), "entries[0].mode: missing"},
        JsonCase{"DirPath", Doc(Set(kDirJson, "path", "")), "entries[0].path: missing"},
        JsonCase{"DirGid", Doc(Set(kDirJson, "gid", "")), "entries[0].gid: missing"},
        JsonCase{"DirMtime", Doc(Set(kDirJson, "mtime", "")), "entries[0].mtime: missing"}),
    qrixtest::RowName());

// Nothing is converted: "0", false and 5.0 are not taken for integers. JsonCpp keeps 5.0 and 1e3
// as reals, yet its isUInt() accepts reals with a whole value, so that check alone would let them
// through. The type and the hash have one reason for a wrong kind and a wrong content, while path
// and target say "not a string".
INSTANTIATE_TEST_SUITE_P(
    Mistyped, ManifestFromJsonRefused,
    testing::Values(
        JsonCase{"PathNumber", Doc(Set(kFileJson, "path", "1")), "entries[0].path: not a string"},
        JsonCase{"PathNull", Doc(Set(kFileJson, "path", "null")), "entries[0].path: not a string"},
        JsonCase{"TypeNumber", Doc(Set(kFileJson, "type", "0")),
                 R"(entries[0].type: not "file", "symlink" or "directory")"},
        JsonCase{"UidString", Doc(Set(kFileJson, "uid", R"("0")")),
                 "entries[0].uid: not an integer from 0 to 4294967295"},
        JsonCase{"UidBool", Doc(Set(kFileJson, "uid", "false")),
                 "entries[0].uid: not an integer from 0 to 4294967295"},
        JsonCase{"UidFraction", Doc(Set(kFileJson, "uid", "0.5")),
                 "entries[0].uid: not an integer from 0 to 4294967295"},
        JsonCase{"UidWholeReal", Doc(Set(kFileJson, "uid", "5.0")),
                 "entries[0].uid: not an integer from 0 to 4294967295"},
        JsonCase{"UidExponent", Doc(Set(kFileJson, "uid", "1e3")),
                 "entries[0].uid: not an integer from 0 to 4294967295"},
        JsonCase{"ModeBool", Doc(Set(kFileJson, "mode", "true")),
                 "entries[0].mode: not an integer from 0 to 4095 (07777)"},
        JsonCase{"ModeString", Doc(Set(kFileJson, "mode", R"("0644")")),
                 "entries[0].mode: not an integer from 0 to 4095 (07777)"},
        JsonCase{
            "MtimeString", Doc(Set(kFileJson, "mtime", R"("0")")),
            "entries[0].mtime: not an integer from -9223372036854775808 to 9223372036854775807"},
        JsonCase{
            "MtimeFraction", Doc(Set(kFileJson, "mtime", "1.5")),
            "entries[0].mtime: not an integer from -9223372036854775808 to 9223372036854775807"},
        JsonCase{"SizeString", Doc(Set(kFileJson, "size", R"("0")")),
                 "entries[0].size: not an integer from 0 to 18446744073709551615"},
        JsonCase{"SizeArray", Doc(Set(kFileJson, "size", "[0]")),
                 "entries[0].size: not an integer from 0 to 18446744073709551615"},
        JsonCase{"Sha256Number", Doc(Set(kFileJson, "sha256", "0")),
                 "entries[0].sha256: not 64 lowercase hex digits"},
        JsonCase{"TargetNumber", Doc(Set(kLinkJson, "target", "1")),
                 "entries[0].target: not a string"},
        JsonCase{"ConfigString", Doc(Set(kFileJson, "config", R"("true")")),
                 "entries[0].config: not true or false"},
        JsonCase{"ConfigNumber", Doc(Set(kFileJson, "config", "1")),
                 "entries[0].config: not true or false"}),
    qrixtest::RowName());

// Mostly one step past a bound: 4294967296 is 2^32, which cut to 32 bits would be uid 0, and 4096
// is 010000. 9223372036854775808 is 2^63; it fits an unsigned 64-bit integer but not the signed
// mtime. The uid 18446744073709551615 would be cut to 4294967295, a valid one, so the range must
// be checked before narrowing.
INSTANTIATE_TEST_SUITE_P(
    OutOfRange, ManifestFromJsonRefused,
    testing::Values(
        JsonCase{"UidAbove32Bits", Doc(Set(kFileJson, "uid", "4294967296")),
                 "entries[0].uid: not an integer from 0 to 4294967295"},
        JsonCase{"GidAbove32Bits", Doc(Set(kFileJson, "gid", "4294967296")),
                 "entries[0].gid: not an integer from 0 to 4294967295"},
        JsonCase{"UidNegative", Doc(Set(kFileJson, "uid", "-1")),
                 "entries[0].uid: not an integer from 0 to 4294967295"},
        JsonCase{"GidNegative", Doc(Set(kFileJson, "gid", "-1")),
                 "entries[0].gid: not an integer from 0 to 4294967295"},
        JsonCase{"UidHuge", Doc(Set(kFileJson, "uid", "18446744073709551615")),
                 "entries[0].uid: not an integer from 0 to 4294967295"},
        JsonCase{"ModeNegative", Doc(Set(kFileJson, "mode", "-1")),
                 "entries[0].mode: not an integer from 0 to 4095 (07777)"},
        JsonCase{"Mode010000", Doc(Set(kFileJson, "mode", "4096")),
                 "entries[0].mode: not an integer from 0 to 4095 (07777)"},
        JsonCase{"SizeNegative", Doc(Set(kFileJson, "size", "-1")),
                 "entries[0].size: not an integer from 0 to 18446744073709551615"},
        JsonCase{"SizeAbove64Bits", Doc(Set(kFileJson, "size", "18446744073709551616")),
                 "entries[0].size: not an integer from 0 to 18446744073709551615"},
        JsonCase{
            "MtimeAboveLongLong", Doc(Set(kFileJson, "mtime", "9223372036854775808")),
            "entries[0].mtime: not an integer from -9223372036854775808 to 9223372036854775807"},
        JsonCase{
            "MtimeBelowLongLong", Doc(Set(kFileJson, "mtime", "-9223372036854775809")),
            "entries[0].mtime: not an integer from -9223372036854775808 to 9223372036854775807"},
        JsonCase{
            "MtimeHuge", Doc(Set(kFileJson, "mtime", "1e300")),
            "entries[0].mtime: not an integer from -9223372036854775808 to 9223372036854775807"}),
    qrixtest::RowName());

// Repeats are reported in document order: for the paths a, b, b, a the answer is entries[2], while
// a search through the sorted paths would meet "a" first and name entries[3]. A member foreign to
// the type is refused for being there, even a link's size of 0. In the last row two good entries
// come before the bad one, and neither may reach the manifest.
INSTANTIATE_TEST_SUITE_P(
    Content, ManifestFromJsonRefused,
    testing::Values(
        JsonCase{"HashUppercase",
                 Doc(Set(kFileJson, "sha256",
                         R"("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855")")),
                 "entries[0].sha256: not 64 lowercase hex digits"},
        JsonCase{"Hash63Digits", Doc(Set(kFileJson, "sha256", "\"" + kEmptyHash.substr(1) + "\"")),
                 "entries[0].sha256: not 64 lowercase hex digits"},
        JsonCase{"HashNonHex", Doc(Set(kFileJson, "sha256", "\"" + kEmptyHash.substr(1) + "x\"")),
                 "entries[0].sha256: not 64 lowercase hex digits"},
        JsonCase{
            "PathDotDot", Doc(Set(kFileJson, "path", R"("a/../b")")),
            R"(entries[0].path: not of the form "a/b" (no empty, "." or ".." component, no NUL byte))"},
        JsonCase{
            "PathOnlyDotDot", Doc(Set(kDirJson, "path", R"("..")")),
            R"(entries[0].path: not of the form "a/b" (no empty, "." or ".." component, no NUL byte))"},
        JsonCase{
            "PathLeadingSlash", Doc(Set(kFileJson, "path", R"("/etc/passwd")")),
            R"(entries[0].path: not of the form "a/b" (no empty, "." or ".." component, no NUL byte))"},
        JsonCase{
            "PathNul", Doc(Set(kFileJson, "path", R"("a\u0000b")")),
            R"(entries[0].path: not of the form "a/b" (no empty, "." or ".." component, no NUL byte))"},
        JsonCase{
            "PathEmpty", Doc(Set(kFileJson, "path", R"("")")),
            R"(entries[0].path: not of the form "a/b" (no empty, "." or ".." component, no NUL byte))"},
        JsonCase{
            "PathEmptyComponent", Doc(Set(kFileJson, "path", R"("a//b")")),
            R"(entries[0].path: not of the form "a/b" (no empty, "." or ".." component, no NUL byte))"},
        JsonCase{
            "PathTrailingSlash", Doc(Set(kDirJson, "path", R"("d/")")),
            R"(entries[0].path: not of the form "a/b" (no empty, "." or ".." component, no NUL byte))"},
        JsonCase{"LinkTargetEmpty", Doc(Set(kLinkJson, "target", R"("")")),
                 "entries[0].target: empty"},
        JsonCase{"LinkTargetNul", Doc(Set(kLinkJson, "target", R"("a\u0000")")),
                 "entries[0].target: holds a NUL byte"},
        JsonCase{"DuplicatePath", Doc(kFileJson + "," + kDirJson + "," + kFileJson),
                 "entries[2].path: given twice"},
        JsonCase{"FirstRepeatNamedNotFirstInOrder",
                 Doc(kFileJson + "," + kFile2 + "," + kFile2 + "," + kFileJson),
                 "entries[2].path: given twice"},
        JsonCase{"DuplicatePathOtherType", Doc(kFileJson + "," + Set(kDirJson, "path", R"("a")")),
                 "entries[1].path: given twice"},
        JsonCase{"UnknownType", Doc(Set(kFileJson, "type", R"("fifo")")),
                 R"(entries[0].type: not "file", "symlink" or "directory")"},
        JsonCase{"TypeCapitalised", Doc(Set(kFileJson, "type", R"("File")")),
                 R"(entries[0].type: not "file", "symlink" or "directory")"},
        JsonCase{"ConfigDirectory", Doc(Set(kDirJson, "config", "true")),
                 "entries[0].config: true for a file only"},
        JsonCase{"LinkWithSha256", Doc(Set(kLinkJson, "sha256", "\"" + kEmptyHash + "\"")),
                 "entries[0].sha256: not a member of a symlink entry"},
        JsonCase{"LinkWithSize", Doc(Set(kLinkJson, "size", "0")),
                 "entries[0].size: not a member of a symlink entry"},
        JsonCase{"DirWithTarget", Doc(Set(kDirJson, "target", R"("x")")),
                 "entries[0].target: not a member of a directory entry"},
        JsonCase{"FileWithTarget", Doc(Set(kFileJson, "target", R"("x")")),
                 "entries[0].target: not a member of a file entry"},
        JsonCase{"UnknownMember", Doc(Set(kFileJson, "owner", R"("root")")),
                 "entries[0].owner: not a member of a file entry"},
        JsonCase{"GoodEntriesThenBadOne",
                 Doc(kFile2 + "," + kDirJson + "," + Set(kFileJson, "mode", "-1")),
                 "entries[2].mode: not an integer from 0 to 4095 (07777)"}),
    qrixtest::RowName());

// What FromJson takes beyond what ToJson writes: entries in any order, "config": false.
TEST(ManifestFromJson, TakesEntriesInAnyOrderAndSortsThem)
{
    Json::Value json;
    ASSERT_TRUE(
        Parse(Doc(kLinkJson + "," + kDirJson + "," + Set(kFileJson, "config", "false")), json));
    Manifest manifest = Prefilled();
    // The document lists l, d, a. Loading replaces the contents and does not merge, so the entries
    // of Prefilled() are gone afterwards, as the lookup of "etc" shows.
    ASSERT_TRUE(manifest.FromJson(json));
    EXPECT_EQ(Paths(manifest), (std::vector<std::string>{"a", "d", "l"}));
    EXPECT_FALSE(manifest.GetEntry(0).config);
    EXPECT_EQ(manifest.Find("etc"), nullptr);
}

TEST(ManifestFromJson, ReasonLeftAsItWasWhenTaken)
{
    Json::Value json;
    ASSERT_TRUE(Parse(Doc(kFileJson), json));
    Manifest manifest;
    std::string reason = "left from before";
    ASSERT_TRUE(manifest.FromJson(json, reason));
    // Success does not clear the reason, so a caller has to go by the return value and not by
    // whether the string is empty.
    EXPECT_EQ(reason, "left from before");
    EXPECT_EQ(Paths(manifest), (std::vector<std::string>{"a"}));
}

TEST(ManifestFromJson, ExtremesOfEachRangeTaken)
{
    // The last accepted values, next to the first refused ones in the OutOfRange rows. Each Set()
    // returns a new text, so the calls can be nested.
    const std::string file = Set(Set(Set(Set(kFileJson, "uid", "4294967295"), "mode", "4095"),
                                     "size", "18446744073709551615"),
                                 "mtime", "-9223372036854775808");
    const std::string dir = Set(kDirJson, "mtime", "9223372036854775807");
    Json::Value json;
    ASSERT_TRUE(Parse(Doc(file + "," + dir), json));
    Manifest manifest;
    ASSERT_TRUE(manifest.FromJson(json));
    ASSERT_EQ(manifest.GetSize(), 2u);
    // Sorted by path, the file "a" is entry 0 and the directory "d" is entry 1.
    const ManifestEntry &entry = manifest.GetEntry(0);
    EXPECT_EQ(entry.attrs.uid, 4294967295U);
    EXPECT_EQ(entry.attrs.mode, 07777u);
    EXPECT_EQ(entry.size, ~0ULL);
    // Written as a subtraction because 9223372036854775808 does not fit long long, so the lowest
    // value cannot be spelled as one negated literal.
    EXPECT_EQ(entry.mtime, -9223372036854775807LL - 1);
    EXPECT_EQ(manifest.GetEntry(1).mtime, 9223372036854775807LL);
}

// An empty list is a valid manifest, not a call without effect: the three entries held before must
// go.
TEST(ManifestFromJson, EmptyListEmptiesTheManifest)
{
    Json::Value json;
    ASSERT_TRUE(Parse(Doc(""), json));
    Manifest manifest = Prefilled();
    ASSERT_TRUE(manifest.FromJson(json));
    EXPECT_EQ(manifest.GetSize(), 0u);
}

// ---- JSON form ----

TEST(ManifestJson, StoredFormOfEachType)
{
    // The entries are added out of order, with "etc" last, so the expected text also shows that
    // they are written in path order.
    Manifest manifest;
    ManifestEntry file = FileEntry("etc/app.conf", kAlphaHash, 6, 0640);
    file.attrs.uid = 1;
    file.attrs.gid = 2;
    file.mtime = 1700000000;
    file.config = true;
    ASSERT_TRUE(manifest.Add(file));
    ASSERT_TRUE(manifest.Add(FileEntry("etc/plain")));
    ASSERT_TRUE(manifest.Add(LinkEntry("etc/link", "app.conf")));
    ASSERT_TRUE(manifest.Add(DirEntry("etc")));
    // JsonCpp keeps object members sorted by name, hence "entries" before "version" and "config"
    // before "gid". "config" is written when true and left out otherwise, as for "etc/plain". The
    // modes come out in decimal: 0640 is 416. Any difference here means that the stored form has
    // changed.
    EXPECT_EQ(Text(manifest),
              R"({"entries":[)"
              R"({"gid":0,"mode":493,"mtime":0,"path":"etc","type":"directory","uid":0},)"
              R"({"config":true,"gid":2,"mode":416,"mtime":1700000000,"path":"etc/app.conf",)"
              R"("sha256":")" +
                  kAlphaHash +
                  R"(","size":6,"type":"file","uid":1},)"
                  R"({"gid":0,"mode":511,"mtime":0,"path":"etc/link","target":"app.conf",)"
                  R"("type":"symlink","uid":0},)"
                  R"({"gid":0,"mode":420,"mtime":0,"path":"etc/plain","sha256":")" +
                  kEmptyHash + R"(","size":0,"type":"file","uid":0}],"version":1})");
}

Manifest Varied()
{
    // Builds on the three plain entries with what is most easily lost on the way through JSON: the
    // top of the size, mode and id ranges, the lowest mtime, a sticky directory, and bytes that
    // are not UTF-8 in both a path and a target. It returns a value, so EXPECT_ is used here too.
    Manifest manifest = Prefilled();
    ManifestEntry big = FileEntry("var/big", kAlphaHash, ~0ULL, 07777);
    big.attrs.uid = big.attrs.gid = 4294967295U;
    big.mtime = -9223372036854775807LL - 1;
    EXPECT_TRUE(manifest.Add(big));
    EXPECT_TRUE(manifest.Add(DirEntry("var", 01777)));
    EXPECT_TRUE(manifest.Add(LinkEntry("var/\xff name", "/abs/../\x80")));
    EXPECT_TRUE(manifest.Add(FileEntry("a-b")));
    return manifest;
}

TEST(ManifestJson, RoundTripGivesTheSameEntries)
{
    // This trip stays in memory, from Json::Value to manifest, with no text between.
    const Manifest manifest = Varied();
    Manifest read;
    ASSERT_TRUE(read.FromJson(manifest.ToJson()));
    ASSERT_EQ(read.GetSize(), manifest.GetSize());
    // Needed besides the text comparison: a field that ToJson left out would be missing from both
    // texts and go unnoticed, but differs here.
    for (size_t i = 0; i < manifest.GetSize(); ++i)
        EXPECT_TRUE(SameEntry(read.GetEntry(i), manifest.GetEntry(i))) << i;
    EXPECT_EQ(Text(read), Text(manifest));
}

// A stored manifest goes through text: with emitUTF8, bytes that are not UTF-8 survive it.
TEST(ManifestJson, RoundTripThroughTextKeepsBytesThatAreNotUtf8)
{
    const Manifest manifest = Varied();
    Json::Value json;
    // Text() writes with emitUTF8 set, so the raw bytes 0xFF and 0x80 are in the text that is
    // parsed.
    ASSERT_TRUE(Parse(Text(manifest), json));
    Manifest read;
    ASSERT_TRUE(read.FromJson(json));
    ASSERT_NE(read.Find("var/\xff name"), nullptr);
    // Looks at the bytes themselves. Comparing texts alone would miss a change that the writer
    // makes in the same way on both sides.
    EXPECT_EQ(read.Find("var/\xff name")->target, "/abs/../\x80");
    EXPECT_EQ(Text(read), Text(manifest));
}

// ---- Copies ----

TEST(ManifestCopy, CopiesAreIndependent)
{
    Manifest original = Prefilled();
    const std::string before = Text(original);
    Manifest copied(original);
    Manifest assigned;
    // Gives the target something to lose, so the comparison below shows that assignment replaces
    // the old entries and does not add to them.
    ASSERT_TRUE(assigned.Add(FileEntry("old")));
    assigned = original;
    EXPECT_EQ(Text(copied), before);
    EXPECT_EQ(Text(assigned), before);

    // Each of the three is now changed in its own way, the original included, so shared entries
    // would show up whichever side was written to.
    ASSERT_TRUE(original.Add(FileEntry("new")));
    ASSERT_TRUE(copied.Add(DirEntry("copied")));
    Json::Value empty;
    ASSERT_TRUE(Parse(Doc(""), empty));
    ASSERT_TRUE(assigned.FromJson(empty));
    EXPECT_EQ(original.GetSize(), 4u);
    // The original and the copy both end with four entries, so the sizes alone would not tell
    // whose entry arrived where; the lookups do.
    EXPECT_EQ(original.Find("copied"), nullptr);
    EXPECT_EQ(copied.Find("new"), nullptr);
    EXPECT_EQ(copied.GetSize(), 4u);
    EXPECT_EQ(assigned.GetSize(), 0u);
}

TEST(ManifestCopy, SelfAssignmentKeepsEntries)
{
    Manifest manifest = Prefilled();
    const std::string before = Text(manifest);
    // The reference keeps the self-assignment from being plain in the source, which some compilers
    // warn about.
    Manifest &same = manifest;
    // An assignment that emptied its target before reading the source would lose the entries here.
    manifest = same;
    EXPECT_EQ(Text(manifest), before);
}

} // namespace
