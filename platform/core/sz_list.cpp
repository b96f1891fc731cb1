// String lists: pieces are owned by the list and stay valid until it is split again or freed.
#include <qrix/platform/core.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

struct QXCSzList {
    std::vector<std::string> pieces;
};

namespace {

int Fail(int code, int line)
{
    QXCErrSetEx(code, __FILE_NAME__, line);
    return -1;
}

size_t CountPieces(const char *text, const char *separators)
{
    size_t pieces = 1;
    for (const char *at = std::strpbrk(text, separators); at; at = std::strpbrk(at + 1, separators))
        ++pieces;
    return pieces;
}

// Exactly the pieces, in one allocation for the list and one per piece that needs it.
std::vector<std::string> Split(const char *text, const char *separators)
{
    std::vector<std::string> pieces;
    pieces.reserve(CountPieces(text, separators));
    const char *start = text;
    for (;;) {
        const size_t length = std::strcspn(start, separators);
        pieces.emplace_back(start, length);
        if (start[length] == '\0')
            return pieces;
        start += length + 1;
    }
}

} // namespace

extern "C" QXCSzList *QXCSzListAlloc(int size)
{
    if (size < 0) {
        Fail(QXC_ERR_INVALID_ARG, __LINE__);
        return nullptr;
    }
    try {
        return new QXCSzList; // the pieces are allocated by the split, exactly as many as it finds
    } catch (const std::bad_alloc &) {
        Fail(QXC_ERR_NO_MEMORY, __LINE__);
        return nullptr;
    }
}

extern "C" int QXCStrSep(const char *text, const char *separators, QXCSzList **list)
{
    if (!text || !separators || !list)
        return Fail(QXC_ERR_INVALID_ARG, __LINE__);
    try {
        std::vector<std::string> pieces = Split(text, separators);
        if (pieces.size() > static_cast<size_t>(__INT_MAX__))
            return Fail(QXC_ERR_INVALID_ARG, __LINE__);
        if (!*list)
            *list = new QXCSzList;
        (*list)->pieces.swap(pieces);
        return static_cast<int>((*list)->pieces.size());
    } catch (const std::bad_alloc &) {
        return Fail(QXC_ERR_NO_MEMORY, __LINE__);
    }
}

extern "C" const char *QXCSzListGet(QXCSzList *list, int index)
{
    if (!list || index < 0 || static_cast<size_t>(index) >= list->pieces.size())
        return nullptr;
    return list->pieces[static_cast<size_t>(index)].c_str();
}

extern "C" void QXCSzListFree(QXCSzList *list)
{
    delete list;
}
