// The JSON texts the page reads: the two reply envelopes, the poll reply, the state object and the
// task object. They are written by hand in a fixed key order with no white space, and their string
// escaping is their own (control characters as \u00XX with upper-case digits, nothing else beyond
// the usual five); the local API writes its JSON differently and the two must stay apart.
#pragma once

#include "engine/engine.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ui_bridge
{

// What the state object reports; built from one snapshot of the table.
struct EngineSummary
{
    std::string download_dir;
    std::uint64_t speed_limit = 0;
    std::int32_t task_count = 0;
    std::int32_t queued = 0;
    std::int32_t active = 0;
    std::int32_t paused = 0;
    std::int32_t done = 0;
    std::int32_t error = 0;
};

// The largest page of task objects one poll reply carries, and the UTF-16 budget after which a page
// ends (the object that crosses it is still included); together they keep a reply inside the
// command runner's buffer.
inline constexpr std::int32_t kMaxPageTasks = 1000;
inline constexpr std::int32_t kDefaultPageTasks = 300;
inline constexpr std::size_t kPageBudgetUnits = 190000;

// Appends `text` as a JSON string. Invalid UTF-8 is replaced first, so the page always gets valid text.
void AppendPageString(std::string& out, std::string_view text);

[[nodiscard]] EngineSummary SummarizeTasks(std::string download_dir, std::uint64_t speed_limit,
                                           const engine::TaskCounts& counts);
[[nodiscard]] EngineSummary SummarizeTasks(std::string download_dir, std::uint64_t speed_limit,
                                           const std::vector<engine::TaskSnapshot>& tasks);

[[nodiscard]] std::string StateObject(const EngineSummary& summary);
[[nodiscard]] std::string TaskObject(const engine::TaskSnapshot& task);

// {"ok":false,"message":...}
[[nodiscard]] std::string FailureEnvelope(std::string_view message);

// {"ok":true[,"<key>":<value>],"state":...}; an empty key writes no extra member.
[[nodiscard]] std::string SuccessEnvelope(std::string_view extra_key, std::int32_t extra_value,
                                          const EngineSummary& summary);

struct TaskPage
{
    std::int32_t count = 0;  // tasks in the snapshot
    std::int32_t offset = 0; // clamped
    std::int32_t shown = 0;  // objects written
    std::string objects;     // the task objects joined by ","
};

// A link an add refused: its line, the link (without login), the reason's code ("invalid_url",
// "control_character", "duplicate_url", "already_listed", "already_done", "bad_options",
// "no_id_left") and the listed task that holds it, if any.
struct RefusedLine
{
    std::int64_t line = 0;
    std::string url;
    std::string code;
    std::int32_t listed_id = 0;
};

// {"ok":true,"added":N,"refused":[{"line","url","code"[,"id"]}…],"message":...,"state":...}: an
// add that refused some lines; `message` names what was added and what was refused and why.
[[nodiscard]] std::string AddReply(std::int32_t added, const std::vector<RefusedLine>& refused,
                                   std::string_view message, const EngineSummary& summary);

// Cuts one page from a snapshot. A negative offset counts as 0; `max_tasks` below 1 means the
// default page size and above the largest page means the largest page.
[[nodiscard]] TaskPage CutTaskPage(const std::vector<engine::TaskSnapshot>& tasks, std::int32_t offset,
                                   std::int32_t max_tasks);
// The same over a window of the table that begins at `offset` of `count` listed tasks.
[[nodiscard]] TaskPage CutTaskWindow(const std::vector<engine::TaskSnapshot>& window, std::int32_t count,
                                     std::int32_t offset, std::int32_t max_tasks);
// The clamped offset and page size a poll asks the engine for.
[[nodiscard]] std::int32_t PageOffset(std::int32_t offset);
[[nodiscard]] std::int32_t PageSize(std::int32_t max_tasks);

// `change`, when not 0, is the engine's change number read before the page was taken: the page
// waits for the next change after it ("waitchange") before it pulls the table again.
[[nodiscard]] std::string PollReply(const EngineSummary& summary, const TaskPage& page, std::uint64_t change = 0);
// {"ok":true,"change":N}: the answer to "waitchange".
[[nodiscard]] std::string ChangeReply(std::uint64_t change);
// {"ok":true,"speedLimit":…,"maxActive":…,"downloadDir":…,"downloadDirInUse":…,"notify":…}: the
// engine's settings ("downloadDir" empty for the default) and the folder its tasks go to now.
[[nodiscard]] std::string ConfigReply(std::uint64_t speed_limit, std::int32_t max_active, std::string_view download_dir,
                                      std::string_view folder_in_use, bool notify);

} // namespace ui_bridge
