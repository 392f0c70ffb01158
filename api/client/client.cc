#include "api/client/client.h"

#include "api/client/wait.h"
#include "api/protocol/envelope.h"
#include "common/i18n.h"
#include "common/text.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/local_socket.h"
#include "platform/paths.h"
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

namespace api
{
namespace
{

constexpr std::uint32_t kRetryPauseMs = 50;
constexpr std::uint32_t kBusySliceMs = 100;
constexpr std::string_view kArgumentsMessage = "unknown or incomplete API option";
constexpr std::string_view kTimeoutMessage = "timeout must be 500..600000 ms";
constexpr std::string_view kAbsentMessage = "app is not running or API server is unavailable";
constexpr std::string_view kNoEngineMessage = "no engine is running";

std::string& SocketOverride()
{
    static std::string path;
    return path;
}

bool Is(std::string_view arg, std::string_view name)
{
    return common::EqualsIgnoreAsciiCase(arg, name);
}

// A whole base-10 number as strtoll reads it: leading white space and a sign allowed, at least one
// digit, nothing after the digits.
bool ParseWholeInt64(const std::string& text, std::int64_t& value)
{
    if (text.empty())
        return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    const long long parsed = std::strtoll(begin, &end, 10);
    if (end == begin || *end != '\0')
        return false;
    const std::string_view consumed(begin, static_cast<std::size_t>(end - begin));
    if (consumed.find_first_of("0123456789") == std::string_view::npos)
        return false;
    value = parsed;
    return true;
}

std::string ErrorResponse(std::string_view code, std::string_view message)
{
    ApiResponse response;
    response.ok = false;
    response.code = std::string(code);
    response.message = std::string(message);
    return BuildResponseJson(ApiNameFor(kAppName), "", "cli", response, static_cast<std::uint64_t>(::getpid()));
}

void SleepMs(std::uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

namespace
{

// What the second scan of a command line collects before the decisions are taken.
struct ScanState
{
    explicit ScanState(ApiCommandLine& target) : parsed(target) {}

    ApiCommandLine& parsed;
    bool help = false;
    bool pipe_name = false;
    bool bad_option = false;
    std::string timeout_text;
    std::vector<std::string> urls;    // --url values, in order
    std::vector<std::string> inputs;  // --input values, in order
    std::vector<bool> link_is_input;  // the order of --url and --input among each other
    std::vector<std::string> headers; // --header values, in order
    std::string cookie_file;          // --load-cookies
    bool request_options = false;     // an option that only add takes was given
};

void SetIntArgument(ScanState& state, std::string_view key, const std::string& value)
{
    std::int64_t number = 0;
    if (!ParseWholeInt64(value, number))
        state.bad_option = true;
    else
        state.parsed.arguments.SetInt(key, number);
}

// One option of the command line. A flag matches its whole name; an option with a value matches
// "--name=value" (the value may be empty) or "--name" followed by another argument, its value.
struct OptionRule
{
    std::string_view name;
    bool takes_value;
    void (*apply)(ScanState& state, const std::string& value);
};

// Tried in this order; the first that matches applies.
const OptionRule kOptionRules[] = {
    {"--json", false, [](ScanState&, const std::string&) {}}, // output is always JSON
    {"--no-launch", false, [](ScanState& s, const std::string&) { s.parsed.launch = Launch::kForbidden; }},
    {"--help", false, [](ScanState& s, const std::string&) { s.help = true; }},
    {"-h", false, [](ScanState& s, const std::string&) { s.help = true; }},
    {"--pipe-name", false, [](ScanState& s, const std::string&) { s.pipe_name = true; }},
    {"--wait", false, [](ScanState& s, const std::string&) { s.parsed.wait = true; }},
    {"--again", false,
     [](ScanState& s, const std::string&) {
         s.parsed.arguments.Set("again", JsonValue{JsonValue::Kind::kBoolean, {}, 0, true});
     }},
    {"--timeout", true, [](ScanState& s, const std::string& v) { s.timeout_text = v; }},
    {"--request-id", true, [](ScanState& s, const std::string& v) { s.parsed.request_id = v; }},
    {"--socket", true,
     [](ScanState& s, const std::string& v)
     {
         if (v.empty())
             s.bad_option = true;
         s.parsed.socket_path = v;
     }},
    {"--url", true,
     [](ScanState& s, const std::string& v)
     {
         // The first link keeps the member's place among the others; a second one makes it a list.
         if (s.urls.empty())
             s.parsed.arguments.SetString("url", std::string_view(v));
         s.urls.push_back(v);
         s.link_is_input.push_back(false);
     }},
    {"--input", true,
     [](ScanState& s, const std::string& v)
     {
         s.inputs.push_back(v);
         s.link_is_input.push_back(true);
     }},
    {"--checksum", true, [](ScanState& s, const std::string& v) { s.parsed.arguments.SetString("checksum", v); }},
    {"--referer", true,
     [](ScanState& s, const std::string& v)
     {
         s.parsed.arguments.SetString("referer", std::string_view(v));
         s.request_options = true;
     }},
    {"--user-agent", true,
     [](ScanState& s, const std::string& v)
     {
         s.parsed.arguments.SetString("userAgent", std::string_view(v));
         s.request_options = true;
     }},
    {"--header", true,
     [](ScanState& s, const std::string& v)
     {
         s.headers.push_back(v);
         s.request_options = true;
     }},
    {"--load-cookies", true,
     [](ScanState& s, const std::string& v)
     {
         if (v.empty())
             s.bad_option = true;
         s.cookie_file = v;
         s.request_options = true;
     }},
    {"--file-name", true,
     [](ScanState& s, const std::string& v)
     {
         s.parsed.arguments.SetString("fileName", std::string_view(v));
         s.request_options = true;
     }},
    {"--id", true, [](ScanState& s, const std::string& v) { SetIntArgument(s, "id", v); }},
    {"--count", true, [](ScanState& s, const std::string& v) { SetIntArgument(s, "limit", v); }},
    {"--bytes-per-sec", true, [](ScanState& s, const std::string& v) { SetIntArgument(s, "bytesPerSec", v); }},
    {"--speed-limit", true, [](ScanState& s, const std::string& v) { SetIntArgument(s, "speedLimit", v); }},
    {"--max-active", true, [](ScanState& s, const std::string& v) { SetIntArgument(s, "maxActive", v); }},
    {"--download-dir", true,
     [](ScanState& s, const std::string& v) { s.parsed.arguments.SetString("downloadDir", std::string_view(v)); }},
    {"--notify", true,
     [](ScanState& s, const std::string& v)
     {
         if (Is(v, "on") || Is(v, "off"))
             s.parsed.arguments.Set("notify", JsonValue{JsonValue::Kind::kBoolean, {}, 0, Is(v, "on")});
         else
             s.bad_option = true;
     }},
    {"--after", true, [](ScanState& s, const std::string& v) { SetIntArgument(s, "after", v); }},
    {"--wait-ms", true, [](ScanState& s, const std::string& v) { SetIntArgument(s, "timeoutMs", v); }},
};

// Room a "wait" leaves between its own deadline and the exchange's, for the answer to arrive.
constexpr std::int64_t kWaitAnswerMarginMs = 1000;

// A "wait" ends before the exchange gives up on it: without --wait-ms it waits as long as the
// exchange allows; a longer --wait-ms stretches a time-out that was not given.
bool FitWaitIntoTimeout(ScanState& state)
{
    ApiCommandLine& parsed = state.parsed;
    const std::int64_t asked = parsed.arguments.GetInt("timeoutMs", -1);
    const std::int64_t room = static_cast<std::int64_t>(parsed.timeout_ms) - kWaitAnswerMarginMs;
    if (asked < 0)
    {
        parsed.arguments.SetInt("timeoutMs", std::max<std::int64_t>(room, 0));
        return true;
    }
    if (asked <= room)
        return true;
    if (!state.timeout_text.empty() || asked + kWaitAnswerMarginMs > kMaxTimeoutMs)
        return false;
    parsed.timeout_ms = static_cast<std::uint32_t>(asked + kWaitAnswerMarginMs);
    return true;
}

// Applies the rule that matches args[i]; false when none does. Consumes the value argument.
bool ApplyOption(ScanState& state, const std::vector<std::string>& args, std::size_t& i)
{
    const std::string& arg = args[i];
    for (const OptionRule& rule : kOptionRules)
    {
        if (!rule.takes_value)
        {
            if (!Is(arg, rule.name))
                continue;
            rule.apply(state, {});
            return true;
        }
        if (!common::StartsWithIgnoreAsciiCase(arg, rule.name))
            continue;
        if (arg.size() > rule.name.size() && arg[rule.name.size()] == '=')
        {
            rule.apply(state, arg.substr(rule.name.size() + 1));
            return true;
        }
        if (arg.size() == rule.name.size() && i + 1 < args.size())
        {
            rule.apply(state, args[++i]);
            return true;
        }
    }
    return false;
}

// The whole of a file an option names ("-" is standard input), at most one frame.
bool ReadOptionFile(std::string_view option, const std::string& name, std::string& text, std::string& error)
{
    platform::UniqueFd owned;
    int fd = STDIN_FILENO;
    if (name != "-")
    {
        owned.Reset(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
        fd = owned.Get();
    }
    bool read_ok = fd >= 0;
    char buffer[64 * 1024];
    while (read_ok)
    {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            read_ok = n == 0;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxFrameBytes)
        {
            error = std::string(option) + " " + name + " is larger than a request may be (4 MiB)";
            return false;
        }
    }
    if (!read_ok)
    {
        error = "cannot read " + std::string(option) + " " + name + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The links of an --input file ("-" is standard input): one a line, surrounding blanks dropped,
// blank lines and lines starting with "#" skipped.
bool ReadLinkFile(const std::string& name, std::vector<std::string>& links, std::string& error)
{
    std::string text;
    if (!ReadOptionFile("--input", name, text, error))
        return false;
    for (std::size_t start = 0; start < text.size();)
    {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line = common::TrimView(std::string_view(text).substr(start, end - start));
        if (!line.empty() && line.front() != '#')
            links.emplace_back(line);
        start = end + 1;
    }
    return true;
}

// The repeated --header values as one "headers" member (one a line), and the text of the
// --load-cookies file as "cookies". A value holding a line break would smuggle in another header;
// the engine refuses the whole add then, so it is refused here already.
bool ReadRequestOptions(ScanState& state, std::string& error)
{
    std::string joined;
    for (const std::string& header : state.headers)
    {
        if (header.find_first_of("\r\n") != std::string::npos)
        {
            error = "--header holds a line break";
            return false;
        }
        if (!joined.empty())
            joined.push_back('\n');
        joined += header;
    }
    if (!state.headers.empty())
        state.parsed.arguments.SetString("headers", std::string_view(joined));
    if (state.cookie_file.empty())
        return true;
    std::string text;
    if (!ReadOptionFile("--load-cookies", state.cookie_file, text, error))
        return false;
    state.parsed.arguments.SetString("cookies", std::string_view(text));
    return true;
}

// Several links, or any from a file, travel as one "urls" member (one a line) in the place of
// the first link; a single --url stays the "url" member it always was.
bool ResolveLinks(ScanState& state, std::string& error)
{
    if (state.inputs.empty() && state.urls.size() <= 1)
        return true;
    std::vector<std::string> links;
    std::size_t next_url = 0;
    std::size_t next_input = 0;
    for (const bool is_input : state.link_is_input)
    {
        if (!is_input)
            links.push_back(state.urls[next_url++]);
        else if (!ReadLinkFile(state.inputs[next_input++], links, error))
            return false;
    }
    std::string joined;
    for (const std::string& link : links)
    {
        if (!joined.empty())
            joined.push_back('\n');
        joined += link;
    }
    JsonObject arguments;
    bool placed = false;
    for (const auto& [key, value] : state.parsed.arguments.Members())
    {
        if (key == "url")
        {
            arguments.SetString("urls", std::string_view(joined));
            placed = true;
        }
        else
        {
            arguments.Set(key, value);
        }
    }
    if (!placed)
        arguments.SetString("urls", std::string_view(joined));
    state.parsed.arguments = std::move(arguments);
    return true;
}

ApiCommandLine BadArguments(ApiCommandLine parsed, std::string_view message)
{
    parsed.action = ApiCommandLine::Action::kBadArguments;
    parsed.error_message = std::string(message);
    return parsed;
}

} // namespace

ApiCommandLine ParseApiCommandLine(const std::vector<std::string>& args)
{
    ApiCommandLine parsed;
    const std::size_t n = args.size();
    std::size_t api_index = 0; // 0: none (argument 0 is the program)
    std::size_t cmd_index = 0;
    bool help = false;
    bool pipe_name = false;

    for (std::size_t i = 1; i < n; ++i)
    {
        const std::string& arg = args[i];
        if (Is(arg, "--help") || Is(arg, "-h"))
        {
            help = true;
        }
        else if (Is(arg, "--api"))
        {
            api_index = i;
            if (i + 1 < n)
            {
                cmd_index = i + 1;
                parsed.cmd = args[i + 1];
            }
            break;
        }
        else if (common::StartsWithIgnoreAsciiCase(arg, "--api="))
        {
            api_index = i;
            parsed.cmd = arg.substr(6);
            break;
        }
        else if (Is(arg, "--pipe-name"))
        {
            pipe_name = true;
        }
    }
    if (api_index == 0)
    {
        if (help)
            parsed.action = ApiCommandLine::Action::kUsage;
        else if (pipe_name)
            parsed.action = ApiCommandLine::Action::kPipeName;
        return parsed;
    }

    ScanState state(parsed);
    if (cmd_index != 0 && (Is(parsed.cmd, "--help") || Is(parsed.cmd, "-h")))
    {
        state.help = true;
        parsed.cmd.clear();
    }
    // "config get" and "config set": the word after the command is its action.
    std::size_t action_index = 0;
    if (cmd_index != 0 && Is(parsed.cmd, "config") && cmd_index + 1 < n &&
        (Is(args[cmd_index + 1], "get") || Is(args[cmd_index + 1], "set")))
    {
        action_index = cmd_index + 1;
        parsed.arguments.SetString("action", common::AsciiLower(args[action_index]));
    }
    for (std::size_t i = 1; i < n; ++i)
    {
        if (i != api_index && i != cmd_index && i != action_index && !ApplyOption(state, args, i))
            state.bad_option = true;
    }

    if (state.help)
    {
        parsed.action = ApiCommandLine::Action::kUsage;
        return parsed;
    }
    if (state.pipe_name && parsed.cmd.empty())
    {
        parsed.action = ApiCommandLine::Action::kPipeName;
        return parsed;
    }
    if (state.bad_option)
        return BadArguments(std::move(parsed), kArgumentsMessage);
    if (parsed.cmd.empty())
    {
        if (cmd_index != 0)
            return BadArguments(std::move(parsed), kArgumentsMessage);
        parsed.cmd = "status";
    }
    if (Is(parsed.cmd, "help"))
    {
        parsed.action = ApiCommandLine::Action::kUsage;
        return parsed;
    }
    if (!state.timeout_text.empty())
    {
        std::int64_t timeout = 0;
        if (!ParseWholeInt64(state.timeout_text, timeout) || timeout < kMinTimeoutMs || timeout > kMaxTimeoutMs)
            return BadArguments(std::move(parsed), kTimeoutMessage);
        parsed.timeout_ms = static_cast<std::uint32_t>(timeout);
    }
    if (Is(parsed.cmd, "wait") && !FitWaitIntoTimeout(state))
        return BadArguments(std::move(parsed), "--wait-ms must end 1000 ms before --timeout");
    if (parsed.wait && !Is(parsed.cmd, "add") && !Is(parsed.cmd, "resume"))
        return BadArguments(std::move(parsed), "--wait applies to add and resume only");
    if (!state.inputs.empty() && !Is(parsed.cmd, "add"))
        return BadArguments(std::move(parsed), "--input applies to add only");
    if (state.request_options && !Is(parsed.cmd, "add"))
        return BadArguments(std::move(parsed),
                            "--referer, --user-agent, --header, --load-cookies and --file-name apply to add only");
    std::string input_error;
    if (!ReadRequestOptions(state, input_error))
        return BadArguments(std::move(parsed), input_error);
    if (!ResolveLinks(state, input_error))
        return BadArguments(std::move(parsed), input_error);
    parsed.action = ApiCommandLine::Action::kCall;
    return parsed;
}

int RunApiCommandLine(int argc, char** argv)
{
    // A reader of our output that went away must give EPIPE, not end the process.
    platform::IgnoreSigpipe();
    std::vector<std::string> args;
    for (int i = 0; i < argc && argv[i] != nullptr; ++i)
        args.emplace_back(argv[i]);
    ApiCommandLine parsed = ParseApiCommandLine(args);
    SetSocketOverride(parsed.socket_path);
    // The engine behind a socket chosen by hand is not ours to start.
    bool chosen = false;
    (void)ClientSocketPath(kAppName, &chosen);
    if (chosen && parsed.launch == Launch::kAllowed)
        parsed.launch = Launch::kForbidden;
    // Starting an engine only to stop it helps nobody.
    if (Is(parsed.cmd, "quit"))
        parsed.launch = Launch::kNever;
    switch (parsed.action)
    {
    case ApiCommandLine::Action::kNone:
        return -1;
    case ApiCommandLine::Action::kUsage:
        PrintClientUsage();
        return 0;
    case ApiCommandLine::Action::kPipeName:
        return PrintPipeName(kAppName);
    case ApiCommandLine::Action::kBadArguments:
        return ReportArgumentError("bad_arguments", parsed.error_message);
    case ApiCommandLine::Action::kCall:
        break;
    }
    if (parsed.wait)
        return CallApiAndWait(kAppName, parsed.request_id, parsed.cmd, parsed.arguments, parsed.launch,
                              parsed.timeout_ms);
    return CallApi(kAppName, parsed.request_id, parsed.cmd, parsed.arguments, parsed.launch, parsed.timeout_ms);
}

namespace
{

// A request that cannot travel in one frame is refused here, with what to do about it, rather than
// cut off at the socket and reported as an engine that is not there.
void ReportTooLarge(const std::string& body, const JsonObject& arguments)
{
    std::string message = "the request is " + std::to_string(body.size()) + " bytes once encoded, more than the " +
                          std::to_string(kMaxFrameBytes) + " bytes (4 MiB) one request may carry";
    if (arguments.Find("urls") != nullptr)
        message += "; split the links over several files (for example: split -l 20000 links.txt part-) and add "
                   "each with its own --input";
    (void)ReportArgumentError("request_too_large", message);
}

// The links of an add too large for one frame, in consecutive parts whose requests each fit. Empty
// when the request is no such add, or when one link alone does not fit.
std::vector<JsonObject> SplitLinks(std::string_view request_id, std::string_view cmd, const JsonObject& arguments)
{
    std::vector<JsonObject> parts;
    const JsonValue* urls = arguments.Find("urls");
    if (!Is(cmd, "add") || urls == nullptr || urls->kind != JsonValue::Kind::kString)
        return parts;
    const std::string& text = urls->text;
    const auto with_links = [&arguments](std::string_view links)
    {
        JsonObject part = arguments;
        part.SetString("urls", links);
        return part;
    };
    const std::size_t base = BuildRequestJson(request_id, cmd, with_links("")).size();
    std::size_t first = 0; // where the part being filled starts in `text`
    std::size_t size = base;
    for (std::size_t pos = 0; pos < text.size();)
    {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        // The link as the request escapes it, and the line break before it ("\n", two bytes).
        const std::size_t cost =
            BuildRequestJson(request_id, cmd, with_links(text.substr(pos, end - pos))).size() - base + 2;
        if (base + cost > kMaxFrameBytes)
            return {};
        if (size + cost > kMaxFrameBytes)
        {
            parts.push_back(with_links(std::string_view(text).substr(first, pos - 1 - first)));
            first = pos;
            size = base;
        }
        size += cost;
        pos = end + 1;
    }
    if (first < text.size())
        parts.push_back(with_links(std::string_view(text).substr(first)));
    return parts;
}

// An add whose links outgrow one frame, sent as several adds in the order of the links: one
// answer line per request. 0 when every answer is ok, 2 when any is not, 3 when one cannot be had
// (the parts after it are not sent, and the message says how many went).
int CallApiInParts(std::string_view app_name, std::string_view request_id, std::string_view cmd,
                   const std::vector<JsonObject>& parts, Launch launch, std::uint32_t timeout_ms)
{
    int code = 0;
    for (std::size_t i = 0; i < parts.size(); ++i)
    {
        const Exchange exchange =
            ExchangeWithServer(app_name, BuildRequestJson(request_id, cmd, parts[i]), timeout_ms, launch);
        if (!exchange.ok)
        {
            const std::string message = (exchange.error.empty() ? std::string("app is not running") : exchange.error) +
                                        " (part " + std::to_string(i + 1) + " of " + std::to_string(parts.size()) +
                                        " of the links; the parts before it were added)";
            WriteToStdHandle(STDERR_FILENO, ErrorResponse("unavailable", message) + "\n");
            return 3;
        }
        WriteToStdHandle(STDOUT_FILENO, exchange.response + "\n");
        if (exchange.response.find("\"ok\":true") == std::string::npos)
            code = 2;
    }
    return code;
}

} // namespace

int CallApi(std::string_view app_name, std::string_view request_id, std::string_view cmd, const JsonObject& arguments,
            Launch launch, std::uint32_t timeout_ms)
{
    const std::string body = BuildRequestJson(request_id, cmd, arguments);
    if (body.size() > kMaxFrameBytes)
    {
        const std::vector<JsonObject> parts = SplitLinks(request_id, cmd, arguments);
        if (parts.size() > 1)
            return CallApiInParts(app_name, request_id, cmd, parts, launch, timeout_ms);
        ReportTooLarge(body, arguments);
        return 2;
    }
    const Exchange exchange = ExchangeWithServer(app_name, body, timeout_ms, launch);
    if (exchange.ok)
    {
        WriteToStdHandle(STDOUT_FILENO, exchange.response + "\n");
        return exchange.response.find("\"ok\":true") != std::string::npos ? 0 : 2;
    }
    const std::string_view message = exchange.error.empty() ? std::string_view("app is not running") : exchange.error;
    WriteToStdHandle(STDERR_FILENO, ErrorResponse("unavailable", message) + "\n");
    return 3;
}

int CallApiAndWait(std::string_view app_name, std::string_view request_id, std::string_view cmd,
                   const JsonObject& arguments, Launch launch, std::uint32_t timeout_ms)
{
    // Waiting needs the one answer that names every task: a list too large for one request is
    // refused with the way to split it.
    const std::string body = BuildRequestJson(request_id, cmd, arguments);
    if (body.size() > kMaxFrameBytes)
    {
        ReportTooLarge(body, arguments);
        return 2;
    }
    const Exchange exchange = ExchangeWithServer(app_name, body, timeout_ms, launch);
    if (!exchange.ok)
    {
        const std::string_view message =
            exchange.error.empty() ? std::string_view("app is not running") : exchange.error;
        WriteToStdHandle(STDERR_FILENO, ErrorResponse("unavailable", message) + "\n");
        return 3;
    }
    return WaitForTasks(app_name, exchange.response, timeout_ms);
}

Exchange ExchangeWithServer(std::string_view app_name, std::string_view request_body, std::uint32_t timeout_ms,
                            Launch launch)
{
    Exchange result;
    auto path = ClientSocketPath(app_name);
    if (!path)
    {
        result.error = path.error().message;
        return result;
    }
    // The error texts below ("pipe busy or timed out", "pipe connect failed (n)") are matched by
    // scripts and keep the word the socket was first known by; so do PipeNameFor and --pipe-name.
    const std::uint32_t start = platform::TickCount();
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool launched = false;
    for (;;)
    {
        auto connection = platform::ConnectLocal(path.value());
        if (connection)
        {
            const int fd = connection.value().Get();
            // A server of another user (possible only through root) is not ours to talk to.
            const auto peer = platform::PeerUid(fd);
            if (!peer || *peer != ::geteuid())
            {
                result.error = "pipe connect failed (" + std::to_string(EACCES) + ")";
                return result;
            }
            const FrameResult sent =
                request_body.size() > kMaxFrameBytes ? FrameResult::kFailed : WriteFrameBy(fd, request_body, deadline);
            if (sent != FrameResult::kOk)
            {
                result.error = sent == FrameResult::kTimedOut ? "timed out sending request" : "failed to send request";
                return result;
            }
            const FrameResult read = ReadFrameBy(fd, result.response, deadline);
            if (read != FrameResult::kOk)
            {
                result.response.clear();
                result.error =
                    read == FrameResult::kTimedOut ? "timed out waiting for response" : "failed to read response";
                return result;
            }
            result.ok = !result.response.empty();
            return result;
        }

        const int err = connection.error().code;
        const std::uint32_t elapsed = platform::TickCount() - start;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS)
        {
            if (elapsed >= timeout_ms)
            {
                result.error = "pipe busy or timed out";
                return result;
            }
            SleepMs(std::min(timeout_ms - elapsed, kBusySliceMs));
            continue;
        }
        if (err == ENOENT || err == ECONNREFUSED)
        {
            if (launch == Launch::kNever)
            {
                result.error = kNoEngineMessage;
                result.absent = true;
                return result;
            }
            if (!launched && launch == Launch::kAllowed)
            {
                (void)LaunchEngineProcess();
                launched = true;
            }
            if (elapsed >= timeout_ms)
            {
                result.error = kAbsentMessage;
                result.absent = true;
                return result;
            }
            SleepMs(kRetryPauseMs);
            continue;
        }
        result.error = "pipe connect failed (" + std::to_string(static_cast<unsigned long>(err)) + ")";
        return result;
    }
}

namespace
{

std::string& EngineProgram()
{
    static std::string path;
    return path;
}

} // namespace

bool LaunchEngineProcess(bool for_window)
{
    const std::string self = EngineProgram().empty() ? platform::ExecutablePath() : EngineProgram();
    if (self.empty())
        return false;
    std::vector<std::string> args = {self, "--headless", "--on-demand"};
    if (for_window)
        args.emplace_back("--for-window");
    return platform::SpawnDetached(args) > 0;
}

void SetEngineProgram(std::string path)
{
    EngineProgram() = std::move(path);
}

void SetSocketOverride(std::string path)
{
    SocketOverride() = std::move(path);
}

common::Result<std::string> ClientSocketPath(std::string_view app_name, bool* chosen)
{
    std::string path = SocketOverride();
    if (path.empty())
    {
        if (const char* from_environment = std::getenv(kSocketEnvironment); from_environment != nullptr)
            path = from_environment;
    }
    if (chosen != nullptr)
        *chosen = !path.empty();
    if (path.empty())
        return PipeNameFor(app_name);
    if (path.size() > platform::kMaxLocalSocketPath)
        return common::Error{ENAMETOOLONG, "socket path is too long: " + path};
    return path;
}

std::string_view ClientUsageText(common::i18n::Language language)
{
    // Columns line up on a terminal, where each Chinese character takes two cells.
    return common::i18n::Translate(
        "Brennoway 命令行接口\n"
        "  brennoway --api <命令> [选项]\n"
        "  brennoway --pipe-name\n"
        "命令：status list get add pause resume remove pauseAll resumeAll\n"
        "      limit config openDir clearDone wait\n"
        "通用：--no-launch --timeout <毫秒> --request-id <编号> --json --socket <路径>\n"
        "add：   --url <http 或 https 链接>（可重复），--input <文件>（- = 标准输入）\n"
        "        --checksum sha-256=<十六进制>（也可 sha-512、sha-1；只配一个 --url）\n"
        "        --referer <地址> --user-agent <文本> --header '名称: 值'（可重复）\n"
        "        --load-cookies <Netscape Cookie 文件> --file-name <文件名>（只配一个 --url）\n"
        "add/resume：--wait（等到每个任务完成、失败或被取消）\n"
        "get/pause/resume/remove：--id <任务号>\n"
        "list：  --count <n>\n"
        "limit： --bytes-per-sec <n>（0 = 不限）\n"
        "config：get | set [--speed-limit <字节/秒>] [--max-active <1-10>]\n"
        "        [--download-dir <绝对路径>] [--notify on|off]\n"
        "wait：  --after <变更号> --wait-ms <毫秒>（引擎的变更号不同于 <变更号> 时，\n"
        "        或到时限时，回复 {\"change\":N}）\n",
        language);
}

void PrintClientUsage()
{
    WriteToStdHandle(STDOUT_FILENO, ClientUsageText());
}

int PrintPipeName(std::string_view app_name)
{
    auto path = ClientSocketPath(app_name);
    if (!path)
    {
        WriteToStdHandle(STDERR_FILENO, ErrorResponse("unavailable", path.error().message) + "\n");
        return 3;
    }
    WriteToStdHandle(STDOUT_FILENO, path.value() + "\n");
    return 0;
}

int ReportArgumentError(std::string_view code, std::string_view message)
{
    WriteToStdHandle(STDERR_FILENO, ErrorResponse(code, message) + "\n");
    return 2;
}

void WriteToStdHandle(int fd, std::string_view bytes)
{
    (void)platform::WriteFully(fd, bytes);
}

} // namespace api
