// The page's command entry. Every page action arrives as one text, "--ui <sub-command> [options]",
// and leaves as exactly one JSON reply (page_views.h) plus a small status code. Every --ui command
// asks its engine source for the engine, which starts it on first use; the entry keeps no state of
// its own and may be called from any number of threads at once (the engine's operations are
// thread-safe).
//
// Sub-commands (case-insensitive): add --url <u>; addurls [--again] --text64 <base64 of LF-separated
// links> (refused lines come back in "refused" with their codes and a "message" naming them; --again
// adds links whose listed task finished);
// list/poll [--offset <n>] [--max <n>] (the reply carries the engine's change number); waitchange
// --after <n> --timeout <ms> (blocks until the change number differs from n, at most 60 s; answers
// {"ok":true,"change":N}); state; pause/resume/remove --id <n>; pauseall; resumeall;
// cleardone; limit --bytes <bytes per second, 0 = unlimited>; opendir; config [--set [--limit <bytes
// per second>] [--max <1..10>] [--dir64 <base64 of an absolute folder, empty for the default>]
// [--notify on|off]] (the engine's settings, answered as page_views.h's ConfigReply).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace engine
{
class DownloadEngine;
}

namespace ui_bridge
{

// The engine the commands act on, started on first use; null when it cannot be started.
using EngineSource = std::function<engine::DownloadEngine*()>;

// Status codes of HandleUiCommand.
inline constexpr int kUiSuccess = 0;  // a success reply was written
inline constexpr int kUiFailure = 1;  // a failure envelope was written
inline constexpr int kUiRejected = 2; // not a --ui command, unknown sub-command, or no room for a reply

// Runs one command. `args` is UTF-8 text; null counts as empty. `out` receives the reply, replacing
// what it held. `out_capacity_units` is the size in UTF-16 units of the caller's buffer, terminator
// included, as the host's runner counts it: the reply is cut silently to at most capacity - 1 units,
// never inside a character. A capacity of 0 leaves `out` empty and returns kUiRejected. Never throws.
[[nodiscard]] int HandleUiCommand(const char* args, std::string& out, std::size_t out_capacity_units,
                                  const EngineSource& engine_source) noexcept;

struct UiReply
{
    int status = kUiSuccess;
    std::string text;
};

// Whether `args` is a "--ui waitchange" command, and its change number and wait (capped at 60 s).
// A front end that carries page commands to the engine over the API parks such a wait there (as the
// API's "wait" does, answered with page_views.h's ChangeReply) rather than block a handler thread.
[[nodiscard]] bool ReadWaitChange(std::string_view args, std::uint64_t& after, std::uint32_t& timeout_ms);

// The sub-command dispatcher over already split arguments; HandleUiCommand is this plus the entry
// gate, the engine start and the cut to the caller's buffer. args[0] must be "--ui".
[[nodiscard]] UiReply RunUiCommand(const std::vector<std::string>& args, const EngineSource& engine_source);

} // namespace ui_bridge
