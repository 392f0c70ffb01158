/*
 * Builds the JSON texts the page reads by appending fixed key names and values to a std::string,
 * with AppendPageString as the single path for every string value. SummarizeTasks turns a folder,
 * a speed limit and per-state counts into an EngineSummary, which StateObject writes and which the
 * success, add and poll replies embed as "state". TaskObject lets engine::WriteTaskFields drive a
 * PageFields writer that opens the object on its first key. PageOffset and PageSize clamp the
 * paging arguments, CutTaskWindow joins task objects until a count or UTF-16 budget is reached,
 * and PollReply wraps that page with the totals and a "more" flag.
 */
#include "ui_bridge/page_views.h"

#include "common/text.h"
#include "engine/task_fields.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <utility>
#include <vector>

namespace ui_bridge
{
namespace
{

// Small writers shared by the state object, the task fields and the envelopes; numbers go out as
// plain decimal from std::to_string.
void AppendSigned(std::string& out, std::int64_t value)
{
    out += std::to_string(value);
}

void AppendUnsigned(std::string& out, std::uint64_t value)
{
    out += std::to_string(value);
}

void AppendBool(std::string& out, bool value)
{
    out += value ? "true" : "false";
}

} // namespace

void AppendPageString(std::string& out, std::string_view text)
{
    // Sanitizing first means every byte at or above 0x20 can be copied as is, since the text is
    // then valid UTF-8; only the five named escapes and the other control bytes are rewritten.
    const std::string valid = common::SanitizeUtf8(text);
    out.reserve(out.size() + valid.size() + 10);
    out.push_back('"');
    for (const char c : valid)
    {
        switch (c)
        {
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
            {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
                out += escaped;
            }
            else
            {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}

EngineSummary SummarizeTasks(std::string download_dir, std::uint64_t speed_limit, const engine::TaskCounts& counts)
{
    EngineSummary summary;
    summary.download_dir = std::move(download_dir);
    summary.speed_limit = speed_limit;
    summary.task_count = static_cast<std::int32_t>(counts.total);
    summary.queued = static_cast<std::int32_t>(counts.queued);
    summary.active = static_cast<std::int32_t>(counts.active);
    summary.paused = static_cast<std::int32_t>(counts.paused);
    summary.done = static_cast<std::int32_t>(counts.done);
    summary.error = static_cast<std::int32_t>(counts.error);
    return summary;
}

EngineSummary SummarizeTasks(std::string download_dir, std::uint64_t speed_limit,
                             const std::vector<engine::TaskSnapshot>& tasks)
{
    // The list is walked once and each snapshot is tallied by its state; the counts then take the
    // same path as the overload that is given counts directly.
    engine::TaskCounts counts;
    for (const engine::TaskSnapshot& task : tasks)
        counts.Add(task.state);
    return SummarizeTasks(std::move(download_dir), speed_limit, counts);
}

std::string StateObject(const EngineSummary& summary)
{
    std::string out = "{\"downloadDir\":";
    AppendPageString(out, summary.download_dir);
    out += ",\"speedLimit\":";
    AppendUnsigned(out, summary.speed_limit);
    out += ",\"taskCount\":";
    AppendSigned(out, summary.task_count);
    out += ",\"queued\":";
    AppendSigned(out, summary.queued);
    out += ",\"active\":";
    AppendSigned(out, summary.active);
    out += ",\"paused\":";
    AppendSigned(out, summary.paused);
    out += ",\"done\":";
    AppendSigned(out, summary.done);
    out += ",\"error\":";
    AppendSigned(out, summary.error);
    out.push_back('}');
    return out;
}

namespace
{

// The page's JSON for engine::WriteTaskFields.
class PageFields
{
public:
    explicit PageFields(std::string& out) : out_(out) {}
    void Signed(std::string_view key, std::int64_t value) { AppendSigned(Key(key), value); }
    void Unsigned(std::string_view key, std::uint64_t value) { AppendUnsigned(Key(key), value); }
    void Flag(std::string_view key, bool value) { AppendBool(Key(key), value); }
    void Text(std::string_view key, std::string_view value) { AppendPageString(Key(key), value); }

private:
    // Every field goes through here: the first call opens the object with '{' and later ones add
    // ',', so the caller must write the closing '}' once the fields are done.
    std::string& Key(std::string_view key)
    {
        out_.push_back(first_ ? '{' : ',');
        first_ = false;
        out_.push_back('"');
        out_ += key;
        out_ += "\":";
        return out_;
    }

    std::string& out_;
    bool first_ = true;
};

} // namespace

std::string TaskObject(const engine::TaskSnapshot& task)
{
    std::string out;
    PageFields fields(out);
    engine::WriteTaskFields(task, fields, engine::RareFields::kWhenSet);
    // Closes the object that PageFields opened with its first key; which fields appear is decided
    // by engine::WriteTaskFields.
    out.push_back('}');
    return out;
}

std::string FailureEnvelope(std::string_view message)
{
    std::string out = "{\"ok\":false,\"message\":";
    AppendPageString(out, message);
    out.push_back('}');
    return out;
}

std::string SuccessEnvelope(std::string_view extra_key, std::int32_t extra_value, const EngineSummary& summary)
{
    std::string out = "{\"ok\":true";
    // An empty key leaves the reply as ok plus state; a nonempty key is written as given, without
    // escaping.
    if (!extra_key.empty())
    {
        out += ",\"";
        out += extra_key;
        out += "\":";
        AppendSigned(out, extra_value);
    }
    out += ",\"state\":";
    out += StateObject(summary);
    out.push_back('}');
    return out;
}

std::string AddReply(std::int32_t added, const std::vector<RefusedLine>& refused, std::string_view message,
                     const EngineSummary& summary)
{
    std::string out = "{\"ok\":true,\"added\":";
    AppendSigned(out, added);
    out += ",\"refused\":[";
    for (std::size_t i = 0; i < refused.size(); ++i)
    {
        const RefusedLine& r = refused[i];
        // The first refused entry has no leading comma, so an empty list gives "refused":[].
        out += i == 0 ? "{\"line\":" : ",{\"line\":";
        AppendSigned(out, r.line);
        out += ",\"url\":";
        AppendPageString(out, r.url);
        out += ",\"code\":";
        AppendPageString(out, r.code);
        // A listed_id of 0 means no listed task holds the link, so "id" is left out.
        if (r.listed_id != 0)
        {
            out += ",\"id\":";
            AppendSigned(out, r.listed_id);
        }
        out.push_back('}');
    }
    out += "],\"message\":";
    AppendPageString(out, message);
    out += ",\"state\":";
    out += StateObject(summary);
    out.push_back('}');
    return out;
}

std::int32_t PageOffset(std::int32_t offset)
{
    // Negative offsets become 0; positive ones pass unchanged, even past the end of the table.
    return offset < 0 ? 0 : offset;
}

std::int32_t PageSize(std::int32_t max_tasks)
{
    // For example 0 or -5 give 300, 5000 gives 1000 and 50 stays 50.
    if (max_tasks < 1)
        return kDefaultPageTasks;
    return max_tasks > kMaxPageTasks ? kMaxPageTasks : max_tasks;
}

TaskPage CutTaskWindow(const std::vector<engine::TaskSnapshot>& window, std::int32_t count, std::int32_t offset,
                       std::int32_t max_tasks)
{
    TaskPage page;
    page.count = count;
    page.offset = PageOffset(offset);
    max_tasks = PageSize(max_tasks);
    // Counts the UTF-16 length of the joined objects, leaving out the commas between them.
    std::size_t units = 0;
    for (const engine::TaskSnapshot& task : window)
    {
        const std::string object = TaskObject(task);
        if (page.shown > 0)
            page.objects.push_back(',');
        page.objects += object;
        ++page.shown;
        units += common::Utf16Length(object);
        // The limits are checked after the object is added, so a nonempty window always yields at
        // least one object and the one that crosses the budget stays; with objects of 100000 units
        // each, the page stops after two, at 200000 units.
        if (page.shown >= max_tasks || units > kPageBudgetUnits)
            break;
    }
    return page;
}

TaskPage CutTaskPage(const std::vector<engine::TaskSnapshot>& tasks, std::int32_t offset, std::int32_t max_tasks)
{
    // An offset past the end gives an empty window, so the page reports the full count and shows
    // nothing.
    const auto from = std::min(tasks.size(), static_cast<std::size_t>(PageOffset(offset)));
    // The whole tail from the offset is copied; CutTaskWindow then stops at the page size or the
    // budget.
    const std::vector<engine::TaskSnapshot> window(tasks.begin() + static_cast<std::ptrdiff_t>(from), tasks.end());
    // The raw offset is passed on; CutTaskWindow clamps it again through PageOffset.
    return CutTaskWindow(window, static_cast<std::int32_t>(tasks.size()), offset, max_tasks);
}

std::string PollReply(const EngineSummary& summary, const TaskPage& page, std::uint64_t change)
{
    std::string out = "{\"ok\":true,\"state\":";
    out += StateObject(summary);
    out += ",\"tasks\":[";
    out += page.objects;
    out += "],\"count\":";
    AppendSigned(out, page.count);
    out += ",\"offset\":";
    AppendSigned(out, page.offset);
    out += ",\"shown\":";
    AppendSigned(out, page.shown);
    // With offset 300, shown 300 and count 700, 600 < 700 gives true; at offset 400 the sum is 700
    // and it gives false.
    out += ",\"more\":";
    // 64-bit so that an offset near the largest int cannot overflow the sum.
    AppendBool(out, static_cast<std::int64_t>(page.offset) + page.shown < page.count);
    // A change of 0 leaves the member out, which is also the default argument.
    if (change != 0)
    {
        out += ",\"change\":";
        out += std::to_string(change);
    }
    out.push_back('}');
    return out;
}

std::string ConfigReply(std::uint64_t speed_limit, std::int32_t max_active, std::string_view download_dir,
                        std::string_view folder_in_use, bool notify)
{
    std::string out = "{\"ok\":true,\"speedLimit\":";
    AppendUnsigned(out, speed_limit);
    out += ",\"maxActive\":";
    AppendSigned(out, max_active);
    out += ",\"downloadDir\":";
    AppendPageString(out, download_dir);
    out += ",\"downloadDirInUse\":";
    AppendPageString(out, folder_in_use);
    out += ",\"notify\":";
    AppendBool(out, notify);
    out.push_back('}');
    return out;
}

std::string ChangeReply(std::uint64_t change)
{
    return "{\"ok\":true,\"change\":" + std::to_string(change) + "}";
}

} // namespace ui_bridge
