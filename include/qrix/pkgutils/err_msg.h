/// \file
/// One error message that a worker reports to the package manager: a plain text, or an i18n key
/// with arguments and a default text. Immutable once built.
#ifndef QRIX_PKGUTILS_ERR_MSG_H
#define QRIX_PKGUTILS_ERR_MSG_H

#include <qrix/pkgutils/export.h>

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace QRIX::PkgUtils {

/// One error message of a worker's response: a plain text, or an i18n key with arguments and a
/// default text. Immutable once built; WorkerResp builds and owns them.
/// Thread safety: immutable, so one object may be read from several threads at once.
class QRIX_PKGUTILS_API ErrMsg {
public:
    /// A plain message holding a copy of `message`; nothing is checked, an empty text is kept.
    /// Throws std::bad_alloc when memory runs out.
    explicit ErrMsg(const std::string &message);

    /// An i18n message: copies of `i18nKey`, `args` (order, duplicates and empty strings kept) and
    /// `defaultText`. The key is not checked here: check it with IsValidI18N first. Throws
    /// std::bad_alloc when memory runs out.
    ErrMsg(const std::string &i18nKey, const std::vector<std::string> &args,
           const std::string &defaultText);

    /// The JSON object form: {"message": text} for a plain message;
    /// {"message": default text, "message_i18n": key, "args": [arguments...]} for an i18n one.
    /// Throws std::bad_alloc when memory runs out; the message is unchanged.
    Json::Value ToJsonObj() const;

    /// True when `key` is two or three non-empty fields separated by ':'. On false, sets
    /// QXC_ERR_INVALID_ARG (0x0D00) for an empty key and QXC_ERR_BAD_I18N_KEY (0x4000) for a
    /// malformed one or one holding a NUL byte; when the string list cannot be made or split,
    /// leaves the platform's error state (QXC_ERR_INVALID_ARG or QXC_ERR_NO_MEMORY (0x0C00)), and
    /// a split failure writes one system-log line (syslog, LOG_ERR). Success leaves the error
    /// state untouched.
    static bool IsValidI18N(const std::string &key);

private:
    std::int32_t kind_;
    std::string message_;
    std::string i18nKey_;
    std::vector<std::string> args_;
};

} // namespace QRIX::PkgUtils

#endif // QRIX_PKGUTILS_ERR_MSG_H
