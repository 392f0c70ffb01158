#include "engine/task_table.h"

#include <limits>

namespace engine
{

std::int32_t TaskTable::AppendLocked(std::unique_ptr<DownloadTask> task)
{
    if (next_id_ == std::numeric_limits<std::int32_t>::max())
        return 0;
    const std::int32_t id = next_id_++;
    task->id = id;
    if (task->state == TaskState::kQueued && !task->running)
        queue_.insert(id);
    tasks_.emplace(id, std::move(task));
    return id;
}

DownloadTask* TaskTable::FindLocked(std::int32_t id) const
{
    const auto it = tasks_.find(id);
    return it == tasks_.end() ? nullptr : it->second.get();
}

std::unique_ptr<DownloadTask> TaskTable::TakeOutLocked(std::int32_t id)
{
    const auto it = tasks_.find(id);
    if (it == tasks_.end())
        return nullptr;
    std::unique_ptr<DownloadTask> task = std::move(it->second);
    tasks_.erase(it);
    queue_.erase(id);
    running_.erase(id);
    return task;
}

TaskCounts TaskTable::CountLocked() const
{
    TaskCounts counts;
    for (const auto& [id, task] : tasks_)
    {
        if (!task->removed)
            counts.Add(task->state);
    }
    return counts;
}

std::vector<DownloadTask*> TaskTable::ClaimLocked(int max_running)
{
    std::vector<DownloadTask*> claimed;
    while (!closed_ && static_cast<int>(running_.size()) < max_running && !queue_.empty())
    {
        const std::int32_t id = *queue_.begin();
        queue_.erase(queue_.begin());
        DownloadTask* task = FindLocked(id);
        // Paused, removed or claimed since it was queued: the entry is stale.
        if (task == nullptr || task->running || task->removed || task->state != TaskState::kQueued)
            continue;
        task->running = true;
        task->state = TaskState::kProbing;
        running_.insert(id);
        claimed.push_back(task);
    }
    return claimed;
}

void TaskTable::ReleaseClaimLocked(DownloadTask& task)
{
    task.running = false;
    running_.erase(task.id);
    if (task.state == TaskState::kQueued && !task.removed)
        queue_.insert(task.id);
}

} // namespace engine
