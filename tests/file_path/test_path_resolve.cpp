// Containment below a top directory and resolution of relative paths, on a fixture tree built
// afresh for every case: one table of cases run through all three top-directory functions.
#include <qrix/pkgutils/file_path.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "error_code.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using QRIX::PkgUtils::IsLegalRelPath;
using QRIX::PkgUtils::IsPathUnderTopDir;
using QRIX::PkgUtils::ResolveRelPath;
using qrixtest::Hex;

// Doubles as the switch in ExpectVerdict: a row with this code expects true and an unchanged error
// state, and a row with another code expects false and exactly that code.
constexpr int kSucceeds = 0;
// Preset before each checked call, so that a success which writes or clears the error code is
// noticed.
constexpr int kSentinelCode = 0x1234;
// Differs from "file_path.cpp", the name ExpectFailureState asks for, so a failure that sets only
// the code and leaves the old file name still fails the test.
const char *const kSentinelFile = "before_the_call.cpp";
// A failing ResolveRelPath must leave this text in place. A cleared, shortened or partly built
// result compares unequal to it.
const char *const kSentinelResult = "result preset before the call, long enough for the heap";

// Relative rows give a relative path: ResolveRelPath and IsLegalRelPath take it as it is, and
// IsPathUnderTopDir takes their candidate top + "/" + path, which must give the same verdict.
// Absolute rows give IsPathUnderTopDir's path and apply to it alone.
enum class Kind { Relative, Absolute };

// "@" in top, path and result stands for the fixture's root directory.
struct TopDirCase {
    const char *name;
    Kind kind;
    // A std::string, as path is, because some rows hold a NUL in the middle. Those rows use the s
    // suffix: from a plain literal the string would end at the first NUL and the row would test an
    // ordinary path.
    std::string top;
    std::string path;
    int code; // kSucceeds, or the error code of the failure
    // Read only for Relative rows that succeed. Failing rows are compared with kSentinelResult
    // instead, and Absolute rows have no result, so both leave it empty.
    std::string result;
};

QRIXTEST_PRINT_BY_NAME(TopDirCase);

// Under root: opt/demo, a link to data/demo, which holds bin/tool, etc/app.conf, ..x/file,
// .hidden, and the links cur -> etc, out -> ../outside, abs_out -> <root>/data/outside,
// dangling -> nowhere, loop -> loop; data/demo2 and data/outside lie beside data/demo.
class TopDirTree : public testing::TestWithParam<TopDirCase> {
protected:
    // GoogleTest builds a new fixture object for each row, so no row sees a tree that another row
    // has used.
    void SetUp() override
    {
        const fs::path root = dir_.path();
        for (const char *directory : {"data/demo/bin", "data/demo/etc", "data/demo/..x",
                                      "data/demo2/etc", "data/outside", "opt"})
            fs::create_directories(root / directory);
        // The files come after the directories because opening a file for writing does not create
        // its parent directories.
        for (const char *file :
             {"data/demo/bin/tool", "data/demo/etc/app.conf", "data/demo/..x/file",
              "data/demo/.hidden", "data/demo2/etc/app.conf", "data/outside/secret"})
            qrixtest::WriteFile((root / file).string(), "content\n");
        // The link target is the full path below root, so the top is reached by a name that
        // differs from its resolved form: opt/demo as given, data/demo once resolved.
        fs::create_directory_symlink(root / "data/demo", root / "opt/demo");
        // Relative targets count from the directory that holds the link. "etc" therefore means
        // data/demo/etc, and "../outside" on the next link climbs from data/demo to data/outside.
        fs::create_directory_symlink("etc", root / "data/demo/cur");
        fs::create_directory_symlink("../outside", root / "data/demo/out");
        fs::create_directory_symlink(root / "data/outside", root / "data/demo/abs_out");
        // Making a link does not require its target to exist. This one stays dangling, while the
        // next names itself and can never be resolved. The table expects different codes for the
        // two.
        fs::create_symlink("nowhere", root / "data/demo/dangling");
        fs::create_symlink("loop", root / "data/demo/loop");
    }

    qrixtest::TempDir dir_;
};

