#include "engine_module/engine_service.h"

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
        engine_ = engine::DownloadEngine::Start(folder, why);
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

void EngineService::SetIdleExit(std::chrono::milliseconds idle)
{
    idle_exit_ms_ = idle.count() > 0 ? idle.count() : 0;
}

bool EngineService::HandleRequest(const api::ApiRequest& request, api::ApiResponse& response, void* user_data)
{
    auto* self = static_cast<EngineService*>(user_data);
    self->last_request_ = Clock::now().time_since_epoch().count();
    return api::HandleApiCommand(request, response, &self->context_);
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
            {
                std::unique_lock lock(watch_lock_);
                if (watch_wake_.wait_for(lock, kWatchPeriod, [this] { return watch_stop_; }))
                    return;
            }
            const engine::TaskCounts counts = engine->Counts();
            const bool busy = IsBusy(counts);
            const Clock::time_point now = Clock::now();
            if (busy)
                last_busy = now;
            // A task only reaches "done" or "error" through a change of the counts or while others
            // move; an unchanged, quiet table costs the counts alone.
            if (busy || !SameCounts(counts, last_counts))
            {
                std::map<std::int32_t, engine::TaskState> next;
                for (const engine::TaskSnapshot& task : engine->Snapshot())
                {
                    next[task.id] = task.state;
                    const auto before = seen.find(task.id);
                    if (before != seen.end() && before->second == task.state)
                        continue;
                    if (notifier == nullptr)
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

            const std::int64_t idle_ms = idle_exit_ms_;
            if (idle_ms <= 0 || busy || close_asked)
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
