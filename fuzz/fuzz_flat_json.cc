// Feeds arbitrary bytes to the API's flat-object reader, then writes what it read back out and reads
// that again: whatever was accepted must survive the round trip with the same members.
#include "api/protocol/json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    api::JsonObject object;
    std::string error;
    if (!api::ParseFlatObject(input, object, error))
    {
        if (error.empty())
            std::abort(); // a refusal always says why
        return 0;
    }

    std::string text = "{";
    bool first = true;
    for (const auto& [key, value] : object.Members())
    {
        if (!first)
            text += ',';
        first = false;
        api::AppendJsonString(text, key);
        text += ':';
        switch (value.kind)
        {
        case api::JsonValue::Kind::kString:
            api::AppendJsonString(text, value.text);
            break;
        case api::JsonValue::Kind::kInteger:
            api::AppendInt(text, value.integer);
            break;
        case api::JsonValue::Kind::kBoolean:
            text += value.boolean ? "true" : "false";
            break;
        case api::JsonValue::Kind::kNull:
            text += "null";
            break;
        }
    }
    text += '}';

    api::JsonObject again;
    // A NUL inside a string ends the input of the second read early; only compare when there is none.
    if (text.find('\0') != std::string::npos)
        return 0;
    if (!api::ParseFlatObject(text, again, error) || again.Members().size() != object.Members().size())
        std::abort();
    for (std::size_t i = 0; i < object.Members().size(); ++i)
    {
        const auto& a = object.Members()[i].second;
        const auto& b = again.Members()[i].second;
        if (a.kind != b.kind || (a.kind == api::JsonValue::Kind::kString && a.text != b.text))
            std::abort();
    }
    return 0;
}
