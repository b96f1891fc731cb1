// Properties of the manifest's JSON form: the input, parsed as JSON (anything else is skipped), is
// read with FromJson into a manifest that holds a known entry. A refusal carries 0x0D00 and a
// reason that names a member, and leaves that manifest exactly as it was; an acceptance gives
// entries strictly sorted by path, each of which Add takes again, and a JSON form that reads back
// into a fresh manifest as the same form, also through its text.
#include <qrix/pkgutils/manifest.h>
#include <qrix/platform/core.h>

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using QRIX::PkgUtils::EntryType;
using QRIX::PkgUtils::Manifest;
using QRIX::PkgUtils::ManifestEntry;

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

std::string Text(const Manifest &manifest)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, manifest.ToJson());
}

Manifest Prefilled()
{
    ManifestEntry entry;
    entry.path = "etc/known.conf";
    entry.type = EntryType::File;
    entry.attrs.mode = 0640;
    entry.mtime = 1700000000;
    entry.size = 6;
    entry.sha256 = "b6a98d9ce9a2d9149288fa3df42d377c3e42737afdcdaf714e33c0a100b51060";
    entry.config = true;
    Manifest manifest;
    Check(manifest.Add(entry));
    return manifest;
}

bool ParseJson(const uint8_t *data, size_t size, Json::Value &json)
{
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = 64;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const char *text = reinterpret_cast<const char *>(data);
    std::string errors;
    try {
        return reader->parse(text, text + size, &json, &errors);
    } catch (const Json::Exception &) { // nested deeper than stackLimit: no input of interest
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Json::Value json;
    if (!ParseJson(data, size, json))
        return 0;

    static const std::string known = Text(Prefilled());
    Manifest manifest = Prefilled();
    std::string reason;
    const bool taken = manifest.FromJson(json, reason);
    Check(Manifest().FromJson(json) == taken); // both overloads decide alike
    if (!taken) {
        Check(QXCErrGet() == QXC_ERR_INVALID_ARG);
        Check(Text(manifest) == known);
        // "member: what is wrong", the member named before the first ": ".
        const size_t colon = reason.find(": ");
        Check(colon != std::string::npos && colon > 0 && colon + 2 < reason.size());
        return 0;
    }
    Check(reason.empty());

    Manifest rebuilt;
    for (size_t i = 0; i < manifest.GetSize(); ++i) {
        const ManifestEntry &entry = manifest.GetEntry(i);
        if (i > 0)
            Check(manifest.GetEntry(i - 1).path < entry.path);
        Check(manifest.Find(entry.path) == &entry);
        Check(rebuilt.Add(entry));
    }
    const std::string text = Text(manifest);
    Check(Text(rebuilt) == text);

    Manifest again;
    Check(again.FromJson(manifest.ToJson()));
    Check(Text(again) == text);

    // Through text as it is stored: paths that are not UTF-8 survive with emitUTF8.
    Json::Value stored;
    Check(ParseJson(reinterpret_cast<const uint8_t *>(text.data()), text.size(), stored));
    Manifest read;
    Check(read.FromJson(stored));
    Check(Text(read) == text);
    return 0;
}
