// The volume lookup of a path, with the platform's VolumePathParseEx and libc's readlink observed
// and made to fail by this executable's own definitions.
#include <qrix/pkgutils/file_path.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "syslog_capture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using QRIX::PkgUtils::GetVolumePath;

// What the observed calls saw, and what they are told to do.
struct Observed {
    // Lets a test tell one lookup from none: refused paths must leave it at 0, and a successful
    // call must bring it to exactly 1.
    int lookups = 0;
    std::string lookupPath;
    // Starts false, so a test that expects a zeroed area also fails when no lookup took place.
    bool areaZeroFilled = false;
    // Zero means success. The failure tests put other values here before calling GetVolumePath.
    int lookupResult = 0;
    // Must fit into QXC_VOLUME_PATH_MAX bytes together with its NUL, because the copy in
    // VolumePathParseEx below has no bound of its own.
    std::string writtenVolume = "/observed/volume";

    bool failReadlink = false;
    size_t readlinkLimit = 0;
};
// Global because the replaced functions have fixed C signatures and no other way to reach the
// running test. VolumeLookup::SetUp resets it.
Observed observed;

} // namespace

// Stands outside the unnamed namespace to have external linkage; with internal linkage, calls from
// other source files could not reach it.
QRIX_INTERPOSE int VolumePathParseEx(const char *path, char *volume)
{
    ++observed.lookups;
    observed.lookupPath = path;
    // Looks at the whole area and has to come before the copy below, which would overwrite the
    // bytes being examined.
    observed.areaZeroFilled =
        std::all_of(volume, volume + QXC_VOLUME_PATH_MAX, [](char byte) { return byte == 0; });
    // Written on failure too: the caller must not use the area then.
    std::memcpy(volume, observed.writtenVolume.c_str(), observed.writtenVolume.size() + 1);
    return observed.lookupResult;
}

QRIX_INTERPOSE ssize_t readlink(const char *path, char *buffer, size_t limit)
{
    // Recorded before the failure branch, so the limit is known for refused calls too. A later
    // readlink in the same test replaces it.
    observed.readlinkLimit = limit;
    if (observed.failReadlink) {
        errno = EACCES;
        return -1;
    }
    using Readlink = ssize_t (*)(const char *, char *, size_t);
    // RTLD_NEXT searches the libraries after this executable and so finds libc's function; calling
    // readlink by name here would recurse without end. The static keeps the address after the
    // first call.
    static const auto real = reinterpret_cast<Readlink>(dlsym(RTLD_NEXT, "readlink"));
    return real(path, buffer, limit);
}

namespace {

constexpr int kSentinelCode = 0x1234;
const char *const kSentinelFile = "before_the_call.cpp";
// Unlike a mere positive number, this value can be compared exactly, which shows that the line is
// kept along with the code and file.
constexpr int kSentinelLine = 77;
const char *const kSentinelResult = "result preset before the call, long enough for the heap";

// Under root: file, sub/, and the links abs -> <root>/sub/../file, chain -> <root>/abs,
// rel -> file, sub/up -> ../file, cur -> sub, dangling -> nowhere/x, abs_dangling ->
// /nonexistent/qrix. The working directory is the root while a test runs.
class VolumeLookup : public testing::Test {
protected:
    void SetUp() override
    {
        // Drops the counts, forced results and failures of the previous test, which would
        // otherwise carry over because the object is global.
        observed = Observed();
        qrixtest::ClearSyslog();
        QXCErrSetEx(kSentinelCode, kSentinelFile, kSentinelLine);

        const fs::path root = dir_.path();
        fs::create_directory(root / "sub");
        qrixtest::WriteFile(dir_ / "file", "content\n");
        // Joining paths with "/" does not normalize them, so the link stores "sub/../file"
        // literally. The AbsoluteTargetAsStored row relies on getting that text back.
        fs::create_symlink(root / "sub/../file", root / "abs");
        fs::create_symlink(root / "abs", root / "chain");
        fs::create_symlink("file", root / "rel");
        fs::create_symlink("../file", root / "sub/up");
        fs::create_directory_symlink("sub", root / "cur");
        fs::create_symlink("nowhere/x", root / "dangling");
        fs::create_symlink("/nonexistent/qrix", root / "abs_dangling");

        // A descriptor returns to the old directory without needing its name. It is opened before
        // chdir, when "." still means the old directory.
        savedCwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(savedCwd_, 0);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }

    void TearDown() override
    {
        // TearDown also runs when an assertion in SetUp has failed, possibly before the descriptor
        // was opened. It leaves the root directory before dir_ is destroyed.
        if (savedCwd_ >= 0) {
            EXPECT_EQ(fchdir(savedCwd_), 0);
            close(savedCwd_);
        }
    }

