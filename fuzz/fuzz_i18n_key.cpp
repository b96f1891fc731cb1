// Property: IsValidI18N agrees, in result and code, with an independent model of the key rule
// (two or three non-empty fields separated by ':', no NUL byte).
#include <qrix/pkgutils/err_msg.h>
#include <qrix/platform/core.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

constexpr int kUntouched = 0x7777;

// The expected code, or kUntouched when the key is valid.
int ModelCode(const std::string &key)
{
    if (key.empty())
        return QXC_ERR_INVALID_ARG;
    size_t fields = 1;
    bool emptyField = false;
    size_t fieldLength = 0;
    for (const char c : key) {
        if (c == '\0')
            return QXC_ERR_BAD_I18N_KEY;
        if (c == ':') {
            emptyField = emptyField || fieldLength == 0;
            fieldLength = 0;
            ++fields;
        } else {
            ++fieldLength;
        }
    }
    emptyField = emptyField || fieldLength == 0;
    return (fields == 2 || fields == 3) && !emptyField ? kUntouched : QXC_ERR_BAD_I18N_KEY;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string key(reinterpret_cast<const char *>(data), size);
    QXCErrSetEx(kUntouched, "fuzz", 1);
    const bool valid = QRIX::PkgUtils::ErrMsg::IsValidI18N(key);
    const int expected = ModelCode(key);
    if (valid != (expected == kUntouched) || QXCErrGet() != expected)
        std::abort();
    return 0;
}
