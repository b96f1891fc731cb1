// The worker interface: what the default Update runs, with which objects, and what it returns.
#include <qrix/pkgutils/worker.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "resp_snapshot.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using QRIX::PkgUtils::ActionInfo;
using QRIX::PkgUtils::IWorker;
using QRIX::PkgUtils::WorkerResp;

// The addresses of the four arguments of one call.
struct Call {
    std::string operation;
    const ActionInfo *action;
    const Json::Value *input;
    const Json::Value *output;
    const WorkerResp *resp;
};

// Implements only the three pure operations and records every call.
class RecordingWorker : public IWorker {
public:
    std::vector<Call> calls;
    int statusA = 0;
    int statusC = 0;
    bool throwInC = false;

    int OperationA(const ActionInfo &action, const Json::Value &input, Json::Value &output,
                   WorkerResp &resp) override
    {
        calls.push_back({"A", &action, &input, &output, &resp});
        return statusA;
    }
    int OperationB(const ActionInfo &action, const Json::Value &input, Json::Value &output,
                   WorkerResp &resp) override
    {
        calls.push_back({"B", &action, &input, &output, &resp});
        return 0;
    }
    int OperationC(const ActionInfo &action, const Json::Value &input, Json::Value &output,
                   WorkerResp &resp) override
    {
        calls.push_back({"C", &action, &input, &output, &resp});
        if (throwInC)
            throw std::runtime_error("from OperationC");
        return statusC;
    }
};

class WorkerTest : public testing::Test {
protected:
    ActionInfo action;
    const Json::Value input{"input"};
    Json::Value output;
    WorkerResp resp;
    RecordingWorker worker;

    void ExpectCallWithTheArguments(const Call &call, const char *operation)
    {
        EXPECT_EQ(call.operation, operation);
        EXPECT_EQ(call.action, &action);
        EXPECT_EQ(call.input, &input);
        EXPECT_EQ(call.output, &output);
        EXPECT_EQ(call.resp, &resp);
    }
};

TEST_F(WorkerTest, NotUpdatableByDefault)
{
    EXPECT_FALSE(worker.IsUpdatable());
    EXPECT_TRUE(worker.calls.empty());
}

TEST_F(WorkerTest, UpdateRunsCThenAWithTheVeryObjects)
{
    IWorker &base = worker;
    EXPECT_TRUE(base.Update(action, input, output, resp));
    ASSERT_EQ(worker.calls.size(), 2u);
    ExpectCallWithTheArguments(worker.calls[0], "C");
    ExpectCallWithTheArguments(worker.calls[1], "A");
}

TEST_F(WorkerTest, UpdateAddsNothingOfItsOwn)
{
    ASSERT_TRUE(resp.SetEnv("KEPT", "1", false));
    const qrixtest::RespSnapshot before = qrixtest::RespSnapshot::Of(resp);
    QXCErrSetEx(0x1234, "earlier.cpp", 7);
    worker.statusA = 1;

    EXPECT_FALSE(worker.Update(action, input, output, resp));
    EXPECT_EQ(qrixtest::RespSnapshot::Of(resp), before);
    EXPECT_TRUE(output.isNull());
    EXPECT_EQ(QXCErrGet(), 0x1234);
    EXPECT_STREQ(QXCErrorGetFile(), "earlier.cpp");
}

struct StatusCase {
    const char *name;
    int statusC;
    int statusA;
    bool result;
};

QRIXTEST_PRINT_BY_NAME(StatusCase);

class UpdateResult : public WorkerTest, public testing::WithParamInterface<StatusCase> {};

TEST_P(UpdateResult, DecidedByOperationAAlone)
{
    worker.statusC = GetParam().statusC;
    worker.statusA = GetParam().statusA;
    EXPECT_EQ(worker.Update(action, input, output, resp), GetParam().result);
    EXPECT_EQ(worker.calls.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdateResult,
                         testing::Values(StatusCase{"ZeroAfterZero", 0, 0, true},
                                         StatusCase{"ZeroAfterFailedC", 1, 0, true},
                                         StatusCase{"ZeroAfterNegativeC", -1, 0, true},
                                         StatusCase{"ZeroAfterIntMinC", INT_MIN, 0, true},
                                         StatusCase{"OneAfterZero", 0, 1, false},
                                         StatusCase{"MinusOneAfterZero", 0, -1, false},
                                         StatusCase{"MinusOneAfterMinusOne", -1, -1, false},
                                         StatusCase{"IntMinAfterZero", 0, INT_MIN, false},
                                         StatusCase{"IntMaxAfterIntMax", INT_MAX, INT_MAX, false}),
                         qrixtest::RowName());

TEST_F(WorkerTest, ExceptionFromCEndsTheUpdate)
{
    worker.throwInC = true;
    EXPECT_THROW(worker.Update(action, input, output, resp), std::runtime_error);
    ASSERT_EQ(worker.calls.size(), 1u);
    EXPECT_EQ(worker.calls[0].operation, "C");
}

// Reports its own destruction, which deleting through IWorker * must reach.
class DestructionWorker : public RecordingWorker {
public:
    explicit DestructionWorker(std::vector<std::string> &log) : log_(log) {}
    ~DestructionWorker() override { log_.push_back("derived"); }

private:
    std::vector<std::string> &log_;
};

TEST(WorkerDestruction, ThroughInterfacePointerRunsDerivedDestructor)
{
    std::vector<std::string> log;
    std::unique_ptr<IWorker> worker = std::make_unique<DestructionWorker>(log);
    worker.reset();
    EXPECT_EQ(log, std::vector<std::string>{"derived"});
}

} // namespace
