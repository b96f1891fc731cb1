// PackageArchive::Open on package files of every compression (built by the package builder and by
// libarchive's writer), the control file's fields and conffiles as read, and a table of files that
// are no package or a damaged one: each refused with its code, the object left not open.
#include <qrix/pkgutils/package_archive.h>
#include <qrix/platform/core.h>

#include "deb_builder.h"
#include "error_code.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using QRIX::PkgUtils::PackageArchive;
using qrixtest::DebBytes;
using qrixtest::Hex;
using qrixtest::TarEntry;

// The folded Description comes last, so its value runs to the end of the text: the newlines
// between its lines and the blank that starts each belong to the value, the final newline does
// not. ExpectHello compares against this text exactly, so change both together.
const char kControl[] = "Package: hello\n"
                        "Version: 1.0-1\n"
                        "Architecture: all\n"
                        "Maintainer: Nobody <nobody@example.invalid>\n"
                        "Description: says hello\n"
                        " A longer text, folded\n"
                        " .\n"
                        " over lines.\n";

// The names carry the "./" prefix, and directories come before what they hold. etc/hello.conf is
// the file that the conffiles lists of the two compression tests name.
const std::vector<TarEntry> kData = {
    {"./", 'd', "", 0755},
    {"./etc/", 'd', "", 0755},
    {"./etc/hello.conf", 'f', "greeting=hi\n"},
    {"./usr/", 'd', "", 0755},
    {"./usr/bin/", 'd', "", 0755},
    {"./usr/bin/hello", 'f', "#!/bin/sh\necho hello\n", 0755},
};

// The package builder's own output from a tree, in `compression` ("gzip", "xz", "zstd", "none").
std::string BuiltByPackageTool(const qrixtest::TempDir &dir, const std::string &compression)
{
    // The compression is part of the tree's name and of the package's, because one TempDir serves
    // all the builds of a test.
    const std::string tree = dir / ("tree-" + compression);
    // EXPECT rather than ASSERT here and below: gtest's ASSERT macros return without a value,
    // which a function returning a string cannot do. After a failed step the function still
    // returns the path, and the caller's ASSERT on Open ends the test.
    EXPECT_EQ(
        std::system(("mkdir -p " + tree + "/DEBIAN " + tree + "/etc " + tree + "/usr/bin").c_str()),
        0);
    qrixtest::WriteFile(tree + "/DEBIAN/control", kControl);
    // dpkg-deb wants conffiles as absolute paths and refuses to build when a listed file is not in
    // the tree, so this entry and the etc/hello.conf written next belong together.
    qrixtest::WriteFile(tree + "/DEBIAN/conffiles", "/etc/hello.conf\n");
    qrixtest::WriteFile(tree + "/etc/hello.conf", "greeting=hi\n");
    qrixtest::WriteFile(tree + "/usr/bin/hello", "#!/bin/sh\necho hello\n", 0755);
    const std::string deb = dir / ("hello-" + compression + ".deb");
    // --root-owner-group records root as the owner whoever runs the test. Only standard output is
    // dropped, so dpkg-deb's own error message still shows beside a failed build.
    const std::string command = "dpkg-deb --root-owner-group -Z" + compression + " --build " +
                                tree + " " + deb + " >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return deb;
}

// Returns the full path so that the call can stand inside Open, which refuses a relative path with
// QXC_ERR_INVALID_ARG. A name used again in the same directory gives the same path, so a loop over
// cases leaves one file.
std::string Written(const qrixtest::TempDir &dir, const std::string &name, const std::string &bytes)
{
    qrixtest::WriteFile(dir / name, bytes);
    return dir / name;
}

