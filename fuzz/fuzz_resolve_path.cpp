// Properties, for a fuzzed relative path below a fixture tree with links leading inside and
// outside: a true result names a path whose realpath lies strictly below the top directory's,
// and is the caller's top directory plus that remainder; a false result carries one of the codes
// the path functions may set and leaves the result string unchanged. IsLegalRelPath and
// IsPathUnderTopDir agree with ResolveRelPath.
#include <qrix/pkgutils/file_path.h>
#include <qrix/platform/core.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// root/top -> real, which holds bin, etc/app.conf, cur -> etc, links out of the tree, a loop and
// a dangling link; root/real2 is a sibling whose name extends "real"; root/outside lies beside.
struct Fixture {
    std::string root;

    Fixture()
    {
        std::string pattern = (fs::temp_directory_path() / "qrixfuzz.XXXXXX").string();
        Check(mkdtemp(pattern.data()) != nullptr);
        root = fs::canonical(pattern).string();
        const fs::path r(root);
        for (const char *dir :
             {"real/bin", "real/etc", "real/..x", "real/.hidden", "real2/etc", "outside"})
            fs::create_directories(r / dir);
        for (const char *file :
             {"real/etc/app.conf", "real/bin/tool", "real2/etc/app.conf", "outside/secret"})
            std::fclose(std::fopen((r / file).c_str(), "w"));
        fs::create_directory_symlink("real", r / "top");
        fs::create_directory_symlink("etc", r / "real/cur");
        fs::create_directory_symlink("../outside", r / "real/out");
        fs::create_directory_symlink(r / "real/etc", r / "real/abs_in");
        fs::create_directory_symlink("/etc", r / "real/abs_out");
        fs::create_directory_symlink("../real2", r / "real/sib");
        fs::create_symlink("loop", r / "real/loop");
        fs::create_symlink("nowhere", r / "real/dangling");
        fs::create_symlink("..", r / "real/up");
    }
    ~Fixture() { fs::remove_all(root); }
};

const Fixture &TheFixture()
{
    static const Fixture fixture;
    return fixture;
}

std::string RealPath(const std::string &path)
{
    char buffer[PATH_MAX] = {};
    return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

bool IsPathCode(int code)
{
    return code == QXC_ERR_INVALID_ARG || code == QXC_ERR_NOT_FOUND || code == QXC_ERR_BAD_PATH;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Fixture &fixture = TheFixture();
    FuzzedDataProvider input(data, size);
    static const std::string tops[] = {fixture.root + "/top", fixture.root + "/real",
                                       fixture.root + "/top/", fixture.root + "/top/bin/.."};
    const std::string &top = tops[input.ConsumeIntegralInRange<size_t>(0, 3)];
    const std::string rel = input.ConsumeRemainingBytesAsString();

    const std::string sentinel = "\x01unchanged";
    std::string result = sentinel;
    QXCErrSetEx(0, "fuzz", 0);
    const bool ok = QRIX::PkgUtils::ResolveRelPath(top, rel, result);
    const int code = QXCErrGet();

    QXCErrSetEx(0, "fuzz", 0);
    Check(QRIX::PkgUtils::IsLegalRelPath(top, rel) == ok && QXCErrGet() == code);
    QXCErrSetEx(0, "fuzz", 0);
    Check(QRIX::PkgUtils::IsPathUnderTopDir(top, top + "/" + rel) == ok && QXCErrGet() == code);

    if (!ok) {
        Check(IsPathCode(code));
        Check(result == sentinel);
        return 0;
    }
    Check(code == 0);
    Check(result.compare(0, top.size(), top) == 0 && result.size() > top.size() + 1);
    Check(result[top.size()] == '/');
    const std::string realTop = RealPath(top);
    const std::string realResult = RealPath(result);
    Check(!realTop.empty() && realResult.size() > realTop.size() + 1);
    Check(realResult.compare(0, realTop.size(), realTop) == 0 && realResult[realTop.size()] == '/');
    Check(realResult == RealPath(top + "/" + rel));
    // The remainder is already resolved: it is exactly the resolved path past the resolved top.
    Check(result.substr(top.size()) == realResult.substr(realTop.size()));
    return 0;
}
