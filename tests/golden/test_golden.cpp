// Stored formats that every version must still read: a journal and a manifest as version 1 of
// the library wrote them, captured from a real transaction (a directory made, an upgrade of a tree
// with a set-user-ID file and a link, a new directory staged whole, a configuration file kept with
// the new version beside it, a link added, a removal) and kept byte for byte.
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/manifest.h>
#include <qrix/pkgutils/root_dir.h>
#include <qrix/platform/core.h>

#include "journal.h"
#include "private_tmpfs.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

namespace {

using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::Manifest;
using QRIX::PkgUtils::RootDir;
using QRIX::PkgUtils::detail::DecodeJournal;
using QRIX::PkgUtils::detail::JournalRecord;
using QRIX::PkgUtils::detail::JournalType;

std::string Golden(const std::string &name)
{
    std::ifstream in(std::string(QRIX_GOLDEN_DIR) + "/" + name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// What version 1 recorded, record by record: type, the entry's kind (0 file, 1 link, 2 removal,
// 3 directory staged whole, 6 configuration-file guard), flags, path and last component.
struct Expected {
    JournalType type;
    std::uint64_t kind;
    std::uint64_t flags;
    const char *relPath;
    const char *name;
};

const Expected kJournalV1[] = {
    {JournalType::Header, 0, 0, "", ""},
    {JournalType::MakeDir, 0, 0, "srv", "srv"},
    {JournalType::MakeDir, 0, 1, "srv", "srv"},
    {JournalType::MakeDir, 0, 0, "srv/data", "data"},
    {JournalType::MakeDir, 0, 1, "srv/data", "data"},
    {JournalType::Stage, 0, 0, "usr/bin/tool", "tool"},
    {JournalType::Stage, 0, 0, "usr/bin/tool", "tool"},
    {JournalType::Stage, 0, 0, "usr/bin/tool", "tool"},
    {JournalType::Stage, 0, 0, "usr/bin/tool", "tool"},
    {JournalType::Stage, 3, 0, "usr/share", "share"},
    {JournalType::Stage, 3, 0, "usr/share", "share"},
    {JournalType::Stage, 3, 0, "usr/share", "share"},
    {JournalType::Stage, 3, 0, "usr/share", "share"},
    {JournalType::Stage, 0, 0, "etc/app.conf", "app.conf"},
    {JournalType::Stage, 0, 0, "etc/app.conf", "app.conf"},
    {JournalType::Stage, 0, 0, "etc/app.conf", "app.conf"},
    {JournalType::Stage, 0, 0, "etc/app.conf", "app.conf"},
    {JournalType::Stage, 1, 0, "opt/tool-link", "tool-link"},
    {JournalType::Stage, 1, 0, "opt/tool-link", "tool-link"},
    {JournalType::Stage, 1, 0, "opt/tool-link", "tool-link"},
    {JournalType::Stage, 1, 0, "opt/tool-link", "tool-link"},
    {JournalType::Entry, 0, 1, "usr/bin/tool", "tool"},
    {JournalType::Entry, 1, 0, "usr/bin/tool-link", "tool-link"},
    {JournalType::Entry, 3, 0, "usr/share", "share"},
    {JournalType::Entry, 6, 1, "etc/app.conf", "app.conf"},
    {JournalType::Entry, 0, 0, "etc/app.conf.qrix-new", "app.conf.qrix-new"},
    {JournalType::Entry, 1, 0, "opt/tool-link", "tool-link"},
    {JournalType::Entry, 2, 1, "opt/old/gone", "gone"},
    {JournalType::Commit, 0, 0, "", ""},
    {JournalType::Placed, 0, 0, "", ""},
};

TEST(Golden, JournalOfVersion1ReadsRecordByRecord)
{
    std::vector<JournalRecord> records;
    ASSERT_TRUE(DecodeJournal(Golden("journal_v1.bin"), records));
    ASSERT_EQ(records.size(), std::size(kJournalV1));
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Expected &want = kJournalV1[i];
        const JournalRecord &got = records[i];
        EXPECT_EQ(got.type, want.type) << "record " << i;
        EXPECT_EQ(got.kind, want.kind) << "record " << i;
        EXPECT_EQ(got.flags, want.flags) << "record " << i;
        EXPECT_EQ(got.relPath, want.relPath) << "record " << i;
        EXPECT_EQ(got.name, want.name) << "record " << i;
        const bool staged =
            want.type == JournalType::Stage || (want.type == JournalType::Entry && want.kind != 6);
        if (staged) {
            EXPECT_EQ(got.spare.rfind(".qrix-stage.", 0), 0U) << "record " << i;
        }
    }
}

// Read back and written again, a version 1 journal keeps its format byte for byte: its records
// carry no birth times, and its header its version.
TEST(Golden, JournalOfVersion1EncodesAgainToItsBytes)
{
    const std::string journal = Golden("journal_v1.bin");
    std::vector<JournalRecord> records;
    ASSERT_TRUE(DecodeJournal(journal, records));
    std::string encoded;
    for (const JournalRecord &record : records)
        QRIX::PkgUtils::detail::EncodeJournalRecord(record, encoded);
    EXPECT_EQ(encoded, journal);
}

// Each prefix of the journal is what a crash between two writes leaves: it reads as the records
// complete in it, never as damage.
TEST(Golden, JournalOfVersion1CutAnywhereReadsAsItsCompleteRecords)
{
    const std::string journal = Golden("journal_v1.bin");
    std::vector<JournalRecord> all;
    ASSERT_TRUE(DecodeJournal(journal, all));
    std::size_t previous = 0;
    for (std::size_t length = 0; length <= journal.size(); ++length) {
        std::vector<JournalRecord> records;
        ASSERT_TRUE(DecodeJournal(journal.substr(0, length), records)) << length;
        EXPECT_GE(records.size(), previous) << length;
        previous = records.size();
    }
    EXPECT_EQ(previous, all.size());
}

// Recover on a root where none of the recorded inodes is (a tmpfs of the test's own: another
// device than the one recorded): it finishes nothing, removes nothing and takes the journal away.
TEST(Golden, RecoverOfAVersion1JournalChangesOnlyWhatItRecorded)
{
    qrixtest::TempDir dir;
    const bool mounted = qrixtest::MountPrivateTmpfs(dir.path(), 0755);
    for (const char *sub : {"var", "var/lib", "usr", "usr/bin", "etc", "opt", "opt/old"})
        ASSERT_EQ(mkdir((dir / sub).c_str(), 0755), 0) << sub;
    qrixtest::WriteFile(dir / "usr/bin/tool", "old tool\n", 0755);
    qrixtest::WriteFile(dir / "opt/old/gone", "gone\n");
    qrixtest::WriteFile(dir / "etc/app.conf", "old conf\n");
    qrixtest::WriteFile(dir / "var/lib/txn.journal", Golden("journal_v1.bin"), 0600);
    RootDir root;
    ASSERT_TRUE(root.Open(dir.path()));
    ASSERT_TRUE(InstallTransaction::Recover(root, "var/lib/txn.journal"))
        << QXCErrName(QXCErrGet());
    struct stat status {};
    EXPECT_NE(lstat((dir / "var/lib/txn.journal").c_str(), &status), 0);
    EXPECT_EQ(qrixtest::ReadFile(dir / "usr/bin/tool"), "old tool\n");
    EXPECT_EQ(qrixtest::ReadFile(dir / "opt/old/gone"), "gone\n");
    EXPECT_EQ(qrixtest::ReadFile(dir / "etc/app.conf"), "old conf\n");
    EXPECT_NE(lstat((dir / "srv").c_str(), &status), 0);
    if (mounted)
        umount2(dir.path().c_str(), MNT_DETACH);
}

TEST(Golden, ManifestOfVersion1ReadsAndWritesTheSameForm)
{
    Json::Value json;
    std::istringstream text(Golden("manifest_v1.json"));
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &json, nullptr));
    Manifest manifest;
    ASSERT_TRUE(manifest.FromJson(json));
    EXPECT_EQ(manifest.ToJson().toStyledString(), json.toStyledString());
    const auto *config = manifest.Find("etc/app.conf");
    ASSERT_NE(config, nullptr);
    EXPECT_TRUE(config->config);
    EXPECT_EQ(config->attrs.mode, 0640U);
    const auto *tool = manifest.Find("usr/bin/tool");
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->attrs.mode, 04755U);
    const auto *link = manifest.Find("opt/tool-link");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->target, "../usr/bin/tool");
}

} // namespace
