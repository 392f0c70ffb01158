/*
 * Reads and builds the small messages exchanged with the page without a JSON parser. The field
 * readers search the raw text for "name": and read the value after the first match anywhere in the
 * message. DispatchPageMessage routes fixed prefixed strings and window-command words first, then
 * JSON requests by their "type" field. ParseBorder and ThemeBackground decode the prefixed
 * strings, and UnsupportedReply builds the refusal answer for a request.
 */
#include "host/page_messages.h"

#include "common/text.h"
#include "host/config.h"

#include <array>
#include <utility>

namespace host
{
namespace
{

// "name": as the readers search for it. Appended piece by piece: GCC 12's -Wrestrict misfires on
// a literal + string concatenation in optimised builds.
std::string MemberKey(std::string_view name, std::string_view tail)
{
    std::string key;
    key.reserve(name.size() + tail.size() + 1);
    key.push_back('"');
    key.append(name);
    key.append(tail);
    return key;
}

// Where the value of "name": begins, or npos.
std::size_t ValueStart(std::string_view text, std::string_view name)
{
    // The key has no blank between the closing quote and the colon, so a field written as "name" :
    // is not found and the caller's fallback applies.
    const std::string key = MemberKey(name, "\":");
    const std::size_t at = text.find(key);
    return at == std::string_view::npos ? at : at + key.size();
}

// Skips only spaces and tabs; a newline before the value makes the field read as its fallback.
std::size_t SkipBlanks(std::string_view text, std::size_t at)
{
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    return at;
}

// Shared by RequestTypeName and the "type" lookup in DispatchPageMessage, so a request name is
// spelled in one place.
constexpr std::array<std::pair<RequestType, const char*>, 9> kRequestNames = {{
    {RequestType::kRun, "run"},
    {RequestType::kCancel, "cancel"},
    {RequestType::kPick, "pick"},
    {RequestType::kOpenPath, "openPath"},
    {RequestType::kOpenUrl, "openUrl"},
    {RequestType::kMapFolder, "mapFolder"},
    {RequestType::kClipboard, "clipboard"},
    {RequestType::kWinpref, "winpref"},
    {RequestType::kRelaunchAdmin, "relaunchAdmin"},
}};

} // namespace

// The value must begin right after "name":" with no blanks. It runs to the first unescaped quote
// or to the end of the text, so {"type":"run"} gives "run". A missing field gives an empty string,
// the same as an empty value.
std::string JsonStringField(std::string_view text, std::string_view name)
{
    const std::string key = MemberKey(name, "\":\"");
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos)
        return {};
    std::string out;
    // A \u escape may name half of a surrogate pair; pairs are joined before conversion.
    std::u16string pending;
    auto flush = [&]
    {
        if (!pending.empty())
        {
            out += common::Utf16ToUtf8(pending);
            pending.clear();
        }
    };
    for (std::size_t i = at + key.size(); i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '"')
            break;
        if (c != '\\')
        {
            flush();
            out.push_back(c);
            continue;
        }
        // A backslash at the very end of the text is kept as a literal character.
        if (i + 1 >= text.size())
        {
            flush();
            out.push_back('\\');
            break;
        }
        const char e = text[++i];
        if (e == 'u')
        {
            unsigned value = 0;
            std::size_t taken = 0;
            while (taken < 4 && i + 1 + taken < text.size())
            {
                const int digit = common::HexDigitValue(text[i + 1 + taken]);
                if (digit < 0)
                    break;
                value = value * 16 + static_cast<unsigned>(digit);
                ++taken;
            }
            // Reading goes on after four characters whatever they were.
            i += std::min<std::size_t>(4, text.size() - i - 1);
            pending.push_back(static_cast<char16_t>(value));
            continue;
        }
        flush();
        switch (e)
        {
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        // Any other escaped character is kept as itself, so \" gives a quote and \/ gives a slash.
        default:
            out.push_back(e);
            break;
        }
    }
    flush();
    return out;
}

// Only a literal true or false after optional blanks counts. Anything else, such as 1 or a quoted
// "true", returns the fallback.
bool JsonBoolField(std::string_view text, std::string_view name, bool fallback)
{
    std::size_t at = ValueStart(text, name);
    if (at == std::string_view::npos)
        return fallback;
    at = SkipBlanks(text, at);
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("true"))
        return true;
    if (rest.starts_with("false"))
        return false;
    return fallback;
}

