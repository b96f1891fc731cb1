#include <qrix/pkgutils/err_msg.h>
#include <qrix/pkgutils/worker_resp.h>
#include <qrix/platform/process_runner.h>

#include "error_report.h"

#include <cstdarg>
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

// The dump writes name="value" lines: a name with '=' or either string with a newline would read
// back as other variables, and a NUL byte ends the string that a program receives.
bool IsDumpableName(const std::string &name)
{
    return !name.empty() && name.find_first_of("=\n\0", 0, 3) == std::string::npos;
}

bool IsDumpableValue(const std::string &value)
{
    return value.find_first_of("\n\0", 0, 2) == std::string::npos;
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
    if (!ErrMsg::IsValidI18N(i18nKey))
        return false;

    va_list rest;
    va_start(rest, arg);
    std::vector<std::string> args;
    try {
        args = CollectArgs(arg, rest);
    } catch (...) { // va_end belongs to the function that ran va_start
        va_end(rest);
        throw;
    }
    va_end(rest);
    AppendI18N(d->errMsgs, i18nKey, args, std::string());
    return true;
}

bool WorkerResp::SetI18NErrMsgWithDefault(const std::string &i18nKey,
                                          const std::string &defaultText, const char *arg, ...)
{
    if (!ErrMsg::IsValidI18N(i18nKey))
        return false;
    if (defaultText.empty())
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);

    va_list rest;
    va_start(rest, arg);
    std::vector<std::string> args;
    try {
        args = CollectArgs(arg, rest);
    } catch (...) { // va_end belongs to the function that ran va_start
        va_end(rest);
        throw;
    }
    va_end(rest);
    AppendI18N(d->errMsgs, i18nKey, args, defaultText);
    return true;
}

} // namespace QRIX::PkgUtils
