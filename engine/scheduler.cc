#include "engine/scheduler.h"

#include "engine/queue_file.h"
#include "engine/records.h"
#include "engine/worker.h"
#include "platform/file.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace engine
{
namespace
{

// What is left to do on disk once a state change has been made under the lock.
enum class FileWork
{
    kNone,
    kDeleteFiles,  // the task was removed: target, record and record temp file
    kSaveRecord,   // the attempt ended paused or in error
    kDeleteRecord, // the download is complete: the record only
};

// A finished download joins the history, so that it is listed again after a restart.
void AddToHistory(DownloadEngine::State& engine, const DownloadTask& task)
{
    HistoryEntry entry;
    {
        std::scoped_lock lock(engine.table_lock);
        entry.link = task.url;
        entry.path = task.path;
        entry.name = task.name.empty() ? std::string() : task.name.str();
        entry.size = std::max(task.size, task.done);
    }
    if (entry.path.empty())
        return;
    entry.finished = static_cast<std::int64_t>(std::time(nullptr));
    (void)engine.history->Append(entry);
}

void CarryOut(DownloadEngine::State& engine, DownloadTask& task, FileWork work)
{
    std::string path;
    {
        std::scoped_lock lock(engine.table_lock);
        path = task.path;
    }
    switch (work)
    {
    case FileWork::kNone:
        break;
    case FileWork::kDeleteFiles:
        DeleteFilesOfPath(engine, path);
        break;
    case FileWork::kSaveRecord:
        SaveRecord(engine, task, FlushTarget::kYes);
        break;
    case FileWork::kDeleteRecord:
        DeleteRecordOfCompleted(engine, path);
        AddToHistory(engine, task);
        break;
    }
}

// A failed attempt: canceled with its files deleted if removed, else error with its record saved.
// Call with table_lock held.
FileWork EndFailedLocked(TaskTable& table, DownloadTask& task, FailureCause fallback)
{
    return table.FailLocked(task, fallback) ? FileWork::kDeleteFiles : FileWork::kSaveRecord;
}

// A target that was deleted, or is shorter than the bytes counted as written, cannot hold them: the
// progress is discarded so that the attempt plans afresh instead of completing with holes of zeros.
void DiscardProgressIfTargetLost(DownloadEngine::State& engine, DownloadTask& task)
{
    std::string path;
    std::uint64_t needed = 0;
    {
        std::scoped_lock lock(engine.table_lock);
        if (task.path.get().empty() || task.done == 0)
            return;
        path = task.path;
        for (std::int32_t i = 0; i < task.segment_count && i < kMaxSegments; ++i)
        {
            const Segment& seg = task.segment[static_cast<std::size_t>(i)];
            if (seg.done > 0)
                needed = std::max(needed, seg.start + seg.done);
        }
    }
    const std::optional<std::uint64_t> length = platform::FileLength(path);
    if (length && *length >= needed)
        return;
    std::scoped_lock lock(engine.table_lock);
    task.segment_count = 0;
    task.segment.Clear();
    task.done = 0;
}

// The checks between probe and transfer, made in one look under the lock, so that a remove landing
// between them cannot leave a removed task paused with a fresh record. Empty: go on to the transfer.
std::optional<FileWork> EndBeforeTransfer(DownloadEngine::State& engine, DownloadTask& task)
{
    std::scoped_lock lock(engine.table_lock);
    if (task.canceled || task.stop_event.IsSet())
    {
        // Stopped: no record is written here (the final save of Stop writes it).
        return engine.table.FailLocked(task, FailureCause::kNone) ? FileWork::kDeleteFiles : FileWork::kNone;
    }
    if (task.pause_event.IsSet())
    {
        engine.table.SetStateLocked(task, TaskState::kPaused);
        return FileWork::kSaveRecord;
    }
    return std::nullopt;
}

FileWork EndAfterTransfer(DownloadEngine::State& engine, DownloadTask& task, TransferOutcome outcome)
{
    std::scoped_lock lock(engine.table_lock);
    switch (outcome)
    {
    case TransferOutcome::kFailed:
        return EndFailedLocked(engine.table, task, FailureCause::kTransferFailed);
    case TransferOutcome::kCanceled:
        engine.table.SetStateLocked(task, TaskState::kCanceled);
        return FileWork::kDeleteFiles;
    case TransferOutcome::kPaused:
    case TransferOutcome::kCompleted:
        break;
    }
    if (task.canceled)
    {
        engine.table.SetStateLocked(task, TaskState::kCanceled);
        return FileWork::kDeleteFiles;
    }
    if (outcome == TransferOutcome::kPaused)
    {
        engine.table.SetStateLocked(task, TaskState::kPaused);
        return FileWork::kSaveRecord;
    }
    engine.table.SetStateLocked(task, TaskState::kDone);
    task.speed = 0;
    return FileWork::kDeleteRecord;
}

void Mix(std::uint64_t& hash, std::uint64_t value)
{
    // FNV-1a over the value's bytes: a change in any field changes the sum with near certainty.
    for (int i = 0; i < 8; ++i)
    {
        hash ^= (value >> (i * 8)) & 0xFFU;
        hash *= 0x100000001B3ULL;
    }
}

void Mix(std::uint64_t& hash, const std::string& text)
{
    Mix(hash, std::hash<std::string>{}(text));
}

// What the running tasks show that their workers write directly, in one number.
std::uint64_t RunningFiguresLocked(const TaskTable& table)
{
    std::uint64_t hash = 0xCBF29CE484222325ULL;
    table.ForEachRunningLocked(
        [&hash](const DownloadTask& task)
        {
            if (task.removed)
                return;
            Mix(hash, static_cast<std::uint64_t>(task.id));
            Mix(hash, task.done);
            Mix(hash, task.size);
            Mix(hash, task.speed);
            Mix(hash, static_cast<std::uint64_t>(task.segment_count) << 1 | (task.range ? 1U : 0U));
            Mix(hash, (task.verified ? 1U : 0U) | (task.checksum ? 2U : 0U) | (task.declared_digest ? 4U : 0U));
            Mix(hash, task.name.str());
            Mix(hash, task.error.str());
            Mix(hash, task.error_detail.str());
            Mix(hash, task.status_text.str());
        });
    return hash;
}

// The worker's hand-back: `running` cleared, a pending resume carried out, and a removed task taken
// out of the table (its files deleted if the attempt ended without doing so). Then, in the same look
// under the lock, the worker claims the next queued task for itself (`next`, null when none may
// start): starting it here spares a thread and the wait for the launcher's pass. `next` is set before
// anything that could throw, so a claimed task is never lost.
void HandBack(DownloadEngine::State& engine, DownloadTask* task, DownloadTask*& next)
{
    std::unique_ptr<DownloadTask> released;
    {
        std::scoped_lock lock(engine.table_lock);
        task->speed = 0;
        task->sample_done = task->done;
        task->sample_tick = engine.Tick32();
        const bool requeue = task->resume_pending && !task->removed && task->state != TaskState::kDone;
        task->resume_pending = false;
        engine.table.ReleaseClaimLocked(*task);
        if (requeue)
            engine.table.RequeueLocked(*task);
        if (task->removed)
            released = engine.table.TakeOutLocked(task->id);
        next = engine.table.ClaimOneLocked(engine.max_running.load());
        if (next == nullptr)
            engine.WakeLauncherLocked(); // a slot is free
    }
    // Removed after the attempt had already decided to keep its files (a remove landing after the
    // state change): the files go now, since nobody else will delete them.
    if (released && released->canceled && released->state != TaskState::kCanceled)
        DeleteFilesOfPath(engine, released->path);
    if (released && released->drop_history)
        engine.history->Forget({released->path});
}

void TaskThread(DownloadEngine::State& engine, DownloadTask* task) noexcept
{
    while (task != nullptr)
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
                (void)engine.table.FailLocked(*task, FailureCause::kTransferFailed);
        }
        DownloadTask* next = nullptr;
        try
        {
            HandBack(engine, task, next);
        }
        catch (...)
        {
        }
        task = next;
    }

    // Last touch of the engine: the engine's destructor waits for this count to reach zero.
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
            const int pass_ms = engine.table.RunningCountLocked() > 0
                                    ? engine.launcher_pass_ms
                                    : std::max(engine.launcher_pass_ms, kIdleLauncherPassMs);
            engine.launcher_cv.wait_for(lock, std::chrono::milliseconds(pass_ms),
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

// The periodic record save runs on a thread of its own, so that a slow disk never delays the
// launcher's start of a task.
void SaverThread(DownloadEngine::State& engine) noexcept
{
    try
    {
        while (true)
        {
            {
                std::unique_lock lock(engine.table_lock);
                if (engine.launcher_cv.wait_for(lock, std::chrono::milliseconds(engine.record_save_ms),
                                                [&engine] { return engine.stopping; }))
                    break;
            }
            SaveRunningRecords(engine);
            SaveQueue(engine);
        }
    }
    catch (...)
    {
    }
    std::scoped_lock lock(engine.table_lock);
    engine.saver_exited = true;
    --engine.live_threads;
    engine.threads_cv.notify_all();
}

} // namespace

bool StartLauncher(DownloadEngine::State& engine)
{
    {
        std::scoped_lock lock(engine.table_lock);
        engine.live_threads += 2;
    }
    try
    {
        engine.launcher_thread = std::thread(LauncherThread, std::ref(engine));
    }
    catch (...)
    {
        std::scoped_lock lock(engine.table_lock);
        engine.live_threads -= 2;
        engine.launcher_exited = true;
        engine.saver_exited = true;
        return false;
    }
    try
    {
        engine.saver_thread = std::thread(SaverThread, std::ref(engine));
    }
    catch (...)
    {
        // Records are still written at every state change and at Stop.
        std::scoped_lock lock(engine.table_lock);
        --engine.live_threads;
        engine.saver_exited = true;
    }
    return true;
}

std::uint64_t SmoothedSpeed(std::uint64_t shown, std::uint64_t measured, std::uint32_t elapsed_ms)
{
    if (shown == 0)
        return measured;
    const double weight = 1.0 - std::exp(-static_cast<double>(elapsed_ms) / kSpeedSmoothingMs);
    const double next =
        static_cast<double>(shown) + weight * (static_cast<double>(measured) - static_cast<double>(shown));
    return next <= 0 ? 0 : static_cast<std::uint64_t>(std::llround(next));
}

void RunLauncherPass(DownloadEngine::State& engine)
{
    // The passes, and with them the sampling, belong to one thread (the launcher, or a test's).
    if (engine.launcher_owner == std::thread::id())
        engine.launcher_owner = std::this_thread::get_id();
    assert(engine.launcher_owner == std::this_thread::get_id());

    std::vector<DownloadTask*> start_list;
    {
        std::scoped_lock lock(engine.table_lock);
        start_list = engine.table.ClaimLocked(engine.max_running.load());
        engine.live_threads += static_cast<int>(start_list.size()); // the workers'; handed back when they end

        // Only tasks a worker owns can change speed: every other task was left at 0 by its hand-back.
        const std::uint32_t now = engine.Tick32();
        engine.table.ForEachRunningLocked(
            [now](DownloadTask& task)
            {
                if (task.state == TaskState::kDownloading)
                {
                    const std::uint32_t elapsed = now - task.sample_tick;
                    if (task.sample_tick != 0 && elapsed < kSpeedSampleMs)
                        return;
                    const std::uint64_t delta = task.done > task.sample_done ? task.done - task.sample_done : 0;
                    const std::uint64_t over = task.sample_tick != 0 ? elapsed : kSpeedSampleMs;
                    // A tick that did not move (elapsed 0 after a wrap to exactly 0) must not divide by zero.
                    const std::uint64_t measured = over != 0 ? delta * 1000 / over : 0;
                    // Progress that went back (a range started over) starts the average afresh.
                    task.speed = task.sample_tick != 0 && task.done >= task.sample_done
                                     ? SmoothedSpeed(task.speed, measured, elapsed)
                                     : measured;
                }
                else
                {
                    task.speed = 0;
                }
                task.sample_done = task.done;
                task.sample_tick = now;
            });

        // Bytes arriving move the change number a few times a second, never once per block.
        const std::uint64_t now64 = engine.Tick64();
        if (engine.table.RunningCountLocked() > 0 && now64 - engine.shown_tick >= kChangeSampleMs)
        {
            engine.shown_tick = now64;
            const std::uint64_t shown = RunningFiguresLocked(engine.table);
            if (shown != engine.shown_running)
            {
                engine.shown_running = shown;
                engine.table.NoteChangeLocked();
            }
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
                engine.table.SetStateLocked(*task, TaskState::kError);
                TaskTable::NoteFailureLocked(*task, FailureCause::kThreadNotCreated);
                engine.table.ReleaseClaimLocked(*task);
                // Removed meanwhile: with no worker, the release falls to us.
                if (task->removed)
                    released = engine.table.TakeOutLocked(task->id);
            }
            if (released && released->canceled)
                DeleteFilesOfPath(engine, released->path);
        }
    }
}

void ProcessTask(DownloadEngine::State& engine, DownloadTask& task)
{
    DiscardProgressIfTargetLost(engine, task);

    if (!engine.probe(engine, task))
    {
        FileWork work = FileWork::kNone;
        {
            std::scoped_lock lock(engine.table_lock);
            // A pause that ended the probe's wait for a busy server leaves no message: the task pauses.
            const bool paused =
                task.error.empty() && task.pause_event.IsSet() && !task.stop_event.IsSet() && !task.canceled;
            if (paused)
            {
                engine.table.SetStateLocked(task, TaskState::kPaused);
                work = FileWork::kSaveRecord;
            }
            else
            {
                work = EndFailedLocked(engine.table, task, FailureCause::kProbeFailed);
            }
        }
        CarryOut(engine, task, work);
        return;
    }

    if (const std::optional<FileWork> work = EndBeforeTransfer(engine, task))
    {
        CarryOut(engine, task, *work);
        return;
    }

    const TransferOutcome outcome = engine.transfer(engine, task);
    CarryOut(engine, task, EndAfterTransfer(engine, task, outcome));
}

} // namespace engine
