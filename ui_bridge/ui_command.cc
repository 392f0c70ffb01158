/*
 * Runs one --ui command against the download engine and returns a status with a JSON reply.
 * HandleUiCommand splits the raw text, RunUiCommand checks the "--ui" prefix and gets the engine
 * from the caller's source, and Dispatch picks the handler by the lower-cased sub-command.
 * Handlers read options with FindUiOption, OptionValue and ParseUiInteger, call the engine, then
 * answer with an envelope whose "state" is taken after the call. ReadWaitChange reads the same
 * wait options without running anything, so the caller can run waitchange apart from the other
 * commands.
 */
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
#include <optional>
#include <system_error>
#include <utility>

namespace ui_bridge
{
namespace
{

// The page puts these into its own language.
using common::i18n::ApiText;

// Messages wrapped in ApiText for the page's language; those with {1} and {2} are filled by
// common::i18n::Format with a line count and a shortened link.
constexpr std::string_view kNotUiCommand = ApiText("仅支持 --ui 子命令；命令行请直接运行 brennoway --help");
constexpr std::string_view kEngineFailed = ApiText("下载引擎初始化失败");
constexpr std::string_view kUrlEmpty = ApiText("URL 为空");
constexpr std::string_view kUrlRejected = ApiText("只支持 http:// 或 https:// 直链");
constexpr std::string_view kUrlHasControlCharacter = ApiText("链接含有控制字符（换行、回车、NUL 等），已拒绝");
constexpr std::string_view kBase64Invalid = ApiText("文本 Base64 解码失败");
constexpr std::string_view kNoLinks = ApiText("没有识别到 HTTP/HTTPS 直链");
constexpr std::string_view kNoTaskId = ApiText("缺少有效的任务号");
constexpr std::string_view kUnknownSubCommand = ApiText("未知子命令");
constexpr std::string_view kBadLimit = ApiText("限速必须是不小于 0 的整数（字节/秒）");
constexpr std::string_view kBadMaxActive = ApiText("同时下载数必须是 1 到 10");
constexpr std::string_view kBadNotify = ApiText("通知开关只能是 on 或 off");
constexpr std::string_view kBadFolder = ApiText("无法使用该下载目录：");
constexpr std::string_view kNothingToSet = ApiText("没有要修改的设置");
constexpr std::string_view kNoFolderOpener = ApiText("没有可以打开文件夹的程序");
// Each reason's whole sentence, joined by "；", so that a front end puts each into its language.
constexpr std::string_view kAdded = ApiText("已加入 {1} 个任务");
constexpr std::string_view kWhyNotHttp = ApiText("{1} 行不是 http/https 链接：{2}");
constexpr std::string_view kWhyControlCharacter = ApiText("{1} 行含有控制字符：{2}");
constexpr std::string_view kWhyRepeated = ApiText("{1} 行与前面的行重复：{2}");
constexpr std::string_view kWhyListed = ApiText("{1} 行已在列表中，未完成：{2}");
constexpr std::string_view kWhyDone = ApiText("{1} 行已下载完成：{2}");
constexpr std::string_view kWhyNoId = ApiText("{1} 行未加入，任务号已用完：{2}");
constexpr std::string_view kWhyBadOptions = ApiText("{1} 行下载选项有误：{2}");
constexpr std::string_view kRefusedSeparator = ApiText("；");
constexpr std::string_view kRefusedMore = " …";
// Refused links longer than this many bytes are cut to a UTF-8 prefix and marked with "…".
constexpr std::size_t kShownLinkBytes = 80;
// The longest wait waitchange allows, in milliseconds; larger --timeout values are clamped to it.
constexpr std::int32_t kMaxWaitMs = 60000;

UiReply Failure(int status, std::string_view message)
{
    return {status, FailureEnvelope(message)};
}

// The counts come from the engine's own tally rather than a snapshot, so no task list is copied.
EngineSummary Summary(const engine::DownloadEngine& eng)
{
    return SummarizeTasks(eng.DownloadFolder(), eng.GetSpeedLimit(), eng.Counts());
}

// With no extra key the reply carries only ok and state.
UiReply Success(const engine::DownloadEngine& eng, std::string_view extra_key = {}, std::int32_t extra_value = 0)
{
    return {kUiSuccess, SuccessEnvelope(extra_key, extra_value, Summary(eng))};
}

bool HasUiFlag(const std::vector<std::string>& args, std::string_view name)
{
    // The start is capped at the list size, so a list shorter than two entries gives no match
    // instead of running past the end.
    return std::any_of(args.begin() + std::min<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(args.size())), args.end(),
                       [name](const std::string& a) { return common::EqualsIgnoreAsciiCase(a, name); });
}

// The code a script reads for each refusal, and the words the page shows for it.
std::string_view RefusalCode(engine::AddRefusal reason)
{
    // kNoIdLeft leaves the switch and shares the final return, which also answers any value the
    // cases do not name.
    switch (reason)
    {
    case engine::AddRefusal::kInvalidUrl:
        return "invalid_url";
    case engine::AddRefusal::kControlCharacter:
        return "control_character";
    case engine::AddRefusal::kDuplicateUrl:
        return "duplicate_url";
    case engine::AddRefusal::kAlreadyListed:
        return "already_listed";
    case engine::AddRefusal::kAlreadyDone:
        return "already_done";
    case engine::AddRefusal::kBadOptions:
        return "bad_options";
    case engine::AddRefusal::kNoIdLeft:
        break;
    }
    return "no_id_left";
}

std::string_view RefusalWords(engine::AddRefusal reason)
{
    switch (reason)
    {
    case engine::AddRefusal::kInvalidUrl:
        return kWhyNotHttp;
    case engine::AddRefusal::kControlCharacter:
        return kWhyControlCharacter;
    case engine::AddRefusal::kDuplicateUrl:
        return kWhyRepeated;
    case engine::AddRefusal::kAlreadyListed:
        return kWhyListed;
    case engine::AddRefusal::kAlreadyDone:
        return kWhyDone;
    case engine::AddRefusal::kBadOptions:
        return kWhyBadOptions;
    case engine::AddRefusal::kNoIdLeft:
        break;
    }
    return kWhyNoId;
}

// "已加入 6 个任务；1 行不是 http/https 链接：ftp://…": each reason once, with how many lines it
// took and the first of their links; the added count only when something was added.
std::string AddMessage(const engine::AddedLinks& links)
{
    // For example three refusals, two invalid and one duplicate, give the invalid sentence with
    // count 2 and its first link followed by " …", then the duplicate sentence with count 1.
    std::string out;
    if (!links.ids.empty())
        out = common::i18n::Format(kAdded, {std::to_string(links.ids.size())});
    std::vector<engine::AddRefusal> seen;
    for (const engine::RefusedLink& first : links.refused)
    {
        // Only the first link of each reason is shown; later links with a seen reason are skipped
        // here but still counted below.
        if (std::find(seen.begin(), seen.end(), first.reason) != seen.end())
            continue;
        seen.push_back(first.reason);
        const auto count = std::count_if(links.refused.begin(), links.refused.end(),
                                         [&first](const engine::RefusedLink& r) { return r.reason == first.reason; });
        // Cutting by bytes on a UTF-8 boundary keeps the sentence valid text; "…" marks a link
        // that was cut.
        std::string shown(common::Utf8PrefixByBytes(first.url, kShownLinkBytes));
        if (shown.size() < first.url.size())
            shown += "…";
        if (count > 1)
            shown += kRefusedMore;
        if (!out.empty())
            out += kRefusedSeparator;
        out += common::i18n::Format(RefusalWords(first.reason), {std::to_string(count), shown});
    }
    return out;
}

UiReply AddUrls(engine::DownloadEngine& eng, const std::vector<std::string>& args)
{
    const std::optional<std::string> bytes = common::DecodeBase64(FindUiOption(args, "--text64"));
    // A decoding failure ends the command before the engine is touched.
    if (!bytes)
        return Failure(kUiFailure, kBase64Invalid);
    engine::AddOptions options;
    // --again is a flag with no value, found anywhere after the sub-command.
    options.again = HasUiFlag(args, "--again");
    const engine::AddedLinks links = eng.AddTasks(*bytes, options);
    const bool asks =
        std::any_of(links.refused.begin(), links.refused.end(),
                    [](const engine::RefusedLink& r) { return r.reason == engine::AddRefusal::kAlreadyDone; });
    const bool listed =
        std::any_of(links.refused.begin(), links.refused.end(),
                    [](const engine::RefusedLink& r) { return r.reason == engine::AddRefusal::kAlreadyListed; });
    // Nothing added and nothing the page could ask about: a failure, named by its lines.
    if (links.ids.empty() && !asks)
        return Failure(kUiFailure, listed ? AddMessage(links) : std::string(kNoLinks));
    // Every line was accepted, so the short success reply carries the added count.
    if (links.refused.empty())
        return Success(eng, "added", static_cast<std::int32_t>(links.ids.size()));
    // Reached with some refusals and either something added or an already-done link, so added can
    // be 0; each refusal becomes a RefusedLine carrying the code a script reads.
    std::vector<RefusedLine> refused;
    refused.reserve(links.refused.size());
    for (const engine::RefusedLink& r : links.refused)
        refused.push_back({static_cast<std::int64_t>(r.line), r.url, std::string(RefusalCode(r.reason)), r.listedId});
    return {kUiSuccess,
            AddReply(static_cast<std::int32_t>(links.ids.size()), refused, AddMessage(links), Summary(eng))};
}

UiReply Poll(const engine::DownloadEngine& eng, const std::vector<std::string>& args)
{
    // A missing or unreadable --offset is 0 and a missing --max is the default page size; both are
    // clamped again before the engine is asked.
    const std::int32_t offset = ParseUiInteger(FindUiOption(args, "--offset"), 0);
    const std::int32_t max_tasks = ParseUiInteger(FindUiOption(args, "--max"), kDefaultPageTasks);
    // Read first: a change made while the page is copied then shows as a change after it.
    const std::uint64_t change = eng.ChangeNumber();
    // Only the page is copied; the counts are of the same moment.
    engine::TaskCounts counts;
    const std::vector<engine::TaskSnapshot> window = eng.Snapshot(
        static_cast<std::size_t>(PageOffset(offset)), static_cast<std::size_t>(PageSize(max_tasks)), &counts);
    // The count is the table's total from counts, not the window's size, so the "more" flag can
    // tell that tasks follow this page.
    const TaskPage page = CutTaskWindow(window, static_cast<std::int32_t>(counts.total), offset, max_tasks);
    return {kUiSuccess, PollReply(SummarizeTasks(eng.DownloadFolder(), eng.GetSpeedLimit(), counts), page, change)};
}

void ReadWaitOptions(const std::vector<std::string>& args, std::uint64_t& after, std::uint32_t& timeout_ms)
{
    after = 0;
    const std::string_view text = FindUiOption(args, "--after");
    (void)std::from_chars(text.data(), text.data() + text.size(), after);
    // A missing or negative --timeout gives 0, and for example 90000 gives 60000.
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

// The value after option `name`, or null when the option is not given; an empty value is a value.
const std::string* OptionValue(const std::vector<std::string>& args, std::string_view name)
{
    // Stops one short of the end, so a name standing last counts as not given.
    for (std::size_t i = 2; i + 1 < args.size(); ++i)
    {
        if (common::EqualsIgnoreAsciiCase(args[i], name))
            return &args[i + 1];
    }
    return nullptr;
}

bool HasFlag(const std::vector<std::string>& args, std::string_view name)
{
    // Starting at index 2 needs at least two arguments; Dispatch is reached only after
    // RunUiCommand checked that.
    return std::any_of(args.begin() + 2, args.end(),
                       [name](const std::string& arg) { return common::EqualsIgnoreAsciiCase(arg, name); });
}

UiReply ConfigNow(const engine::DownloadEngine& eng)
{
    const engine::EngineSettings settings = eng.Settings();
    return {kUiSuccess, ConfigReply(settings.speedLimit, settings.maxActive, settings.downloadDir, eng.DownloadFolder(),
                                    settings.notify)};
}

// config: the engine's settings; with --set, changes those given first (--limit bytes per second,
// --max downloads at once, --dir64 base64 of the folder, empty for the default, --notify on|off),
// all checked before any is applied, through the same path as the API's "config set".
UiReply Config(engine::DownloadEngine& eng, const std::vector<std::string>& args)
{
    // Without --set, any other options are ignored and the current settings are returned.
    if (!HasFlag(args, "--set"))
        return ConfigNow(eng);
    engine::SettingsChange change;
    if (const std::string* limit = OptionValue(args, "--limit"))
    {
        std::uint64_t bytes = 0;
        const char* end = limit->data() + limit->size();
        const auto [at, error] = std::from_chars(limit->data(), end, bytes);
        // The whole text must be decimal digits: "100k", "-1", "+5" and " 5" all fail, as does a
        // value beyond 64 bits.
        if (limit->empty() || error != std::errc() || at != end)
            return Failure(kUiFailure, kBadLimit);
        change.speedLimit = bytes;
    }
    if (const std::string* max = OptionValue(args, "--max"))
    {
        // Read leniently, so "5x" counts as 5, while text with no digits gives 0 and then meets
        // the range check.
        const std::int32_t value = ParseUiInteger(*max, 0);
        if (value < engine::kMinActiveTasks || value > engine::kMaxActiveTasks)
            return Failure(kUiFailure, kBadMaxActive);
        change.maxActive = value;
    }
    if (const std::string* dir64 = OptionValue(args, "--dir64"))
    {
        std::optional<std::string> folder = common::DecodeBase64(*dir64);
        if (!folder)
            return Failure(kUiFailure, kBase64Invalid);
        if (std::string why = engine::CheckDownloadDir(*folder); !why.empty())
            return Failure(kUiFailure, std::string(kBadFolder) + why);
        change.downloadDir = std::move(*folder);
    }
    if (const std::string* notify = OptionValue(args, "--notify"))
    {
        // Only on or off, in any ASCII case; anything else fails before any setting is applied.
        if (!common::EqualsIgnoreAsciiCase(*notify, "on") && !common::EqualsIgnoreAsciiCase(*notify, "off"))
            return Failure(kUiFailure, kBadNotify);
        change.notify = common::EqualsIgnoreAsciiCase(*notify, "on");
    }
    // Each field is set only when its option was given, so none set means --set came with nothing
    // to change.
    if (!change.speedLimit && !change.maxActive && !change.downloadDir && !change.notify)
        return Failure(kUiFailure, kNothingToSet);
    // A refusal from the engine is shown as the folder message followed by the engine's reason.
    if (std::string why; !eng.ChangeSettings(change, why))
        return Failure(kUiFailure, std::string(kBadFolder) + why);
    return ConfigNow(eng);
}

UiReply OnOneTask(engine::DownloadEngine& eng, const std::vector<std::string>& args, engine::TaskAction action)
{
    // A missing or non-numeric --id reads as 0 and is refused along with negative ids.
    const std::int32_t id = ParseUiInteger(FindUiOption(args, "--id"), 0);
    if (id <= 0)
        return Failure(kUiFailure, kNoTaskId);
    // Not looked up first: an id that names no task is a no-op for the engine and still answered.
    eng.Apply(action, id);
    return Success(eng, "id", id);
}

UiReply Dispatch(engine::DownloadEngine& eng, const std::vector<std::string>& args)
{
    // Lower-casing lets "ADD" and "Add" match "add"; index 1 exists because RunUiCommand checked
    // the size.
    const std::string sub = common::AsciiLower(args[1]);
    if (sub == "add")
    {
        const std::string_view url = FindUiOption(args, "--url");
        if (url.empty())
            return Failure(kUiFailure, kUrlEmpty);
        // AddTask answers a rejected link with an id of 0 or less; CheckLink is run again only to
        // pick which message to show.
        const std::int32_t id = eng.AddTask(url);
        if (id <= 0)
            return Failure(kUiFailure, engine::CheckLink(url) == engine::LinkCheck::kControlCharacter
                                           ? kUrlHasControlCharacter
                                           : kUrlRejected);
        return Success(eng, "id", id);
    }
    if (sub == "addurls")
        return AddUrls(eng, args);
    // "list" and "poll" are the same command.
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
        // The count the engine reports comes back as "removed".
        const int removed = eng.ClearDone();
        return Success(eng, "removed", removed);
    }
    if (sub == "limit")
    {
        // Read through ParseUiInteger, so a limit set here is at most the largest 32-bit int and a
        // negative value is set as 0; config --set --limit takes the full 64-bit range.
        const std::int32_t bytes = ParseUiInteger(FindUiOption(args, "--bytes"), 0);
        eng.SetSpeedLimit(static_cast<std::uint64_t>(std::max<std::int32_t>(bytes, 0)));
        return Success(eng);
    }
    if (sub == "config")
        return Config(eng, args);
    if (sub == "opendir")
    {
        // Whether a program took the folder is known; what it then shows is not.
        if (!platform::OpenWithDesktop(eng.DownloadFolder()))
            return Failure(kUiFailure, kNoFolderOpener);
        return Success(eng);
    }
    // Unknown sub-commands get kUiRejected, unlike the handlers' kUiFailure.
    return Failure(kUiRejected, kUnknownSubCommand);
}

} // namespace

bool ReadWaitChange(std::string_view args, std::uint64_t& after, std::uint32_t& timeout_ms)
{
    // Splits and checks the text the same way RunUiCommand does but never waits; false means the
    // text is not a waitchange command.
    const std::vector<std::string> split = SplitUiArguments(args);
    if (split.size() < 2 || !common::EqualsIgnoreAsciiCase(split[0], "--ui") ||
        !common::EqualsIgnoreAsciiCase(split[1], "waitchange"))
        return false;
    ReadWaitOptions(split, after, timeout_ms);
    return true;
}

UiReply RunUiCommand(const std::vector<std::string>& args, const EngineSource& engine_source)
{
    // Checked before the engine source is called, so a non-UI command never starts the engine.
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
        // A zero capacity returns before the command is parsed or run, so nothing reaches the
        // engine.
        if (out_capacity_units == 0)
            return kUiRejected;
        UiReply reply = RunUiCommand(SplitUiArguments(args == nullptr ? std::string_view() : std::string_view(args)),
                                     engine_source);
        // The reply is cut on a UTF-8 boundary to one UTF-16 unit less than the capacity, so a
        // reply that is too long arrives truncated rather than refused.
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
