// Helpers shared by the engine core tests: an engine over a sandbox folder, direct access to task
// fields under the table lock, and a gate that holds a worker step until the test opens it.
#pragma once

#include "engine/engine.h"
#include "engine/engine_state.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace engine_test
{

using engine::DownloadEngine;
using engine::DownloadTask;
using engine::TaskSnapshot;
using engine::TaskState;

// Opens once; every waiter then passes. Waits have a budget so a broken test cannot hang.
class Gate
{
public:
    void Open()
    {
        {
            std::scoped_lock lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    bool Wait(std::chrono::milliseconds budget = std::chrono::seconds(10))
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, budget, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Runs `fn` on the task with `id` under the table lock; fails the test when the id is absent.
inline void WithTask(DownloadEngine& engine, std::int32_t id, const std::function<void(DownloadTask&)>& fn)
{
    DownloadEngine::State& state = engine.state();
    std::scoped_lock lock(state.table_lock);
    if (DownloadTask* task = state.table.FindLocked(id))
        fn(*task);
    else
        ADD_FAILURE() << "task " << id << " not in the table";
}

// Sets a task's state through the table, which keeps its counts.
inline void SetStateOf(DownloadEngine& engine, std::int32_t id, TaskState state)
{
    WithTask(engine, id, [&](DownloadTask& task) { engine.state().table.SetStateLocked(task, state); });
}

// Whether the table still holds the task (removed ones included).
inline bool InTable(DownloadEngine& engine, std::int32_t id)
{
    DownloadEngine::State& state = engine.state();
    std::scoped_lock lock(state.table_lock);
    return state.table.FindLocked(id) != nullptr;
}

inline TaskState StateOf(DownloadEngine& engine, std::int32_t id)
{
    TaskState result = TaskState::kQueued;
    WithTask(engine, id, [&](DownloadTask& task) { result = task.state; });
    return result;
}

inline bool RunningOf(DownloadEngine& engine, std::int32_t id)
{
    bool result = false;
    WithTask(engine, id, [&](DownloadTask& task) { result = task.running; });
    return result;
}

// A task that looks probed: it has a path in the sandbox, a size and a one-segment plan, and its
// target file exists with `target_bytes`.
inline std::int32_t AddProbedTask(DownloadEngine& engine, const test_support::Sandbox& sandbox, const std::string& name,
                                  TaskState state, const std::string& target_bytes = "partial")
{
    const std::string path = sandbox.WriteFile(name, target_bytes);
    auto task = std::make_unique<DownloadTask>(state, path);
    task->url = "http://127.0.0.1/" + name;
    task->name = name;
    task->size = 100;
    task->range = true;
    task->segment_count = 1;
    task->segment.Writable()[0] = {0, 99, 7};
    task->done = 7;
    // Put into the table whole, in its final state: a task added as queued and changed afterwards
    // could be claimed by a running launcher in between.
    DownloadEngine::State& st = engine.state();
    std::scoped_lock lock(st.table_lock);
    const std::int32_t id = st.table.AppendLocked(std::move(task));
    st.WakeLauncherLocked();
    return id;
}

} // namespace engine_test
