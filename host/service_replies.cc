/*
 * Builds the page's replies and events as JSON strings by concatenation, with every string member
 * passed through Quoted and every boolean written as a literal. The pick, action, clipboard and
 * drop builders only format what they are given. HandleWinPref and HandleMapFolder also read their
 * request with the lenient field readers, so a missing id answers as "id":"". HandleWinPref may
 * change the caller's flags and store, while HandleMapFolder asks the media server for a mapping
 * and derives the reply's host and base URL from the prefix.
 */
#include "host/service_replies.h"

#include "host/page_messages.h"

namespace host
{
namespace
{

std::string Quoted(std::string_view text)
{
    return "\"" + JsonEscape(text) + "\"";
}

const char* Bool(bool value)
{
    return value ? "true" : "false";
}

// Example: {"a","b"} gives ["a","b"], and an empty vector gives [].
std::string PathArray(const std::vector<std::string>& paths)
{
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i)
        out += (i == 0 ? "" : ",") + Quoted(paths[i]);
    return out + "]";
}

// The authority of a URL prefix ("127.0.0.1:4711" of "http://127.0.0.1:4711/…").
std::string_view HostOf(std::string_view prefix)
{
    const std::size_t start = prefix.find("://");
    if (start == std::string_view::npos)
        return {};
    const std::string_view rest = prefix.substr(start + 3);
    return rest.substr(0, rest.find('/'));
}

} // namespace

std::string PickReply(std::string_view id, bool cancel, const std::vector<std::string>& paths)
{
    // "path" repeats the first path, or is "" when there is none: a cancelled pick with no paths
    // answers "path":"","paths":[].
    return "{\"type\":\"pick\",\"id\":" + Quoted(id) + ",\"cancel\":" + Bool(cancel) +
           ",\"path\":" + Quoted(paths.empty() ? std::string_view() : std::string_view(paths.front())) +
           ",\"paths\":" + PathArray(paths) + "}";
}

std::string ActionReply(std::string_view id, bool ok)
{
    return "{\"type\":\"action\",\"id\":" + Quoted(id) + ",\"ok\":" + Bool(ok) + "}";
}

std::string ClipboardReply(std::string_view id, bool ok, std::string_view text)
{
    return "{\"type\":\"clipboard\",\"id\":" + Quoted(id) + ",\"ok\":" + Bool(ok) + ",\"text\":" + Quoted(text) + "}";
}

std::string DropEvent(const std::vector<std::string>& paths)
{
    return "{\"type\":\"drop\",\"paths\":" + PathArray(paths) + "}";
}

std::string HandleWinPref(const std::string& message, SaveFlags& flags, const SettingsStore& store)
{
    // Any other op, or none, leaves the flags and the store untouched and only reports them.
    if (JsonStringField(message, "op") == "set")
    {
        flags.save_size = JsonBoolField(message, "saveSize", flags.save_size);
        flags.save_pos = JsonBoolField(message, "savePos", flags.save_pos);
        // Stores both flags on every "set", even when neither value changed.
        store.WriteSaveFlags(flags);
    }
    return "{\"type\":\"action\",\"id\":" + Quoted(JsonStringField(message, "id")) +
           ",\"ok\":true,\"saveSize\":" + Bool(flags.save_size) + ",\"savePos\":" + Bool(flags.save_pos) + "}";
}

std::string HandleMapFolder(const std::string& message, services::MediaServer& server, std::string_view base_prefix)
{
    const std::string id = Quoted(JsonStringField(message, "id"));
    const services::MapResult mapped =
        server.MapFolder(JsonStringField(message, "path"),
                         base_prefix.empty() ? services::MediaChannel::kNotReady : services::MediaChannel::kReady);
    if (!mapped.ok)
        return "{\"type\":\"result\",\"id\":" + id + ",\"ok\":false,\"message\":" + Quoted(mapped.message) + "}";
    return "{\"type\":\"result\",\"id\":" + id + ",\"ok\":true,\"host\":" + Quoted(HostOf(base_prefix)) +
           ",\"baseUrl\":" + Quoted(std::string(base_prefix) + mapped.id + "/") + "}";
}

} // namespace host
