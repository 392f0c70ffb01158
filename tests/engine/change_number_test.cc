// The change number: every kind of change a front end shows moves it, an unchanged engine leaves it
// where it is, and a wait for its next move wakes on a change, on its deadline and on the stop.
#include "engine/scheduler.h"
#include "engine/worker.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

// An engine without a launcher thread: passes run when the test says, on a clock the test moves.
// Task 1's probe holds until the gate opens, so the test can change what a running task shows.
class ChangeNumberTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        EngineOptions options;
        options.start_launcher = false;
        options.tick_source = [this] { return tick_.load(); };
        options.probe = [this](DownloadEngine::State&, DownloadTask&)
        {
            (void)gate_.Wait();
            return false;
        };
        options.transfer = [](DownloadEngine::State&, DownloadTask&) { return TransferOutcome::kFailed; };
        engine_ = EngineFactory::Create(sandbox_.Path(), options);
        ASSERT_TRUE(engine_);
    }

    void TearDown() override
    {
        gate_.Open();
        engine_.reset(); // waits for the held worker
    }

    // A pass after the clock moved on by `ms`.
    void PassAfter(std::uint64_t ms)
    {
        tick_ += ms;
        engine::RunLauncherPass(engine_->state());
    }

    // Task 1 running (probing behind the gate), tasks 2 (paused) and 3 (done) idle.
    void ThreeTasks()
    {
        ASSERT_EQ(engine_->AddTask("http://127.0.0.1/running.bin"), 1);
        ASSERT_EQ(engine_->AddTask("http://127.0.0.1/paused.bin"), 2);
        ASSERT_EQ(engine_->AddTask("http://127.0.0.1/done.bin"), 3);
        engine_->PauseTask(2);
        SetStateOf(*engine_, 3, TaskState::kDone);
        // Only task 1 is queued: the pass claims it.
        PassAfter(1000);
        ASSERT_TRUE(WaitFor([&] { return RunningOf(*engine_, 1); }, 5s));
        PassAfter(1000); // the first look at the running task's figures
    }

    Sandbox sandbox_;
    std::atomic<std::uint64_t> tick_{100000};
    Gate gate_;
    std::unique_ptr<DownloadEngine> engine_;
};

