/// \file
/// The one export macro of the library: everything else is hidden.
#ifndef QRIX_PKGUTILS_EXPORT_H
#define QRIX_PKGUTILS_EXPORT_H

/// Default visibility on both sides: a worker built with hidden visibility still sees the vtable
/// and typeinfo of the classes it derives from.
#define QRIX_PKGUTILS_API __attribute__((visibility("default")))

#endif // QRIX_PKGUTILS_EXPORT_H
