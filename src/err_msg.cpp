// ErrMsg: one message of a worker's response, plain text or an i18n key with its arguments, and
// its JSON form.
#include <qrix/pkgutils/err_msg.h>

#include "error_report.h"
#include "string_check.h"

namespace QRIX::PkgUtils {

namespace {

constexpr int kKindPlain = 0;
constexpr int kKindI18N = 1;
constexpr int kListSize = 1024;

// Owns the splitter's list, whichever handle the splitter leaves in place, and frees it on
// every way out, also while it is still null.
class SzList {
public:
    SzList() = default;
    ~SzList() { QXCSzListFree(list_); }
    SzList(const SzList &) = delete;
    SzList &operator=(const SzList &) = delete;

    bool Allocate()
    {
        list_ = QXCSzListAlloc(kListSize);
        return list_ != nullptr;
    }
    int Split(const char *text, const char *separators)
    {
        return QXCStrSep(text, separators, &list_);
    }
    const char *Get(int index) const { return QXCSzListGet(list_, index); }

private:
    QXCSzList *list_ = nullptr;
};

} // namespace

ErrMsg::ErrMsg(const std::string &message) : kind_(kKindPlain), message_(message) {}

ErrMsg::ErrMsg(const std::string &i18nKey, const std::vector<std::string> &args,
               const std::string &defaultText)
    : kind_(kKindI18N), message_(defaultText), i18nKey_(i18nKey), args_(args)
{
}

Json::Value ErrMsg::ToJsonObj() const
{
    Json::Value object(Json::objectValue);
    object["message"] = message_;
    if (kind_ == kKindPlain)
        return object;
    object["message_i18n"] = i18nKey_;
    Json::Value args(Json::arrayValue);
    for (const std::string &arg : args_)
        args.append(arg);
    // Set even when there are no arguments, so an i18n message has an array here in every case.
    object["args"] = std::move(args);
    return object;
}

bool ErrMsg::IsValidI18N(const std::string &key)
{
    SzList list;
    if (key.empty())
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    // The splitter stops at the first NUL, so without this test "a:b" followed by a NUL and more
    // bytes would pass as "a:b".
    if (detail::HoldsNul(key))
        return QRIX_FAIL(QXC_ERR_BAD_I18N_KEY);

    // The list call has already set the error state; QRIX_FAIL here would overwrite its code.
    if (!list.Allocate())
        return false;
    const int fields = list.Split(key.c_str(), ":");
    if (fields < 0) {
        QRIX_LOG_ERR("Failed to parse %s [0x%04X %s:%d]", key.c_str(), QXCErrGet(),
                     QXCErrorGetFile(), QXCErrorGetLine());
        return false;
    }
    if (fields != 2 && fields != 3)
        return QRIX_FAIL(QXC_ERR_BAD_I18N_KEY);
    // The count alone is not enough: "a::b" splits into three fields, the middle one empty.
    for (int i = 0; i < fields; ++i) {
        const char *field = list.Get(i);
        if (!field || !*field)
            return QRIX_FAIL(QXC_ERR_BAD_I18N_KEY);
    }
    return true;
}

} // namespace QRIX::PkgUtils
