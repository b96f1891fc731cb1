// PackageDb's reading side: every record read back with its owners, malformed and untrusted ones
// refused changing nothing, one opener at a time (this process or another), an interrupted
// transaction recovered at Open.
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/package_db.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "error_code.h"
#include "package_db.h"
#include "record_opens.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using QRIX::PkgUtils::EntryType;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::ManifestEntry;
using QRIX::PkgUtils::PackageDb;
using QRIX::PkgUtils::PackageRecord;
using QRIX::PkgUtils::PackageState;
using QRIX::PkgUtils::RootDir;
using qrixtest::Hex;
namespace fs = std::filesystem;

// Relative to the root directory, with no leading slash, because DbPath, Snapshot and the journal
// path in RecoverAtOpen all append to it or compare with it as it stands.
constexpr const char *kDb = "var/lib/db";

// Fills only the fields that belong to the type: `config` is dropped for a directory or a link.
// The size and the digest merely have the right form; no test puts a matching file below the root,
// so opening a database must not depend on the listed files being there.
ManifestEntry Entry(const std::string &path, EntryType type, bool config = false)
{
    ManifestEntry entry;
    entry.path = path;
    entry.type = type;
    entry.attrs.mode = type == EntryType::Directory ? 0755 : 0644;
    if (type == EntryType::File) {
        entry.size = 3;
        entry.sha256 = std::string(64, 'a');
        entry.config = config;
    } else if (type == EntryType::Symlink) {
        entry.target = "elsewhere";
    }
    return entry;
}

// The version is derived from the name, as in "1.0-gamma". Tests further down spell that string
// out, so changing the pattern here breaks them.
PackageRecord Record(const std::string &name, PackageState state,
                     const std::vector<ManifestEntry> &entries)
{
    PackageRecord record;
    record.name = name;
    record.version = "1.0-" + name;
    record.state = state;
    for (const ManifestEntry &entry : entries)
        EXPECT_TRUE(record.manifest.Add(entry)) << entry.path;
    return record;
}

// JsonCpp keeps an object's members sorted by key, so equal values give equal text and the tests
// can compare records as strings. The text of an object starts with its brace, which
// MemberGivenTwice relies on.
std::string Text(const Json::Value &json)
{
    Json::StreamWriterBuilder builder;
    builder["emitUTF8"] = true;
    return Json::writeString(builder, json);
}

// Every entry below `dir` but the lock, with its type and a file's content.
std::map<std::string, std::string> Snapshot(const std::string &dir)
{
    std::map<std::string, std::string> entries;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        // Keys are relative to `dir`, such as "var/lib/db/good.json", so two snapshots of the same
        // tree compare equal entry by entry.
        const std::string rel = fs::relative(entry.path(), dir).string();
        // Open creates the lock in a database that has none, so its appearance between two
        // snapshots must not count as a change.
        if (rel == std::string(kDb) + "/lock")
            continue;
        // The link test has to come first: is_regular_file follows links and would record a link
        // to a file by that file's content. Modes, owners and link targets are not part of a
        // snapshot.
        entries[rel] = entry.is_symlink()        ? "link"
                       : entry.is_regular_file() ? qrixtest::ReadFile(entry.path().string())
                                                 : "dir";
    }
    return entries;
}

// Gives each test an empty database directory below a root of its own. Records are written
// straight to disk and not through PackageDb, so a test decides every byte that Open will meet.
class PackageDbTest : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(temp_ / ("root/" + std::string(kDb)));
        ASSERT_TRUE(root_.Open(temp_ / "root")) << Hex(QXCErrGet());
    }
    // With no file given, the result is the directory itself without a trailing slash; the cases
    // append "/lock" or "/good.json" to it.
    std::string DbPath(const std::string &file = "") const
    {
        return temp_ / ("root/" + std::string(kDb) + (file.empty() ? "" : "/" + file));
    }
    // The file takes the record's own name, which Open insists on: a record "bad" in "other.json"
    // is refused. Call it while no PackageDb has the directory open, since Open is what reads the
    // files.
    void Write(const PackageRecord &record)
    {
        qrixtest::WriteFile(DbPath(record.name + ".json"),
                            Text(QRIX::PkgUtils::detail::RecordToJson(record)));
    }

    // Declared before root_, so root_ is destroyed first and the temporary directory outlives the
    // object that was opened on it.
    qrixtest::TempDir temp_;
    RootDir root_;
};

// ---- Records read back ----

// Written out of order; "gamma" and "alpha" both list the directories usr and usr/bin.
class ReadBack : public PackageDbTest {
protected:
    // The base SetUp must run first because it opens root_, and the records must be on disk before
    // db_ opens.
    void SetUp() override
    {
        PackageDbTest::SetUp();
        WriteFour();
        ASSERT_TRUE(db_.Open(root_, kDb)) << Hex(QXCErrGet());
    }
    // Covers the shapes the later tests count on: directories shared by two packages, a package
    // left only with its configuration file, a link, and a record with no entries. The index cases
    // also depend on "usr/bin/g" being the last path in sorted order.
    void WriteFour()
    {
        Write(Record("gamma", PackageState::Installed,
                     {Entry("usr", EntryType::Directory), Entry("usr/bin", EntryType::Directory),
                      Entry("usr/bin/g", EntryType::File)}));
        Write(Record(
            "beta", PackageState::ConfigFiles,
            {Entry("etc", EntryType::Directory), Entry("etc/b.conf", EntryType::File, true)}));
        Write(Record("alpha", PackageState::Installed,
                     {Entry("usr", EntryType::Directory), Entry("usr/bin", EntryType::Directory),
                      Entry("usr/bin/a", EntryType::Symlink)}));
        // "gamma-ray.json" sorts before "gamma.json", "gamma-ray" after "gamma".
        Write(Record("gamma-ray", PackageState::Installed, {}));
        // Has no ".json" ending, so Open must pass over it; read as a record it would be malformed
        // and fail every test of this fixture.
        qrixtest::WriteFile(DbPath("notes.txt"), "not a record\n");
    }
    PackageDb db_;
};

