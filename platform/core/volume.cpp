// Volume lookup: the mount ID that statx reports for the path names exactly the mount the kernel
// resolved the path through, which st_dev cannot (bind mounts and btrfs subvolumes share
// devices). Its mount point comes from statmount (Linux 6.8 and later), at a cost independent of
// the size of the mount table, or else from a scan of /proc/self/mountinfo.
#include <qrix/platform/core.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_statmount
#define SYS_statmount 457 // the same number on the common architectures
#endif
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

namespace {

// The kernel's statmount interface, as far as it is used here: the request of its first version
// and the fixed part of the answer, whose strings follow at offset 512.
constexpr unsigned long long kStatmountMountPoint = 0x10;
constexpr size_t kStatmountFixedSize = 512;
constexpr size_t kMountPointOffsetField = 108;
constexpr int kStatmountUnavailable = 1;

struct MountIdRequest {
    std::uint32_t size;
    std::uint32_t spare;
    std::uint64_t mountId;
    std::uint64_t param;
};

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

// Copies the mount point of the mount with the unique ID `uniqueId` into `volume` through
// statmount. Returns 0, -1 with errno for a lookup that failed, or kStatmountUnavailable when the
// kernel (or a filter) refuses the call and the mount table must be read instead.
int StatMountPoint(std::uint64_t uniqueId, char *volume)
{
    const MountIdRequest request = {sizeof(MountIdRequest), 0, uniqueId, kStatmountMountPoint};
    alignas(8) char answer[kStatmountFixedSize + PATH_MAX + 64] = {};
    if (syscall(SYS_statmount, &request, answer, sizeof answer, 0) != 0) {
        if (errno == ENOSYS || errno == EPERM || errno == EINVAL)
            return kStatmountUnavailable;
        if (errno == EOVERFLOW)
            errno = ENAMETOOLONG;
        return -1;
    }
    std::uint64_t mask = 0;
    std::uint32_t offset = 0;
    std::memcpy(&mask, answer + 8, sizeof mask);
    std::memcpy(&offset, answer + kMountPointOffsetField, sizeof offset);
    if (!(mask & kStatmountMountPoint) || offset >= sizeof answer - kStatmountFixedSize)
        return kStatmountUnavailable;
    const char *mountPoint = answer + kStatmountFixedSize + offset;
    const size_t length = strnlen(mountPoint, sizeof answer - kStatmountFixedSize - offset);
    if (length >= QXC_VOLUME_PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(volume, mountPoint, length + 1);
    return 0;
}

} // namespace

extern "C" int VolumePathParseEx(const char *path, char *volume)
{
    if (!path || !volume || !*path) {
        errno = path && volume ? ENOENT : EINVAL;
        return -1;
    }
    struct statx status;
    if (statx(AT_FDCWD, path, AT_NO_AUTOMOUNT, STATX_MNT_ID_UNIQUE, &status) != 0)
        return -1;
    if (status.stx_mask & STATX_MNT_ID_UNIQUE) {
        const int rc = StatMountPoint(status.stx_mnt_id, volume);
        if (rc != kStatmountUnavailable)
            return rc;
        // The table lists the older, reusable IDs.
        if (statx(AT_FDCWD, path, AT_NO_AUTOMOUNT, STATX_MNT_ID, &status) != 0)
            return -1;
    }
    if (!(status.stx_mask & STATX_MNT_ID) || (status.stx_mask & STATX_MNT_ID_UNIQUE)) {
        errno = ENOSYS;
        return -1;
    }
    return CopyMountPoint(status.stx_mnt_id, volume);
}
