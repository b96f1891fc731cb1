// The internal SHA-256 helpers: the published test vectors, pieces of any size giving the digest
// of the whole, and files hashed across the 64 KiB pieces of HashFile without moving their offset.
#include "sha256.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

using QRIX::PkgUtils::detail::HashFile;
using QRIX::PkgUtils::detail::Sha256;

// Hashes everything in a single Update, which makes it the reference for the tests below; empty
// data still goes through an Update of size 0.
std::string HashOf(const std::string &data)
{
    Sha256 hash;
    hash.Update(data.data(), data.size());
    return hash.FinalHex();
}

TEST(Sha256, PublishedVectors)
{
    EXPECT_EQ(HashOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(HashOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(HashOf(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, PiecesOfAnySizeGiveTheDigestOfTheWhole)
{
    const std::string data(1000000, 'a');
    // SHA-256 works in blocks of 64 bytes, so 63, 64 and 65 end just before, on and just after a
    // block boundary, and 65537 spans many blocks with one byte over.
    for (size_t piece : {1u, 63u, 64u, 65u, 4096u, 65537u}) {
        Sha256 hash;
        // The last piece is cut to what remains: with 65537, fifteen full pieces cover 983055
        // bytes and the sixteenth has 16945.
        for (size_t at = 0; at < data.size(); at += piece)
            hash.Update(data.data() + at, std::min(piece, data.size() - at));
        EXPECT_EQ(hash.FinalHex(),
                  "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0")
            << piece;
    }
}

TEST(Sha256, FinalHexStartsAnew)
{
    Sha256 hash;
    hash.Update("abc", 3);
    EXPECT_EQ(hash.FinalHex(), HashOf("abc"));
    // The first FinalHex left the object fresh, so with no further Update the digest is that of
    // empty input, not of "abc" again.
    EXPECT_EQ(hash.FinalHex(), HashOf(""));
}

class HashFileTest : public testing::Test {
protected:
    // Gives -1 when open fails, so callers check the descriptor before use; they also close it.
    int OpenWith(const std::string &content, int flags = O_RDONLY)
    {
        qrixtest::WriteFile(temp_ / "f", content);
        return open((temp_ / "f").c_str(), flags | O_CLOEXEC);
    }
    qrixtest::TempDir temp_;
};

// Bytes i % 251 for 3 * 65536 + 17 bytes: pieces that end inside the file and a short last one.
TEST_F(HashFileTest, WholeFileAcrossPiecesFromOffsetZero)
{
    std::string content(3 * 65536 + 17, '\0');
    // 65536 is not a multiple of 251: the second piece starts at value 25, not 0. Pieces that were
    // repeated or swapped would therefore change the digest.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i % 251);
    const int fd = OpenWith(content);
    ASSERT_GE(fd, 0);
    // Hashing from the current offset would miss the first 1000 bytes and give another digest; the
    // lseek after the call checks that the offset is still here.
    ASSERT_EQ(lseek(fd, 1000, SEEK_SET), 1000);
    std::string hex;
    EXPECT_TRUE(HashFile(fd, hex));
    EXPECT_EQ(hex, "4bb7439bc39bc2d0e3d6a915d7c81e38250a9c5bb320a94a19a95bba0d5fe40a");
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 1000);
    close(fd);
}

TEST_F(HashFileTest, EmptyFile)
{
    const int fd = OpenWith("");
    ASSERT_GE(fd, 0);
    std::string hex;
    EXPECT_TRUE(HashFile(fd, hex));
    EXPECT_EQ(hex, HashOf(""));
    close(fd);
}

TEST_F(HashFileTest, ReadFailureLeavesHexUnchanged)
{
    // A write-only descriptor is valid but cannot be read, so the first read fails with EBADF.
    const int fd = OpenWith("data", O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string hex = "before";
    EXPECT_FALSE(HashFile(fd, hex));
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(hex, "before");
    close(fd);
}

} // namespace
