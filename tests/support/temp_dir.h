// A fresh temporary directory for one test, removed with everything in it afterwards.
#ifndef QRIX_TEST_TEMP_DIR_H
#define QRIX_TEST_TEMP_DIR_H

#include <string>

namespace qrixtest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    /// The directory's absolute, fully resolved path.
    const std::string &path() const { return path_; }
    /// path() + "/" + relative.
    std::string operator/(const std::string &relative) const { return path_ + "/" + relative; }
    /// `text` with every '@' replaced by path(): the rows of a table name the directory so.
    std::string Expand(const std::string &text) const;

private:
    std::string path_;
};

/// Writes `content` to `path` (created or truncated) with `mode`; aborts the test on failure.
void WriteFile(const std::string &path, const std::string &content, unsigned int mode = 0644);
/// The whole content of `path`.
std::string ReadFile(const std::string &path);

} // namespace qrixtest

#endif