// The three spellings of field names show that the lookup ignores case: the control text has
// "Version" and "Description". An absent field reads as an empty string, and a conffile comes back
// without its leading slash.
void ExpectHello(const PackageArchive &archive)
{
    EXPECT_EQ(archive.GetField("Package"), "hello");
    EXPECT_EQ(archive.GetField("version"), "1.0-1");
    EXPECT_EQ(archive.GetField("DESCRIPTION"),
              "says hello\n A longer text, folded\n .\n over lines.");
    EXPECT_EQ(archive.GetField("Depends"), "");
    EXPECT_EQ(archive.GetConffiles(), std::vector<std::string>{"etc/hello.conf"});
}

TEST(PackageArchive, ReadsEveryCompressionOfThePackageBuilder)
{
    qrixtest::TempDir dir;
    // These are the names that dpkg-deb's -Z option takes; the next test's strings for DebBytes
    // differ (gz, zst).
    for (const char *compression : {"gzip", "xz", "zstd", "none"}) {
        PackageArchive archive;
        ASSERT_TRUE(archive.Open(BuiltByPackageTool(dir, compression)))
            << compression << ": " << QXCErrName(QXCErrGet());
        EXPECT_TRUE(archive.IsOpen());
        ExpectHello(archive);
    }
}

TEST(PackageArchive, ReadsEveryCompressionOfLibarchivesWriter)
{
    qrixtest::TempDir dir;
    // bz2 is covered by this loop and not by the one over dpkg-deb's output.
    for (const char *compression : {"gz", "xz", "zst", "bz2", "none"}) {
        PackageArchive archive;
        const std::string deb =
            Written(dir, std::string("p.") + compression,
                    DebBytes(kControl, kData, compression, "/etc/hello.conf\n"));
        ASSERT_TRUE(archive.Open(deb)) << compression << ": " << QXCErrName(QXCErrGet());
        ExpectHello(archive);
    }
}

// One lookup in one control file. `field` is the name as the caller asks for it, which may differ
// in case from the name in `control`.
struct FieldCase {
    const char *name;
    const char *control;
    const char *field;
    const char *value;
};

TEST(PackageArchive, FieldsAsWritten)
{
    // Each text has both Package and Version, since Open refuses a control file that lacks either.
    // The name ends at the first colon: "Version: 1:2.0-3" gives "1:2.0-3". Blanks are dropped at
    // the ends of a value, so "  2 \t" gives "2", but the tab that starts a continuation line
    // stays, as in "a\n\tb".
    const FieldCase cases[] = {
        {"blanks around a value dropped", "Package: p\nVersion:  2 \t\n", "Version", "2"},
        {"no blank after the colon", "Package:p\nVersion: 1\n", "package", "p"},
        {"a value with a colon", "Package: p\nVersion: 1:2.0-3\n", "Version", "1:2.0-3"},
        {"a tab continues a line", "Package: p\nVersion: 1\nX: a\n\tb\n", "x", "a\n\tb"},
        {"comment lines skipped", "# a note\nPackage: p\nVersion: 1\n", "Package", "p"},
        {"blank lines at the end", "Package: p\nVersion: 1\n\n\n", "Version", "1"},
        {"no newline at the end", "Package: p\nVersion: 1", "Version", "1"},
        {"an absent field", "Package: p\nVersion: 1\n", "Architecture", ""},
    };
    qrixtest::TempDir dir;
    for (const FieldCase &c : cases) {
        PackageArchive archive;
        ASSERT_TRUE(archive.Open(Written(dir, "p.deb", DebBytes(c.control, kData))))
            << c.name << ": " << QXCErrName(QXCErrGet());
        EXPECT_EQ(archive.GetField(c.field), c.value) << c.name;
    }
}

