// The page's messages to the host and the host's replies.
//
// Short plain strings carry window commands and colour hints; everything that needs an answer is a
// flat JSON object sent as a string, answered by a JSON message that echoes its "id". Incoming text
// is never parsed as a whole: the lenient readers below search it for one member at a time, so
// malformed JSON simply yields empty fields. Replies are built by concatenation with JsonEscape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host
{

// The first "name":"…" in `text`, escapes decoded; empty when there is none.
[[nodiscard]] std::string JsonStringField(std::string_view text, std::string_view name);
// The first "name": followed (after blanks and tabs) by true or false; else `fallback`.
[[nodiscard]] bool JsonBoolField(std::string_view text, std::string_view name, bool fallback);
// The first "name": followed by an optional minus and decimal digits; else `fallback`.
[[nodiscard]] std::int64_t JsonIntField(std::string_view text, std::string_view name, std::int64_t fallback);
// Tab, LF, CR, `"` and `\` escaped; other control characters become a blank; the rest is copied.
[[nodiscard]] std::string JsonEscape(std::string_view text);

enum class WindowCommand
{
    kDrag,
    kMinimize,
    kMaximize,
    kClose,
    kCloseReady,
    kCloseCancel,
};

// JSON requests, in the order the dispatcher tries them.
enum class RequestType
{
    kRun,
    kCancel,
    kPick,
    kOpenPath,
    kOpenUrl,
    kMapFolder,
    kClipboard,
    kWinpref,
    kRelaunchAdmin,
};
[[nodiscard]] const char* RequestTypeName(RequestType type);

// What a page message can ask of the host. The window implements it; tests record the calls.
class PageMessageTarget
{
public:
    virtual ~PageMessageTarget() = default;
    virtual void OnTheme(std::string_view message) = 0;
    virtual void OnBorder(std::string_view message) = 0;
    virtual void OnFirstFrame() = 0;
    virtual void OnWindowCommand(WindowCommand command) = 0;
    virtual void OnRequest(RequestType type, const std::string& message) = 0;
    // A JSON message of no known type (or no JSON at all).
    virtual void OnUnknown(const std::string& message) = 0;
};

// Recognises one string message, in this order: "__theme:" and "__border:" prefixes,
// "__firstFrame", the window commands, then the request types by their "type" member.
void DispatchPageMessage(const std::string& message, PageMessageTarget& target);

// The background a "__theme:" message selects: light only for exactly "__theme:light".
[[nodiscard]] std::uint32_t ThemeBackground(std::string_view message);

// What a "__border:" message asks: the theme's colour again ("reset") or a fixed colour 0xRRGGBB.
struct BorderRequest
{
    bool reset = false;
    std::uint32_t color = 0;
};
// Nothing for an argument other than "reset" or exactly six hexadecimal digits.
[[nodiscard]] std::optional<BorderRequest> ParseBorder(std::string_view message);

// The reply to a request the host cannot serve yet: the request's reply shape with ok false (a
// cancelled pick, a result with code -1).
[[nodiscard]] std::string UnsupportedReply(RequestType type, std::string_view id);

} // namespace host
