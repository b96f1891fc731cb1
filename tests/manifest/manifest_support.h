// What the manifest tests share: entries of each type, a manifest's JSON text for comparing before
// and after, and JSON parsing.
#ifndef QRIX_TEST_MANIFEST_SUPPORT_H
#define QRIX_TEST_MANIFEST_SUPPORT_H

#include <qrix/pkgutils/manifest.h>

#include <json/json.h>

#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace manifesttest {

using QRIX::PkgUtils::EntryType;
using QRIX::PkgUtils::Manifest;
using QRIX::PkgUtils::ManifestEntry;

/// SHA-256 of the empty message.
inline const std::string kEmptyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
/// SHA-256 of "alpha\n".
inline const std::string kAlphaHash =
    "b6a98d9ce9a2d9149288fa3df42d377c3e42737afdcdaf714e33c0a100b51060";

inline ManifestEntry FileEntry(const std::string &path, const std::string &sha256 = kEmptyHash,
                               unsigned long long size = 0, unsigned int mode = 0644)
{
    ManifestEntry entry;
    entry.path = path;
    entry.type = EntryType::File;
    entry.attrs.mode = mode;
    entry.size = size;
    entry.sha256 = sha256;
    return entry;
}

inline ManifestEntry LinkEntry(const std::string &path, const std::string &target)
{
    ManifestEntry entry;
    entry.path = path;
    entry.type = EntryType::Symlink;
    entry.attrs.mode = 0777;
    entry.target = target;
    return entry;
}

inline ManifestEntry DirEntry(const std::string &path, unsigned int mode = 0755)
{
    ManifestEntry entry;
    entry.path = path;
    entry.type = EntryType::Directory;
    entry.attrs.mode = mode;
    return entry;
}

inline auto Fields(const ManifestEntry &e)
{
    return std::tie(e.path, e.type, e.attrs.uid, e.attrs.gid, e.attrs.mode, e.mtime, e.size,
                    e.sha256, e.target, e.config);
}

inline bool SameEntry(const ManifestEntry &a, const ManifestEntry &b)
{
    return Fields(a) == Fields(b);
}

/// The manifest's JSON form as compact text: equal texts, equal manifests.
inline std::string Text(const Manifest &manifest)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, manifest.ToJson());
}

/// The paths of the manifest, in its order.
inline std::vector<std::string> Paths(const Manifest &manifest)
{
    std::vector<std::string> paths;
    for (size_t i = 0; i < manifest.GetSize(); ++i)
        paths.push_back(manifest.GetEntry(i).path);
    return paths;
}

/// `text` parsed as JSON; false when it is none.
inline bool Parse(const std::string &text, Json::Value &json)
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &json, &errors);
}

} // namespace manifesttest

#endif
