// The task table keeps its figures (counts by state, the paths tasks hold) as tasks change, instead
// of walking the table for each question. Here a real engine with its launcher downloads from a
// loopback server while several threads pause, resume, remove and clear at random; at every moment a
// checker takes the table's lock, the figures must agree with a walk of the table.
#include "engine/engine_state.h"
#include "tests/engine/engine_fixture.h"
#include "tests/fault_server/fault_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace engine_test
{
namespace
{

using namespace std::chrono_literals;
using engine::EngineFactory;
using engine::EngineOptions;
using engine::TaskCounts;
using test_support::Entity;
using test_support::FaultServer;
using test_support::Response;
using test_support::Route;
using test_support::Sandbox;

// A loopback port nothing listens on: connections to it are refused at once.
int ClosedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

bool SameCounts(const TaskCounts& a, const TaskCounts& b)
{
    return a.total == b.total && a.queued == b.queued && a.active == b.active && a.paused == b.paused &&
           a.done == b.done && a.error == b.error;
}

std::string Describe(const TaskCounts& c)
{
    return "total " + std::to_string(c.total) + ", queued " + std::to_string(c.queued) + ", active " +
           std::to_string(c.active) + ", paused " + std::to_string(c.paused) + ", done " + std::to_string(c.done) +
           ", error " + std::to_string(c.error);
}

// Compares the table's figures with a walk, under the table's lock. Empty when they agree.
std::string CheckFigures(DownloadEngine& engine, std::set<std::string>& paths_seen)
{
    engine::DownloadEngine::State& state = engine.state();
    std::scoped_lock lock(state.table_lock);
    TaskCounts walked;
    std::string fault;
    state.table.ForEachLocked(
        [&](const DownloadTask& task)
        {
            if (!task.removed)
                walked.Add(task.state);
            const std::string& path = task.path;
            if (path.empty())
                return;
            paths_seen.insert(path);
            if (!state.table.PathHeldLocked(path, nullptr))
                fault = "path of task " + std::to_string(task.id) + " not held: " + path;
        });
    const TaskCounts kept = state.table.CountLocked();
    if (!SameCounts(kept, walked))
        fault = "kept {" + Describe(kept) + "} but walked {" + Describe(walked) + "}";
    return fault;
}

TEST(TaskTableTest, FiguresAgreeWithAWalkWhateverTheOrderOfOperations)
{
    FaultServer server;
    server.SetRoute("/small", Route().WithEntity(Entity().Length(4096).Etag("\"s\"")));
    server.SetRoute("/slow", Route().WithEntity(Entity().Length(96u << 10)).Then(Response().Drip(256u << 10)));
    server.SetRoute("/gone", Route().Then(Response().Status(404)));
    const std::vector<std::string> urls = {server.Url("/small"), server.Url("/slow"), server.Url("/gone"),
                                           "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/refused.bin"};

    Sandbox folder;
    EngineOptions options;
    options.launcher_pass_ms = 5;
    options.stop_wait_ms = 3000;
    std::unique_ptr<DownloadEngine> engine = EngineFactory::Create(folder.Path(), options);
    ASSERT_TRUE(engine);

    std::atomic<bool> done{false};
    std::atomic<std::int32_t> last_id{0};
    std::set<std::string> paths_seen;
    std::string first_fault;
    int checks = 0;
    std::thread checker(
        [&]
        {
            while (!done.load() && first_fault.empty())
            {
                first_fault = CheckFigures(*engine, paths_seen);
                ++checks;
                std::this_thread::sleep_for(1ms);
            }
        });

    constexpr int kActors = 4;
    std::vector<std::thread> actors;
    actors.reserve(kActors);
    for (int a = 0; a < kActors; ++a)
    {
        actors.emplace_back(
            [&, a]
            {
                std::mt19937 random(static_cast<std::uint32_t>(a) * 7919u + 1);
                const auto deadline = std::chrono::steady_clock::now() + 1500ms;
                while (std::chrono::steady_clock::now() < deadline)
                {
                    const int pick = static_cast<int>(random() % 100);
                    const std::int32_t high = std::max<std::int32_t>(1, last_id.load());
                    const auto id = static_cast<std::int32_t>(1 + random() % static_cast<std::uint32_t>(high));
                    if (pick < 30)
                    {
                        const std::int32_t added = engine->AddTask(urls[random() % urls.size()]);
                        std::int32_t seen = last_id.load();
                        while (added > seen && !last_id.compare_exchange_weak(seen, added))
                        {
                        }
                    }
                    else if (pick < 50)
                        engine->PauseTask(id);
                    else if (pick < 75)
                        engine->ResumeTask(id);
                    else if (pick < 90)
                        engine->RemoveTask(id);
                    else if (pick < 94)
                        (void)engine->ClearDone();
                    else if (pick < 97)
                        engine->PauseAll();
                    else
                        engine->ResumeAll();
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
                }
            });
    }
    for (std::thread& t : actors)
        t.join();
    // Pause what is left (the actors may have queued hundreds of failing tasks, each an attempt of its
    // own), let the workers hand their tasks back, then look again with nothing moving.
    engine->PauseAll();
    EXPECT_TRUE(
        test_support::WaitFor([&] { return engine->Counts().active == 0 && engine->Counts().queued == 0; }, 30s));
    done.store(true);
    checker.join();
    EXPECT_EQ(first_fault, "");
    EXPECT_GT(checks, 10);
    EXPECT_EQ(CheckFigures(*engine, paths_seen), "");
    EXPECT_GT(last_id.load(), 20);
    EXPECT_FALSE(paths_seen.empty());

    // Stop releases every task: nothing is counted, and no path is held any more.
    engine->Stop();
    engine::DownloadEngine::State& state = engine->state();
    std::scoped_lock lock(state.table_lock);
    EXPECT_TRUE(SameCounts(state.table.CountLocked(), TaskCounts{})) << Describe(state.table.CountLocked());
    for (const std::string& path : paths_seen)
        EXPECT_FALSE(state.table.PathHeldLocked(path, nullptr)) << path;
}

} // namespace
} // namespace engine_test
