#include "entry/window_client.h"

#include "api/client/client.h"
#include "api/protocol/envelope.h"
#include "api/protocol/json.h"
#include "common/i18n.h"
#include "platform/local_socket.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace entry
{
namespace
{

// Long enough for the slowest page command on a loaded machine; the page's own time-outs come first.
constexpr std::uint32_t kCommandTimeoutMs = 30000;
// A started engine restores its records before it listens.
constexpr std::uint32_t kStartTimeoutMs = 15000;
constexpr std::uint32_t kGoodbyeTimeoutMs = 2000;
// An engine that cannot start is not started again for every poll.
constexpr std::chrono::milliseconds kRelaunchPause{3000};
// Status codes of the page's command entry.
constexpr int kFailureReply = 1;

std::atomic<std::int64_t> g_last_launch{0}; // steady-clock milliseconds; 0: never
std::atomic<std::uint64_t> g_request_number{0};
// Set by the page's 退出, for good (the page closes the window whatever the reply): the engine it
// stopped is not started again by a command still under way.
std::atomic<bool> g_quitting{false};

// "--ui quit", the page's 退出 (the engine answers it and stops; the page then closes the window).
bool IsQuit(std::string_view args)
{
    const auto word = [&args]()
    {
        const std::size_t from = args.find_first_not_of(" \t");
        if (from == std::string_view::npos)
        {
            args = {};
            return std::string_view();
        }
        const std::size_t to = std::min(args.find_first_of(" \t", from), args.size());
        const std::string_view found = args.substr(from, to - from);
        args.remove_prefix(to);
        return found;
    };
    return word() == "--ui" && word() == "quit" && word().empty();
}

std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Starts an engine for the window unless one was started a moment ago (it may still be starting).
void LaunchForWindow()
{
    const std::int64_t now = NowMs();
    std::int64_t last = g_last_launch.load();
    if (last != 0 && now - last < kRelaunchPause.count())
        return;
    if (g_last_launch.compare_exchange_strong(last, now))
        (void)api::LaunchEngineProcess(true);
}

api::Exchange Send(std::string_view cmd, const api::JsonObject& arguments, std::uint32_t timeout_ms, bool may_start)
{
    const std::string body = api::BuildRequestJson("w" + std::to_string(++g_request_number), cmd, arguments);
    api::Exchange exchange = api::ExchangeWithServer(api::kAppName, body, timeout_ms, api::Launch::kNever);
    if (exchange.ok || !exchange.absent || !may_start || g_quitting)
        return exchange;
    // Another engine's socket (--socket, BRENNOWAY_SOCKET) is never ours to start.
    bool chosen = false;
    if (!api::ClientSocketPath(api::kAppName, &chosen) || chosen)
        return exchange;
    LaunchForWindow();
    return api::ExchangeWithServer(api::kAppName, body, kStartTimeoutMs, api::Launch::kForbidden);
}

std::string_view RawMember(const std::vector<api::RawMember>& members, std::string_view key)
{
    for (const auto& [name, value] : members)
    {
        if (name == key)
            return value;
    }
    return {};
}

std::string FailureReply(std::string_view why)
{
    api::JsonWriter writer;
    writer.BeginObject()
        .Bool("ok", false)
        .String("message", common::i18n::Format(common::i18n::Tr("无法连接下载引擎：{1}"), {why}))
        .EndObject();
    return writer.Take();
}

// The page's reply and status out of the engine's response; false with `why` when there is none.
bool ReadReply(const std::string& response, std::string& out, int& code, std::string& why)
{
    std::vector<api::RawMember> members;
    if (!api::RawMembers(response, members))
    {
        why = "malformed response";
        return false;
    }
    api::JsonObject data;
    std::string error;
    if (RawMember(members, "ok") != "true" || !api::ParseFlatObject(RawMember(members, "data"), data, error))
    {
        api::JsonObject refusal;
        why = api::ParseFlatObject(RawMember(members, "error"), refusal, error)
                  ? refusal.GetString("message", "refused")
                  : std::string("refused");
        return false;
    }
    code = static_cast<int>(data.GetInt("code", kFailureReply));
    out = data.GetString("out", "");
    return true;
}

char* Copy(const std::string& text)
{
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr)
    {
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
    }
    return copy;
}

} // namespace

bool StartEngineEarly()
{
    try
    {
        // Without a display the window cannot open, and this process becomes the engine itself.
        const char* x11 = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0'))
            return false;
        bool chosen = false;
        const auto path = api::ClientSocketPath(api::kAppName, &chosen);
        if (!path || chosen)
            return false;
        const auto connection = platform::ConnectLocal(path.value());
        if (connection || (connection.error().code != ENOENT && connection.error().code != ECONNREFUSED))
            return false;
        LaunchForWindow();
        return g_last_launch.load() != 0;
    }
    catch (...)
    {
        return false;
    }
}

void StopEarlyEngine()
{
    try
    {
        const std::string body = api::BuildRequestJson("w" + std::to_string(++g_request_number), "quit", {});
        (void)api::ExchangeWithServer(api::kAppName, body, kStartTimeoutMs, api::Launch::kForbidden);
    }
    catch (...)
    {
    }
}

int WindowPageCommand(const char* args, std::size_t capacity_units, char** reply)
{
    if (reply != nullptr)
        *reply = nullptr;
    std::string out;
    int code = kFailureReply;
    try
    {
        api::JsonObject arguments;
        const std::string_view text = args != nullptr ? std::string_view(args) : std::string_view();
        const bool quit = IsQuit(text);
        if (quit)
            g_quitting = true;
        arguments.SetString("args", text);
        arguments.SetInt("capacity", static_cast<std::int64_t>(std::min(capacity_units, api::kMaxUiReplyUnits)));
        arguments.SetInt("window", static_cast<std::int64_t>(::getpid()));
        const api::Exchange exchange = Send("ui", arguments, kCommandTimeoutMs, !quit);
        std::string why = exchange.error;
        if (!exchange.ok || !ReadReply(exchange.response, out, code, why))
        {
            out = FailureReply(why);
            code = kFailureReply;
        }
    }
    catch (...)
    {
        out.clear();
        code = kFailureReply;
    }
    if (reply != nullptr && !out.empty())
        *reply = Copy(out);
    return code;
}

void FreeWindowReply(char* reply)
{
    std::free(reply);
}

void SayWindowGoodbye()
{
    try
    {
        api::JsonObject arguments;
        arguments.SetInt("window", static_cast<std::int64_t>(::getpid()));
        (void)Send("windowClosed", arguments, kGoodbyeTimeoutMs, false);
    }
    catch (...)
    {
    }
}

} // namespace entry
