// The engine's internal state: the task table, the task record, and what the launcher, the task
// workers, the probe, the transfer and the record code share. Included by engine sources and tests.
//
// Locking: `table_lock` guards `tasks` and every field of every task (strings included), plus the
// launcher's wake-up flags and the live-thread count. `limiter_lock` guards the rate limiter's two
// fields. The two are never held together, and neither is held across file or network I/O, except
// that MakeUniquePath tests candidate names on disk under `table_lock` so two probes cannot pick
// the same path.
//
// Ownership: the table owns its tasks. A task is released by exactly one party: RemoveTask when no
// worker runs it, else the worker when it ends and finds the task `removed`. Stop hands the tasks
// whose worker outlives its wait to those workers the same way (see DownloadEngine::Stop).
#pragma once

#include "engine/engine.h"
#include "engine/event.h"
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
#include <unordered_map>
#include <vector>

namespace engine
{

inline constexpr int kMaxSegments = 8;

// One byte range of a task; `end` is inclusive, `done` counts from `start`.
struct Segment
{
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t done = 0;
};

struct DownloadTask
{
    std::int32_t id = 0;
    std::string url;           // as added, trimmed
    std::string path;          // target file; empty until the first successful probe, then fixed
    std::string name;          // display name from the last successful probe
    std::string etag;          // as the server sent it; may be empty
    std::string last_modified; // as the server sent it; may be empty
    std::string error;         // last error message; empty when none
    std::string error_detail;  // the cause of `error` in plain words; empty when none is known
    std::uint64_t size = 0;    // total length; 0 until known
    std::uint64_t done = 0;    // bytes written; the segments' sum after every transfer
    std::uint64_t speed = 0;   // bytes per second, sampled by the launcher
    std::uint64_t sample_done = 0;
    std::uint32_t sample_tick = 0; // 0 = never sampled
    TaskState state = TaskState::kQueued;
    bool range = false;
    std::int32_t segment_count = 0; // 0 (no plan) to kMaxSegments
    std::array<Segment, kMaxSegments> segment{};
    bool running = false;  // a worker owns the task
    bool removed = false;  // hidden from Snapshot; released by whoever finishes with it
    bool canceled = false; // must end canceled with its files deleted
    bool segment_failed = false;
    ManualResetEvent pause_event; // set while a pause is requested
    ManualResetEvent stop_event;  // makes every segment of the task stop at once
};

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

    mutable std::mutex table_lock;
    std::vector<std::unique_ptr<DownloadTask>> tasks; // guarded by table_lock
    std::int32_t next_id = 1;                         // guarded by table_lock; ids are never reused
    bool stopping = false;                            // guarded by table_lock
    // Set whenever a free slot or a queued task may exist; the launcher then runs a pass at once.
    bool launcher_wake = false; // guarded by table_lock
    std::condition_variable launcher_cv;
    // Launcher and task threads that still use this state; a test engine's destructor waits for 0.
    int live_threads = 0; // guarded by table_lock
    std::condition_variable threads_cv;

    // Record writes are numbered when their data is copied, so that a slower writer holding an older
    // copy never replaces a newer record of the same task (a pause's save racing its worker's).
    std::atomic<std::uint64_t> record_sequence{0};
    std::mutex record_order_lock;
    std::unordered_map<std::string, std::uint64_t> record_written; // guarded by record_order_lock

    mutable std::mutex limiter_lock;
    std::uint64_t rate_limit = 0;      // guarded by limiter_lock; bytes per second, 0 = unlimited
    std::uint64_t rate_next_tick = 0;  // guarded by limiter_lock; 64-bit tick reserved up to
    std::uint64_t rate_generation = 0; // guarded by limiter_lock; changes with every new limit

    std::thread launcher_thread;      // touched only by Start and Stop
    bool launcher_exited = false;     // guarded by table_lock
    std::uint32_t last_save_tick = 0; // launcher thread only
    bool saved_once = false;          // launcher thread only; the first pass always saves
    bool stopped = false;             // guarded by table_lock; Stop ran

    // How segments reconnect and share work. Tests shorten the waits before any task runs.
    struct TransferTuning
    {
        int reconnect_wait_unit_ms = 1000; // the first wait; each further one doubles it
        int stall_takeover_ms = 3000;      // a range silent this long is taken over by an idle connection
    } transfer_tuning;

    TickSource tick_source; // never empty once constructed
    // The longest gap between two launcher passes, and how long Stop waits for workers.
    int launcher_pass_ms = 150;
    int stop_wait_ms = 5000;
    ProbeStep probe;       // never empty once constructed
    TransferStep transfer; // never empty once constructed

    [[nodiscard]] std::uint64_t Tick64() const { return tick_source(); }
    // 32-bit tick for the scheduler; compare by unsigned difference.
    [[nodiscard]] std::uint32_t Tick32() const { return static_cast<std::uint32_t>(tick_source()); }

    // Wakes the launcher for a pass now. Call with table_lock held.
    void WakeLauncherLocked()
    {
        launcher_wake = true;
        launcher_cv.notify_all();
    }

    // Takes `task` out of the table, keeping the others' order; null when it is not there. Call with
    // table_lock held.
    std::unique_ptr<DownloadTask> TakeOutLocked(const DownloadTask* task)
    {
        for (auto it = tasks.begin(); it != tasks.end(); ++it)
        {
            if (it->get() == task)
            {
                std::unique_ptr<DownloadTask> owned = std::move(*it);
                tasks.erase(it);
                return owned;
            }
        }
        return nullptr;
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
    bool start_launcher = true; // false: tasks stay queued; tests drive passes by hand
    int launcher_pass_ms = 0;   // 0: 150 ms
    int stop_wait_ms = 0;       // 0: 5000 ms
};

struct EngineFactory
{
    // Null when the launcher cannot be started or another engine holds the folder; `why` then says so.
    [[nodiscard]] static std::unique_ptr<DownloadEngine> Create(const std::string& folder, EngineOptions options = {},
                                                                std::string* why = nullptr);
};

} // namespace engine