// Codes are compared through Hex so that a mismatch prints in the notation the codes are written
// in. The line number need only be positive, which lets file_path.cpp be edited without changing
// this test.
void ExpectFailureState(int code)
{
    EXPECT_EQ(Hex(QXCErrGet()), Hex(code));
    EXPECT_STREQ(QXCErrorGetFile(), "file_path.cpp");
    EXPECT_GT(QXCErrorGetLine(), 0);
}

// Needs the error state that ExpectVerdict presets; called without it, the comparison would be
// with whatever an earlier call left.
void ExpectUntouchedState()
{
    EXPECT_EQ(Hex(QXCErrGet()), Hex(kSentinelCode)) << "success must not touch the error state";
    EXPECT_STREQ(QXCErrorGetFile(), kSentinelFile);
}

// Runs `call` on a preset error state and checks the verdict and the state it leaves.
template <typename Call> void ExpectVerdict(const char *function, int code, Call call)
{
    SCOPED_TRACE(function);
    // Set again for each call, since one row makes up to three. Without it, the code left by
    // ResolveRelPath could pass for one set by IsLegalRelPath.
    QXCErrSetEx(kSentinelCode, kSentinelFile, 1);
    const bool passed = call();
    // The verdict is checked without stopping, so a wrong return value still gets its error state
    // reported.
    EXPECT_EQ(passed, code == kSucceeds);
    if (code == kSucceeds)
        ExpectUntouchedState();
    else
        ExpectFailureState(code);
}

TEST_P(TopDirTree, GivesTheRowsVerdictCodeAndResult)
{
    const TopDirCase &c = GetParam();
    // Expansion happens here and not in the table, because the root directory is known only once
    // the fixture exists.
    const std::string top = dir_.Expand(c.top);
    const std::string path = dir_.Expand(c.path);
    SCOPED_TRACE("top \"" + top + "\", path \"" + path + "\"");

    // An Absolute row stops after one call: its path is a complete one, and joining it to top
    // would test a different path.
    if (c.kind == Kind::Absolute) {
        ExpectVerdict("IsPathUnderTopDir", c.code, [&] { return IsPathUnderTopDir(top, path); });
        return;
    }

    std::string result = kSentinelResult;
    ExpectVerdict("ResolveRelPath", c.code, [&] { return ResolveRelPath(top, path, result); });
    // For WorkedExample the candidate resolves to @/data/demo/etc/app.conf and the top to
    // @/data/demo. The remainder etc/app.conf is expected behind the top as the caller wrote it,
    // giving @/opt/demo/etc/app.conf.
    EXPECT_EQ(result, c.code == kSucceeds ? dir_.Expand(c.result) : kSentinelResult);

    ExpectVerdict("IsLegalRelPath", c.code, [&] { return IsLegalRelPath(top, path); });
    // The join adds its slash unconditionally. An empty path thus becomes "@/opt/demo/", which
    // resolves to the top itself and must be refused, and a NUL inside path survives the
    // concatenation.
    ExpectVerdict("IsPathUnderTopDir on the candidate", c.code,
                  [&] { return IsPathUnderTopDir(top, top + "/" + path); });
}

// 5000 bytes exceed both Linux limits, 255 for one name and 4096 for a path. It must stay above
// kCases, whose rows copy it: objects in one source file are initialized in the order they are
// defined.
const std::string kLongName(5000, 'a');

