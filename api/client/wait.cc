#include "api/client/wait.h"

#include "api/client/client.h"
#include "api/protocol/envelope.h"
#include "api/protocol/json.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace api
{
namespace
{

constexpr std::int32_t kStateDone = 4;
constexpr std::int32_t kStateError = 5;
constexpr std::int32_t kStateCanceled = 6;
constexpr auto kPollPause = std::chrono::milliseconds(50);
constexpr std::int64_t kChangeWaitMs = 1000;
constexpr auto kRedrawPause = std::chrono::milliseconds(100);
// Reading every task of a long list costs the engine and the client far more than a look at its
// counts: it is done at most this often, with the counts looked at in between.
constexpr auto kListEvery = std::chrono::milliseconds(100);
constexpr auto kCountsPause = std::chrono::milliseconds(10);
// Above this many unfinished tasks one "list" costs less than a "get" for each.
constexpr std::size_t kGetEachUpTo = 16;
constexpr std::int64_t kListLimit = 5000;

volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int)
{
    g_interrupted = 1;
}

// Terminal cells of one character: two for the wide East Asian ranges, one otherwise.
int CellWidth(std::uint32_t cp)
{
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) || (cp >= 0x20000);
    return wide ? 2 : 1;
}

// The next character of `text` at `pos`: its byte length and code point (a stray byte counts as one).
std::size_t NextChar(std::string_view text, std::size_t pos, std::uint32_t& cp)
{
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (pos + length > text.size())
        length = 1;
    cp = length == 1 ? lead : (lead & (0xFF >> (length + 1)));
    for (std::size_t i = 1; i < length; ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    return length;
}

// `text` cut or padded to exactly `cells` cells; a cut text ends in "…".
std::string Fit(std::string_view text, int cells)
{
    std::string out;
    int used = 0;
    for (std::size_t pos = 0; pos < text.size();)
    {
        std::uint32_t cp = 0;
        const std::size_t length = NextChar(text, pos, cp);
        const int width = cp < 0x20 ? 1 : CellWidth(cp);
        // Room for the "…" unless this is the last character and it fits.
        const bool last = pos + length == text.size();
        if (used + width > cells - (last ? 0 : 1))
        {
            if (!last || used + width > cells)
            {
                out += "\u2026";
                ++used;
                break;
            }
        }
        out.append(cp < 0x20 ? std::string_view(" ") : text.substr(pos, length));
        used += width;
        pos += length;
    }
    out.append(static_cast<std::size_t>(std::max(0, cells - used)), ' ');
    return out;
}

std::string PadLeft(const std::string& text, std::size_t width)
{
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::uint64_t ReadUnsigned(const JsonObject& object, std::string_view key)
{
    const std::int64_t value = object.GetInt(key, 0);
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// The flat members of a task object (a task also carries nested ones, such as the names of its
// request headers, which a flat parse would refuse as a whole).
bool ParseTaskObject(std::string_view raw, JsonObject& out)
{
    std::vector<RawMember> members;
    if (!RawMembers(raw, members))
        return false;
    std::string flat = "{";
    for (const auto& [key, value] : members)
    {
        if (value.empty() || value.front() == '[' || value.front() == '{')
            continue;
        if (flat.size() > 1)
            flat.push_back(',');
        flat.append("\"").append(key).append("\":").append(value);
    }
    flat.push_back('}');
    std::string error;
    return ParseFlatObject(flat, out, error);
}

// One task the client waits for.
struct Tracked
{
    std::int32_t id = 0;
    std::string task;     // the last task object seen (raw JSON); empty until one is
    bool removed = false; // "get" no longer finds it
    std::int32_t state = 0;

    [[nodiscard]] bool Ended() const
    {
        return removed || state == kStateDone || state == kStateError || state == kStateCanceled;
    }
    [[nodiscard]] bool Failed() const { return Ended() && state != kStateDone; }

    void Update(std::string_view raw)
    {
        task.assign(raw);
        // Only the state is read here, straight from its raw value: a list of thousands is read often.
        const std::string_view value = RawValueOf(task, "state");
        std::int32_t read = 0;
        if (!value.empty() && std::from_chars(value.data(), value.data() + value.size(), read).ec == std::errc())
            state = read;
    }

    // The task object as the final answer shows it: a removed task reads as canceled. Every other
    // member stays as the engine wrote it.
    [[nodiscard]] std::string FinalObject() const
    {
        if (!removed || task.empty())
            return task;
        std::vector<RawMember> members;
        if (!RawMembers(task, members))
            return task;
        JsonWriter writer;
        writer.BeginObject();
        for (const auto& [key, value] : members)
        {
            writer.Key(key);
            if (key == "state")
                writer.Int(kStateCanceled);
            else if (key == "stateName")
                writer.String(std::string_view("canceled"));
            else
                writer.Raw(value);
        }
        writer.EndObject();
        return writer.Take();
    }
};

std::int32_t IdOf(std::string_view object)
{
    // The id is a plain integer member; everything else of the object is skipped.
    const std::string_view raw = RawValueOf(object, "id");
    std::int32_t id = 0;
    const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), id);
    return ec == std::errc() && end == raw.data() + raw.size() ? id : 0;
}

class Waiter
{
public:
    Waiter(std::string_view app_name, std::uint32_t timeout_ms) : app_name_(app_name), timeout_ms_(timeout_ms)
    {
        tty_ = ::isatty(STDERR_FILENO) == 1;
    }

    // The tasks of an add or resume answer's data, in order, with the objects it carries.
    void TrackFrom(std::string_view data)
    {
        std::vector<std::string_view> entries;
        if (const std::string_view tasks = RawValueOf(data, "tasks"); !tasks.empty())
        {
            if (!RawElements(tasks, entries))
                entries.clear();
        }
        else
        {
            entries.push_back(data);
        }
        for (const std::string_view entry : entries)
        {
            Tracked item;
            item.id = IdOf(entry);
            if (item.id <= 0)
                continue;
            if (const std::string_view task = RawValueOf(entry, "task"); !task.empty())
                item.Update(task);
            index_[item.id] = items_.size();
            items_.push_back(std::move(item));
        }
    }

    [[nodiscard]] bool Empty() const { return items_.empty(); }

    // Polls until every task has ended, Ctrl+C, or a failed exchange (false, with `error`).
    bool Run(std::string& error)
    {
        auto last_draw = std::chrono::steady_clock::time_point{};
        for (;;)
        {
            // A wait that ended at its deadline brings nothing new to read.
            if ((moved_ || stale_) && !RefreshWhenDue(error))
                return false;
            const bool ended = std::all_of(items_.begin(), items_.end(), [](const Tracked& t) { return t.Ended(); });
            const auto now = std::chrono::steady_clock::now();
            if (tty_ && (ended || now - last_draw >= kRedrawPause))
            {
                Draw();
                last_draw = now;
            }
            if (ended || g_interrupted != 0)
                return true;
            if (stale_)
            {
                // Ctrl+C ends the pause at once.
                (void)::poll(nullptr, 0, static_cast<int>(kCountsPause.count()));
                continue;
            }
            if (!WaitForChange(error))
                return false;
            if (g_interrupted != 0)
                return true;
        }
    }

    [[nodiscard]] bool AnyFailed() const
    {
        return std::any_of(items_.begin(), items_.end(), [](const Tracked& t) { return t.Failed(); });
    }

    // `data` with each task object replaced by the last one seen.
    [[nodiscard]] std::string FinalData(std::string_view data) const
    {
        std::vector<RawMember> members;
        if (!RawMembers(data, members))
            return std::string(data);
        const std::int32_t single_id = IdOf(data);
        JsonWriter writer;
        writer.BeginObject();
        for (const auto& [key, value] : members)
        {
            writer.Key(key);
            if (key == "task" && Find(single_id) != nullptr && !Find(single_id)->task.empty())
            {
                writer.Raw(Find(single_id)->FinalObject());
            }
            else if (key == "tasks")
            {
                writer.BeginArray();
                for (const Tracked& item : items_)
                {
                    writer.BeginObject().Int("id", item.id);
                    if (!item.task.empty())
                        writer.Key("task").Raw(item.FinalObject());
                    writer.EndObject();
                }
                writer.EndArray();
            }
            else
            {
                writer.Raw(value);
            }
        }
        writer.EndObject();
        return writer.Take();
    }

    void FinishDrawing()
    {
        if (tty_ && drawn_ > 0)
            drawn_ = 0; // the lines stay as they are; the shell prompt follows them
    }

private:
    [[nodiscard]] const Tracked* Find(std::int32_t id) const
    {
        const auto found = index_.find(id);
        return found == index_.end() ? nullptr : &items_[found->second];
    }

    bool Ask(const JsonObject& arguments, std::string_view cmd, std::string& response, std::string& error)
    {
        const Exchange exchange =
            ExchangeWithServer(app_name_, BuildRequestJson("", cmd, arguments), timeout_ms_, Launch::kForbidden);
        if (!exchange.ok)
        {
            error = exchange.error.empty() ? "app is not running" : exchange.error;
            return false;
        }
        response = exchange.response;
        return true;
    }

    // Until the engine's change number moves from the one seen last (the first call answers at once
    // with it), or a short wait passes, so that Ctrl+C is never kept long. An engine without "wait"
    // is polled after a short pause instead.
    bool WaitForChange(std::string& error)
    {
        if (!engine_waits_)
        {
            // Ctrl+C ends the pause at once.
            (void)::poll(nullptr, 0, static_cast<int>(kPollPause.count()));
            return true;
        }
        JsonObject arguments;
        arguments.SetInt("after", static_cast<std::int64_t>(change_));
        arguments.SetInt("timeoutMs", std::clamp<std::int64_t>(timeout_ms_ / 2, kPollPause.count(), kChangeWaitMs));
        std::string response;
        if (!Ask(arguments, "wait", response, error))
            return false;
        const std::string_view change = RawValueOf(RawValueOf(response, "data"), "change");
        std::uint64_t number = 0;
        if (change.empty() || std::from_chars(change.data(), change.data() + change.size(), number).ec != std::errc())
        {
            engine_waits_ = false;
            moved_ = true;
            return true;
        }
        moved_ = number != change_;
        change_ = number;
        return true;
    }

    // A change seen while many tasks are unfinished: the tasks are read when the last reading is
    // kListEvery old, or at once when the engine has nothing queued or running any more (then ours
    // have most likely ended). Otherwise `stale_` stays set, and the counts are looked at again
    // after a short pause.
    bool RefreshWhenDue(std::string& error)
    {
        const auto now = std::chrono::steady_clock::now();
        const auto unfinished = static_cast<std::size_t>(
            std::count_if(items_.begin(), items_.end(), [](const Tracked& t) { return !t.Ended(); }));
        if (unfinished > kGetEachUpTo && now - last_list_ < kListEvery)
        {
            bool idle = false;
            if (!EngineIdle(idle, error))
                return false;
            if (!idle)
            {
                stale_ = true;
                return true;
            }
        }
        stale_ = false;
        last_list_ = now;
        return Refresh(error);
    }

    // Nothing queued, probing or downloading in the whole engine. An answer without the counts
    // reads as idle, so that the tasks are read as before.
    bool EngineIdle(bool& idle, std::string& error)
    {
        std::string response;
        if (!Ask(JsonObject(), "status", response, error))
            return false;
        const std::string_view data = RawValueOf(response, "data");
        std::int64_t busy = 0;
        for (const std::string_view key : {std::string_view("queued"), std::string_view("active")})
        {
            const std::string_view raw = RawValueOf(data, key);
            std::int64_t count = 0;
            if (raw.empty() || std::from_chars(raw.data(), raw.data() + raw.size(), count).ec != std::errc())
            {
                idle = true;
                return true;
            }
            busy += count;
        }
        idle = busy == 0;
        return true;
    }

    bool Refresh(std::string& error)
    {
        std::vector<std::size_t> pending;
        for (std::size_t i = 0; i < items_.size(); ++i)
        {
            if (!items_[i].Ended())
                pending.push_back(i);
        }
        std::vector<bool> seen(items_.size(), false);
        if (pending.size() > kGetEachUpTo)
        {
            JsonObject arguments;
            arguments.SetInt("limit", kListLimit);
            std::string response;
            if (!Ask(arguments, "list", response, error))
                return false;
            std::vector<std::string_view> tasks;
            if (RawElements(RawValueOf(RawValueOf(response, "data"), "tasks"), tasks))
            {
                for (const std::string_view task : tasks)
                {
                    const auto found = index_.find(IdOf(task));
                    if (found != index_.end())
                    {
                        items_[found->second].Update(task);
                        seen[found->second] = true;
                    }
                }
            }
        }
        // Tasks beyond the list's reach, or few enough to ask for one by one.
        for (const std::size_t i : pending)
        {
            if (seen[i])
                continue;
            JsonObject arguments;
            arguments.SetInt("id", items_[i].id);
            std::string response;
            if (!Ask(arguments, "get", response, error))
                return false;
            const std::string_view task = RawValueOf(RawValueOf(response, "data"), "task");
            if (!task.empty())
                items_[i].Update(task);
            else if (RawValueOf(RawValueOf(response, "error"), "code") == "\"not_found\"")
                items_[i].removed = true;
        }
        return true;
    }

    [[nodiscard]] static int TerminalColumns()
    {
        winsize size{};
        if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
            return size.ws_col;
        return 80;
    }

    [[nodiscard]] static int TerminalRows()
    {
        winsize size{};
        if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0)
            return size.ws_row;
        return 24;
    }

    // Redraws the block of progress lines in place. A list longer than the terminal shows the tasks
    // still running first and one line that sums up the rest.
    void Draw()
    {
        const int width = TerminalColumns();
        const std::size_t room = static_cast<std::size_t>(std::max(2, TerminalRows() - 1));
        std::vector<const Tracked*> shown;
        std::size_t hidden_done = 0, hidden_failed = 0, hidden_waiting = 0;
        if (items_.size() <= room)
        {
            for (const Tracked& item : items_)
                shown.push_back(&item);
        }
        else
        {
            for (const Tracked& item : items_)
            {
                if (!item.Ended() && shown.size() + 1 < room)
                    shown.push_back(&item);
                else if (item.Ended() && !item.Failed())
                    ++hidden_done;
                else if (item.Failed())
                    ++hidden_failed;
                else
                    ++hidden_waiting;
            }
        }
        std::string out;
        // Appended piece by piece: GCC 12 misreads "literal" + std::string as an overlapping copy.
        if (drawn_ > 0)
            out.append("\x1b[").append(std::to_string(drawn_)).append("A");
        for (const Tracked* item : shown)
            out.append("\r").append(FormatProgressLine(FiguresOf(*item), width)).append("\x1b[K\n");
        std::size_t lines = shown.size();
        if (items_.size() > room)
        {
            const std::string summary = common::i18n::Format(
                common::i18n::Tr("另有 {1} 个：{2} 个已完成，{3} 个失败，{4} 个等待"),
                {std::to_string(hidden_done + hidden_failed + hidden_waiting), std::to_string(hidden_done),
                 std::to_string(hidden_failed), std::to_string(hidden_waiting)});
            out.append("\r").append(Fit(summary, width - 1)).append("\x1b[K\n");
            ++lines;
        }
        // Lines left over from a longer block before are cleared.
        for (std::size_t i = lines; i < drawn_; ++i)
            out += "\r\x1b[K\n";
        drawn_ = std::max(lines, drawn_);
        WriteToStdHandle(STDERR_FILENO, out);
    }

    [[nodiscard]] static ProgressFigures FiguresOf(const Tracked& item)
    {
        ProgressFigures figures;
        JsonObject object;
        (void)ParseTaskObject(item.task, object);
        figures.name = object.GetString("name", "");
        if (figures.name.empty())
            figures.name = object.GetString("url", "");
        figures.size = ReadUnsigned(object, "size");
        figures.done = ReadUnsigned(object, "done");
        figures.speed = ReadUnsigned(object, "speed");
        figures.state = item.removed ? kStateCanceled : item.state;
        figures.error = object.GetString("error", "");
        return figures;
    }

    std::string app_name_;
    std::uint32_t timeout_ms_;
    std::uint64_t change_ = 0; // the engine's change number the tasks were last read after
    bool engine_waits_ = true; // the engine answers "wait"
    bool moved_ = true;        // the last wait saw the number move
    bool stale_ = false;       // a change was seen but the tasks were not read yet
    std::chrono::steady_clock::time_point last_list_{};
    bool tty_ = false;
    std::size_t drawn_ = 0;
    std::vector<Tracked> items_;
    std::unordered_map<std::int32_t, std::size_t> index_;
};

} // namespace

