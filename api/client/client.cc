#include "api/client/client.h"

#include "api/protocol/envelope.h"
#include "common/text.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/local_socket.h"
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <limits.h>
#include <signal.h>
#include <unistd.h>

namespace api
{
namespace
{

constexpr std::uint32_t kRetryPauseMs = 50;
constexpr std::uint32_t kBusySliceMs = 100;
constexpr std::string_view kArgumentsMessage = "unknown or incomplete API option";
constexpr std::string_view kTimeoutMessage = "timeout must be 500..600000 ms";

constexpr std::string_view kUsage = "Brennoway API client\n"
                                    "  brennoway --api <cmd> [options]\n"
                                    "  brennoway --pipe-name\n"
                                    "commands: status list get add pause resume remove pauseAll resumeAll\n"
                                    "          limit openDir clearDone\n"
                                    "common: --no-launch --timeout <ms> --request-id <id> --json\n"
                                    "add:    --url <http-or-https-url>\n"
                                    "get/pause/resume/remove: --id <task-id>\n"
                                    "list:   --count <n>\n"
                                    "limit:  --bytes-per-sec <n> (0 means unlimited)\n";

bool Is(std::string_view arg, std::string_view name)
{
    return common::EqualsIgnoreAsciiCase(arg, name);
}

// A whole base-10 number as strtoll reads it: leading white space and a sign allowed, at least one
// digit, nothing after the digits.
bool ParseWholeInt64(const std::string& text, std::int64_t& value)
{
    if (text.empty())
        return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    const long long parsed = std::strtoll(begin, &end, 10);
    if (end == begin || *end != '\0')
        return false;
    const std::string_view consumed(begin, static_cast<std::size_t>(end - begin));
    if (consumed.find_first_of("0123456789") == std::string_view::npos)
        return false;
    value = parsed;
    return true;
}

std::string ErrorResponse(std::string_view code, std::string_view message)
{
    ApiResponse response;
    response.ok = false;
    response.code = std::string(code);
    response.message = std::string(message);
    return BuildResponseJson(ApiNameFor(kAppName), "", "cli", response, static_cast<std::uint64_t>(::getpid()));
}

void SleepMs(std::uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

ApiCommandLine ParseApiCommandLine(const std::vector<std::string>& args)
{
    ApiCommandLine parsed;
    const std::size_t n = args.size();
    std::size_t api_index = 0; // 0: none (argument 0 is the program)
    std::size_t cmd_index = 0;
    bool help = false;
    bool pipe_name = false;

    for (std::size_t i = 1; i < n; ++i)
    {
        const std::string& arg = args[i];
        if (Is(arg, "--help") || Is(arg, "-h"))
        {
            help = true;
        }
        else if (Is(arg, "--api"))
        {
            api_index = i;
            if (i + 1 < n)
            {
                cmd_index = i + 1;
                parsed.cmd = args[i + 1];
            }
            break;
        }
        else if (common::StartsWithIgnoreAsciiCase(arg, "--api="))
        {
            api_index = i;
            parsed.cmd = arg.substr(6);
            break;
        }
        else if (Is(arg, "--pipe-name"))
        {
            pipe_name = true;
        }
    }
    if (api_index == 0)
    {
        if (help)
            parsed.action = ApiCommandLine::Action::kUsage;
        else if (pipe_name)
            parsed.action = ApiCommandLine::Action::kPipeName;
        return parsed;
    }

    help = false;
    if (cmd_index != 0 && (Is(parsed.cmd, "--help") || Is(parsed.cmd, "-h")))
    {
        help = true;
        parsed.cmd.clear();
    }

    bool bad_option = false;
    std::string timeout_text;
    for (std::size_t i = 1; i < n; ++i)
    {
        if (i == api_index || i == cmd_index)
            continue;
        const std::string& arg = args[i];
        if (Is(arg, "--json"))
            continue;
        if (Is(arg, "--no-launch"))
        {
            parsed.launch = Launch::kForbidden;
            continue;
        }
        if (Is(arg, "--help") || Is(arg, "-h"))
        {
            help = true;
            continue;
        }
        if (Is(arg, "--pipe-name"))
        {
            pipe_name = true;
            continue;
        }

        // "--name=value", or "--name" followed by the value as the next argument.
        bool matched = false;
        for (const std::string_view option :
             {"--timeout", "--request-id", "--url", "--id", "--count", "--bytes-per-sec"})
        {
            if (!common::StartsWithIgnoreAsciiCase(arg, option))
                continue;
            std::string value;
            if (arg.size() > option.size() && arg[option.size()] == '=')
            {
                value = arg.substr(option.size() + 1);
            }
            else if (arg.size() == option.size() && i + 1 < n)
            {
                value = args[++i];
            }
            else
            {
                continue;
            }
            matched = true;
            if (option == "--timeout")
            {
                timeout_text = value;
            }
            else if (option == "--request-id")
            {
                parsed.request_id = value;
            }
            else if (option == "--url")
            {
                parsed.arguments.SetString("url", std::string_view(value));
            }
            else
            {
                std::int64_t number = 0;
                if (!ParseWholeInt64(value, number))
                    bad_option = true;
                else if (option == "--id")
                    parsed.arguments.SetInt("id", number);
                else if (option == "--count")
                    parsed.arguments.SetInt("limit", number);
                else
                    parsed.arguments.SetInt("bytesPerSec", number);
            }
            break;
        }
        if (!matched)
            bad_option = true;
    }

    if (help)
    {
        parsed.action = ApiCommandLine::Action::kUsage;
        return parsed;
    }
    if (pipe_name && parsed.cmd.empty())
    {
        parsed.action = ApiCommandLine::Action::kPipeName;
        return parsed;
    }
    if (bad_option)
    {
        parsed.action = ApiCommandLine::Action::kBadArguments;
        parsed.error_message = kArgumentsMessage;
        return parsed;
    }
    if (parsed.cmd.empty())
    {
        if (cmd_index != 0)
        {
            parsed.action = ApiCommandLine::Action::kBadArguments;
            parsed.error_message = kArgumentsMessage;
            return parsed;
        }
        parsed.cmd = "status";
    }
    if (Is(parsed.cmd, "help"))
    {
        parsed.action = ApiCommandLine::Action::kUsage;
        return parsed;
    }
    if (!timeout_text.empty())
    {
        std::int64_t timeout = 0;
        if (!ParseWholeInt64(timeout_text, timeout) || timeout < kMinTimeoutMs || timeout > kMaxTimeoutMs)
        {
            parsed.action = ApiCommandLine::Action::kBadArguments;
            parsed.error_message = kTimeoutMessage;
            return parsed;
        }
        parsed.timeout_ms = static_cast<std::uint32_t>(timeout);
    }
    parsed.action = ApiCommandLine::Action::kCall;
    return parsed;
}

int RunApiCommandLine(int argc, char** argv)
{
    // A reader of our output that went away must give EPIPE, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args;
    for (int i = 0; i < argc && argv[i] != nullptr; ++i)
        args.emplace_back(argv[i]);
    const ApiCommandLine parsed = ParseApiCommandLine(args);
    switch (parsed.action)
    {
    case ApiCommandLine::Action::kNone:
        return -1;
    case ApiCommandLine::Action::kUsage:
        PrintClientUsage();
        return 0;
    case ApiCommandLine::Action::kPipeName:
        return PrintPipeName(kAppName);
    case ApiCommandLine::Action::kBadArguments:
        return ReportArgumentError("bad_arguments", parsed.error_message);
    case ApiCommandLine::Action::kCall:
        break;
    }
    return CallApi(kAppName, parsed.request_id, parsed.cmd, parsed.arguments, parsed.launch, parsed.timeout_ms);
}

int CallApi(std::string_view app_name, std::string_view request_id, std::string_view cmd, const JsonObject& arguments,
            Launch launch, std::uint32_t timeout_ms)
{
    const std::string body = BuildRequestJson(request_id, cmd, arguments);
    const Exchange exchange = ExchangeWithServer(app_name, body, timeout_ms, launch);
    if (exchange.ok)
    {
        WriteToStdHandle(STDOUT_FILENO, exchange.response + "\n");
        return exchange.response.find("\"ok\":true") != std::string::npos ? 0 : 2;
    }
    const std::string_view message = exchange.error.empty() ? std::string_view("app is not running") : exchange.error;
    WriteToStdHandle(STDERR_FILENO, ErrorResponse("unavailable", message) + "\n");
    return 3;
}

Exchange ExchangeWithServer(std::string_view app_name, std::string_view request_body, std::uint32_t timeout_ms,
                            Launch launch)
{
    Exchange result;
    auto path = PipeNameFor(app_name);
    if (!path)
    {
        result.error = path.error().message;
        return result;
    }
    const std::uint32_t start = platform::TickCount();
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool launched = false;
    for (;;)
    {
        auto connection = platform::ConnectLocal(path.value());
        if (connection)
        {
            const int fd = connection.value().Get();
            // A server of another user (possible only through root) is not ours to talk to.
            const auto peer = platform::PeerUid(fd);
            if (!peer || *peer != ::geteuid())
            {
                result.error = "pipe connect failed (" + std::to_string(EACCES) + ")";
                return result;
            }
            const FrameResult sent =
                request_body.size() > kMaxFrameBytes ? FrameResult::kFailed : WriteFrameBy(fd, request_body, deadline);
            if (sent != FrameResult::kOk)
            {
                result.error = sent == FrameResult::kTimedOut ? "timed out sending request" : "failed to send request";
                return result;
            }
            const FrameResult read = ReadFrameBy(fd, result.response, deadline);
            if (read != FrameResult::kOk)
            {
                result.response.clear();
                result.error =
                    read == FrameResult::kTimedOut ? "timed out waiting for response" : "failed to read response";
                return result;
            }
            result.ok = !result.response.empty();
            return result;
        }

        const int err = connection.error().code;
        const std::uint32_t elapsed = platform::TickCount() - start;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS)
        {
            if (elapsed >= timeout_ms)
            {
                result.error = "pipe busy or timed out";
                return result;
            }
            SleepMs(std::min(timeout_ms - elapsed, kBusySliceMs));
            continue;
        }
        if (err == ENOENT || err == ECONNREFUSED)
        {
            if (!launched && launch == Launch::kAllowed)
            {
                (void)LaunchWindowProcess();
                launched = true;
            }
            if (elapsed >= timeout_ms)
            {
                result.error = "app is not running or API server is unavailable";
                return result;
            }
            SleepMs(kRetryPauseMs);
            continue;
        }
        result.error = "pipe connect failed (" + std::to_string(static_cast<unsigned long>(err)) + ")";
        return result;
    }
}

bool LaunchWindowProcess()
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return false;
    return platform::SpawnDetached({std::string(buffer, static_cast<std::size_t>(n))}) > 0;
}

std::string_view ClientUsageText()
{
    return kUsage;
}

void PrintClientUsage()
{
    WriteToStdHandle(STDOUT_FILENO, kUsage);
}

int PrintPipeName(std::string_view app_name)
{
    auto path = PipeNameFor(app_name);
    if (!path)
    {
        WriteToStdHandle(STDERR_FILENO, ErrorResponse("unavailable", path.error().message) + "\n");
        return 3;
    }
    WriteToStdHandle(STDOUT_FILENO, path.value() + "\n");
    return 0;
}

int ReportArgumentError(std::string_view code, std::string_view message)
{
    WriteToStdHandle(STDERR_FILENO, ErrorResponse(code, message) + "\n");
    return 2;
}

void WriteToStdHandle(int fd, std::string_view bytes)
{
    (void)platform::WriteAll(fd, bytes);
}

} // namespace api
