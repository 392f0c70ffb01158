// The process-wide engine. Start works once per process, so this is the only test that calls it;
// under --gtest_repeat the later rounds check that a stopped engine stays stopped.
#include "common/shutdown_hook.h"
#include "engine/engine.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

namespace engine_test
{
namespace
{

using engine::DownloadEngine;
using engine::TaskSnapshot;
using engine::TaskState;
using test_support::Sandbox;

std::atomic<int> g_api_starts{0};
std::atomic<int> g_api_stops{0};
std::atomic<int> g_engine_tasks_at_api_stop{-1};
std::atomic<DownloadEngine*> g_api_engine{nullptr};
std::string g_api_folder; // written once by the start hook, read after Start returned

bool StartApiForTest(DownloadEngine* engine, const std::string& folder)
{
    ++g_api_starts;
    g_api_engine = engine;
    g_api_folder = folder;
    return true;
}

void StopApiForTest()
{
    ++g_api_stops;
    // The API goes first, while the engine still runs.
    g_engine_tasks_at_api_stop = static_cast<int>(DownloadEngine::Instance()->Snapshot().size());
}

TEST(EngineStartTest, StartsOnceRestoresPublishesAndStopsThroughTheShutdownHook)
{
    static Sandbox sandbox;
    static bool first_round = true;
    if (!first_round)
    {
        EXPECT_TRUE(DownloadEngine::Start());
        ASSERT_NE(DownloadEngine::Instance(), nullptr);
        EXPECT_TRUE(DownloadEngine::Instance()->Snapshot().empty());
        EXPECT_EQ(g_api_starts, 1);
        return;
    }
    first_round = false;

    const std::string folder = sandbox.Join("nested/downloads");
    ASSERT_EQ(::setenv("BRENNOWAY_DOWNLOAD_DIR", folder.c_str(), 1), 0);
    sandbox.WriteFile("nested/downloads/a.bin.bnw",
                      Sandbox::ReadFile(std::string(BRENNOWAY_TEST_DATA) + "/records/four_segments.bnw"));
    sandbox.WriteFile("nested/downloads/a.bin", "partial");
    engine::SetApiHooks(&StartApiForTest, &StopApiForTest);

    EXPECT_EQ(DownloadEngine::Instance(), nullptr);
    ASSERT_TRUE(DownloadEngine::Start());
    EXPECT_TRUE(common::HasShutdownHook());
    DownloadEngine* engine = DownloadEngine::Instance();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->DownloadFolder(), folder);
    EXPECT_EQ(g_api_starts, 1);
    EXPECT_EQ(g_api_engine.load(), engine);
    EXPECT_EQ(g_api_folder, folder);

    // Restored before publishing: the record's task is there, paused, with id 1.
    const auto list = engine->Snapshot();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, 1);
    EXPECT_EQ(list[0].state, TaskState::kPaused);
    EXPECT_EQ(list[0].path, folder + "/a.bin");

    // A second start changes nothing.
    EXPECT_TRUE(DownloadEngine::Start());
    EXPECT_EQ(DownloadEngine::Instance(), engine);
    EXPECT_EQ(g_api_starts, 1);

    // The launcher runs: a task on a closed loopback port fails its probe.
    const std::int32_t id = engine->AddTask("http://127.0.0.1:1/nothing-listens-here");
    ASSERT_EQ(id, 2);
    EXPECT_TRUE(test_support::WaitFor(
        [&]
        {
            TaskSnapshot snap;
            return engine->GetTask(id, snap) && snap.state == TaskState::kError;
        },
        std::chrono::seconds(20)));

    common::RunShutdownHook();
    EXPECT_EQ(g_api_stops, 1);
    EXPECT_EQ(g_engine_tasks_at_api_stop, 2);
    EXPECT_TRUE(engine->Snapshot().empty());
    EXPECT_EQ(Sandbox::ReadFile(folder + "/a.bin"), "partial");
    EXPECT_TRUE(Sandbox::Exists(folder + "/a.bin.bnw"));

    // Never restarted within the process.
    EXPECT_TRUE(DownloadEngine::Start());
    EXPECT_EQ(DownloadEngine::Instance(), engine);
    EXPECT_TRUE(engine->Snapshot().empty());
    EXPECT_EQ(g_api_starts, 1);
}

} // namespace
} // namespace engine_test
