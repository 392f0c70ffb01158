// What both ends of the local API agree on: the application and API names, the socket path, the
// request and response objects and their JSON, and the frame that carries one of them.
//
// One connection carries one exchange: the client sends one frame, the server answers with one frame
// and closes. A frame is a 4-byte little-endian length N followed by N bytes of UTF-8 JSON; N above
// 4 MiB is never sent, and a receiver that reads such a length gives up on the exchange.
#pragma once

#include "api/protocol/json.h"
#include "common/result.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace api
{

inline constexpr std::string_view kAppName = "Brennoway";
inline constexpr std::uint32_t kMaxFrameBytes = 4 * 1024 * 1024;
// The most a page command's reply ("ui") may hold, in UTF-16 units. A unit becomes at most six bytes
// in the response (a control character escaped as \u00XX; a character of the BMP is three bytes, a
// pair four), so the largest reply fits a frame with room for the envelope; the window's page asks
// for less.
inline constexpr std::size_t kMaxUiReplyUnits = 512 * 1024;
static_assert(kMaxUiReplyUnits * 6 + 64 * 1024 <= kMaxFrameBytes);

// "<app>.Api.v1"; an empty application name means the suite default "Tessaran".
[[nodiscard]] std::string ApiNameFor(std::string_view app_name);
// <private runtime folder>/<app>.Api.v1.<uid>; fails when no private folder can be found or the
// path does not fit a socket address.
[[nodiscard]] common::Result<std::string> PipeNameFor(std::string_view app_name);

struct ApiRequest
{
    std::string requestId;
    std::string cmd; // never empty in a parsed request
    JsonObject members;
};

struct ApiResponse
{
    bool ok = true;
    std::string code;
    std::string message;
    std::string data; // a complete JSON value, or empty
    std::uint32_t elapsedMs = 0;
    // Runs once the response has been written (or could not be): how "quit" answers before the
    // process goes down. Not part of the wire format.
    std::function<void()> afterSend;
    // A long poll: a handler that sets `parkUntil` asks the server to hold the answer, without a
    // handler thread, until parkUntil() holds (asked on the server's I/O thread whenever the server
    // is told of a change), `parkFor` passes or the server stops; `parkAnswer` then fills in the
    // response. Both must be brief and must stay callable until the server stops. Not part of the
    // wire format.
    std::function<bool()> parkUntil;
    std::function<void(ApiResponse&)> parkAnswer;
    std::chrono::milliseconds parkFor{0};
};

[[nodiscard]] std::string BuildRequestJson(std::string_view request_id, std::string_view cmd,
                                           const JsonObject& arguments);
[[nodiscard]] bool ParseApiRequest(std::string_view body, ApiRequest& request, std::string& error);
[[nodiscard]] std::string BuildResponseJson(std::string_view api_name, std::string_view request_id,
                                            std::string_view cmd, const ApiResponse& response, std::uint64_t pid);

// The length prefix, explicitly little-endian whatever the host's byte order.
[[nodiscard]] std::array<unsigned char, 4> EncodeFrameLength(std::uint32_t length);
[[nodiscard]] std::uint32_t DecodeFrameLength(const unsigned char* bytes);

// One frame over a connected socket. False when the body is above 4 MiB (nothing is sent or read
// past the length), on any I/O error or early end, or as soon as `wake_fd` (when not -1) is readable.
[[nodiscard]] bool WriteFrame(int fd, std::string_view body, int wake_fd = -1);
[[nodiscard]] bool ReadFrame(int fd, std::string& body, int wake_fd = -1);

// The same, given up at `deadline`: a client's time-out covers its whole exchange, so a server that
// accepts and then never answers cannot hold it.
enum class FrameResult
{
    kOk,
    kFailed,
    kTimedOut,
};
using Deadline = std::chrono::steady_clock::time_point;
[[nodiscard]] FrameResult WriteFrameBy(int fd, std::string_view body, Deadline deadline);
[[nodiscard]] FrameResult ReadFrameBy(int fd, std::string& body, Deadline deadline);

} // namespace api
