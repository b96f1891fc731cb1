// WorkerResp: the environment variables and messages that a worker reports back, and their JSON
// form.
#include <qrix/pkgutils/err_msg.h>
#include <qrix/pkgutils/worker_resp.h>
#include <qrix/platform/process_runner.h>

#include "error_report.h"
#include "string_check.h"

#include <cstdarg>
#include <exception>
#include <map>
#include <ostream>
#include <utility>
#include <vector>

namespace QRIX::PkgUtils {

struct WorkerResp::Private {
    std::map<std::string, std::string> env;
    std::vector<std::shared_ptr<ErrMsg>> errMsgs;
};

namespace {

using MessageList = std::vector<std::shared_ptr<ErrMsg>>;

// Copies `first` and the texts that follow it in `rest`, up to the first null pointer.
std::vector<std::string> CollectArgs(const char *first, va_list &rest)
{
    std::vector<std::string> args;
    for (const char *arg = first; arg != nullptr; arg = va_arg(rest, const char *))
        args.emplace_back(arg);
    return args;
}

// push_back gives the strong guarantee: if it throws, the list is unchanged and the message freed.
void AppendI18N(MessageList &list, const std::string &i18nKey, const std::vector<std::string> &args,
                const std::string &defaultText)
{
    list.push_back(std::make_shared<ErrMsg>(i18nKey, args, defaultText));
}

// What the variadic setters return, or what was thrown on the way, held until va_end has run.
struct Outcome {
    bool appended = false;
    std::exception_ptr thrown;

    bool Get() const
    {
        if (thrown)
            std::rethrow_exception(thrown);
        return appended;
    }
};

// The one body of the variadic setters: checks the key (and the default text, when the setter
// takes one), then appends a message with `first` and the texts after it in `rest`. Whatever it
// throws is handed back, so that va_end stays in the function that ran va_start.
Outcome AppendI18NV(MessageList &list, const std::string &i18nKey, const std::string *defaultText,
                    const char *first, va_list &rest)
{
    Outcome outcome;
    try {
        if (!ErrMsg::IsValidI18N(i18nKey))
            return outcome;
        if (defaultText && defaultText->empty()) {
            outcome.appended = QRIX_FAIL(QXC_ERR_INVALID_ARG);
            return outcome;
        }
        AppendI18N(list, i18nKey, CollectArgs(first, rest),
                   defaultText ? *defaultText : std::string());
        outcome.appended = true;
    } catch (...) {
        outcome.thrown = std::current_exception();
    }
    return outcome;
}

// The dump writes name="value" lines: a name with '=' or either string with a newline would read
// back as other variables, and a NUL byte ends the string that a program receives.
bool IsDumpableValue(const std::string &value)
{
    return !detail::HoldsNul(value) && value.find('\n') == std::string::npos;
}

bool IsDumpableName(const std::string &name)
{
    return !name.empty() && IsDumpableValue(name) && name.find('=') == std::string::npos;
}

void WriteBytes(std::ostream &out, const std::string &bytes)
{
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

WorkerResp::WorkerResp() : d(std::make_shared<Private>()) {}
WorkerResp::WorkerResp(const WorkerResp &other) = default;
WorkerResp &WorkerResp::operator=(const WorkerResp &other) = default;
WorkerResp::~WorkerResp() = default;

bool WorkerResp::SetEnv(const std::string &name, const std::string &value, bool overwrite)
{
    if (!IsDumpableName(name) || !IsDumpableValue(value))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);

    std::map<std::string, std::string> &env = d->env;
    const auto place = env.lower_bound(name);
    if (place != env.end() && place->first == name) {
        if (!overwrite)
            return QRIX_FAIL(QXC_ERR_ENV_EXISTS);
        std::string copy(value);
        place->second.swap(copy);
        return true;
    }
    // The node is built whole before it is linked in: a failed allocation leaves the map as it was.
    env.emplace_hint(place, name, value);
    return true;
}

void WorkerResp::DumpEnv(QRIXUtils::ProcessRunner &runner) const
{
    for (const auto &[name, value] : d->env)
        runner.addEnv(name, value);
}

void WorkerResp::DumpEnv(std::ostream &out) const
{
    if (!out.good()) {
        QRIX_FAIL(QXC_ERR_INVALID_ARG);
        return;
    }
    for (const auto &[name, value] : d->env) {
        WriteBytes(out, name);
        out.write("=\"", 2);
        WriteBytes(out, value);
        out.write("\"\n", 2);
        out.flush();
    }
}

Json::Value WorkerResp::GetErrJsonArray() const
{
    Json::Value array(Json::arrayValue);
    for (const std::shared_ptr<ErrMsg> &message : d->errMsgs)
        array.append(message->ToJsonObj());
    return array;
}

bool WorkerResp::SetErrMsg(const std::string &message)
{
    if (message.empty())
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    d->errMsgs.push_back(std::make_shared<ErrMsg>(message));
    return true;
}

bool WorkerResp::SetI18NErrMsg(const std::string &i18nKey, const char *arg, ...)
{
    va_list rest;
    va_start(rest, arg);
    const Outcome outcome = AppendI18NV(d->errMsgs, i18nKey, nullptr, arg, rest);
    va_end(rest);
    return outcome.Get();
}

bool WorkerResp::SetI18NErrMsgWithDefault(const std::string &i18nKey,
                                          const std::string &defaultText, const char *arg, ...)
{
    va_list rest;
    va_start(rest, arg);
    const Outcome outcome = AppendI18NV(d->errMsgs, i18nKey, &defaultText, arg, rest);
    va_end(rest);
    return outcome.Get();
}

} // namespace QRIX::PkgUtils
