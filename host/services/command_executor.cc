#include "host/services/command_executor.h"

#include "common/text.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace host::services
{
namespace
{

constexpr const char* kTextCanceled = "已取消";
constexpr const char* kTextTimedOut = "执行超时";
constexpr const char* kTextClosing = "正在关闭，命令未执行";
constexpr const char* kTextPipeFailed = "管道创建失败";
constexpr const char* kTextStartFailed = "启动失败：同目录找不到 ";
constexpr const char* kTextNoThread = "线程创建失败";
constexpr const char* kTextEntryFailed = "命令执行失败";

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

    std::mutex process_mutex;
    // The child's pid while it runs and is not yet reaped (its process group has the same id, so a
    // kill under the mutex can never reach a recycled group). Guarded by process_mutex.
    pid_t process = 0;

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

void KillProcess(RunTask& task)
{
    std::scoped_lock lock(task.process_mutex);
    if (task.process > 0)
        ::kill(-task.process, SIGKILL);
}

struct Outcome
{
    int code = 0;
    std::string out;
};

// Child-process mode: exe_dir/tool_cli with the split arguments, standard output and error into one
// pipe, no standard input, in exe_dir, in a new session (so the process group can be killed whole).
Outcome RunChild(RunTask& task, const ExecutorConfig& config)
{
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {kCodeStartFailed, kTextPipeFailed};
    platform::UniqueFd read_end(fds[0]);
    platform::UniqueFd write_end(fds[1]);

    const std::string path = common::JoinPath(config.exe_dir, config.tool_cli);
    std::vector<std::string> words = SplitCommandArguments(task.args);
    std::vector<char*> argv;
    argv.reserve(words.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    platform::SpawnFileActions actions;
    platform::SpawnAttributes attributes;
    if (!actions.Ok() || !platform::PrepareChildAttributes(attributes))
        return {kCodeStartFailed, std::string(kTextStartFailed) + config.tool_cli};
    ::posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0);
    // dup2 clears close-on-exec on the copies, so the child keeps exactly these two.
    ::posix_spawn_file_actions_adddup2(actions.Get(), write_end.Get(), 1);
    ::posix_spawn_file_actions_adddup2(actions.Get(), write_end.Get(), 2);
    if (!config.exe_dir.empty())
        ::posix_spawn_file_actions_addchdir_np(actions.Get(), config.exe_dir.c_str());

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path.c_str(), actions.Get(), attributes.Get(), argv.data(), environ);
    write_end.Reset(); // else the read below would never see the end
    if (rc != 0)
        return {kCodeStartFailed, std::string(kTextStartFailed) + config.tool_cli};

    {
        std::scoped_lock lock(task.process_mutex);
        task.process = pid;
        if (task.canceled.load())
            ::kill(-pid, SIGKILL);
    }

    std::string bytes;
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = ::read(read_end.Get(), buffer, sizeof buffer);
        if (n > 0)
        {
            bytes.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }

    // Wait without reaping, forget the pid, then reap: until the reap the group id stays ours.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR)
    {
    }
    {
        std::scoped_lock lock(task.process_mutex);
        task.process = 0;
    }
    int status = 0;
    pid_t reaped = -1;
    do
    {
        reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);

    Outcome outcome;
    if (task.canceled.load())
        outcome.code = kCodeCanceled;
    else if (reaped == pid && WIFEXITED(status))
        outcome.code = WEXITSTATUS(status);
    else if (reaped == pid && WIFSIGNALED(status))
        outcome.code = 128 + WTERMSIG(status);
    else
        outcome.code = kCodeStartFailed;
    outcome.out = common::SanitizeUtf8(bytes);
    return outcome;
}

} // namespace

std::uint32_t TimeoutFromMessage(std::int64_t timeout_ms)
{
    return timeout_ms >= 1 && timeout_ms <= kMaxTimeoutMs ? static_cast<std::uint32_t>(timeout_ms) : 0;
}

std::vector<std::string> SplitCommandArguments(std::string_view text)
{
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
        {
            if (in_word)
                words.push_back(std::move(word));
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\\')
        {
            if (i + 1 < text.size())
                word += text[++i];
        }
        else if (c == '\'')
        {
            const std::size_t end = text.find('\'', i + 1);
            const std::size_t stop = end == std::string_view::npos ? text.size() : end;
            word.append(text.substr(i + 1, stop - i - 1));
            i = stop;
        }
        else if (c == '"')
        {
            for (++i; i < text.size() && text[i] != '"'; ++i)
            {
                if (text[i] == '\\' && i + 1 < text.size() &&
                    (text[i + 1] == '"' || text[i + 1] == '\\' || text[i + 1] == '$' || text[i + 1] == '`'))
                    ++i;
                word += text[i];
            }
        }
        else
        {
            word += c;
        }
    }
    if (in_word)
        words.push_back(std::move(word));
    return words;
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

    void Cancel(RunTask& task, int code, const char* text)
    {
        task.canceled = true;
        WakeWatchdog(task);
        KillProcess(task);
        if (text != nullptr)
            Post(task, code, text);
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
            if (config.native_command)
            {
                Outcome outcome;
                outcome.code = config.native_command(task.args, outcome.out);
                return outcome;
            }
            return RunChild(task, config);
        }
        catch (...)
        {
            return {kCodeStartFailed, kTextEntryFailed};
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
                    KillProcess(*task);
                    self->Post(*task, kCodeTimedOut, kTextTimedOut);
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
            Post(*task, kCodeCanceled, kTextCanceled);
        else
            Post(*task, outcome.code, std::move(outcome.out));
    }

    void QueryThread(const TaskPtr& task)
    {
        if (closing.load() || task->canceled.load())
        {
            Forget(task);
            Post(*task, kCodeCanceled, kTextCanceled);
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
                Post(*task, kCodeCanceled, kTextCanceled);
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
        s.Post(*task, kCodeClosing, kTextClosing);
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
        s.Post(*task, kCodeStartFailed, kTextNoThread);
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
        s.Cancel(*task, kCodeCanceled, kTextCanceled);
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
        s.Cancel(*task, kCodeClosing, kTextClosing);
    std::vector<TaskPtr> running;
    {
        std::scoped_lock lock(s.running_mutex);
        for (const auto& entry : s.running)
            running.push_back(entry.second);
    }
    // Their threads post the result when the command returns (a killed child returns at once).
    for (const auto& task : running)
        s.Cancel(*task, 0, nullptr);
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
