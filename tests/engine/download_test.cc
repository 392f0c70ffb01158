// Whole downloads through the engine (launcher, worker, probe, transfer, records) against real
// servers on loopback: the fault server and nginx.
#include "engine/engine_state.h"
#include "engine/records.h"
#include "tests/engine/engine_fixture.h"
#include "tests/fault_server/fault_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/sha256.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace engine
{
namespace
{

using namespace std::chrono_literals;
using engine_test::WithTask;
using test_support::Entity;
using test_support::FaultServer;
using test_support::Response;
using test_support::Route;
using test_support::WaitFor;

class FaultDownloadTest : public ::testing::Test
{
protected:
    void SetUp() override { engine_ = EngineFactory::Create(sandbox_.Path()); }

    [[nodiscard]] bool WaitState(std::int32_t id, TaskState state, std::chrono::milliseconds budget = 20s)
    {
        return WaitFor(
            [&]
            {
                TaskSnapshot snapshot;
                return engine_->GetTask(id, snapshot) && snapshot.state == state;
            },
            budget);
    }

    TaskSnapshot Get(std::int32_t id)
    {
        TaskSnapshot snapshot;
        EXPECT_TRUE(engine_->GetTask(id, snapshot));
        return snapshot;
    }

    test_support::Sandbox sandbox_;
    FaultServer server_;
    std::unique_ptr<DownloadEngine> engine_;
};

TEST_F(FaultDownloadTest, RangedDownloadMatchesTheSource)
{
    constexpr std::uint64_t kSize = 5 * 1024 * 1024 + 17;
    server_.SetRoute("/data.bin", Route().WithEntity(Entity().Length(kSize).Seed(7).Etag("\"v1\"")));
    const std::int32_t id = engine_->AddTask(server_.Url("/data.bin"));
    ASSERT_TRUE(WaitState(id, TaskState::kDone)) << Get(id).error;
    const TaskSnapshot done = Get(id);
    EXPECT_EQ(done.size, kSize);
    EXPECT_EQ(done.done, kSize);
    EXPECT_EQ(done.segmentCount, 4);
    EXPECT_EQ(done.path, sandbox_.Join("data.bin"));
    EXPECT_EQ(test_support::FileSha256Hex(done.path), test_support::PatternSha256(7, kSize));
    EXPECT_FALSE(test_support::Sandbox::Exists(done.path + ".bnw"));
}

} // namespace
} // namespace engine
