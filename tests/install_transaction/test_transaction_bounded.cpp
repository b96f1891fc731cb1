// Bounded work on others' files. A configuration file replaced by a huge sparse file, or one that
// grows while it is read, is found to differ by AddConfigFile, AddObsolete and VerifyManifest after
// reading at most the recorded size and one byte (counted through the pread and read defined
// here, which also grow the file). The copies of AddTree and both forms of AddFile keep a sparse
// source's holes as holes: the installed file has no more blocks than the source and one, the
// same content, and the manifest the SHA-256 of that whole content.
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/manifest.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "syslog_capture.h"
#include "temp_dir.h"
#include "transaction_support.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned long long kMiB = 1024 * 1024;
constexpr unsigned long long kGiB = 1024 * kMiB;
// What the reads of the watched file may take before they fail with EIO: an unbounded read is
// cut there instead of running for minutes, and counts as what it is.
constexpr unsigned long long kReadBudget = 256 * kMiB;

// The inode whose reads are counted, and the file grown before each of them (while `growBy` is
// not 0, up to `growLimit`), as a writer racing the reader would.
struct Watch {
    dev_t dev = 0;
    ino_t ino = 0;
    unsigned long long bytesRead = 0;
    int growFd = -1;
    off_t growBy = 0;
    off_t growLimit = 0;
};

Watch &Watched()
{
    static Watch watch;
    return watch;
}

bool IsWatched(int fd)
{
    const Watch &watch = Watched();
    struct stat status = {};
    return watch.ino != 0 && fstat(fd, &status) == 0 && status.st_ino == watch.ino &&
           status.st_dev == watch.dev;
}

// Before a read of the watched file: grown, when so asked; false (errno EIO) once past the budget.
bool BeforeWatchedRead()
{
    Watch &watch = Watched();
    struct stat status = {};
    if (watch.growBy != 0 && fstat(watch.growFd, &status) == 0 &&
        status.st_size + watch.growBy <= watch.growLimit)
        ftruncate(watch.growFd, status.st_size + watch.growBy);
    if (watch.bytesRead > kReadBudget) {
        errno = EIO;
        return false;
    }
    return true;
}

ssize_t Counted(bool watched, ssize_t got)
{
    if (watched && got > 0)
        Watched().bytesRead += static_cast<unsigned long long>(got);
    return got;
}