TEST_F(ReadBack, GivesEveryRecordSortedAndRefusesAMissingName)
{
    // The order is that of the names and not of the files. '-' is 0x2d and '.' is 0x2e, so a
    // directory sorted by file name would put gamma-ray ahead of gamma.
    EXPECT_EQ(db_.GetNames(), (std::vector<std::string>{"alpha", "beta", "gamma", "gamma-ray"}));
    // Only the first element names std::pair: the list's element type is deduced from it, and the
    // bare braces after it convert to that type.
    for (const auto &[name, state] : {std::pair{"alpha", PackageState::Installed},
                                      {"beta", PackageState::ConfigFiles},
                                      {"gamma", PackageState::Installed},
                                      {"gamma-ray", PackageState::Installed}}) {
        PackageRecord record;
        ASSERT_TRUE(db_.Get(name, record)) << name;
        EXPECT_EQ(record.name, name);
        EXPECT_EQ(record.version, "1.0-" + std::string(name));
        EXPECT_EQ(record.state, state) << name;
        // Ties the two encoders together: the "manifest" member of a record's JSON has to be
        // exactly what the manifest's own ToJson gives.
        EXPECT_EQ(Text(record.manifest.ToJson()),
                  Text(QRIX::PkgUtils::detail::RecordToJson(record)["manifest"]));
    }
    PackageRecord beta;
    ASSERT_TRUE(db_.Get("beta", beta));
    // Fatal, because the next line dereferences the result.
    ASSERT_NE(beta.manifest.Find("etc/b.conf"), nullptr);
    EXPECT_TRUE(beta.manifest.Find("etc/b.conf")->config);
    // Starts from a filled record, so that a failing Get that clears or overwrites its output
    // would show in the name checked below.
    PackageRecord untouched = beta;
    EXPECT_FALSE(db_.Get("delta", untouched));
    EXPECT_EQ(QXCErrGet(), QXC_ERR_NOT_FOUND) << Hex(QXCErrGet());
    EXPECT_EQ(untouched.name, "beta");
}

struct OwnersCase {
    const char *name;
    // Compared as a whole path, relative to the root.
    std::string path;
    // In sorted order; empty when no record lists the path, which is still a successful lookup.
    std::vector<std::string> owners;
};
QRIXTEST_PRINT_BY_NAME(OwnersCase);

class Owners : public ReadBack, public testing::WithParamInterface<OwnersCase> {};

TEST_P(Owners, AreTheRecordsListingThePathSorted)
{
    // The old content must be gone afterwards: GetOwners replaces the list and does not append to
    // it, even when it finds no owner.
    std::vector<std::string> names{"stale"};
    ASSERT_TRUE(db_.GetOwners(GetParam().path, names)) << Hex(QXCErrGet());
    EXPECT_EQ(names, GetParam().owners);
}

// A package in the ConfigFiles state still owns what its record lists. "usr/bi" is the beginning
// of "usr/bin" and "usr/bin/a" but a path of its own, so a lookup that matched by prefix would
// fail here.
INSTANTIATE_TEST_SUITE_P(
    PackageDb, Owners,
    testing::Values(OwnersCase{"DirectoryOfTwo", "usr/bin", {"alpha", "gamma"}},
                    OwnersCase{"LinkOfOne", "usr/bin/a", {"alpha"}},
                    OwnersCase{"ConfigFileOfARemovedPackage", "etc/b.conf", {"beta"}},
                    OwnersCase{"UnownedPath", "usr/lib", {}},
                    OwnersCase{"PrefixOfAnOwnedPath", "usr/bi", {}}),
    qrixtest::RowName());

// ---- Malformed records ----

struct MalformedCase {
    const char *name;
    // Kept apart from the record's name so that a case can make the two disagree.
    std::string file;
    std::function<std::string(Json::Value)> text; // from the record of "bad"
};
QRIXTEST_PRINT_BY_NAME(MalformedCase);

class Malformed : public PackageDbTest, public testing::WithParamInterface<MalformedCase> {};

TEST_P(Malformed, FailsOpenChangingNothing)
{
    // A sound record lies beside the bad one, so the test shows that one malformed record fails
    // the whole Open and is not merely skipped.
    Write(Record("good", PackageState::Installed, {Entry("usr", EntryType::Directory)}));
    const PackageRecord bad =
        Record("bad", PackageState::Installed,
               {Entry("opt", EntryType::Directory), Entry("opt/f", EntryType::File)});
    qrixtest::WriteFile(DbPath(GetParam().file),
                        GetParam().text(QRIX::PkgUtils::detail::RecordToJson(bad)));
    // Taken after both files are written and over the whole root, so an index or any other file
    // left behind by the refused Open would show as a difference.
    const auto before = Snapshot(temp_ / "root");
    PackageDb db;
    EXPECT_FALSE(db.Open(root_, kDb));
    EXPECT_EQ(QXCErrGet(), QXC_ERR_INVALID_ARG) << Hex(QXCErrGet());
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(Snapshot(temp_ / "root"), before);
}

// Each case spoils one thing in a record that is otherwise well formed, so the refusal can only
// come from that one thing. A new case should keep to this.
INSTANTIATE_TEST_SUITE_P(PackageDb, Malformed,
                         testing::Values(MalformedCase{"WrongVersion", "bad.json",
                                                       [](Json::Value json) {
                                                           json["version"] = 2;
                                                           return Text(json);
                                                       }},
                                         MalformedCase{"MissingState", "bad.json",
                                                       [](Json::Value json) {
                                                           json.removeMember("state");
                                                           return Text(json);
                                                       }},
                                         MalformedCase{"MissingManifest", "bad.json",
                                                       [](Json::Value json) {
                                                           json.removeMember("manifest");
                                                           return Text(json);
                                                       }},
                                         MalformedCase{"PathGivenTwice", "bad.json",
                                                       [](Json::Value json) {
                                                           // Appends a copy of the second entry. Both copies
                                                           // are valid by themselves; only the repeated path is
                                                           // at fault.
                                                           json["manifest"]["entries"].append(
                                                               json["manifest"]["entries"][1]);
                                                           return Text(json);
                                                       }},
                                         MalformedCase{"PackageNotTheFileName", "other.json",
                                                       [](Json::Value json) { return Text(json); }},
                                         MalformedCase{"UnknownState", "bad.json",
                                                       [](Json::Value json) {
                                                           json["state"] = "half-installed";
                                                           return Text(json);
                                                       }},
                                         MalformedCase{"UnknownMember", "bad.json",
                                                       [](Json::Value json) {
                                                           json["extra"] = true;
                                                           return Text(json);
                                                       }},
                                         MalformedCase{"MemberGivenTwice", "bad.json",
                                                       [](const Json::Value &json) {
                                                           // A Json::Value cannot hold a key twice, so the
                                                           // duplicate is made in the text: substr(1) drops the
                                                           // opening brace and a new one is put in front with
                                                           // another "state". Both carry the same value, so the
                                                           // repetition alone has to be refused.
                                                           const std::string text = Text(json);
                                                           return "{\"state\": \"installed\"," +
                                                                  text.substr(1);
                                                       }},
                                         MalformedCase{"CutShort", "bad.json",
                                                       [](const Json::Value &json) {
                                                           // The cut loses at least the closing brace, so the
                                                           // object never ends.
                                                           const std::string text = Text(json);
                                                           return text.substr(0, text.size() / 2);
                                                       }}),
                         qrixtest::RowName());

