// The engine module's one owner of start and stop.
//
//   Start: the download engine (folder fixed, resume records restored, launcher running), then the
//          local API server over it, so that no request ever finds a half-made engine.
//   Stop:  the API server first, so that no request reaches a stopping engine, then the engine
//          (workers stopped, every record saved). Once; a stopped service never starts again.
//
// "quit" arrives on the API server's thread and only asks to close (RequestClose): whoever
// registered the close request (the headless wait) then runs Stop from its own thread, because
// stopping the server waits for the thread that answered "quit".
//
// While it runs, a watcher thread looks at the task table once a second (the counts alone while
// nothing moves): a task that reaches "done" or "error" is posted to the desktop notifier, and an
// engine given an idle exit asks to close, as "quit" does, once that long has passed with no API
// request and nothing queued, probing or downloading. Notices follow the engine's "notify" setting
// at the moment the task ends.
//
// The window is a client like any other: its page commands arrive as the API command "ui" (member
// "args", the page's "--ui ..." text; "capacity", the page's reply room in UTF-16 units; "window",
// the window's own number) and go to the page's command entry over this engine, whose reply text
// goes back unchanged. "windowClosed" is the window's goodbye: when tasks are still queued or
// downloading the watcher says so on the desktop, and an engine started for the window
// (SetExitWithWindow) then asks to close as soon as nothing is queued or downloading, unless another
// window has come since.
#pragma once

#include "api/server/api_commands.h"
#include "api/server/api_server.h"
#include "engine/engine.h"
#include "engine_module/desktop_notifier.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace engine_module
{

class EngineService
{
public:
    enum class StartResult
    {
        kRunning,   // the engine and its API server run
        kFailed,    // no engine
        kApiFailed, // the engine runs without its API server; it must still be stopped
    };

    // `app_name` names the API's socket ("Brennoway" in the program).
    explicit EngineService(std::string app_name = "Brennoway");
    // Stops what runs and waits for the engine's threads (the module's own service is never
    // destroyed, so a worker stuck in a network time-out cannot hold up the process's exit).
    ~EngineService();
    EngineService(const EngineService&) = delete;
    EngineService& operator=(const EngineService&) = delete;

    // Starts the engine over `folder`, then the API server. A later call reports the first call's
    // outcome and starts nothing (a failed engine start is tried again); after Stop it fails. `why`
    // says what failed.
    [[nodiscard]] StartResult Start(const std::string& folder, std::string& why);
    // The engine, or null before a successful Start. After Stop it stays, stopped and empty, so a
    // late command still finds it.
    [[nodiscard]] engine::DownloadEngine* Engine();
    void Stop();

    // The close request "quit" triggers; null clears it. `fn` runs on the API server's thread.
    void SetCloseRequest(void (*fn)(void*), void* data);
    void RequestClose();

    // The settings file and the history the engine keeps (none by default). Takes effect at Start.
    void SetFiles(engine::EngineFiles files);

    // Ask to close after `idle` with no API request and nothing queued or downloading; zero (the
    // default) never. Takes effect at Start.
    void SetIdleExit(std::chrono::milliseconds idle);
    // Started for a window: end once the window has gone and nothing is queued or downloading.
    // Takes effect at Start.
    void SetExitWithWindow(bool on);

private:
    using Clock = std::chrono::steady_clock;

    static bool HandleRequest(const api::ApiRequest& request, api::ApiResponse& response, void* user_data);
    void PageCommand(const api::ApiRequest& request, api::ApiResponse& response);
    void WindowClosed(const api::ApiRequest& request, api::ApiResponse& response);
    // `seen`: the state of each task when the engine started. `notifier` (may be null) outlives it.
    void Watch(engine::DownloadEngine* engine, DesktopNotifier* notifier,
               std::map<std::int32_t, engine::TaskState> seen) noexcept;

    const std::string app_name_;
    std::mutex lock_;                                // serialises Start and Stop; never held while "quit" asks to close
    std::unique_ptr<engine::DownloadEngine> engine_; // guarded by lock_
    bool stopped_ = false;                           // guarded by lock_
    StartResult api_result_ = StartResult::kFailed;  // guarded by lock_
    std::string api_error_;                          // guarded by lock_
    api::ApiContext context_;                        // fixed while the server runs
    api::ApiServer server_;

    engine::EngineFiles files_; // guarded by lock_
    std::atomic<std::int64_t> idle_exit_ms_{0};
    std::atomic<Clock::rep> last_request_{0}; // Clock ticks of the last API request
    std::atomic<bool> exit_with_window_{false};
    // The window that said goodbye (0: none, or a window has come since).
    std::atomic<std::int64_t> gone_window_{0};
    std::unique_ptr<DesktopNotifier> notifier_; // guarded by lock_; ended by Stop after the watcher
    std::thread watcher_;                       // guarded by lock_

    std::mutex watch_lock_;
    std::condition_variable watch_wake_;
    bool watch_stop_ = false;    // guarded by watch_lock_
    bool window_closed_ = false; // guarded by watch_lock_: a goodbye the watcher has not seen yet

    std::mutex close_lock_;
    void (*close_fn_)(void*) = nullptr; // guarded by close_lock_
    void* close_data_ = nullptr;        // guarded by close_lock_
};

} // namespace engine_module