TEST_F(ChangeNumberTest, EveryKindOfChangeMovesItAndNothingElseDoes)
{
    struct Case
    {
        const char* what;
        std::function<void(ChangeNumberTest&)> act;
        bool moves;
    };
    const auto on_running = [](const std::function<void(DownloadTask&)>& edit)
    {
        return [edit](ChangeNumberTest& t)
        {
            WithTask(*t.engine_, 1, edit);
            t.PassAfter(engine::kChangeSampleMs);
        };
    };
    const std::vector<Case> cases = {
        {"a pass with nothing changed", [](ChangeNumberTest& t) { t.PassAfter(engine::kChangeSampleMs); }, false},
        {"bytes arrive", on_running([](DownloadTask& task) { task.done += 65536; }), true},
        {"the size becomes known", on_running([](DownloadTask& task) { task.size = 1 << 20; }), true},
        {"the name is found", on_running([](DownloadTask& task) { task.name = "served-name.bin"; }), true},
        {"a status text", on_running([](DownloadTask& task) { task.status_text = "server busy"; }), true},
        {"the status text goes", on_running([](DownloadTask& task) { task.status_text.clear(); }), true},
        {"an error is noted", on_running([](DownloadTask& task) { task.error = "broken"; }), true},
        {"the ranges are planned", on_running([](DownloadTask& task) { task.segment_count = 4; }), true},
        {"bytes arrive sooner than the sampling",
         [](ChangeNumberTest& t)
         {
             WithTask(*t.engine_, 1, [](DownloadTask& task) { task.done += 1; });
             t.PassAfter(engine::kChangeSampleMs / 2);
         },
         false},
        {"... and are seen at the next look", [](ChangeNumberTest& t) { t.PassAfter(engine::kChangeSampleMs); }, true},
        {"an idle task's state", [](ChangeNumberTest& t) { t.engine_->ResumeTask(2); }, true},
        {"a pause", [](ChangeNumberTest& t) { t.engine_->PauseTask(2); }, true},
        {"a pause of a paused task", [](ChangeNumberTest& t) { t.engine_->PauseTask(2); }, false},
        {"a resume of a task that cannot resume", [](ChangeNumberTest& t) { t.engine_->ResumeTask(3); }, false},
        {"a new limit", [](ChangeNumberTest& t) { t.engine_->SetSpeedLimit(1 << 20); }, true},
        {"the same limit again", [](ChangeNumberTest& t) { t.engine_->SetSpeedLimit(1 << 20); }, false},
        {"a link added", [](ChangeNumberTest& t) { (void)t.engine_->AddTask("http://127.0.0.1/more.bin"); }, true},
        {"a refused link", [](ChangeNumberTest& t) { (void)t.engine_->AddTask("ftp://127.0.0.1/x"); }, false},
        {"a task removed", [](ChangeNumberTest& t) { t.engine_->RemoveTask(2); }, true},
        {"a removed task removed again", [](ChangeNumberTest& t) { t.engine_->RemoveTask(2); }, false},
        {"the finished cleared", [](ChangeNumberTest& t) { (void)t.engine_->ClearDone(); }, true},
        {"nothing left to clear", [](ChangeNumberTest& t) { (void)t.engine_->ClearDone(); }, false},
        {"reads", [](ChangeNumberTest& t) { (void)t.engine_->Snapshot(), (void)t.engine_->Counts(); }, false},
    };

    EXPECT_GT(engine_->ChangeNumber(), 0U); // 0 is "before anything" for every front end
    ThreeTasks();
    for (const Case& c : cases)
    {
        const std::uint64_t before = engine_->ChangeNumber();
        c.act(*this);
        const std::uint64_t after = engine_->ChangeNumber();
        if (c.moves)
            EXPECT_GT(after, before) << c.what;
        else
            EXPECT_EQ(after, before) << c.what;
    }
}

TEST_F(ChangeNumberTest, AWaitWakesOnAChangeFromAnotherThread)
{
    const std::uint64_t now = engine_->ChangeNumber();
    std::atomic<std::uint64_t> woke{0};
    std::thread waiter([&] { woke = engine_->WaitForChange(now, 60000); });
    // Until the add the waiter must still be waiting; there is no way to see that it sleeps, but an
    // early return would show as a number that did not move.
    (void)engine_->AddTask("http://127.0.0.1/wake.bin");
    waiter.join();
    EXPECT_GT(woke.load(), now);
}

TEST_F(ChangeNumberTest, AWaitPastItsDeadlineAnswersTheSameNumber)
{
    const std::uint64_t now = engine_->ChangeNumber();
    EXPECT_EQ(engine_->WaitForChange(now, 50), now);
    // A number already behind answers at once with the present one.
    (void)engine_->AddTask("http://127.0.0.1/x.bin");
    const std::uint64_t later = engine_->ChangeNumber();
    EXPECT_GT(later, now);
    EXPECT_EQ(engine_->WaitForChange(now, 60000), later);
    // So does one this engine never gave (seen by a front end that outlived an earlier engine).
    EXPECT_EQ(engine_->WaitForChange(later + 1000, 60000), later);
}

TEST_F(ChangeNumberTest, StopWakesEveryWaiter)
{
    const std::uint64_t now = engine_->ChangeNumber();
    std::vector<std::thread> waiters;
    waiters.reserve(3);
    std::atomic<int> woke{0};
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back(
            [&]
            {
                (void)engine_->WaitForChange(now, 600000);
                ++woke;
            });
    engine_->Stop();
    for (std::thread& t : waiters)
        t.join();
    EXPECT_EQ(woke.load(), 3);
}

} // namespace
} // namespace engine_test
