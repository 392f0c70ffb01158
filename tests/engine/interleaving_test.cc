// Pause, resume, remove and stop landing at every stage of a real download (launcher, workers,
// probe, transfer, records) against a loopback server that drips its bytes, so each action finds a
// worker mid-attempt. Whatever the order, a task ends as the user asked last, never in error, and a
// completed file is byte-exact.
#include "engine/engine_state.h"
#include "engine/records.h"
#include "engine/scheduler.h"
#include "tests/engine/engine_fixture.h"
#include "tests/fault_server/fault_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/sha256.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace engine_test
{
namespace
{

using namespace std::chrono_literals;
using engine::EngineFactory;
using engine::EngineOptions;
using test_support::Entity;
using test_support::FaultServer;
using test_support::Response;
using test_support::Route;
using test_support::Sandbox;
using test_support::WaitFor;

// Four segments of 1 MiB, each dripped at 1 MiB/s: about a second of downloading.
constexpr std::uint64_t kLength = 4u << 20;
constexpr std::uint32_t kSeed = 7;

enum class Act
{
    kPause,
    kResume,
    kRemove,
    kStop,
};

enum class Stage
{
    kProbing,     // the probe is held by the server
    kDownloading, // bytes are arriving
    kPausedIdle,  // paused, and its worker has handed it back
};

enum class End
{
    kDone,    // completed, byte-exact, no record
    kPaused,  // paused with its record and partial file
    kGone,    // left the table; target and record deleted
    kStopped, // the engine stopped; a restart restores it and it completes byte-exact
};

struct Case
{
    const char* label;
    Stage stage;
    std::vector<std::pair<Act, int>> acts; // each act, then that many milliseconds
    End end;
};

class InterleavingTest : public ::testing::Test
{
protected:
    // A route of its own for each case. When the case acts during the probe, the probe's answer is
    // held until the task is stopped (a stop or a remove aborts it), so "during the probe" has room.
    std::string NewRoute(int n, bool hold_probe)
    {
        std::string path = "/case" + std::to_string(n);
        Route route = Route().WithEntity(Entity().Length(kLength).Seed(kSeed).Etag("\"v1\""));
        if (hold_probe)
            route.Then(Response().StallBeforeHeaders());
        server_.SetRoute(path, route.Then(Response().Drip(1u << 20)));
        return path;
    }

    void Build()
    {
        EngineOptions options;
        options.stop_wait_ms = 3000;
        engine_ = EngineFactory::Create(folder_->Path(), options);
        ASSERT_TRUE(engine_);
    }

    TaskSnapshot Snap(std::int32_t id)
    {
        TaskSnapshot snap;
        if (!engine_->GetTask(id, snap))
            snap.id = 0;
        return snap;
    }

    // Watches the task on a thread of its own and remembers whether it was ever seen in error.
    void Watch(std::int32_t id)
    {
        watcher_ = std::thread(
            [this, id]
            {
                while (!stop_watching_.load())
                {
                    if (Snap(id).state == TaskState::kError)
                        saw_error_.store(true);
                    std::this_thread::sleep_for(2ms);
                }
            });
    }

    void StopWatching()
    {
        stop_watching_.store(true);
        if (watcher_.joinable())
            watcher_.join();
    }

    void TearDown() override { StopWatching(); }

    bool Reach(std::int32_t id, const std::string& route, Stage stage)
    {
        switch (stage)
        {
        case Stage::kProbing:
            return WaitFor([&] { return server_.RequestCount(route) > 0; }, 10s);
        case Stage::kDownloading:
            return WaitFor([&] { return Snap(id).state == TaskState::kDownloading && Snap(id).done > 0; }, 10s);
        case Stage::kPausedIdle:
            if (!Reach(id, route, Stage::kDownloading))
                return false;
            engine_->PauseTask(id);
            return WaitFor([&] { return !RunningOf(*engine_, id); }, 10s);
        }
        return false;
    }

    bool Done(std::int32_t id)
    {
        return WaitFor([&] { return Snap(id).state == TaskState::kDone; }, 30s);
    }

    std::unique_ptr<Sandbox> folder_;
    FaultServer server_;
    std::unique_ptr<DownloadEngine> engine_;
    std::thread watcher_;
    std::atomic<bool> stop_watching_{false};
    std::atomic<bool> saw_error_{false};
};

TEST_F(InterleavingTest, EveryOrderEndsAsTheUserAskedLast)
{
    using S = Stage;
    const Case cases[] = {
        {"pause then resume at once", S::kDownloading, {{Act::kPause, 0}, {Act::kResume, 0}}, End::kDone},
        {"pause then resume after 30 ms", S::kDownloading, {{Act::kPause, 30}, {Act::kResume, 0}}, End::kDone},
        {"pause then resume after 80 ms", S::kDownloading, {{Act::kPause, 80}, {Act::kResume, 0}}, End::kDone},
        {"pause then resume after 300 ms", S::kDownloading, {{Act::kPause, 300}, {Act::kResume, 0}}, End::kDone},
        {"pause, resume, pause again at once",
         S::kDownloading,
         {{Act::kPause, 0}, {Act::kResume, 0}, {Act::kPause, 0}},
         End::kPaused},
        {"resume then pause at once", S::kPausedIdle, {{Act::kResume, 0}, {Act::kPause, 0}}, End::kPaused},
        {"resume then pause after 30 ms", S::kPausedIdle, {{Act::kResume, 30}, {Act::kPause, 0}}, End::kPaused},
        {"remove during the probe", S::kProbing, {{Act::kRemove, 0}}, End::kGone},
        {"remove during the transfer", S::kDownloading, {{Act::kRemove, 0}}, End::kGone},
        {"remove right after a pause", S::kDownloading, {{Act::kPause, 0}, {Act::kRemove, 0}}, End::kGone},
        {"remove while paused", S::kPausedIdle, {{Act::kRemove, 0}}, End::kGone},
        {"remove right after a resume", S::kPausedIdle, {{Act::kResume, 0}, {Act::kRemove, 0}}, End::kGone},
        {"stop during the probe", S::kProbing, {{Act::kStop, 0}}, End::kStopped},
        {"stop during the transfer", S::kDownloading, {{Act::kStop, 0}}, End::kStopped},
        {"stop right after a pause", S::kDownloading, {{Act::kPause, 0}, {Act::kStop, 0}}, End::kStopped},
        {"stop right after a resume", S::kPausedIdle, {{Act::kResume, 0}, {Act::kStop, 0}}, End::kStopped},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        stop_watching_.store(false);
        saw_error_.store(false);
        folder_ = std::make_unique<Sandbox>();
        Build();
        const std::string route = NewRoute(n++, c.stage == Stage::kProbing);
        const std::int32_t id = engine_->AddTask(server_.Url(route));
        ASSERT_NE(id, 0);
        ASSERT_TRUE(Reach(id, route, c.stage));
        Watch(id);
        const std::string target = Snap(id).path;

        for (const auto& [act, pause_ms] : c.acts)
        {
            switch (act)
            {
            case Act::kPause:
                engine_->PauseTask(id);
                break;
            case Act::kResume:
                engine_->ResumeTask(id);
                break;
            case Act::kRemove:
                engine_->RemoveTask(id);
                break;
            case Act::kStop:
                engine_->Stop();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }

        switch (c.end)
        {
        case End::kDone:
        {
            ASSERT_TRUE(Done(id)) << "ended " << engine::TaskStateName(static_cast<int>(Snap(id).state)) << ": "
                                  << Snap(id).error;
            const std::string path = Snap(id).path;
            EXPECT_EQ(test_support::FileSha256Hex(path), test_support::PatternSha256(kSeed, kLength));
            // The record goes just after the state turns done; one that stays was written back.
            EXPECT_TRUE(WaitFor([&] { return !Sandbox::Exists(path + ".bnw"); }, 30s));
            break;
        }
        case End::kPaused:
        {
            ASSERT_TRUE(WaitFor([&] { return !RunningOf(*engine_, id); }, 30s));
            EXPECT_EQ(Snap(id).state, TaskState::kPaused) << Snap(id).error;
            // Nothing starts it again behind the user's back: the launcher pass that starts another
            // task, added only now, would have started this one too.
            const std::size_t asked = server_.RequestCount(route);
            const std::string other_route = NewRoute(1000 + n, false);
            const std::int32_t other = engine_->AddTask(server_.Url(other_route));
            ASSERT_NE(other, 0);
            ASSERT_TRUE(WaitFor([&] { return server_.RequestCount(other_route) > 0; }, 30s));
            EXPECT_EQ(Snap(id).state, TaskState::kPaused);
            EXPECT_EQ(server_.RequestCount(route), asked);
            engine_->RemoveTask(other);
            ASSERT_TRUE(WaitFor([&] { return !InTable(*engine_, other); }, 30s));
            EXPECT_TRUE(Sandbox::Exists(Snap(id).path + ".bnw"));
            engine_->ResumeTask(id);
            ASSERT_TRUE(Done(id)) << Snap(id).error;
            EXPECT_EQ(test_support::FileSha256Hex(Snap(id).path), test_support::PatternSha256(kSeed, kLength));
            break;
        }
        case End::kGone:
            EXPECT_EQ(Snap(id).id, 0);
            ASSERT_TRUE(WaitFor([&] { return !InTable(*engine_, id); }, 10s));
            if (!target.empty())
            {
                EXPECT_FALSE(Sandbox::Exists(target));
                EXPECT_FALSE(Sandbox::Exists(target + ".bnw"));
            }
            break;
        case End::kStopped:
        {
            EXPECT_EQ(engine_->Counts().total, 0);
            StopWatching();
            engine_.reset();
            // The next start finds what the stop kept, and the download completes from there.
            Build();
            std::int32_t restored = 0;
            for (const TaskSnapshot& snap : engine_->Snapshot())
                restored = snap.id;
            if (target.empty() && c.stage == Stage::kProbing)
            {
                EXPECT_EQ(restored, 0); // never probed: nothing to keep
                break;
            }
            ASSERT_NE(restored, 0);
            EXPECT_EQ(Snap(restored).state, TaskState::kPaused);
            engine_->ResumeTask(restored);
            ASSERT_TRUE(Done(restored)) << Snap(restored).error;
            EXPECT_EQ(test_support::FileSha256Hex(Snap(restored).path), test_support::PatternSha256(kSeed, kLength));
            break;
        }
        }
        StopWatching();
        // A stop ends a running attempt in error by design (the task comes back paused at the next
        // start); every other order must never show it.
        if (c.end != End::kStopped)
        {
            EXPECT_FALSE(saw_error_.load()) << "the task showed error on the way";
        }
        engine_.reset();
    }
}

// A paused task whose target was deleted or cut short must not count the lost bytes as written:
// resumed, it starts over and completes byte-exact instead of completing with holes of zeros.
TEST_F(InterleavingTest, ALostOrShortTargetStartsOver)
{
    const struct
    {
        const char* label;
        bool remove; // else cut to half of what the progress says
    } cases[] = {{"target deleted", true}, {"target cut short", false}};
    int n = 100;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        folder_ = std::make_unique<Sandbox>();
        Build();
        const std::string route = NewRoute(n++, false);
        const std::int32_t id = engine_->AddTask(server_.Url(route));
        ASSERT_TRUE(Reach(id, route, Stage::kPausedIdle));
        const TaskSnapshot paused = Snap(id);
        ASSERT_EQ(paused.state, TaskState::kPaused);
        ASSERT_GT(paused.done, 0u);
        if (c.remove)
            std::filesystem::remove(paused.path);
        else
            std::filesystem::resize_file(paused.path, paused.done / 8);

        engine_->ResumeTask(id);
        ASSERT_TRUE(Done(id)) << Snap(id).error;
        EXPECT_EQ(test_support::FileSha256Hex(paused.path), test_support::PatternSha256(kSeed, kLength));
        engine_.reset();
    }
}

// Inotify events in one folder that mean "a file was written or replaced".
class FolderWrites
{
public:
    explicit FolderWrites(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd_ >= 0)
            ::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
    }
    ~FolderWrites()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FolderWrites(const FolderWrites&) = delete;
    FolderWrites& operator=(const FolderWrites&) = delete;

    [[nodiscard]] bool Ok() const { return fd_ >= 0; }
    // The names written since the last call.
    std::vector<std::string> Take()
    {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[8192];
        for (;;)
        {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0)
                return names;
            for (ssize_t at = 0; at < got;)
            {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // The folder's lock file is the engine's own, held for its life.
                if (event->len > 0 && event->name != std::string(engine::kFolderLockName))
                    names.emplace_back(event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int fd_;
};

// While nothing changes, nothing is written: not by the periodic save, not by the final save of a
// stop. A change is written once.
TEST(QuietRecordsTest, NothingChangedNothingWritten)
{
    Sandbox folder;
    constexpr int kTasks = 200;
    for (int i = 0; i < kTasks; ++i)
    {
        const std::string name = "t" + std::to_string(i) + ".bin";
        folder.WriteFile(name, std::string(10, 'x'));
        folder.WriteFile(name + ".bnw", "BRENNOWAY/1\nurl=http://127.0.0.1:9/" + name +
                                            "\netag=\nlastModified=\nsize=100\nrange=1\nsegments=1\n"
                                            "seg.0=0-99,10\ndone=10\n");
    }
    // The passes and saves run here, by hand, so that the check below follows every one of them.
    EngineOptions options;
    options.start_launcher = false;
    auto engine = EngineFactory::Create(folder.Path(), options);
    ASSERT_TRUE(engine);
    ASSERT_EQ(engine->Counts().paused, kTasks);
    FolderWrites writes(folder.Path());
    ASSERT_TRUE(writes.Ok());

    for (int pass = 0; pass < 30; ++pass)
    {
        engine::RunLauncherPass(engine->state());
        engine::SaveRunningRecords(engine->state());
    }
    engine->PauseAll(); // already paused: the records say the same
    EXPECT_EQ(writes.Take(), std::vector<std::string>{});

    WithTask(*engine, 1,
             [](DownloadTask& task)
             {
                 task.segment.Writable()[0].done = 11;
                 task.done = 11;
             });
    engine->Stop();
    const std::vector<std::string> written = writes.Take();
    EXPECT_FALSE(written.empty());
    for (const std::string& name : written)
        EXPECT_EQ(name.rfind("t0.bin.bnw", 0), 0u) << name;
}

} // namespace
} // namespace engine_test
