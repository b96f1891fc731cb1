// The action description: initial values, what each setter accepts, and shared records.
#include <qrix/pkgutils/action_info.h>
#include <qrix/platform/core.h>

#include "case_table.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>

namespace {

using QRIX::PkgUtils::ActionInfo;

// The fixture plants a known error state before each test, so that a later check can tell "left
// alone" from "set again". The parameterized suites derive from it and get the same start.
class ActionInfoTest : public testing::Test {
protected:
    void SetUp() override { QXCErrSetEx(0x1234, "earlier.cpp", 7); }

    // Code, file and line must all still be the planted ones; a setter that reported an error of
    // its own would change the file name even if the code happened to match.
    static void ExpectUntouchedErrorState()
    {
        EXPECT_EQ(QXCErrGet(), 0x1234);
        EXPECT_STREQ(QXCErrorGetFile(), "earlier.cpp");
        EXPECT_EQ(QXCErrorGetLine(), 7);
    }
    // The file name shows that the refusal was reported from action_info.cpp. The line only has to
    // be positive, so moving code there does not break the tests.
    static void ExpectRefused()
    {
        EXPECT_EQ(QXCErrGet(), 0x0D00);
        EXPECT_STREQ(QXCErrorGetFile(), "action_info.cpp");
        EXPECT_GT(QXCErrorGetLine(), 0);
    }
};

TEST_F(ActionInfoTest, NewRecordIsEmpty)
{
    const ActionInfo info;
    EXPECT_EQ(info.GetPkgName(), "");
    EXPECT_EQ(info.GetPkgUserName(), "");
    EXPECT_EQ(info.GetRootDir(), "");
    EXPECT_EQ(info.GetActionType(), 0u);
    // Together with the check for 0 above, this pins ActionNone to the value 0.
    EXPECT_EQ(info.GetActionType(), ActionInfo::ActionNone);
}

// ---- String setters ----

struct StringField {
    // Member pointers let one test body run against each setter and getter pair; they are called
    // as (info.*field.set)(value).
    bool (ActionInfo::*set)(const std::string &);
    std::string (ActionInfo::*get)() const;
};
const StringField kPkgName{&ActionInfo::SetPkgName, &ActionInfo::GetPkgName};
const StringField kUserName{&ActionInfo::SetPkgUserName, &ActionInfo::GetPkgUserName};
const StringField kRootDir{&ActionInfo::SetRootDir, &ActionInfo::GetRootDir};

struct StringCase {
    const char *name;
    StringField field;
    // A std::string and not a C string, so that the row "/opt\0x" keeps its six bytes including
    // the NUL.
    std::string value;
    bool accepted; // refused values set 0x0D00 and leave the previous one
};

QRIXTEST_PRINT_BY_NAME(StringCase);

class StringSetters : public ActionInfoTest, public testing::WithParamInterface<StringCase> {};

TEST_P(StringSetters, StoreOrKeepPrevious)
{
    const StringCase &c = GetParam();
    ActionInfo info;
    // A stored value comes first, so that a refusal which wrongly cleared the field would show. In
    // the row PkgNameEmptyRefused the getter must still give "previous" after "" was refused. This
    // call must leave the error state alone too, since accepted rows check it only at the end.
    ASSERT_TRUE((info.*c.field.set)("previous"));

    EXPECT_EQ((info.*c.field.set)(c.value), c.accepted);
    EXPECT_EQ((info.*c.field.get)(), c.accepted ? c.value : "previous");
    if (c.accepted)
        ExpectUntouchedErrorState();
    else
        ExpectRefused();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StringSetters,
    testing::Values(StringCase{"PkgNameStored", kPkgName, "demo-clock", true},
                    StringCase{"PkgNameWithSlashStored", kPkgName, "vendor/demo", true},
                    StringCase{"PkgNameEmptyRefused", kPkgName, "", false},
                    StringCase{"UserNameStored", kUserName, "demo", true},
                    StringCase{"UserNameEmptyAccepted", kUserName, "", true},
                    StringCase{"RootDirStored", kRootDir, "/opt/demo", true},
                    StringCase{"RootDirRelativeKeptAsIs", kRootDir, "opt/../demo", true},
                    StringCase{"RootDirTrailingSlashKept", kRootDir, "/opt/demo/", true},
                    StringCase{"RootDirWithNulKept", kRootDir, std::string("/opt\0x", 6), true},
                    StringCase{"RootDirEmptyRefused", kRootDir, "", false}),
    qrixtest::RowName());

// The rows above start from a stored value; here the refusal meets a field that was never set,
// which must stay empty.
TEST_F(ActionInfoTest, EmptyRefusedAlsoBeforeAnyValue)
{
    ActionInfo info;
    EXPECT_FALSE(info.SetPkgName(""));
    ExpectRefused();
    EXPECT_EQ(info.GetPkgName(), "");
    // The first refusal left 0x0D00 and action_info.cpp behind. Without planting the state again,
    // the second ExpectRefused would pass even if SetRootDir reported nothing.
    QXCErrSetEx(0x1234, "earlier.cpp", 7);
    EXPECT_FALSE(info.SetRootDir(""));
    ExpectRefused();
    EXPECT_EQ(info.GetRootDir(), "");
}

// ---- Action type ----

struct TypeCase {
    const char *name;
    unsigned int type;
    bool accepted;
};

QRIXTEST_PRINT_BY_NAME(TypeCase);

class ActionTypes : public ActionInfoTest, public testing::WithParamInterface<TypeCase> {};

// The record starts at ActionDowngrade, which is itself accepted and so can't equal a refused row.
// For type 3 (bits 1 and 2) the call returns false and the getter still gives ActionDowngrade.
TEST_P(ActionTypes, OnlyNoneOrOneOfTheSixBits)
{
    const TypeCase &c = GetParam();
    ActionInfo info;
    ASSERT_TRUE(info.SetActionType(ActionInfo::ActionDowngrade));
    // Planted again so that the checks below speak of the second SetActionType alone.
    QXCErrSetEx(0x1234, "earlier.cpp", 7);

    EXPECT_EQ(info.SetActionType(c.type), c.accepted);
    EXPECT_EQ(info.GetActionType(), c.accepted ? c.type : ActionInfo::ActionDowngrade);
    if (c.accepted)
        ExpectUntouchedErrorState();
    else
        ExpectRefused();
}

// The refused rows surround the allowed set: 3 and 5 combine two allowed bits, 64 is the first bit
// above 0x3F, and the last two reach the top bit of a 32-bit value.
INSTANTIATE_TEST_SUITE_P(
    Rows, ActionTypes,
    testing::Values(TypeCase{"None", ActionInfo::ActionNone, true},
                    TypeCase{"Install", ActionInfo::ActionInstall, true},
                    TypeCase{"Remove", ActionInfo::ActionRemove, true},
                    TypeCase{"Upgrade", 4, true}, TypeCase{"Downgrade", 8, true},
                    TypeCase{"Reinstall", 16, true}, TypeCase{"Configure", 32, true},
                    TypeCase{"TwoBits", 3, false}, TypeCase{"TwoBitsApart", 5, false},
                    TypeCase{"NextBit", 64, false}, TypeCase{"HighestBit", 0x80000000u, false},
                    TypeCase{"AllBits", 0xFFFFFFFFu, false}),
    qrixtest::RowName());

// 1, 2, 4, 8, 16 and 32 add up to 0x3F. As long as each name is a single bit, six names can cover
// six bits only if no two are equal.
TEST_F(ActionInfoTest, NamedTypesAreTheSixBits)
{
    EXPECT_EQ(ActionInfo::ActionInstall | ActionInfo::ActionRemove | ActionInfo::ActionUpgrade |
                  ActionInfo::ActionDowngrade | ActionInfo::ActionReinstall |
                  ActionInfo::ActionConfigure,
              0x3Fu);
}

// ---- Handles ----

TEST_F(ActionInfoTest, CopiesShareOneRecord)
{
    // Both handles are tied to the record while it is still empty, so values seen through them
    // later can't come from a copy made at that moment.
    ActionInfo original;
    const ActionInfo copy(original);
    ActionInfo assigned;
    assigned = original;

    // The writes are split between two handles and none goes through `copy`; each of the three
    // must still show all four values.
    ASSERT_TRUE(original.SetPkgName("demo"));
    ASSERT_TRUE(original.SetPkgUserName("user"));
    ASSERT_TRUE(assigned.SetRootDir("/opt/demo"));
    ASSERT_TRUE(assigned.SetActionType(ActionInfo::ActionUpgrade));

    // The braced list needs one element type, so as_const turns the pointers to the non-const
    // handles into const ActionInfo pointers like &copy.
    for (const ActionInfo *view : {&std::as_const(original), &copy, &std::as_const(assigned)}) {
        EXPECT_EQ(view->GetPkgName(), "demo");
        EXPECT_EQ(view->GetPkgUserName(), "user");
        EXPECT_EQ(view->GetRootDir(), "/opt/demo");
        EXPECT_EQ(view->GetActionType(), ActionInfo::ActionUpgrade);
    }
}

TEST_F(ActionInfoTest, AssignmentRebindsWithoutCopying)
{
    ActionInfo first;
    ASSERT_TRUE(first.SetPkgName("first"));
    ActionInfo second;
    ASSERT_TRUE(second.SetPkgName("second"));
    ActionInfo handle(first);

    // From here `handle` and `second` share a record. An assignment that copied the fields into
    // the old record instead would also have renamed `first`.
    handle = second;
    ASSERT_TRUE(handle.SetPkgName("changed"));
    EXPECT_EQ(second.GetPkgName(), "changed");
    EXPECT_EQ(first.GetPkgName(), "first");
}

// Each returned string is changed in another way (appended to, cleared, overwritten in place), and
// the record must show none of it.
TEST_F(ActionInfoTest, GettersReturnIndependentCopies)
{
    ActionInfo info;
    ASSERT_TRUE(info.SetPkgName("demo"));
    ASSERT_TRUE(info.SetPkgUserName("user"));
    ASSERT_TRUE(info.SetRootDir("/opt/demo"));
    std::string name = info.GetPkgName();
    std::string user = info.GetPkgUserName();
    std::string root = info.GetRootDir();
    name += "-changed";
    user.clear();
    root[0] = 'x';
    EXPECT_EQ(info.GetPkgName(), "demo");
    EXPECT_EQ(info.GetPkgUserName(), "user");
    EXPECT_EQ(info.GetRootDir(), "/opt/demo");
}

// The setter takes a reference, so the caller's string is changed afterwards to show that the
// record does not depend on it.
TEST_F(ActionInfoTest, StoredStringsAreCopies)
{
    ActionInfo info;
    std::string name = "demo";
    ASSERT_TRUE(info.SetPkgName(name));
    name.assign("other");
    EXPECT_EQ(info.GetPkgName(), "demo");
}

} // namespace