// Reads digits up to the first non-digit, so 12.7 gives 12 and 1e3 gives 1. A lone minus sign or a
// missing value gives the fallback.
std::int64_t JsonIntField(std::string_view text, std::string_view name, std::int64_t fallback)
{
    std::size_t at = ValueStart(text, name);
    if (at == std::string_view::npos)
        return fallback;
    at = SkipBlanks(text, at);
    bool negative = false;
    if (at < text.size() && text[at] == '-')
    {
        negative = true;
        ++at;
    }
    // Unsigned arithmetic: a value too long for 64 bits wraps instead of overflowing.
    std::uint64_t value = 0;
    bool any = false;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
    {
        value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
        any = true;
        ++at;
    }
    if (!any)
        return fallback;
    // The sign is applied in unsigned arithmetic. For "-5", value is 5, 0 − 5 wraps to 2^64 − 5,
    // and the cast gives −5.
    return static_cast<std::int64_t>(negative ? 0 - value : value);
}

// Escapes quote, backslash, tab, newline and carriage return. Other control characters below 0x20
// become a space, and bytes of 0x80 and above pass unchanged, so UTF-8 text stays whole.
std::string JsonEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
    {
        switch (c)
        {
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
            break;
        }
    }
    return out;
}

// Returns an empty string for a type that is not in kRequestNames.
const char* RequestTypeName(RequestType type)
{
    for (const auto& [t, name] : kRequestNames)
    {
        if (t == type)
            return name;
    }
    return "";
}

// The order matters: prefixes first, then exact command words, then the JSON "type" field. The
// matches are exact, so "drag " with a trailing space is no command. A JSON message with an
// unlisted type goes to OnUnknown.
void DispatchPageMessage(const std::string& message, PageMessageTarget& target)
{
    const std::string_view m = message;
    if (m.starts_with("__theme:"))
        return target.OnTheme(m);
    if (m.starts_with("__border:"))
        return target.OnBorder(m);
    if (m == "__firstFrame")
        return target.OnFirstFrame();
    static constexpr std::pair<const char*, WindowCommand> kCommands[] = {
        {"drag", WindowCommand::kDrag},
        {"min", WindowCommand::kMinimize},
        {"max", WindowCommand::kMaximize},
        {"close", WindowCommand::kClose},
        {"close-ready", WindowCommand::kCloseReady},
        {"close-cancel", WindowCommand::kCloseCancel},
    };
    for (const auto& [text, command] : kCommands)
    {
        if (m == text)
            return target.OnWindowCommand(command);
    }
    const std::string type = JsonStringField(m, "type");
    for (const auto& [request, name] : kRequestNames)
    {
        if (type == name)
            return target.OnRequest(request, message);
    }
    target.OnUnknown(message);
}

// Only the exact string "__theme:light" selects the light background; any other theme string gives
// the dark one.
std::uint32_t ThemeBackground(std::string_view message)
{
    return message == "__theme:light" ? kLightBackground : kDarkBackground;
}

// "__border:reset" asks for a reset. Otherwise exactly six hex digits of either case are needed,
// e.g. "__border:1a2B3c" gives 0x1A2B3C. Any other length or character gives nullopt.
std::optional<BorderRequest> ParseBorder(std::string_view message)
{
    constexpr std::string_view kPrefix = "__border:";
    if (!message.starts_with(kPrefix))
        return std::nullopt;
    const std::string_view arg = message.substr(kPrefix.size());
    if (arg == "reset")
        return BorderRequest{true, 0};
    if (arg.size() != 6)
        return std::nullopt;
    std::uint32_t color = 0;
    for (const char c : arg)
    {
        const int digit = common::HexDigitValue(c);
        if (digit < 0)
            return std::nullopt;
        color = color * 16 + static_cast<std::uint32_t>(digit);
    }
    return BorderRequest{false, color};
}

std::string UnsupportedReply(RequestType type, std::string_view id)
{
    // MemberKey with a closing-quote tail wraps the escaped id in quotes, so the id ab becomes
    // "ab".
    const std::string quoted_id = MemberKey(JsonEscape(id), "\"");
    switch (type)
    {
    case RequestType::kPick:
        return "{\"type\":\"pick\",\"id\":" + quoted_id + ",\"cancel\":true,\"path\":\"\",\"paths\":[]}";
    case RequestType::kClipboard:
        return "{\"type\":\"clipboard\",\"id\":" + quoted_id + ",\"ok\":false,\"text\":\"\"}";
    case RequestType::kOpenPath:
    case RequestType::kOpenUrl:
    case RequestType::kRelaunchAdmin:
    case RequestType::kWinpref:
        return "{\"type\":\"action\",\"id\":" + quoted_id + ",\"ok\":false}";
    case RequestType::kRun:
    case RequestType::kCancel:
    case RequestType::kMapFolder:
        break;
    }
    // run, cancel and mapFolder fall through to a result message with code −1 and empty output.
    return "{\"type\":\"result\",\"id\":" + quoted_id + ",\"code\":-1,\"out\":\"\"}";
}

} // namespace host
