/*
 * Tests CommandExecutor, the two-lane runner beneath the page layer, through a fake native entry
 * and a result collector. Control-lane commands run one at a time in order, while query-lane
 * commands run beside them. The tests cover cancel, timeout, close and Stop, and check that each
 * command gets exactly one result. Results counts the posters it hands out, so a test can wait
 * until the runner and every thread it started have released theirs; after that no result can
 * arrive. FakeEntry records calls and returns, and its gates hold a command in the middle of a
 * run.
 */
#include "host/services/command_executor.h"
#include "tests/support/chinese_texts.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace
{

using host::services::CommandExecutor;
using host::services::ExecutorConfig;
using host::services::ResultPoster;
using host::services::RunRequest;
using host::services::RunResult;
using namespace std::chrono_literals;

// Every result the runner posted, in posting order.
class Results : public std::enable_shared_from_this<Results>
{
public:
    // Notifies after the lock is released so waiters in WaitCount can take it at once and see the
    // new size.
    void Add(RunResult r)
    {
        {
            std::scoped_lock lock(mutex_);
            results_.push_back(std::move(r));
        }
        cv_.notify_all();
    }
    [[nodiscard]] std::vector<RunResult> All() const
    {
        std::scoped_lock lock(mutex_);
        return results_;
    }
    // Takes a locked snapshot and counts it; the count may be stale as soon as it returns.
    [[nodiscard]] std::size_t Count() const { return All().size(); }
    // Waits until `n` results are in.
    bool WaitCount(std::size_t n, std::chrono::milliseconds budget = 10s)
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, budget, [&] { return results_.size() >= n; });
    }
    // Filters a snapshot by id; the tests use it to check that an id got exactly one result.
    [[nodiscard]] std::vector<RunResult> For(const std::string& id) const
    {
        std::vector<RunResult> out;
        for (auto& r : All())
            if (r.id == id)
                out.push_back(r);
        return out;
    }
    // A poster for a runner. It lives as long as the runner's shared state, which every thread the
    // runner started holds; once the last copy is gone nothing can post again.
    ResultPoster Poster()
    {
        {
            std::scoped_lock lock(mutex_);
            ++posters_;
        }
        auto self = shared_from_this();
        // An empty shared_ptr with a deleter: every copy of the poster shares it, and when the
        // last copy is destroyed the deleter runs PosterGone once. self keeps this Results alive
        // until then.
        auto gone = std::shared_ptr<void>(nullptr, [self](void*) { self->PosterGone(); });
        // gone is captured only so that its lifetime follows the poster's copies; the lambda never
        // touches it.
        return [self, gone](RunResult r) { self->Add(std::move(r)); };
    }
    // Waits until every poster handed out is gone: then the results are final.
    bool WaitFinal(std::chrono::milliseconds budget = 30s)
    {
        std::unique_lock lock(mutex_);
        // posters_ starts at 0, so calling this before any Poster returns at once.
        return cv_.wait_for(lock, budget, [&] { return posters_ == 0; });
    }

private:
    void PosterGone()
    {
        {
            std::scoped_lock lock(mutex_);
            --posters_;
        }
        cv_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<RunResult> results_;
    int posters_ = 0;
};

