// Error codes in test messages: compared as text, so that a mismatch shows both codes as the
// error table writes them.
#ifndef QRIX_TEST_ERROR_CODE_H
#define QRIX_TEST_ERROR_CODE_H

#include <cstdio>
#include <string>

namespace qrixtest {

/// `code` in four hexadecimal digits: 0x0D00.
inline std::string Hex(int code)
{
    char text[16] = {};
    std::snprintf(text, sizeof text, "0x%04X", code);
    return text;
}

} // namespace qrixtest

#endif
