// The task table: every task of the engine in table order, the queue of tasks waiting for a worker,
// the set of tasks a worker owns, and the lock that guards all of it and every field of every task.
//
// Table order is id order: ids only grow and tasks are only ever appended, so the table is a deque of
// slots indexed by id (a slot is empty once its task is taken out; empty slots at either end are
// dropped). Finding a task is O(1), and a task costs one pointer besides itself.
//
// Queue: the ids of tasks that became queued (added, resumed, handed back with a resume pending),
// smallest first, in a heap of ids (no allocation per entry). An entry whose task has since been
// paused, removed, taken out or claimed is dropped when the launcher meets it, so a pause or a remove
// never searches the queue; a task has at most one entry. A launcher pass therefore costs
// O(running + started) plus the stale entries it drops, whatever the table holds.
//
// Figures kept as tasks change, so that no reader walks the table: the counts of listed tasks by
// state, and the target paths held by tasks (for naming). That is why `state`, `removed` and `path`
// are written only through the table's setters; a task's other fields are written directly.
//
// The change number: moves whenever anything a front end shows may have changed, so that a front end
// can wait for the next change instead of reading an unchanged table again. The table's own
// transitions move it (a task added, taken out, removed, its state or path changed); the engine moves
// it for what changes outside them (the limit, and, at most every kChangeSampleMs, the progress and
// texts of the running tasks, which their workers write directly). Waiters sleep on a condition
// variable of the table's lock; a listener hears of every move while the lock is held.
//
// Who releases a task, stated once:
//   - `running` is set by the launcher's claim and cleared only at the worker's hand-back (or by the
//     launcher when the worker's thread cannot be created). While it is set the worker owns the task.
//   - `removed` means RemoveTask was called (or Stop gave the task up): the task is hidden from every
//     listing and nobody may bring it back. Whoever finishes with it takes it out and frees it: the
//     remover when no worker owns it, else the worker at its hand-back.
//   - `canceled` means the task's files must be deleted: set by RemoveTask on a task that is not done.
//     A task removed by Stop is removed but not canceled, so its worker keeps its files and record.
//
// A task's life goes through the named transitions below (RequeueLocked, RemoveLocked,
// NoteFailureLocked and FailLocked) besides the launcher's claim and the worker's hand-back. What a
// user's action does depends on who owns the task at that moment:
//
//   action | no worker                         | worker runs the attempt          | worker is ending it
//   -------+-----------------------------------+----------------------------------+--------------------------
//   pause  | queued -> paused, record saved    | paused, pause event set; the     | paused; a pending resume
//          | (queue entry goes stale)          | attempt ends paused              | is withdrawn
//   resume | paused/error -> requeued at once  | (state is paused or error:) queued, resume pending; the
//          |                                   | hand-back requeues it unless it ended done
//   remove | removed; files deleted unless     | removed and canceled, stop event set; the worker ends it
//          | done; taken out at once           | canceled, deletes its files and takes it out at hand-back
//
// "No worker" is `running` clear; the attempt is the probe and the transfer; a worker is "ending"
// once it has set the attempt's final state and has not yet handed the task back.
#pragma once

#include "engine/credentials.h"
#include "engine/digest.h"
#include "engine/engine.h"
#include "engine/event.h"
#include "engine/failure.h"
#include "engine/internal.h"
#include "engine/request_headers.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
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

// Text most tasks of a large table never have (a server's validators, an error, a probed name): one
// pointer while empty instead of a whole string. Never holds an empty text.
class SparseText
{
public:
    SparseText() = default;
    SparseText(const SparseText&) = delete;
    SparseText& operator=(const SparseText&) = delete;

    SparseText& operator=(std::string&& text)
    {
        text_ = text.empty() ? nullptr : std::make_unique<std::string>(std::move(text));
        return *this;
    }
    SparseText& operator=(std::string_view text)
    {
        if (text.empty())
            text_.reset();
        else if (text_)
            text_->assign(text);
        else
            text_ = std::make_unique<std::string>(text);
        return *this;
    }
    SparseText& operator=(const char* text) { return *this = std::string_view(text); }
    void clear() { text_.reset(); }

