// The local API's JSON. A request is one flat object whose values are strings, integers, booleans or
// null; responses are written by the program and may nest. Text is UTF-8 throughout; the reader
// passes bytes of 0x80 and above through unchecked, and the writer escapes only what JSON requires
// (plus every control byte), never the slash and never non-ASCII text.
//
// Keys compare case-insensitively (ASCII letters only), so "CMD" and "cmd" name one member.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace api
{

struct JsonValue
{
    enum class Kind
    {
        kString,
        kInteger,
        kBoolean,
        kNull,
    };

    Kind kind = Kind::kNull;
    // String: the decoded string. Integer: the number's text as it appeared, or as formatted.
    std::string text;
    std::int64_t integer = 0;
    bool boolean = false;
};

// An ordered list of members with unique keys. Setting a key that exists replaces the value and
// the key's spelling in place; the member keeps its first position.
class JsonObject
{
public:
    using Member = std::pair<std::string, JsonValue>;

    [[nodiscard]] const JsonValue* Find(std::string_view key) const;
    void Set(std::string_view key, JsonValue value);
    void Clear()
    {
        members_.clear();
        index_.clear();
    }

    // Absent or null → default; integer → its value; non-empty string → its leading decimal integer
    // read as strtoll reads it (saturating); empty string → default; boolean → 1 or 0.
    [[nodiscard]] std::int64_t GetInt(std::string_view key, std::int64_t default_value) const;
    // Absent → default; string or integer → its text; boolean → "true"/"false"; null → "".
    [[nodiscard]] std::string GetString(std::string_view key, std::string_view default_value) const;
    void SetInt(std::string_view key, std::int64_t value);
    void SetString(std::string_view key, std::string_view value);
    void SetString(std::string_view key, std::u16string_view value);

    [[nodiscard]] const std::vector<Member>& Members() const { return members_; }
    [[nodiscard]] bool Empty() const { return members_.empty(); }

private:
    std::vector<Member> members_;
    // Position of each member by its ASCII-lower-cased key, so that a request of many members is
    // read in linear time rather than by a scan per member.
    std::unordered_map<std::string, std::size_t> index_;
};

// Reads one flat object. The input ends at its first NUL byte; whatever follows the closing brace
// is ignored. On failure `error` holds one fixed message and `out` must not be used.
[[nodiscard]] bool ParseFlatObject(std::string_view input, JsonObject& out, std::string& error);

// Reading the program's own responses, which nest (a client needs the task objects inside them).
// Values come back as raw JSON text, unchanged; keys as the raw text between their quotes.
using RawMember = std::pair<std::string_view, std::string_view>;
// The members of the object `json`, in order; false when it is not one well-formed object.
[[nodiscard]] bool RawMembers(std::string_view json, std::vector<RawMember>& members);
// The elements of the array `json`, in order; false when it is not one well-formed array.
[[nodiscard]] bool RawElements(std::string_view json, std::vector<std::string_view>& elements);
// The value of the first member `key` of the object `json`; empty when absent or not an object.
[[nodiscard]] std::string_view RawValueOf(std::string_view json, std::string_view key);

// Appends `text` quoted: \" \\ \b \t \n \f \r, \u00XX for other bytes below 0x20, the rest unchanged.
void AppendJsonString(std::string& out, std::string_view text);
void AppendInt(std::string& out, std::int64_t value);
void AppendUInt(std::string& out, std::uint64_t value);

// Builds compact JSON in one pass: commas are placed from a stack of open containers, keys only
// inside objects. Misplaced calls (a key in an array, an EndObject closing an array) write nothing.
class JsonWriter
{
public:
    JsonWriter& BeginObject();
    JsonWriter& EndObject();
    JsonWriter& BeginArray();
    JsonWriter& EndArray();
    JsonWriter& Key(std::string_view name);

    JsonWriter& String(std::string_view utf8);
    JsonWriter& WideString(std::u16string_view utf16);
    JsonWriter& Int(std::int64_t value);
    JsonWriter& UInt(std::uint64_t value);
    JsonWriter& Bool(bool value);
    // A complete JSON value written by someone else, inserted unchanged.
    JsonWriter& Raw(std::string_view json);

    // A key and its value in one call.
    JsonWriter& String(std::string_view key, std::string_view utf8) { return Key(key).String(utf8); }
    JsonWriter& Int(std::string_view key, std::int64_t value) { return Key(key).Int(value); }
    JsonWriter& UInt(std::string_view key, std::uint64_t value) { return Key(key).UInt(value); }
    JsonWriter& Bool(std::string_view key, bool value) { return Key(key).Bool(value); }

    [[nodiscard]] const std::string& Text() const { return out_; }
    [[nodiscard]] std::string Take() { return std::move(out_); }

private:
    struct Level
    {
        bool is_object = false;
        bool is_first = true;
    };

    void BeforeValue();

    std::string out_;
    std::vector<Level> stack_;
    bool key_pending_ = false;
};

} // namespace api