std::string FormatSpeed(std::uint64_t bytes_per_second)
{
    if (bytes_per_second < 1024)
        return std::to_string(bytes_per_second) + " B/s";
    static constexpr const char* kUnits[] = {"KiB/s", "MiB/s", "GiB/s", "TiB/s"};
    double value = static_cast<double>(bytes_per_second) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(kUnits))
    {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string FormatRemaining(std::uint64_t size, std::uint64_t done, std::uint64_t speed)
{
    if (speed == 0 || size == 0 || done >= size)
        return "--:--";
    const std::uint64_t seconds = (size - done + speed - 1) / speed;
    if (seconds >= 100ULL * 3600)
        return "--:--";
    char text[32];
    if (seconds < 3600)
        std::snprintf(text, sizeof(text), "%u:%02u", static_cast<unsigned>(seconds / 60),
                      static_cast<unsigned>(seconds % 60));
    else
        std::snprintf(text, sizeof(text), "%u:%02u:%02u", static_cast<unsigned>(seconds / 3600),
                      static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
    return text;
}

std::string FormatProgressLine(const ProgressFigures& f, int width, common::i18n::Language language)
{
    using common::i18n::Translate;
    const bool moving = f.state == 1 || f.state == 2;
    std::string percent = " --%";
    if (f.size > 0)
        percent = PadLeft(std::to_string(std::min<std::uint64_t>(f.done * 100 / f.size, 100)) + "%", 4);
    std::string tail;
    switch (f.state)
    {
    case 0:
        tail = Translate("排队中", language);
        break;
    case 3:
        tail = Translate("已暂停", language);
        break;
    case kStateDone:
        tail = Translate("已完成", language);
        break;
    case kStateError:
        // The engine's text is Chinese whatever the locale; the line speaks the user's language.
        tail =
            common::i18n::Format(Translate("失败：{1}", language), {common::i18n::LocalizeApiText(f.error, language)});
        break;
    case kStateCanceled:
        tail = Translate("已取消", language);
        break;
    default:
        tail = FormatRemaining(f.size, f.done, f.speed);
        break;
    }
    const std::string speed = PadLeft(moving ? FormatSpeed(f.speed) : std::string(), 11);
    // Name, two spaces, "100%", two spaces, the speed, two spaces, then the time left or the state.
    const int name_cells = std::max(12, width - 1 - 31);
    // An error message takes the speed's place too, since it is the line's news.
    const std::string line = f.state == kStateError
                                 ? Fit(f.name, name_cells) + "  " + percent + "  " + tail
                                 : Fit(f.name, name_cells) + "  " + percent + "  " + speed + "  " + tail;
    // Never into the last column, where a terminal would wrap the line.
    std::string clipped = Fit(line, std::max(1, width - 1));
    while (!clipped.empty() && clipped.back() == ' ')
        clipped.pop_back();
    return clipped;
}

int WaitForTasks(std::string_view app_name, const std::string& response, std::uint32_t timeout_ms)
{
    const bool ok = RawValueOf(response, "ok") == "true";
    const std::string_view data = RawValueOf(response, "data");
    Waiter waiter(app_name, timeout_ms);
    waiter.TrackFrom(data);
    if (waiter.Empty())
    {
        WriteToStdHandle(STDOUT_FILENO, response + "\n");
        return ok ? 0 : 2;
    }

    g_interrupted = 0;
    struct sigaction action
    {
    };
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    struct sigaction previous
    {
    };
    ::sigaction(SIGINT, &action, &previous);
    std::string error;
    const bool reached = waiter.Run(error);
    ::sigaction(SIGINT, &previous, nullptr);
    waiter.FinishDrawing();

    const std::size_t at = static_cast<std::size_t>(data.data() - response.data());
    const std::string final_response =
        response.substr(0, at) + waiter.FinalData(data) + response.substr(at + data.size());
    WriteToStdHandle(STDOUT_FILENO, final_response + "\n");
    if (!reached)
    {
        ApiResponse failure;
        failure.ok = false;
        failure.code = "unavailable";
        failure.message = error;
        WriteToStdHandle(
            STDERR_FILENO,
            BuildResponseJson(ApiNameFor(kAppName), "", "cli", failure, static_cast<std::uint64_t>(::getpid())) + "\n");
        return 3;
    }
    if (g_interrupted != 0)
        return 130;
    if (!ok)
        return 2;
    return waiter.AnyFailed() ? 4 : 0;
}

} // namespace api
