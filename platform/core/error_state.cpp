// Per-thread error state: each thread sees only the failures it caused itself, as with errno.
#include <qrix/platform/core.h>

#include <cstring>

namespace {

// Code, line and file sit in one record that QXCErrSetEx overwrites as a whole, so the getters
// describe the same failure. The fixed array means recording an error allocates nothing, which
// lets it work after memory has run out.
struct ErrorState {
    int code = 0;
    int line = 0;
    char file[256] = {};
};

// Needs no lock, since a thread reaches only its own copy. A thread that never failed reads 0, ""
// and 0 from the initialisers.
thread_local ErrorState tlsError;

} // namespace

extern "C" int QXCErrSetEx(int code, const char *file, int line)
{
    ErrorState &state = tlsError;
    state.code = code;
    state.line = line;
    // Copied, not kept: the caller's string need not outlive the call.
    const size_t length = file ? std::strlen(file) : 0;
    // Leaves room for the terminator: a name of 255 bytes is kept whole, one of 300 is cut to its
    // first 255. A null name gives 0, which skips the memcpy.
    const size_t kept = length < sizeof state.file ? length : sizeof state.file - 1;
    if (kept)
        std::memcpy(state.file, file, kept);
    // The copy above leaves out the NUL byte, and the buffer may still hold an older name: "a.cpp"
    // written over "volume.cpp" would otherwise read back as "a.cppe.cpp".
    state.file[kept] = '\0';
    return code;
}

extern "C" int QXCErrGet(void)
{
    return tlsError.code;
}

extern "C" const char *QXCErrorGetFile(void)
{
    // Points into the calling thread's own record, so the text must be copied if it is to outlive
    // the thread.
    return tlsError.file;
}

extern "C" int QXCErrorGetLine(void)
{
    return tlsError.line;
}

namespace {

// Both strings are literals, so the pointers handed out stay valid for the whole run.
struct CodeEntry {
    int code;
    const char *name;
    const char *text;
};

// One row per code: the constant's name and a short text, looked up by both functions below.
constexpr CodeEntry kCodes[] = {
    {QXC_ERR_NONE, "QXC_ERR_NONE", "no error"},
    {QXC_ERR_IO, "QXC_ERR_IO", "reading, writing or syncing a file failed"},
    {QXC_ERR_NOT_FOUND, "QXC_ERR_NOT_FOUND", "no such file or directory"},
    {QXC_ERR_EXISTS, "QXC_ERR_EXISTS", "destination exists"},
    {QXC_ERR_RACE, "QXC_ERR_RACE", "tree kept changing during the lookup"},
    {QXC_ERR_NO_MEMORY, "QXC_ERR_NO_MEMORY", "out of memory"},
    {QXC_ERR_INVALID_ARG, "QXC_ERR_INVALID_ARG", "invalid argument"},
    {QXC_ERR_CREATE, "QXC_ERR_CREATE", "cannot create entry"},
    {QXC_ERR_REPLACE, "QXC_ERR_REPLACE", "cannot put entry in place or remove it"},
    {QXC_ERR_DENIED, "QXC_ERR_DENIED", "permission denied"},
    {QXC_ERR_NOT_DIR, "QXC_ERR_NOT_DIR", "a component on the way is not a directory"},
    {QXC_ERR_ENV_EXISTS, "QXC_ERR_ENV_EXISTS", "environment variable already set"},
    {QXC_ERR_STAT, "QXC_ERR_STAT", "cannot examine file"},
    {QXC_ERR_CHANGE_ATTR, "QXC_ERR_CHANGE_ATTR", "cannot change owner or mode, or read link"},
    {QXC_ERR_COPY, "QXC_ERR_COPY", "copy program failed"},
    {QXC_ERR_BAD_I18N_KEY, "QXC_ERR_BAD_I18N_KEY", "malformed i18n key"},
    {QXC_ERR_PLUGIN_LOAD, "QXC_ERR_PLUGIN_LOAD", "plugin cannot be loaded"},
    {QXC_ERR_PLUGIN_ENTRY, "QXC_ERR_PLUGIN_ENTRY", "plugin lacks an entry point"},
    {QXC_ERR_PLUGIN_ABI, "QXC_ERR_PLUGIN_ABI", "plugin built for another ABI major"},
    {QXC_ERR_PLUGIN_TRUST, "QXC_ERR_PLUGIN_TRUST", "plugin or a directory on its way not trusted"},
    {QXC_ERR_CORRUPT, "QXC_ERR_CORRUPT", "package file damaged or not a package"},
    {QXC_ERR_CONFLICT, "QXC_ERR_CONFLICT", "path belongs to another package"},
    {QXC_ERR_BUSY, "QXC_ERR_BUSY", "package database in use by another process"},
    {QXC_ERR_UNTRUSTED, "QXC_ERR_UNTRUSTED", "could have been written by another user"},
    {QXC_ERR_NO_TOP_DIR, "QXC_ERR_NO_TOP_DIR", "top directory does not exist"},
    {QXC_ERR_BAD_PATH, "QXC_ERR_BAD_PATH", "path not below top directory or not replaceable"},
    {QXC_ERR_IS_DIR, "QXC_ERR_IS_DIR", "destination is a directory"},
};

// A linear scan, so the rows may stand in any order. Null means that no row has the code.
const CodeEntry *FindCode(int code)
{
    for (const CodeEntry &entry : kCodes) {
        if (entry.code == code)
            return &entry;
    }
    return nullptr;
}

} // namespace

extern "C" const char *QXCErrText(int code)
{
    const CodeEntry *entry = FindCode(code);
    // Never null, so the result can be printed unchecked; code 1, for example, has no row and
    // gives the fallback.
    return entry ? entry->text : "unknown error";
}

extern "C" const char *QXCErrName(int code)
{
    const CodeEntry *entry = FindCode(code);
    // A constant added to the enum without a row in kCodes ends up here too.
    return entry ? entry->name : "QXC_ERR_UNKNOWN";
}
