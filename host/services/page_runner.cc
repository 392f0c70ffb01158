// The page's "run" and "cancel" messages on the native command runner: the messages' fields are read
// with the host's lenient readers, the native entry gets the reply capacity the page's command
// language expects, and every result goes back to the page as one "result" message.
#include "host/services/page_runner.h"

#include "host/command_runner.h"
#include "host/page_messages.h"
#include "host/services/runner.h"

#include <utility>

namespace host
{
namespace
{

// UTF-16 units of reply the native entry may write; a poll reply of the largest page stays inside.
constexpr std::size_t kReplyCapacityUnits = 262144;

services::RunnerConfig ConfigFor(RunnerSetup setup)
{
    services::RunnerConfig config;
    if (setup.native_command != nullptr)
    {
        config.native_command =
            [entry = setup.native_command, release = setup.native_free](const std::string& args, std::string& out)
        {
            char* reply = nullptr;
            const int code = entry(args.c_str(), kReplyCapacityUnits, &reply);
            if (reply != nullptr)
            {
                out = reply;
                if (release != nullptr)
                    release(reply);
            }
            return code;
        };
    }
    config.exe_dir = std::move(setup.exe_dir);
    config.tool_cli = std::move(setup.tool_cli);
    config.post = [deliver = std::move(setup.deliver)](const services::RunResult& result)
    {
        if (deliver)
            deliver(ResultMessage(result));
    };
    return config;
}

class PageRunner final : public CommandRunner
{
public:
    explicit PageRunner(RunnerSetup setup) : runner_(ConfigFor(std::move(setup))) {}

    void Run(const std::string& message) override { runner_.Run(RunRequestFromMessage(message)); }
    void Cancel(const std::string& message) override { runner_.Cancel(JsonStringField(message, "id")); }
    void BeginClose() override { runner_.BeginClose(); }
    void WaitForControlIdle(std::chrono::milliseconds grace) override { (void)runner_.WaitForControlIdle(grace); }
    void Stop() override { runner_.Stop(); }

private:
    services::CommandRunner runner_;
};

} // namespace

services::RunRequest RunRequestFromMessage(std::string_view message)
{
    services::RunRequest request;
    request.id = JsonStringField(message, "id");
    request.args = JsonStringField(message, "args");
    request.lane = JsonStringField(message, "lane");
    request.timeout_ms = JsonIntField(message, "timeoutMs", 0);
    return request;
}

std::string ResultMessage(const services::RunResult& result)
{
    std::string json = "{\"type\":\"result\",\"id\":\"" + JsonEscape(result.id) +
                       "\",\"code\":" + std::to_string(result.code) + ",\"out\":\"" + JsonEscape(result.out) + "\"";
    if (result.canceled)
        json += ",\"canceled\":true";
    if (result.timeout)
        json += ",\"timeout\":true";
    json += "}";
    return json;
}

std::unique_ptr<CommandRunner> MakeCommandRunner(RunnerSetup setup)
{
    return std::make_unique<PageRunner>(std::move(setup));
}

} // namespace host