// Rows that fail in two ways fix which code wins. out/none leads outside and is missing, and must
// give QXC_ERR_NOT_FOUND; a missing top gives QXC_ERR_NO_TOP_DIR whether or not the path exists.
// data/demo2 begins with the text of data/demo, so a bare prefix comparison would wrongly accept
// it. With top "/" the expected result starts with two slashes: the top, the joining slash, then
// the remainder.
const TopDirCase kCases[] = {
    // The worked example: the top reached through a link, the remainder resolved.
    {"WorkedExample", Kind::Relative, "@/opt/demo", "bin/../etc/app.conf", kSucceeds,
     "@/opt/demo/etc/app.conf"},
    {"ResolvedTopKeepsItsForm", Kind::Relative, "@/data/demo", "etc/app.conf", kSucceeds,
     "@/data/demo/etc/app.conf"},
    {"DirectoryBelowTop", Kind::Relative, "@/opt/demo", "bin", kSucceeds, "@/opt/demo/bin"},
    {"LeadingSlashStaysBelowTop", Kind::Relative, "@/opt/demo", "/etc/app.conf", kSucceeds,
     "@/opt/demo/etc/app.conf"},
    {"LinkInsideTreeNamesItsTarget", Kind::Relative, "@/opt/demo", "cur/app.conf", kSucceeds,
     "@/opt/demo/etc/app.conf"},
    {"LinkInsideTreeItself", Kind::Relative, "@/opt/demo", "cur", kSucceeds, "@/opt/demo/etc"},
    {"DotDotClimbsOutAndBackIn", Kind::Relative, "@/opt/demo", "bin/../../demo/etc", kSucceeds,
     "@/opt/demo/etc"},
    {"EntryNamedDotDotX", Kind::Relative, "@/opt/demo", "..x/file", kSucceeds,
     "@/opt/demo/..x/file"},
    {"HiddenEntry", Kind::Relative, "@/opt/demo", ".hidden", kSucceeds, "@/opt/demo/.hidden"},
    {"TrailingSlashOnTopDoublesTheJoin", Kind::Relative, "@/opt/demo/", "etc/app.conf", kSucceeds,
     "@/opt/demo//etc/app.conf"},
    {"RootTopContainsEveryOtherPath", Kind::Relative, "/", "@/opt/demo/etc/app.conf", kSucceeds,
     "/@/data/demo/etc/app.conf"},
    {"TopResolvingToRootKeepsCallersForm", Kind::Relative, "/.", "@/data/demo/bin", kSucceeds,
     "/.@/data/demo/bin"},

    {"RelativeLinkLeadsOutside", Kind::Relative, "@/opt/demo", "out/secret", QXC_ERR_BAD_PATH, ""},
    {"AbsoluteLinkLeadsOutside", Kind::Relative, "@/opt/demo", "abs_out", QXC_ERR_BAD_PATH, ""},
    {"LinkOutsideToMissingTarget", Kind::Relative, "@/opt/demo", "out/none", QXC_ERR_NOT_FOUND, ""},
    {"DotDotClimbsOutToSibling", Kind::Relative, "@/opt/demo", "../demo2/etc/app.conf",
     QXC_ERR_BAD_PATH, ""},
    {"DotDotClimbsOutToMissing", Kind::Relative, "@/opt/demo", "../none", QXC_ERR_NOT_FOUND, ""},
    {"EmptyRelativePathIsTheTop", Kind::Relative, "@/opt/demo", "", QXC_ERR_BAD_PATH, ""},
    {"DotIsTheTop", Kind::Relative, "@/opt/demo", ".", QXC_ERR_BAD_PATH, ""},
    {"DotDotBackToTheTop", Kind::Relative, "@/opt/demo", "bin/..", QXC_ERR_BAD_PATH, ""},
    {"RootTopDoesNotContainItself", Kind::Relative, "/", "", QXC_ERR_BAD_PATH, ""},
    {"MissingPath", Kind::Relative, "@/opt/demo", "new.conf", QXC_ERR_NOT_FOUND, ""},
    {"MissingBelowMissingDirectory", Kind::Relative, "@/opt/demo", "none/new.conf",
     QXC_ERR_NOT_FOUND, ""},
    {"DanglingLinkCountsAsMissing", Kind::Relative, "@/opt/demo", "dangling", QXC_ERR_NOT_FOUND,
     ""},
    {"LinkLoop", Kind::Relative, "@/opt/demo", "loop", QXC_ERR_BAD_PATH, ""},
    {"MissingTop", Kind::Relative, "@/opt/none", "etc", QXC_ERR_NO_TOP_DIR, ""},
    {"MissingDirectoryOnTheWayToTop", Kind::Relative, "@/none/demo", "etc", QXC_ERR_NO_TOP_DIR, ""},
    {"RegularFileAsTop", Kind::Relative, "@/data/demo/etc/app.conf", "x", QXC_ERR_BAD_PATH, ""},
    {"RegularFileAsTopWithEmptyPath", Kind::Relative, "@/data/demo/etc/app.conf", "",
     QXC_ERR_BAD_PATH, ""},
    {"PathNameLongerThanTheLimit", Kind::Relative, "@/opt/demo", kLongName, QXC_ERR_BAD_PATH, ""},
    {"TopNameLongerThanTheLimit", Kind::Relative, "@/" + kLongName, "etc", QXC_ERR_BAD_PATH, ""},
    {"EmptyTop", Kind::Relative, "", "etc", QXC_ERR_INVALID_ARG, ""},
    {"RelativeTop", Kind::Relative, "opt/demo", "etc", QXC_ERR_INVALID_ARG, ""},
    {"NulInRelativePath", Kind::Relative, "@/opt/demo", "etc/app.conf\0/../.."s,
     QXC_ERR_INVALID_ARG, ""},
    {"NulInTop", Kind::Relative, "@/opt/demo\0/none"s, "etc/app.conf", QXC_ERR_INVALID_ARG, ""},

    {"PathThroughTheTopsLink", Kind::Absolute, "@/data/demo", "@/opt/demo/etc/app.conf", kSucceeds,
     ""},
    {"TopThroughLinkPathResolved", Kind::Absolute, "@/opt/demo", "@/data/demo/bin/tool", kSucceeds,
     ""},
    {"RootTopContainsTheTree", Kind::Absolute, "/", "@/data", kSucceeds, ""},
    {"TopEqualsPath", Kind::Absolute, "@/opt/demo", "@/opt/demo", QXC_ERR_BAD_PATH, ""},
    {"PathResolvingToTop", Kind::Absolute, "@/opt/demo", "@/data/demo/bin/..", QXC_ERR_BAD_PATH,
     ""},
    {"RootTopAndRootPath", Kind::Absolute, "/", "/", QXC_ERR_BAD_PATH, ""},
    {"SiblingExtendingTopsName", Kind::Absolute, "@/data/demo", "@/data/demo2", QXC_ERR_BAD_PATH,
     ""},
    {"FileInSiblingExtendingTopsName", Kind::Absolute, "@/data/demo", "@/data/demo2/etc/app.conf",
     QXC_ERR_BAD_PATH, ""},
    {"ParentOfTop", Kind::Absolute, "@/data/demo", "@/data", QXC_ERR_BAD_PATH, ""},
    {"MissingNotYetCreated", Kind::Absolute, "@/opt/demo", "@/opt/demo/new.conf", QXC_ERR_NOT_FOUND,
     ""},
    {"MissingTopExistingPath", Kind::Absolute, "@/opt/none", "@/data/demo/etc", QXC_ERR_NO_TOP_DIR,
     ""},
    {"MissingTopAndPath", Kind::Absolute, "@/opt/none", "@/opt/none/etc", QXC_ERR_NO_TOP_DIR, ""},
    {"RelativeTopArgument", Kind::Absolute, "opt/demo", "@/opt/demo/etc", QXC_ERR_INVALID_ARG, ""},
    {"RelativePathArgument", Kind::Absolute, "@/opt/demo", "etc", QXC_ERR_INVALID_ARG, ""},
    {"EmptyPathArgument", Kind::Absolute, "@/opt/demo", "", QXC_ERR_INVALID_ARG, ""},
    // The argument test comes first: a missing top would otherwise give 0xA100.
    {"ArgumentsCheckedBeforeTheDisk", Kind::Absolute, "@/opt/none", "etc", QXC_ERR_INVALID_ARG, ""},
    {"NulInPathArgument", Kind::Absolute, "@/opt/demo", "@/opt/demo/etc\0/../.."s,
     QXC_ERR_INVALID_ARG, ""},
    {"NulInTopArgument", Kind::Absolute, "@/opt/demo\0x"s, "@/opt/demo/etc", QXC_ERR_INVALID_ARG,
     ""},
};

// The last argument supplies the test names. GoogleTest needs them unique within the suite and
// free of spaces and punctuation, which a new row's name has to respect.
INSTANTIATE_TEST_SUITE_P(Cases, TopDirTree, testing::ValuesIn(kCases), qrixtest::RowName());

} // namespace
