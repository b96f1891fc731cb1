// POSIX ACLs in the kernel's own form, for tests that plant an ACL and check that nothing the
// library makes inherits it; and a check of what another user can open.
#ifndef QRIX_TEST_ACL_SUPPORT_H
#define QRIX_TEST_ACL_SUPPORT_H

#include <string>
#include <sys/types.h>

namespace qrixtest {

constexpr const char *kAccessAclName = "system.posix_acl_access";
constexpr const char *kDefaultAclName = "system.posix_acl_default";

/// An ACL (version 2) granting `user` rwx besides owner rwx, group r-x, mask rwx, others nothing.
std::string AclGranting(uid_t user);

/// Puts the default ACL AclGranting(user) on the directory `dir`. False with errno EOPNOTSUPP
/// where the filesystem has no ACLs.
bool SetDefaultAclGranting(const std::string &dir, uid_t user);

/// True when `path` (not followed when a link) carries an access or a default ACL.
bool HasAcl(const std::string &path);

/// Whether `user` (with that group and no other) can open `path` with `flags`, tried in a child.
bool UserCanOpen(uid_t user, const std::string &path, int flags);

} // namespace qrixtest

#endif
