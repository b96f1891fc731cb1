// A tmpfs of a test's own, for tests that make and remove many entries: what they count is then
// their own work and not a disk's journal under other load.
#ifndef QRIX_TEST_PRIVATE_TMPFS_H
#define QRIX_TEST_PRIVATE_TMPFS_H

#include <string>

namespace qrixtest {

/// Mounts a tmpfs with `mode` on `dir`, in a mount namespace of this process's own (entered on the
/// first call), so that it is seen by this process only. False (and the disk serves) where a mount
/// namespace of its own or the mount is not permitted. Unmount it with umount2(dir, MNT_DETACH).
bool MountPrivateTmpfs(const std::string &dir, unsigned int mode);

} // namespace qrixtest

#endif
