// Feeds arbitrary bytes to the server's side of one exchange: the frame reader over a real socket,
// then the request parser and the response builder, as the server runs them.
#include "api/protocol/envelope.h"
#include "platform/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/socket.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A socket buffer holds this much without a reader, so one thread can write it all first.
    if (size > 64 * 1024)
        return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    platform::UniqueFd writer(fds[0]);
    platform::UniqueFd reader(fds[1]);
    int buffer_size = 256 * 1024;
    (void)::setsockopt(writer.Get(), SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof(buffer_size));
    (void)::setsockopt(reader.Get(), SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof(buffer_size));
    if (size > 0 && ::send(writer.Get(), data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
        return 0;
    writer.Reset(); // the end of the input is the end of the connection

    std::string body;
    if (!api::ReadFrame(reader.Get(), body))
        return 0;
    if (body.size() + 4 > size)
        __builtin_trap(); // more body than bytes were sent

    api::ApiRequest request;
    api::ApiResponse response;
    std::string error;
    if (!api::ParseApiRequest(body, request, error))
    {
        if (error.empty())
            __builtin_trap();
        response.ok = false;
        response.code = "bad_request";
        response.message = error;
    }
    else
    {
        if (request.cmd.empty())
            __builtin_trap();
        (void)request.members.GetInt("id", 0);
        (void)request.members.GetString("url", "");
        // What a client would send for the same members parses back to the same command.
        const std::string again = api::BuildRequestJson(request.requestId, request.cmd, request.members);
        api::ApiRequest reparsed;
        if (!api::ParseApiRequest(again, reparsed, error) || reparsed.cmd != request.cmd ||
            reparsed.requestId != request.requestId)
            __builtin_trap();
    }
    const std::string out = api::BuildResponseJson("Brennoway.Api.v1", request.requestId, request.cmd, response, 1);
    if (out.empty() || out.front() != '{' || out.back() != '}')
        __builtin_trap();
    return 0;
}
