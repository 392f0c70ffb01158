/*
 * Frames API messages on a local socket and builds the JSON they carry. Each frame is a four-byte
 * little-endian length followed by that many body bytes, capped at kMaxFrameBytes on both sides.
 * WriteFrame and ReadFrame pass a wake descriptor to the platform's exact send and read.
 * WriteFrameBy and ReadFrameBy instead wait with poll and use non-blocking send and recv, all
 * under one steady-clock deadline, and report a timeout apart from a failure. The API name and the
 * per-user socket path in the private runtime folder are derived here too.
 */
#include "api/protocol/envelope.h"

#include "common/text.h"
#include "platform/local_socket.h"
#include "platform/runtime_dir.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace api
{
namespace
{

// Waits until `fd` is ready for `events`; false once `deadline` has passed.
FrameResult WaitBy(int fd, short events, Deadline deadline)
{
    for (;;)
    {
        // Rounded up, so 0.4 ms left becomes a 1 ms poll rather than 0, which would count as timed
        // out too early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return FrameResult::kTimedOut;
        pollfd p{fd, events, 0};
        // Each poll is capped at a minute and the time left is measured again after it, so a
        // longer deadline simply takes several rounds.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
        if (ready > 0)
            return FrameResult::kOk; // errors and hang-ups are reported by the send or receive
        // An interrupted poll, or one that returned 0, goes round again; the next pass ends with
        // kTimedOut once the deadline has passed.
        if (ready < 0 && errno != EINTR)
            return FrameResult::kFailed;
    }
}

FrameResult SendBy(int fd, const char* bytes, std::size_t size, Deadline deadline)
{
    while (size > 0)
    {
        if (const FrameResult ready = WaitBy(fd, POLLOUT, deadline); ready != FrameResult::kOk)
            return ready;
        // MSG_NOSIGNAL makes a closed peer an error instead of SIGPIPE, and MSG_DONTWAIT keeps a
        // stale readiness from blocking: EAGAIN just returns to the wait.
        const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return FrameResult::kFailed;
        // A partial send advances the buffer, and every remaining chunk waits under the same
        // deadline, so the deadline bounds the whole write, not each piece.
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return FrameResult::kOk;
}

FrameResult ReceiveBy(int fd, char* bytes, std::size_t size, Deadline deadline)
{
    while (size > 0)
    {
        if (const FrameResult ready = WaitBy(fd, POLLIN, deadline); ready != FrameResult::kOk)
            return ready;
        const ssize_t n = ::recv(fd, bytes, size, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        // A recv of 0 means the peer closed before `size` bytes arrived.
        if (n <= 0)
            return FrameResult::kFailed;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return FrameResult::kOk;
}

} // namespace

std::string ApiNameFor(std::string_view app_name)
{
    // Falls back to a default name when none is given; for example "Foo" gives "Foo.Api.v1".
    return (app_name.empty() ? std::string("Tessaran") : std::string(app_name)) + ".Api.v1";
}

common::Result<std::string> PipeNameFor(std::string_view app_name)
{
    auto folder = platform::PrivateRuntimeDir();
    if (!folder)
        return folder.error();
    // The uid in the name keeps each user's socket apart, for example "<dir>/Foo.Api.v1.1000"; the
    // length is checked because a socket address has a fixed size.
    std::string path = folder.value() + "/" + ApiNameFor(app_name) + "." + std::to_string(::getuid());
    if (path.size() > platform::kMaxLocalSocketPath)
        return common::Error{ENAMETOOLONG, "socket path is too long: " + path};
    return path;
}

std::string BuildRequestJson(std::string_view request_id, std::string_view cmd, const JsonObject& arguments)
{
    std::string out = "{";
    if (!request_id.empty())
    {
        out += "\"requestId\":";
        AppendJsonString(out, request_id);
        out.push_back(',');
    }
    out += "\"cmd\":";
    AppendJsonString(out, cmd);
    for (const auto& [key, value] : arguments.Members())
    {
        // Arguments named cmd or requestId, in any ASCII case, are dropped so they cannot repeat
        // the fields written above.
        if (common::EqualsIgnoreAsciiCase(key, "cmd") || common::EqualsIgnoreAsciiCase(key, "requestId"))
            continue;
        out.push_back(',');
        AppendJsonString(out, key);
        out.push_back(':');
        switch (value.kind)
        {
        case JsonValue::Kind::kString:
            AppendJsonString(out, value.text);
            break;
        case JsonValue::Kind::kInteger:
            AppendInt(out, value.integer);
            break;
        case JsonValue::Kind::kBoolean:
            out += value.boolean ? "true" : "false";
            break;
        case JsonValue::Kind::kNull:
            out += "null";
            break;
        }
    }
    out.push_back('}');
    return out;
}

bool ParseApiRequest(std::string_view body, ApiRequest& request, std::string& error)
{
    // Reset first, so a failed parse leaves nothing from an earlier request; members still hold
    // cmd and requestId.
    request = ApiRequest{};
    if (!ParseFlatObject(body, request.members, error))
        return false;
    request.cmd = request.members.GetString("cmd", "");
    if (request.cmd.empty())
    {
        error = "missing cmd";
        return false;
    }
    request.requestId = request.members.GetString("requestId", "");
    return true;
}

std::string BuildResponseJson(std::string_view api_name, std::string_view request_id, std::string_view cmd,
                              const ApiResponse& response, std::uint64_t pid)
{
    JsonWriter writer;
    writer.BeginObject();
    writer.String("api", api_name);
    if (!request_id.empty())
        writer.String("requestId", request_id);
    writer.String("cmd", cmd);
    writer.Bool("ok", response.ok);
    writer.UInt("pid", pid);
    writer.UInt("elapsedMs", response.elapsedMs);
    if (!response.ok)
    {
        writer.Key("error").BeginObject();
        // An empty code is written as "error".
        writer.String("code", response.code.empty() ? std::string_view("error") : std::string_view(response.code));
        writer.String("message", response.message);
        writer.EndObject();
    }
    // Data goes in raw, so it must already be valid JSON; an ok answer without data gets "{}", a
    // failed one gets no data member.
    if (!response.data.empty())
        writer.Key("data").Raw(response.data);
    else if (response.ok)
        writer.Key("data").Raw("{}");
    writer.EndObject();
    return writer.Take();
}

std::array<unsigned char, 4> EncodeFrameLength(std::uint32_t length)
{
    // Little-endian: 258 becomes bytes 02 01 00 00, which DecodeFrameLength turns back into 258.
    return {static_cast<unsigned char>(length & 0xFF), static_cast<unsigned char>((length >> 8) & 0xFF),
            static_cast<unsigned char>((length >> 16) & 0xFF), static_cast<unsigned char>((length >> 24) & 0xFF)};
}

std::uint32_t DecodeFrameLength(const unsigned char* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

bool WriteFrame(int fd, std::string_view body, int wake_fd)
{
    // Checked before the 32-bit cast, so an oversize body is refused rather than sent with a
    // wrapped length.
    if (body.size() > kMaxFrameBytes)
        return false;
    const auto header = EncodeFrameLength(static_cast<std::uint32_t>(body.size()));
    if (!platform::SendExact(fd, header.data(), header.size(), wake_fd))
        return false;
    // An empty body is a header of zero alone.
    return body.empty() || platform::SendExact(fd, body.data(), body.size(), wake_fd);
}

bool ReadFrame(int fd, std::string& body, int wake_fd)
{
    body.clear();
    std::array<unsigned char, 4> header{};
    if (!platform::ReadExact(fd, header.data(), header.size(), wake_fd))
        return false;
    const std::uint32_t length = DecodeFrameLength(header.data());
    // The length is checked before the buffer is allocated, so a bad header cannot demand a huge
    // allocation.
    if (length > kMaxFrameBytes)
        return false;
    std::string buffer(length, '\0');
    if (length > 0 && !platform::ReadExact(fd, buffer.data(), buffer.size(), wake_fd))
        return false;
    body = std::move(buffer);
    return true;
}

FrameResult WriteFrameBy(int fd, std::string_view body, Deadline deadline)
{
    if (body.size() > kMaxFrameBytes)
        return FrameResult::kFailed;
    const auto header = EncodeFrameLength(static_cast<std::uint32_t>(body.size()));
    const FrameResult result = SendBy(fd, reinterpret_cast<const char*>(header.data()), header.size(), deadline);
    // A timeout or failure on the header is passed on as it came.
    if (result != FrameResult::kOk || body.empty())
        return result;
    return SendBy(fd, body.data(), body.size(), deadline);
}

FrameResult ReadFrameBy(int fd, std::string& body, Deadline deadline)
{
    body.clear();
    std::array<unsigned char, 4> header{};
    FrameResult result = ReceiveBy(fd, reinterpret_cast<char*>(header.data()), header.size(), deadline);
    if (result != FrameResult::kOk)
        return result;
    const std::uint32_t length = DecodeFrameLength(header.data());
    if (length > kMaxFrameBytes)
        return FrameResult::kFailed;
    std::string buffer(length, '\0');
    if (length > 0)
        result = ReceiveBy(fd, buffer.data(), buffer.size(), deadline);
    // The body is filled only when every byte arrived; after a timeout or failure it stays empty
    // and the partial bytes are dropped.
    if (result == FrameResult::kOk)
        body = std::move(buffer);
    return result;
}

} // namespace api
