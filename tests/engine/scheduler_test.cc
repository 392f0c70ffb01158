// The launcher and the task workers, driven through stand-in probe and transfer steps so that every
// branch of an attempt can be reached on purpose. The real steps are exercised end to end against
// the fault server in download_test.cc.
#include "engine/records.h"
#include "engine/scheduler.h"
#include "engine/worker.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

namespace engine_test
{
namespace
{

using engine::EngineFactory;
using engine::EngineOptions;
using engine::TransferOutcome;
using test_support::Sandbox;
using test_support::WaitFor;
using namespace std::chrono_literals;

class SchedulerTest : public ::testing::Test
{
protected:
    // An engine whose steps call probe_ and transfer_ and whose clock is tick_.
    void Build(bool launcher, int stop_wait_ms = 0)
    {
        EngineOptions options;
        options.start_launcher = launcher;
        options.tick_source = [this] { return tick_.load(); };
        options.probe = [this](DownloadEngine::State& state, DownloadTask& task) { return probe_(state, task); };
        options.transfer = [this](DownloadEngine::State& state, DownloadTask& task) { return transfer_(state, task); };
        options.launcher_pass_ms = launcher ? 60000 : 0; // passes only when something wakes the launcher
        options.stop_wait_ms = stop_wait_ms;
        engine_ = EngineFactory::Create(sandbox_.Path(), options);
        ASSERT_TRUE(engine_);
    }

    void Pass() { engine::RunLauncherPass(engine_->state()); }

    bool WaitIdle(std::int32_t id)
    {
        return WaitFor([&] { return !InTable(*engine_, id) || !RunningOf(*engine_, id); }, 10s);
    }

    // A probe step that blocks on the gate of its task, then fails with a message.
    void GatedProbes()
    {
        probe_ = [this](DownloadEngine::State& state, DownloadTask& task)
        {
            Gate* gate = nullptr;
            {
                std::scoped_lock lock(state.table_lock);
                gate = &gates_[task.id];
            }
            gate->Wait();
            std::scoped_lock lock(state.table_lock);
            task.error = "gated";
            return false;
        };
    }

    void OpenGate(std::int32_t id)
    {
        Gate* gate = nullptr;
        {
            std::scoped_lock lock(engine_->state().table_lock);
            gate = &gates_[id];
        }
        gate->Open();
    }

