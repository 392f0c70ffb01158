#include "host/services/command_executor.h"

#include "common/i18n.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace host::services
{
namespace
{

// The page shows these texts as they come, in the window's language.
std::string TextCanceled()
{
    return std::string(common::i18n::Tr("已取消"));
}
std::string TextTimedOut()
{
    return std::string(common::i18n::Tr("执行超时"));
}
std::string TextClosing()
{
    return std::string(common::i18n::Tr("正在关闭，命令未执行"));
}
std::string TextNoThread()
{
    return std::string(common::i18n::Tr("线程创建失败"));
}
std::string TextEntryFailed()
{
    return std::string(common::i18n::Tr("命令执行失败"));
}

// One accepted command, shared by the lane structures, the executing thread and the watchdog.
struct RunTask
{
    std::string id;
    std::string args;
    std::uint32_t timeout_ms = 0;
    bool is_query = false;

    std::atomic<bool> canceled{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> result_posted{false};

    // The watchdog sleeps on this until the command finishes, is cancelled, or its time is up.
    std::mutex wake_mutex;
    std::condition_variable wake;
};

using TaskPtr = std::shared_ptr<RunTask>;

// Setting the flag first and then passing through the mutex means a watchdog that tested the flags
// under the mutex either saw the change or is already waiting and gets the notification.
void WakeWatchdog(RunTask& task)
{
    {
        std::scoped_lock lock(task.wake_mutex);
    }
    task.wake.notify_all();
}

struct Outcome
{
    int code = 0;
    std::string out;
};

} // namespace

std::uint32_t TimeoutFromMessage(std::int64_t timeout_ms)
{
    return timeout_ms >= 1 && timeout_ms <= kMaxTimeoutMs ? static_cast<std::uint32_t>(timeout_ms) : 0;
}

// Shared by the runner object and every thread it starts, so a thread that outlives Stop (a native
// command that never returns) still has what it touches.
struct CommandExecutor::State : std::enable_shared_from_this<CommandExecutor::State>
{
    explicit State(ExecutorConfig c) : config(std::move(c)) {}

    ExecutorConfig config;
    std::atomic<bool> closing{false};

    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<TaskPtr> queue; // guarded by queue_mutex
    bool worker_stop = false;  // guarded by queue_mutex

    std::mutex running_mutex;
    std::condition_variable running_cv;
    std::map<std::string, TaskPtr> running; // guarded by running_mutex
    TaskPtr current_control;                // guarded by running_mutex

    std::thread worker; // touched by the owner's thread only

    void Post(RunTask& task, int code, std::string out)
    {
        if (task.result_posted.exchange(true))
            return;
        RunResult result;
        result.id = task.id;
        result.out = std::move(out);
        result.code = code;
        result.canceled = code == kCodeCanceled;
        result.timeout = code == kCodeTimedOut;
        if (!config.post)
            return;
        try
        {
            config.post(std::move(result));
        }
        catch (...)
        {
            // The poster's failure loses this one result; the runner goes on.
        }
    }

    // No text: the task is canceled without a result.
    void Cancel(RunTask& task, int code, std::optional<std::string> text)
    {
        task.canceled = true;
        WakeWatchdog(task);
        if (text)
            Post(task, code, std::move(*text));
    }

    void Forget(const TaskPtr& task)
    {
        {
            std::scoped_lock lock(running_mutex);
            if (auto it = running.find(task->id); it != running.end() && it->second == task)
                running.erase(it);
            if (current_control == task)
                current_control = nullptr;
        }
        running_cv.notify_all();
    }

    Outcome Execute(RunTask& task)
    {
        try
        {
            if (!config.native_command)
                return {kCodeStartFailed, TextEntryFailed()};
            Outcome outcome;
            outcome.code = config.native_command(task.args, outcome.out);
            return outcome;
        }
        catch (...)
        {
            return {kCodeStartFailed, TextEntryFailed()};
        }
    }

    void StartWatchdog(const TaskPtr& task)
    {
        if (task->timeout_ms == 0)
            return;
        try
        {
            std::thread(
                [self = shared_from_this(), task]() noexcept
                {
                    {
                        std::unique_lock lock(task->wake_mutex);
                        task->wake.wait_for(lock, std::chrono::milliseconds(task->timeout_ms),
                                            [&] { return task->finished.load() || task->canceled.load(); });
                    }
                    bool expected = false;
                    if (task->finished.load() || !task->canceled.compare_exchange_strong(expected, true))
                        return;
                    self->Post(*task, kCodeTimedOut, TextTimedOut());
                })
                .detach();
        }
        catch (...)
        {
            // Without a watchdog the command simply runs untimed; the page has its own time-out.
        }
    }

    // Runs one task to its end on the calling thread (a query thread or the control worker).
    void Finish(const TaskPtr& task)
    {
        StartWatchdog(task);
        Outcome outcome = Execute(*task);
        task->finished = true;
        WakeWatchdog(*task);
        Forget(task);
        if (task->canceled.load())
            Post(*task, kCodeCanceled, TextCanceled());
        else
            Post(*task, outcome.code, std::move(outcome.out));
    }

    void QueryThread(const TaskPtr& task)
    {
        if (closing.load() || task->canceled.load())
        {
            Forget(task);
            Post(*task, kCodeCanceled, TextCanceled());
            return;
        }
        Finish(task);
    }

    void ControlWorker()
    {
        for (;;)
        {
            TaskPtr task;
            {
                std::unique_lock lock(queue_mutex);
                queue_cv.wait(lock, [this] { return !queue.empty() || worker_stop; });
                if (queue.empty())
                    return;
                task = std::move(queue.front());
                queue.pop_front();
            }
            if (closing.load() || task->canceled.load())
            {
                Post(*task, kCodeCanceled, TextCanceled());
                continue;
            }
            {
                std::scoped_lock lock(running_mutex);
                running[task->id] = task;
                current_control = task;
            }
            Finish(task);
        }
    }
};

CommandExecutor::CommandExecutor(ExecutorConfig config) : state_(std::make_shared<State>(std::move(config)))
{
    state_->worker = std::thread(
        [state = state_]() noexcept
        {
            try
            {
                state->ControlWorker();
            }
            catch (...)
            {
                // Only allocation can throw here; the lane then stops taking commands.
            }
        });
}

CommandExecutor::~CommandExecutor()
{
    if (!state_->closing.load())
        BeginClose();
    Stop();
}

void CommandExecutor::Run(RunRequest request)
{
    auto task = std::make_shared<RunTask>();
    task->id = std::move(request.id);
    task->args = std::move(request.args);
    task->timeout_ms = TimeoutFromMessage(request.timeout_ms);
    task->is_query = request.lane == "query";

    auto& s = *state_;
    if (s.closing.load())
    {
        s.Post(*task, kCodeClosing, TextClosing());
        return;
    }
    if (!task->is_query)
    {
        {
            std::scoped_lock lock(s.queue_mutex);
            s.queue.push_back(std::move(task));
        }
        s.queue_cv.notify_one();
        return;
    }
    {
        std::scoped_lock lock(s.running_mutex);
        s.running[task->id] = task;
    }
    try
    {
        std::thread([state = state_, task]() noexcept { state->QueryThread(task); }).detach();
    }
    catch (...)
    {
        // A command without a thread would leave the page waiting for ever; it is answered instead.
        s.Forget(task);
        s.Post(*task, kCodeStartFailed, TextNoThread());
    }
}

void CommandExecutor::Cancel(std::string_view id)
{
    if (id.empty())
        return;
    auto& s = *state_;
    TaskPtr task;
    {
        std::scoped_lock lock(s.running_mutex);
        if (auto it = s.running.find(std::string(id)); it != s.running.end())
            task = it->second;
    }
    if (!task)
    {
        std::scoped_lock lock(s.queue_mutex);
        for (const auto& pending : s.queue)
        {
            if (pending->id == id)
            {
                task = pending;
                break;
            }
        }
    }
    if (task)
        s.Cancel(*task, kCodeCanceled, TextCanceled());
}

void CommandExecutor::BeginClose()
{
    auto& s = *state_;
    s.closing = true;
    std::deque<TaskPtr> pending;
    {
        std::scoped_lock lock(s.queue_mutex);
        pending.swap(s.queue);
    }
    for (const auto& task : pending)
        s.Cancel(*task, kCodeClosing, TextClosing());
    std::vector<TaskPtr> running;
    {
        std::scoped_lock lock(s.running_mutex);
        for (const auto& entry : s.running)
            running.push_back(entry.second);
    }
    // A native command cannot be interrupted: its thread posts the result when it returns, and the
    // cancel above has already answered for it.
    for (const auto& task : running)
        s.Cancel(*task, 0, std::nullopt);
}

bool CommandExecutor::WaitForControlIdle(std::chrono::milliseconds grace)
{
    auto& s = *state_;
    std::unique_lock lock(s.running_mutex);
    return s.running_cv.wait_for(lock, grace, [&s] { return s.current_control == nullptr; });
}

void CommandExecutor::Stop()
{
    auto& s = *state_;
    {
        std::scoped_lock lock(s.queue_mutex);
        s.worker_stop = true;
    }
    s.queue_cv.notify_all();
    if (!s.worker.joinable())
        return;
    // A native command cannot be interrupted: a worker still inside one is left to finish alone.
    if (WaitForControlIdle(std::chrono::milliseconds(500)))
        s.worker.join();
    else
        s.worker.detach();
}

} // namespace host::services
