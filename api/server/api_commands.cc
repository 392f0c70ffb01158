/*
 * Turns each parsed API request into engine calls and a JSON reply. HandleApiCommand matches the
 * command name without regard to ASCII case. It answers "status" and "quit" from the ApiContext
 * alone and hands every other command to one helper that gets the engine. Each helper either fills
 * response.data or calls Fail, which sets ok, code and message. Task objects are written through
 * WriteTask, which routes engine::WriteTaskFields into a JsonWriter via ApiFields. "wait" never
 * blocks here: it leaves parkUntil, parkFor and parkAnswer for the server to evaluate, just as
 * "quit" leaves an afterSend step.
 */
#include "api/server/api_commands.h"

#include "common/text.h"
#include "common/version.h"
#include "engine/engine.h"
#include "engine/task_fields.h"
#include "platform/process.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace api
{
namespace
{

// Page size "list" uses when no "limit" is given; List clamps any given limit to 1..kMaxListLimit.
constexpr std::int64_t kDefaultListLimit = 500;
constexpr std::int64_t kMaxListLimit = 5000;
// Long-poll time for "wait" without timeoutMs; WaitForChange clamps any value to 0..kMaxWaitMs, so
// 600000 ms (ten minutes) is the longest a wait can park.
constexpr std::int64_t kDefaultWaitMs = 30000;
constexpr std::int64_t kMaxWaitMs = 600000;
// Room a reply leaves in its frame for the envelope and the refusals.
constexpr std::size_t kReplyReserve = std::size_t{64} * 1024;
constexpr const char* kDuplicateUrl = "the same link appears earlier in this request";
constexpr const char* kNotHttpMessage = "only http:// and https:// URLs are supported";
constexpr const char* kControlCharacterMessage =
    "the link holds a control character (NUL, CR, LF, tab or another), which no link may hold";
constexpr const char* kAlreadyListedMessage = "a listed task has this link and is not finished";
constexpr const char* kAlreadyDoneMessage = "a listed task finished this link; add it with \"again\":true";
constexpr const char* kNoIdLeftMessage = "no task id is left";

// The code and the words of one refusal, as "add" answers them.
std::pair<const char*, const char*> Refusal(engine::AddRefusal reason)
{
    // kInvalidUrl and kControlCharacter share the code invalid_url and differ only in message.
    // kNoIdLeft breaks out of the switch, and so would any value not listed; both get no_id_left
    // from the return below.
    switch (reason)
    {
    case engine::AddRefusal::kInvalidUrl:
        return {"invalid_url", kNotHttpMessage};
    case engine::AddRefusal::kControlCharacter:
        return {"invalid_url", kControlCharacterMessage};
    case engine::AddRefusal::kDuplicateUrl:
        return {"duplicate_url", kDuplicateUrl};
    case engine::AddRefusal::kAlreadyListed:
        return {"already_listed", kAlreadyListedMessage};
    case engine::AddRefusal::kAlreadyDone:
        return {"already_done", kAlreadyDoneMessage};
    case engine::AddRefusal::kBadOptions:
        return {"bad_request", "the add's options are refused"};
    case engine::AddRefusal::kNoIdLeft:
        break;
    }
    return {"no_id_left", kNoIdLeftMessage};
}

// Why the engine refused a link.
const char* RefusalMessage(std::string_view url)
{
    // Rechecks the link itself rather than trusting the refusal reason: a control character picks
    // that message, and any other check result picks the http/https one.
    return engine::CheckLink(url) == engine::LinkCheck::kControlCharacter ? kControlCharacterMessage : kNotHttpMessage;
}

// data is left as it is, so Add can attach a listed task's id to a refusal by setting data before
// calling Fail.
void Fail(ApiResponse& response, const char* code, std::string message)
{
    response.ok = false;
    response.code = code;
    response.message = std::move(message);
}

bool Is(const std::string& cmd, std::string_view name)
{
    // Case-insensitive for ASCII only, so "PauseAll", "pauseall" and "PAUSEALL" all select the
    // same command.
    return common::EqualsIgnoreAsciiCase(cmd, name);
}

// Task ids are positive 32-bit numbers; anything outside names no task (rather than wrapping a large
// number onto a small id).
bool ReadTaskId(const ApiRequest& request, std::int32_t& id)
{
    // A missing id reads as 0 and is refused like a negative one. For example, 4294967297 is above
    // INT32_MAX, so it is refused instead of being cast down to 1.
    const std::int64_t value = request.members.GetInt("id", 0);
    if (value <= 0 || value > std::numeric_limits<std::int32_t>::max())
        return false;
    id = static_cast<std::int32_t>(value);
    return true;
}

// The API's JSON for engine::WriteTaskFields.
struct ApiFields
{
    // Each callback maps one kind of engine field onto the matching JsonWriter call:
    // WriteTaskFields picks the keys and their order, and this struct picks the JSON form.
    JsonWriter& writer;
    void Signed(std::string_view key, std::int64_t value) { writer.Int(key, value); }
    void Unsigned(std::string_view key, std::uint64_t value) { writer.UInt(key, value); }
    void Flag(std::string_view key, bool value) { writer.Bool(key, value); }
    void Text(std::string_view key, std::string_view value) { writer.String(key, value); }
};

void WriteTask(JsonWriter& writer, const engine::TaskSnapshot& task)
{
    // List, Get, AddMany, TaskWithIdJson and TaskObjectJson all write tasks through here, so they
    // share one task shape.
    writer.BeginObject();
    ApiFields fields{writer};
    engine::WriteTaskFields(task, fields, engine::RareFields::kAlways);
    writer.EndObject();
}

std::string StatusJson(const ApiContext& context)
{
    const engine::DownloadEngine* engine = context.engine;
    engine::TaskCounts counts;
    std::uint64_t speed_limit = 0;
    // Without an engine, counts keep their default values and the speed limit stays 0, so "status"
    // still answers.
    if (engine != nullptr)
    {
        counts = engine->Counts();
        speed_limit = engine->GetSpeedLimit();
    }
    JsonWriter writer;
    writer.BeginObject();
    writer.String("app", kAppName);
    writer.String("version", common::kVersion);
    writer.String("downloadDir", context.folder);
    writer.Int("taskCount", counts.total);
    writer.Int("queued", counts.queued);
    writer.Int("active", counts.active);
    writer.Int("paused", counts.paused);
    writer.Int("done", counts.done);
    writer.Int("error", counts.error);
    writer.UInt("speedLimit", speed_limit);
    // Written true even with no engine; a missing engine shows only as not_ready from the other
    // commands.
    writer.Bool("apiReady", true);
    writer.EndObject();
    return writer.Take();
}

std::string TaskWithIdJson(std::int32_t id, const engine::TaskSnapshot& task)
{
    JsonWriter writer;
    writer.BeginObject();
    writer.Int("id", id);
    writer.Key("task");
    WriteTask(writer, task);
    writer.EndObject();
    return writer.Take();
}

void List(engine::DownloadEngine& engine, const ApiRequest& request, ApiResponse& response)
{
    // Out-of-range limits are clamped, not refused: limit 0 lists 1 task, and 9000 lists 5000.
    std::int64_t limit = request.members.GetInt("limit", kDefaultListLimit);
    if (limit < 1)
        limit = 1;
    if (limit > kMaxListLimit)
        limit = kMaxListLimit;
    // Only the listed page is copied.
    engine::TaskCounts counts;
    // Snapshot also fills counts, so "count" is the total number of tasks even when the page holds
    // fewer.
    const std::vector<engine::TaskSnapshot> tasks = engine.Snapshot(0, static_cast<std::size_t>(limit), &counts);
    JsonWriter writer;
    writer.BeginObject();
    writer.Int("count", counts.total);
    writer.Key("tasks").BeginArray();
    for (const engine::TaskSnapshot& task : tasks)
        WriteTask(writer, task);
    writer.EndArray();
    writer.EndObject();
    response.data = writer.Take();
}

void Get(engine::DownloadEngine& engine, const ApiRequest& request, ApiResponse& response)
{
    std::int32_t id = 0;
    engine::TaskSnapshot task;
    // A malformed id and an unknown id both answer not_found.
    if (!ReadTaskId(request, id) || !engine.GetTask(id, task))
        return Fail(response, "not_found", "task not found");
    JsonWriter writer;
    writer.BeginObject();
    writer.Key("task");
    WriteTask(writer, task);
    writer.EndObject();
    response.data = writer.Take();
}

// Several links in one request: "urls" holds them one a line (blank lines skipped). Every link is
// tried, so a bad one never hides the others; the answer lists the new tasks and each refusal in
// line order, and is ok only when every link was added.
void AddMany(engine::DownloadEngine& engine, const std::string& urls, const engine::AddOptions& options,
             ApiResponse& response)
{
    // AddTasks does the splitting and adding; the ids it created and the refused lines come back
    // together.
    const engine::AddedLinks links = engine.AddTasks(urls, options);
    const std::vector<std::int32_t>& added = links.ids;
    const std::vector<engine::RefusedLink>& refused = links.refused;

    // Nothing when the task objects would not fit one frame: the entries then carry the id alone.
    const auto write = [&](bool with_task_objects) -> std::optional<std::string>
    {
        JsonWriter writer;
        writer.BeginObject();
        writer.Int("added", static_cast<std::int64_t>(added.size()));
        writer.Int("refused", static_cast<std::int64_t>(refused.size()));
        writer.Key("tasks").BeginArray();
        for (const std::int32_t id : added)
        {
            // With with_task_objects false, each entry is only {"id":N}.
            writer.BeginObject().Int("id", id);
            engine::TaskSnapshot task;
            if (with_task_objects)
            {
                // A task removed before it could be read still reports its id, with the rest of
                // its snapshot left default.
                if (!engine.GetTask(id, task))
                    task.id = id;
                writer.Key("task");
                WriteTask(writer, task);
                // Checked after every task, so a large batch stops being built as soon as its text
                // plus the 64 KiB reserve would pass kMaxFrameBytes.
                if (writer.Text().size() + kReplyReserve > kMaxFrameBytes)
                    return std::nullopt;
            }
            writer.EndObject();
        }
        writer.EndArray();
        writer.Key("errors").BeginArray();
        for (const engine::RefusedLink& r : refused)
        {
            const auto [code, message] = Refusal(r.reason);
            writer.BeginObject();
            writer.Int("line", static_cast<std::int64_t>(r.line));
            writer.String("url", r.url);
            writer.String("code", code);
            writer.String("message", message);
            // listedId 0 means no listed task holds the link, so the "id" key is left out.
            if (r.listedId != 0)
                writer.Int("id", r.listedId);
            writer.EndObject();
        }
        writer.EndArray();
        writer.EndObject();
        return writer.Take();
    };
    std::optional<std::string> reply = write(true);
    // The errors array is not measured inside write, so the finished reply is measured again, and
    // an oversized one falls back to the id-only form.
    if (!reply || reply->size() + kReplyReserve > kMaxFrameBytes)
        reply = write(false);
    // write(false) never returns nullopt (only the task-object branch does), so *reply is always
    // set here.
    response.data = std::move(*reply);
    // A partial success still carries its data. For example, 3 added and 2 refused gives ok false
    // with "2 of 5 links were refused" beside the three new ids.
    if (!refused.empty())
    {
        Fail(response, "links_refused",
             std::to_string(refused.size()) + " of " + std::to_string(added.size() + refused.size()) +
                 " links were refused");
    }
}

// The members of an add besides its links, each a string when present; false with `why` naming one
// of another kind.
bool ReadAddOptions(const ApiRequest& request, engine::AddOptions& options, std::string& why)
{
    // Pointers to members let one loop read all six string options. When a later member has the
    // wrong kind, the earlier ones have already been copied into options.
    const struct
    {
        const char* key;
        std::string engine::AddOptions::*member;
    } kMembers[] = {
        {"checksum", &engine::AddOptions::checksum},   {"referer", &engine::AddOptions::referer},
        {"userAgent", &engine::AddOptions::userAgent}, {"cookies", &engine::AddOptions::cookies},
        {"headers", &engine::AddOptions::headers},     {"fileName", &engine::AddOptions::fileName},
    };
    for (const auto& m : kMembers)
    {
        const JsonValue* value = request.members.Find(m.key);
        // null counts as absent, so "fileName":null means no name rather than an error.
        if (value == nullptr || value->kind == JsonValue::Kind::kNull)
            continue;
        if (value->kind != JsonValue::Kind::kString)
        {
            why = std::string(m.key) + " must be a string";
            return false;
        }
        options.*m.member = value->text;
    }
    return true;
}

void Add(engine::DownloadEngine& engine, const ApiRequest& request, ApiResponse& response)
{
    engine::AddOptions options;
    std::string why;
    if (!ReadAddOptions(request, options, why))
        return Fail(response, "bad_request", why);
    // "again": true (or 1) adds a link whose listed task finished.
    options.again = request.members.GetInt("again", 0) != 0;
    // Any non-null "urls" takes the batch path, even when "url" is also present; "url" is then not
    // read.
    if (const JsonValue* urls = request.members.Find("urls"); urls != nullptr && urls->kind != JsonValue::Kind::kNull)
    {
        // One digest names one file; so do a suggested name and one page's session.
        if (!options.checksum.empty())
            return Fail(response, "bad_request", "checksum goes with a single url");
        if (!options.referer.empty() || !options.userAgent.empty() || !options.cookies.empty() ||
            !options.headers.empty() || !options.fileName.empty())
            return Fail(response, "bad_request",
                        "referer, userAgent, cookies, headers and fileName go with a single url");
        return AddMany(engine, request.members.GetString("urls", ""), options, response);
    }
    const std::string url = request.members.GetString("url", "");
    // An empty or missing url is refused before any engine call.
    if (url.empty())
        return Fail(response, "bad_request", "url is required");
    // Only the form of a given checksum is checked here; an empty one means none.
    if (!options.checksum.empty() && !engine::IsChecksum(options.checksum))
        return Fail(response, "bad_request", "checksum must be sha-256=<hex>, sha-512=<hex> or sha-1=<hex>");
    // Checked before the link, so a bad header is named even when the link is bad too.
    if (why = engine::CheckAddOptions(options); !why.empty())
        return Fail(response, "bad_request", why);
    const engine::AddOutcome outcome = engine.AddLink(url, options);
    const std::int32_t id = outcome.id;
    // kBadOptions carries the engine's own explanation in outcome.why, which is reported in place
    // of Refusal's generic text.
    if (id <= 0 && outcome.reason == engine::AddRefusal::kBadOptions)
        return Fail(response, "bad_request", outcome.why);
    if (id <= 0)
    {
        if (outcome.reason == engine::AddRefusal::kInvalidUrl ||
            outcome.reason == engine::AddRefusal::kControlCharacter)
            return Fail(response, "invalid_url", RefusalMessage(common::SanitizeUtf8(url)));
        const auto [code, message] = Refusal(outcome.reason);
        // The task that holds the link, so a script can follow it instead.
        if (outcome.listedId != 0)
        {
            JsonWriter writer;
            writer.BeginObject().Int("id", outcome.listedId).EndObject();
            response.data = writer.Take();
        }
        // Because Fail keeps data, a refusal can carry the holder's id, for example already_listed
        // together with {"id":7}.
        return Fail(response, code, message);
    }
    engine::TaskSnapshot task;
    if (!engine.GetTask(id, task))
    {
        // Removed by someone else in between: still report the id that was created.
        task.id = id;
    }
    // The reply has the same {"id","task"} shape as pause and resume answers.
    response.data = TaskWithIdJson(id, task);
}

void ActOnTask(engine::DownloadEngine& engine, const ApiRequest& request, ApiResponse& response,
               engine::TaskAction action)
{
    std::int32_t id = 0;
    engine::TaskSnapshot task;
    // The task is read first, so an unknown id answers not_found before any action reaches the
    // engine.
    if (!ReadTaskId(request, id) || !engine.GetTask(id, task))
        return Fail(response, "not_found", "task not found");
    engine.Apply(action, id);
    if (action == engine::TaskAction::kRemove)
    {
        JsonWriter writer;
        // A removed task has no snapshot worth showing, so the reply is only the id and
        // removed:true.
        writer.BeginObject().Int("id", id).Bool("removed", true).EndObject();
        response.data = writer.Take();
        return;
    }
    // The task may have been removed in between; then the snapshot taken before stands.
    (void)engine.GetTask(id, task);
    response.data = TaskWithIdJson(id, task);
}

void Limit(const ApiContext& context, const ApiRequest& request, ApiResponse& response)
{
    // bytesPerSec is preferred and "value" is only its fallback; with neither given the limit
    // becomes 0.
    const std::int64_t fallback = request.members.GetInt("value", 0);
    std::int64_t value = request.members.GetInt("bytesPerSec", fallback);
    // Negative values become 0; for example, -5 sets the same limit as 0.
    if (value < 0)
        value = 0;
    // Non-null here, because HandleApiCommand answers not_ready before dispatching when there is
    // no engine.
    context.engine->SetSpeedLimit(static_cast<std::uint64_t>(value));
    response.data = StatusJson(context);
}

std::string ConfigJson(const ApiContext& context)
{
    const engine::EngineSettings settings = context.engine->Settings();
    JsonWriter writer;
    writer.BeginObject();
    writer.UInt("speedLimit", settings.speedLimit);
    writer.Int("maxActive", settings.maxActive);
    writer.String("downloadDir", settings.downloadDir);
    // downloadDir is the stored setting, while downloadDirInUse is the folder this context reports
    // in status.
    writer.String("downloadDirInUse", context.folder);
    writer.Bool("notify", settings.notify);
    writer.EndObject();
    return writer.Take();
}

// A whole number member; `bad` is set when it is there with another kind or below `min`.
std::optional<std::int64_t> ConfigNumber(const ApiRequest& request, std::string_view key, std::int64_t min, bool& bad)
{
    const JsonValue* value = request.members.Find(key);
    if (value == nullptr || value->kind == JsonValue::Kind::kNull)
        return std::nullopt;
    if (value->kind != JsonValue::Kind::kInteger)
    {
        bad = true;
        return std::nullopt;
    }
    // Using min - 1 as the default makes a failed read fall below min and count as bad.
    const std::int64_t number = request.members.GetInt(key, min - 1);
    if (number < min)
        bad = true;
    return number;
}

// "config" with "action": "get" (the default) or "set" with any of speedLimit (bytes per second,
// 0 unlimited), maxActive (1..10), downloadDir (absolute; "" the default; the next start's) and
// notify (true or false). Every member given is checked before any is applied.
void Config(const ApiContext& context, const ApiRequest& request, ApiResponse& response)
{
    const std::string action = request.members.GetString("action", "get");
    if (Is(action, "get"))
    {
        response.data = ConfigJson(context);
        return;
    }
    if (!Is(action, "set"))
        return Fail(response, "bad_request", "action must be get or set");
    engine::SettingsChange change;
    bool bad = false;
    // bad starts false, so here it reflects only speedLimit. A non-integer or negative value sets
    // bad and leaves change.speedLimit unset.
    if (const auto limit = ConfigNumber(request, "speedLimit", 0, bad); limit && !bad)
        change.speedLimit = static_cast<std::uint64_t>(*limit);
    if (bad)
        return Fail(response, "bad_value", "speedLimit must be a whole number of bytes per second, 0 for none");
    if (const JsonValue* max = request.members.Find("maxActive"); max != nullptr && max->kind != JsonValue::Kind::kNull)
    {
        if (max->kind != JsonValue::Kind::kInteger)
            return Fail(response, "bad_value", "maxActive must be 1..10");
        // Only the kind is checked at this point; the value goes into the change as given.
        change.maxActive = request.members.GetInt("maxActive", 0);
    }
    if (const JsonValue* dir = request.members.Find("downloadDir");
        dir != nullptr && dir->kind != JsonValue::Kind::kNull)
    {
        if (dir->kind != JsonValue::Kind::kString)
            return Fail(response, "bad_value", "downloadDir must be a text");
        change.downloadDir = request.members.GetString("downloadDir", "");
    }
    if (const JsonValue* notify = request.members.Find("notify");
        notify != nullptr && notify->kind != JsonValue::Kind::kNull)
    {
        if (notify->kind != JsonValue::Kind::kBoolean)
            return Fail(response, "bad_value", "notify must be true or false");
        change.notify = notify->boolean;
    }
    // Absent or null members leave their optional unset, so a set with none of the four is refused
    // instead of reporting an empty change.
    if (!change.speedLimit && !change.maxActive && !change.downloadDir && !change.notify)
        return Fail(response, "bad_request", "config set needs speedLimit, maxActive, downloadDir or notify");
    std::string why;
    // Every given member has passed its kind check before this single call, so one bad member
    // means none of them reach the engine.
    if (!context.engine->ChangeSettings(change, why))
        return Fail(response, "bad_value", why);
    response.data = ConfigJson(context);
}

void ClearDone(engine::DownloadEngine& engine, ApiResponse& response)
{
    // ClearDone's count of removed tasks is the whole answer.
    const int removed = engine.ClearDone();
    JsonWriter writer;
    writer.BeginObject().Int("removed", removed).EndObject();
    response.data = writer.Take();
}

} // namespace

std::string StatusObjectJson(const ApiContext& context)
{
    return StatusJson(context);
}

// A bare task object without the id wrapper that TaskWithIdJson adds.
std::string TaskObjectJson(const engine::TaskSnapshot& task)
{
    JsonWriter writer;
    WriteTask(writer, task);
    return writer.Take();
}

namespace
{

std::string ChangeJson(std::uint64_t change)
{
    JsonWriter writer;
    writer.BeginObject().UInt("change", change).EndObject();
    return writer.Take();
}

// Answers {"change":N} once the engine's change number differs from `after`, or when `timeoutMs` pass
// (then with the same number). Parked on the server's I/O thread meanwhile, not on a handler thread.
void WaitForChange(engine::DownloadEngine& engine, const ApiRequest& request, ApiResponse& response)
{
    // A negative "after" is raised to 0, so it compares against the engine's unsigned change
    // number.
    const std::int64_t after = std::max<std::int64_t>(request.members.GetInt("after", 0), 0);
    const std::int64_t timeout_ms =
        std::clamp<std::int64_t>(request.members.GetInt("timeoutMs", kDefaultWaitMs), 0, kMaxWaitMs);
    // Captures the engine by reference and is kept in parkUntil after this call returns, which is
    // why the engine must outlive the server.
    const auto passed = [&engine, after] { return engine.ChangeNumber() != static_cast<std::uint64_t>(after); };
    // Reads the change number when the answer is sent, so a timed-out wait returns the current
    // number, which equals "after" unless it moved meanwhile.
    response.parkAnswer = [&engine](ApiResponse& r) { r.data = ChangeJson(engine.ChangeNumber()); };
    // With timeoutMs 0, or a change already past "after", parkUntil stays unset and the server
    // answers at once through parkAnswer.
    if (timeout_ms > 0 && !passed())
    {
        response.parkUntil = passed;
        response.parkFor = std::chrono::milliseconds(timeout_ms);
    }
}

} // namespace

bool HandleApiCommand(const ApiRequest& request, ApiResponse& response, void* user_data)
{
    response.ok = true;
    const std::string& cmd = request.cmd;
    static const ApiContext kNoContext;
    // A null user_data falls back to a default ApiContext, whose engine is null, so only "status"
    // and "quit" answer.
    const ApiContext& context = user_data != nullptr ? *static_cast<const ApiContext*>(user_data) : kNoContext;
    engine::DownloadEngine* engine = context.engine;

    if (Is(cmd, "status"))
    {
        response.data = StatusJson(context);
        return true;
    }
    if (Is(cmd, "quit"))
    {
        // Answer first; the owner's close path then stops the server, the engine and the process.
        response.data = StatusJson(context);
        // An empty request_close leaves afterSend unset, so "quit" then only answers.
        if (context.request_close)
            response.afterSend = context.request_close;
        return true;
    }
    if (engine == nullptr)
    {
        Fail(response, "not_ready", "download engine is not ready");
        return true;
    }

    if (Is(cmd, "list"))
        List(*engine, request, response);
    else if (Is(cmd, "get"))
        Get(*engine, request, response);
    else if (Is(cmd, "add"))
        Add(*engine, request, response);
    else if (Is(cmd, "pause"))
        ActOnTask(*engine, request, response, engine::TaskAction::kPause);
    else if (Is(cmd, "resume"))
        ActOnTask(*engine, request, response, engine::TaskAction::kResume);
    else if (Is(cmd, "remove") || Is(cmd, "delete"))
        ActOnTask(*engine, request, response, engine::TaskAction::kRemove);
    else if (Is(cmd, "pauseAll") || Is(cmd, "pause_all"))
    {
        // Answers with the full status so the client sees the new counts at once.
        engine->PauseAll();
        response.data = StatusJson(context);
    }
    else if (Is(cmd, "resumeAll") || Is(cmd, "resume_all"))
    {
        engine->ResumeAll();
        response.data = StatusJson(context);
    }
    else if (Is(cmd, "limit"))
        Limit(context, request, response);
    else if (Is(cmd, "config"))
        Config(context, request, response);
    else if (Is(cmd, "openDir") || Is(cmd, "open_dir"))
    {
        // Whether a file manager shows up is not examined.
        (void)platform::OpenWithDesktop(context.folder);
        response.data = StatusJson(context);
    }
    else if (Is(cmd, "clearDone") || Is(cmd, "clear_done"))
        ClearDone(*engine, response);
    else if (Is(cmd, "wait"))
        WaitForChange(*engine, request, response);
    else
        Fail(response, "bad_command", "unknown command: " + cmd);
    // Always true: failures travel in response.ok, so the server never has to replace this reply
    // with its own "unavailable" one.
    return true;
}

} // namespace api