    [[nodiscard]] bool empty() const { return !text_; }
    [[nodiscard]] const std::string& str() const { return text_ ? *text_ : kEmpty; }
    operator const std::string&() const { return str(); } // read as the text it holds
    friend bool operator==(const SparseText& a, std::string_view b) { return a.str() == b; }

private:
    static inline const std::string kEmpty;
    std::unique_ptr<std::string> text_;
};

// The byte ranges of a task's plan. Kept apart from the task and made only when a range is written,
// since most tasks of a large table (queued, failed, never probed) have no plan: they then cost one
// pointer instead of eight ranges. Reads of a table with no plan see ranges of zero.
class SegmentTable
{
public:
    using Array = std::array<Segment, kMaxSegments>;

    SegmentTable() = default;
    SegmentTable(const SegmentTable&) = delete;
    SegmentTable& operator=(const SegmentTable&) = delete;

    SegmentTable& operator=(const Array& ranges)
    {
        Writable() = ranges;
        return *this;
    }
    // Back to no plan: every range zero.
    void Clear() { ranges_.reset(); }

    // Reads never make the ranges; writes go through Writable().
    [[nodiscard]] const Segment& operator[](std::size_t i) const { return All()[i]; }
    [[nodiscard]] const Array& All() const { return ranges_ ? *ranges_ : kNone; }
    operator const Array&() const { return All(); } // read as the array
    Array& Writable()
    {
        if (!ranges_)
            ranges_ = std::make_unique<Array>();
        return *ranges_;
    }

private:
    static constexpr Array kNone{};
    std::unique_ptr<Array> ranges_;
};

class TaskTable;

// A task field that the table keeps figures over: read like the value itself, written only by the
// table (a write elsewhere does not compile, so the figures cannot drift).
template <typename T> class TableOwned
{
public:
    TableOwned() = default;
    explicit TableOwned(T initial) : value_(std::move(initial)) {}
    TableOwned(const TableOwned&) = delete;
    TableOwned& operator=(const TableOwned&) = delete;
    operator const T&() const { return value_; } // read as the value itself
    [[nodiscard]] const T& get() const { return value_; }
    friend bool operator==(const TableOwned& owned, const T& value) { return owned.value_ == value; }

private:
    friend class TaskTable;
    T value_{};
};

// One task. Every field is guarded by the table's lock.
struct DownloadTask
{
    DownloadTask() = default;
    // A task that joins the table in `initial` state with `target` as its path (restored, or built
    // whole by a test).
    explicit DownloadTask(TaskState initial, std::string target = {}) : path(std::move(target)), state(initial) {}

    std::int32_t id = 0;
    std::string url;              // as added, trimmed
    TableOwned<std::string> path; // target file; empty until the first successful probe, then fixed
    SparseText name;              // display name from the last successful probe; empty: the path's last part
    SparseText etag;              // as the server sent it; may be empty
    SparseText last_modified;     // as the server sent it; may be empty
    SparseText error;             // last error message; empty when none
    SparseText error_detail;      // the cause of `error` in plain words; empty when none is known
    SparseText status_text;       // what a running task waits for (a busy server); empty otherwise
    FailureCause failure = FailureCause::kNone; // what `error` was made from
    std::uint64_t size = 0;                     // total length; 0 until known
    std::uint64_t done = 0;                     // bytes written; the segments' sum after every transfer
    std::uint64_t speed = 0;                    // bytes per second, sampled by the launcher
    std::uint64_t sample_done = 0;
    std::uint32_t sample_tick = 0; // 0 = never sampled
    TableOwned<TaskState> state{TaskState::kQueued};
    bool range = false;
    std::int32_t segment_count = 0; // 0 (no plan) to kMaxSegments
    SegmentTable segment;
    // Never in a record, a listing or a reply: the listings say only that there is one.
    std::unique_ptr<Credentials> login;
    // The same for the request headers it carries; null: none.
    std::unique_ptr<RequestHeaders> request_headers;
    SparseText suggested_name;                       // the name a browser suggested, until the target is chosen
    std::unique_ptr<ExpectedDigest> checksum;        // the user's expected digest; null: none
    std::unique_ptr<ExpectedDigest> declared_digest; // the server's, from the last probe; null: none
    bool verified = false;                           // the finished file matched every expected digest
    // The hash of the running attempt, owned by Transfer while its segments run; null otherwise.
    InOrderHasher* hasher = nullptr;
    bool running = false;            // a worker owns the task (see the header)
    TableOwned<bool> removed{false}; // hidden; released by whoever finishes with it
    bool canceled = false;           // must end canceled with its files deleted
    bool segment_failed = false;
    // Removed by the user once done: whoever releases it drops it from the history too.
    bool drop_history = false;
    // A resume asked while the worker still owned the task: the worker's hand-back queues it again,
    // so the user's last word wins over whatever the ending attempt decided.
    bool resume_pending = false;
    TableOwned<bool> in_queue{false}; // the queue holds an entry for it
    Event pause_event;                // set while a pause is requested
    Event stop_event;                 // makes every segment of the task stop at once
};

