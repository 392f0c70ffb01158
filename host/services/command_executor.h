// The command executor: executes the page's "run" commands and answers each with exactly one
// result.
//
// Two lanes. A query command runs at once on a thread of its own, so the page's polls never wait
// behind anything. Control commands run one after another on a single worker, in the order they
// arrived. A command is executed in process, through the native entry.
//
// How a command ends, and who posts its result (the first of these wins; every later attempt to
// post is dropped, so the page sees one result per command):
//
//     ends                          | result                         | posted by
//     ------------------------------+--------------------------------+---------------------------
//     executed                      | the entry's code and reply     | the executing thread
//     cancelled (pending or running)| -2 "已取消"                     | Cancel, on the window thread
//     time-out                      | -3 "执行超时"                   | the task's watchdog
//     arrived while closing         | -4 "正在关闭，命令未执行"        | Run
//     pending when closing began    | -4 "正在关闭，命令未执行"        | BeginClose
//     no native entry, or it threw  | -1 "命令执行失败"                | the executing thread
//
// A native command cannot be interrupted: after a cancel or a time-out it runs on until it returns
// and its own result is dropped; later control commands wait behind it.
//
// Results go to the poster from whichever thread ends the command; the poster carries them to the
// window thread and must keep the order in which it was called.
//
// Close: BeginClose (refuse new commands, answer pending ones, cancel running ones), then on a close
// thread WaitForControlIdle with the grace period before the engine's shutdown hook runs, then Stop
// after the window's main loop ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace host::services
{

// One command's outcome, as the page receives it in a "result" message.
struct RunResult
{
    std::string id;
    std::string out;
    int code = 0;
    bool canceled = false; // exactly when code is -2
    bool timeout = false;  // exactly when code is -3
};

// The fields of one "run" message.
struct RunRequest
{
    std::string id;
    std::string args;
    std::string lane;            // "query" (exactly) for the query lane; anything else is the control lane
    std::int64_t timeout_ms = 0; // as sent; see TimeoutFromMessage
};

inline constexpr int kCodeStartFailed = -1;
inline constexpr int kCodeCanceled = -2;
inline constexpr int kCodeTimedOut = -3;
inline constexpr int kCodeClosing = -4;

inline constexpr std::int64_t kMaxTimeoutMs = 86'400'000;

// The time-out a message asks for: its value when it lies in 1..86,400,000 ms, else none (0).
[[nodiscard]] std::uint32_t TimeoutFromMessage(std::int64_t timeout_ms);

// Runs one command in process: the reply text goes into `out`, the return value is the code.
using NativeCommand = std::function<int(const std::string& args, std::string& out)>;
// Receives every result; called from any thread, in the order the results are to be delivered.
using ResultPoster = std::function<void(RunResult result)>;

struct ExecutorConfig
{
    NativeCommand native_command; // empty: every command fails with -1
    ResultPoster post;
};

class CommandExecutor
{
public:
    // Starts the control-lane worker.
    explicit CommandExecutor(ExecutorConfig config);
    // Stops as Stop does.
    ~CommandExecutor();
    CommandExecutor(const CommandExecutor&) = delete;
    CommandExecutor& operator=(const CommandExecutor&) = delete;

    // Window thread. Accepts one command; its result is posted later (or at once when closing).
    void Run(RunRequest request);
    // Window thread. Cancels the running or pending command with this id; an unknown or empty id
    // does nothing.
    void Cancel(std::string_view id);
    // Window thread, when the window starts closing.
    void BeginClose();
    // Close thread: waits at most `grace` while a control command executes; true when none does.
    bool WaitForControlIdle(std::chrono::milliseconds grace);
    // After the main loop: ends the worker, joining it when it is idle within 500 ms and leaving it
    // to finish alone otherwise. Query threads are never waited for.
    void Stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace host::services
