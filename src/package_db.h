// The stored form of a package record, shared by the database's reader, the transaction that
// writes records and the tests.
#ifndef QRIX_PKGUTILS_SRC_PACKAGE_DB_H
#define QRIX_PKGUTILS_SRC_PACKAGE_DB_H

#include <qrix/pkgutils/package_db.h>

#include <json/value.h>

#include <string>

namespace QRIX::PkgUtils::detail {

/// The record in its JSON form, version 1, the manifest in its own form.
Json::Value RecordToJson(const PackageRecord &record);

/// Reads `json` as the record of the file `fileName` ("jq.json" holds the package "jq") into
/// `record`, strictly: every member present, of its type, none unknown. Returns false with a line
/// in `reason` naming the fault, `record` unchanged.
bool RecordFromJson(const Json::Value &json, const std::string &fileName, PackageRecord &record,
                    std::string &reason);

/// Reads `text`, the content of the record file `fileName`, as RecordFromJson reads its JSON:
/// one JSON value alone (no byte order mark, no comment, no trailing text, no member twice).
/// Returns false with a line of printable ASCII in `reason`, `record` unchanged.
bool RecordFromText(const std::string &text, const std::string &fileName, PackageRecord &record,
                    std::string &reason);

/// True for a package name of Debian's rule: lowercase letters, digits, "+", "-" and ".", at
/// least two, starting with a letter or digit.
bool IsPackageName(const std::string &name);

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_SRC_PACKAGE_DB_H
