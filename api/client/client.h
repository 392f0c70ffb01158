// The --api command-line client: turns its arguments into one request, connects to the per-user
// socket (starting the engine process first when nobody listens), prints the response as one line of
// JSON on standard output (an add whose links do not fit one request goes as several, in the order
// of the links, one line each; with --wait it is refused with the way to split it) and ends with 0 (a response with
// "ok":true, the usage text or the socket path), 2 (bad command line, or a response without "ok":true) or 3 (no
// response could be had). Errors of the client itself are written as a response object on standard error.
#pragma once

#include "api/protocol/json.h"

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
    kAllowed,
    kForbidden,
};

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
    bool wait = false; // add and resume: wait until each named task ends
};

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
};

// The whole exchange (reaching the server, sending, waiting for the answer) ends within
// `timeout_ms`. Absent server: launch once, then retry every 50 ms; busy: retry in slices of at
// most 100 ms.
[[nodiscard]] Exchange ExchangeWithServer(std::string_view app_name, std::string_view request_body,
                                          std::uint32_t timeout_ms, Launch launch);

// Starts this program again, detached, with no arguments (window mode, headless without a display).
bool LaunchWindowProcess();

[[nodiscard]] std::string_view ClientUsageText();
void PrintClientUsage();
// Prints the socket path and returns 0; when no private folder exists, reports it and returns 3.
[[nodiscard]] int PrintPipeName(std::string_view app_name);
// Writes an error response with command "cli" to standard error; returns 2.
int ReportArgumentError(std::string_view code, std::string_view message);
// One write loop to fd 1 or 2; the outcome is not examined.
void WriteToStdHandle(int fd, std::string_view bytes);

} // namespace api