    Sandbox sandbox_;
    std::atomic<std::uint64_t> tick_{100000};
    engine::ProbeStep probe_ = [](DownloadEngine::State&, DownloadTask&) { return false; };
    engine::TransferStep transfer_ = [](DownloadEngine::State&, DownloadTask&) { return TransferOutcome::kFailed; };
    std::map<std::int32_t, Gate> gates_; // guarded by the engine's table lock
    std::unique_ptr<DownloadEngine> engine_;
};

// The user's "downloads at once": a higher number starts queued tasks at the next pass; a lower one
// lets the running tasks finish and starts none until fewer than it run.
TEST_F(SchedulerTest, MaxActiveRaisesAndLowersTheRunningCount)
{
    GatedProbes();
    Build(false);
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(engine_->AddTask("http://127.0.0.1/m" + std::to_string(i)), i + 1);
    std::string why;
    ASSERT_TRUE(engine_->ChangeSettings({.maxActive = 5}, why)) << why;
    Pass();
    for (std::int32_t id = 1; id <= 5; ++id)
        EXPECT_TRUE(RunningOf(*engine_, id)) << id;
    EXPECT_EQ(StateOf(*engine_, 6), TaskState::kQueued);

    ASSERT_TRUE(engine_->ChangeSettings({.maxActive = 2}, why)) << why;
    Pass();
    for (std::int32_t id = 1; id <= 5; ++id)
        EXPECT_TRUE(RunningOf(*engine_, id)) << "a running task is never stopped by a lower number: " << id;
    for (std::int32_t id : {1, 2, 3})
    {
        OpenGate(id);
        ASSERT_TRUE(WaitIdle(id));
    }
    Pass();
    EXPECT_EQ(StateOf(*engine_, 6), TaskState::kQueued) << "two still run, which is not fewer than two";
    OpenGate(4);
    ASSERT_TRUE(WaitIdle(4));
    Pass();
    EXPECT_TRUE(RunningOf(*engine_, 6));
    EXPECT_EQ(StateOf(*engine_, 7), TaskState::kQueued);
    EXPECT_EQ(engine_->Settings().maxActive, 2);

    // Out of range: refused, nothing changes.
    for (const std::int64_t bad : {0, -1, 11, 1000})
    {
        EXPECT_FALSE(engine_->ChangeSettings({.maxActive = bad}, why)) << bad;
        EXPECT_EQ(why, "maxActive must be 1..10");
    }
    EXPECT_EQ(engine_->Settings().maxActive, 2);
    for (std::int32_t id : {5, 6, 7})
        OpenGate(id);
}

TEST_F(SchedulerTest, ClaimsAtMostThreeInTableOrder)
{
    GatedProbes();
    Build(false);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(engine_->AddTask("http://127.0.0.1/f" + std::to_string(i)), i + 1);

    Pass();
    for (std::int32_t id : {1, 2, 3})
    {
        EXPECT_EQ(StateOf(*engine_, id), TaskState::kProbing) << id;
        EXPECT_TRUE(RunningOf(*engine_, id)) << id;
    }
    EXPECT_EQ(StateOf(*engine_, 4), TaskState::kQueued);
    EXPECT_EQ(StateOf(*engine_, 5), TaskState::kQueued);

    // Task 2 ends: the next pass starts task 4 only.
    OpenGate(2);
    ASSERT_TRUE(WaitIdle(2));
    TaskSnapshot snap;
    ASSERT_TRUE(engine_->GetTask(2, snap));
    EXPECT_EQ(snap.state, TaskState::kError);
    EXPECT_EQ(snap.error, "gated");
    Pass();
    EXPECT_EQ(StateOf(*engine_, 4), TaskState::kProbing);
    EXPECT_EQ(StateOf(*engine_, 5), TaskState::kQueued);

    // A removed task still finishing keeps its slot until its worker ends.
    engine_->RemoveTask(1);
    EXPECT_FALSE(engine_->GetTask(1, snap));
    Pass();
    EXPECT_EQ(StateOf(*engine_, 5), TaskState::kQueued);
    OpenGate(1);
    ASSERT_TRUE(WaitFor([&] { return !InTable(*engine_, 1); }, 10s));
    Pass();
    EXPECT_EQ(StateOf(*engine_, 5), TaskState::kProbing);

    for (std::int32_t id : {3, 4, 5})
        OpenGate(id);
    for (std::int32_t id : {3, 4, 5})
        ASSERT_TRUE(WaitIdle(id));
}

// A worker whose task ends takes the next queued task itself (no pass runs here after the first),
// within the limit as it stands then, skipping tasks paused or removed while queued.
TEST_F(SchedulerTest, AnEndingWorkerTakesTheNextQueuedTaskWithinTheLimit)
{
    GatedProbes();
    Build(false);
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(engine_->AddTask("http://127.0.0.1/n" + std::to_string(i)), i + 1);
    Pass();
    for (std::int32_t id : {1, 2, 3})
        ASSERT_TRUE(RunningOf(*engine_, id)) << id;

    OpenGate(1);
    ASSERT_TRUE(WaitFor([&] { return RunningOf(*engine_, 4); }, 10s)) << "taken by task 1's worker, not a pass";
    EXPECT_EQ(StateOf(*engine_, 1), TaskState::kError);
    EXPECT_EQ(StateOf(*engine_, 5), TaskState::kQueued);

    // Queued tasks paused or removed are skipped; a lower limit holds for the workers too.
    engine_->PauseTask(5);
    engine_->RemoveTask(6);
    std::string why;
    ASSERT_TRUE(engine_->ChangeSettings({.maxActive = 1}, why)) << why;
    for (std::int32_t id : {2, 3})
    {
        OpenGate(id);
        ASSERT_TRUE(WaitIdle(id));
        EXPECT_EQ(StateOf(*engine_, 7), TaskState::kQueued) << "task 4 still runs, which is not fewer than one";
    }
    OpenGate(4);
    ASSERT_TRUE(WaitFor([&] { return RunningOf(*engine_, 7); }, 10s));
    EXPECT_EQ(StateOf(*engine_, 5), TaskState::kPaused);
    EXPECT_FALSE(InTable(*engine_, 6));
    EXPECT_EQ(StateOf(*engine_, 8), TaskState::kQueued);
    OpenGate(7);
    ASSERT_TRUE(WaitFor([&] { return RunningOf(*engine_, 8); }, 10s));
    OpenGate(8);
    ASSERT_TRUE(WaitIdle(8));
    EXPECT_EQ(StateOf(*engine_, 5), TaskState::kPaused) << "a paused task is never taken";
}

// Workers and the launcher claiming side by side while tasks are paused, resumed and removed from
// another thread: never more tasks run at once than the limit, and every task left ends.
TEST_F(SchedulerTest, WorkersTakingTasksKeepTheLimitUnderPausesAndRemoves)
{
    std::atomic<int> in_flight{0};
    std::atomic<int> most{0};
    probe_ = [&](DownloadEngine::State&, DownloadTask&)
    {
        const int now = ++in_flight;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now))
        {
        }
        std::this_thread::sleep_for(1ms); // long enough for claims to overlap
        --in_flight;
        return false;
    };
    Build(true);
    std::string why;
    ASSERT_TRUE(engine_->ChangeSettings({.maxActive = 2}, why)) << why;
    constexpr int kTasks = 60;
    for (int i = 0; i < kTasks; ++i)
        ASSERT_EQ(engine_->AddTask("http://127.0.0.1/r" + std::to_string(i)), i + 1);
    std::thread meddler(
        [&]
        {
            for (std::int32_t id = 10; id < 40; ++id)
            {
                engine_->PauseTask(id);
                if (id % 3 == 0)
                    engine_->RemoveTask(id + 20);
            }
            for (std::int32_t id = 10; id < 40; ++id)
                engine_->ResumeTask(id);
        });
    meddler.join();
    const auto ended = [&](std::int32_t id)
    {
        if (!InTable(*engine_, id))
            return true;
        const TaskState state = StateOf(*engine_, id);
        return !RunningOf(*engine_, id) && (state == TaskState::kError || state == TaskState::kPaused);
    };
    ASSERT_TRUE(WaitFor(
        [&]
        {
            for (std::int32_t id = 1; id <= kTasks; ++id)
                if (!ended(id))
                    return false;
            return true;
        },
        30s));
    EXPECT_LE(most.load(), 2);
    for (std::int32_t id = 1; id <= kTasks; ++id)
    {
        const bool removed = id >= 30 && id < 60 && (id - 20) % 3 == 0;
        EXPECT_EQ(InTable(*engine_, id), !removed) << id;
        // A task paused mid-probe stays paused: a resume finds it still probing and leaves it be.
        if (removed)
            continue;
        const TaskState state = StateOf(*engine_, id);
        if (id >= 10 && id < 40)
        {
            EXPECT_TRUE(state == TaskState::kError || state == TaskState::kPaused) << id;
        }
        else
        {
            EXPECT_EQ(state, TaskState::kError) << id;
        }
    }
}