TEST(PackageArchive, ConffilesInManifestFormAndOrder)
{
    qrixtest::TempDir dir;
    PackageArchive archive;
    // Four lines give two paths: the empty line is skipped, the remove-on-upgrade line is left
    // out, and the rest keep the order of the file, not sorted order. None of these paths is in
    // kData, so Open succeeding also shows that it does not demand that a conffile be in the data
    // member.
    const std::string conffiles = "/etc/b.conf\n\n/etc/a/x.conf\nremove-on-upgrade /etc/old\n";
    ASSERT_TRUE(archive.Open(Written(dir, "p.deb", DebBytes(kControl, kData, "xz", conffiles))));
    EXPECT_EQ(archive.GetConffiles(), (std::vector<std::string>{"etc/b.conf", "etc/a/x.conf"}));
}

// `bytes` is a function, so a row's file is built when the loop reaches it. Rows may capture the
// test's local strings by reference and must therefore be called while that test runs.
struct Refusal {
    const char *name;
    std::function<std::string()> bytes;
    int code;
};

std::string ControlTar(const std::string &control)
{
    // Compressed with gzip whatever name the member gets later, which lets a row put these bytes
    // under a suffix that does not fit them.
    return qrixtest::TarBytes({{"./control", 'f', control}}, "gz");
}

