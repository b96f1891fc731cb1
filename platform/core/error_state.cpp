// Per-thread error state: each thread sees only the failures it caused itself, as with errno.
#include <qrix/platform/core.h>

#include <cstring>

namespace {

struct ErrorState {
    int code = 0;
    int line = 0;
    char file[256] = {};
};

thread_local ErrorState tlsError;

} // namespace

extern "C" int QXCErrSetEx(int code, const char *file, int line)
{
    ErrorState &state = tlsError;
    state.code = code;
    state.line = line;
    // Copied, not kept: the caller's string need not outlive the call.
    const size_t length = file ? std::strlen(file) : 0;
    const size_t kept = length < sizeof state.file ? length : sizeof state.file - 1;
    if (kept)
        std::memcpy(state.file, file, kept);
    state.file[kept] = '\0';
    return code;
}

extern "C" int QXCErrGet(void)
{
    return tlsError.code;
}

extern "C" const char *QXCErrorGetFile(void)
{
    return tlsError.file;
}

extern "C" int QXCErrorGetLine(void)
{
    return tlsError.line;
}

extern "C" const char *QXCErrText(int code)
{
    switch (code) {
    case QXC_ERR_NONE:
        return "no error";
    case QXC_ERR_NOT_FOUND:
        return "no such file or directory";
    case QXC_ERR_EXISTS:
        return "destination exists";
    case QXC_ERR_NO_MEMORY:
        return "out of memory";
    case QXC_ERR_INVALID_ARG:
        return "invalid argument";
    case QXC_ERR_ENV_EXISTS:
        return "environment variable already set";
    case QXC_ERR_STAT:
        return "cannot examine file";
    case QXC_ERR_CHANGE_ATTR:
        return "cannot change owner or mode, or read link";
    case QXC_ERR_COPY:
        return "copy program failed";
    case QXC_ERR_BAD_I18N_KEY:
        return "malformed i18n key";
    case QXC_ERR_NO_TOP_DIR:
        return "top directory does not exist";
    case QXC_ERR_BAD_PATH:
        return "path not below top directory or not replaceable";
    case QXC_ERR_IS_DIR:
        return "destination is a directory";
    default:
        return "unknown error";
    }
}