TEST_F(SchedulerTest, SpeedIsSampledEveryHalfSecondAcrossTheTickWrap)
{
    // Only tasks a worker owns are sampled: this one is held in its probe.
    GatedProbes();
    Build(false);
    const std::int32_t id = engine_->AddTask("http://127.0.0.1/s");
    Pass();
    ASSERT_TRUE(RunningOf(*engine_, id));
    auto set = [&](TaskState state, std::uint64_t done)
    {
        WithTask(*engine_, id,
                 [&](DownloadTask& task)
                 {
                     engine_->state().table.SetStateLocked(task, state);
                     task.done = done;
                 });
    };
    auto speed = [&]
    {
        TaskSnapshot snap;
        EXPECT_TRUE(engine_->GetTask(id, snap));
        return snap.speed;
    };

    // Just below the 32-bit wrap.
    tick_ = 0x1'FFFF'FF00ull;
    set(TaskState::kPaused, 1000);
    Pass(); // not downloading: speed 0, sample taken now
    EXPECT_EQ(speed(), 0u);

    set(TaskState::kDownloading, 51000);
    tick_ += 400;
    Pass(); // under 500 ms since the last sample: untouched
    EXPECT_EQ(speed(), 0u);

    tick_ += 100; // 500 ms, across the wrap of the 32-bit tick
    Pass();
    EXPECT_EQ(speed(), 100000u); // 50000 bytes in 500 ms

    set(TaskState::kDownloading, 40000); // progress went back (a reset): no negative speed
    tick_ += 1000;
    Pass();
    EXPECT_EQ(speed(), 0u);

    set(TaskState::kDownloading, 60000);
    tick_ += 2000;
    Pass();
    EXPECT_EQ(speed(), 10000u);

    set(TaskState::kPaused, 60000);
    tick_ += 1;
    Pass();
    EXPECT_EQ(speed(), 0u);
    OpenGate(id);
    ASSERT_TRUE(WaitIdle(id));
}

