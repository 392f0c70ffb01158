// The runner the window starts with: the native entry on two lanes (query commands each on a thread
// of their own, control commands one after another on one worker), cancel, and the close steps.
// Time-outs and the child-process mode belong to the full runner of host/services/.
#include "host/command_runner.h"
#include "host/page_messages.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace host
{
namespace
{

// The reply cap handed to the native command, in UTF-16 units (256 Ki).
constexpr std::size_t kReplyCapacityUnits = 262144;

// One page command, shared by its lane, Cancel, BeginClose and Post. `canceled` is checked before
// the native call and again after it returns. `result_posted` lets only the first Post for a task
// deliver anything, so a command gets at most one result.
struct Task
{
    std::string id;
    std::string args;
    bool is_query = false;
    std::atomic<bool> canceled{false};
    std::atomic<bool> result_posted{false};
};

// Shared by the runner and its threads, so a thread left running after Stop still has it.
class RunnerState final : public std::enable_shared_from_this<RunnerState>
{
public:
    explicit RunnerState(RunnerSetup setup) : setup_(std::move(setup)) {}

    void Start()
    {
        // The lambda holds a shared_ptr to the state, so a worker detached by Stop keeps its state
        // alive.
        worker_ = std::thread([self = shared_from_this()] { self->ControlWorker(); });
    }

    // `message` carries "id", "args" and "lane". Any lane other than "query" is a control command.
    // After BeginClose, every command is answered at once with -4.
    void Run(const std::string& message)
    {
        auto task = std::make_shared<Task>();
        task->id = JsonStringField(message, "id");
        task->args = JsonStringField(message, "args");
        task->is_query = JsonStringField(message, "lane") == "query";
        if (closing_.load())
            return Post(*task, -4, "正在关闭，命令未执行");
        if (task->is_query)
        {
            {
                std::scoped_lock lock(running_mutex_);
                // The task is registered before its thread starts, so Cancel can find it at once.
                // A repeated id replaces the earlier entry.
                running_[task->id] = task;
            }
            std::thread(
                [self = shared_from_this(), task]() noexcept
                {
                    // The lambda is noexcept, so an exception escaping Execute would terminate the
                    // process. It is swallowed instead.
                    try
                    {
                        self->Execute(task);
                    }
                    catch (...)
                    {
                    }
                })
                .detach();
            return;
        }
        {
            std::scoped_lock lock(queue_mutex_);
            queue_.push_back(task);
        }
        queue_cv_.notify_one();
    }

    // Running tasks are searched before queued ones. A native call already under way cannot be
    // stopped. The task is only marked canceled and answered -2 now, and its later result is
    // dropped by `result_posted`.
    void Cancel(const std::string& message)
    {
        const std::string id = JsonStringField(message, "id");
        if (id.empty())
            return;
        std::shared_ptr<Task> task;
        {
            std::scoped_lock lock(running_mutex_);
            if (auto it = running_.find(id); it != running_.end())
                task = it->second;
        }
        if (!task)
        {
            std::scoped_lock lock(queue_mutex_);
            for (const auto& pending : queue_)
            {
                if (pending->id == id)
                {
                    task = pending;
                    break;
                }
            }
        }
        if (!task)
            return;
        task->canceled = true;
        Post(*task, -2, "已取消");
    }

    // `closing_` is set first, so later Run calls reject new commands. Queued tasks are answered
    // -4 here. Running tasks are only marked, so Execute answers them -2 when they return.
    void BeginClose()
    {
        closing_ = true;
        std::deque<std::shared_ptr<Task>> pending;
        {
            std::scoped_lock lock(queue_mutex_);
            pending.swap(queue_);
        }
        for (const auto& task : pending)
        {
            task->canceled = true;
            Post(*task, -4, "正在关闭，命令未执行");
        }
        std::scoped_lock lock(running_mutex_);
        for (const auto& [id, task] : running_)
            task->canceled = true;
    }

    // Returns as soon as no control command runs, or after `grace`. Query threads are never waited
    // for.
    void WaitForControlIdle(std::chrono::milliseconds grace)
    {
        std::unique_lock lock(running_mutex_);
        running_cv_.wait_for(lock, grace, [this] { return current_control_ == nullptr; });
    }

    void Stop()
    {
        {
            std::scoped_lock lock(queue_mutex_);
            // Set under the queue mutex, so the worker's wait predicate cannot miss it.
            worker_stop_ = true;
        }
        queue_cv_.notify_all();
        // Not joinable after an earlier Stop, so the destructor's second Stop returns here.
        if (!worker_.joinable())
            return;
        bool idle = false;
        {
            std::unique_lock lock(running_mutex_);
            idle = running_cv_.wait_for(lock, std::chrono::milliseconds(500),
                                        [this] { return current_control_ == nullptr; });
        }
        // A native command cannot be interrupted: a worker still inside one is left to finish alone.
        if (idle)
            worker_.join();
        else
            worker_.detach();
    }

private:
    void ControlWorker() noexcept
    {
        for (;;)
        {
            std::shared_ptr<Task> task;
            {
                std::unique_lock lock(queue_mutex_);
                queue_cv_.wait(lock, [this] { return !queue_.empty() || worker_stop_; });
                // Only an empty queue ends the worker. Tasks queued before Stop are still taken,
                // and they are canceled if closing.
                if (queue_.empty())
                    return;
                task = queue_.front();
                queue_.pop_front();
            }
            // Queued tasks canceled or found during close get -2 here, not -4.
            if (closing_.load() || task->canceled.load())
            {
                Post(*task, -2, "已取消");
                continue;
            }
            {
                // `current_control_` is set under the same lock WaitForControlIdle and Stop wait
                // on.
                std::scoped_lock lock(running_mutex_);
                running_[task->id] = task;
                current_control_ = task;
            }
            try
            {
                Execute(task);
            }
            catch (...)
            {
            }
        }
    }

    // Code -1 covers a task canceled before its call and a missing native command. In the latter
    // case `out` names `tool_cli`.
    void Execute(const std::shared_ptr<Task>& task)
    {
        int code = -1;
        std::string out;
        if (closing_.load() || task->canceled.load())
        {
            task->canceled = true;
        }
        else if (setup_.native_command != nullptr)
        {
            char* reply = nullptr;
            // Blocks until the native command returns. A null reply leaves `out` empty. The reply
            // is released through `native_free` only when one is given.
            code = setup_.native_command(task->args.c_str(), kReplyCapacityUnits, &reply);
            if (reply != nullptr)
            {
                out = reply;
                if (setup_.native_free != nullptr)
                    setup_.native_free(reply);
            }
        }
        else
        {
            out = "启动失败：同目录找不到 " + setup_.tool_cli;
        }
        {
            std::scoped_lock lock(running_mutex_);
            // Erases only if the entry is still this task, so a newer task with the same id stays
            // registered.
            if (auto it = running_.find(task->id); it != running_.end() && it->second == task)
                running_.erase(it);
            if (current_control_ == task)
                current_control_ = nullptr;
        }
        // Bookkeeping and the notify come before Post, so waiters see the lane idle even if
        // delivery is slow.
        running_cv_.notify_all();
        // A cancel during the call discards the reply and answers -2.
        if (task->canceled.load())
            Post(*task, -2, "已取消");
        else
            Post(*task, code, out);
    }

    // For example, id "7", code 0 and out "ok" give
    // {"type":"result","id":"7","code":0,"out":"ok"}. Code -2 adds "canceled":true and -3 adds
    // "timeout":true. With no `deliver`, the result is dropped.
    void Post(Task& task, int code, const std::string& out)
    {
        if (task.result_posted.exchange(true))
            return;
        std::string json = "{\"type\":\"result\",\"id\":\"" + JsonEscape(task.id) +
                           "\",\"code\":" + std::to_string(code) + ",\"out\":\"" + JsonEscape(out) + "\"";
        if (code == -2)
            json += ",\"canceled\":true";
        if (code == -3)
            json += ",\"timeout\":true";
        json += "}";
        if (setup_.deliver)
            setup_.deliver(std::move(json));
    }

    RunnerSetup setup_;
    std::atomic<bool> closing_{false};
    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<std::shared_ptr<Task>> queue_; // guarded by queue_mutex_
    bool worker_stop_ = false;                // guarded by queue_mutex_
    std::mutex running_mutex_;
    std::condition_variable running_cv_;
    std::map<std::string, std::shared_ptr<Task>> running_; // guarded by running_mutex_
    std::shared_ptr<Task> current_control_;                // guarded by running_mutex_
    std::thread worker_;
};

// Owns the shared state. Its constructor starts the worker, and its destructor calls Stop, so the
// worker is stopped even if Stop was never called.
class BasicRunner final : public CommandRunner
{
public:
    explicit BasicRunner(RunnerSetup setup) : state_(std::make_shared<RunnerState>(std::move(setup)))
    {
        state_->Start();
    }
    ~BasicRunner() override { state_->Stop(); }

    void Run(const std::string& message) override { state_->Run(message); }
    void Cancel(const std::string& message) override { state_->Cancel(message); }
    void BeginClose() override { state_->BeginClose(); }
    void WaitForControlIdle(std::chrono::milliseconds grace) override { state_->WaitForControlIdle(grace); }
    void Stop() override { state_->Stop(); }

private:
    std::shared_ptr<RunnerState> state_;
};

} // namespace

std::unique_ptr<CommandRunner> MakeCommandRunner(RunnerSetup setup)
{
    return std::make_unique<BasicRunner>(std::move(setup));
}

} // namespace host
