// The engine's start over a download folder: folder made, records restored before any other thread
// sees the table, launcher running; its stop saves records and is final.
#include "engine/engine.h"
#include "engine/engine_state.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"
#include "tests/test_paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <unistd.h>

namespace engine_test
{
namespace
{

using engine::DownloadEngine;
using engine::TaskSnapshot;
using engine::TaskState;
using test_support::Sandbox;

TEST(EngineStartTest, MakesTheFolderRestoresRecordsRunsTasksAndStopsForGood)
{
    Sandbox sandbox;
    const std::string folder = sandbox.Join("nested/downloads");
    sandbox.WriteFile("nested/downloads/a.bin.bnw",
                      Sandbox::ReadFile(std::string(BRENNOWAY_TEST_DATA) + "/records/four_segments.bnw"));
    sandbox.WriteFile("nested/downloads/a.bin", "partial");

    std::unique_ptr<DownloadEngine> engine = DownloadEngine::Start(folder);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->DownloadFolder(), folder);
    const auto list = engine->Snapshot();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, 1);
    EXPECT_EQ(list[0].state, TaskState::kPaused);
    EXPECT_EQ(list[0].path, folder + "/a.bin");

    // The launcher runs: a task on a closed loopback port fails its probe (after its reconnects).
    engine->state().transfer_tuning.reconnect_wait_unit_ms = 10;
    const std::int32_t id = engine->AddTask("http://127.0.0.1:1/nothing-listens-here");
    ASSERT_EQ(id, 2);
    EXPECT_TRUE(test_support::WaitFor(
        [&]
        {
            TaskSnapshot snap;
            return engine->GetTask(id, snap) && snap.state == TaskState::kError;
        },
        std::chrono::seconds(20)));

    engine->Stop();
    EXPECT_TRUE(engine->Snapshot().empty());
    EXPECT_EQ(Sandbox::ReadFile(folder + "/a.bin"), "partial");
    EXPECT_TRUE(Sandbox::Exists(folder + "/a.bin.bnw"));
    // Stopping again does nothing.
    engine->Stop();
}

// One engine per download folder, also within one process: the second is refused and told who
// holds it; a stopped engine lets the folder go.
TEST(EngineStartTest, ASecondEngineOnTheFolderIsRefusedUntilTheFirstStops)
{
    test_support::Sandbox sandbox;
    const std::string folder = sandbox.Join("downloads");
    std::string why;
    auto first = engine::DownloadEngine::Start(folder, why);
    ASSERT_TRUE(first);
    EXPECT_TRUE(test_support::Sandbox::Exists(folder + "/.brennoway.lock"));

    auto second = engine::DownloadEngine::Start(folder, why);
    EXPECT_FALSE(second);
    EXPECT_NE(why.find("download folder " + folder), std::string::npos) << why;
    EXPECT_NE(why.find("(pid " + std::to_string(::getpid()) + ")"), std::string::npos) << why;

    first->Stop();
    second = engine::DownloadEngine::Start(folder, why);
    EXPECT_TRUE(second);
}

} // namespace
} // namespace engine_test
