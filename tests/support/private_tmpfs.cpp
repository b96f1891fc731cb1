/*
 * Moves the process into its own mount namespace once, then mounts a tmpfs on each directory asked
 * for.
 */
#include "private_tmpfs.h"

#include <cstdio>
#include <sched.h>
#include <sys/mount.h>

namespace qrixtest {

bool MountPrivateTmpfs(const std::string &dir, unsigned int mode)
{
    // Without MS_PRIVATE, mounts made here could propagate back to the namespace the process came
    // from.
    static const bool privateNamespace =
        unshare(CLONE_NEWNS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    char options[32] = {};
    std::snprintf(options, sizeof options, "mode=%04o", mode);
    return privateNamespace && mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
}

} // namespace qrixtest
