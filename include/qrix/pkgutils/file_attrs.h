/// \file
/// The owner, group and permission bits that the library gives an entry it creates. Included by
/// root_dir.h; on its own for code that needs the attributes without the root.
#ifndef QRIX_PKGUTILS_FILE_ATTRS_H
#define QRIX_PKGUTILS_FILE_ATTRS_H

namespace QRIX::PkgUtils {

/// Owner, group and permission bits (07777, set-user-ID, set-group-ID and sticky included) of an
/// entry that the library creates.
/// Thread safety: a plain value, guarded by whoever shares it.
struct FileAttrs {
    unsigned int uid = 0;
    unsigned int gid = 0;
    unsigned int mode = 0644;
};

} // namespace QRIX::PkgUtils

#endif // QRIX_PKGUTILS_FILE_ATTRS_H