// The strictness beyond the members: the value's type and characters, the file's bytes around
// the object, a manifest's own members.
INSTANTIATE_TEST_SUITE_P(
    RecordForm, Malformed,
    testing::Values(MalformedCase{"VersionADouble", "bad.json",
                                  [](Json::Value json) {
                                      // Equal to 1 in value, so a reader that only compared
                                      // numbers would accept it; the type has to be checked too.
                                      json["version"] = 1.0;
                                      return Text(json);
                                  }},
                    MalformedCase{"VersionABoolean", "bad.json",
                                  [](Json::Value json) {
                                      // JsonCpp converts true to the integer 1 when asked for an
                                      // int, so this passes unless the type is checked before the
                                      // conversion.
                                      json["version"] = true;
                                      return Text(json);
                                  }},
                    MalformedCase{"NameNotAPackageName", "Bad.json",
                                  [](Json::Value json) {
                                      // The file is called "Bad.json" to agree with the member.
                                      // Name and file match, which leaves only the form of the
                                      // name to refuse.
                                      json["package"] = "Bad";
                                      return Text(json);
                                  }},
                    MalformedCase{"PackageVersionEmpty", "bad.json",
                                  [](Json::Value json) {
                                      // The member is present and a string, so checking presence
                                      // and type is not enough.
                                      json["packageVersion"] = "";
                                      return Text(json);
                                  }},
                    MalformedCase{"PackageVersionWithNul", "bad.json",
                                  [](Json::Value json) {
                                      // The length is given because the constructor from a plain
                                      // literal would stop at the NUL and yield "1.0", a valid
                                      // version. The six characters are '1', '.', '0', NUL, '-'
                                      // and '1'.
                                      json["packageVersion"] = std::string("1.0\0-1", 6);
                                      return Text(json);
                                  }},
                    MalformedCase{"PackageVersionWithNewline", "bad.json",
                                  [](Json::Value json) {
                                      // Printed as it is, this version would spread over two
                                      // lines, the second looking like a field.
                                      json["packageVersion"] = "1.0\nstate: x";
                                      return Text(json);
                                  }},
                    MalformedCase{"PackageVersionWithBlank", "bad.json",
                                  [](Json::Value json) {
                                      json["packageVersion"] = "1.0 beta";
                                      return Text(json);
                                  }},
                    MalformedCase{"UnknownMemberOfTheManifest", "bad.json",
                                  [](Json::Value json) {
                                      // The strictness about unknown members applies inside the
                                      // manifest as well as at the top level.
                                      json["manifest"]["extra"] = 1;
                                      return Text(json);
                                  }},
                    MalformedCase{"AnArray", "bad.json",
                                  [](const Json::Value &json) { return "[" + Text(json) + "]"; }},
                    MalformedCase{"TrailingGarbage", "bad.json",
                                  [](const Json::Value &json) { return Text(json) + " {}"; }},
                    MalformedCase{
                        "ByteOrderMark", "bad.json",
                        [](const Json::Value &json) { return "\xEF\xBB\xBF" + Text(json); }},
                    MalformedCase{"NestedDeeperThanAReaderGoes", "bad.json",
                                  [](Json::Value json) {
                                      // A placeholder string marks the spot, and the brackets are
                                      // put in once the JSON is text, so no deeply nested
                                      // Json::Value has to be built or written.
                                      json["manifest"] = "deep";
                                      std::string text = Text(json);
                                      // The 6 is the length of the placeholder with its two
                                      // quotes. The brackets balance, so the text is well-formed
                                      // JSON and only its depth of 5000 is at fault; JsonCpp's
                                      // readers stop at 1000 by default. Open must turn that into
                                      // an ordinary refusal.
                                      text.replace(text.find("\"deep\""), 6,
                                                   std::string(5000, '[') + std::string(5000, ']'));
                                      return text;
                                  }}),
    qrixtest::RowName());

// A refusal's reason is one line of printable ASCII naming the fault, whatever bytes a record
// file holds: the reader logs it.
struct ReasonCase {
    const char *name;
    // Handed to RecordFromText directly, so no file, root or database is involved.
    std::string text;
    std::string names; // a part of the reason
};
QRIXTEST_PRINT_BY_NAME(ReasonCase);

// Needs no database fixture: RecordFromText works on a string and a file name.
class Reason : public testing::TestWithParam<ReasonCase> {};

TEST_P(Reason, IsOnePrintableLineNamingTheFault)
{
    const PackageRecord good =
        Record("good", PackageState::Installed, {Entry("usr", EntryType::Directory)});
    // Passed in already filled, so that the comparison at the end shows a failed parse left the
    // caller's record alone.
    PackageRecord record = good;
    std::string reason;
    EXPECT_FALSE(
        QRIX::PkgUtils::detail::RecordFromText(GetParam().text, "good.json", record, reason));
    // Accepts 0x20 to 0x7e. A byte of 0x80 or more fails whichever sign plain char has: it is
    // negative and below 0x20 where char is signed, and above 0x7e where it is not.
    for (const char c : reason)
        EXPECT_TRUE(c >= 0x20 && c < 0x7f)
            << Hex(static_cast<unsigned char>(c)) << " in " << reason;
    // An empty or generic reason would pass the loop above, so the readable part of the faulty
    // member has to be in it as well.
    EXPECT_NE(reason.find(GetParam().names), std::string::npos) << reason;
    EXPECT_EQ(Text(QRIX::PkgUtils::detail::RecordToJson(record)),
              Text(QRIX::PkgUtils::detail::RecordToJson(good)));
}

