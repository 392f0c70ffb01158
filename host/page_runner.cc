// The page's "run" and "cancel" messages on the command executor: the messages' fields are read
// with the host's lenient readers, the native entry gets the reply capacity the page's command
// language expects, and every result goes back to the page as one "result" message.
#include "host/page_runner.h"

#include "host/page_command_runner.h"
#include "host/page_messages.h"
#include "host/services/command_executor.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace host
{
namespace
{

// UTF-16 units of reply the native entry may write (the length the page's JavaScript strings have);
// a poll reply of the largest page stays inside.
constexpr std::size_t kReplyCapacityUnits = 262144;

// Adapts the native entry to the executor's string interface and turns each result into its page
// message. The poster lives in the executor's shared state, so its shared pointer keeps the
// QueryReplies alive for threads that outlive the runner.
services::ExecutorConfig ConfigFor(PageCommandSetup setup, const std::shared_ptr<QueryReplies>& replies)
{
    services::ExecutorConfig config;
    if (setup.native_command != nullptr)
    {
        config.native_command =
            [entry = setup.native_command, release = setup.native_free](const std::string& args, std::string& out)
        {
            char* reply = nullptr;
            const int code = entry(args.c_str(), kReplyCapacityUnits, &reply);
            // A null reply leaves `out` as the executor passed it, so only the code carries the
            // result. The text is copied before it is released, and it is freed only when a
            // release function was supplied.
            if (reply != nullptr)
            {
                out = reply;
                if (release != nullptr)
                    release(reply);
            }
            return code;
        };
    }
    config.post = [deliver = std::move(setup.deliver), replies](const services::RunResult& result)
    {
        std::string message = replies->Message(result);
        // Without a deliver function the message is still built, so the ask is consumed, and then
        // dropped.
        if (deliver)
            deliver(std::move(message));
    };
    return config;
}

class PageRunner final : public PageCommandRunner
{
public:
    // replies_ is declared before runner_, so it is built first and ConfigFor captures a live
    // pointer; swapping the members would capture an empty one.
    explicit PageRunner(PageCommandSetup setup)
        : replies_(std::make_shared<QueryReplies>()), runner_(ConfigFor(std::move(setup), replies_))
    {
    }

    void Run(const std::string& message) override
    {
        services::RunRequest request = RunRequestFromMessage(message);
        // The ask is recorded before the command is handed over, because its result may be posted
        // from another thread at once.
        replies_->Asked(message, request);
        runner_.Run(std::move(request));
    }
    void Cancel(const std::string& message) override { runner_.Cancel(JsonStringField(message, "id")); }
    void BeginClose() override { runner_.BeginClose(); }
    void WaitForControlIdle(std::chrono::milliseconds grace) override { (void)runner_.WaitForControlIdle(grace); }
    void Stop() override { runner_.Stop(); }

private:
    std::shared_ptr<QueryReplies> replies_;
    services::CommandExecutor runner_;
};

} // namespace

services::RunRequest RunRequestFromMessage(std::string_view message)
{
    services::RunRequest request;
    request.id = JsonStringField(message, "id");
    request.args = JsonStringField(message, "args");
    request.lane = JsonStringField(message, "lane");
    // Passed as given; the executor turns values outside its accepted range into no time-out.
    request.timeout_ms = JsonIntField(message, "timeoutMs", 0);
    return request;
}

std::string ResultMessage(const services::RunResult& result, std::string_view tag)
{
    // Example: id "a", code 0 and out "x" with no flags and no tag give
    // {"type":"result","id":"a","code":0,"out":"x"}.
    std::string json = "{\"type\":\"result\",\"id\":\"" + JsonEscape(result.id) +
                       "\",\"code\":" + std::to_string(result.code) + ",\"out\":\"" + JsonEscape(result.out) + "\"";
    if (result.canceled)
        json += ",\"canceled\":true";
    if (result.timeout)
        json += ",\"timeout\":true";
    if (!tag.empty())
    {
        json += ",\"tag\":\"";
        json += JsonEscape(tag);
        json += '"';
    }
    json += "}";
    return json;
}

std::string UnchangedResultMessage(std::string_view id, std::string_view tag)
{
    std::string json = "{\"type\":\"result\",\"id\":\"";
    json += JsonEscape(id);
    json += "\",\"code\":0,\"unchanged\":true,\"tag\":\"";
    json += JsonEscape(tag);
    json += "\"}";
    return json;
}

void QueryReplies::Asked(std::string_view message, const services::RunRequest& request)
{
    // Only query-lane runs with an id and a string-valued "cached" member are tracked. An empty
    // cached value is still tracked, so the reply gets a tag.
    if (request.id.empty() || request.lane != "query" || message.find("\"cached\":\"") == std::string_view::npos)
        return;
    std::scoped_lock lock(mutex_);
    // On a duplicate id the first ask's args stay, but the ask is marked unusable.
    const auto [at, added] = asks_.try_emplace(request.id, Ask{request.args, JsonStringField(message, "cached")});
    // Two commands under one id cannot be told apart when their results come.
    if (!added)
        at->second.usable = false;
}

std::string QueryReplies::Message(const services::RunResult& result)
{
    std::string tag;
    bool unchanged = false;
    {
        std::scoped_lock lock(mutex_);
        const auto at = asks_.find(result.id);
        // Results that were never asked about go out without a tag.
        if (at == asks_.end())
            return ResultMessage(result);
        const Ask ask = std::move(at->second);
        // The ask is erased whatever follows, so it answers exactly one result.
        asks_.erase(at);
        // Failed, cancelled or timed-out results neither get a tag nor touch the kept list.
        if (!ask.usable || result.code != 0 || result.canceled || result.timeout)
            return ResultMessage(result);
        auto kept = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.args == ask.args; });
        if (kept != kept_.end())
        {
            // Example: kept {args "ls", tag "3", out "X"}; the page names "3" and gets "X" again,
            // so only tag "3" is sent. Had it named "2", the full text would go out, still tagged
            // "3".
            unchanged = !ask.held.empty() && kept->tag == ask.held && kept->out == result.out;
            // Moves the entry to the back, the most recently used end.
            std::rotate(kept, kept + 1, kept_.end());
            kept = kept_.end() - 1;
        }
        else
        {
            // At 16 entries the least recently used one is dropped.
            if (kept_.size() == kMaxKept)
                kept_.erase(kept_.begin());
            kept = kept_.insert(kept_.end(), Kept{ask.args, {}, {}});
        }
        // A new tag is issued only for a new entry or changed text, so equal text keeps its tag.
        if (!unchanged && (kept->tag.empty() || kept->out != result.out))
        {
            kept->tag = std::to_string(++last_tag_);
            kept->out = result.out;
        }
        tag = kept->tag;
    }
    // The message is built after the lock is released.
    return unchanged ? UnchangedResultMessage(result.id, tag) : ResultMessage(result, tag);
}

std::unique_ptr<PageCommandRunner> MakePageCommandRunner(PageCommandSetup setup)
{
    return std::make_unique<PageRunner>(std::move(setup));
}

} // namespace host
