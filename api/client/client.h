// The --api command-line client: turns its arguments into one request, connects to the per-user
// socket (starting the engine, detached and without a window, first when nobody listens), prints the
// response as one line of JSON on standard output (an add whose links do not fit one request goes as
// several, in the order of the links, one line each; with --wait it is refused with the way to split
// it) and ends with 0 (a response with "ok":true, the usage text or the socket path), 2 (bad command
// line, or a response without "ok":true) or 3 (no response could be had; "quit" with no engine
// running). Errors of the client itself are written as a response object on standard error.
//
// --socket PATH (or BRENNOWAY_SOCKET) points the client at another engine's socket, e.g. the local
// end of an SSH-forwarded one; nothing is launched for it, and the peer check still applies.
#pragma once

#include "api/protocol/json.h"
#include "common/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace api
{

inline constexpr std::uint32_t kDefaultTimeoutMs = 8000;
inline constexpr std::uint32_t kMinTimeoutMs = 500;
inline constexpr std::uint32_t kMaxTimeoutMs = 600000;

enum class Launch
{
    kAllowed,   // start the engine when nobody listens, then wait for it
    kForbidden, // wait for an engine until the deadline, start none
    kNever,     // an absent engine is the answer at once ("quit" with nothing running)
};

// The environment variable that names another socket, as --socket does.
inline constexpr const char* kSocketEnvironment = "BRENNOWAY_SOCKET";

// What a command line asks for.
struct ApiCommandLine
{
    enum class Action
    {
        kNone,         // no API argument and nothing else asked: the caller turns -1 into 0
        kUsage,        // print the usage text
        kPipeName,     // print the socket path
        kBadArguments, // error_message says which
        kCall,         // send the request below
    };

    Action action = Action::kNone;
    std::string error_message;
    std::string request_id;
    std::string cmd;
    JsonObject arguments; // "url" or "urls" (several, one a line), "id", "limit", "bytesPerSec"
    Launch launch = Launch::kAllowed;
    std::uint32_t timeout_ms = kDefaultTimeoutMs;
    bool wait = false;       // add and resume: wait until each named task ends
    std::string socket_path; // --socket; empty: BRENNOWAY_SOCKET, else the per-user socket
};

// The socket every later exchange of this process uses instead of the per-user one; empty restores
// the default (BRENNOWAY_SOCKET, else the per-user socket).
void SetSocketOverride(std::string path);
// The socket the client talks to: the override, else BRENNOWAY_SOCKET, else the per-user socket.
// `chosen` (when given) is set when the path came from the override or the environment.
[[nodiscard]] common::Result<std::string> ClientSocketPath(std::string_view app_name, bool* chosen = nullptr);

// args[0] is the program; option names compare case-insensitively. Reads the --input files (and
// standard input for "-") once the command line is known to be good.
[[nodiscard]] ApiCommandLine ParseApiCommandLine(const std::vector<std::string>& args);

// Runs the client over argv; returns the exit code, or -1 when argv holds no API command.
[[nodiscard]] int RunApiCommandLine(int argc, char** argv);

// Sends one request and prints the outcome; returns 0, 2 or 3.
[[nodiscard]] int CallApi(std::string_view app_name, std::string_view request_id, std::string_view cmd,
                          const JsonObject& arguments, Launch launch, std::uint32_t timeout_ms);

// The same, then waits for the tasks the answer names (see wait.h); returns 0, 2, 3, 4 or 130.
[[nodiscard]] int CallApiAndWait(std::string_view app_name, std::string_view request_id, std::string_view cmd,
                                 const JsonObject& arguments, Launch launch, std::uint32_t timeout_ms);

struct Exchange
{
    bool ok = false;
    std::string response; // the response body when ok
    std::string error;    // why not, when known
    bool absent = false;  // nobody listened on the socket
};

// The whole exchange (reaching the server, sending, waiting for the answer) ends within
// `timeout_ms`. Absent server: launch once, then retry every 50 ms; busy: retry in slices of at
// most 100 ms.
[[nodiscard]] Exchange ExchangeWithServer(std::string_view app_name, std::string_view request_body,
                                          std::uint32_t timeout_ms, Launch launch);

// Starts this program's engine, detached, as "brennoway --headless --on-demand": a session of its
// own, standard streams on /dev/null, never a window. It ends by itself once idle. Started for the
// window ("--for-window" follows), it also ends once the window has gone and nothing is queued or
// downloading.
bool LaunchEngineProcess(bool for_window = false);
// The program LaunchEngineProcess starts instead of this process's own executable (a helper that
// is not the program itself, such as the browsers' native messaging host); empty restores it.
void SetEngineProgram(std::string path);

[[nodiscard]] std::string_view ClientUsageText();
void PrintClientUsage();
// Prints the socket path and returns 0; when no private folder exists, reports it and returns 3.
[[nodiscard]] int PrintPipeName(std::string_view app_name);
// Writes an error response with command "cli" to standard error; returns 2.
int ReportArgumentError(std::string_view code, std::string_view message);
// One write loop to fd 1 or 2; the outcome is not examined.
void WriteToStdHandle(int fd, std::string_view bytes);

} // namespace api
