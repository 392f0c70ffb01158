#include "engine/segment_runner.h"

#include "engine/reconnect_policy.h"
#include "engine/transfer_plan.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace engine
{
namespace
{

// How often the runner looks at its connections' rates while they run.
constexpr auto kSampleEvery = std::chrono::milliseconds(100);
// A connection younger than this has no rate yet.
constexpr auto kRateWarmUp = std::chrono::milliseconds(300);

using Clock = TransferClock;

std::uint64_t Length(const Segment& s)
{
    return s.end >= s.start ? s.end - s.start + 1 : 0;
}

bool Complete(const Segment& s)
{
    return s.done >= Length(s);
}

std::uint64_t Remaining(const Segment& s)
{
    return Complete(s) ? 0 : Length(s) - s.done;
}

// Wakes the runner when a segment thread ends.
class SlotBoard
{
public:
    void Finished(SlotControl& control)
    {
        {
            std::scoped_lock lock(mutex_);
            control.finished.store(true);
            ++changes_;
        }
        cv_.notify_all();
    }
    void WaitForChange(std::chrono::milliseconds budget)
    {
        std::unique_lock lock(mutex_);
        const std::uint64_t seen = seen_;
        cv_.wait_for(lock, budget, [&] { return changes_ != seen; });
        seen_ = changes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t changes_ = 0; // guarded by mutex_
    std::uint64_t seen_ = 0;    // guarded by mutex_
};

void RunSegmentThread(DownloadEngine::State& engine, DownloadTask& task, int index, SlotControl& control,
                      SlotBoard& board) noexcept
{
    try
    {
        RunSegment(engine, task, index, control);
    }
    catch (...)
    {
        try
        {
            FailSegment(engine, task, FailureCause::kSegmentRequestFailed);
        }
        catch (...)
        {
            task.stop_event.Set();
        }
    }
    board.Finished(control);
}

// Runs the segments of one attempt and moves work between their connections until all have ended.
class SegmentRunner
{
public:
    SegmentRunner(DownloadEngine::State& engine, DownloadTask& task, const TargetWatch& watch)
        : engine_(engine), task_(task), watch_(watch)
    {
    }
    ~SegmentRunner()
    {
        for (auto& thread : threads_)
            if (thread.joinable())
                thread.join();
    }

    void Run(std::int32_t segment_count)
    {
        for (std::int32_t i = 0; i < segment_count; ++i)
        {
            if (!HasWork(i))
                continue;
            if (!Launch(i))
                break;
            ++budget_;
        }
        for (;;)
        {
            board_.WaitForChange(kSampleEvery);
            Reap();
            if (running_ == 0)
                return;
            WatchTarget();
            if (Interrupted(task_) || Failed() || Limited())
                continue;
            Sample();
            while (running_ < budget_ && SplitOnce())
            {
            }
            if (running_ < budget_)
                TakeOverStalled();
            else
                ReplaceSlow();
        }
    }

private:
    // Writing on into a file that no path leads to any more would only end in a download reported
    // done with nothing to show: the segments stop as soon as the target is seen gone.
    void WatchTarget()
    {
        if (watch_.fd < 0 || Interrupted(task_) || Failed())
            return;
        std::string gone = TargetGoneCause(watch_, 0, false);
        if (!gone.empty())
            FailSegment(engine_, task_, FailureCause::kTargetVanished, std::move(gone));
    }

    bool HasWork(int i)
    {
        std::scoped_lock lock(engine_.table_lock);
        const Segment& s = task_.segment[i];
        return s.start + s.done <= s.end;
    }

    bool Failed()
    {
        std::scoped_lock lock(engine_.table_lock);
        return task_.segment_failed;
    }

    // Under a rate limit the limit sets the pace, not the connections.
    bool Limited() { return engine_.limiter.Limit() != 0; }

    bool Launch(int i)
    {
        SlotControl& control = control_[i];
        control.finished.store(false);
        control.yield.store(false);
        control.waiting.store(false);
        control.received.store(0);
        control.last_byte_ms.store(NowMs());
        rates_[i] = SlotRate{.running = true};
        started_[i] = Clock::now();
        sampled_[i] = 0;
        try
        {
            threads_[i] = std::thread(&RunSegmentThread, std::ref(engine_), std::ref(task_), i, std::ref(control),
                                      std::ref(board_));
        }
        catch (...)
        {
            rates_[i].running = false;
            FailSegment(engine_, task_, FailureCause::kSegmentThreadNotCreated);
            return false;
        }
        ++running_;
        return true;
    }

    // Joins the threads that ended; a range given up for a take-over starts again on a new connection.
    void Reap()
    {
        for (int i = 0; i < kMaxSegments; ++i)
        {
            if (!threads_[i].joinable() || !control_[i].finished.load())
                continue;
            threads_[i].join();
            rates_[i].running = false;
            --running_;
            // A connection that finished before it was measured still tells how fast the server can go.
            const double age = std::chrono::duration<double>(Clock::now() - started_[i]).count();
            if (!rates_[i].measured && age > 0.01 && control_[i].received.load() > 0)
            {
                rates_[i].measured = true;
                rates_[i].bytes_per_second = static_cast<double>(control_[i].received.load()) / age;
            }
            if (control_[i].yield.load() && !Interrupted(task_) && !Failed() && HasWork(i))
                (void)Launch(i);
        }
    }

    void Sample()
    {
        const auto now = Clock::now();
        for (int i = 0; i < kMaxSegments; ++i)
        {
            if (!rates_[i].running)
                continue;
            const std::uint64_t received = control_[i].received.load();
            const double age = std::chrono::duration<double>(now - started_[i]).count();
            if (!rates_[i].measured)
            {
                if (now - started_[i] < kRateWarmUp)
                    continue;
                rates_[i].measured = true;
                rates_[i].bytes_per_second = static_cast<double>(received) / age;
            }
            else
            {
                const double since = std::chrono::duration<double>(now - last_sample_).count();
                if (since <= 0)
                    continue;
                const double recent = static_cast<double>(received - sampled_[i]) / since;
                rates_[i].bytes_per_second = (rates_[i].bytes_per_second + recent) / 2;
            }
            sampled_[i] = received;
        }
        last_sample_ = now;
    }

    bool SplitOnce()
    {
        int slot = -1;
        {
            std::scoped_lock lock(engine_.table_lock);
            const Split split = ChooseSplit(task_.segment, task_.segment_count, rates_);
            if (split.victim < 0)
                return false;
            std::int32_t count = task_.segment_count;
            slot = FreeSlot(task_.segment.Writable(), count, rates_);
            if (slot < 0)
                return false;
            task_.segment_count = count;
            Segment& victim = task_.segment.Writable()[split.victim];
            task_.segment.Writable()[slot] = Segment{.start = split.at, .end = victim.end, .done = 0};
            victim.end = split.at - 1;
        }
        return Launch(slot);
    }

    // A range whose connection has sent nothing for a while is handed to a new connection.
    void TakeOverStalled()
    {
        const std::uint64_t now = NowMs();
        const auto quiet = static_cast<std::uint64_t>(engine_.transfer_tuning.stall_takeover_ms);
        for (int i = 0; i < kMaxSegments; ++i)
        {
            SlotControl& control = control_[i];
            if (rates_[i].running && !control.waiting.load() && !control.yield.load() &&
                now - control.last_byte_ms.load() >= quiet)
            {
                control.yield.store(true);
                return;
            }
        }
    }

    // A connection far slower than the others is opened again from its offset: a fresh connection
    // often takes another path or server, and if it is slow again, splits still share its work.
    // Twice per slot and attempt at most, so a server that is simply slow for one range is left be.
    void ReplaceSlow()
    {
        double fast = 0;
        for (int i = 0; i < kMaxSegments; ++i)
            if (rates_[i].measured)
                fast = std::max(fast, rates_[i].bytes_per_second);
        for (int i = 0; i < kMaxSegments; ++i)
        {
            SlotControl& control = control_[i];
            if (!rates_[i].running || !rates_[i].measured || replaced_[i] >= kMaxReplacements ||
                control.waiting.load() || control.yield.load() || rates_[i].bytes_per_second * kSlowFactor >= fast ||
                SlotRemaining(i) < kSmallestShareBytes)
                continue;
            ++replaced_[i];
            control.yield.store(true);
            return;
        }
    }

    std::uint64_t SlotRemaining(int i)
    {
        std::scoped_lock lock(engine_.table_lock);
        const Segment& s = task_.segment[i];
        return s.start + s.done > s.end ? 0 : s.end - (s.start + s.done) + 1;
    }

    static constexpr int kMaxReplacements = 2;
    static constexpr double kSlowFactor = 4; // slower than a quarter of the fastest

    DownloadEngine::State& engine_;
    DownloadTask& task_;
    const TargetWatch& watch_;
    std::array<int, kMaxSegments> replaced_{};
    SlotBoard board_;
    std::array<SlotControl, kMaxSegments> control_{};
    std::array<std::thread, kMaxSegments> threads_{};
    std::array<SlotRate, kMaxSegments> rates_{};
    std::array<Clock::time_point, kMaxSegments> started_{};
    std::array<std::uint64_t, kMaxSegments> sampled_{};
    Clock::time_point last_sample_ = Clock::now();
    int running_ = 0;
    int budget_ = 0; // connections at the start; moving work never opens more
};

} // namespace

void RunSegments(DownloadEngine::State& engine, DownloadTask& task, std::int32_t segment_count,
                 const TargetWatch& watch)
{
    // One range of a known size no larger than one share: the runner would never split it or hand
    // it over, so it runs on this thread, which spares a thread start per small file. A target that
    // vanishes meanwhile is still seen when the transfer settles.
    bool small = false;
    {
        std::scoped_lock lock(engine.table_lock);
        small = segment_count == 1 && !LengthUnknownLocked(task) && task.size <= kSmallestShareBytes;
    }
    if (small)
    {
        SlotControl control;
        control.last_byte_ms.store(NowMs());
        try
        {
            RunSegment(engine, task, 0, control);
        }
        catch (...)
        {
            try
            {
                FailSegment(engine, task, FailureCause::kSegmentRequestFailed);
            }
            catch (...)
            {
                task.stop_event.Set();
            }
        }
        return;
    }
    SegmentRunner runner(engine, task, watch);
    runner.Run(segment_count);
}

Split ChooseSplit(const std::array<Segment, kMaxSegments>& segment, std::int32_t count,
                  const std::array<SlotRate, kMaxSegments>& rates)
{
    double fast = 0;
    // Finished connections count too: near the end the fast ones may all have finished.
    for (std::int32_t i = 0; i < count; ++i)
        if (rates[i].measured)
            fast = std::max(fast, rates[i].bytes_per_second);

    // The range expected to finish last: remaining bytes over its rate (an unmeasured connection is
    // taken to be as fast as the fastest, a silent one never finishes).
    int victim = -1;
    double latest = -1;
    for (std::int32_t i = 0; i < count; ++i)
    {
        const std::uint64_t left = Remaining(segment[i]);
        if (!rates[i].running || left <= kSplitGuardBytes)
            continue;
        const double rate = rates[i].measured ? rates[i].bytes_per_second : fast;
        const double finish = rate > 0 ? static_cast<double>(left) / rate : 1e300;
        if (victim < 0 || finish > latest || (finish == latest && left > Remaining(segment[victim])))
        {
            latest = finish;
            victim = i;
        }
    }
    if (victim < 0)
        return {};

    const std::uint64_t left = Remaining(segment[victim]);
    const double own = rates[victim].measured ? rates[victim].bytes_per_second : fast;
    std::uint64_t keep = left / 2;
    if (own + fast > 0)
        keep = static_cast<std::uint64_t>(static_cast<double>(left) * own / (own + fast));
    keep = std::clamp(keep, kSplitGuardBytes, left);
    const std::uint64_t share = left - keep;
    const bool slow = rates[victim].measured && fast > 0 && own < fast / 2;
    if (share < kSmallestShareBytes || (left < kSplitFromBytes && !slow))
        return {};
    return Split{.victim = victim, .at = segment[victim].start + segment[victim].done + keep};
}

int FreeSlot(std::array<Segment, kMaxSegments>& segment, std::int32_t& count,
             const std::array<SlotRate, kMaxSegments>& rates)
{
    if (count < kMaxSegments)
        return count++;
    for (std::int32_t k = 0; k < count; ++k)
    {
        if (rates[k].running || !Complete(segment[k]))
            continue;
        const std::uint64_t length = Length(segment[k]);
        for (std::int32_t j = 0; j < count; ++j)
        {
            // The following range grows downwards; its next byte (start + done) stays where it was,
            // so a connection running it does not notice.
            if (j != k && segment[j].start == segment[k].end + 1)
            {
                segment[j].start = segment[k].start;
                segment[j].done += length;
                return k;
            }
        }
        for (std::int32_t p = 0; p < count; ++p)
        {
            // A range before it may only grow upwards when it is finished and nobody writes it.
            if (p != k && !rates[p].running && Complete(segment[p]) && segment[p].end + 1 == segment[k].start)
            {
                segment[p].end = segment[k].end;
                segment[p].done += length;
                return k;
            }
        }
    }
    return -1;
}

} // namespace engine