class TaskTable
{
public:
    TaskTable() = default;
    TaskTable(const TaskTable&) = delete;
    TaskTable& operator=(const TaskTable&) = delete;

    // Guards the table and every field of every task. Held briefly, never across file or network
    // I/O (except the unique-name choice, see file_naming.h), never together with the limiter's.
    [[nodiscard]] std::mutex& Mutex() const { return mutex_; }

    // Everything below is called with Mutex() held.

    // Gives the task the next id and appends it; a queued task joins the queue. 0 when no id is
    // left (ids are never reused).
    std::int32_t AppendLocked(std::unique_ptr<DownloadTask> task);
    [[nodiscard]] DownloadTask* FindLocked(std::int32_t id) const;
    // Takes the task out, keeping the others' order; null when it is not there.
    std::unique_ptr<DownloadTask> TakeOutLocked(std::int32_t id);
    // Tasks in the table, removed ones included.
    [[nodiscard]] std::size_t SizeLocked() const { return size_; }
    // The listed (not removed) tasks by state, kept up to date as tasks change: O(1).
    [[nodiscard]] TaskCounts CountLocked() const { return counts_; }

    // The only writers of a task's state, removed flag and path, which keep the figures above.
    void SetStateLocked(DownloadTask& task, TaskState state);
    // Hides the task for good (there is no way back).
    void MarkRemovedLocked(DownloadTask& task);
    // For a task in the table; a task joins with the path it was built with.
    void SetPathLocked(DownloadTask& task, std::string path);
    // The named transitions of a task's life (see the table at the top).
    //
    // Back to queued with everything the last attempt left cleared. A task a worker still owns only
    // turns queued with a resume pending; its hand-back requeues it.
    void RequeueLocked(DownloadTask& task);
    // Hides the task for good; one that is not done is canceled and its segments stop. Returns
    // whether its files are to be deleted (by its worker while one owns it).
    bool RemoveLocked(DownloadTask& task);
    // Notes why the running attempt fails (a later failure replaces an earlier one's); the state
    // changes when the worker ends the attempt.
    static void NoteFailureLocked(DownloadTask& task, const Failure& failure, std::string detail = {});
    // The failure noted so far goes (its text and cause; segment_failed is the attempt's own).
    static void ClearFailureLocked(DownloadTask& task);
    // Ends a failed attempt: canceled when the task was removed meanwhile, else error, with
    // `fallback` as its failure when none was noted. Returns whether it ended canceled.
    bool FailLocked(DownloadTask& task, FailureCause fallback);

    // Whether some task other than `except` (removed ones included) has `path` as its target.
    [[nodiscard]] bool PathHeldLocked(std::string_view path, const DownloadTask* except) const;

    // Every task, removed ones included, in table order.
    template <typename Fn> void ForEachLocked(Fn&& fn) const
    {
        for (const auto& task : slots_)
        {
            if (task)
                fn(*task);
        }
    }
    // The listed tasks from the `offset`-th on, at most `limit` of them, in table order.
    template <typename Fn> void ForEachListedLocked(std::size_t offset, std::size_t limit, Fn&& fn) const
    {
        for (auto it = slots_.begin(); it != slots_.end() && limit > 0; ++it)
        {
            if (!*it || (*it)->removed)
                continue;
            if (offset > 0)
            {
                --offset;
                continue;
            }
            fn(**it);
            --limit;
        }
    }