INSTANTIATE_TEST_SUITE_P(
    PackageDb, Reason,
    testing::Values(
        ReasonCase{"MemberWithANewline", R"({"version": 1, "evil\nrecord good.json: ok": 1})",
                   "evil"},
        ReasonCase{"MemberWithANul", R"({"version": 1, "evil\u0000x": 1})", "evil"},
        ReasonCase{"MemberWithATerminalEscape", R"({"version": 1, "\u001b[2Jevil": 1})", "evil"},
        ReasonCase{"MemberNotUtf8", "{\"version\": 1, \"evil\xff\": 1}", "evil"},
        ReasonCase{"KeyGivenTwice",
                   R"({"evil\nrecord good.json: ok": 1, "evil\nrecord good.json: ok": 1})", "evil"},
        ReasonCase{"NestedTooDeep", std::string(5000, '[') + std::string(5000, ']'), "nested"}),
    qrixtest::RowName());

// ---- Untrusted database ----

struct UntrustedCase {
    const char *name;
    // Gets the root directory and the database directory, both as paths on disk; most cases need
    // only one and leave the other unnamed.
    std::function<void(const std::string &root, const std::string &db)> change;
};
QRIXTEST_PRINT_BY_NAME(UntrustedCase);

class Untrusted : public PackageDbTest, public testing::WithParamInterface<UntrustedCase> {};

TEST_P(Untrusted, IsRefusedChangingNothing)
{
    // Everything is in order until `change` runs: without it, this record and this lock would be
    // acceptable to Open.
    Write(Record("good", PackageState::Installed, {Entry("usr", EntryType::Directory)}));
    // Made beforehand so that the lock cases have a file to alter, with the mode Open itself gives
    // a new lock.
    qrixtest::WriteFile(DbPath("lock"), "", 0600);
    GetParam().change(temp_ / "root", DbPath());
    // Taken after the change, so the comparison measures what Open did and not what the case did.
    const auto before = Snapshot(temp_ / "root");
    PackageDb db;
    EXPECT_FALSE(db.Open(root_, kDb));
    EXPECT_EQ(QXCErrGet(), QXC_ERR_UNTRUSTED) << Hex(QXCErrGet());
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(Snapshot(temp_ / "root"), before);
}

// Sets the mode explicitly after creation, so the umask of the test run has no influence on the
// case.
void Chmod(const std::string &path, mode_t mode)
{
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Any owner other than root serves. Giving a file away needs privilege, so the cases that use this
// have to run as root. lchown acts on a link itself and does not follow it.
void Chown(const std::string &path)
{
    ASSERT_EQ(lchown(path.c_str(), 4321, 4321), 0) << path;
}

// Moves `path` aside and puts a link to it in its place.
void ReplaceByLink(const std::string &path)
{
    // The moved file keeps its content, owner and mode, so being a link is all that is wrong with
    // `path`. The new name ends in ".real", so a moved record is not taken for a second record.
    ASSERT_EQ(rename(path.c_str(), (path + ".real").c_str()), 0) << path;
    ASSERT_EQ(symlink((path + ".real").c_str(), path.c_str()), 0) << path;
}

// The modes differ from acceptable ones by write permission for group or others. The sticky bit on
// the parent is no excuse: 01777 is refused although it keeps other users from renaming the
// directory.
INSTANTIATE_TEST_SUITE_P(
    PackageDb, Untrusted,
    testing::Values(
        UntrustedCase{"DirWritableByGroup", [](auto, const std::string &db) { Chmod(db, 0775); }},
        UntrustedCase{"DirOfAnotherOwner", [](auto, const std::string &db) { Chown(db); }},
        UntrustedCase{"StickyParentWritableByOthers",
                      [](const std::string &root, auto) { Chmod(root + "/var/lib", 01777); }},
        UntrustedCase{"DirALink",
                      [](const std::string &root, auto) {
                          // The directory moves to the top of the root, so the link still leads to
                          // a complete database inside the same root.
                          ASSERT_EQ(rename((root + "/var/lib/db").c_str(), (root + "/db").c_str()),
                                    0);
                          // Resolved from var/lib, "../../db" climbs two levels to the root and
                          // ends at root/db.
                          ASSERT_EQ(symlink("../../db", (root + "/var/lib/db").c_str()), 0);
                      }},
        UntrustedCase{"LockWritableByOthers",
                      [](auto, const std::string &db) { Chmod(db + "/lock", 0602); }},
        UntrustedCase{"LockOfAnotherOwner",
                      [](auto, const std::string &db) { Chown(db + "/lock"); }},
        UntrustedCase{"LockALink",
                      [](auto, const std::string &db) { ReplaceByLink(db + "/lock"); }},
        UntrustedCase{"RecordWritableByGroup",
                      [](auto, const std::string &db) { Chmod(db + "/good.json", 0664); }},
        UntrustedCase{"RecordOfAnotherOwner",
                      [](auto, const std::string &db) { Chown(db + "/good.json"); }},
        UntrustedCase{"RecordALink",
                      [](auto, const std::string &db) { ReplaceByLink(db + "/good.json"); }},
        UntrustedCase{"JournalOfAnotherOwner",
                      [](auto, const std::string &db) {
                          // No journal exists at this point, so the case creates one, private to
                          // its owner, and then changes only the owner.
                          qrixtest::WriteFile(db + "/journal", "", 0600);
                          Chown(db + "/journal");
                      }}),
    qrixtest::RowName());

// ---- One opener at a time ----

// Holds the database open in a child process until told to close it.
class ChildHolder {
public:
    // Returns only after the child has reported its Open, so the caller can contend at once
    // without a race. Release has to be called afterwards, since the child waits for its byte
    // before it closes the database.
    ChildHolder(const RootDir &root)
    {
        if (pipe(ready_) != 0 || pipe(release_) != 0)
            ADD_FAILURE() << "pipe";
        pid_ = fork();
        if (pid_ == 0) {
            PackageDb db;
            // The result travels back as a byte because a failed expectation in the child would
            // not reach the parent's test result.
            const char opened = db.Open(root, kDb) ? 'y' : 'n';
            char done = 0;
            // Blocks here with the database open until Release writes its byte.
            if (write(ready_[1], &opened, 1) != 1 || read(release_[0], &done, 1) != 1)
                _exit(2);
            db.Close();
            // _exit and not exit or return: the child is a copy of the test process and must not
            // run that process's exit handlers or the destructors of its fixtures.
            _exit(0);
        }
        char opened = 0;
        EXPECT_EQ(read(ready_[0], &opened, 1), 1);
        EXPECT_EQ(opened, 'y');
    }
    // Waits for the child to end before returning, so the database is certainly closed when the
    // caller opens it next. The exit status also shows that the child got through both pipe
    // operations.
    void Release()
    {
        const char done = 'x';
        EXPECT_EQ(write(release_[1], &done, 1), 1);
        int status = 0;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        for (const int fd : {ready_[0], ready_[1], release_[0], release_[1]})
            close(fd);
    }

private:
    // Child to parent, carrying the result of Open.
    int ready_[2] = {-1, -1};
    // Parent to child, carrying the order to close.
    int release_[2] = {-1, -1};
    // Set by the constructor's fork and waited for in Release.
    pid_t pid_ = -1;
};

// The code a child process's Open ends with.
int OpenInChild(const RootDir &root)
{
    // Starts from a copy of this process, so the child inherits whatever the parent holds open at
    // that moment and still has to be treated as a separate opener.
    const pid_t child = fork();
    if (child == 0) {
        PackageDb db;
        // An exit status keeps only eight bits, so the code is shifted down here and back up by
        // the parent: 0x1200 would travel as 0x12. That holds only for codes whose set bits lie in
        // bits 8 to 15; success travels as 0.
        _exit(db.Open(root, kDb) ? 0 : QXCErrGet() >> 8);
    }
    int status = 0;
    // A child that was killed or could not be waited for gives -1, which no shifted exit status
    // can equal.
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status) << 8;
}

struct BusyCase {
    const char *name;
    // When false, the test process itself holds the database.
    bool holderInChild;
    // When true, the second and the third attempt each run in a new child.
    bool contenderInChild;
};
QRIXTEST_PRINT_BY_NAME(BusyCase);

class Busy : public PackageDbTest, public testing::WithParamInterface<BusyCase> {};

TEST_P(Busy, SecondOpenFailsAtOnceUntilClose)
{
    Write(Record("good", PackageState::Installed, {Entry("usr", EntryType::Directory)}));
    // Stays closed when a child is the holder.
    PackageDb holder;
    std::unique_ptr<ChildHolder> child;
    if (GetParam().holderInChild)
        child = std::make_unique<ChildHolder>(root_);
    else
        ASSERT_TRUE(holder.Open(root_, kDb)) << Hex(QXCErrGet());
    // The same object is used for the refused attempt and for the one after Close, so a failed
    // Open must leave it fit to be opened again.
    PackageDb contender;
    if (GetParam().contenderInChild) {
        // Both sides go through Hex so that a mismatch is printed as error codes are usually read.
        EXPECT_EQ(Hex(OpenInChild(root_)), Hex(QXC_ERR_BUSY));
    } else {
        // The refusal has to come without waiting: the holder is released only further down, so an
        // Open that blocked would hang the test.
        EXPECT_FALSE(contender.Open(root_, kDb));
        EXPECT_EQ(QXCErrGet(), QXC_ERR_BUSY) << Hex(QXCErrGet());
        EXPECT_FALSE(contender.IsOpen());
    }
    // A refused contender must not disturb the holder. That can be asked only of a holder in this
    // process; one in a child proves itself in Release.
    EXPECT_TRUE(GetParam().holderInChild || holder.IsOpen());
    if (child)
        child->Release();
    else
        holder.Close();
    if (GetParam().contenderInChild) {
        EXPECT_EQ(OpenInChild(root_), 0);
    } else {
        EXPECT_TRUE(contender.Open(root_, kDb)) << Hex(QXCErrGet());
        EXPECT_EQ(contender.GetNames(), std::vector<std::string>{"good"});
    }
}

// SameProcess is a case of its own because POSIX record locks taken with fcntl do not conflict
// within one process; a lock built on them alone would let the second Open through.
INSTANTIATE_TEST_SUITE_P(PackageDb, Busy,
                         testing::Values(BusyCase{"SameProcess", false, false},
                                         BusyCase{"HolderAChild", true, false},
                                         BusyCase{"ContenderAChild", false, true}),
                         qrixtest::RowName());

// ---- Recovery at Open ----

struct RecoverCase {
    const char *name;
    // Runs in the child, after the journal is set. `temp` is the directory above the root, where
    // "src" lies; false makes the child exit with 1.
    std::function<bool(InstallTransaction &t, const std::string &temp)> stage;
};
QRIXTEST_PRINT_BY_NAME(RecoverCase);

class RecoverAtOpen : public PackageDbTest, public testing::WithParamInterface<RecoverCase> {};

// A child stages with the database's journal and exits without Commit: the journal stays.
TEST_P(RecoverAtOpen, PutsTheRootBack)
{
    // Made before the first snapshot so that "usr" counts as part of the state to be restored.
    fs::create_directories(temp_ / "root/usr");
    qrixtest::WriteFile(temp_ / "src", "new\n");
    // Opens and closes once, so that whatever files a plain Open writes are already in the
    // snapshot and do not show up as a difference at the end.
    PackageDb first;
    ASSERT_TRUE(first.Open(root_, kDb)) << Hex(QXCErrGet());
    first.Close();
    const auto before = Snapshot(temp_ / "root");
    const pid_t child = fork();
    if (child == 0) {
        // Ended by _exit, so its destructor does not run and nothing is undone on the way out,
        // much as if the process had been killed.
        InstallTransaction t(root_);
        // The order of the && matters: the journal has to be set before the stage changes
        // anything, or there would be no note of what to undo.
        _exit(t.SetJournal(std::string(kDb) + "/journal") && GetParam().stage(t, temp_.path()) ? 0
                                                                                               : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Makes sure there is something to undo; without this and the check for the journal, the final
    // comparison could pass with no recovery at all.
    ASSERT_NE(Snapshot(temp_ / "root"), before);
    ASSERT_EQ(access(DbPath("journal").c_str(), F_OK), 0);
    PackageDb db;
    ASSERT_TRUE(db.Open(root_, kDb)) << Hex(QXCErrGet());
    // The snapshot covers the database directory too, so this also shows that Open removed the
    // journal once it was done.
    EXPECT_EQ(Snapshot(temp_ / "root"), before);
}

// Nothing below "opt" exists beforehand, so "opt/new/deep" makes three directories and recovery
// has to remove all of them. The other case leaves a file below "usr", a directory that must
// itself survive.
INSTANTIATE_TEST_SUITE_P(
    PackageDb, RecoverAtOpen,
    testing::Values(RecoverCase{"MadeDirectories",
                                [](InstallTransaction &t, const std::string &) {
                                    return t.AddDirs("opt/new/deep", {0, 0, 0755});
                                }},
                    RecoverCase{"StagedAFile",
                                [](InstallTransaction &t, const std::string &temp) {
                                    return t.AddFile(temp + "/src", "usr/f", {0, 0, 0644}, true);
                                }}),
    qrixtest::RowName());

// ---- The index ----

// What a database answers: each record's name and its JSON, and the owners of each path a record
// lists and of one that none lists.
using Answers = std::map<std::string, std::string>;

// Puts a blank after each name, so {"alpha", "gamma"} gives "alpha gamma " and no owners gives an
// empty string.
std::string Joined(const std::vector<std::string> &names)
{
    std::string joined;
    for (const std::string &name : names)
        joined += name + " ";
    return joined;
}

Answers AnswersOf(const PackageDb &db)
{
    // The words "names", "record" and "owners" keep the keys apart, since a package and a path
    // could have the same name.
    Answers answers;
    answers["names"] = Joined(db.GetNames());
    for (const std::string &name : db.GetNames()) {
        PackageRecord record;
        EXPECT_TRUE(db.Get(name, record)) << name << ": " << Hex(QXCErrGet());
        answers["record " + name] = Text(QRIX::PkgUtils::detail::RecordToJson(record));
        // A path listed by several records is asked for once per record; the repeated answer
        // overwrites the earlier one under the same key.
        for (std::size_t e = 0; e < record.manifest.GetSize(); ++e) {
            const std::string &path = record.manifest.GetEntry(e).path;
            std::vector<std::string> owners;
            EXPECT_TRUE(db.GetOwners(path, owners));
            answers["owners " + path] = Joined(owners);
        }
    }
    // The unowned path must still be answered with success and an emptied list.
    std::vector<std::string> none{"stale"};
    EXPECT_TRUE(db.GetOwners("usr/lib", none));
    answers["owners usr/lib"] = Joined(none);
    return answers;
}

// The same answers from the record files alone, read here.
Answers FreshAnswers(const std::string &dbDir)
{
    // Sorted by name, so the names and each path's owners come out in the order GetNames and
    // GetOwners promise, with no separate sort.
    std::map<std::string, PackageRecord> records;
    for (const auto &entry : fs::directory_iterator(dbDir)) {
        const std::string file = entry.path().filename().string();
        // Passes over the lock, the index and notes.txt. The size test comes first because size()
        // - 5 would wrap for a shorter name; it also drops a file called just ".json".
        if (file.size() <= 5 || file.compare(file.size() - 5, 5, ".json") != 0)
            continue;
        PackageRecord record;
        std::string reason;
        EXPECT_TRUE(QRIX::PkgUtils::detail::RecordFromText(qrixtest::ReadFile(entry.path()), file,
                                                           record, reason))
            << file << ": " << reason;
        records[record.name] = record;
    }
    Answers answers;
    std::vector<std::string> names;
    // Seeded with "usr/lib" so that the map has an answer for it even when no record lists it, as
    // AnswersOf does. In the RecordEdited case gamma does list it, and both sides then name gamma.
    std::map<std::string, std::vector<std::string>> owners{{"usr/lib", {}}};
    for (const auto &[name, record] : records) {
        names.push_back(name);
        answers["record " + name] = Text(QRIX::PkgUtils::detail::RecordToJson(record));
        for (std::size_t e = 0; e < record.manifest.GetSize(); ++e)
            owners[record.manifest.GetEntry(e).path].push_back(name);
    }
    answers["names"] = Joined(names);
    for (const auto &[path, of] : owners)
        answers["owners " + path] = Joined(of);
    return answers;
}

// Opens the database in `db`: true when Open read no record file.
bool OpenReadingNoRecord(PackageDb &db, const RootDir &root)
{
    // The counter runs on over the whole process, so only the difference across this Open means
    // anything. An Open that failed is reported here but may still give true.
    const int opened = qrixtest::RecordOpens();
    EXPECT_TRUE(db.Open(root, kDb)) << Hex(QXCErrGet());
    return qrixtest::RecordOpens() == opened;
}

// Little-endian: it starts with the highest byte and shifts. The bytes 34 12 with width 2 give
// 0x12 and then 0x1234. The cast keeps bytes of 0x80 and more from being sign-extended. The caller
// must make sure that `at` + `width` lies within `bytes`.
std::uint64_t ReadLe(const std::string &bytes, std::size_t at, int width)
{
    std::uint64_t value = 0;
    for (int byte = width - 1; byte >= 0; --byte)
        value =
            (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(byte)]);
    return value;
}

// Changes the index's bytes with `change`, in place.
void EditIndex(const std::string &path, const std::function<void(std::string &)> &change)
{
    std::string bytes = qrixtest::ReadFile(path);
    // The changes reach into the header by fixed offsets, up to the eight bytes at 24, so an index
    // shorter than that must stop the case here.
    ASSERT_GT(bytes.size(), 40u);
    change(bytes);
    qrixtest::WriteFile(path, bytes);
}

// The owners' table begins where the index's header says, 12 bytes an owner.
std::size_t OwnersAt(const std::string &bytes)
{
    return static_cast<std::size_t>(ReadLe(bytes, 24, 8));
}

// Rewrites `path` in place (the same inode) with `text`, its modification time as before.
void RewriteKeepingTime(const std::string &path, const std::string &text)
{
    // Read before the write, which would otherwise replace the times to be restored.
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    qrixtest::WriteFile(path, text);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    // Puts back the access and modification times. The inode change time cannot be set this way,
    // so a file treated like this keeps its identity only because that identity leaves the change
    // time out.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Writes a delta of the index that names `record`, with no owner.
void WriteDelta(const std::string &db, const QRIX::PkgUtils::detail::IndexRecord &record)
{
    // A delta has the same byte form as an index, so the index's own builder can make one: a
    // single record and an empty list of owners.
    qrixtest::WriteFile(
        db + "/index.delta",
        std::string(QRIX::PkgUtils::detail::PackageIndex::Build({record}, {}).Bytes()));
}

// The identity of the record file `path` as the index records it.
QRIX::PkgUtils::detail::RecordFileId IdOf(const std::string &path)
{
    struct stat status {};
    // Not fatal, because gtest's fatal assertions work only in functions that return void.
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return QRIX::PkgUtils::detail::RecordFileId::Of(status);
}

// The four records of ReadBack, opened once so that the index is written, then closed.
class Indexed : public ReadBack {
protected:
    void SetUp() override
    {
        ReadBack::SetUp();
        // The tests open the database through objects of their own, which would be refused as busy
        // while db_ holds it.
        db_.Close();
        // Without an index on disk, these tests would merely repeat the case of a missing one.
        ASSERT_EQ(access(DbPath("index").c_str(), F_OK), 0);
    }
};

TEST_F(Indexed, OpenAfterOpenReadsNoRecordAndGetReadsOne)
{
    PackageDb db;
    // The owners asked for next therefore come from the index, since no record has been read yet.
    EXPECT_TRUE(OpenReadingNoRecord(db, root_));
    std::vector<std::string> owners;
    ASSERT_TRUE(db.GetOwners("usr/bin", owners));
    EXPECT_EQ(owners, (std::vector<std::string>{"alpha", "gamma"}));
    // Counted from after Open and GetOwners, so the difference below belongs to the two Gets
    // alone. It is one, since the record is kept after the first.
    const int opened = qrixtest::RecordOpens();
    PackageRecord record;
    ASSERT_TRUE(db.Get("beta", record)) << Hex(QXCErrGet());
    ASSERT_TRUE(db.Get("beta", record)) << Hex(QXCErrGet());
    EXPECT_EQ(qrixtest::RecordOpens(), opened + 1); // read once, when first asked for
    EXPECT_EQ(AnswersOf(db), FreshAnswers(DbPath()));
}

struct StaleCase {
    const char *name;
    // Runs while the database is closed and gets its directory.
    std::function<void(const std::string &db)> change;
};
QRIXTEST_PRINT_BY_NAME(StaleCase);

class StaleIndex : public Indexed, public testing::WithParamInterface<StaleCase> {};

// Open reads the records rather than trust the index, answers as they do, and writes an index
// that the next Open takes.
TEST_P(StaleIndex, IsRebuiltWithTheRecordsAnswers)
{
    GetParam().change(DbPath());
    PackageDb db;
    // Stops the test from passing on an index that was accepted although it is stale.
    EXPECT_FALSE(OpenReadingNoRecord(db, root_));
    ASSERT_TRUE(db.IsOpen());
    EXPECT_EQ(AnswersOf(db), FreshAnswers(DbPath()));
    // Needed before the next Open, which would otherwise be refused as busy.
    db.Close();
    EXPECT_TRUE(OpenReadingNoRecord(db, root_));
    EXPECT_EQ(AnswersOf(db), FreshAnswers(DbPath()));
    // lstat and not stat, so that a link left in place of the index would be seen as a link.
    // ALinkToAMatchingCopy has to end with a regular file.
    struct stat status {};
    ASSERT_EQ(lstat(DbPath("index").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // Also covers WritableByOthers: the rebuilt index must not take over the mode 0646 of the old
    // one.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    // Neither a half-finished new index nor an old delta may remain, as a delta left behind would
    // be applied to an index it does not belong to.
    EXPECT_EQ(access(DbPath("index.new").c_str(), F_OK), -1);
    EXPECT_EQ(access(DbPath("index.delta").c_str(), F_OK), -1);
}

INSTANTIATE_TEST_SUITE_P(
    PackageDb, StaleIndex,
    testing::Values(
        StaleCase{"Missing", [](const std::string &db) { fs::remove(db + "/index"); }},
        StaleCase{"RecordEdited",
                  [](const std::string &db) {
                      // Drops usr/bin and usr/bin/g, takes on usr/lib and changes the state, so an
                      // answer taken from the old index would be wrong for both names and owners.
                      PackageRecord gamma = Record(
                          "gamma", PackageState::ConfigFiles,
                          {Entry("usr", EntryType::Directory), Entry("usr/lib", EntryType::File)});
                      qrixtest::WriteFile(db + "/gamma.json",
                                          Text(QRIX::PkgUtils::detail::RecordToJson(gamma)));
                  }},
        StaleCase{"RecordReplacedByACopyOfTheSameTime",
                  [](const std::string &db) {
                      // Size, modification time and content all stay the same. The copy exists
                      // beside the original before the rename, so it has another inode, and that
                      // alone must make the index stale.
                      const std::string path = db + "/gamma.json";
                      struct stat before {};
                      ASSERT_EQ(stat(path.c_str(), &before), 0);
                      fs::copy_file(path, db + "/copy");
                      const timespec times[2] = {before.st_atim, before.st_mtim};
                      ASSERT_EQ(utimensat(AT_FDCWD, (db + "/copy").c_str(), times, 0), 0);
                      fs::rename(db + "/copy", path);
                  }},
        StaleCase{"RecordTouched",
                  [](const std::string &db) {
                      // Only the modification time changes; inode, size and content stay.
                      const timespec times[2] = {{1000, 0}, {1000, 0}};
                      ASSERT_EQ(utimensat(AT_FDCWD, (db + "/beta.json").c_str(), times, 0), 0);
                  }},
        StaleCase{"RecordAdded",
                  [](const std::string &db) {
                      // Here "delta" is a package like the others and has nothing to do with
                      // index.delta. It also lists "usr", so the owners of a path already in the
                      // index change.
                      qrixtest::WriteFile(db + "/delta.json",
                                          Text(QRIX::PkgUtils::detail::RecordToJson(
                                              Record("delta", PackageState::Installed,
                                                     {Entry("usr", EntryType::Directory),
                                                      Entry("usr/d", EntryType::File)}))));
                  }},
        StaleCase{"RecordRemoved", [](const std::string &db) { fs::remove(db + "/beta.json"); }},
        StaleCase{"Truncated",
                  [](const std::string &db) {
                      // Half the size leaves the header in place but cuts off the data it points
                      // to.
                      fs::resize_file(db + "/index", fs::file_size(db + "/index") / 2);
                  }},
        StaleCase{"CutByOneByte",
                  [](const std::string &db) {
                      // Takes just the final 'g' of "usr/bin/g", the last path in the file, so
                      // sizes have to be checked to the exact byte.
                      fs::resize_file(db + "/index", fs::file_size(db + "/index") - 1);
                  }},
        StaleCase{"Zeroed",
                  [](const std::string &db) {
                      // Keeps the size, so only the content can give it away.
                      EditIndex(db + "/index",
                                [](std::string &bytes) { bytes.assign(bytes.size(), '\0'); });
                  }},
        StaleCase{"OfAnotherVersion",
                  [](const std::string &db) {
                      // Changes a single byte of the header; the tables and the size of the file
                      // stay right.
                      EditIndex(db + "/index", [](std::string &bytes) { bytes[8] = 2; });
                  }},
        StaleCase{"PathPastTheEnd",
                  [](const std::string &db) {
                      EditIndex(db + "/index", [](std::string &bytes) {
                          // The file ends with the last path, a four-byte size followed by its 9
                          // characters, so the size field starts 13 bytes before the end. Its low
                          // byte becomes 127 with only 9 bytes left to read.
                          const std::size_t last =
                              bytes.size() - 4 - std::string("usr/bin/g").size();
                          bytes[last] = '\x7f'; // the size of the last path
                      });
                  }},
        StaleCase{"OwnerOffsetPastTheEnd",
                  [](const std::string &db) {
                      EditIndex(db + "/index", [](std::string &bytes) {
                          // The first eight bytes of an owner's row become the largest 64-bit
                          // value. A bounds check that added something to it first would wrap
                          // around to a small number and pass.
                          bytes.replace(OwnersAt(bytes), 8, 8, '\xff');
                      });
                  }},
        StaleCase{"RecordNumberPastTheRecords",
                  [](const std::string &db) {
                      EditIndex(db + "/index", [](std::string &bytes) {
                          // The number sits above the lowest bit: 8 >> 1 is 4, one past the last
                          // of the records 0 to 3.
                          bytes[OwnersAt(bytes) + 8] = 8; // record 4 of 4
                      });
                  }},
        StaleCase{"OwnersOutOfOrder",
                  [](const std::string &db) {
                      EditIndex(db + "/index", [](std::string &bytes) {
                          // Swaps the first two rows of 12 bytes. Each is still valid by itself,
                          // so only a check of the order can find the fault.
                          const std::size_t at = OwnersAt(bytes);
                          const std::string first = bytes.substr(at, 12);
                          bytes.replace(at, 12, bytes.substr(at + 12, 12));
                          bytes.replace(at + 12, 12, first);
                      });
                  }},
        StaleCase{"WritableByOthers", [](const std::string &db) { Chmod(db + "/index", 0646); }},
        StaleCase{"OfAnotherOwner", [](const std::string &db) { Chown(db + "/index"); }},
        StaleCase{"DeltaDamaged",
                  [](const std::string &db) {
                      // The index itself is intact; a damaged delta beside it is enough to make
                      // Open go back to the records.
                      qrixtest::WriteFile(db + "/index.delta", std::string(64, 'x'));
                  }},
        StaleCase{"DeltaNamingARecordOfAnotherInode",
                  [](const std::string &db) {
                      // Name, version and state are gamma's own, and the inode is off by one, so
                      // only comparing identities with the file on disk shows the mismatch.
                      QRIX::PkgUtils::detail::RecordFileId id = IdOf(db + "/gamma.json");
                      ++id.ino;
                      WriteDelta(db, {"gamma", "1.0-gamma", PackageState::Installed, id, false});
                  }},
        StaleCase{"DeltaRemovingARecordStillThere",
                  [](const std::string &db) {
                      // The delta claims that beta is gone while beta.json still lies in the
                      // directory.
                      WriteDelta(db, {"beta", "", PackageState::Installed, {}, true});
                  }},
        StaleCase{"DeltaWritableByOthers",
                  [](const std::string &db) {
                      // Removing a record that never existed contradicts nothing on disk, so the
                      // mode set next is the only reason to distrust this delta.
                      WriteDelta(db, {"zeta", "", PackageState::Installed, {}, true});
                      Chmod(db + "/index.delta", 0646);
                  }},
        StaleCase{"ALinkToAMatchingCopy",
                  [](const std::string &db) { ReplaceByLink(db + "/index"); }}),
    qrixtest::RowName());

struct MalformedBehindCase {
    const char *name;
    std::string file;
    // Written as it stands and not derived from a sound record.
    std::string text;
};
QRIXTEST_PRINT_BY_NAME(MalformedBehindCase);

class MalformedBehindTheIndex : public Indexed,
                                public testing::WithParamInterface<MalformedBehindCase> {};

TEST_P(MalformedBehindTheIndex, FailsOpenChangingNothing)
{
    // The existing index no longer matches the directory, so Open has to read the changed or added
    // file and meets the fault there.
    qrixtest::WriteFile(DbPath(GetParam().file), GetParam().text);
    // Includes the index written earlier, so a refused Open may neither rewrite nor remove it.
    const auto before = Snapshot(temp_ / "root");
    PackageDb db;
    EXPECT_FALSE(db.Open(root_, kDb));
    EXPECT_EQ(QXCErrGet(), QXC_ERR_INVALID_ARG) << Hex(QXCErrGet());
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(Snapshot(temp_ / "root"), before);
}

INSTANTIATE_TEST_SUITE_P(PackageDb, MalformedBehindTheIndex,
                         testing::Values(MalformedBehindCase{"RecordEdited", "gamma.json", "{}"},
                                         MalformedBehindCase{
                                             "RecordAdded", "delta.json",
                                             R"({"version": 2, "package": "delta"})"}),
                         qrixtest::RowName());

struct SameIdentityCase {
    const char *name;
    // Must give a text of the same length as the one it gets, since the size is part of a record's
    // identity.
    std::function<std::string(const std::string &text)> text; // from gamma.json's
};
QRIXTEST_PRINT_BY_NAME(SameIdentityCase);

class ChangedKeepingItsIdentity : public Indexed,
                                  public testing::WithParamInterface<SameIdentityCase> {};

// Only root could write a record so and keep its inode, size and time: Open takes the index, and
// the record fails when first asked for, the others answering.
TEST_P(ChangedKeepingItsIdentity, FailsGetOfThatRecordOnly)
{
    const std::string path = DbPath("gamma.json");
    const std::string text = GetParam().text(qrixtest::ReadFile(path));
    // Guards the premise of the test: with another size the index would be stale, and Open would
    // refuse the record itself.
    ASSERT_EQ(text.size(), fs::file_size(path));
    RewriteKeepingTime(path, text);
    PackageDb db;
    // Expected to succeed without noticing the change, as comparing inode, size and time is all
    // that is done before a record is asked for.
    EXPECT_TRUE(OpenReadingNoRecord(db, root_));
    EXPECT_EQ(db.GetNames(), (std::vector<std::string>{"alpha", "beta", "gamma", "gamma-ray"}));
    std::vector<std::string> owners;
    // Answered from the index, so the owner is known although its record can no longer be read.
    ASSERT_TRUE(db.GetOwners("usr/bin/g", owners));
    EXPECT_EQ(owners, std::vector<std::string>{"gamma"});
    PackageRecord record;
    // A mark that a failing Get must leave in place.
    record.name = "kept";
    EXPECT_FALSE(db.Get("gamma", record));
    EXPECT_EQ(QXCErrGet(), QXC_ERR_INVALID_ARG) << Hex(QXCErrGet());
    EXPECT_EQ(record.name, "kept");
    // Filling the same variable shows that the failure concerned gamma alone and left the database
    // usable.
    EXPECT_TRUE(db.Get("alpha", record)) << Hex(QXCErrGet());
}

INSTANTIATE_TEST_SUITE_P(PackageDb, ChangedKeepingItsIdentity,
                         testing::Values(SameIdentityCase{"Garbage",
                                                          [](const std::string &text) {
                                                              // Not JSON at all, so it fails as soon as it is
                                                              // parsed.
                                                              return std::string(text.size(), 'x');
                                                          }},
                                         SameIdentityCase{"AnotherVersionOfTheSameLength",
                                                          [](std::string text) {
                                                              // Still a valid record by itself, with nine
                                                              // characters replaced by nine. Get can refuse it
                                                              // only by comparing what it read with the version in
                                                              // the index.
                                                              text.replace(text.find("1.0-gamma"),
                                                                           9, "1.1-gamma");
                                                              return text;
                                                          }}),
                         qrixtest::RowName());

// ---- Many records ----

TEST_F(PackageDbTest, OpensTwoThousandRecordsOfOneHundredFiftyPathsEach)
{
    // With the 150 paths below this makes 300000 entries, enough for work that grows with the
    // square of their number to be felt. No time limit is asserted.
    constexpr int kPackages = 2000;
    constexpr int kPaths = 150;
    for (int p = 0; p < kPackages; ++p) {
        const std::string name = "pkg" + std::to_string(p);
        // Two directories shared by every package and one of its own, so the owners' lists are
        // either very long or have a single name.
        std::vector<ManifestEntry> entries{Entry("usr", EntryType::Directory),
                                           Entry("usr/share", EntryType::Directory),
                                           Entry("usr/share/" + name, EntryType::Directory)};
        // Starts at the number of directories, 3, so that each record has exactly 150 entries; its
        // files are f3 to f149, which includes the f77 asked for below.
        for (int f = static_cast<int>(entries.size()); f < kPaths; ++f)
            entries.push_back(
                Entry("usr/share/" + name + "/f" + std::to_string(f), EntryType::File));
        Write(Record(name, PackageState::Installed, entries));
    }
    PackageDb db;
    ASSERT_TRUE(db.Open(root_, kDb)) << Hex(QXCErrGet());
    EXPECT_EQ(db.GetNames().size(), static_cast<std::size_t>(kPackages));
    std::vector<std::string> owners;
    ASSERT_TRUE(db.GetOwners("usr/share", owners));
    EXPECT_EQ(owners.size(), static_cast<std::size_t>(kPackages));
    // Reuses the list that has just held 2000 names, so it also shows that the old content is
    // replaced.
    ASSERT_TRUE(db.GetOwners("usr/share/pkg1234/f77", owners));
    EXPECT_EQ(owners, std::vector<std::string>{"pkg1234"});
}

// ---- The database made ----

TEST_F(PackageDbTest, MakesAMissingDirectoryOwnedByRoot)
{
    PackageDb db;
    // SetUp made var/lib/db only, so both "new" and the "db" below it have to be created by Open.
    ASSERT_TRUE(db.Open(root_, "var/lib/new/db")) << Hex(QXCErrGet());
    // A new database is open and empty; having no records is not an error.
    EXPECT_TRUE(db.GetNames().empty());
    struct stat status {};
    // lstat, so that a link would not pass for the directory.
    ASSERT_EQ(lstat((temp_ / "root/var/lib/new/db").c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    // Holds when the tests run as root, as the cases that change owners need as well.
    EXPECT_EQ(status.st_uid, 0u);
    ASSERT_EQ(lstat((temp_ / "root/var/lib/new/db/lock").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

} // namespace
