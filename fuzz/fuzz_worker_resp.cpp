// Properties: after arbitrary SetEnv and Set*ErrMsg calls, the JSON array written out and parsed
// back holds exactly the messages that were accepted, in order; the stream dump is exactly one
// name="value" line per accepted variable, in byte order of the names; every refusal carries
// the documented code.
#include <qrix/pkgutils/err_msg.h>
#include <qrix/pkgutils/worker_resp.h>
#include <qrix/platform/core.h>

#include "message_json.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <json/json.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using QRIX::PkgUtils::ErrMsg;
using QRIX::PkgUtils::WorkerResp;

// Aborting is how a broken property reaches the fuzzer: libFuzzer reports the crash and keeps the
// input that led to it.
void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// What the response should hold after the calls so far; only accepted calls change it. The map
// sorts names by byte value, which is the order the dump is checked against. The messages start as
// an empty array because a default Json::Value is null and would not equal an empty array.
struct Model {
    std::map<std::string, std::string> env;
    Json::Value messages{Json::arrayValue};
};

// C strings end at a NUL byte: arguments are taken as the C caller would pass them.
std::vector<std::string> TakeArgs(FuzzedDataProvider &input)
{
    std::vector<std::string> args(input.ConsumeIntegralInRange<size_t>(0, 4));
    for (std::string &arg : args) {
        arg = input.ConsumeRandomLengthString(32);
        // A leading NUL leaves an empty string, which is still passed as an argument; "ab\0cd"
        // becomes "ab".
        arg.resize(arg.find('\0') == std::string::npos ? arg.size() : arg.find('\0'));
    }
    return args;
}

void SetEnv(FuzzedDataProvider &input, WorkerResp &resp, Model &model)
{
    const std::string name = input.ConsumeRandomLengthString(16);
    const std::string value = input.ConsumeRandomLengthString(32);
    const bool overwrite = input.ConsumeBool();
    const bool present = model.env.count(name) != 0;
    const bool ok = resp.SetEnv(name, value, overwrite);
    // The explicit counts, 3 and 2, put the NUL byte into the searched set; without them the set
    // would end before it. A value may contain '=', a name may not.
    const bool dumpable = name.find_first_of("=\n\0", 0, 3) == std::string::npos &&
                          value.find_first_of("\n\0", 0, 2) == std::string::npos;
    // Tested before the duplicate case: a bad value for a name already present must give the
    // invalid-argument code, even without overwrite.
    if (name.empty() || !dumpable) {
        Check(!ok && QXCErrGet() == QXC_ERR_INVALID_ARG);
    } else if (present && !overwrite) {
        Check(!ok && QXCErrGet() == QXC_ERR_ENV_EXISTS);
    } else {
        Check(ok);
        model.env[name] = value;
    }
}

void SetErrMsg(FuzzedDataProvider &input, WorkerResp &resp, Model &model)
{
    const std::string text = input.ConsumeRandomLengthString(32);
    const bool ok = resp.SetErrMsg(text);
    Check(ok == !text.empty());
    if (ok)
        model.messages.append(qrixtest::PlainMessage(text));
    else
        Check(QXCErrGet() == QXC_ERR_INVALID_ARG);
}

void SetI18NErrMsg(FuzzedDataProvider &input, WorkerResp &resp, Model &model, bool withDefault)
{
    const std::string key = input.ConsumeRandomLengthString(16);
    // Without a default no bytes are consumed here, and the empty text goes on to the expected
    // message.
    const std::string text = withDefault ? input.ConsumeRandomLengthString(16) : "";
    const std::vector<std::string> args = TakeArgs(input);
    std::vector<const char *> argv;
    for (const std::string &arg : args)
        argv.push_back(arg.c_str());
    // The call below has four fixed slots, so unused ones become null and end the list early: two
    // arguments give a, b, null, null. The pointers refer into args, which must stay unchanged
    // until the call returns.
    argv.resize(4, nullptr);

    const bool keyValid = ErrMsg::IsValidI18N(key);
    const int keyCode = QXCErrGet();
    // Clears the code left by IsValidI18N, so that a refusal below must have set its own.
    QXCErrSetEx(0, "fuzz", 0);
    const bool ok =
        withDefault
            ? resp.SetI18NErrMsgWithDefault(key, text, argv[0], argv[1], argv[2], argv[3], nullptr)
            : resp.SetI18NErrMsg(key, argv[0], argv[1], argv[2], argv[3], nullptr);
    // The key comes first: with a bad key and an empty default, the key's code is expected.
    if (!keyValid) {
        Check(!ok && QXCErrGet() == keyCode);
    } else if (withDefault && text.empty()) {
        Check(!ok && QXCErrGet() == QXC_ERR_INVALID_ARG);
    } else {
        Check(ok);
        model.messages.append(qrixtest::I18NMessage(key, args, text));
    }
}

std::string ExpectedDump(const Model &model)
{
    std::string dump;
    // Values are not escaped: a value a"b gives name="a"b".
    for (const auto &[name, value] : model.env)
        dump += name + "=\"" + value + "\"\n";
    return dump;
}

Json::Value WrittenAndParsedBack(const Json::Value &array)
{
    Json::StreamWriterBuilder writer;
    writer["emitUTF8"] = true;
    const std::string text = Json::writeString(writer, array);
    Json::CharReaderBuilder readerBuilder;
    const std::unique_ptr<Json::CharReader> reader(readerBuilder.newCharReader());
    Json::Value parsed;
    std::string errors;
    Check(reader->parse(text.data(), text.data() + text.size(), &parsed, &errors));
    return parsed;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    WorkerResp resp;
    Model model;
    // Each round takes at least the selector from the input, so the loop ends.
    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange(0, 3)) {
        case 0:
            SetEnv(input, resp, model);
            break;
        case 1:
            SetErrMsg(input, resp, model);
            break;
        // Covers 2 and 3; the extra bool picks the variant with or without a default text.
        default:
            SetI18NErrMsg(input, resp, model, input.ConsumeBool());
            break;
        }
    }
    std::ostringstream dump;
    resp.DumpEnv(dump);
    Check(dump.str() == ExpectedDump(model));
    const Json::Value array = resp.GetErrJsonArray();
    Check(array == model.messages);
    Check(WrittenAndParsedBack(array) == model.messages);
    return 0;
}
