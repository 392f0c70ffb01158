#include "engine/task_table.h"

#include <algorithm>
#include <functional>
#include <limits>

namespace engine
{

std::int32_t TaskTable::AppendLocked(std::unique_ptr<DownloadTask> task)
{
    if (next_id_ == std::numeric_limits<std::int32_t>::max())
        return 0;
    const std::int32_t id = next_id_++;
    task->id = id;
    ++list_change_;
    if (task->state == TaskState::kQueued && !task->running)
        EnqueueLocked(*task);
    if (!task->removed)
        counts_.Add(task->state);
    HoldPathLocked(*task);
    if (!task->removed)
        NoteChangeLocked();
    if (slots_.empty())
        first_id_ = id;
    // Slots emptied at the end were dropped; the new task's slot comes after them again.
    slots_.resize(static_cast<std::size_t>(id - first_id_));
    slots_.push_back(std::move(task));
    ++size_;
    return id;
}

DownloadTask* TaskTable::FindLocked(std::int32_t id) const
{
    if (id < first_id_ || static_cast<std::size_t>(id - first_id_) >= slots_.size())
        return nullptr;
    return slots_[static_cast<std::size_t>(id - first_id_)].get();
}

std::unique_ptr<DownloadTask> TaskTable::TakeOutLocked(std::int32_t id)
{
    if (FindLocked(id) == nullptr)
        return nullptr;
    std::unique_ptr<DownloadTask> task = std::move(slots_[static_cast<std::size_t>(id - first_id_)]);
    --size_;
    if (!task->removed)
    {
        counts_.Add(task->state, -1);
        NoteChangeLocked();
    }
    ReleasePathLocked(*task);
    running_.erase(id); // a queue entry is dropped when the launcher meets it
    // Empty slots at either end cost nothing to drop; those between tasks stay until the ends reach them.
    while (!slots_.empty() && !slots_.front())
    {
        slots_.pop_front();
        ++first_id_;
    }
    while (!slots_.empty() && !slots_.back())
        slots_.pop_back();
    return task;
}

void TaskTable::SetStateLocked(DownloadTask& task, TaskState state)
{
    if (state != task.state)
        ++list_change_;
    if (!task.removed)
    {
        counts_.Add(task.state, -1);
        counts_.Add(state);
        if (state != task.state)
            NoteChangeLocked();
    }
    task.state.value_ = state;
}

void TaskTable::MarkRemovedLocked(DownloadTask& task)
{
    if (task.removed)
        return;
    counts_.Add(task.state, -1);
    task.removed.value_ = true;
    ++list_change_;
    NoteChangeLocked();
}

void TaskTable::SetPathLocked(DownloadTask& task, std::string path)
{
    ReleasePathLocked(task);
    task.path.value_ = std::move(path);
    ++list_change_;
    HoldPathLocked(task);
    if (!task.removed)
        NoteChangeLocked();
}

void TaskTable::NoteChangeLocked()
{
    ++change_;
    change_cv_.notify_all();
    if (change_listener_)
        change_listener_();
}

void TaskTable::RequeueLocked(DownloadTask& task)
{
    ClearFailureLocked(task);
    SetStateLocked(task, TaskState::kQueued);
    if (task.running)
    {
        // The worker still ends its attempt (its segments may already have stopped for the pause,
        // so withdrawing the pause now would leave them short).
        task.resume_pending = true;
        return;
    }
    task.resume_pending = false;
    task.segment_failed = false;
    task.canceled = false;
    task.pause_event.Reset();
    task.stop_event.Reset();
    EnqueueLocked(task);
}

bool TaskTable::RemoveLocked(DownloadTask& task)
{
    MarkRemovedLocked(task);
    task.resume_pending = false;
    if (task.state == TaskState::kDone)
        return false;
    task.canceled = true;
    task.stop_event.Set();
    return true;
}

void TaskTable::NoteFailureLocked(DownloadTask& task, const Failure& failure, std::string detail)
{
    task.failure = failure.cause;
    task.error = FailureText(failure);
    task.error_detail = std::move(detail);
}

void TaskTable::ClearFailureLocked(DownloadTask& task)
{
    task.failure = FailureCause::kNone;
    task.error.clear();
    task.error_detail.clear();
}

bool TaskTable::FailLocked(DownloadTask& task, FailureCause fallback)
{
    SetStateLocked(task, task.canceled ? TaskState::kCanceled : TaskState::kError);
    if (task.error.empty())
    {
        task.failure = fallback;
        task.error = FailureText(fallback);
    }
    return task.canceled;
}

bool TaskTable::PathHeldLocked(std::string_view path, const DownloadTask* except) const
{
    const auto [first, last] = held_paths_.equal_range(path);
    for (auto it = first; it != last; ++it)
    {
        if (except == nullptr || it->data() != except->path.get().data())
            return true;
    }
    return false;
}

void TaskTable::HoldPathLocked(const DownloadTask& task)
{
    if (!task.path.get().empty())
        held_paths_.insert(task.path.get());
}

void TaskTable::ReleasePathLocked(const DownloadTask& task)
{
    const std::string& path = task.path;
    if (path.empty())
        return;
    // The view of this very task, not merely an equal one: another task's view must not be left
    // pointing at freed text.
    const auto [first, last] = held_paths_.equal_range(path);
    for (auto it = first; it != last; ++it)
    {
        if (it->data() == path.data())
        {
            held_paths_.erase(it);
            return;
        }
    }
}

std::vector<DownloadTask*> TaskTable::ClaimLocked(int max_running)
{
    std::vector<DownloadTask*> claimed;
    while (DownloadTask* task = ClaimOneLocked(max_running))
        claimed.push_back(task);
    return claimed;
}

DownloadTask* TaskTable::ClaimOneLocked(int max_running)
{
    while (!closed_ && static_cast<int>(running_.size()) < max_running && !queue_.empty())
    {
        std::pop_heap(queue_.begin(), queue_.end(), std::greater<>());
        const std::int32_t id = queue_.back();
        queue_.pop_back();
        DownloadTask* task = FindLocked(id);
        if (task == nullptr)
            continue; // taken out since
        task->in_queue.value_ = false;
        // Paused, removed or claimed since it was queued: the entry is stale.
        if (task->running || task->removed || task->state != TaskState::kQueued)
            continue;
        task->running = true;
        SetStateLocked(*task, TaskState::kProbing);
        running_.insert(id);
        return task;
    }
    return nullptr;
}

void TaskTable::ReleaseClaimLocked(DownloadTask& task)
{
    task.running = false;
    running_.erase(task.id);
    if (task.state == TaskState::kQueued && !task.removed)
        EnqueueLocked(task);
}

void TaskTable::EnqueueLocked(DownloadTask& task)
{
    // An entry left from before (the task was paused and resumed since) serves again: ids keep their order.
    if (task.in_queue)
        return;
    task.in_queue.value_ = true;
    queue_.push_back(task.id);
    std::push_heap(queue_.begin(), queue_.end(), std::greater<>());
}

} // namespace engine
