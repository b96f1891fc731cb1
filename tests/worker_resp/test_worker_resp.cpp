// The worker response: variables and their dumps, messages and their array, failures that leave
// the response as it was.
#include <qrix/pkgutils/worker_resp.h>
#include <qrix/platform/core.h>
#include <qrix/platform/process_runner.h>

#include "case_table.h"
#include "message_json.h"
#include "resp_snapshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

namespace {

using QRIX::PkgUtils::WorkerResp;
using qrixtest::DumpOf;
using qrixtest::I18NMessage;
using qrixtest::MessageArray;
using qrixtest::PlainMessage;
using qrixtest::RespSnapshot;
using EnvList = std::vector<std::pair<std::string, std::string>>;
using namespace std::string_literals;

constexpr int kEarlierCode = 0x1234;
constexpr int kUntouched = 0; // an expected code: the earlier error state stays

class WorkerRespTest : public testing::Test {
protected:
    // A known error state is planted before each test, so a call that leaves the state alone can
    // be told from one that clears it or reports something itself.
    void SetUp() override { QXCErrSetEx(kEarlierCode, "earlier.cpp", 7); }

    // With kUntouched, the code, file and line planted by SetUp must all still be there and the
    // file argument is ignored, which is why callers pass nullptr. Otherwise the code and file
    // must match, while the line only has to be positive, so that edits to the reporting source do
    // not break the tests.
    static void ExpectErrorState(int code, const char *file)
    {
        if (code == kUntouched) {
            EXPECT_EQ(QXCErrGet(), kEarlierCode);
            EXPECT_STREQ(QXCErrorGetFile(), "earlier.cpp");
            EXPECT_EQ(QXCErrorGetLine(), 7);
            return;
        }
        EXPECT_EQ(QXCErrGet(), code);
        EXPECT_STREQ(QXCErrorGetFile(), file);
        EXPECT_GT(QXCErrorGetLine(), 0);
    }
};

// A fresh runner is used for each call, so the list holds what this one DumpEnv handed over, in
// the order it arrived. The runner is only filled, not started.
EnvList RunnerEnvOf(const WorkerResp &resp)
{
    QRIXUtils::ProcessRunner runner;
    resp.DumpEnv(runner);
    return runner.env();
}

// A stream buffer that keeps what reaches it and where each flush happened.
class RecordingBuf : public std::streambuf {
public:
    std::string bytes;
    // Each entry is the number of bytes received before that flush, so both the count and the
    // position of flushes can be checked.
    std::vector<std::size_t> flushedAt;

protected:
    // No put area is ever set, so each character written singly arrives here. An eof argument
    // carries no character to store, and not_eof turns it into a value that does not signal
    // failure to the stream.
    int_type overflow(int_type ch) override
    {
        if (!traits_type::eq_int_type(ch, traits_type::eof()))
            bytes.push_back(traits_type::to_char_type(ch));
        return traits_type::not_eof(ch);
    }
    // Block writes arrive here whole. Returning less than count would make the stream set its
    // error bits.
    std::streamsize xsputn(const char *text, std::streamsize count) override
    {
        bytes.append(text, static_cast<std::size_t>(count));
        return count;
    }
    // Called when the stream is flushed, as by std::flush or std::endl; zero reports success and
    // keeps the stream good.
    int sync() override
    {
        flushedAt.push_back(bytes.size());
        return 0;
    }
};

// ---- A new response ----

TEST_F(WorkerRespTest, NewResponseIsEmpty)
{
    const WorkerResp resp;
    RecordingBuf buf;
    std::ostream out(&buf);
    resp.DumpEnv(out);
    EXPECT_TRUE(buf.bytes.empty());
    EXPECT_TRUE(buf.flushedAt.empty());
    EXPECT_TRUE(out.good());
    EXPECT_TRUE(RunnerEnvOf(resp).empty());
    const Json::Value errors = resp.GetErrJsonArray();
    // A null Json::Value also has size 0, so the size check alone would not tell an empty array
    // from a missing one.
    EXPECT_TRUE(errors.isArray());
    EXPECT_FALSE(errors.isNull());
    EXPECT_EQ(errors.size(), 0u);
    ExpectErrorState(kUntouched, nullptr);
}

// ---- SetEnv ----

struct SetEnvCase {
    const char *name;
    std::string var;
    std::string value;
    bool overwrite;
    bool result;
    // Use kUntouched for rows that succeed, since a successful SetEnv must not disturb the earlier
    // error state.
    int code;
    std::string dump; // after the call; every row starts from A="1", APP="old", Z="2"
};

QRIXTEST_PRINT_BY_NAME(SetEnvCase);

class SetEnvTable : public WorkerRespTest, public testing::WithParamInterface<SetEnvCase> {};

TEST_P(SetEnvTable, GivesResultCodeAndDump)
{
    const SetEnvCase &c = GetParam();
    WorkerResp resp;
    // The names go in as Z, APP, A, the reverse of the expected dump, so output in insertion order
    // would fail each row.
    ASSERT_TRUE(resp.SetEnv("Z", "2", false));
    ASSERT_TRUE(resp.SetEnv("APP", "old", false));
    ASSERT_TRUE(resp.SetEnv("A", "1", false));

    EXPECT_EQ(resp.SetEnv(c.var, c.value, c.overwrite), c.result);
    // The error state is checked directly after the call, before the dump runs, because DumpEnv
    // can report errors of its own.
    ExpectErrorState(c.code, "worker_resp.cpp");
    EXPECT_EQ(DumpOf(resp), c.dump);
}

// Refused rows expect exactly this text, which proves that neither a new line was added nor an old
// value altered.
const std::string kPrior = "A=\"1\"\nAPP=\"old\"\nZ=\"2\"\n";

// The order in the dumps follows byte values: app comes after Z because lowercase letters have
// higher codes, and the name with a quote falls between A and APP because a quote sorts below P.
// Without overwrite an existing name is refused even when the value is equal. The rows with NUL
// need the s suffix: "a\0b"s has three characters, whereas the plain literal would become the
// string "a" and be accepted.
INSTANTIATE_TEST_SUITE_P(
    Rows, SetEnvTable,
    testing::Values(
        SetEnvCase{"NewNameInsertedInOrder", "B", "b", false, true, kUntouched,
                   "A=\"1\"\nAPP=\"old\"\nB=\"b\"\nZ=\"2\"\n"},
        SetEnvCase{"NewNameWithOverwrite", "B", "b", true, true, kUntouched,
                   "A=\"1\"\nAPP=\"old\"\nB=\"b\"\nZ=\"2\"\n"},
        SetEnvCase{"EmptyNameRefused", "", "v", false, false, 0x0D00, kPrior},
        SetEnvCase{"EmptyNameRefusedWithOverwrite", "", "v", true, false, 0x0D00, kPrior},
        SetEnvCase{"ExistingNameKept", "APP", "new", false, false, 0x2100, kPrior},
        SetEnvCase{"ExistingNameKeptForEqualValue", "APP", "old", false, false, 0x2100, kPrior},
        SetEnvCase{"ExistingNameOverwrittenInPlace", "APP", "new", true, true, kUntouched,
                   "A=\"1\"\nAPP=\"new\"\nZ=\"2\"\n"},
        SetEnvCase{"OverwrittenWithEmptyValue", "APP", "", true, true, kUntouched,
                   "A=\"1\"\nAPP=\"\"\nZ=\"2\"\n"},
        SetEnvCase{"EmptyValueLine", "E", "", false, true, kUntouched,
                   "A=\"1\"\nAPP=\"old\"\nE=\"\"\nZ=\"2\"\n"},
        SetEnvCase{"NamesAreCaseSensitive", "app", "low", false, true, kUntouched,
                   kPrior + "app=\"low\"\n"},
        SetEnvCase{"QuotesAndBackslashesWrittenUnescaped", "A\" x", "q\"\\", false, true,
                   kUntouched, "A=\"1\"\nA\" x=\"q\"\\\"\nAPP=\"old\"\nZ=\"2\"\n"},
        // The dump's lines cannot carry these: each would read back as other variables.
        SetEnvCase{"NameWithEqualsRefused", "A=B", "v", false, false, 0x0D00, kPrior},
        SetEnvCase{"NameOfExistingPlusEqualsRefused", "APP=", "v", true, false, 0x0D00, kPrior},
        SetEnvCase{"NameWithNewlineRefused", "B\nLD_PRELOAD", "v", false, false, 0x0D00, kPrior},
        SetEnvCase{"NameWithNulRefused", "B\0C"s, "v", false, false, 0x0D00, kPrior},
        SetEnvCase{"ValueWithNewlineRefused", "B", "/opt/x\nLD_PRELOAD=\"/tmp/evil.so\"", false,
                   false, 0x0D00, kPrior},
        SetEnvCase{"ValueWithNewlineOverExistingRefused", "APP", "new\n", true, false, 0x0D00,
                   kPrior},
        SetEnvCase{"ValueWithNulRefused", "B", "a\0b"s, false, false, 0x0D00, kPrior},
        SetEnvCase{"ValueWithTrailingNulOverExistingRefused", "APP", "new\0"s, true, false, 0x0D00,
                   kPrior},
        SetEnvCase{"ValueWithEqualsAndCarriageReturnKept", "B", "x=y\r", false, true, kUntouched,
                   "A=\"1\"\nAPP=\"old\"\nB=\"x=y\r\"\nZ=\"2\"\n"}),
    qrixtest::RowName());

// ---- Dumps ----

TEST_F(WorkerRespTest, DumpOrderIsByUnsignedBytes)
{
    // The last name in the expected list starts with byte 0xC3, which is negative where char is
    // signed. A comparison of signed values would put it first there instead of last. APP and
    // APP_DIR show that a name sorts ahead of longer names it begins.
    WorkerResp resp;
    for (const char *name : {"b", "A", "\xc3\xa9", "a_x", "APP_DIR", "B", "APP"})
        ASSERT_TRUE(resp.SetEnv(name, "v", false));
    const EnvList expected = {{"A", "v"},   {"APP", "v"}, {"APP_DIR", "v"}, {"B", "v"},
                              {"a_x", "v"}, {"b", "v"},   {"\xc3\xa9", "v"}};
    EXPECT_EQ(RunnerEnvOf(resp), expected);
    EXPECT_EQ(DumpOf(resp), "A=\"v\"\nAPP=\"v\"\nAPP_DIR=\"v\"\nB=\"v\"\na_x=\"v\"\nb=\"v\"\n"
                            "\xc3\xa9=\"v\"\n");
}

TEST_F(WorkerRespTest, RunnerGetsOneCallPerVariableInOrder)
{
    WorkerResp resp;
    ASSERT_TRUE(resp.SetEnv("PKG_ROOT", "/opt/demo", false));
    ASSERT_TRUE(resp.SetEnv("PKG_NAME", "demo", false));
    ASSERT_TRUE(resp.SetEnv("EMPTY", "", false));
    // The overwrite must replace the value in its place, so the runner sees PKG_NAME once, with
    // demo2 only. The empty value is still passed on as a variable of its own.
    ASSERT_TRUE(resp.SetEnv("PKG_NAME", "demo2", true));
    const EnvList expected = {{"EMPTY", ""}, {"PKG_NAME", "demo2"}, {"PKG_ROOT", "/opt/demo"}};
    EXPECT_EQ(RunnerEnvOf(resp), expected);
    ExpectErrorState(kUntouched, nullptr);
}

TEST_F(WorkerRespTest, EachLineIsFlushedOnItsOwn)
{
    WorkerResp resp;
    ASSERT_TRUE(resp.SetEnv("B", "22", false));
    ASSERT_TRUE(resp.SetEnv("A", "1", false));
    RecordingBuf buf;
    std::ostream out(&buf);
    resp.DumpEnv(out);
    EXPECT_EQ(buf.bytes, "A=\"1\"\nB=\"22\"\n");
    // The line for A is 6 bytes long including its newline and the line for B is 7, which gives
    // flushes at 6 and 13. A single flush at the end would record only 13.
    EXPECT_EQ(buf.flushedAt, (std::vector<std::size_t>{6, 13}));
    ExpectErrorState(kUntouched, nullptr);
}

struct BadStreamCase {
    const char *name;
    std::ios::iostate flags;
    // False leaves the response empty, to show that the stream is judged even when there would be
    // nothing to write.
    bool withVariables;
};

QRIXTEST_PRINT_BY_NAME(BadStreamCase);

class RefusedStream : public WorkerRespTest, public testing::WithParamInterface<BadStreamCase> {};

// A stream that is not good must be refused before any output or flush. The rows with eofbit alone
// are the telling ones, because fail() is false for such a stream and only good() reveals its
// state. Comparing rdstate with the exact flags also shows that the dump neither adds nor clears a
// bit.
TEST_P(RefusedStream, NothingWrittenAndInvalidArgument)
{
    const BadStreamCase &c = GetParam();
    WorkerResp resp;
    if (c.withVariables) {
        ASSERT_TRUE(resp.SetEnv("A", "1", false));
    }
    RecordingBuf buf;
    std::ostream out(&buf);
    // The flags are set after construction, and since a new stream has no exception mask, setstate
    // does not throw here.
    out.setstate(c.flags);

    resp.DumpEnv(out);
    ExpectErrorState(0x0D00, "worker_resp.cpp");
    EXPECT_TRUE(buf.bytes.empty());
    EXPECT_TRUE(buf.flushedAt.empty()) << "not even flushed";
    EXPECT_EQ(out.rdstate(), c.flags);
}

INSTANTIATE_TEST_SUITE_P(Flags, RefusedStream,
                         testing::Values(BadStreamCase{"EndOfFileOnly", std::ios::eofbit, true},
                                         BadStreamCase{"EndOfFileOnlyEmptyResponse",
                                                       std::ios::eofbit, false},
                                         BadStreamCase{"FailOnly", std::ios::failbit, true},
                                         BadStreamCase{"BadOnly", std::ios::badbit, true}),
                         qrixtest::RowName());

// ---- Messages ----

TEST_F(WorkerRespTest, MessagesKeepTheirOrder)
{
    WorkerResp resp;
    ASSERT_TRUE(resp.SetErrMsg("first"));
    ASSERT_TRUE(resp.SetI18NErrMsgWithDefault("app:disk_full", "Disk full", "/var", nullptr));
    // The text has the shape of a key, yet SetErrMsg must record it as a plain message without
    // interpreting it.
    ASSERT_TRUE(resp.SetErrMsg("app:looks_like_a_key"));
    EXPECT_EQ(
        resp.GetErrJsonArray(),
        MessageArray({PlainMessage("first"), I18NMessage("app:disk_full", {"/var"}, "Disk full"),
                      PlainMessage("app:looks_like_a_key")}));
    ExpectErrorState(kUntouched, nullptr);
}

TEST_F(WorkerRespTest, EachArrayIsNew)
{
    WorkerResp resp;
    ASSERT_TRUE(resp.SetErrMsg("kept"));
    Json::Value first = resp.GetErrJsonArray();
    // Both an edit of an existing element and an appended one are tried on the returned array;
    // neither may reach the response, so the second call still gives the single original message.
    first[0]["message"] = "changed";
    first.append(PlainMessage("added"));
    EXPECT_EQ(resp.GetErrJsonArray(), MessageArray({PlainMessage("kept")}));
}

struct ArgsCase {
    const char *name;
    std::function<bool(WorkerResp &)> record;
    // One message, not the array; the test wraps it, so a call that recorded two messages would
    // fail as well.
    Json::Value expected;
};

QRIXTEST_PRINT_BY_NAME(ArgsCase);

class ArgumentLists : public WorkerRespTest, public testing::WithParamInterface<ArgsCase> {};

TEST_P(ArgumentLists, CollectedUpToTheNullPointer)
{
    WorkerResp resp;
    ASSERT_TRUE(GetParam().record(resp));
    EXPECT_EQ(resp.GetErrJsonArray(), MessageArray({GetParam().expected}));
    ExpectErrorState(kUntouched, nullptr);
}

// Only the null pointer ends a list. An empty string is an argument like the others, so "a", "",
// "c" must give three entries, and equal arguments are not merged.
INSTANTIATE_TEST_SUITE_P(
    Rows, ArgumentLists,
    testing::Values(
        ArgsCase{"NullFirstGivesNoArgs",
                 [](WorkerResp &r) { return r.SetI18NErrMsg("app:oops", nullptr); },
                 I18NMessage("app:oops", {}, "")},
        ArgsCase{"ThreeWithEmptySecond",
                 [](WorkerResp &r) { return r.SetI18NErrMsg("app:m:k", "a", "", "c", nullptr); },
                 I18NMessage("app:m:k", {"a", "", "c"}, "")},
        ArgsCase{"DuplicatesKept",
                 [](WorkerResp &r) { return r.SetI18NErrMsg("app:k", "x", "x", nullptr); },
                 I18NMessage("app:k", {"x", "x"}, "")},
        ArgsCase{
            "WithDefaultNullFirst",
            [](WorkerResp &r) { return r.SetI18NErrMsgWithDefault("app:oops", "Oops", nullptr); },
            I18NMessage("app:oops", {}, "Oops")},
        ArgsCase{"WithDefaultThreeWithEmptySecond",
                 [](WorkerResp &r) {
                     // Collection starts after the default text: "Text" must end up as the default
                     // and not as the first argument.
                     return r.SetI18NErrMsgWithDefault("app:k", "Text", "a", "", "c", nullptr);
                 },
                 I18NMessage("app:k", {"a", "", "c"}, "Text")}),
    qrixtest::RowName());

// ---- Failures leave the response exactly as it was ----

struct FailureCase {
    const char *name;
    std::function<bool(WorkerResp &)> call;
    int code;
    const char *file; // the key check reports with its own module's name
};

QRIXTEST_PRINT_BY_NAME(FailureCase);

class FailedCall : public WorkerRespTest, public testing::WithParamInterface<FailureCase> {};

// The response holds variables and both kinds of message, so damage to either part would show.
// Both readings are taken before the call, and the error state is checked before the response is
// read again, so that it reflects the failing call alone.
TEST_P(FailedCall, ReportsAndChangesNothing)
{
    const FailureCase &c = GetParam();
    WorkerResp resp;
    ASSERT_TRUE(resp.SetEnv("APP", "old", false));
    ASSERT_TRUE(resp.SetEnv("B", "2", false));
    ASSERT_TRUE(resp.SetErrMsg("earlier"));
    ASSERT_TRUE(resp.SetI18NErrMsg("app:k", "arg", nullptr));
    const RespSnapshot before = RespSnapshot::Of(resp);
    const EnvList runnerBefore = RunnerEnvOf(resp);

    EXPECT_FALSE(c.call(resp));
    ExpectErrorState(c.code, c.file);
    EXPECT_EQ(RespSnapshot::Of(resp), before);
    EXPECT_EQ(RunnerEnvOf(resp), runnerBefore);
}

// An empty key gives 0x0D00, while a key without a colon, with four parts or with nothing after
// its colon gives 0x4000. Two rows pass a bad key together with an empty default to fix the order
// of the checks. For "app:" the code already tells them apart, but for the empty key both checks
// would report 0x0D00, so only the file name err_msg.cpp proves that the key was looked at first.
// Keep the file column when adding such rows.
INSTANTIATE_TEST_SUITE_P(
    Rows, FailedCall,
    testing::Values(
        FailureCase{"SetEnvEmptyName", [](WorkerResp &r) { return r.SetEnv("", "x", true); },
                    0x0D00, "worker_resp.cpp"},
        FailureCase{"SetEnvExisting", [](WorkerResp &r) { return r.SetEnv("APP", "x", false); },
                    0x2100, "worker_resp.cpp"},
        FailureCase{"SetErrMsgEmpty", [](WorkerResp &r) { return r.SetErrMsg(""); }, 0x0D00,
                    "worker_resp.cpp"},
        FailureCase{"I18NEmptyKey", [](WorkerResp &r) { return r.SetI18NErrMsg("", "a", nullptr); },
                    0x0D00, "err_msg.cpp"},
        FailureCase{"I18NMalformedKey",
                    [](WorkerResp &r) { return r.SetI18NErrMsg("nokey", "a", nullptr); }, 0x4000,
                    "err_msg.cpp"},
        FailureCase{
            "WithDefaultMalformedKey",
            [](WorkerResp &r) { return r.SetI18NErrMsgWithDefault("a:b:c:d", "Text", nullptr); },
            0x4000, "err_msg.cpp"},
        FailureCase{
            "WithDefaultEmptyDefault",
            [](WorkerResp &r) { return r.SetI18NErrMsgWithDefault("app:k", "", "a", nullptr); },
            0x0D00, "worker_resp.cpp"},
        FailureCase{"KeyCheckedBeforeEmptyDefault",
                    [](WorkerResp &r) { return r.SetI18NErrMsgWithDefault("app:", "", nullptr); },
                    0x4000, "err_msg.cpp"},
        FailureCase{"EmptyKeyCheckedBeforeEmptyDefault",
                    [](WorkerResp &r) { return r.SetI18NErrMsgWithDefault("", "", nullptr); },
                    0x0D00, "err_msg.cpp"}),
    qrixtest::RowName());

// ---- Handles ----

TEST_F(WorkerRespTest, CopiesShareOneRecord)
{
    // Each handle makes one change and both must show the two of them, so sharing is tested in
    // both directions.
    WorkerResp original;
    WorkerResp copy(original);
    ASSERT_TRUE(copy.SetEnv("A", "1", false));
    ASSERT_TRUE(original.SetErrMsg("seen by both"));
    EXPECT_EQ(RespSnapshot::Of(original), RespSnapshot::Of(copy));
    EXPECT_FALSE(original.SetEnv("A", "2", false)) << "set through the copy";

    WorkerResp other;
    ASSERT_TRUE(other.SetEnv("OTHER", "x", false));
    // Assignment moves the handle to the other record and does not copy contents into the old one.
    // LATER must therefore appear in other, while original keeps just A.
    copy = other;
    ASSERT_TRUE(copy.SetEnv("LATER", "y", false));
    EXPECT_EQ(DumpOf(other), "LATER=\"y\"\nOTHER=\"x\"\n");
    EXPECT_EQ(DumpOf(original), "A=\"1\"\n") << "the first record outlives the reassigned copy";
}

// The first handle is held by a unique_ptr so that it can be destroyed while the copy is still in
// use; the copy must then keep the record alive by itself.
TEST_F(WorkerRespTest, RecordLivesAsLongAsTheLastCopy)
{
    auto first = std::make_unique<WorkerResp>();
    ASSERT_TRUE(first->SetEnv("A", "1", false));
    const WorkerResp last(*first);
    first.reset();
    EXPECT_EQ(DumpOf(last), "A=\"1\"\n");
}

TEST_F(WorkerRespTest, NewResponsesDoNotShare)
{
    // Default construction has to create a record of its own. If new responses shared one, the
    // variable set on the first would appear in the dump of the second.
    WorkerResp one;
    const WorkerResp two;
    ASSERT_TRUE(one.SetEnv("A", "1", false));
    EXPECT_EQ(DumpOf(two), "");
}

} // namespace