// Samples that alternate between two figures, as a limiter letting 64 KiB blocks through in
// bursts makes them, settle into a figure between them that moves little from one sample to the
// next; a pause in the bytes lowers it gradually instead of showing nothing.
TEST(SpeedSmoothing, AlternatingSamplesSettleBetweenThem)
{
    using engine::kSpeedSampleMs;
    using engine::SmoothedSpeed;
    std::uint64_t shown = SmoothedSpeed(0, 213000, kSpeedSampleMs);
    EXPECT_EQ(shown, 213000u) << "the first sample is shown as it is";
    std::uint64_t low = shown;
    std::uint64_t high = 0;
    for (int i = 0; i < 40; ++i)
    {
        shown = SmoothedSpeed(shown, i % 2 == 0 ? 107000 : 213000, kSpeedSampleMs);
        if (i >= 20)
        {
            low = std::min(low, shown);
            high = std::max(high, shown);
        }
    }
    EXPECT_GT(low, 140000u);
    EXPECT_LT(high, 185000u);
    EXPECT_LT(static_cast<double>(high) / static_cast<double>(low), 1.2);

    // A second with no byte: lower, not gone.
    const std::uint64_t after_gap = SmoothedSpeed(SmoothedSpeed(shown, 0, kSpeedSampleMs), 0, kSpeedSampleMs);
    EXPECT_GT(after_gap, shown / 3);
    EXPECT_LT(after_gap, shown);
}

TEST_F(SchedulerTest, FirstSampleOfANeverSampledTaskCountsHalfASecond)
{
    GatedProbes();
    Build(false);
    const std::int32_t id = engine_->AddTask("http://127.0.0.1/s");
    Pass();
    WithTask(*engine_, id,
             [this](DownloadTask& task)
             {
                 engine_->state().table.SetStateLocked(task, TaskState::kDownloading);
                 task.done = 1000;
                 task.sample_tick = 0;
                 task.sample_done = 0;
             });
    Pass();
    TaskSnapshot snap;
    ASSERT_TRUE(engine_->GetTask(id, snap));
    EXPECT_EQ(snap.speed, 2000u);
    OpenGate(id);
    ASSERT_TRUE(WaitIdle(id));
}

