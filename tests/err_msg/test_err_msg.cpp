// Error messages: the JSON forms and the i18n key check, with the string-list calls observed.
#include <qrix/pkgutils/err_msg.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "syslog_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <syslog.h>

namespace {

// Observation of the platform's string-list calls (the real ones run unless a failure is asked).
struct ListCalls {
    int allocs = 0;
    int frees = 0;
    int nullFrees = 0;
    // With this set, QXCSzListAlloc returns null without reaching the real function.
    bool failAlloc = false;
    bool failSplit = false;
    bool replaceHandle = false; // the splitter frees the caller's list and hands a new one
    // Kept only to compare addresses; the list it pointed to is gone by then.
    const QXCSzList *lastFreed = nullptr;
    const QXCSzList *handedOut = nullptr;
};
// The interposed functions and the tests share this one record; the fixture clears counters and
// switches before each of its tests.
ListCalls calls;

// RTLD_NEXT searches the objects loaded after this one, so a wrapper finds the library's function
// and not itself. The cast is unchecked: Fn must be the exact signature of the named function.
template <typename Fn> Fn Real(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

QRIX_INTERPOSE QXCSzList *QXCSzListAlloc(int size)
{
    ++calls.allocs;
    if (calls.failAlloc)
        return nullptr;
    // The lookup runs on the first call that gets here and is kept for later ones.
    static auto real = Real<QXCSzList *(*)(int)>("QXCSzListAlloc");
    return real(size);
}

QRIX_INTERPOSE void QXCSzListFree(QXCSzList *list)
{
    ++calls.frees;
    // The comparison adds 0 or 1; a null list is counted and still passed on.
    calls.nullFrees += list == nullptr;
    calls.lastFreed = list;
    static auto real = Real<void (*)(QXCSzList *)>("QXCSzListFree");
    real(list);
}

QRIX_INTERPOSE int QXCStrSep(const char *text, const char *separators, QXCSzList **list)
{
    // A simulated failure leaves *list as it was, so the caller still owns the list it allocated
    // and has to free it.
    if (calls.failSplit) {
        QXCErrSetEx(0x0C00, "qxc_split.c", 321);
        return -1;
    }
    static auto real = Real<int (*)(const char *, const char *, QXCSzList **)>("QXCStrSep");
    if (calls.replaceHandle) {
        // The real free is called directly, past the wrapper above, so that `frees` counts only
        // what the code under test releases.
        static auto realFree = Real<void (*)(QXCSzList *)>("QXCSzListFree");
        realFree(*list);
        *list = nullptr;
        const int pieces = real(text, separators, list);
        calls.handedOut = *list;
        return pieces;
    }
    return real(text, separators, list);
}

namespace {

using QRIX::PkgUtils::ErrMsg;

class ErrMsgTest : public testing::Test {
protected:
    // The error state is planted last, and the tests can then recognize it as untouched or
    // replaced.
    void SetUp() override
    {
        calls = {};
        qrixtest::ClearSyslog();
        QXCErrSetEx(0x1234, "earlier.cpp", 7);
    }
    void ExpectUntouchedErrorState()
    {
        EXPECT_EQ(QXCErrGet(), 0x1234);
        EXPECT_STREQ(QXCErrorGetFile(), "earlier.cpp");
        EXPECT_EQ(QXCErrorGetLine(), 7);
    }
};

struct KeyCase {
    const char *name;
    // A std::string, because two rows hold a NUL byte inside their length.
    std::string key;
    bool valid;
    int code; // 0: the earlier error state stays
};

class I18NKeyCheck : public ErrMsgTest, public testing::WithParamInterface<KeyCase> {};

TEST_P(I18NKeyCheck, GivesResultAndCode)
{
    const KeyCase &c = GetParam();
    EXPECT_EQ(ErrMsg::IsValidI18N(c.key), c.valid);
    if (c.code == 0) {
        ExpectUntouchedErrorState();
    } else {
        EXPECT_EQ(QXCErrGet(), c.code);
        EXPECT_STREQ(QXCErrorGetFile(), "err_msg.cpp");
        EXPECT_GT(QXCErrorGetLine(), 0);
    }
    EXPECT_EQ(calls.frees, 1) << "the list is released on every path";
    // An empty key or one with a NUL byte must be refused before a list is allocated, yet the free
    // call is still expected once. Each other key expects one allocation and one free.
    const bool refusedBeforeSplit = c.key.empty() || c.key.find('\0') != std::string::npos;
    EXPECT_EQ(calls.allocs, refusedBeforeSplit ? 0 : 1);
    EXPECT_TRUE(qrixtest::SyslogLines().empty());
}

// A valid key has two or three fields, none of them empty: "app:key" passes, "app::key" fails for
// its empty middle field and "a:b:c:d" for its fourth. The 12-byte key with a NUL would read as
// the valid "app:key" if taken as a C string, so the whole length has to count.
INSTANTIATE_TEST_SUITE_P(
    Keys, I18NKeyCheck,
    testing::Values(KeyCase{"Empty", "", false, 0x0D00}, KeyCase{"OneField", "app", false, 0x4000},
                    KeyCase{"TwoFields", "app:key", true, 0},
                    KeyCase{"ThreeFields", "app:mod:key", true, 0},
                    KeyCase{"FourFields", "a:b:c:d", false, 0x4000},
                    KeyCase{"LeadingColon", ":app:key", false, 0x4000},
                    KeyCase{"TrailingColon", "app:", false, 0x4000},
                    KeyCase{"DoubledColon", "app::key", false, 0x4000},
                    KeyCase{"SingleColon", ":", false, 0x4000},
                    KeyCase{"TwoColonsOnly", "::", false, 0x4000},
                    KeyCase{"BlanksAndBytesInFields", "my app:k\xc3\xa9y 1", true, 0},
                    KeyCase{"NulInsideLength", std::string("app:key\0:x:y", 12), false, 0x4000},
                    KeyCase{"NulAtEnd", std::string("app:key\0", 8), false, 0x4000}),
    qrixtest::RowName());

// When no list can be had, the result is false but the earlier error state stays and nothing is
// logged. The null pointer still goes through the free call once.
TEST_F(ErrMsgTest, UnallocatableListFailsWithoutCodeOrLog)
{
    calls.failAlloc = true;
    EXPECT_FALSE(ErrMsg::IsValidI18N("app:key"));
    ExpectUntouchedErrorState();
    EXPECT_EQ(calls.nullFrees, 1);
    EXPECT_TRUE(qrixtest::SyslogLines().empty());
}

// The splitter receives the address of the list pointer and may change it. The caller must free
// what the pointer holds after the call; freeing a copy saved earlier would release a list that is
// already gone.
TEST_F(ErrMsgTest, ReleasesTheListTheSplitterLeavesInPlace)
{
    calls.replaceHandle = true;
    EXPECT_TRUE(ErrMsg::IsValidI18N("app:key"));
    ASSERT_NE(calls.handedOut, nullptr);
    EXPECT_EQ(calls.frees, 1);
    EXPECT_EQ(calls.lastFreed, calls.handedOut);
}

// The splitter's own code and origin must survive the logging and the release of the list, and
// both appear in the log line.
TEST_F(ErrMsgTest, SplitterFailureIsLoggedWithItsErrorState)
{
    calls.failSplit = true;
    EXPECT_FALSE(ErrMsg::IsValidI18N("app:key"));
    EXPECT_EQ(QXCErrGet(), 0x0C00);
    EXPECT_STREQ(QXCErrorGetFile(), "qxc_split.c");
    EXPECT_EQ(calls.frees, 1);
    ASSERT_EQ(qrixtest::SyslogLines().size(), 1u);
    const qrixtest::LogLine &line = qrixtest::SyslogLines()[0];
    EXPECT_EQ(line.priority, LOG_ERR);
    // The two raw strings join into one pattern that must match the whole line; only the line
    // number in err_msg.cpp is left open.
    EXPECT_THAT(line.text, testing::MatchesRegex(R"(err_msg\.cpp:[0-9]+ Failed to parse app:key )"
                                                 R"(\[0x0C00 qxc_split\.c:321\])"));
}

TEST(ErrMsgJson, PlainMessageHasOnlyMessage)
{
    // An empty text must still give the "message" member, and no i18n members may appear beside
    // it.
    for (const std::string text : {"disk full", ""}) {
        const Json::Value object = ErrMsg(text).ToJsonObj();
        ASSERT_TRUE(object.isObject());
        EXPECT_EQ(object.getMemberNames(), std::vector<std::string>{"message"});
        EXPECT_EQ(object["message"], Json::Value(text));
    }
}

TEST(ErrMsgJson, I18NMessageHasKeyArgsAndDefault)
{
    // The empty argument and the repeated one must both survive, in their order, since arguments
    // are told apart by position.
    const ErrMsg msg("app:copy_failed", {"/etc/a", "", "/etc/a"}, "Copy failed");
    const Json::Value object = msg.ToJsonObj();
    EXPECT_EQ(object.size(), 3u);
    EXPECT_EQ(object["message"], "Copy failed");
    EXPECT_EQ(object["message_i18n"], "app:copy_failed");
    Json::Value args(Json::arrayValue);
    for (const char *arg : {"/etc/a", "", "/etc/a"})
        args.append(arg);
    EXPECT_EQ(object["args"], args);
}

TEST(ErrMsgJson, EmptyArgsAndDefaultStayPresent)
{
    const Json::Value object = ErrMsg("app:key", {}, "").ToJsonObj();
    // The type is checked as well because a JSON null also has size 0.
    EXPECT_TRUE(object["args"].isArray());
    EXPECT_EQ(object["args"].size(), 0u);
    EXPECT_TRUE(object["message"].isString());
    EXPECT_EQ(object["message"], "");
}

TEST(ErrMsgJson, BytesKeptWholeIncludingNul)
{
    // The length 5 covers a, NUL, b, the quote and the newline; without it the string would end
    // after "a".
    const std::string text("a\0b\"\n", 5);
    EXPECT_EQ(ErrMsg(text).ToJsonObj()["message"].asString(), text);
}

} // namespace
