/*
 * Implements the local API's JSON in four parts: a strict reader for flat request objects, a
 * skimming scanner for the program's nested responses, the case-insensitive member store, and a
 * one-pass writer. ParseFlatObject cuts the input at its first NUL and hands it to
 * FlatObjectReader, which walks one cursor through the text and stores each member through
 * JsonObject::Set. RawMembers, RawElements and RawValueOf drive RawScanner and return views into
 * the caller's text, so their results live only as long as that buffer. JsonWriter appends to one
 * string and uses a stack of open containers plus a pending-key flag to decide where commas go.
 */
#include "api/protocol/json.h"

#include "common/text.h"

#include <cstdlib>

namespace api
{
namespace
{

// strtoll over a copy that ends where the text ends (the text may hold NUL bytes, which end it too).
std::int64_t LeadingInteger(const std::string& text)
{
    // strtoll skips leading whitespace, takes an optional sign and stops at the first non-digit,
    // so "1.5e2" gives 1 and "abc" gives 0; c_str() ends the text at any embedded NUL.
    return static_cast<std::int64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

// Only the four JSON whitespace characters count; a vertical tab is not skipped and fails parsing
// wherever the reader expects a token.
bool IsJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Encodes one code point as 1 to 4 bytes by its range; for example 0xE9 gives 0xC0|3 = 0xC3 and
// then 0x80|0x29 = 0xA9.
void AppendUtf8(std::string& out, std::uint32_t code_point)
{
    if (code_point < 0x80)
    {
        out.push_back(static_cast<char>(code_point));
    }
    else if (code_point < 0x800)
    {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
    else if (code_point < 0x10000)
    {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
    else
    {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

// Reads the members of one object whose values are scalars; the reader keeps only a view of the
// input, so the input must outlive it.
class FlatObjectReader
{
public:
    explicit FlatObjectReader(std::string_view input) : input_(input) {}

    bool Read(JsonObject& out, std::string& error)
    {
        SkipSpace();
        if (Peek() != '{')
            return Fail(error, "request must be a JSON object");
        ++pos_;
        for (;;)
        {
            SkipSpace();
            // A closing brace here ends the object, which also covers "{}"; nothing after it is
            // ever examined.
            if (Peek() == '}')
                return true;
            if (Peek() != '"')
                return Fail(error, "expected string");
            std::string key;
            if (!ReadString(key, error))
                return false;
            SkipSpace();
            if (Peek() != ':')
                return Fail(error, "expected colon");
            ++pos_;
            JsonValue value;
            if (!ReadValue(value, error))
                return false;
            // Set replaces a duplicate key, so {"a":1,"A":2} leaves a single member spelled "A",
            // holding 2, in the first position.
            out.Set(key, std::move(value));
            SkipSpace();
            if (Peek() == ',')
            {
                ++pos_;
                continue;
            }
            if (Peek() == '}')
                return true;
            return Fail(error, "expected comma or closing brace");
        }
    }

private:
    static bool Fail(std::string& error, const char* text)
    {
        error = text;
        return false;
    }

    [[nodiscard]] bool AtEnd() const { return pos_ >= input_.size(); }
    // '\0' stands for the end of the input, which is also where an embedded NUL would end it.
    [[nodiscard]] char Peek() const { return AtEnd() ? '\0' : input_[pos_]; }

    void SkipSpace()
    {
        while (!AtEnd() && IsJsonSpace(input_[pos_]))
            ++pos_;
    }

    // The order of checks matters: strings first, then the three literals, then the nested-value
    // rejection, and anything else is treated as a number.
    bool ReadValue(JsonValue& value, std::string& error)
    {
        SkipSpace();
        if (AtEnd())
            return Fail(error, "unexpected end");
        const char c = input_[pos_];
        if (c == '"')
        {
            value.kind = JsonValue::Kind::kString;
            return ReadString(value.text, error);
        }
        const std::string_view rest = input_.substr(pos_);
        // The match is by prefix, so "trueX" is read as true with the cursor after four bytes;
        // Read then meets 'X' and fails with "expected comma or closing brace".
        if (rest.starts_with("true") || rest.starts_with("false"))
        {
            value.kind = JsonValue::Kind::kBoolean;
            value.boolean = rest.starts_with("true");
            pos_ += value.boolean ? 4 : 5;
            return true;
        }
        if (rest.starts_with("null"))
        {
            value.kind = JsonValue::Kind::kNull;
            pos_ += 4;
            return true;
        }
        if (c == '[' || c == '{')
            return Fail(error, "nested values are not supported");

        // Any run of digits, signs, dots and exponent letters counts as a number, and nothing
        // checks its shape.
        const std::size_t start = pos_;
        if (c == '+' || c == '-')
            ++pos_;
        while (!AtEnd())
        {
            const char d = input_[pos_];
            if ((d >= '0' && d <= '9') || d == '+' || d == '-' || d == '.' || d == 'E' || d == 'e')
                ++pos_;
            else
                break;
        }
        if (pos_ == start)
            return Fail(error, "bad value");
        value.kind = JsonValue::Kind::kInteger;
        // The text is kept exactly as written and the integer is its leading part, so "1.5e2"
        // stores text "1.5e2" and integer 1.
        value.text.assign(input_.substr(start, pos_ - start));
        value.integer = LeadingInteger(value.text);
        return true;
    }

    // Four hex digits at pos_ → the unit, advancing; -1 (nothing consumed) when they are not there.
    long ReadHex4()
    {
        // Fewer than four bytes left means the escape is cut short; pos_ advances only once all
        // four bytes are hex digits, so a failure consumes nothing.
        if (input_.size() - pos_ < 4)
            return -1;
        long unit = 0;
        for (std::size_t i = 0; i < 4; ++i)
        {
            const int digit = common::HexDigitValue(input_[pos_ + i]);
            if (digit < 0)
                return -1;
            unit = unit * 16 + digit;
        }
        pos_ += 4;
        return unit;
    }

    // The caller has already seen the opening quote. Bytes of 0x80 and above are copied unchecked,
    // and escapes are decoded into UTF-8.
    bool ReadString(std::string& out, std::string& error)
    {
        ++pos_; // the opening quote
        out.clear();
        for (;;)
        {
            if (AtEnd())
                return Fail(error, "unterminated string");
            const char c = input_[pos_++];
            if (c == '"')
                return true;
            // A raw control byte, such as a literal newline inside a string, is rejected; it has
            // to arrive escaped.
            if (static_cast<unsigned char>(c) < 0x20)
                return Fail(error, "control character in string");
            if (c != '\\')
            {
                out.push_back(c);
                continue;
            }
            if (AtEnd())
                return Fail(error, "bad escape");
            const char e = input_[pos_++];
            switch (e)
            {
            case '"':
            case '\\':
            case '/':
                out.push_back(e);
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u':
                if (!ReadUnicodeEscape(out))
                    return Fail(error, "bad unicode escape");
                break;
            default:
                return Fail(error, "bad escape");
            }
        }
    }

    // pos_ is just after "\u".
    bool ReadUnicodeEscape(std::string& out)
    {
        const long unit = ReadHex4();
        if (unit < 0)
            return false;
        std::uint32_t code_point = static_cast<std::uint32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF && input_.size() - pos_ >= 6 && input_[pos_] == '\\' &&
            input_[pos_ + 1] == 'u')
        {
            const std::size_t mark = pos_;
            pos_ += 2;
            const long low = ReadHex4();
            if (low >= 0xDC00 && low <= 0xDFFF)
                code_point = 0x10000 + static_cast<std::uint32_t>(unit - 0xD800) * 0x400 +
                             static_cast<std::uint32_t>(low - 0xDC00);
            else
                pos_ = mark; // a lone high surrogate; the next escape is read on its own
        }
        AppendUtf8(out, code_point);
        return true;
    }

    std::string_view input_;
    std::size_t pos_ = 0;
};

// Skims nested JSON without decoding it, for the raw readers below.
class RawScanner
{
public:
    // Returns views into text_ and never copies, so every result points into the caller's buffer.
    explicit RawScanner(std::string_view text) : text_(text) {}

    void SkipSpace()
    {
        while (pos_ < text_.size() && IsJsonSpace(text_[pos_]))
            ++pos_;
    }
    [[nodiscard]] bool AtEnd() const { return pos_ >= text_.size(); }
    [[nodiscard]] char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
    // Skips whitespace before comparing, so callers never need to skip it themselves; on a
    // mismatch the cursor stays on the unexpected byte.
    bool Take(char c)
    {
        SkipSpace();
        if (Peek() != c)
            return false;
        ++pos_;
        return true;
    }

    // The raw text of one string (quotes included) at pos_; empty when there is none.
    std::string_view String()
    {
        SkipSpace();
        const std::size_t start = pos_;
        if (Peek() != '"')
            return {};
        for (++pos_; pos_ < text_.size(); ++pos_)
        {
            // A backslash skips the byte after it, so an escaped quote does not end the string.
            if (text_[pos_] == '\\')
                ++pos_;
            else if (text_[pos_] == '"')
                return text_.substr(start, ++pos_ - start);
        }
        // An unterminated string moves the cursor to the end, so later Take calls fail and the
        // caller gives up.
        pos_ = text_.size();
        return {};
    }

    // The raw text of one value of any kind; empty when malformed. Depth is bounded so that hostile
    // nesting cannot exhaust the stack.
    std::string_view Value(int depth = 0)
    {
        SkipSpace();
        const std::size_t start = pos_;
        const char c = Peek();
        if (c == '"')
            return String();
        if (c == '{' || c == '[')
        {
            // The depth grows by one for each level of nesting, so about 65 nested containers are
            // accepted before the value counts as malformed.
            if (depth > 64)
                return {};
            const char close = c == '{' ? '}' : ']';
            ++pos_;
            if (Take(close))
                return text_.substr(start, pos_ - start);
            for (;;)
            {
                // In an object, each member needs a string key and a colon before its value; in an
                // array, only values are read.
                if (c == '{' && (String().empty() || !Take(':')))
                    return {};
                if (Value(depth + 1).empty())
                    return {};
                if (Take(close))
                    return text_.substr(start, pos_ - start);
                if (!Take(','))
                    return {};
            }
        }
        // A scalar is taken as the bytes up to the next structural character, quote or space,
        // without checking them; in "[12,true]" the 12 stops at the comma. An empty run, as in
        // "[,]", makes the value malformed.
        while (!AtEnd() && std::string_view("{}[],: \t\r\n\"").find(text_[pos_]) == std::string_view::npos)
            ++pos_;
        return text_.substr(start, pos_ - start);
    }

    [[nodiscard]] bool OnlySpaceLeft()
    {
        SkipSpace();
        return AtEnd();
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

} // namespace

// Unlike ParseFlatObject, nothing but whitespace may follow the closing brace. On failure,
// `members` may still hold the members read so far.
bool RawMembers(std::string_view json, std::vector<RawMember>& members)
{
    members.clear();
    RawScanner scanner(json);
    if (!scanner.Take('{'))
        return false;
    if (scanner.Take('}'))
        return scanner.OnlySpaceLeft();
    for (;;)
    {
        const std::string_view key = scanner.String();
        if (key.empty() || !scanner.Take(':'))
            return false;
        const std::string_view value = scanner.Value();
        if (value.empty())
            return false;
        // The quotes are stripped, but escapes inside the key stay raw.
        members.emplace_back(key.substr(1, key.size() - 2), value);
        if (scanner.Take('}'))
            return scanner.OnlySpaceLeft();
        if (!scanner.Take(','))
            return false;
    }
}

// Works like RawMembers, but over an array: values only, separated by commas.
bool RawElements(std::string_view json, std::vector<std::string_view>& elements)
{
    elements.clear();
    RawScanner scanner(json);
    if (!scanner.Take('['))
        return false;
    if (scanner.Take(']'))
        return scanner.OnlySpaceLeft();
    for (;;)
    {
        const std::string_view value = scanner.Value();
        if (value.empty())
            return false;
        elements.push_back(value);
        if (scanner.Take(']'))
            return scanner.OnlySpaceLeft();
        if (!scanner.Take(','))
            return false;
    }
}

// Parses the whole object on each call. Keys are compared exactly and raw, case-sensitively,
// unlike JsonObject::Find.
std::string_view RawValueOf(std::string_view json, std::string_view key)
{
    std::vector<RawMember> members;
    if (!RawMembers(json, members))
        return {};
    for (const auto& [name, value] : members)
    {
        if (name == key)
            return value;
    }
    return {};
}

const JsonValue* JsonObject::Find(std::string_view key) const
{
    // Lower-casing the key lets "CMD" find "cmd". The returned pointer points into members_, so a
    // later Set that appends may move it.
    const auto found = index_.find(common::AsciiLower(key));
    return found == index_.end() ? nullptr : &members_[found->second].second;
}

void JsonObject::Set(std::string_view key, JsonValue value)
{
    // A new key is indexed at members_.size() before the append, so the first key gets index 0 and
    // the second index 1.
    const auto [found, inserted] = index_.try_emplace(common::AsciiLower(key), members_.size());
    if (!inserted)
    {
        Member& member = members_[found->second];
        // An existing member keeps its position, but takes the new spelling of the key and the new
        // value.
        member.first.assign(key);
        member.second = std::move(value);
        return;
    }
    members_.emplace_back(std::string(key), std::move(value));
}

std::int64_t JsonObject::GetInt(std::string_view key, std::int64_t default_value) const
{
    const JsonValue* value = Find(key);
    if (value == nullptr)
        return default_value;
    switch (value->kind)
    {
    case JsonValue::Kind::kInteger:
        return value->integer;
    case JsonValue::Kind::kString:
        // A non-empty string that does not start with a number gives 0, not the default; "42abc"
        // gives 42.
        return value->text.empty() ? default_value : LeadingInteger(value->text);
    case JsonValue::Kind::kBoolean:
        return value->boolean ? 1 : 0;
    case JsonValue::Kind::kNull:
        break;
    }
    return default_value;
}

std::string JsonObject::GetString(std::string_view key, std::string_view default_value) const
{
    const JsonValue* value = Find(key);
    if (value == nullptr)
        return std::string(default_value);
    switch (value->kind)
    {
    case JsonValue::Kind::kString:
    case JsonValue::Kind::kInteger:
        // An integer gives back its text as it appeared in the request, so "1.5e2" stays "1.5e2"
        // rather than becoming "1".
        return value->text;
    case JsonValue::Kind::kBoolean:
        return value->boolean ? "true" : "false";
    case JsonValue::Kind::kNull:
        break;
    }
    // Null gives an empty string, not the default.
    return {};
}

void JsonObject::SetInt(std::string_view key, std::int64_t value)
{
    JsonValue v;
    v.kind = JsonValue::Kind::kInteger;
    v.integer = value;
    // Filling text keeps GetString consistent with GetInt for values set here: SetInt(k, -7) makes
    // GetString return "-7".
    AppendInt(v.text, value);
    Set(key, std::move(v));
}

void JsonObject::SetString(std::string_view key, std::string_view value)
{
    JsonValue v;
    v.kind = JsonValue::Kind::kString;
    v.text.assign(value);
    Set(key, std::move(v));
}

void JsonObject::SetString(std::string_view key, std::u16string_view value)
{
    // The converted temporary lives until the end of the full statement, which lasts through the
    // call; SetString copies it with assign.
    SetString(key, std::string_view(common::Utf16ToUtf8(value)));
}

bool ParseFlatObject(std::string_view input, JsonObject& out, std::string& error)
{
    // `out` and `error` are cleared first, so a failure leaves a partly filled object and one
    // message.
    out.Clear();
    error.clear();
    if (const std::size_t nul = input.find('\0'); nul != std::string_view::npos)
        input = input.substr(0, nul);
    return FlatObjectReader(input).Read(out, error);
}

void AppendJsonString(std::string& out, std::string_view text)
{
    // Works byte by byte: multi-byte UTF-8 sequences and 0x7F pass through unchanged.
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('"');
    for (const char c : text)
    {
        switch (c)
        {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
            {
                out += "\\u00";
                out.push_back(kHex[(static_cast<unsigned char>(c) >> 4) & 0xF]);
                out.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
            }
            else
            {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}

void AppendInt(std::string& out, std::int64_t value)
{
    out += std::to_string(value);
}

void AppendUInt(std::string& out, std::uint64_t value)
{
    out += std::to_string(value);
}

void JsonWriter::BeforeValue()
{
    // A value right after Key gets no comma, because Key has already placed it; at the top level
    // nothing is ever added.
    if (key_pending_)
    {
        key_pending_ = false;
        return;
    }
    if (!stack_.empty())
    {
        if (!stack_.back().is_first)
            out_.push_back(',');
        stack_.back().is_first = false;
    }
}

JsonWriter& JsonWriter::BeginObject()
{
    BeforeValue();
    out_.push_back('{');
    // The new level is an object that has no members yet.
    stack_.push_back({true, true});
    return *this;
}

JsonWriter& JsonWriter::EndObject()
{
    // An object is closed only when the innermost open container is an object; otherwise nothing
    // is written.
    if (!stack_.empty() && stack_.back().is_object)
    {
        stack_.pop_back();
        out_.push_back('}');
    }
    return *this;
}

JsonWriter& JsonWriter::BeginArray()
{
    BeforeValue();
    out_.push_back('[');
    stack_.push_back({false, true});
    return *this;
}

JsonWriter& JsonWriter::EndArray()
{
    if (!stack_.empty() && !stack_.back().is_object)
    {
        stack_.pop_back();
        out_.push_back(']');
    }
    return *this;
}

JsonWriter& JsonWriter::Key(std::string_view name)
{
    // Outside an object, the key is dropped and key_pending_ stays unset, so a following value is
    // written with its usual comma handling.
    if (stack_.empty() || !stack_.back().is_object)
        return *this;
    if (!stack_.back().is_first)
        out_.push_back(',');
    stack_.back().is_first = false;
    AppendJsonString(out_, name);
    out_.push_back(':');
    key_pending_ = true;
    return *this;
}

JsonWriter& JsonWriter::String(std::string_view utf8)
{
    BeforeValue();
    AppendJsonString(out_, utf8);
    return *this;
}

JsonWriter& JsonWriter::WideString(std::u16string_view utf16)
{
    // Converts to UTF-8 first, then quotes and escapes the result like any other string.
    return String(common::Utf16ToUtf8(utf16));
}

JsonWriter& JsonWriter::Int(std::int64_t value)
{
    BeforeValue();
    AppendInt(out_, value);
    return *this;
}

JsonWriter& JsonWriter::UInt(std::uint64_t value)
{
    BeforeValue();
    AppendUInt(out_, value);
    return *this;
}

JsonWriter& JsonWriter::Bool(bool value)
{
    BeforeValue();
    out_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json)
{
    // The text is inserted without any check, so it must already be one complete JSON value for
    // the output to stay well-formed.
    BeforeValue();
    out_ += json;
    return *this;
}

} // namespace api