// The periodic save writes what a worker's task changed, and nothing else: a paused task's record
// cannot change without a state change that saves it, and an unchanged record is not written again.
TEST_F(SchedulerTest, PeriodicSaveWritesOnlyChangedRecordsOfRunningTasks)
{
    GatedProbes();
    Build(false);
    const std::int32_t paused = AddProbedTask(*engine_, sandbox_, "paused.bin", TaskState::kPaused);
    const std::int32_t running = AddProbedTask(*engine_, sandbox_, "running.bin", TaskState::kQueued);
    Pass();
    ASSERT_TRUE(RunningOf(*engine_, running));
    const std::string record = sandbox_.Join("running.bin.bnw");

    engine::SaveRunningRecords(engine_->state());
    EXPECT_NE(Sandbox::ReadFile(record).find("done=7\n"), std::string::npos);
    EXPECT_FALSE(Sandbox::Exists(sandbox_.Join("paused.bin.bnw")));
    const std::uint64_t writes = engine_->state().records.Writes();
    engine::SaveRunningRecords(engine_->state());
    EXPECT_EQ(engine_->state().records.Writes(), writes);

    WithTask(*engine_, running,
             [](DownloadTask& task)
             {
                 task.segment.Writable()[0].done = 9;
                 task.done = 9;
             });
    engine::SaveRunningRecords(engine_->state());
    EXPECT_NE(Sandbox::ReadFile(record).find("done=9\n"), std::string::npos);
    EXPECT_EQ(engine_->state().records.Writes(), writes + 1);
    (void)paused;
    OpenGate(running);
    ASSERT_TRUE(WaitIdle(running));
}

enum class During
{
    kNothing,
    kPause,
    kStop,
    kRemove,
};

struct AttemptCase
{
    const char* label;
    bool probe_ok;
    const char* probe_error;
    During during_probe;
    TransferOutcome outcome;
    const char* transfer_error;
    During during_transfer;
    // Expected
    bool released = false; // the task left the table and its files were deleted
    TaskState state = TaskState::kQueued;
    const char* error = "";
    bool record_rewritten = false;
    bool record_present = false;
};

