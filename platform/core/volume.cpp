// Volume lookup: the mount ID that statx reports for the path, found in /proc/self/mountinfo.
// The mount ID names exactly the mount the kernel resolved the path through, which st_dev cannot
// (bind mounts and btrfs subvolumes share devices).
#include <qrix/platform/core.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Undoes the octal escapes (\040 for a space, \011, \012, \134) that mountinfo uses, in place.
// Returns the length of the unescaped text.
size_t UnescapeMountPath(char *text)
{
    char *out = text;
    for (const char *in = text; *in; ++out) {
        if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' &&
            in[3] >= '0' && in[3] <= '7') {
            *out = static_cast<char>((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
            in += 4;
        } else {
            *out = *in++;
        }
    }
    *out = '\0';
    return static_cast<size_t>(out - text);
}

// The mount point field (the fifth) of a mountinfo line, NUL-terminated in place; null if the
// line is malformed.
char *MountPointField(char *line)
{
    char *field = line;
    for (int skip = 0; skip < 4; ++skip) {
        field = std::strchr(field, ' ');
        if (!field)
            return nullptr;
        ++field;
    }
    char *end = std::strchr(field, ' ');
    if (!end)
        return nullptr;
    *end = '\0';
    return field;
}

// Finds `mountId` in this process's mount table and copies its mount point into `volume`.
int CopyMountPoint(unsigned long long mountId, char *volume)
{
    FILE *table = std::fopen("/proc/self/mountinfo", "re");
    if (!table)
        return -1;
    char *line = nullptr;
    size_t capacity = 0;
    int rc = -1;
    int error = ENOENT;
    while (getline(&line, &capacity, table) > 0) {
        char *end = nullptr;
        errno = 0;
        const unsigned long long id = std::strtoull(line, &end, 10);
        if (errno != 0 || end == line || id != mountId)
            continue;
        char *mountPoint = MountPointField(line);
        if (!mountPoint)
            break;
        const size_t length = UnescapeMountPath(mountPoint);
        if (length >= QXC_VOLUME_PATH_MAX) {
            error = ENAMETOOLONG;
            break;
        }
        std::memcpy(volume, mountPoint, length + 1);
        rc = 0;
        break;
    }
    std::free(line);
    std::fclose(table);
    if (rc != 0)
        errno = error;
    return rc;
}

} // namespace

extern "C" int VolumePathParseEx(const char *path, char *volume)
{
    if (!path || !volume || !*path) {
        errno = path && volume ? ENOENT : EINVAL;
        return -1;
    }
    struct statx status;
    if (statx(AT_FDCWD, path, AT_NO_AUTOMOUNT, STATX_MNT_ID, &status) != 0)
        return -1;
    if (!(status.stx_mask & STATX_MNT_ID)) {
        errno = ENOSYS;
        return -1;
    }
    return CopyMountPoint(status.stx_mnt_id, volume);
}
