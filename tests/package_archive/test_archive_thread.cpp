// AddArchive's decompression ahead on a thread of its own: the thread runs only while AddArchive
// does, blocking the signals that the caller's threads take, none is left on any way out
// (installed, damaged member, entry refused while the thread waits on a full ring), and where the
// system gives no thread (pthread_create refused here) the same package gives the same tree, code,
// errno and failed entry.
#include <qrix/pkgutils/error.h>
#include <qrix/pkgutils/install_transaction.h>
#include <qrix/pkgutils/manifest.h>
#include <qrix/pkgutils/package_archive.h>
#include <qrix/pkgutils/root_dir.h>
#include <qrix/platform/core.h>

#include "case_table.h"
#include "deb_builder.h"
#include "error_code.h"
#include "package_support.h"
#include "syslog_capture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool gRefuseThreads = false;

} // namespace

QRIX_INTERPOSE int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                                  void *(*start)(void *), void *argument)
{
    using Function = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "pthread_create"));
    return gRefuseThreads ? EAGAIN : real(thread, attr, start, argument);
}

namespace {

using QRIX::PkgUtils::Durability;
using QRIX::PkgUtils::InstallTransaction;
using QRIX::PkgUtils::Manifest;
using QRIX::PkgUtils::PackageArchive;
using QRIX::PkgUtils::Progress;
using QRIX::PkgUtils::RootDir;
using qrixtest::Hex;
using qrixtest::TarEntry;
using namespace packagetest;

const char kControl[] = "Package: ahead\nVersion: 1.0\nArchitecture: all\n"
                        "Maintainer: Test <test@example.org>\nDescription: thread tests\n";

// The threads of this process now.
int ThreadCount()
{
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    int count = 0;
    while (const dirent *entry = readdir(tasks))
        count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

// Whether every thread but the calling one blocks the signals a caller typically handles.
bool OthersBlockSignals()
{
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return false;
    bool blocked = true;
    const std::string self = std::to_string(gettid());
    while (const dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.' || entry->d_name == self)
            continue;
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        std::string line;
        unsigned long long mask = 0;
        while (std::getline(status, line)) {
            if (line.rfind("SigBlk:", 0) == 0)
                mask = std::stoull(line.substr(7), nullptr, 16);
        }
        for (const int signal : {SIGINT, SIGTERM, SIGCHLD, SIGUSR1, SIGALRM})
            blocked = blocked && (mask >> (signal - 1) & 1) != 0;
    }
    closedir(tasks);
    return blocked;
}

// Bytes no compression shrinks: the data member's end lies past the thread's ring from any entry
// before them.
std::string Noise(std::size_t size)
{
    std::string bytes(size, '\0');
    unsigned int state = 2024;
    for (char &byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::string Package(const std::vector<TarEntry> &first, const std::string &compression,
                    const std::function<void(std::string &)> &damage = nullptr)
{
    std::vector<TarEntry> entries = {{"./", 'd', "", 0755}, {"./usr", 'd', "", 0755}};
    entries.insert(entries.end(), first.begin(), first.end());
    // Enough entries for a progress report while the thread still has the noise to decompress.
    for (int i = 0; i < 70; ++i)
        entries.push_back({"./usr/f" + std::to_string(i), 'f', std::to_string(i) + "\n", 0644});
    entries.push_back({"./usr/big", 'f', Noise(2u << 20), 0644});
    entries.push_back({"./usr/after", 'f', "after\n", 04755});
    std::string data = qrixtest::TarBytes(entries, compression);
    if (damage)
        damage(data);
    const std::string suffix = qrixtest::MemberSuffix(compression);
    return qrixtest::ArBytes(
        {{"debian-binary", "2.0\n"},
         {"control.tar" + suffix, qrixtest::TarBytes({{"./control", 'f', kControl}}, compression)},
         {"data.tar" + suffix, data}});
}

struct ThreadCase {
    std::string name;
    std::function<std::string()> bytes;
    int code; // 0: installed
    std::string failedPath;
};
QRIXTEST_PRINT_BY_NAME(ThreadCase);

const std::vector<ThreadCase> kCases = {
    {"installed_xz", [] { return Package({}, "xz"); }, 0, ""},
    {"installed_gz", [] { return Package({}, "gz"); }, 0, ""},
    {"cut_at_half_xz",
     [] { return Package({}, "xz", [](std::string &b) { b.resize(b.size() / 2); }); },
     QXC_ERR_CORRUPT, "usr/big"},
    // Found by the thread at the stream's end, after every entry: the trailer's CRC-32.
    {"gzip_trailer_wrong",
     [] { return Package({}, "gz", [](std::string &b) { b[b.size() - 8] ^= 0x01; }); },
     QXC_ERR_CORRUPT, ""},
    // The decompressor's error at the junk takes the stream's last bytes with it.
    {"bytes_after_the_stream",
     [] { return Package({}, "xz", [](std::string &b) { b += std::string(100, 'j'); }); },
     QXC_ERR_CORRUPT, "usr/big"},
    // Refused at the first entry, while the thread waits for room in its full ring.
    {"fifo_before_the_data",
     [] {
         return Package({{"./usr/fifo", 'p', ""}}, "zst");
     },
     QXC_ERR_BAD_PATH, "usr/fifo"},
};

// One AddArchive and Commit; what came of it.
struct Outcome {
    int code = 0;
    int error = 0;
    std::string failedPath;
    std::vector<std::string> paths; // of the root afterwards
    int threadsBefore = 0;
    int threadsAfterOpen = 0;
    int mostThreadsStaging = 0;
    bool othersBlockSignals = true; // while staging
    int threadsAfter = 0;
};

void NoteThreads(const Progress & /*progress*/, void *context)
{
    Outcome &outcome = *static_cast<Outcome *>(context);
    outcome.mostThreadsStaging = std::max(outcome.mostThreadsStaging, ThreadCount());
    outcome.othersBlockSignals = outcome.othersBlockSignals && OthersBlockSignals();
}

Outcome InstallOnce(const std::string &deb, const std::string &rootPath)
{
    Outcome outcome;
    outcome.threadsBefore = ThreadCount();
    EXPECT_EQ(mkdir(rootPath.c_str(), 0755), 0);
    RootDir root;
    EXPECT_TRUE(root.Open(rootPath)) << Hex(QXCErrGet());
    {
        PackageArchive archive;
        EXPECT_TRUE(archive.Open(deb)) << Hex(QXCErrGet());
        outcome.threadsAfterOpen = ThreadCount();
        InstallTransaction transaction(root);
        transaction.SetProgress(NoteThreads, &outcome);
        if (transaction.AddArchive(archive, "", true, Manifest())) {
            transaction.SetProgress(nullptr, nullptr);
            EXPECT_TRUE(transaction.Commit(Durability::NoSync)) << Hex(QXCErrGet());
        } else {
            outcome.code = QXCErrGet();
            outcome.error = QRIX::PkgUtils::GetLastErrno();
            outcome.failedPath = transaction.GetFailedPath();
        }
        outcome.threadsAfter = ThreadCount();
    }
    outcome.paths = TreePaths(Scan(rootPath));
    return outcome;
}

class ArchiveThread : public ::testing::TestWithParam<ThreadCase> {
protected:
    void TearDown() override { gRefuseThreads = false; }
    qrixtest::TempDir temp_;
};

TEST_P(ArchiveThread, LivesOnlyInTheCallAndChangesNoResult)
{
    const ThreadCase &c = GetParam();
    const std::string deb = temp_ / "package.deb";
    qrixtest::WriteFile(deb, c.bytes());
    const Outcome ahead = InstallOnce(deb, temp_ / "ahead");
    const int before = ahead.threadsBefore;
    ASSERT_GT(before, 0);
    EXPECT_EQ(Hex(ahead.code), Hex(c.code));
    EXPECT_EQ(ahead.failedPath, c.failedPath);
    EXPECT_EQ(ahead.threadsAfterOpen, before); // PackageArchive::Open runs none
    EXPECT_EQ(ahead.threadsAfter, before);
    if (c.code == 0) {
        EXPECT_EQ(ahead.mostThreadsStaging, before + 1);
        EXPECT_TRUE(ahead.othersBlockSignals) << "a signal could run a handler on the thread";
        EXPECT_EQ(qrixtest::ReadFile(temp_ / "ahead/usr/after"), "after\n");
    }

    gRefuseThreads = true;
    const Outcome inCalls = InstallOnce(deb, temp_ / "in_calls");
    gRefuseThreads = false;
    EXPECT_EQ(Hex(inCalls.code), Hex(ahead.code));
    EXPECT_EQ(inCalls.error, ahead.error);
    EXPECT_EQ(inCalls.failedPath, ahead.failedPath);
    EXPECT_EQ(inCalls.paths, ahead.paths);
    EXPECT_LE(inCalls.mostThreadsStaging, inCalls.threadsBefore);
    EXPECT_EQ(inCalls.threadsAfter, inCalls.threadsBefore);
}

INSTANTIATE_TEST_SUITE_P(Packages, ArchiveThread, ::testing::ValuesIn(kCases), qrixtest::RowName());

} // namespace
