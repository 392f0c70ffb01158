// The page's "run" and "cancel" messages on the command executor (host/services/command_executor.h):
// MakePageCommandRunner of host/page_command_runner.h builds it. The functions below are its message
// formats.
#pragma once

#include "host/services/command_executor.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace host
{

// The fields of a "run" message: id, args, lane and timeoutMs (missing strings empty, a missing
// number 0).
[[nodiscard]] services::RunRequest RunRequestFromMessage(std::string_view message);

// {"type":"result","id":…,"code":…,"out":…[,"canceled":true][,"timeout":true][,"tag":…]}; the tag
// only when given.
[[nodiscard]] std::string ResultMessage(const services::RunResult& result, std::string_view tag = {});

// {"type":"result","id":…,"code":0,"unchanged":true,"tag":…}: the reply text is the one the page
// holds under `tag`.
[[nodiscard]] std::string UnchangedResultMessage(std::string_view id, std::string_view tag);

// Query replies the page already holds. The bridge sends every query-lane "run" with a "cached"
// member: the tag of the reply it keeps for the same command text, or empty text. A successful
// reply then carries a tag of its own; when its text equals the one the page holds under the tag
// it named, the message carries only that tag. A window polling an unchanged table would otherwise
// carry the same few hundred KB into the web process twice a second and parse them there again.
class QueryReplies
{
public:
    // Window thread, before the command is handed to the runner.
    void Asked(std::string_view message, const services::RunRequest& request);
    // Any thread, once per result: the message that delivers it.
    [[nodiscard]] std::string Message(const services::RunResult& result);

private:
    struct Ask
    {
        std::string args;
        std::string held; // the tag the page named
        bool usable = true;
    };
    struct Kept
    {
        std::string args;
        std::string tag;
        std::string out;
    };
    static constexpr std::size_t kMaxKept = 16;

    std::mutex mutex_;
    std::unordered_map<std::string, Ask> asks_; // by request id, until its result
    std::vector<Kept> kept_;                    // least recently used first
    std::uint64_t last_tag_ = 0;
};

} // namespace host