    // Puts a task that just became queued into the queue (no worker may own it yet).
    void EnqueueLocked(DownloadTask& task);
    // Claims queued tasks in table order while fewer than `max_running` tasks are running: each gets
    // `running` and state probing. Nothing is claimed once the table is closed.
    std::vector<DownloadTask*> ClaimLocked(int max_running);
    // The same for one task at most: null when none may start now.
    DownloadTask* ClaimOneLocked(int max_running);
    // The worker's hand-back (or a failed thread start): clears `running`.
    void ReleaseClaimLocked(DownloadTask& task);
    [[nodiscard]] int RunningCountLocked() const { return static_cast<int>(running_.size()); }
    // Tasks a worker owns, in table order.
    template <typename Fn> void ForEachRunningLocked(Fn&& fn) const
    {
        for (const std::int32_t id : running_)
        {
            if (DownloadTask* task = FindLocked(id))
                fn(*task);
        }
    }
    // Moves whenever a task joins, changes state, gets its path or is removed: what the queue file
    // (engine/queue_file.h) holds can only change with it. Starts at 1.
    [[nodiscard]] std::uint64_t ListChangeLocked() const { return list_change_; }
    // The change number (see the top); never 0, so that 0 always means "before anything".
    [[nodiscard]] std::uint64_t ChangeLocked() const { return change_; }
    // Where the number starts (before anything can see it); 0 is taken as 1.
    void SeedChangeLocked(std::uint64_t first) { change_ = first == 0 ? 1 : first; }
    // Moves the change number, wakes its waiters and tells the listener.
    void NoteChangeLocked();
    // Waits (releasing `lock`, which holds Mutex()) until the change number differs from `after`, `done()`
    // holds or `deadline` passes; returns the change number then.
    template <typename Clock, typename Duration, typename Done>
    std::uint64_t WaitChangeLocked(std::unique_lock<std::mutex>& lock, std::uint64_t after,
                                   const std::chrono::time_point<Clock, Duration>& deadline, Done&& done)
    {
        change_cv_.wait_until(lock, deadline, [&] { return change_ != after || done(); });
        return change_;
    }
    // Wakes every waiter without a change (the engine stops).
    void WakeChangeWaitersLocked() { change_cv_.notify_all(); }
    // Called with Mutex() held at every move: it must return at once and take no lock of the engine.
    // Empty: none.
    void SetChangeListenerLocked(std::function<void()> listener) { change_listener_ = std::move(listener); }

    // After this no task is claimed again (the engine stops).
    void CloseLocked() { closed_ = true; }
    [[nodiscard]] bool ClosedLocked() const { return closed_; }

private:
    void HoldPathLocked(const DownloadTask& task);
    void ReleasePathLocked(const DownloadTask& task);

    mutable std::mutex mutex_;
    // Slot i holds the task with id first_id_ + i, or null once it was taken out.
    std::deque<std::unique_ptr<DownloadTask>> slots_; // guarded by mutex_
    std::int32_t first_id_ = 1;                       // guarded by mutex_
    std::size_t size_ = 0;                            // guarded by mutex_
    TaskCounts counts_;                               // guarded by mutex_
    // Views of the non-empty paths of the tasks in the table; each view points into its task's path,
    // which changes only through SetPathLocked.
    std::unordered_multiset<std::string_view> held_paths_; // guarded by mutex_
    std::vector<std::int32_t> queue_;                      // guarded by mutex_; a min-heap
    std::set<std::int32_t> running_;                       // guarded by mutex_
    std::int32_t next_id_ = 1;                             // guarded by mutex_
    bool closed_ = false;                                  // guarded by mutex_
    std::uint64_t change_ = 1;                             // guarded by mutex_
    std::uint64_t list_change_ = 1;                        // guarded by mutex_
    std::condition_variable change_cv_;
    std::function<void()> change_listener_; // guarded by mutex_
};

} // namespace engine