    qrixtest::TempDir dir_;
    int savedCwd_ = -1;
};

void ExpectErrorStateKept()
{
    EXPECT_EQ(QXCErrGet(), kSentinelCode);
    EXPECT_STREQ(QXCErrorGetFile(), kSentinelFile);
    EXPECT_EQ(QXCErrorGetLine(), kSentinelLine);
}

void ExpectFailureCode(int code)
{
    EXPECT_EQ(QXCErrGet(), code);
    EXPECT_STREQ(QXCErrorGetFile(), "file_path.cpp");
    EXPECT_GT(QXCErrorGetLine(), 0);
}

// True when `text` is "file_path.cpp:<line> Failed to get volume path from <path>".
bool IsLookupFailureLine(const std::string &text, const std::string &path)
{
    const std::string head = "file_path.cpp:";
    const std::string tail = " Failed to get volume path from " + path;
    // The size test demands at least one character between head and tail. It also keeps the two
    // from overlapping and the subtraction in the last comparison from wrapping below zero.
    if (text.size() <= head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    // With "file_path.cpp:120 Failed to get volume path from /a" the head takes 14 characters and
    // the tail 34 of 51, which leaves "120". An empty remainder cannot get here, so all_of cannot
    // pass on nothing.
    const std::string line = text.substr(head.size(), text.size() - head.size() - tail.size());
    return std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "@" in both columns stands for the fixture's root.
struct SourceCase {
    const char *name;
    const char *callerPath;
    const char *lookupPath; // what VolumePathParseEx must receive
};

QRIXTEST_PRINT_BY_NAME(SourceCase);

// The parameter is added through WithParamInterface because VolumeLookup also serves plain TEST_F
// tests, which cannot run on a parameterized fixture.
class VolumeLookupSource : public VolumeLookup, public testing::WithParamInterface<SourceCase> {};

// A relative target is joined to the caller's path up to its last slash: "@/sub/up" holding
// "../file" gives "@/sub/../file". An absolute target replaces the path entirely, and a target
// that is itself a link is handed over without being read.
TEST_P(VolumeLookupSource, PassesThePathTheLinkNamesOneLevelDeep)
{
    const std::string callerPath = dir_.Expand(GetParam().callerPath);
    std::string result = kSentinelResult;
    ASSERT_TRUE(GetVolumePath(callerPath, result));
    EXPECT_EQ(observed.lookups, 1);
    EXPECT_EQ(observed.lookupPath, dir_.Expand(GetParam().lookupPath));
    EXPECT_TRUE(observed.areaZeroFilled);
    EXPECT_EQ(result, "/observed/volume");
    ExpectErrorStateKept();
    EXPECT_TRUE(qrixtest::SyslogLines().empty());
}

// The dangling rows succeed because the target is passed on without testing that it exists; the
// replaced lookup accepts it. "rel" has no slash, hence no directory part, and its target "file"
// stands alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeLookupSource,
    testing::Values(
        SourceCase{"RegularFileAsPassed", "@/file", "@/file"},
        SourceCase{"DirectoryAsPassed", "@/sub/", "@/sub/"},
        SourceCase{"RelativeRegularFileAsPassed", "sub/../file", "sub/../file"},
        // A trailing "/" makes lstat follow the link: the caller's path is then examined.
        SourceCase{"LinkWithTrailingSlashAsPassed", "@/cur/", "@/cur/"},
        SourceCase{"AbsoluteTargetAsStored", "@/abs", "@/sub/../file"},
        SourceCase{"LinkToLinkOneLevelOnly", "@/chain", "@/abs"},
        SourceCase{"RelativeTargetFromLinksDirectory", "@/sub/up", "@/sub/../file"},
        SourceCase{"RelativeTargetBesideTheLink", "@/rel", "@/file"},
        SourceCase{"DoubledSlashesKeptUpToTheLastOne", "@//sub//up", "@//sub//../file"},
        SourceCase{"RelativeCallerPath", "sub/up", "sub/../file"},
        SourceCase{"CallerPathWithoutSlash", "rel", "file"},
        SourceCase{"DanglingRelativeTargetPassed", "@/dangling", "@/nowhere/x"},
        SourceCase{"DanglingAbsoluteTargetPassed", "@/abs_dangling", "/nonexistent/qrix"}),
    qrixtest::RowName());

TEST_F(VolumeLookup, ReadsLinksWithRoomForTheTerminatingNul)
{
    std::string result;
    ASSERT_TRUE(GetVolumePath(dir_ / "abs", result));
    // readlink adds no NUL, so one byte of a 4096-byte buffer has to stay free for it.
    EXPECT_EQ(observed.readlinkLimit, 4095u);
}

class VolumeLookupFailure : public VolumeLookup, public testing::WithParamInterface<int> {};

TEST_P(VolumeLookupFailure, IsLoggedWithTheCallersPathAndSetsNoCode)
{
    // The replaced lookup still writes a volume when it fails, so the unchanged result below shows
    // that the written area was not used.
    observed.lookupResult = GetParam();
    // A regular file, an absolute link and a relative link. For the links the logged path must be
    // the caller's, although the lookup received the target.
    for (const std::string name : {"file", "abs", "sub/up"}) {
        SCOPED_TRACE(name);
        // Cleared in each round because exactly one line is expected per call.
        qrixtest::ClearSyslog();
        const std::string path = dir_ / name;
        std::string result = kSentinelResult;
        EXPECT_FALSE(GetVolumePath(path, result));
        EXPECT_EQ(result, kSentinelResult);
        ExpectErrorStateKept();
        ASSERT_EQ(qrixtest::SyslogLines().size(), 1u);
        EXPECT_EQ(qrixtest::SyslogLines()[0].priority, LOG_ERR);
        EXPECT_TRUE(IsLookupFailureLine(qrixtest::SyslogLines()[0].text, path))
            << qrixtest::SyslogLines()[0].text;
    }
}

// Positive values are included so that a test for negative results alone would not be enough:
// anything but 0 is a failure.
INSTANTIATE_TEST_SUITE_P(NonzeroResults, VolumeLookupFailure, testing::Values(-1, 1, 0x0D00));

TEST_F(VolumeLookup, SuccessWithoutWritingGivesEmptyResult)
{
    // Copying an empty string writes just a NUL into an area that is already zeroed, which equals
    // writing nothing.
    observed.writtenVolume = "";
    std::string result = kSentinelResult;
    EXPECT_TRUE(GetVolumePath(dir_ / "file", result));
    EXPECT_EQ(result, "");
    ExpectErrorStateKept();
}

TEST_F(VolumeLookup, LongestVolumeFittingTheAreaIsKeptWhole)
{
    // One slash and QXC_VOLUME_PATH_MAX - 2 letters leave exactly one byte for the NUL, so this is
    // the longest name the copy may write.
    observed.writtenVolume = "/" + std::string(QXC_VOLUME_PATH_MAX - 2, 'v');
    std::string result;
    EXPECT_TRUE(GetVolumePath(dir_ / "file", result));
    EXPECT_EQ(result, observed.writtenVolume);
}

// "@" stands for the fixture's root.
struct RefusalCase {
    const char *name;
    std::string path;
    int code;
};

QRIXTEST_PRINT_BY_NAME(RefusalCase);

class VolumeLookupRefusal : public VolumeLookup, public testing::WithParamInterface<RefusalCase> {};

// These paths are refused before the lookup, so they set a code and log nothing, the reverse of a
// failed lookup, which logs and sets no code.
TEST_P(VolumeLookupRefusal, SetsTheCodeWithoutLookingUp)
{
    std::string result = kSentinelResult;
    EXPECT_FALSE(GetVolumePath(dir_.Expand(GetParam().path), result));
    ExpectFailureCode(GetParam().code);
    EXPECT_EQ(result, kSentinelResult);
    EXPECT_EQ(observed.lookups, 0);
    EXPECT_TRUE(qrixtest::SyslogLines().empty());
}

// "@/file" exists, so a C call that stops at the NUL would succeed; only a check of the full
// string refuses that row. The lone NUL has length 1 and is therefore not the empty case.
INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeLookupRefusal,
    testing::Values(RefusalCase{"Empty", "", QXC_ERR_INVALID_ARG},
                    RefusalCase{"NulAfterAnExistingFile", "@/file\0/missing"s, QXC_ERR_INVALID_ARG},
                    RefusalCase{"NulAlone", "\0"s, QXC_ERR_INVALID_ARG},
                    RefusalCase{"Missing", "@/missing", QXC_ERR_STAT},
                    RefusalCase{"MissingRelative", "missing", QXC_ERR_STAT},
                    RefusalCase{"BelowARegularFile", "@/file/x", QXC_ERR_STAT}),
    qrixtest::RowName());

TEST_F(VolumeLookup, UnreadableLinkSetsReadLinkCode)
{
    // The link exists, so the call gets past the stat step and fails at readlink. The result and
    // the lookup count must then be as for a refused path.
    observed.failReadlink = true;
    std::string result = kSentinelResult;
    EXPECT_FALSE(GetVolumePath(dir_ / "abs", result));
    ExpectFailureCode(QXC_ERR_CHANGE_ATTR);
    EXPECT_EQ(result, kSentinelResult);
    EXPECT_EQ(observed.lookups, 0);
}

} // namespace
