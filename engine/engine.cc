#include "engine/engine.h"

#include "common/text.h"
#include "engine/engine_state.h"
#include "engine/records.h"
#include "engine/scheduler.h"
#include "engine/worker.h"
#include "platform/clock.h"
#include "platform/file.h"

#include <chrono>
#include <limits>

namespace engine
{
namespace
{

constexpr int kStopWaitRoundMs = 100;
constexpr auto kLauncherJoinBudget = std::chrono::milliseconds(3000);

// Call with table_lock held.
DownloadTask* FindLocked(DownloadEngine::State& state, std::int32_t id)
{
    for (const auto& task : state.tasks)
    {
        if (task->id == id)
            return task.get();
    }
    return nullptr;
}

std::unique_ptr<DownloadTask> TakeOutLocked(DownloadEngine::State& state, std::int32_t id)
{
    for (auto it = state.tasks.begin(); it != state.tasks.end(); ++it)
    {
        if ((*it)->id == id)
        {
            std::unique_ptr<DownloadTask> task = std::move(*it);
            state.tasks.erase(it);
            return task;
        }
    }
    return nullptr;
}

TaskSnapshot SnapshotOfLocked(const DownloadTask& task)
{
    TaskSnapshot snap;
    snap.id = task.id;
    snap.url = task.url;
    if (!task.name.empty())
        snap.name = task.name;
    else if (const std::size_t cut = task.path.find_last_of("/\\"); cut != std::string::npos)
        snap.name = task.path.substr(cut + 1);
    else
        snap.name = task.path;
    snap.path = task.path;
    snap.size = task.size;
    snap.done = task.done;
    snap.speed = task.speed;
    snap.segmentCount = task.segment_count;
    snap.range = task.range;
    snap.state = task.state;
    snap.error = task.error;
    snap.errorDetail = task.error_detail;
    return snap;
}

} // namespace

DownloadEngine::DownloadEngine() : state_(std::make_unique<State>())
{
    state_->tick_source = [] { return platform::TickCount64(); };
    state_->probe = [](State& engine, DownloadTask& task) { return Probe(engine, task); };
    state_->transfer = [](State& engine, DownloadTask& task) { return Transfer(engine, task); };
}

DownloadEngine::~DownloadEngine()
{
    // A worker that outlived Stop's wait still uses the state: wait for it.
    Stop();
    std::unique_lock lock(state_->table_lock);
    state_->threads_cv.wait(lock, [this] { return state_->live_threads == 0; });
}

std::unique_ptr<DownloadEngine> EngineFactory::Create(const std::string& folder, EngineOptions options,
                                                      std::string* why)
{
    std::unique_ptr<DownloadEngine> engine(new DownloadEngine());
    DownloadEngine::State& state = engine->state();
    state.folder = folder;
    if (options.tick_source)
        state.tick_source = std::move(options.tick_source);
    if (options.probe)
        state.probe = std::move(options.probe);
    if (options.transfer)
        state.transfer = std::move(options.transfer);
    if (options.launcher_pass_ms > 0)
        state.launcher_pass_ms = options.launcher_pass_ms;
    if (options.stop_wait_ms > 0)
        state.stop_wait_ms = options.stop_wait_ms;
    platform::CreateDirectories(folder); // a folder that cannot be made fails the targets later
    // A lock file that cannot be made means a folder no engine can write either; only a live holder
    // stops the start.
    const std::string lock_path = common::JoinPath(folder, kFolderLockName);
    if (state.folder_lock.TryAcquireFile(lock_path) == platform::SingleInstanceLock::Outcome::kHeldByOther)
    {
        if (why != nullptr)
        {
            *why = "the download folder " + folder + " is in use by another Brennoway engine";
            if (state.folder_lock.HolderPid() > 0)
                *why += " (pid " + std::to_string(state.folder_lock.HolderPid()) + ")";
            *why += "; stop it before starting another on the same folder";
        }
        return nullptr;
    }
    // Restored before any other thread can see the table; restored tasks are paused, so the
    // launcher would ignore them anyway.
    RestoreRecords(state);
    if (options.start_launcher && !StartLauncher(state))
        return nullptr;
    return engine;
}

std::unique_ptr<DownloadEngine> DownloadEngine::Start(const std::string& folder)
{
    return EngineFactory::Create(folder);
}

std::unique_ptr<DownloadEngine> DownloadEngine::Start(const std::string& folder, std::string& why)
{
    std::string reason;
    std::unique_ptr<DownloadEngine> engine = EngineFactory::Create(folder, {}, &reason);
    if (engine == nullptr)
        why = reason.empty() ? "the download engine could not be started" : reason;
    return engine;
}

// A worker can outlive the wait below (a probe waiting out a network time-out). Stop then does not
// free its task: it marks it removed and leaves it in the table, and the worker releases it when it
// ends, exactly as for a task removed while running. Removed does not mean canceled, so that
// worker keeps the partial file and record. The state itself is never freed while a thread uses it.
void DownloadEngine::Stop()
{
    State& state = *state_;
    {
        std::scoped_lock lock(state.table_lock);
        if (state.stopped)
            return;
        state.stopped = true;
        state.stopping = true;
        state.launcher_cv.notify_all();
    }

    bool launcher_left = false; // still running after its wait
    if (state.launcher_thread.joinable())
    {
        bool exited = false;
        {
            std::unique_lock lock(state.table_lock);
            exited = state.threads_cv.wait_for(lock, kLauncherJoinBudget, [&state] { return state.launcher_exited; });
        }
        if (exited)
            state.launcher_thread.join();
        else
            state.launcher_thread.detach();
        launcher_left = !exited;
    }

    const int rounds = (state.stop_wait_ms + kStopWaitRoundMs - 1) / kStopWaitRoundMs;
    for (int round = 0; round < rounds; ++round)
    {
        std::unique_lock lock(state.table_lock);
        bool any_running = false;
        for (const auto& task : state.tasks)
        {
            task->stop_event.Set();
            any_running = any_running || task->running;
        }
        if (!any_running)
            break;
        // Woken as soon as a worker hands its task back, instead of sleeping the whole round.
        state.threads_cv.wait_for(lock, std::chrono::milliseconds(kStopWaitRoundMs),
                                  [&state]
                                  {
                                      for (const auto& task : state.tasks)
                                      {
                                          if (task->running)
                                              return false;
                                      }
                                      return true;
                                  });
    }

    SaveAllRecords(state, FlushTarget::kYes);

    std::vector<std::unique_ptr<DownloadTask>> released;
    bool all_ended = false;
    {
        std::scoped_lock lock(state.table_lock);
        std::vector<std::unique_ptr<DownloadTask>> kept;
        for (auto& task : state.tasks)
        {
            if (task->running)
            {
                task->removed = true;
                kept.push_back(std::move(task));
            }
            else
            {
                released.push_back(std::move(task));
            }
        }
        all_ended = kept.empty() && !launcher_left;
        state.tasks = std::move(kept);
    }
    // With no thread of ours left, nothing touches the folder any more: another engine may take it.
    // Otherwise the lock goes with the state, once the last thread is done.
    if (all_ended)
        state.folder_lock.Release();
}

std::int32_t DownloadEngine::AddTask(std::string_view url)
{
    std::string trimmed = common::Trim(url);
    const std::string lower = common::AsciiLower(trimmed);
    if (lower.size() < 8 || !(lower.starts_with("http://") || lower.starts_with("https://")))
        return 0;
    auto task = std::make_unique<DownloadTask>();
    task->url = std::move(trimmed);
    std::scoped_lock lock(state_->table_lock);
    if (state_->next_id == std::numeric_limits<std::int32_t>::max())
        return 0; // ids are never reused, so none is left
    task->id = state_->next_id++;
    const std::int32_t id = task->id;
    state_->tasks.push_back(std::move(task));
    state_->WakeLauncherLocked();
    return id;
}

void DownloadEngine::PauseTask(std::int32_t id)
{
    RecordData record;
    {
        std::scoped_lock lock(state_->table_lock);
        DownloadTask* task = FindLocked(*state_, id);
        // A removed task is on its way out; a record written now could outlive its files.
        if (task == nullptr || task->removed)
            return;
        switch (task->state)
        {
        case TaskState::kQueued:
            task->state = TaskState::kPaused;
            break;
        case TaskState::kProbing:
        case TaskState::kDownloading:
            task->state = TaskState::kPaused;
            task->pause_event.Set();
            break;
        default:
            break;
        }
        // Copied now: once the lock is released the task may be freed by its worker or a remover.
        record = CopyRecordLocked(*state_, *task);
    }
    WriteRecord(*state_, record, FlushTarget::kYes);
}

void DownloadEngine::ResumeTask(std::int32_t id)
{
    std::scoped_lock lock(state_->table_lock);
    DownloadTask* task = FindLocked(*state_, id);
    // Bringing back a removed task would race its remover, which is about to free it.
    if (task == nullptr || task->removed)
        return;
    if (task->state != TaskState::kPaused && task->state != TaskState::kError)
        return;
    task->segment_failed = false;
    task->error.clear();
    task->error_detail.clear();
    task->removed = false;
    task->canceled = false;
    task->pause_event.Reset();
    task->stop_event.Reset();
    task->state = TaskState::kQueued;
    state_->WakeLauncherLocked();
}

void DownloadEngine::RemoveTask(std::int32_t id)
{
    TaskState state_before = TaskState::kQueued;
    std::string path;
    {
        std::scoped_lock lock(state_->table_lock);
        DownloadTask* task = FindLocked(*state_, id);
        // Already removed: another caller is releasing it (or its worker will).
        if (task == nullptr || task->removed)
            return;
        task->removed = true;
        state_before = task->state;
        if (state_before != TaskState::kDone)
        {
            task->canceled = true;
            task->stop_event.Set();
        }
        if (task->running)
            return; // its worker ends it canceled, deletes its files and releases it
        path = task->path;
    }
    if (state_before != TaskState::kDone)
        DeleteFilesOfPath(*state_, path);
    std::unique_ptr<DownloadTask> released;
    {
        std::scoped_lock lock(state_->table_lock);
        // Looked up again by id: Stop may have released it meanwhile, and ids are never reused.
        released = TakeOutLocked(*state_, id);
    }
}

void DownloadEngine::PauseAll()
{
    std::vector<std::int32_t> ids;
    {
        std::scoped_lock lock(state_->table_lock);
        for (const auto& task : state_->tasks)
            ids.push_back(task->id);
    }
    for (const std::int32_t id : ids)
        PauseTask(id);
}

void DownloadEngine::ResumeAll()
{
    std::vector<std::int32_t> ids;
    {
        std::scoped_lock lock(state_->table_lock);
        for (const auto& task : state_->tasks)
            ids.push_back(task->id);
    }
    for (const std::int32_t id : ids)
        ResumeTask(id);
}

int DownloadEngine::ClearDone()
{
    int cleared = 0;
    for (const TaskSnapshot& snap : Snapshot())
    {
        if (snap.state == TaskState::kDone || snap.state == TaskState::kError || snap.state == TaskState::kCanceled)
        {
            RemoveTask(snap.id);
            ++cleared;
        }
    }
    return cleared;
}

void DownloadEngine::SetSpeedLimit(std::uint64_t bytes_per_second)
{
    std::scoped_lock lock(state_->limiter_lock);
    state_->rate_limit = bytes_per_second;
    state_->rate_next_tick = 0;
    ++state_->rate_generation; // segments waiting on the old time line stop waiting
}

std::uint64_t DownloadEngine::GetSpeedLimit() const
{
    std::scoped_lock lock(state_->limiter_lock);
    return state_->rate_limit;
}

std::string DownloadEngine::DownloadFolder() const
{
    return state_->folder;
}

std::vector<TaskSnapshot> DownloadEngine::Snapshot() const
{
    std::vector<TaskSnapshot> list;
    std::scoped_lock lock(state_->table_lock);
    list.reserve(state_->tasks.size());
    for (const auto& task : state_->tasks)
    {
        if (!task->removed)
            list.push_back(SnapshotOfLocked(*task));
    }
    return list;
}

bool DownloadEngine::GetTask(std::int32_t id, TaskSnapshot& out) const
{
    std::scoped_lock lock(state_->table_lock);
    for (const auto& task : state_->tasks)
    {
        if (task->id == id && !task->removed)
        {
            out = SnapshotOfLocked(*task);
            return true;
        }
    }
    return false;
}

} // namespace engine
