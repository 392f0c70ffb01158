#include "api/protocol/envelope.h"

#include "common/text.h"
#include "platform/local_socket.h"
#include "platform/runtime_dir.h"

#include <cerrno>

#include <unistd.h>

namespace api
{

std::string ApiNameFor(std::string_view app_name)
{
    return (app_name.empty() ? std::string("Tessaran") : std::string(app_name)) + ".Api.v1";
}

common::Result<std::string> PipeNameFor(std::string_view app_name)
{
    auto folder = platform::PrivateRuntimeDir();
    if (!folder)
        return folder.error();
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
        writer.String("code", response.code.empty() ? std::string_view("error") : std::string_view(response.code));
        writer.String("message", response.message);
        writer.EndObject();
    }
    if (!response.data.empty())
        writer.Key("data").Raw(response.data);
    else if (response.ok)
        writer.Key("data").Raw("{}");
    writer.EndObject();
    return writer.Take();
}

std::array<unsigned char, 4> EncodeFrameLength(std::uint32_t length)
{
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
    if (body.size() > kMaxFrameBytes)
        return false;
    const auto header = EncodeFrameLength(static_cast<std::uint32_t>(body.size()));
    if (!platform::WriteAll(fd, header.data(), header.size(), wake_fd))
        return false;
    return body.empty() || platform::WriteAll(fd, body.data(), body.size(), wake_fd);
}

bool ReadFrame(int fd, std::string& body, int wake_fd)
{
    body.clear();
    std::array<unsigned char, 4> header{};
    if (!platform::ReadExact(fd, header.data(), header.size(), wake_fd))
        return false;
    const std::uint32_t length = DecodeFrameLength(header.data());
    if (length > kMaxFrameBytes)
        return false;
    std::string buffer(length, '\0');
    if (length > 0 && !platform::ReadExact(fd, buffer.data(), buffer.size(), wake_fd))
        return false;
    body = std::move(buffer);
    return true;
}

} // namespace api