template <typename Function> Function Real(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

QRIX_INTERPOSE ssize_t pread(int fd, void *data, size_t length, off_t offset)
{
    using Function = ssize_t (*)(int, void *, size_t, off_t);
    static const auto real = Real<Function>("pread");
    const bool watched = IsWatched(fd);
    if (watched && !BeforeWatchedRead())
        return -1;
    return Counted(watched, real(fd, data, length, offset));
}

QRIX_INTERPOSE ssize_t read(int fd, void *data, size_t length)
{
    using Function = ssize_t (*)(int, void *, size_t);
    static const auto real = Real<Function>("read");
    const bool watched = IsWatched(fd);
    if (watched && !BeforeWatchedRead())
        return -1;
    return Counted(watched, real(fd, data, length));
}

namespace {

using QRIX::PkgUtils::ConfigOutcome;
using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::FileAttrs;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::Manifest;
using QRIX::PkgUtils::ManifestEntry;
using QRIX::PkgUtils::RootDir;
using QRIX::PkgUtils::VerifyManifest;
using transactiontest::Hex;

const FileAttrs kAttrs{0, 0, 0644};

// The SHA-256 of `size` bytes that hold `data` at each of `extents`' offsets and zeros elsewhere.
struct Extent {
    off_t offset;
    std::string data;
};

std::string Sha256Of(const std::vector<Extent> &extents, off_t size)
{
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> context(EVP_MD_CTX_new(),
                                                                      EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    const std::vector<char> zeros(kMiB, '\0');
    off_t at = 0;
    const auto zerosUpTo = [&](off_t end) {
        for (; at < end; at += std::min<off_t>(end - at, kMiB))
            EVP_DigestUpdate(context.get(), zeros.data(), std::min<off_t>(end - at, kMiB));
    };
    for (const Extent &extent : extents) {
        zerosUpTo(extent.offset);
        EVP_DigestUpdate(context.get(), extent.data.data(), extent.data.size());
        at += static_cast<off_t>(extent.data.size());
    }
    zerosUpTo(size);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xF];
    }
    return hex;
}

// Writes `extents` into a new file `path`, of `size` bytes with holes elsewhere.
void WriteSparse(const std::string &path, const std::vector<Extent> &extents, off_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    for (const Extent &extent : extents)
        ASSERT_EQ(pwrite(fd, extent.data.data(), extent.data.size(), extent.offset),
                  static_cast<ssize_t>(extent.data.size()));
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

// ---- Reads of a configuration file bounded by the recorded size ----

const std::string kShipped = "shipped version\n";
const std::string kFresh = "the new version\n"; // of kShipped's size: both sizes are the bound

enum class Caller { AddConfigFile, AddObsolete, VerifyManifest };
// Sparse: replaced by a file of 16 GiB, nearly all hole, beginning with the shipped content.
// Grows: the shipped content, grown by 16 MiB before each read of it (up to 1 GiB).
enum class AtName { Sparse, Grows };

struct BoundRow {
    const char *name;
    Caller caller;
    AtName atName;
};
QRIXTEST_PRINT_BY_NAME(BoundRow);

const BoundRow kBoundRows[] = {
    {"AddConfigFileSparse", Caller::AddConfigFile, AtName::Sparse},
    {"AddConfigFileGrows", Caller::AddConfigFile, AtName::Grows},
    {"AddObsoleteSparse", Caller::AddObsolete, AtName::Sparse},
    {"AddObsoleteGrows", Caller::AddObsolete, AtName::Grows},
    {"VerifyManifestSparse", Caller::VerifyManifest, AtName::Sparse},
    {"VerifyManifestGrows", Caller::VerifyManifest, AtName::Grows},
};

class BoundedReadTest : public ::testing::TestWithParam<BoundRow> {
protected:
    void SetUp() override
    {
        for (const std::string &dir : {root_, root_ + "/etc", src_})
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        qrixtest::WriteFile(src_ + "/app.conf", kFresh, 0644);
        ASSERT_TRUE(root.Open(root_));
        ASSERT_TRUE(source.Open(src_));
    }

    void TearDown() override
    {
        Watched() = Watch{};
        if (growFd_ >= 0)
            close(growFd_);
    }

    // The installed version's manifest: "etc/app.conf", a configuration file of kShipped.
    Manifest Installed() const
    {
        ManifestEntry entry;
        entry.path = "etc/app.conf";
        entry.attrs = kAttrs;
        entry.size = kShipped.size();
        entry.sha256 = Sha256Of({{0, kShipped}}, static_cast<off_t>(kShipped.size()));
        entry.config = true;
        Manifest manifest;
        EXPECT_TRUE(manifest.Add(entry));
        return manifest;
    }

    // Puts the row's file at "etc/app.conf" and counts the reads of it from here on.
    void PlaceAndWatch(AtName atName)
    {
        const std::string path = root_ + "/etc/app.conf";
        const off_t size = atName == AtName::Sparse ? static_cast<off_t>(16 * kGiB)
                                                    : static_cast<off_t>(kShipped.size());
        WriteSparse(path, {{0, kShipped}}, size);
        growFd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(growFd_, 0);
        struct stat status = {};
        ASSERT_EQ(fstat(growFd_, &status), 0);
        Watch &watch = Watched();
        watch = Watch{};
        watch.dev = status.st_dev;
        watch.ino = status.st_ino;
        watch.growFd = growFd_;
        if (atName == AtName::Grows) {
            watch.growBy = static_cast<off_t>(16 * kMiB);
            watch.growLimit = static_cast<off_t>(kGiB);
        }
    }

    qrixtest::TempDir temp_;
    const std::string root_ = temp_ / "root";
    const std::string src_ = temp_ / "src";
    RootDir root;
    RootDir source;
    int growFd_ = -1;
};

// Each caller finds the file changed (not the package's), having read no more than the recorded
// size and one byte of it.
TEST_P(BoundedReadTest, DiffersWithinTheRecordedSize)
{
    const BoundRow &row = GetParam();
    const Manifest installed = Installed();
    PlaceAndWatch(row.atName);
    ASSERT_FALSE(HasFatalFailure());
    struct stat before = {};
    ASSERT_EQ(fstat(growFd_, &before), 0);

    switch (row.caller) {
    case Caller::AddConfigFile: {
        InstallTransaction transaction(root);
        ASSERT_TRUE(
            transaction.AddConfigFile(source, "app.conf", "etc/app.conf", kAttrs, installed))
            << Hex(QXCErrGet()) << " after reading " << Watched().bytesRead << " bytes";
        ConfigOutcome outcome = ConfigOutcome::Installed;
        ASSERT_TRUE(transaction.GetConfigOutcome("etc/app.conf", outcome));
        EXPECT_EQ(outcome, ConfigOutcome::NewBeside);
        transaction.Abort();
        break;
    }
    case Caller::AddObsolete: {
        InstallTransaction transaction(root);
        ASSERT_TRUE(transaction.AddObsolete(installed)) << Hex(QXCErrGet());
        ASSERT_TRUE(transaction.Commit(Durability::NoSync)) << Hex(QXCErrGet());
        struct stat after = {};
        ASSERT_EQ(lstat((root_ + "/etc/app.conf").c_str(), &after), 0)
            << "removed after reading " << Watched().bytesRead << " bytes";
        EXPECT_EQ(after.st_ino, before.st_ino);
        break;
    }
    case Caller::VerifyManifest: {
        std::vector<std::string> changed;
        ASSERT_TRUE(VerifyManifest(root, installed, changed))
            << Hex(QXCErrGet()) << " after reading " << Watched().bytesRead << " bytes";
        EXPECT_EQ(changed, std::vector<std::string>{"etc/app.conf"});
        break;
    }
    }
    EXPECT_LE(Watched().bytesRead, kShipped.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(Callers, BoundedReadTest, ::testing::ValuesIn(kBoundRows),
                         qrixtest::RowName());

// ---- Sparse sources copied with their holes ----

const off_t kSparseSize = static_cast<off_t>(kGiB);

struct SparseRow {
    const char *name;
    std::vector<Extent> extents; // the data; holes elsewhere
};
QRIXTEST_PRINT_BY_NAME(SparseRow);

const SparseRow kSparseRows[] = {
    {"DataHoleData",
     {{0, std::string(64 * 1024, 'a')},
      {kSparseSize - static_cast<off_t>(kMiB), std::string(kMiB - 3, 'b') + "end"}}},
    {"EndsInHole", {{0, "a first block, then nothing but hole\n"}}},
    {"AllHole", {}},
};

enum class Route { AddTree, AddFileRootDir, AddFilePath };
struct RouteName {
    Route route;
    const char *name;
};
QRIXTEST_PRINT_BY_NAME(RouteName);

const RouteName kRoutes[] = {{Route::AddTree, "AddTree"},
                             {Route::AddFileRootDir, "AddFileRootDir"},
                             {Route::AddFilePath, "AddFilePath"}};

class SparseCopyTest : public ::testing::TestWithParam<std::tuple<SparseRow, RouteName>> {
protected:
    void SetUp() override
    {
        for (const std::string &dir : {root_, root_ + "/opt", src_, src_ + "/tree"})
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_TRUE(root.Open(root_));
        ASSERT_TRUE(source.Open(src_));
    }

    qrixtest::TempDir temp_;
    const std::string root_ = temp_ / "root";
    const std::string src_ = temp_ / "src";
    RootDir root;
    RootDir source;
};

// Every data segment of the installed file `fd` holds what `extents` put there, zeros elsewhere:
// with its holes (zeros) and its size, the same content as the source.
void ExpectDataAsWritten(int fd, const std::vector<Extent> &extents)
{
    std::vector<char> buffer(kMiB);
    for (off_t data = lseek(fd, 0, SEEK_DATA); data >= 0; data = lseek(fd, data, SEEK_DATA)) {
        const off_t hole = lseek(fd, data, SEEK_HOLE);
        ASSERT_GT(hole, data);
        for (; data < hole; data += static_cast<off_t>(buffer.size())) {
            const std::size_t length = std::min<off_t>(hole - data, buffer.size());
            ASSERT_EQ(pread(fd, buffer.data(), length, data), static_cast<ssize_t>(length));
            std::string wanted(length, '\0');
            for (const Extent &extent : extents) {
                const off_t from = std::max(extent.offset, data);
                const off_t to = std::min<off_t>(
                    extent.offset + static_cast<off_t>(extent.data.size()), data + length);
                if (from < to)
                    wanted.replace(from - data, to - from, extent.data, from - extent.offset,
                                   to - from);
            }
            ASSERT_EQ(std::string(buffer.data(), length), wanted) << "at " << data;
        }
        data = hole;
    }
}

TEST_P(SparseCopyTest, KeepsHolesAndContent)
{
    const SparseRow &row = std::get<0>(GetParam());
    const Route route = std::get<1>(GetParam()).route;
    const std::string sourcePath = src_ + "/tree/big";
    WriteSparse(sourcePath, row.extents, kSparseSize);
    ASSERT_FALSE(HasFatalFailure());

    InstallTransaction transaction(root);
    bool added = false;
    switch (route) {
    case Route::AddTree:
        added = transaction.AddTree(source, "tree", "opt", false);
        break;
    case Route::AddFileRootDir:
        added = transaction.AddFile(source, "tree/big", "opt/big", kAttrs, false);
        break;
    case Route::AddFilePath:
        added = transaction.AddFile(sourcePath, "opt/big", kAttrs, false);
        break;
    }
    ASSERT_TRUE(added) << Hex(QXCErrGet());
    ASSERT_TRUE(transaction.Commit(Durability::NoSync)) << Hex(QXCErrGet());

    struct stat copied = {};
    struct stat original = {};
    ASSERT_EQ(stat(sourcePath.c_str(), &original), 0);
    const int fd = open((root_ + "/opt/big").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat(fd, &copied), 0);
    EXPECT_EQ(copied.st_size, kSparseSize);
    EXPECT_LE(copied.st_blocks, original.st_blocks + copied.st_blksize / 512)
        << "source " << original.st_blocks << " blocks of 512 bytes";
    ExpectDataAsWritten(fd, row.extents);
    close(fd);
    const ManifestEntry *listed = transaction.GetManifest().Find("opt/big");
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->size, static_cast<unsigned long long>(kSparseSize));
    EXPECT_EQ(listed->sha256, Sha256Of(row.extents, kSparseSize));
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SparseCopyTest,
    ::testing::Combine(::testing::ValuesIn(kSparseRows), ::testing::ValuesIn(kRoutes)),
    [](const ::testing::TestParamInfo<std::tuple<SparseRow, RouteName>> &info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

} // namespace
