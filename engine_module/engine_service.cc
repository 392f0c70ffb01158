#include "engine_module/engine_service.h"

#include "api/protocol/json.h"
#include "common/text.h"
#include "ui_bridge/page_views.h"
#include "ui_bridge/ui_args.h"
#include "ui_bridge/ui_command.h"

#include <algorithm>
#include <map>
#include <utility>

namespace engine_module
{
namespace
{

constexpr std::chrono::milliseconds kWatchPeriod{1000};

// A task that failed before its name was known is named as its link would name it.
std::string NoticeName(const engine::TaskSnapshot& task)
{
    return task.name.empty() ? engine::NameFromLink(task.url) : task.name;
}

bool IsBusy(const engine::TaskCounts& counts)
{
    return counts.queued > 0 || counts.active > 0;
}

// The API's data for a page reply: its status code and text.
std::string PageData(int code, std::string_view out)
{
    api::JsonWriter writer;
    writer.BeginObject().Int("code", code).String("out", out).EndObject();
    return writer.Take();
}

// "--ui quit": the window's 退出, which stops the engine as the API's "quit" does.
bool IsPageQuit(std::string_view args)
{
    const std::vector<std::string> split = ui_bridge::SplitUiArguments(args);
    return split.size() == 2 && common::EqualsIgnoreAsciiCase(split[0], "--ui") &&
           common::EqualsIgnoreAsciiCase(split[1], "quit");
}

bool SameCounts(const engine::TaskCounts& a, const engine::TaskCounts& b)
{
    return a.total == b.total && a.queued == b.queued && a.active == b.active && a.paused == b.paused &&
           a.done == b.done && a.error == b.error;
}

} // namespace

EngineService::EngineService(std::string app_name) : app_name_(std::move(app_name))
{
    context_.request_close = [this] { RequestClose(); };
}

EngineService::~EngineService()
{
    Stop();
}

EngineService::StartResult EngineService::Start(const std::string& folder, std::string& why)
{
    std::scoped_lock lock(lock_);
    if (stopped_)
    {
        why = "the download engine has been stopped";
        return StartResult::kFailed;
    }
    if (engine_ == nullptr)
    {
        // 1. The engine: folder, restored records, launcher.
        engine_ = engine::DownloadEngine::Start(folder, files_, why);
        if (engine_ == nullptr)
            return StartResult::kFailed;
        // The tasks the watcher starts from, taken before any front end can add one: restored tasks
        // (paused, or done from before) give no notice, a task added from now on does.
        std::map<std::int32_t, engine::TaskState> seen;
        for (const engine::TaskSnapshot& task : engine_->Snapshot())
            seen[task.id] = task.state;
        // 2. The API server over it, once; a failure leaves the engine running for the page.
        context_.engine = engine_.get();
        context_.folder = engine_->DownloadFolder();
        std::string error;
        last_request_ = Clock::now().time_since_epoch().count();
        if (server_.Start(app_name_, &EngineService::HandleRequest, this, error))
        {
            api_result_ = StartResult::kRunning;
            // The API's long polls wake on the engine's changes; the server outlives the listener.
            engine_->SetChangeListener([this] { server_.NotifyChange(); });
        }
        else
        {
            api_result_ = StartResult::kApiFailed;
            api_error_ = "the local API server could not be started: " + error;
        }
        // 3. The watcher: notices and the idle exit. Without it the engine still serves.
        notifier_ = DesktopNotifier::Start();
        try
        {
            watcher_ =
                std::thread([this, eng = engine_.get(), notifier = notifier_.get(),
                             seen = std::move(seen)]() mutable noexcept { Watch(eng, notifier, std::move(seen)); });
        }
        catch (...)
        {
        }
    }
    if (api_result_ != StartResult::kRunning)
        why = api_error_;
    return api_result_;
}

engine::DownloadEngine* EngineService::Engine()
{
    std::scoped_lock lock(lock_);
    return engine_.get();
}

void EngineService::Stop()
{
    // Told first and without lock_: a watcher started by a Start that slips in before lock_ below
    // ends at its first wait, and is joined below like any other.
    {
        std::scoped_lock lock(watch_lock_);
        watch_stop_ = true;
    }
    watch_wake_.notify_all();
    std::scoped_lock lock(lock_);
    if (stopped_)
        return;
    stopped_ = true;
    // 0. The watcher (it never takes lock_), then the notifier it alone posts to.
    if (watcher_.joinable())
        watcher_.join();
    notifier_.reset();
    // 1. The API server: no request is served after this returns (waiting ones are answered).
    if (engine_ != nullptr)
        engine_->SetChangeListener({});
    server_.Stop();
    // 2. The engine: launcher and workers stopped, every record saved, tasks released.
    if (engine_ != nullptr)
        engine_->Stop();
}

void EngineService::SetFiles(engine::EngineFiles files)
{
    std::scoped_lock lock(lock_);
    files_ = std::move(files);
}

void EngineService::SetIdleExit(std::chrono::milliseconds idle)
{
    idle_exit_ms_ = idle.count() > 0 ? idle.count() : 0;
}

void EngineService::SetExitWithWindow(bool on)
{
    exit_with_window_ = on;
}

bool EngineService::HandleRequest(const api::ApiRequest& request, api::ApiResponse& response, void* user_data)
{
    auto* self = static_cast<EngineService*>(user_data);
    self->last_request_ = Clock::now().time_since_epoch().count();
    if (common::EqualsIgnoreAsciiCase(request.cmd, "ui"))
    {
        self->PageCommand(request, response);
        return true;
    }
    if (common::EqualsIgnoreAsciiCase(request.cmd, "windowClosed"))
    {
        self->WindowClosed(request, response);
        return true;
    }
    return api::HandleApiCommand(request, response, &self->context_);
}

void EngineService::PageCommand(const api::ApiRequest& request, api::ApiResponse& response)
{
    // A command from another window than the one that said goodbye: that window is back.
    const std::int64_t window = request.members.GetInt("window", 0);
    if (std::int64_t gone = gone_window_.load(); gone != 0 && gone != window)
        gone_window_.compare_exchange_strong(gone, 0);
    const std::int64_t asked = request.members.GetInt("capacity", 0);
    if (asked <= 0)
    {
        response.ok = false;
        response.code = "bad_request";
        response.message = "capacity is required";
        return;
    }
    const auto capacity = static_cast<std::size_t>(std::min<std::int64_t>(asked, api::kMaxUiReplyUnits));
    // The server runs only over a started engine, and stops before it; the context's pointer is
    // fixed meanwhile and never needs lock_, which Stop holds while it waits for this thread.
    engine::DownloadEngine* engine = context_.engine;
    const std::string args = request.members.GetString("args", "");
    // A page's wait for the next change is parked on the server's I/O thread, as the API's "wait"
    // is, so open windows hold no handler thread while nothing moves.
    std::uint64_t after = 0;
    std::uint32_t timeout_ms = 0;
    if (engine != nullptr && ui_bridge::ReadWaitChange(args, after, timeout_ms))
    {
        const auto passed = [engine, after] { return engine->ChangeNumber() != after; };
        response.parkAnswer = [engine](api::ApiResponse& r)
        { r.data = PageData(ui_bridge::kUiSuccess, ui_bridge::ChangeReply(engine->ChangeNumber())); };
        if (timeout_ms > 0 && !passed())
        {
            response.parkUntil = passed;
            response.parkFor = std::chrono::milliseconds(timeout_ms);
        }
        return;
    }
    if (IsPageQuit(args))
    {
        // Answered first; the close path then stops the server and saves every record.
        response.data =
            PageData(ui_bridge::kUiSuccess, ui_bridge::ChangeReply(engine != nullptr ? engine->ChangeNumber() : 1));
        response.afterSend = context_.request_close;
        return;
    }
    std::string out;
    const int code = ui_bridge::HandleUiCommand(args.c_str(), out, capacity, [engine] { return engine; });
    response.data = PageData(code, out);
}

void EngineService::WindowClosed(const api::ApiRequest& request, api::ApiResponse& response)
{
    const std::int64_t window = request.members.GetInt("window", 0);
    gone_window_ = window != 0 ? window : -1;
    {
        std::scoped_lock lock(watch_lock_);
        window_closed_ = true;
    }
    watch_wake_.notify_all();
    const engine::TaskCounts counts = context_.engine != nullptr ? context_.engine->Counts() : engine::TaskCounts{};
    api::JsonWriter writer;
    writer.BeginObject()
        .Int("continuing", counts.queued + counts.active)
        .Bool("exitsWhenIdle", exit_with_window_.load())
        .EndObject();
    response.data = writer.Take();
}

void EngineService::Watch(engine::DownloadEngine* engine, DesktopNotifier* notifier,
                          std::map<std::int32_t, engine::TaskState> seen) noexcept
{
    try
    {
        engine::TaskCounts last_counts;
        for (const auto& [id, state] : seen)
            last_counts.Add(state);
        Clock::time_point last_busy = Clock::now();
        bool close_asked = false;
        for (;;)
        {
            bool window_closed = false;
            {
                std::unique_lock lock(watch_lock_);
                watch_wake_.wait_for(lock, kWatchPeriod, [this] { return watch_stop_ || window_closed_; });
                if (watch_stop_)
                    return;
                window_closed = std::exchange(window_closed_, false);
            }
            const engine::TaskCounts counts = engine->Counts();
            const bool busy = IsBusy(counts);
            const Clock::time_point now = Clock::now();
            if (window_closed && busy && notifier != nullptr)
                notifier->Post({Notice::Kind::kWindowClosed, {}, {}, {}, counts.queued + counts.active});
            if (busy)
                last_busy = now;
            // A task only reaches "done" or "error" through a change of the counts or while others
            // move; an unchanged, quiet table costs the counts alone.
            if (busy || !SameCounts(counts, last_counts))
            {
                std::map<std::int32_t, engine::TaskState> next;
                const bool notify = notifier != nullptr && engine->Settings().notify;
                for (const engine::TaskSnapshot& task : engine->Snapshot())
                {
                    next[task.id] = task.state;
                    const auto before = seen.find(task.id);
                    if (before != seen.end() && before->second == task.state)
                        continue;
                    if (!notify)
                        continue;
                    if (task.state == engine::TaskState::kDone)
                        notifier->Post({Notice::Kind::kFinished, NoticeName(task), task.path, {}});
                    else if (task.state == engine::TaskState::kError)
                    {
                        // One that failed before it had a path still points at the download folder.
                        notifier->Post(
                            {Notice::Kind::kFailed, NoticeName(task),
                             task.path.empty() ? engine->DownloadFolder() + "/" + NoticeName(task) : task.path,
                             task.errorDetail.empty() ? task.error : task.errorDetail});
                    }
                }
                seen = std::move(next);
            }
            last_counts = counts;

            if (busy || close_asked)
                continue;
            if (exit_with_window_ && gone_window_ != 0)
            {
                close_asked = true;
                RequestClose();
                continue;
            }
            const std::int64_t idle_ms = idle_exit_ms_;
            if (idle_ms <= 0)
                continue;
            const Clock::time_point last_request{Clock::duration(last_request_.load())};
            const Clock::time_point since = std::max(last_busy, last_request);
            if (now - since >= std::chrono::milliseconds(idle_ms))
            {
                close_asked = true;
                RequestClose();
            }
        }
    }
    catch (...)
    {
    }
}

void EngineService::SetCloseRequest(void (*fn)(void*), void* data)
{
    std::scoped_lock lock(close_lock_);
    close_fn_ = fn;
    close_data_ = data;
}

void EngineService::RequestClose()
{
    void (*fn)(void*) = nullptr;
    void* data = nullptr;
    {
        std::scoped_lock lock(close_lock_);
        fn = close_fn_;
        data = close_data_;
    }
    if (fn != nullptr)
        fn(data);
}

} // namespace engine_module
