#include "ui_bridge/ui_command.h"

#include "common/base64.h"
#include "common/i18n.h"
#include "common/text.h"
#include "engine/engine.h"
#include "platform/process.h"
#include "ui_bridge/page_views.h"
#include "ui_bridge/ui_args.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace ui_bridge
{
namespace
{

// The page puts these into its own language.
using common::i18n::ApiText;

constexpr std::string_view kNotUiCommand = ApiText("仅支持 --ui 子命令；命令行请直接运行 brennoway --help");
constexpr std::string_view kEngineFailed = ApiText("下载引擎初始化失败");
constexpr std::string_view kUrlEmpty = ApiText("URL 为空");
constexpr std::string_view kUrlRejected = ApiText("只支持 http:// 或 https:// 直链");
constexpr std::string_view kUrlHasControlCharacter = ApiText("链接含有控制字符（换行、回车、NUL 等），已拒绝");
constexpr std::string_view kBase64Invalid = ApiText("文本 Base64 解码失败");
constexpr std::string_view kNoLinks = ApiText("没有识别到 HTTP/HTTPS 直链");
constexpr std::string_view kNoTaskId = ApiText("缺少有效的任务号");
constexpr std::string_view kUnknownSubCommand = ApiText("未知子命令");
constexpr std::int32_t kMaxWaitMs = 60000;

UiReply Failure(int status, std::string_view message)
{
    return {status, FailureEnvelope(message)};
}

EngineSummary Summary(const engine::DownloadEngine& eng)
{
    return SummarizeTasks(eng.DownloadFolder(), eng.GetSpeedLimit(), eng.Counts());
}

UiReply Success(const engine::DownloadEngine& eng, std::string_view extra_key = {}, std::int32_t extra_value = 0)
{
    return {kUiSuccess, SuccessEnvelope(extra_key, extra_value, Summary(eng))};
}

UiReply AddUrls(engine::DownloadEngine& eng, std::string_view text64)
{
    const std::optional<std::string> bytes = common::DecodeBase64(text64);
    if (!bytes)
        return Failure(kUiFailure, kBase64Invalid);
    const engine::AddedLinks links = eng.AddTasks(*bytes);
    if (links.ids.empty())
        return Failure(kUiFailure, kNoLinks);
    return Success(eng, "added", static_cast<std::int32_t>(links.ids.size()));
}

UiReply Poll(const engine::DownloadEngine& eng, const std::vector<std::string>& args)
{
    const std::int32_t offset = ParseUiInteger(FindUiOption(args, "--offset"), 0);
    const std::int32_t max_tasks = ParseUiInteger(FindUiOption(args, "--max"), kDefaultPageTasks);
    // Read first: a change made while the page is copied then shows as a change after it.
    const std::uint64_t change = eng.ChangeNumber();
    // Only the page is copied; the counts are of the same moment.
    engine::TaskCounts counts;
    const std::vector<engine::TaskSnapshot> window = eng.Snapshot(
        static_cast<std::size_t>(PageOffset(offset)), static_cast<std::size_t>(PageSize(max_tasks)), &counts);
    const TaskPage page = CutTaskWindow(window, static_cast<std::int32_t>(counts.total), offset, max_tasks);
    return {kUiSuccess, PollReply(SummarizeTasks(eng.DownloadFolder(), eng.GetSpeedLimit(), counts), page, change)};
}

void ReadWaitOptions(const std::vector<std::string>& args, std::uint64_t& after, std::uint32_t& timeout_ms)
{
    after = 0;
    const std::string_view text = FindUiOption(args, "--after");
    (void)std::from_chars(text.data(), text.data() + text.size(), after);
    timeout_ms =
        static_cast<std::uint32_t>(std::clamp(ParseUiInteger(FindUiOption(args, "--timeout"), 0), 0, kMaxWaitMs));
}

// Waits for the engine's change number to pass --after, at most --timeout ms (capped); the caller
// runs it on a thread of its own.
UiReply WaitChange(const engine::DownloadEngine& eng, const std::vector<std::string>& args)
{
    std::uint64_t after = 0;
    std::uint32_t timeout_ms = 0;
    ReadWaitOptions(args, after, timeout_ms);
    return {kUiSuccess, ChangeReply(eng.WaitForChange(after, timeout_ms))};
}

UiReply OnOneTask(engine::DownloadEngine& eng, const std::vector<std::string>& args, engine::TaskAction action)
{
    const std::int32_t id = ParseUiInteger(FindUiOption(args, "--id"), 0);
    if (id <= 0)
        return Failure(kUiFailure, kNoTaskId);
    // Not looked up first: an id that names no task is a no-op for the engine and still answered.
    eng.Apply(action, id);
    return Success(eng, "id", id);
}

UiReply Dispatch(engine::DownloadEngine& eng, const std::vector<std::string>& args)
{
    const std::string sub = common::AsciiLower(args[1]);
    if (sub == "add")
    {
        const std::string_view url = FindUiOption(args, "--url");
        if (url.empty())
            return Failure(kUiFailure, kUrlEmpty);
        const std::int32_t id = eng.AddTask(url);
        if (id <= 0)
            return Failure(kUiFailure, engine::CheckLink(url) == engine::LinkCheck::kControlCharacter
                                           ? kUrlHasControlCharacter
                                           : kUrlRejected);
        return Success(eng, "id", id);
    }
    if (sub == "addurls")
        return AddUrls(eng, FindUiOption(args, "--text64"));
    if (sub == "list" || sub == "poll")
        return Poll(eng, args);
    if (sub == "waitchange")
        return WaitChange(eng, args);
    if (sub == "state")
        return Success(eng);
    if (sub == "pause")
        return OnOneTask(eng, args, engine::TaskAction::kPause);
    if (sub == "resume")
        return OnOneTask(eng, args, engine::TaskAction::kResume);
    if (sub == "remove")
        return OnOneTask(eng, args, engine::TaskAction::kRemove);
    if (sub == "pauseall")
    {
        eng.PauseAll();
        return Success(eng);
    }
    if (sub == "resumeall")
    {
        eng.ResumeAll();
        return Success(eng);
    }
    if (sub == "cleardone")
    {
        const int removed = eng.ClearDone();
        return Success(eng, "removed", removed);
    }
    if (sub == "limit")
    {
        const std::int32_t bytes = ParseUiInteger(FindUiOption(args, "--bytes"), 0);
        eng.SetSpeedLimit(static_cast<std::uint64_t>(std::max<std::int32_t>(bytes, 0)));
        return Success(eng);
    }
    if (sub == "opendir")
    {
        // The opener's fate is not ours to report: the folder exists whether or not a file manager shows it.
        (void)platform::OpenWithDesktop(eng.DownloadFolder());
        return Success(eng);
    }
    return Failure(kUiRejected, kUnknownSubCommand);
}

} // namespace

bool ReadWaitChange(std::string_view args, std::uint64_t& after, std::uint32_t& timeout_ms)
{
    const std::vector<std::string> split = SplitUiArguments(args);
    if (split.size() < 2 || !common::EqualsIgnoreAsciiCase(split[0], "--ui") ||
        !common::EqualsIgnoreAsciiCase(split[1], "waitchange"))
        return false;
    ReadWaitOptions(split, after, timeout_ms);
    return true;
}

UiReply RunUiCommand(const std::vector<std::string>& args, const EngineSource& engine_source)
{
    if (args.size() < 2 || !common::EqualsIgnoreAsciiCase(args[0], "--ui"))
        return Failure(kUiRejected, kNotUiCommand);
    // Started before any sub-command, unknown ones included; a failed start is retried next time.
    engine::DownloadEngine* eng = engine_source ? engine_source() : nullptr;
    if (eng == nullptr)
        return Failure(kUiFailure, kEngineFailed);
    return Dispatch(*eng, args);
}

int HandleUiCommand(const char* args, std::string& out, std::size_t out_capacity_units,
                    const EngineSource& engine_source) noexcept
{
    try
    {
        out.clear();
        if (out_capacity_units == 0)
            return kUiRejected;
        UiReply reply = RunUiCommand(SplitUiArguments(args == nullptr ? std::string_view() : std::string_view(args)),
                                     engine_source);
        out.assign(common::Utf8PrefixByUtf16Units(reply.text, out_capacity_units - 1));
        return reply.status;
    }
    catch (...)
    {
        // Only an exhausted allocator gets here; there is no reply to be had.
        out.clear();
        return kUiRejected;
    }
}

} // namespace ui_bridge