std::string Flipped(std::string bytes, std::size_t at)
{
    // XOR with a value other than zero changes each byte it touches. The range is 16 bytes or what
    // is left before the end; an `at` past the end changes nothing. The string is taken by value,
    // so the caller's copy stays whole.
    for (std::size_t i = at; i < at + 16 && i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    return bytes;
}

TEST(PackageArchive, RefusesWhatIsNoSoundPackage)
{
    using qrixtest::ArBytes;
    const std::string good = DebBytes(kControl, kData);
    const std::string control = ControlTar(kControl);
    const std::string data = qrixtest::TarBytes(kData, "gz");
    // 8 bytes of ar magic, a 60-byte member header, the 4 bytes "2.0\n" and the control member's
    // own 60-byte header: 132, where the control member's data begins. The row that flips bytes
    // starts at 132 + 60 + 20 = 212, which is 80 bytes into that data.
    const std::size_t controlStart = 8 + 60 + 4 + 60; // past debian-binary's header and bytes
    const std::vector<Refusal> cases = {
        {"empty file", [] { return std::string(); }, QXC_ERR_CORRUPT},
        {"not an ar file", [] { return std::string(4096, 'x'); }, QXC_ERR_CORRUPT},
        {"a tar file", [&] { return data; }, QXC_ERR_CORRUPT},
        {"ar without debian-binary first",
         [&] {
             return ArBytes({{"control.tar.gz", control}, {"data.tar.gz", data}});
         },
         QXC_ERR_CORRUPT},
        {"debian-binary of version 3",
         [&] {
             return ArBytes(
                 {{"debian-binary", "3.0\n"}, {"control.tar.gz", control}, {"data.tar.gz", data}});
         },
         QXC_ERR_CORRUPT},
        {"debian-binary without its newline",
         [&] {
             // The ar format pads a member of odd length with a newline, so a newline may well
             // follow these 3 bytes in the file. It is the member's size that has to decide.
             return ArBytes(
                 {{"debian-binary", "2.0"}, {"control.tar.gz", control}, {"data.tar.gz", data}});
         },
         QXC_ERR_CORRUPT},
        {"data before control",
         [&] {
             return ArBytes(
                 {{"debian-binary", "2.0\n"}, {"data.tar.gz", data}, {"control.tar.gz", control}});
         },
         QXC_ERR_CORRUPT},
        {"no data member",
         [&] {
             return ArBytes({{"debian-binary", "2.0\n"}, {"control.tar.gz", control}});
         },
         QXC_ERR_CORRUPT},
        {"an unknown member between",
         [&] {
             return ArBytes({{"debian-binary", "2.0\n"},
                             {"control.tar.gz", control},
                             {"extra", "x"},
                             {"data.tar.gz", data}});
         },
         QXC_ERR_CORRUPT},
        {"control named .xz holding gzip",
         [&] {
             // The gzip bytes are sound; the refusal shows that the member's suffix picks the
             // decompressor and the content is not probed for another.
             return ArBytes(
                 {{"debian-binary", "2.0\n"}, {"control.tar.xz", control}, {"data.tar.gz", data}});
         },
         QXC_ERR_CORRUPT},
        {"control named plain holding gzip",
         [&] {
             // The same rule for a name without a suffix: it promises a plain tar, so gzip bytes
             // are refused and not unpacked unasked.
             return ArBytes(
                 {{"debian-binary", "2.0\n"}, {"control.tar", control}, {"data.tar.gz", data}});
         },
         QXC_ERR_CORRUPT},
        {"an unknown compression suffix",
         [&] {
             return ArBytes(
                 {{"debian-binary", "2.0\n"}, {"control.tar.lz", control}, {"data.tar.gz", data}});
         },
         QXC_ERR_CORRUPT},
        {"corrupt compressed control bytes", [&] { return Flipped(good, controlStart + 60 + 20); },
         QXC_ERR_CORRUPT},
        {"control without Package", [&] { return DebBytes("Version: 1\n", kData); },
         QXC_ERR_CORRUPT},
        {"control without Version", [&] { return DebBytes("Package: p\n", kData); },
         QXC_ERR_CORRUPT},
        {"control with an empty Package", [&] { return DebBytes("Package:\nVersion: 1\n", kData); },
         QXC_ERR_CORRUPT},
        {"a field given twice",
         [&] { return DebBytes("Package: p\nVersion: 1\npackage: q\n", kData); }, QXC_ERR_CORRUPT},
        {"a second stanza",
         [&] { return DebBytes("Package: p\nVersion: 1\n\nPackage: q\n", kData); },
         QXC_ERR_CORRUPT},
        {"a continuation first",
         [&] { return DebBytes(" folded\nPackage: p\nVersion: 1\n", kData); }, QXC_ERR_CORRUPT},
        {"a line without a colon",
         [&] { return DebBytes("Package: p\nVersion: 1\nnonsense\n", kData); }, QXC_ERR_CORRUPT},
        {"no control file",
         [&] {
             return ArBytes({{"debian-binary", "2.0\n"},
                             {"control.tar.gz", qrixtest::TarBytes({{"./md5sums", 'f', ""}}, "gz")},
                             {"data.tar.gz", data}});
         },
         QXC_ERR_CORRUPT},
        {"control is a link",
         [&] {
             // A link has no text of its own to parse. The entry named control must hold the
             // fields itself, and its target is not read in its place.
             return ArBytes(
                 {{"debian-binary", "2.0\n"},
                  {"control.tar.gz", qrixtest::TarBytes({{"./control", 'l', "/etc/passwd"}}, "gz")},
                  {"data.tar.gz", data}});
         },
         QXC_ERR_CORRUPT},
        {"a relative conffile", [&] { return DebBytes(kControl, kData, "gz", "etc/hello.conf\n"); },
         QXC_ERR_CORRUPT},
        {"a conffile with ..", [&] { return DebBytes(kControl, kData, "gz", "/etc/../shadow\n"); },
         QXC_ERR_CORRUPT},
        {"a conffile twice", [&] { return DebBytes(kControl, kData, "gz", "/etc/a\n/etc/a\n"); },
         QXC_ERR_CORRUPT},
        {"md5sums with a short digest",
         [&] { return DebBytes(kControl, kData, "gz", "", "abcd  usr/bin/hello\n"); },
         QXC_ERR_CORRUPT},
        {"md5sums with one blank",
         [&] {
             // The digest has its full 32 digits, so the single blank is all that can cause the
             // refusal.
             return DebBytes(kControl, kData, "gz", "",
                             "0123456789abcdef0123456789abcdef usr/bin/hello\n");
         },
         QXC_ERR_CORRUPT},
        {"md5sums with a path twice",
         [&] {
             // "a" and "./a" name the same file, so the check for a path given twice has to
             // compare paths after the "./" is dropped.
             return DebBytes(kControl, kData, "gz", "",
                             "0123456789abcdef0123456789abcdef  a\n"
                             "0123456789abcdef0123456789abcdef  ./a\n");
         },
         QXC_ERR_CORRUPT},
        {"md5sums with an absolute path",
         [&] {
             // The opposite of conffiles, where the leading slash is required: md5sums paths are
             // relative to the root.
             return DebBytes(kControl, kData, "gz", "",
                             "0123456789abcdef0123456789abcdef  /etc/shadow\n");
         },
         QXC_ERR_CORRUPT},
    };
    qrixtest::TempDir dir;
    for (const Refusal &c : cases) {
        PackageArchive archive;
        // A sound package is opened first so that the object holds fields and conffiles. Without
        // it the checks after the refusal would pass on an object that had never been filled, and
        // would not show that a failed Open clears the earlier package.
        ASSERT_TRUE(archive.Open(Written(dir, "good.deb", good)));
        // Clears the error left by an earlier row, so the code compared below must come from this
        // Open.
        QXCErrSetEx(0, nullptr, 0);
        EXPECT_FALSE(archive.Open(Written(dir, "p.deb", c.bytes()))) << c.name;
        EXPECT_EQ(Hex(QXCErrGet()), Hex(c.code)) << c.name << ": " << QXCErrName(QXCErrGet());
        EXPECT_FALSE(archive.IsOpen()) << c.name;
        EXPECT_EQ(archive.GetField("Package"), "") << c.name;
        EXPECT_TRUE(archive.GetConffiles().empty()) << c.name;
    }
}

// Cut anywhere before the end of the data member's bytes, the file is refused at Open.
TEST(PackageArchive, RefusesAFileCutShortAnywhere)
{
    const std::string good = DebBytes(kControl, kData, "xz", "/etc/hello.conf\n");
    qrixtest::TempDir dir;
    // Starts with the empty file and stays below the full size, so at least one byte is missing
    // each time. The step keeps the number of files down and, being odd, makes the cuts fall on
    // even and odd offsets in turn.
    for (std::size_t length = 0; length < good.size(); length += 7) {
        PackageArchive archive;
        QXCErrSetEx(0, nullptr, 0);
        EXPECT_FALSE(archive.Open(Written(dir, "cut.deb", good.substr(0, length)))) << length;
        EXPECT_EQ(Hex(QXCErrGet()), Hex(QXC_ERR_CORRUPT)) << length;
    }
}

TEST(PackageArchive, RefusesPathsThatNameNoPackageFile)
{
    qrixtest::TempDir dir;
    // Nobody opens this fifo for writing, so a plain blocking open for reading would wait for
    // ever. A test that hangs here points to Open waiting on the file before checking its type.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
    // The path with a NUL needs its length of 4 given: built from the literal alone, the string
    // would end at "/a" and test an ordinary path. A missing parent directory gives the same code
    // as a missing file.
    const struct {
        std::string path;
        int code;
    } cases[] = {
        {"", QXC_ERR_INVALID_ARG},
        {"relative.deb", QXC_ERR_INVALID_ARG},
        {std::string("/a\0b", 4), QXC_ERR_INVALID_ARG},
        {dir / "missing.deb", QXC_ERR_NOT_FOUND},
        {dir / "missing/x.deb", QXC_ERR_NOT_FOUND},
        {dir / "fifo", QXC_ERR_BAD_PATH},
        {dir / "dir", QXC_ERR_BAD_PATH},
    };
    for (const auto &c : cases) {
        PackageArchive archive;
        QXCErrSetEx(0, nullptr, 0);
        EXPECT_FALSE(archive.Open(c.path)) << c.path;
        EXPECT_EQ(Hex(QXCErrGet()), Hex(c.code)) << c.path;
        EXPECT_FALSE(archive.IsOpen());
    }
}

} // namespace
