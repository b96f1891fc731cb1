// The worker response's message array as the package manager reads it, built without the
// library: what the tests and the response's fuzz target compare the library's array with.
// Needs jsoncpp alone, no GoogleTest.
#ifndef QRIX_TEST_MESSAGE_JSON_H
#define QRIX_TEST_MESSAGE_JSON_H

#include <json/json.h>

#include <string>
#include <vector>

namespace qrixtest {

/// A plain message: {"message": text}.
inline Json::Value PlainMessage(const std::string &text)
{
    Json::Value object(Json::objectValue);
    object["message"] = text;
    return object;
}

/// A translatable message: {"message": defaultText, "message_i18n": key, "args": [args...]}.
inline Json::Value I18NMessage(const std::string &key, const std::vector<std::string> &args,
                               const std::string &defaultText)
{
    Json::Value object(Json::objectValue);
    object["message"] = defaultText;
    object["message_i18n"] = key;
    object["args"] = Json::Value(Json::arrayValue);
    for (const std::string &arg : args)
        object["args"].append(arg);
    return object;
}

/// The array of `objects`, in order.
inline Json::Value MessageArray(const std::vector<Json::Value> &objects)
{
    Json::Value array(Json::arrayValue);
    for (const Json::Value &object : objects)
        array.append(object);
    return array;
}

} // namespace qrixtest

#endif