TEST_F(SchedulerTest, AttemptEndsAsTheTransitionTableSays)
{
    using O = TransferOutcome;
    using S = TaskState;
    constexpr auto kN = During::kNothing;
    const AttemptCase cases[] = {
        {"probe fails silently", false, "", kN, O::kFailed, "", kN, false, S::kError, "探测失败", true, true},
        {"probe fails with its message", false, "服务器返回 HTTP 404", kN, O::kFailed, "", kN, false, S::kError,
         "服务器返回 HTTP 404", true, true},
        // A pause that ends the probe's wait for a busy server: nothing failed, the task pauses.
        {"probe ends without a message after a pause", false, "", During::kPause, O::kFailed, "", kN, false, S::kPaused,
         "", true, true},
        {"probe fails with its message after a pause", false, "服务器返回 HTTP 404", During::kPause, O::kFailed, "", kN,
         false, S::kError, "服务器返回 HTTP 404", true, true},
        {"probe fails after a remove", false, "", During::kRemove, O::kFailed, "", kN, true},
        {"stop during probe", true, "", During::kStop, O::kFailed, "", kN, false, S::kError, "", false, true},
        {"pause during probe", true, "", During::kPause, O::kFailed, "", kN, false, S::kPaused, "", true, true},
        {"remove during probe", true, "", During::kRemove, O::kFailed, "", kN, true},
        {"transfer fails silently", true, "", kN, O::kFailed, "", kN, false, S::kError, "下载失败", true, true},
        {"transfer fails short", true, "", kN, O::kFailed, "分段未全部完成", kN, false, S::kError, "分段未全部完成",
         true, true},
        {"transfer canceled", true, "", kN, O::kCanceled, "", During::kRemove, true},
        {"transfer paused", true, "", kN, O::kPaused, "", During::kPause, false, S::kPaused, "", true, true},
        {"transfer paused, then removed", true, "", kN, O::kPaused, "", During::kRemove, true},
        {"transfer completed", true, "", kN, O::kCompleted, "", kN, false, S::kDone, "", false, false},
        {"transfer completed, then removed", true, "", kN, O::kCompleted, "", During::kRemove, true},
    };
    const AttemptCase* current = nullptr;
    probe_ = [&](DownloadEngine::State& state, DownloadTask& task)
    {
        std::int32_t id = 0;
        {
            std::scoped_lock lock(state.table_lock);
            id = task.id;
            task.error = current->probe_error;
        }
        switch (current->during_probe)
        {
        case During::kPause:
            engine_->PauseTask(id);
            break;
        case During::kStop:
            task.stop_event.Set();
            break;
        case During::kRemove:
            engine_->RemoveTask(id);
            break;
        case During::kNothing:
            break;
        }
        return current->probe_ok;
    };
    transfer_ = [&](DownloadEngine::State& state, DownloadTask& task)
    {
        std::int32_t id = 0;
        {
            std::scoped_lock lock(state.table_lock);
            id = task.id;
            state.table.SetStateLocked(task, TaskState::kDownloading);
            task.speed = 12345;
            task.error = current->transfer_error;
        }
        if (current->during_transfer == During::kRemove)
            engine_->RemoveTask(id);
        if (current->during_transfer == During::kPause)
            engine_->PauseTask(id);
        return current->outcome;
    };
    Build(false);

    int n = 0;
    for (const AttemptCase& c : cases)
    {
        SCOPED_TRACE(c.label);
        current = &c;
        const std::string name = "attempt" + std::to_string(n++) + ".bin";
        const std::int32_t id = AddProbedTask(*engine_, sandbox_, name, TaskState::kQueued, "target bytes");
        const std::string record = sandbox_.Join(name + ".bnw");
        sandbox_.WriteFile(name + ".bnw", "old");
        sandbox_.WriteFile(name + ".bnw.tmp", "leftover");

        Pass();
        ASSERT_TRUE(WaitIdle(id));
        if (c.released)
        {
            EXPECT_TRUE(WaitFor([&] { return !InTable(*engine_, id); }, 10s));
            EXPECT_FALSE(Sandbox::Exists(sandbox_.Join(name)));
            EXPECT_FALSE(Sandbox::Exists(record));
            EXPECT_FALSE(Sandbox::Exists(record + ".tmp"));
            continue;
        }
        TaskSnapshot snap;
        ASSERT_TRUE(engine_->GetTask(id, snap));
        EXPECT_EQ(snap.state, c.state);
        EXPECT_EQ(snap.error, c.error);
        EXPECT_EQ(Sandbox::ReadFile(sandbox_.Join(name)), "target bytes");
        EXPECT_EQ(Sandbox::Exists(record), c.record_present);
        if (c.record_present)
        {
            EXPECT_EQ(Sandbox::ReadFile(record) != "old", c.record_rewritten);
        }
        if (c.state == TaskState::kDone)
        {
            EXPECT_EQ(snap.speed, 0u);
            EXPECT_TRUE(Sandbox::Exists(record + ".tmp")); // a completed download leaves the temp file alone
        }
    }
}

