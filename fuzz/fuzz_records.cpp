// Properties of the package database's record files: the input is read with RecordFromText as the
// file "fixed.json" and, when it names a package, as that package's file. A refusal gives a
// reason of one printable line and leaves the record exactly as it was; an acceptance holds the
// file's name as "package", a name and a version of their characters and a manifest strictly
// sorted by path (no path twice), and writes out as a text that reads back into the same record,
// written the same.
#include "package_db.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using QRIX::PkgUtils::EntryType;
using QRIX::PkgUtils::ManifestEntry;
using QRIX::PkgUtils::PackageRecord;
using QRIX::PkgUtils::PackageState;
using QRIX::PkgUtils::detail::IsPackageName;
using QRIX::PkgUtils::detail::RecordFromText;
using QRIX::PkgUtils::detail::RecordToJson;

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

std::string Text(const PackageRecord &record)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, RecordToJson(record));
}

PackageRecord Prefilled()
{
    ManifestEntry entry;
    entry.path = "etc/known.conf";
    entry.type = EntryType::File;
    entry.attrs.mode = 0640;
    entry.size = 6;
    entry.sha256 = "b6a98d9ce9a2d9149288fa3df42d377c3e42737afdcdaf714e33c0a100b51060";
    entry.config = true;
    PackageRecord record;
    record.name = "known";
    record.version = "2:1.0~rc1-3";
    record.state = PackageState::ConfigFiles;
    Check(record.manifest.Add(entry));
    return record;
}

bool IsPrintableLine(const std::string &text)
{
    for (const char c : text) {
        if (c < 0x20 || c > 0x7e)
            return false;
    }
    return true;
}

bool IsVersionByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '+' || c == '~' || c == ':' || c == '-';
}

// The "package" member of the input read leniently (comments, a byte order mark, a member twice
// taken), so that names the strict reader refuses are tried too; "" for none.
std::string NamedPackage(const std::string &text, Json::Value &json)
{
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = 64;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &json, &errors))
            return "";
    } catch (const Json::Exception &) {
        return "";
    }
    const Json::Value package = json.isObject() ? json.get("package", "") : Json::Value();
    return package.isString() ? package.asString() : "";
}

void CheckAsFile(const std::string &text, const std::string &name, const Json::Value &lenient)
{
    const std::string file = name + ".json";
    static const std::string known = Text(Prefilled());
    PackageRecord record = Prefilled();
    std::string reason;
    if (!RecordFromText(text, file, record, reason)) {
        Check(!reason.empty() && IsPrintableLine(reason));
        Check(record.name == "known" && Text(record) == known);
        return;
    }
    Check(reason.empty());
    // What the strict reader takes, the lenient one reads alike: the record's own "package".
    Check(lenient.isObject() && lenient["package"].asString() == name);
    Check(record.name == name && IsPackageName(name));
    Check(!record.version.empty());
    for (const char c : record.version)
        Check(IsVersionByte(c));
    for (std::size_t i = 1; i < record.manifest.GetSize(); ++i)
        Check(record.manifest.GetEntry(i - 1).path < record.manifest.GetEntry(i).path);

    const std::string written = Text(record);
    PackageRecord again = Prefilled();
    Check(RecordFromText(written, file, again, reason));
    Check(again.name == record.name && again.version == record.version &&
          again.state == record.state);
    Check(Text(again) == written);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    Json::Value lenient;
    const std::string named = NamedPackage(text, lenient);
    CheckAsFile(text, "fixed", lenient);
    if (!named.empty() && named != "fixed")
        CheckAsFile(text, named, lenient);
    return 0;
}
