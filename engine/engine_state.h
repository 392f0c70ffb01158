// The engine's internal state: the task table, the rate limiter, the record ledger and what the
// launcher, the task workers, the probe, the transfer and the record code share. Included by engine
// sources and tests.
//
// Locking: the table's lock (`table_lock`) guards the table and every field of every task (strings
// included), plus the launcher's wake-up flag, `stopping` and the live-thread count. The limiter and
// the ledger own their locks. No two of these are held together, and none is held across file or
// network I/O, except that MakeUniquePath tests candidate names on disk under `table_lock` so two
// probes cannot pick the same path.
//
// Ownership of tasks: see engine/task_table.h.
#pragma once

#include "engine/credentials.h"
#include "engine/engine.h"
#include "engine/event.h"
#include "engine/history.h"
#include "engine/internal.h"
#include "engine/rate_limiter.h"
#include "engine/record_ledger.h"
#include "engine/task_table.h"
#include "platform/single_instance.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace engine
{

enum class TransferOutcome; // defined in engine/worker.h

// The two steps of an attempt; Probe and Transfer unless an engine is built with others.
using ProbeStep = std::function<bool(DownloadEngine::State&, DownloadTask&)>;
using TransferStep = std::function<TransferOutcome(DownloadEngine::State&, DownloadTask&)>;

// Milliseconds of a monotonic clock. Tests replace it so that the scheduler's sampling and saving
// can be driven without sleeping.
using TickSource = std::function<std::uint64_t()>;

inline constexpr std::string_view kFolderLockName = ".brennoway.lock";

struct DownloadEngine::State
{
    std::string folder; // fixed before the engine is published
    // Held for the engine's life: two engines on one folder would restore and write the same
    // records and files.
    platform::SingleInstanceLock folder_lock;

    TaskTable table;
    std::mutex& table_lock = table.Mutex();
    bool stopping = false; // guarded by table_lock
    // Set whenever a free slot or a queued task may exist; the launcher then runs a pass at once.
    bool launcher_wake = false; // guarded by table_lock
    std::condition_variable launcher_cv;
    // Launcher, saver and task threads that still use this state; the destructor waits for 0.
    int live_threads = 0; // guarded by table_lock
    std::condition_variable threads_cv;

    // The download folder was found gone and that was said; cleared once it is there again.
    std::atomic<bool> folder_gone_reported{false};

    RateLimiter limiter;
    RecordLedger records;
    std::unique_ptr<History> history = std::make_unique<History>(); // its file fixed before the engine is published
    // Tasks that may run at once; read by each launcher pass.
    std::atomic<std::int32_t> max_running{kDefaultActiveTasks};
    std::string settings_file; // empty: settings are not kept; fixed before the engine is published
    // Its own lock, never held with another: the settings as last set (the limit mirrors the
    // limiter's) and a count of changes, so that the last change is the one left in the file.
    std::mutex settings_lock;
    EngineSettings settings;            // guarded by settings_lock
    std::uint64_t settings_version = 0; // guarded by settings_lock
    CredentialStore logins;             // fixed before the engine is published
    std::string netrc_file;             // empty: ~/.netrc; fixed before the engine is published
    // The queue file's writers (the periodic saver, the stop) take turns under its own lock, never
    // held with another: the list change it last wrote, and the entries the file holds (0: no file).
    std::mutex queue_file_lock;
    std::uint64_t queue_written = 0;    // guarded by queue_file_lock; 0: never written
    std::size_t queue_file_entries = 0; // guarded by queue_file_lock

    std::thread launcher_thread;  // touched only by Start and Stop
    bool launcher_exited = false; // guarded by table_lock
    std::thread saver_thread;     // touched only by Start and Stop
    bool saver_exited = false;    // guarded by table_lock
    bool stopped = false;         // guarded by table_lock; Stop ran
    // The thread that runs launcher passes; the sampling fields below belong to it alone.
    std::thread::id launcher_owner;
    // What the running tasks showed at the last look for the change number, and when that was.
    std::uint64_t shown_running = 0;
    std::uint64_t shown_tick = 0;

    // How segments reconnect and share work. Tests shorten the waits before any task runs.
    struct TransferTuning
    {
        int reconnect_wait_unit_ms = 1000; // the first wait; each further one doubles it
        int stall_takeover_ms = 3000;      // a range silent this long is taken over by an idle connection
    } transfer_tuning;

    TickSource tick_source; // never empty once constructed
    // The longest gap between two launcher passes, between two periodic record saves, and how long
    // Stop waits for workers.
    int launcher_pass_ms = 150;
    int record_save_ms = 2000;
    int stop_wait_ms = 5000;
    ProbeStep probe;       // never empty once constructed
    TransferStep transfer; // never empty once constructed

    [[nodiscard]] std::uint64_t Tick64() const { return tick_source(); }
    // 32-bit tick for the scheduler, so each task's speed sample stays four bytes; compared by
    // unsigned difference, which stays right across its wrap (every 49.7 days).
    [[nodiscard]] std::uint32_t Tick32() const { return static_cast<std::uint32_t>(tick_source()); }

    // Wakes the launcher for a pass now. Call with table_lock held.
    void WakeLauncherLocked()
    {
        launcher_wake = true;
        launcher_cv.notify_all();
    }
};

// Engines with replaced parts, for tests: an engine over `folder` with its records restored and its
// launcher running (unless told otherwise). DownloadEngine::Start is this with no options.
// Destroying it stops it and waits for every thread it started.
struct EngineOptions
{
    TickSource tick_source{};   // empty: the monotonic clock
    ProbeStep probe{};          // empty: Probe
    TransferStep transfer{};    // empty: Transfer
    bool start_launcher = true; // false: no launcher and no saver; tests drive passes and saves by hand
    int launcher_pass_ms = 0;   // 0: 150 ms
    int stop_wait_ms = 0;       // 0: 5000 ms
    int record_save_ms = 0;     // 0: 2000 ms
    std::string login_folder{}; // empty: DefaultCredentialFolder()
    std::string netrc_file{};   // empty: ~/.netrc
    EngineFiles files{};        // empty names: no settings applied or kept, no history
};

struct EngineFactory
{
    // Null when the launcher cannot be started or another engine holds the folder; `why` then says so.
    [[nodiscard]] static std::unique_ptr<DownloadEngine> Create(const std::string& folder, EngineOptions options = {},
                                                                std::string* why = nullptr);
};

} // namespace engine