TEST_F(SchedulerTest, LauncherWakesAtOnceWhenWorkArrivesOrASlotFrees)
{
    // With a pass interval of a minute, only wake-ups can start these tasks within the budgets.
    GatedProbes();
    Build(true);
    for (int i = 0; i < 4; ++i)
        (void)engine_->AddTask("http://127.0.0.1/w" + std::to_string(i));
    ASSERT_TRUE(
        WaitFor([&] { return RunningOf(*engine_, 1) && RunningOf(*engine_, 2) && RunningOf(*engine_, 3); }, 30s));
    EXPECT_EQ(StateOf(*engine_, 4), TaskState::kQueued);

    OpenGate(1); // the worker's end frees a slot
    ASSERT_TRUE(WaitFor([&] { return RunningOf(*engine_, 4); }, 30s));

    ASSERT_TRUE(WaitFor([&] { return StateOf(*engine_, 1) == TaskState::kError; }, 30s));
    {
        std::scoped_lock lock(engine_->state().table_lock);
        gates_.erase(1); // a fresh, closed gate for the second attempt
    }
    OpenGate(2);
    ASSERT_TRUE(WaitFor([&] { return !RunningOf(*engine_, 2); }, 30s));
    engine_->ResumeTask(1); // a resume queues it and wakes the launcher
    ASSERT_TRUE(WaitFor([&] { return RunningOf(*engine_, 1); }, 30s));

    for (std::int32_t id : {1, 3, 4})
        OpenGate(id);
    const auto before = std::chrono::steady_clock::now();
    engine_->Stop(); // must wake the launcher, not wait out its minute
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
}

TEST_F(SchedulerTest, StopEndsRunningWorkersAndKeepsTheirFiles)
{
    probe_ = [](DownloadEngine::State&, DownloadTask& task)
    {
        // A probe that returns when the stop reaches the task.
        (void)WaitFor([&task] { return task.stop_event.IsSet(); }, 10s);
        return true;
    };
    Build(true);
    const std::int32_t id = AddProbedTask(*engine_, sandbox_, "stopped.bin", TaskState::kQueued, "half");
    ASSERT_TRUE(WaitFor([&] { return RunningOf(*engine_, id); }, 30s));

    engine_->Stop();
    EXPECT_TRUE(engine_->Snapshot().empty());
    EXPECT_FALSE(InTable(*engine_, id));
    EXPECT_EQ(Sandbox::ReadFile(sandbox_.Join("stopped.bin")), "half");
    // Written by the final save: the task ended in error without a message.
    const std::string record = Sandbox::ReadFile(sandbox_.Join("stopped.bin.bnw"));
    EXPECT_TRUE(record.starts_with("BRENNOWAY/1\nurl=http://127.0.0.1/stopped.bin\n")) << record;
    engine_->Stop(); // a second stop does nothing

    // Next start: the task is back, paused.
    auto again = EngineFactory::Create(sandbox_.Path(), EngineOptions{.start_launcher = false});
    ASSERT_EQ(again->Snapshot().size(), 1u);
    EXPECT_EQ(again->Snapshot()[0].state, TaskState::kPaused);
}

TEST_F(SchedulerTest, WorkerOutlivingStopReleasesItsOwnTask)
{
    GatedProbes(); // ignores the stop event
    Build(true, 200);
    const std::int32_t id = AddProbedTask(*engine_, sandbox_, "late.bin", TaskState::kQueued, "kept");
    const std::int32_t idle = AddProbedTask(*engine_, sandbox_, "idle.bin", TaskState::kPaused);
    ASSERT_TRUE(WaitFor([&] { return RunningOf(*engine_, id); }, 30s));

    engine_->Stop();
    EXPECT_TRUE(engine_->Snapshot().empty());
    EXPECT_FALSE(InTable(*engine_, idle)); // released by the stop
    ASSERT_TRUE(InTable(*engine_, id));    // still owned by its worker
    WithTask(*engine_, id,
             [](DownloadTask& task)
             {
                 EXPECT_TRUE(task.removed);
                 EXPECT_FALSE(task.canceled);
             });

    OpenGate(id);
    ASSERT_TRUE(WaitFor([&] { return !InTable(*engine_, id); }, 30s));
    // It ended in error, not canceled: its files stay for the next start.
    EXPECT_EQ(Sandbox::ReadFile(sandbox_.Join("late.bin")), "kept");
    EXPECT_TRUE(Sandbox::Exists(sandbox_.Join("late.bin.bnw")));
}

} // namespace
} // namespace engine_test
