/// \file
/// The worker response: the environment variables and error messages that a worker reports back
/// to the package manager. A handle: copies share one record.
#ifndef QRIX_PKGUTILS_WORKER_RESP_H
#define QRIX_PKGUTILS_WORKER_RESP_H

#include <qrix/pkgutils/export.h>

#include <json/json.h>

#include <iosfwd>
#include <memory>
#include <string>
#include <type_traits>

namespace QRIXUtils {
class ProcessRunner;
}

namespace QRIX::PkgUtils {

/// Every operation that fails returns false (or, for DumpEnv, only sets the error state) and
/// leaves the response exactly as it was; std::bad_alloc propagates with the same guarantee.
/// Copies share one record: calls on them must not overlap in time.
/// Thread safety: copies may be made and destroyed on different threads; calls on one record are
/// serialised by the caller.
class QRIX_PKGUTILS_API WorkerResp {
public:
    /// A new, empty response with a record of its own.
    WorkerResp();
    /// A handle sharing the record of `other`.
    WorkerResp(const WorkerResp &other);
    /// Makes this handle share the record of `other`; returns *this.
    WorkerResp &operator=(const WorkerResp &other);
    /// Lets go of the record; the last handle frees it.
    ~WorkerResp();

    /// Sets variable `name` to `value` (the value may be empty). Returns true when the variable
    /// now holds the value. Sets QXC_ERR_INVALID_ARG (0x0D00), leaving the response unchanged,
    /// for an empty name, a name holding '=', a NUL byte or a newline, or a value holding a NUL
    /// byte or a newline (the dump's lines cannot carry them); QXC_ERR_ENV_EXISTS (0x2100) when
    /// the name is set and `overwrite` is false.
    bool SetEnv(const std::string &name, const std::string &value, bool overwrite);

    /// Calls runner.addEnv(name, value) once per variable, in ascending byte order of the names.
    void DumpEnv(QRIXUtils::ProcessRunner &runner) const;

    /// Writes one line per variable, in ascending byte order of the names: name, '=', '"', value,
    /// '"', '\n', each byte as stored and flushed per line. Sets QXC_ERR_INVALID_ARG (0x0D00)
    /// and writes nothing when `out` has its bad, fail or end-of-file flag set.
    void DumpEnv(std::ostream &out) const;

    /// A new JSON array of the messages' JSON objects (ErrMsg::ToJsonObj), oldest first; an empty
    /// array when there are none.
    Json::Value GetErrJsonArray() const;

    /// Records a plain message. Returns true when recorded. Sets QXC_ERR_INVALID_ARG (0x0D00) for
    /// an empty text.
    bool SetErrMsg(const std::string &message);

    /// Records an i18n message with an empty default text. The arguments are `const char *`
    /// texts ended by a null pointer, which must be passed also when there are none:
    /// SetI18NErrMsg("app:disk_full", "/var", nullptr) or SetI18NErrMsg("app:oops", nullptr).
    /// A call whose list does not end with a null pointer draws the compiler's warning "missing
    /// sentinel" (-Wformat, in -Wall). Returns true when recorded. Fails with the code of
    /// ErrMsg::IsValidI18N (QXC_ERR_INVALID_ARG (0x0D00), QXC_ERR_BAD_I18N_KEY (0x4000)) when the
    /// key is refused; the list is not read then.
    bool SetI18NErrMsg(const std::string &i18nKey, const char *arg, ...) __attribute__((sentinel));

    /// SetI18NErrMsg(i18nKey, nullptr): no arguments. The compiler's sentinel check looks only at
    /// the variable arguments, so the list that is nothing but `nullptr` comes here.
    template <typename Null, typename = std::enable_if_t<std::is_null_pointer_v<Null>>>
    bool SetI18NErrMsg(const std::string &i18nKey, Null)
    {
        return SetI18NErrMsg(i18nKey, static_cast<const char *>(nullptr), nullptr);
    }

    /// As SetI18NErrMsg, with `defaultText`. The key is checked first; then an empty default
    /// text sets QXC_ERR_INVALID_ARG (0x0D00). The argument list ends with a null pointer, as
    /// above, and draws the same warning when it does not.
    bool SetI18NErrMsgWithDefault(const std::string &i18nKey, const std::string &defaultText,
                                  const char *arg, ...) __attribute__((sentinel));

    /// SetI18NErrMsgWithDefault(i18nKey, defaultText, nullptr): no arguments, as above.
    template <typename Null, typename = std::enable_if_t<std::is_null_pointer_v<Null>>>
    bool SetI18NErrMsgWithDefault(const std::string &i18nKey, const std::string &defaultText, Null)
    {
        return SetI18NErrMsgWithDefault(i18nKey, defaultText, static_cast<const char *>(nullptr),
                                        nullptr);
    }

private:
    struct Private;
    std::shared_ptr<Private> d;
};

} // namespace QRIX::PkgUtils

#endif // QRIX_PKGUTILS_WORKER_RESP_H
