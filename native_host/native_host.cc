#include "native_host/native_host.h"

#include "api/protocol/envelope.h"
#include "api/protocol/json.h"
#include "common/text.h"
#include "platform/file.h"
#include "platform/paths.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace native_host
{
namespace
{

// Enough for the engine to be started on demand and to answer.
constexpr std::uint32_t kExchangeTimeoutMs = 15000;
// An add carries cookies and headers; the envelope needs a little room beside them.
constexpr std::size_t kEnvelopeRoom = std::size_t{64} * 1024;
constexpr std::int64_t kMaxListed = 20;

// The request members an add may carry; everything else the browser sends is dropped.
constexpr std::array<std::string_view, 6> kAddMembers = {"url",     "referer", "userAgent",
                                                         "cookies", "headers", "fileName"};

// The longest request id a refusal echoes; anything the browser sends could otherwise make the
// refusal larger than the browser takes.
constexpr std::size_t kMaxEchoedIdBytes = 128;

// `cmd` is one the host knows, or empty: an unknown one is never echoed.
std::string Refusal(std::string_view cmd, std::string_view code, std::string_view message,
                    std::string_view request_id = {})
{
    api::ApiResponse response;
    response.ok = false;
    response.code = std::string(code);
    response.message = std::string(message);
    return api::BuildResponseJson(api::ApiNameFor(api::kAppName),
                                  request_id.size() <= kMaxEchoedIdBytes ? request_id : std::string_view{}, cmd,
                                  response, static_cast<std::uint64_t>(::getpid()));
}

bool ReadFully(int fd, char* out, std::size_t size, std::size_t& got)
{
    got = 0;
    while (got < size)
    {
        const ssize_t n = ::read(fd, out + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads and drops `size` bytes; false when the input ends first.
bool Discard(int fd, std::size_t size)
{
    std::array<char, 65536> buffer{};
    while (size > 0)
    {
        std::size_t got = 0;
        const std::size_t part = std::min(size, buffer.size());
        if (!ReadFully(fd, buffer.data(), part, got))
            return false;
        size -= part;
    }
    return true;
}

bool WriteMessage(int fd, std::string_view body)
{
    // The browsers read the length in the machine's own byte order.
    const auto length = static_cast<std::uint32_t>(body.size());
    std::array<char, 4> prefix{};
    std::memcpy(prefix.data(), &length, prefix.size());
    return platform::WriteFully(fd, std::string_view(prefix.data(), prefix.size())) && platform::WriteFully(fd, body);
}

} // namespace

std::string EngineProgramPath()
{
    return common::JoinPath(platform::ExecutableFolder(), "brennoway");
}

bool IsAllowedCaller(const std::vector<std::string>& args)
{
    if (args.size() >= 2 && args[1] == "chrome-extension://" + std::string(kChromiumExtensionId) + "/")
        return true;
    // Firefox: <manifest path> <extension id>.
    return args.size() >= 3 && args[2] == kGeckoExtensionId;
}

Forwarder EngineForwarder()
{
    return [](std::string_view body)
    {
        // Nothing is started for a socket named by BRENNOWAY_SOCKET (as with --api): its absence is the answer.
        // Nor when the program is not installed beside the host: waiting for it would only delay the answer.
        bool chosen = false;
        (void)api::ClientSocketPath(api::kAppName, &chosen);
        const bool can_start = !chosen && ::access(EngineProgramPath().c_str(), X_OK) == 0;
        return api::ExchangeWithServer(api::kAppName, body, kExchangeTimeoutMs,
                                       can_start ? api::Launch::kAllowed : api::Launch::kNever);
    };
}

std::string ForbiddenReply()
{
    return Refusal("", "forbidden", "this host answers the Brennoway extension only");
}

std::string HandleMessage(std::string_view message, const Forwarder& forward)
{
    if (common::SanitizeUtf8(message) != message)
        return Refusal("", "bad_request", "the message is not UTF-8");
    api::JsonObject in;
    std::string error;
    if (!api::ParseFlatObject(message, in, error))
        return Refusal("", "bad_request", error);
    const std::string cmd = in.GetString("cmd", "");
    const std::string request_id = in.GetString("requestId", "");

    api::JsonObject out;
    std::string engine_cmd;
    if (cmd == "add")
    {
        engine_cmd = "add";
        for (const std::string_view name : kAddMembers)
        {
            const api::JsonValue* value = in.Find(name);
            if (value == nullptr || value->kind == api::JsonValue::Kind::kNull)
                continue;
            if (value->kind != api::JsonValue::Kind::kString)
                return Refusal(cmd, "bad_request", std::string(name) + " must be a string", request_id);
            out.SetString(name, value->text);
        }
        if (out.GetString("url", "").empty())
            return Refusal(cmd, "bad_request", "url is required", request_id);
    }
    else if (cmd == "ping")
        engine_cmd = "status";
    else if (cmd == "list")
    {
        engine_cmd = "list";
        out.SetInt("limit", std::clamp<std::int64_t>(in.GetInt("limit", kMaxListed), 1, kMaxListed));
    }
    else
        return Refusal("", "bad_command", "the browser may not send this command", request_id);

    const std::string body = api::BuildRequestJson(request_id, engine_cmd, out);
    if (body.size() > api::kMaxFrameBytes)
        return Refusal(cmd, "too_large", "the request does not fit one message to Brennoway", request_id);
    const api::Exchange exchange = forward(body);
    if (!exchange.ok)
        return Refusal(cmd, "unavailable", exchange.error.empty() ? "Brennoway did not answer" : exchange.error,
                       request_id);
    if (exchange.response.size() > kMaxReplyBytes)
        return Refusal(cmd, "too_large", "Brennoway's answer is larger than a browser takes", request_id);
    return exchange.response;
}

int Serve(int in_fd, int out_fd, const Forwarder& forward)
{
    for (;;)
    {
        std::array<char, 4> prefix{};
        std::size_t got = 0;
        if (!ReadFully(in_fd, prefix.data(), prefix.size(), got))
            return got == 0 ? 0 : 1;
        std::uint32_t length = 0;
        std::memcpy(&length, prefix.data(), prefix.size());
        if (length > kMaxIncomingBytes)
            return 1;
        std::string reply;
        if (length > api::kMaxFrameBytes - kEnvelopeRoom)
        {
            if (!Discard(in_fd, length))
                return 1;
            reply = Refusal("", "too_large", "the message does not fit one message to Brennoway");
        }
        else
        {
            std::string message(length, '\0');
            if (!ReadFully(in_fd, message.data(), message.size(), got))
                return 1;
            reply = HandleMessage(message, forward);
        }
        if (!WriteMessage(out_fd, reply))
            return 1;
    }
}

} // namespace native_host