// A gate a native command can wait at until the test opens it.
class Gate
{
public:
    void Open()
    {
        {
            std::scoped_lock lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void Wait()
    {
        std::unique_lock lock(mutex_);
        // Bounded at 20 s, so a gate that is never opened still lets its command return instead of
        // hanging the test.
        cv_.wait_for(lock, 20s, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A native entry for the tests: "block <name>" waits at that gate, "sleep <ms>" sleeps, anything
// else answers at once. It records the order of calls and how many control commands overlapped.
class FakeEntry
{
public:
    // The call is recorded before any wait, so Called turns true while the command is still
    // blocked; "returned <args>" and returned_ are written only afterwards. Every call answers
    // code 7 with out "reply:<args>".
    int operator()(const std::string& args, std::string& out)
    {
        {
            std::scoped_lock lock(mutex_);
            calls_.push_back(args);
        }
        // rfind(prefix, 0) == 0 tests for a prefix; the gate name or the milliseconds start at
        // index 6, just after "block " or "sleep ".
        if (args.rfind("block ", 0) == 0)
            GateFor(args.substr(6)).Wait();
        else if (args.rfind("sleep ", 0) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args.substr(6))));
        {
            std::scoped_lock lock(mutex_);
            returned_.push_back(args);
            calls_.push_back("returned " + args);
        }
        out = "reply:" + args;
        return 7;
    }
    Gate& GateFor(const std::string& name)
    {
        std::scoped_lock lock(mutex_);
        // operator[] creates the gate on first use, so the test and the entry may ask for it in
        // either order. std::map nodes do not move, so the reference stays valid as other gates
        // are added.
        return gates_[name];
    }
    [[nodiscard]] std::vector<std::string> Calls() const
    {
        std::scoped_lock lock(mutex_);
        return calls_;
    }
    bool Called(const std::string& args) const
    {
        auto c = Calls();
        return std::find(c.begin(), c.end(), args) != c.end();
    }
    bool Returned(const std::string& args) const
    {
        std::scoped_lock lock(mutex_);
        return std::find(returned_.begin(), returned_.end(), args) != returned_.end();
    }
    // Whether `later` was called only after `earlier` had returned (and both were called).
    bool CalledAfterReturnOf(const std::string& later, const std::string& earlier) const
    {
        auto c = Calls();
        const auto returned = std::find(c.begin(), c.end(), "returned " + earlier);
        const auto called = std::find(c.begin(), c.end(), later);
        // With calls {"block a", "poll", "returned poll", "returned block a", "second"}, "returned
        // block a" is at index 3 and "second" at 4, so the result is true.
        return returned != c.end() && called != c.end() && returned < called;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_; // each call, and "returned <args>" when it returned
    std::vector<std::string> returned_;
    std::map<std::string, Gate> gates_;
};

struct Fixture
{
    // Both are shared, so the poster and the entry lambda stay valid in any runner thread that
    // outlives the Fixture's runner.
    std::shared_ptr<Results> results = std::make_shared<Results>();
    std::shared_ptr<FakeEntry> entry = std::make_shared<FakeEntry>();
    std::unique_ptr<CommandExecutor> runner;

    Fixture()
    {
        ExecutorConfig config;
        // Captures the shared_ptr by value so the entry lives as long as any copy of this
        // function.
        config.native_command = [e = entry](const std::string& args, std::string& out) { return (*e)(args, out); };
        config.post = results->Poster();
        runner = std::make_unique<CommandExecutor>(std::move(config));
    }
    // Lets every blocked command go, ends the runner and waits until none of its threads is left:
    // from then on no result can come.
    bool Finish()
    {
        // These are all the gate names the tests use.
        for (const auto& name : {"a", "b", "c", "x"})
            entry->GateFor(name).Open();
        // Destroying the runner drops its copy of the poster; WaitFinal then waits for the copies
        // held by its threads.
        runner.reset();
        return results->WaitFinal();
    }
    ~Fixture()
    {
        // Commands still blocked would keep the worker; let them go before the runner stops.
        for (const auto& name : {"a", "b", "c", "x"})
            entry->GateFor(name).Open();
    }
    // The defaults put a command on the control lane with timeout 0, which TimeoutFromMessage
    // treats as no timeout.
    void Run(std::string id, std::string args, std::string lane = "control", std::int64_t timeout_ms = 0)
    {
        runner->Run(RunRequest{std::move(id), std::move(args), std::move(lane), timeout_ms});
    }
};

TEST(RunnerTimeout, OnlyValuesInRangeCount)
{
    // Pairs of a message value and the timeout used: negatives and anything above 86,400,000 ms
    // (one day) both become 0, so only 1 to 86,400,000 count.
    const std::pair<std::int64_t, std::uint32_t> cases[] = {
        {0, 0}, {-5, 0}, {1, 1}, {86'400'000, 86'400'000}, {86'400'001, 0}, {INT64_MAX, 0},
    };
    for (auto [in, out] : cases)
        EXPECT_EQ(host::services::TimeoutFromMessage(in), out) << in;
}

TEST(Runner, ControlLaneRunsInOrderOneAtATimeAndQueriesPassIt)
{
    Fixture f;
    f.Run("h1", "block a");
    f.Run("h2", "second");
    f.Run("h3", "third");
    // Waiting for the call ensures h1 is already inside the entry before the query is sent.
    ASSERT_TRUE(test_support::WaitFor([&] { return f.entry->Called("block a"); }));
    // A query runs at once beside the blocked control command.
    f.Run("q1", "poll", "query");
    ASSERT_TRUE(f.results->WaitCount(1));
    // q1 posts first because h1 is held at gate a.
    EXPECT_EQ(f.results->All()[0].id, "q1");
    // The control lane runs one command at a time, so h2 has not started while h1 is blocked.
    EXPECT_FALSE(f.entry->Called("second"));

    f.entry->GateFor("a").Open();
    ASSERT_TRUE(f.results->WaitCount(4));
    auto all = f.results->All();
    std::vector<std::string> ids;
    ids.reserve(all.size());
    for (auto& r : all)
        ids.push_back(r.id);
    // Once the gate opens, the control results follow submission order.
    EXPECT_EQ(ids, (std::vector<std::string>{"q1", "h1", "h2", "h3"}));
    EXPECT_TRUE(f.entry->CalledAfterReturnOf("second", "block a"));
    EXPECT_EQ(all[1].code, 7);
    EXPECT_EQ(all[1].out, "reply:block a");
    EXPECT_FALSE(all[1].canceled);
    EXPECT_FALSE(all[1].timeout);
}

TEST(Runner, LaneIsQueryOnlyWhenSpelledExactly)
{
    Fixture f;
    f.Run("h1", "block a");
    ASSERT_TRUE(test_support::WaitFor([&] { return f.entry->Called("block a"); }));
    // "Query" with a capital and an empty lane both go to the control lane and queue behind h1.
    f.Run("h2", "x", "Query");
    f.Run("h3", "y", "");
    // Closing answers exactly the commands still waiting in the control lane; a query would be
    // running or done by now.
    f.runner->BeginClose();
    // Closing answers the two queued commands while h1 stays blocked at its gate.
    ASSERT_TRUE(f.results->WaitCount(2));
    for (const char* id : {"h2", "h3"})
    {
        auto r = f.results->For(id);
        ASSERT_EQ(r.size(), 1u) << id;
        EXPECT_EQ(r[0].code, -4) << id << ": waited behind the control command";
    }
    // Finish opens the gate and waits until every runner thread is gone, so the checks below are
    // final.
    ASSERT_TRUE(f.Finish());
    EXPECT_FALSE(f.entry->Called("x"));
    EXPECT_FALSE(f.entry->Called("y"));
}

TEST(Runner, CancelOfAPendingCommandAnswersAtOnceAndItNeverRuns)
{
    Fixture f;
    f.Run("h1", "block a");
    f.Run("h2", "never");
    ASSERT_TRUE(test_support::WaitFor([&] { return f.entry->Called("block a"); }));
    // h2 is still queued behind h1 when it is cancelled.
    f.runner->Cancel("h2");
    ASSERT_TRUE(f.results->WaitCount(1));
    auto r = f.results->All()[0];
    EXPECT_EQ(r.id, "h2");
    EXPECT_EQ(r.code, -2);
    EXPECT_EQ(r.out, "已取消");
    EXPECT_TRUE(r.canceled);

    f.entry->GateFor("a").Open();
    f.Run("h3", "after");
    // Three results: h2's cancel, h1 and h3; h2 still has only one, so it was removed from the
    // queue and never run.
    ASSERT_TRUE(f.results->WaitCount(3));
    EXPECT_FALSE(f.entry->Called("never"));
    EXPECT_EQ(f.results->For("h2").size(), 1u);
}

TEST(Runner, CancelOfARunningCommandDropsItsOwnResult)
{
    // The same behaviour is required on both lanes.
    for (const std::string lane : {"control", "query"})
    {
        Fixture f;
        f.Run("h1", "block a", lane);
        ASSERT_TRUE(test_support::WaitFor([&] { return f.entry->Called("block a"); }));
        // h1 is inside the entry; the cancel answers -2 at once, but the entry call itself keeps
        // running.
        f.runner->Cancel("h1");
        ASSERT_TRUE(f.results->WaitCount(1));
        EXPECT_EQ(f.results->All()[0].code, -2) << lane;
        f.entry->GateFor("a").Open();
        f.Run("h2", "next", lane);
        ASSERT_TRUE(f.results->WaitCount(2));
        // When the blocked call returns its result is dropped, so h1 keeps one result and the next
        // result is h2.
        EXPECT_EQ(f.results->For("h1").size(), 1u) << lane;
        EXPECT_EQ(f.results->All()[1].id, "h2");
    }
}

TEST(Runner, UnknownOrEmptyCancelDoesNothing)
{
    Fixture f;
    f.runner->Cancel("");
    f.runner->Cancel("nobody");
    f.Run("h1", "x");
    ASSERT_TRUE(f.results->WaitCount(1));
    ASSERT_TRUE(f.Finish());
    // Cancel with an empty or unknown id posts nothing, so only h1's result exists.
    EXPECT_EQ(f.results->Count(), 1u);
    EXPECT_EQ(f.results->All()[0].code, 7);
}

TEST(Runner, TimeOutAnswersOnceAndLaterControlCommandsWaitBehindIt)
{
    Fixture f;
    // A 60 ms timeout on a command held at a gate, so the timeout fires first.
    f.Run("h1", "block a", "control", 60);
    f.Run("h2", "after");
    // The first result is h1's timeout; h2 is still queued.
    ASSERT_TRUE(f.results->WaitCount(1));
    auto r = f.results->All()[0];
    EXPECT_EQ(r.id, "h1");
    EXPECT_EQ(r.code, -3);
    EXPECT_EQ(r.out, "执行超时");
    EXPECT_TRUE(r.timeout);
    EXPECT_FALSE(r.canceled);
    // The timeout answered the page, but the control lane stays occupied until the entry returns.
    f.entry->GateFor("a").Open();
    ASSERT_TRUE(f.results->WaitCount(2));
    EXPECT_TRUE(f.entry->CalledAfterReturnOf("after", "block a")) << "a native command cannot be interrupted";
    ASSERT_TRUE(f.Finish());
    // The entry's late return after the timeout posts nothing more for h1.
    EXPECT_EQ(f.results->For("h1").size(), 1u);
    ASSERT_EQ(f.results->Count(), 2u);
    EXPECT_EQ(f.results->All()[1].id, "h2");
}

TEST(Runner, FastCommandWithATimeOutIsNotTimedOut)
{
    Fixture f;
    // The call returns at once, well inside 5000 ms, so the result carries the entry's code 7.
    f.Run("q1", "quick", "query", 5000);
    ASSERT_TRUE(f.results->WaitCount(1));
    EXPECT_EQ(f.results->All()[0].code, 7);
}

TEST(Runner, CloseAnswersPendingRefusesNewAndWaitsForTheRunningCommand)
{
    Fixture f;
    f.Run("h1", "block a");
    f.Run("h2", "pending");
    f.Run("h3", "pending too");
    ASSERT_TRUE(test_support::WaitFor([&] { return f.entry->Called("block a"); }));
    f.runner->BeginClose();
    // After BeginClose both lanes refuse, the query lane included.
    f.Run("h4", "late");
    f.Run("q1", "late query", "query");
    ASSERT_TRUE(f.results->WaitCount(4));
    for (const char* id : {"h2", "h3", "h4", "q1"})
    {
        auto r = f.results->For(id);
        ASSERT_EQ(r.size(), 1u) << id;
        EXPECT_EQ(r[0].code, -4) << id;
        EXPECT_EQ(r[0].out, "正在关闭，命令未执行");
    }
    // WaitForControlIdle returns false while the running control command outlasts its budget.
    EXPECT_FALSE(f.runner->WaitForControlIdle(50ms)) << "the control command still runs";

    // The gate opens from another thread after 50 ms, so the true result below comes from waiting,
    // not from an early return.
    std::thread opener(
        [&]
        {
            std::this_thread::sleep_for(50ms);
            f.entry->GateFor("a").Open();
        });
    EXPECT_TRUE(f.runner->WaitForControlIdle(60s));
    opener.join();
    f.runner->Stop();
    // Five results: the four refusals plus h1's.
    ASSERT_TRUE(f.results->WaitCount(5));
    auto r = f.results->For("h1");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code, -2) << "a command running at close is answered as cancelled";
    EXPECT_FALSE(f.entry->Called("pending"));
}

TEST(Runner, StopLeavesAStuckWorkerBehind)
{
    auto results = std::make_shared<Results>();
    auto entry = std::make_shared<FakeEntry>();
    {
        ExecutorConfig config;
        config.native_command = [entry](const std::string& args, std::string& out) { return (*entry)(args, out); };
        config.post = results->Poster();
        CommandExecutor runner(std::move(config));
        runner.Run(RunRequest{"h1", "block x", "control", 0});
        ASSERT_TRUE(test_support::WaitFor([&] { return entry->Called("block x"); }));
        runner.BeginClose();
        // Stop returns without joining the worker stuck in the entry; that worker is left behind.
        runner.Stop();
        // Only the test opens the gate, after this; a Stop that joined the worker would have
        // waited out the gate's own 20 s limit instead.
        EXPECT_FALSE(entry->Returned("block x")) << "Stop waited for the stuck worker";
    }
    // The detached worker still owns what it touches; its late result is posted once.
    entry->GateFor("x").Open();
    // This succeeds only after the left-behind worker has finished and dropped its poster.
    ASSERT_TRUE(results->WaitFinal());
    ASSERT_EQ(results->Count(), 1u);
    // Closing turned the running command into a cancel, so its one result has code -2.
    EXPECT_EQ(results->All()[0].code, -2);
}

// Many commands on both lanes, cancelled and timed out at random moments: each gets one result.
TEST(Runner, ExactlyOneResultPerCommandUnderLoad)
{
    Fixture f;
    // A fixed seed makes the sequence of lanes, sleeps, timeouts and cancels repeat on every run.
    std::mt19937 random(12345);
    constexpr int kCommands = 300;
    for (int i = 0; i < kCommands; ++i)
    {
        const std::string id = "h" + std::to_string(i);
        // pick 0 sends a command to the query lane, pick 1 to control with a 1 to 3 ms timeout,
        // and picks 2 and 3 to control with none; sleeps of 0 to 2 ms let timeouts sometimes fire.
        const int pick = static_cast<int>(random() % 4);
        f.Run(id, "sleep " + std::to_string(random() % 3), pick == 0 ? "query" : "control",
              pick == 1 ? static_cast<std::int64_t>(random() % 3 + 1) : 0);
        // About a third of the time a random id from h0 to the current one is cancelled, which may
        // be already answered or already cancelled.
        if (random() % 3 == 0)
            f.runner->Cancel("h" + std::to_string(random() % (i + 1)));
        // Closing at i == 280 means commands 281 to 299 (19 of them) are refused.
        if (i == kCommands - 20)
            f.runner->BeginClose();
    }
    ASSERT_TRUE(f.results->WaitCount(kCommands, 60s));
    ASSERT_TRUE(f.Finish());
    auto all = f.results->All();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kCommands));
    std::map<std::string, int> seen;
    for (auto& r : all)
    {
        ++seen[r.id];
        // For every result the canceled flag is set exactly when code is -2, and the timeout flag
        // exactly when code is -3.
        EXPECT_EQ(r.canceled, r.code == -2);
        EXPECT_EQ(r.timeout, r.code == -3);
    }
    // Together with the size check above, this means no id was answered twice and none was missed.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCommands));
}

TEST(Runner, WithoutANativeEntryEveryCommandFailsOnce)
{
    auto results = std::make_shared<Results>();
    ExecutorConfig config;
    // No native_command is set, so every command must fail on start.
    config.post = results->Poster();
    CommandExecutor runner(std::move(config));
    runner.Run(RunRequest{"c1", "status", "control", 0});
    runner.Run(RunRequest{"q1", "list", "query", 0});
    ASSERT_TRUE(results->WaitCount(2));
    for (const char* id : {"c1", "q1"})
    {
        const auto got = results->For(id);
        ASSERT_EQ(got.size(), 1u) << id;
        // Both lanes report kCodeStartFailed with a non-empty explanation.
        EXPECT_EQ(got[0].code, host::services::kCodeStartFailed) << id;
        EXPECT_FALSE(got[0].out.empty()) << id;
    }
    runner.Stop();
}

} // namespace
