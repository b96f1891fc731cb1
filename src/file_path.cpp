// The path checks: containment judged on fully resolved paths (IsPathUnderTopDir,
// ResolveRelPath, IsLegalRelPath) and the volume of a path (GetVolumePath).
#include <qrix/pkgutils/file_path.h>

#include "error_report.h"
#include "string_check.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace QRIX::PkgUtils {

namespace {

static_assert(PATH_MAX == 4096, "the resolution buffers are sized for realpath");

using detail::HoldsNul;

bool IsAbsoluteArgument(const std::string &path)
{
    return !path.empty() && path[0] == '/' && !HoldsNul(path);
}

// Returns the length of the prefix of a resolved path that the containment test compares, and
// that the result replaces by the caller's top directory. A resolved top of "/" contributes
// nothing, so that its one byte does not have to be followed by a second "/".
size_t ContainmentPrefixLength(const char *resolvedTop)
{
    return std::strcmp(resolvedTop, "/") == 0 ? 0 : std::strlen(resolvedTop);
}

// True when resolvedPath extends the first `n` bytes of resolvedTop by "/" and at least one more
// byte. realpath gives no trailing "/", so the extra byte only matters for a top of "/".
bool LiesStrictlyBelow(const char *resolvedTop, size_t n, const char *resolvedPath)
{
    return std::strncmp(resolvedPath, resolvedTop, n) == 0 && resolvedPath[n] == '/' &&
           resolvedPath[n + 1] != '\0';
}

bool ResolvePathUnderTopDir(const std::string &topDir, const std::string &path, std::string &result)
{
    char resolvedTop[PATH_MAX] = {};
    char resolvedPath[PATH_MAX] = {};
    if (!IsAbsoluteArgument(topDir) || !IsAbsoluteArgument(path))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);

    // The top directory first: when neither exists, the missing top is what gets reported.
    if (!realpath(topDir.c_str(), resolvedTop))
        return QRIX_FAIL(errno == ENOENT ? QXC_ERR_NO_TOP_DIR : QXC_ERR_BAD_PATH);
    if (!realpath(path.c_str(), resolvedPath))
        return QRIX_FAIL(errno == ENOENT ? QXC_ERR_NOT_FOUND : QXC_ERR_BAD_PATH);

    const size_t n = ContainmentPrefixLength(resolvedTop);
    if (!LiesStrictlyBelow(resolvedTop, n, resolvedPath))
        return QRIX_FAIL(QXC_ERR_BAD_PATH);

    // Built aside, so that a failed allocation leaves the caller's result as it was.
    std::string resolved = topDir;
    resolved.append(resolvedPath + n);
    result = std::move(resolved);
    return true;
}

// The path that the volume lookup examines for a symbolic link: an absolute target as stored, a
// relative one taken from the link's directory as the kernel would take it. `joined` holds that
// path when it has to be built.
const char *LinkTargetSource(const std::string &linkPath, const char *target, size_t length,
                             std::string &joined)
{
    const size_t lastSlash = linkPath.rfind('/');
    if (target[0] == '/' || lastSlash == std::string::npos)
        return target;
    joined.assign(linkPath, 0, lastSlash + 1);
    joined.append(target, length);
    return joined.c_str();
}

} // namespace

bool IsPathUnderTopDir(const std::string &topDir, const std::string &path)
{
    std::string scratch;
    return ResolvePathUnderTopDir(topDir, path, scratch);
}

bool ResolveRelPath(const std::string &topDir, const std::string &relPath, std::string &result)
{
    return ResolvePathUnderTopDir(topDir, topDir + "/" + relPath, result);
}

bool IsLegalRelPath(const std::string &topDir, const std::string &relPath)
{
    std::string scratch;
    return ResolvePathUnderTopDir(topDir, topDir + "/" + relPath, scratch);
}

bool GetVolumePath(const std::string &path, std::string &result)
{
    char linkTarget[PATH_MAX] = {};
    if (path.empty() || HoldsNul(path))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);

    struct stat status = {};
    if (lstat(path.c_str(), &status) != 0)
        return QRIX_FAIL(QXC_ERR_STAT);

    char volume[QXC_VOLUME_PATH_MAX] = {};
    const char *source = path.c_str();
    std::string joined;
    if (S_ISLNK(status.st_mode)) {
        // One byte short of the buffer, so that the zero fill terminates the target.
        const ssize_t length = readlink(path.c_str(), linkTarget, sizeof linkTarget - 1);
        if (length < 0)
            return QRIX_FAIL(QXC_ERR_CHANGE_ATTR);
        source = LinkTargetSource(path, linkTarget, static_cast<size_t>(length), joined);
    }

    if (VolumePathParseEx(source, volume) != 0) {
        QRIX_LOG_ERR("Failed to get volume path from %s", path.c_str());
        return false;
    }
    result = std::string(volume, strnlen(volume, sizeof volume));
    return true;
}

} // namespace QRIX::PkgUtils
