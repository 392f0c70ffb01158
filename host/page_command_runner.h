// The seam between the page's "run"/"cancel" messages and whatever executes them. The window owns
// one runner; the runner answers every "run" with exactly one "result" message through `deliver`,
// which may be called from any thread (it posts to the window thread, in posting order).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace host
{

struct PageCommandSetup
{
    int (*native_command)(const char*, std::size_t, char**) = nullptr;
    void (*native_free)(char*) = nullptr;
    // Sends one JSON message to the page; any thread.
    std::function<void(std::string json)> deliver;
};

class PageCommandRunner
{
public:
    virtual ~PageCommandRunner() = default;
    // Window thread: a "run" or "cancel" message, whole.
    virtual void Run(const std::string& message) = 0;
    virtual void Cancel(const std::string& message) = 0;
    // Window thread, when the close begins: later runs are refused, pending ones answered as not
    // run, running ones cancelled.
    virtual void BeginClose() = 0;
    // Close thread: waits at most `grace` while a control-lane command still runs.
    virtual void WaitForControlIdle(std::chrono::milliseconds grace) = 0;
    // Window thread, after the main loop ended.
    virtual void Stop() = 0;
};

[[nodiscard]] std::unique_ptr<PageCommandRunner> MakePageCommandRunner(PageCommandSetup setup);

} // namespace host
