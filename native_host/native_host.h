// The browsers' native messaging host: Chromium, Google Chrome and Firefox start it for the
// Brennoway extension and talk to it over its standard input and output. Each message is a 32-bit
// length in the machine's byte order followed by that many bytes of UTF-8 JSON; a reply to the
// browser holds at most 1 MiB, a message from it at most 64 MiB (what the browsers allow), of which
// only what fits one engine frame is forwarded.
//
// Only the extension with the fixed ids below may use it, and only for a few commands: "add" (one
// link with its Referer, user agent, cookies, headers and suggested name), "ping" (the engine's
// status, for the popup) and "list" (the tasks). Nothing that stops the engine or changes its
// settings passes. Each request goes to the user's engine over the per-user socket, starting the
// engine without a window when none runs, and the engine's reply goes back unchanged.
#pragma once

#include "api/client/client.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace native_host
{

// The host's name in the browsers' manifests (lower-case letters, digits, dots and underscores).
inline constexpr std::string_view kHostName = "org.brennoway.native_host";
// Chromium derives the id from the public key in the extension's manifest (browser/manifest.json).
inline constexpr std::string_view kChromiumExtensionId = "mljgaagomdcfgbdhabdhoapffbmeekfe";
inline constexpr std::string_view kGeckoExtensionId = "brennoway@brennoway.org";

inline constexpr std::size_t kMaxReplyBytes = std::size_t{1024} * 1024;
inline constexpr std::size_t kMaxIncomingBytes = std::size_t{64} * 1024 * 1024;

// Chromium passes the caller's origin ("chrome-extension://<id>/") as the first argument; Firefox
// passes the manifest's path and the extension's id. True when they name our extension.
[[nodiscard]] bool IsAllowedCaller(const std::vector<std::string>& args);

// The program that runs the engine: "brennoway" beside this host.
[[nodiscard]] std::string EngineProgramPath();

// Sends one request body to the engine; the reply body or why not.
using Forwarder = std::function<api::Exchange(std::string_view request_body)>;
// The engine of this user: the per-user socket (or BRENNOWAY_SOCKET), started when absent.
[[nodiscard]] Forwarder EngineForwarder();

// The reply to one message from the browser (which must be UTF-8 JSON of one flat object).
[[nodiscard]] std::string HandleMessage(std::string_view message, const Forwarder& forward);

// Serves the browser until it closes the input; returns the exit code: 0 at the end of input, 1 when
// the input broke off inside a message or held an impossible length, or when writing failed.
[[nodiscard]] int Serve(int in_fd, int out_fd, const Forwarder& forward);

// The refusal written to a caller that is not our extension (one message, then exit).
[[nodiscard]] std::string ForbiddenReply();

} // namespace native_host
