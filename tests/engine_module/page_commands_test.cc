// The page's commands that the engine service answers itself, over a real engine and a real API
// socket: a page's wait for the next change is parked like the API's "wait", and the page's 退出
// closes the engine like the API's "quit".
#include "api/protocol/json.h"
#include "engine_module/engine_service.h"
#include "tests/api/raw_client.h"
#include "tests/api/runtime_env.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

using engine_module::EngineService;

std::string Ask(const std::string& socket_path, const std::string& body)
{
    test_api::RawClient client;
    if (!client.Connect(socket_path) || !client.SendFrame(body))
        return "no connection";
    const auto response = client.Response();
    return response ? *response : "no response";
}

std::string PageRequest(const std::string& args)
{
    api::JsonObject request;
    request.SetString("args", args);
    request.SetInt("capacity", 262144);
    request.SetInt("window", 42);
    return api::BuildRequestJson("", "ui", request);
}

// The page's reply text out of an API response to "ui"; the whole response when it holds none.
std::string PageOut(const std::string& response)
{
    std::vector<api::RawMember> members;
    api::JsonObject data;
    std::string error;
    if (!api::RawMembers(response, members))
        return response;
    for (const auto& [key, value] : members)
    {
        if (key == "data" && api::ParseFlatObject(value, data, error))
            return data.GetString("out", "");
    }
    return response;
}

void CountClose(void* data)
{
    ++*static_cast<std::atomic<int>*>(data);
}

class PageCommandsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto path = api::PipeNameFor("Brennoway");
        ASSERT_TRUE(path);
        socket_path_ = path.value();
    }

    test_api::PrivateRuntimeDir runtime_;
    test_support::Sandbox downloads_;
    std::string socket_path_;
};

// A page's wait for the next change holds no handler thread: more waits than the server has handler
// threads stay parked while another page command is answered, and all of them end on the change
// that command makes, not at their deadline.
TEST_F(PageCommandsTest, PageWaitsAreParkedAndEndOnTheNextChange)
{
    EngineService service;
    std::string why;
    ASSERT_EQ(service.Start(downloads_.Path(), why), EngineService::StartResult::kRunning) << why;
    const std::uint64_t before = service.Engine()->ChangeNumber();
    constexpr int kWaits = 12; // more than the server's largest number of handler threads
    std::vector<test_api::RawClient> waits(kWaits);
    for (test_api::RawClient& wait : waits)
    {
        ASSERT_TRUE(wait.Connect(socket_path_));
        ASSERT_TRUE(
            wait.SendFrame(PageRequest("--ui waitchange --after " + std::to_string(before) + " --timeout 60000")));
    }
    EXPECT_EQ(PageOut(Ask(socket_path_, PageRequest("--ui config --set --limit 5000"))).rfind(R"({"ok":true,)", 0), 0U);
    const std::uint64_t after = service.Engine()->ChangeNumber();
    ASSERT_NE(after, before);
    for (test_api::RawClient& wait : waits)
    {
        const auto response = wait.Response(std::chrono::seconds(90));
        ASSERT_TRUE(response);
        const std::string out = PageOut(*response);
        EXPECT_NE(out, R"({"ok":true,"change":)" + std::to_string(before) + "}");
        EXPECT_EQ(out.rfind(R"({"ok":true,"change":)", 0), 0U) << out;
    }
    // A wait whose number is already past answers at once, as does one with no time to wait.
    EXPECT_EQ(PageOut(Ask(socket_path_, PageRequest("--ui waitchange --after 1 --timeout 60000"))),
              R"({"ok":true,"change":)" + std::to_string(service.Engine()->ChangeNumber()) + "}");
    EXPECT_EQ(PageOut(Ask(socket_path_,
                          PageRequest("--ui waitchange --after " + std::to_string(service.Engine()->ChangeNumber())))),
              R"({"ok":true,"change":)" + std::to_string(service.Engine()->ChangeNumber()) + "}");
    service.Stop();
}

// The window's 退出 reaches the engine as "--ui quit": answered, then the close path runs as for
// the API's "quit".
TEST_F(PageCommandsTest, ThePagesQuitAsksToClose)
{
    EngineService service;
    std::atomic<int> closes{0};
    service.SetCloseRequest(&CountClose, &closes);
    std::string why;
    ASSERT_EQ(service.Start(downloads_.Path(), why), EngineService::StartResult::kRunning) << why;
    EXPECT_EQ(PageOut(Ask(socket_path_, PageRequest("--ui quit --now"))), R"({"ok":false,"message":"未知子命令"})");
    EXPECT_EQ(PageOut(Ask(socket_path_, PageRequest("--ui QUIT"))).rfind(R"({"ok":true,"change":)", 0), 0U);
    EXPECT_TRUE(test_support::WaitFor([&] { return closes.load() == 1; }));
    service.Stop();
}

} // namespace
