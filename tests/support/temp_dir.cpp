/*
 * Creates a uniquely named directory per object and deletes its tree on destruction, with helpers
 * to write and read whole files.
 */
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace qrixtest {

TempDir::TempDir()
{
    // mkdtemp overwrites the six X characters in place, so the string must be writable.
    std::string pattern = (std::filesystem::temp_directory_path() / "qrixtest.XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        ADD_FAILURE() << "mkdtemp failed";
    path_ = std::filesystem::canonical(pattern).string();
}

TempDir::~TempDir()
{
    // With an error code, a failed removal does not throw from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Expand(const std::string &text) const
{
    std::string expanded;
    for (const char byte : text) {
        if (byte == '@')
            expanded += path_;
        else
            expanded += byte;
    }
    return expanded;
}

void WriteFile(const std::string &path, const std::string &content, unsigned int mode)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes, so the check below also sees late write errors.
    out.close();
    ASSERT_TRUE(out) << "cannot write " << path;
    // Set explicitly because the umask limits a new file's mode.
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace qrixtest
