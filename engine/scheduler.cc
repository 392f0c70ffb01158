#include "engine/scheduler.h"

#include "engine/records.h"
#include "engine/worker.h"

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

namespace engine
{
namespace
{

constexpr const char* kThreadCreateFailed = "无法创建下载线程";
constexpr const char* kProbeFailed = "探测失败";
constexpr const char* kTransferFailed = "下载失败";

// Ends the attempt as canceled or error; the caller then deletes files or saves the record.
// Returns whether the task ended canceled. Call with table_lock held.
bool EndCanceledOrErrorLocked(DownloadTask& task, const char* default_error)
{
    task.state = task.canceled ? TaskState::kCanceled : TaskState::kError;
    if (default_error != nullptr && task.error.empty())
        task.error = default_error;
    return task.canceled;
}

void TaskThread(DownloadEngine::State& engine, DownloadTask* task) noexcept
{
    try
    {
        ProcessTask(engine, *task);
    }
    catch (...)
    {
        // Nothing below throws on purpose; an allocation failure still must not leave the task
        // looking busy forever.
        std::scoped_lock lock(engine.table_lock);
        if (task->state == TaskState::kProbing || task->state == TaskState::kDownloading)
        {
            task->state = task->canceled ? TaskState::kCanceled : TaskState::kError;
            if (task->error.empty())
                task->error = kTransferFailed;
        }
    }

    std::unique_ptr<DownloadTask> released;
    {
        std::scoped_lock lock(engine.table_lock);
        task->running = false;
        if (task->removed)
            released = engine.TakeOutLocked(task);
        engine.WakeLauncherLocked(); // a slot is free
    }
    released.reset();

    // Last touch of the engine: a test engine's destructor waits for this count to reach zero.
    std::scoped_lock lock(engine.table_lock);
    --engine.live_threads;
    engine.threads_cv.notify_all();
}

void LauncherThread(DownloadEngine::State& engine) noexcept
{
    try
    {
        while (true)
        {
            {
                std::scoped_lock lock(engine.table_lock);
                if (engine.stopping)
                    break;
            }
            RunLauncherPass(engine);
            std::unique_lock lock(engine.table_lock);
            engine.launcher_cv.wait_for(lock, std::chrono::milliseconds(engine.launcher_pass_ms),
                                        [&engine] { return engine.stopping || engine.launcher_wake; });
            engine.launcher_wake = false;
        }
    }
    catch (...)
    {
        // Only allocation can fail here; the engine then runs no new tasks, and Stop still works.
    }
    std::scoped_lock lock(engine.table_lock);
    engine.launcher_exited = true;
    --engine.live_threads;
    engine.threads_cv.notify_all();
}

} // namespace

bool StartLauncher(DownloadEngine::State& engine)
{
    {
        std::scoped_lock lock(engine.table_lock);
        ++engine.live_threads;
    }
    try
    {
        engine.launcher_thread = std::thread(LauncherThread, std::ref(engine));
        return true;
    }
    catch (...)
    {
        std::scoped_lock lock(engine.table_lock);
        --engine.live_threads;
        engine.launcher_exited = true;
        return false;
    }
}

void RunLauncherPass(DownloadEngine::State& engine)
{
    std::vector<DownloadTask*> start_list;
    {
        std::scoped_lock lock(engine.table_lock);
        int running = 0;
        for (const auto& task : engine.tasks)
            running += task->running ? 1 : 0;
        for (const auto& task : engine.tasks)
        {
            if (running >= kMaxRunningTasks)
                break;
            if (task->running || task->removed || task->state != TaskState::kQueued)
                continue;
            task->running = true;
            task->state = TaskState::kProbing;
            start_list.push_back(task.get());
            ++running;
            ++engine.live_threads; // the worker's; handed back when it ends
        }

        const std::uint32_t now = engine.Tick32();
        for (const auto& task : engine.tasks)
        {
            if (task->state == TaskState::kDownloading)
            {
                const std::uint32_t elapsed = now - task->sample_tick;
                if (task->sample_tick != 0 && elapsed < kSpeedSampleMs)
                    continue;
                const std::uint64_t delta = task->done > task->sample_done ? task->done - task->sample_done : 0;
                const std::uint64_t over = task->sample_tick != 0 ? elapsed : kSpeedSampleMs;
                // A tick that did not move (elapsed 0 after a wrap to exactly 0) must not divide by zero.
                task->speed = over != 0 ? delta * 1000 / over : 0;
            }
            else
            {
                task->speed = 0;
            }
            task->sample_done = task->done;
            task->sample_tick = now;
        }
    }

    // A running task is freed only by its own worker, so the pointers stay valid until each
    // worker starts; until then nobody else releases them.
    for (DownloadTask* task : start_list)
    {
        try
        {
            std::thread(TaskThread, std::ref(engine), task).detach();
        }
        catch (...)
        {
            std::unique_ptr<DownloadTask> released;
            {
                std::scoped_lock lock(engine.table_lock);
                --engine.live_threads;
                engine.threads_cv.notify_all();
                task->running = false;
                task->state = TaskState::kError;
                task->error = kThreadCreateFailed;
                // Removed meanwhile: with no worker, the release falls to us.
                if (task->removed)
                    released = engine.TakeOutLocked(task);
            }
            if (released && released->canceled)
                DeleteFilesOfPath(engine, released->path);
        }
    }

    const std::uint32_t now = engine.Tick32();
    if (!engine.saved_once || now - engine.last_save_tick >= kRecordSaveIntervalMs)
    {
        engine.saved_once = true;
        engine.last_save_tick = now;
        SaveAllRecords(engine, FlushTarget::kNo);
    }
}

void ProcessTask(DownloadEngine::State& engine, DownloadTask& task)
{
    if (!engine.probe(engine, task))
    {
        bool canceled = false;
        {
            std::scoped_lock lock(engine.table_lock);
            canceled = EndCanceledOrErrorLocked(task, kProbeFailed);
        }
        if (canceled)
            DeleteTaskFiles(engine, task);
        else
            SaveRecord(engine, task, FlushTarget::kYes);
        return;
    }

    if (task.stop_event.IsSet())
    {
        bool canceled = false;
        {
            std::scoped_lock lock(engine.table_lock);
            canceled = EndCanceledOrErrorLocked(task, nullptr);
        }
        if (canceled)
            DeleteTaskFiles(engine, task);
        return;
    }

    if (task.pause_event.IsSet())
    {
        {
            std::scoped_lock lock(engine.table_lock);
            task.state = TaskState::kPaused;
        }
        SaveRecord(engine, task, FlushTarget::kYes);
        return;
    }

    const TransferOutcome outcome = engine.transfer(engine, task);
    enum class After
    {
        kDeleteFiles,
        kSaveRecord,
        kDeleteRecord,
    } after = After::kSaveRecord;
    std::string path;
    {
        std::scoped_lock lock(engine.table_lock);
        path = task.path;
        switch (outcome)
        {
        case TransferOutcome::kFailed:
            after = EndCanceledOrErrorLocked(task, kTransferFailed) ? After::kDeleteFiles : After::kSaveRecord;
            break;
        case TransferOutcome::kCanceled:
            task.state = TaskState::kCanceled;
            after = After::kDeleteFiles;
            break;
        case TransferOutcome::kPaused:
        case TransferOutcome::kCompleted:
            if (task.canceled)
            {
                task.state = TaskState::kCanceled;
                after = After::kDeleteFiles;
            }
            else if (outcome == TransferOutcome::kPaused)
            {
                task.state = TaskState::kPaused;
                after = After::kSaveRecord;
            }
            else
            {
                task.state = TaskState::kDone;
                task.speed = 0;
                after = After::kDeleteRecord;
            }
            break;
        }
    }
    switch (after)
    {
    case After::kDeleteFiles:
        DeleteFilesOfPath(engine, path);
        break;
    case After::kSaveRecord:
        SaveRecord(engine, task, FlushTarget::kYes);
        break;
    case After::kDeleteRecord:
        DeleteRecordOfCompleted(engine, path);
        break;
    }
}

} // namespace engine
