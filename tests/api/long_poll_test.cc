// The "wait" command over a real socket: waiters are parked on the server's I/O thread (so more of
// them than there are handler threads leave the server answering), wake on a change made by another
// client, answer the same number at their deadline, and are all answered when the server stops.
#include "api/server/api_commands.h"
#include "api/server/api_server.h"
#include "engine/engine.h"
#include "engine/engine_state.h"
#include "tests/api/raw_client.h"
#include "tests/api/runtime_env.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;

// The number after "change": in an answer; nullopt when there is none.
std::optional<std::uint64_t> ChangeIn(const std::optional<std::string>& body)
{
    if (!body)
        return std::nullopt;
    const std::size_t at = body->find("\"change\":");
    if (at == std::string::npos)
        return std::nullopt;
    return std::stoull(body->substr(at + 9));
}

class LongPollTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        engine::EngineOptions options;
        options.start_launcher = false;
        engine_ = engine::EngineFactory::Create(downloads_.Path(), options);
        ASSERT_NE(engine_, nullptr);
        context_.engine = engine_.get();
        context_.folder = downloads_.Path();
        std::string error;
        ASSERT_TRUE(server_.Start("Brennoway", &api::HandleApiCommand, &context_, error)) << error;
        engine_->SetChangeListener([this] { server_.NotifyChange(); });
    }

    void TearDown() override
    {
        engine_->SetChangeListener({});
        server_.Stop();
    }

    // A connected client that has sent `body`.
    std::unique_ptr<test_api::RawClient> Send(const std::string& body)
    {
        auto client = std::make_unique<test_api::RawClient>();
        EXPECT_TRUE(client->Connect(server_.SocketPath()));
        EXPECT_TRUE(client->SendFrame(body));
        return client;
    }

    std::optional<std::string> Ask(const std::string& body) { return Send(body)->Response(10s); }

    static std::string Wait(std::uint64_t after, int timeout_ms)
    {
        return R"({"cmd":"wait","after":)" + std::to_string(after) + R"(,"timeoutMs":)" + std::to_string(timeout_ms) +
               "}";
    }

    test_api::PrivateRuntimeDir runtime_;
    test_support::Sandbox downloads_;
    std::unique_ptr<engine::DownloadEngine> engine_;
    api::ApiContext context_;
    api::ApiServer server_;
};

TEST_F(LongPollTest, ParkedWaitersHoldNoHandlerAndWakeOnAnotherClientsAdd)
{
    const std::uint64_t start = engine_->ChangeNumber();
    // Far more waiters than handler threads, up to the bound.
    std::vector<std::unique_ptr<test_api::RawClient>> waiters;
    for (std::size_t i = 0; i < api::kMaxParked; ++i)
        waiters.push_back(Send(Wait(start, 600000)));
    // Each answer below needs a handler thread, and the waiters above hold none of them. The bound
    // shows once all of them are parked: the first status answered after that proves it.
    for (int i = 0; i < 3; ++i)
    {
        const std::optional<std::string> status = Ask(R"({"cmd":"status"})");
        ASSERT_TRUE(status.has_value());
        EXPECT_NE(status->find("\"ok\":true"), std::string::npos) << *status;
    }
    // No waiter has an answer yet: nothing changed. (An answer now would fail the checks below.)
    const std::optional<std::string> added = Ask(R"({"cmd":"add","url":"http://127.0.0.1/wake.bin"})");
    ASSERT_TRUE(added.has_value());
    EXPECT_NE(added->find("\"ok\":true"), std::string::npos) << *added;
    const std::uint64_t now = engine_->ChangeNumber();
    ASSERT_GT(now, start);
    for (auto& waiter : waiters)
    {
        const std::optional<std::uint64_t> change = ChangeIn(waiter->Response(10s));
        ASSERT_TRUE(change.has_value());
        EXPECT_GT(*change, start);
    }
    // A wait for a number already passed answers at once with the present one.
    EXPECT_EQ(ChangeIn(Ask(Wait(start, 600000))), now);
}

TEST_F(LongPollTest, OneWaiterTooManyIsToldTheServerIsBusy)
{
    const std::uint64_t start = engine_->ChangeNumber();
    std::vector<std::unique_ptr<test_api::RawClient>> waiters;
    for (std::size_t i = 0; i < api::kMaxParked; ++i)
        waiters.push_back(Send(Wait(start, 600000)));
    waiters.push_back(Send(Wait(start, 600000)));
    // Which request finds every place taken depends on arrival order: the first answer is the refusal.
    std::optional<std::string> refused;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!refused && std::chrono::steady_clock::now() < deadline)
    {
        for (auto& waiter : waiters)
        {
            if (waiter->Readable(0ms))
            {
                refused = waiter->Response(1s);
                break;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->find("\"code\":\"busy\""), std::string::npos) << *refused;
}

TEST_F(LongPollTest, DeadlineAnswersTheSameNumber)
{
    const std::uint64_t start = engine_->ChangeNumber();
    EXPECT_EQ(ChangeIn(Ask(Wait(start, 100))), start);
    EXPECT_EQ(ChangeIn(Ask(Wait(start, 0))), start);
}

TEST_F(LongPollTest, StopAnswersEveryWaiter)
{
    const std::uint64_t start = engine_->ChangeNumber();
    std::vector<std::unique_ptr<test_api::RawClient>> waiters;
    waiters.reserve(3);
    for (int i = 0; i < 3; ++i)
        waiters.push_back(Send(Wait(start, 600000)));
    // Parked, not still on their way in: a status behind them is answered first only by a server
    // that is not stuck; then the stop.
    ASSERT_TRUE(Ask(R"({"cmd":"status"})").has_value());
    engine_->SetChangeListener({});
    server_.Stop();
    for (auto& waiter : waiters)
    {
        const std::optional<std::string> answer = waiter->Response(10s);
        EXPECT_EQ(ChangeIn(answer), start) << answer.value_or("(closed without an answer)");
    }
}

} // namespace
