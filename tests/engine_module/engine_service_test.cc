// The engine module's owner of start and stop, over a real engine, a real API socket and a real
// download folder.
#include "api/protocol/json.h"
#include "engine_module/engine_service.h"
#include "tests/api/raw_client.h"
#include "tests/api/runtime_env.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"
#include "tests/test_paths.h"
#include "ui_bridge/ui_command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace
{

using engine_module::EngineService;
using test_support::Sandbox;

std::string Ask(const std::string& socket_path, const std::string& body)
{
    test_api::RawClient client;
    if (!client.Connect(socket_path) || !client.SendFrame(body))
        return "no connection";
    const auto response = client.Response();
    return response ? *response : "no response";
}

void CountClose(void* data)
{
    ++*static_cast<std::atomic<int>*>(data);
}

class EngineServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        downloads_.WriteFile("a.bin.bnw",
                             Sandbox::ReadFile(std::string(BRENNOWAY_TEST_DATA) + "/records/four_segments.bnw"));
        downloads_.WriteFile("a.bin", "partial");
        auto path = api::PipeNameFor("Brennoway");
        ASSERT_TRUE(path);
        socket_path_ = path.value();
    }

    test_api::PrivateRuntimeDir runtime_;
    Sandbox downloads_;
    std::string socket_path_;
};

TEST_F(EngineServiceTest, StartsEngineThenApiQuitAsksToCloseStopEndsBoth)
{
    EngineService service;
    std::atomic<int> closes{0};
    service.SetCloseRequest(&CountClose, &closes);
    EXPECT_EQ(service.Engine(), nullptr);

    std::string why;
    ASSERT_EQ(service.Start(downloads_.Path(), why), EngineService::StartResult::kRunning) << why;
    engine::DownloadEngine* const eng = service.Engine();
    ASSERT_NE(eng, nullptr);
    // The API answers over the engine, whose records were restored before the API started.
    EXPECT_NE(Ask(socket_path_, R"({"cmd":"status"})").find(R"("taskCount":1,)"), std::string::npos);

    // A second start starts nothing.
    EXPECT_EQ(service.Start(downloads_.Path(), why), EngineService::StartResult::kRunning);
    EXPECT_EQ(service.Engine(), eng);

    // "quit" answers first, then asks the owner to close; it stops nothing itself.
    EXPECT_NE(Ask(socket_path_, R"({"cmd":"quit"})").find(R"("ok":true)"), std::string::npos);
    EXPECT_TRUE(test_support::WaitFor([&] { return closes.load() == 1; }));
    EXPECT_NE(Ask(socket_path_, R"({"cmd":"status"})").find(R"("ok":true)"), std::string::npos);

    service.Stop();
    EXPECT_EQ(Ask(socket_path_, R"({"cmd":"status"})"), "no connection");
    EXPECT_TRUE(eng->Snapshot().empty());
    EXPECT_EQ(Sandbox::ReadFile(downloads_.Join("a.bin")), "partial");
    EXPECT_TRUE(Sandbox::Exists(downloads_.Join("a.bin.bnw")));
    // Never started again; the stopped engine stays for late commands.
    EXPECT_EQ(service.Start(downloads_.Path(), why), EngineService::StartResult::kFailed);
    EXPECT_EQ(service.Engine(), eng);
    service.Stop();
}

TEST_F(EngineServiceTest, AnApiThatCannotStartLeavesTheEngineRunning)
{
    // Another live server holds the socket; it is never taken over.
    EngineService first("Brennoway");
    std::string why;
    ASSERT_EQ(first.Start(downloads_.Path(), why), EngineService::StartResult::kRunning) << why;

    Sandbox other_folder;
    EngineService second("Brennoway");
    EXPECT_EQ(second.Start(other_folder.Path(), why), EngineService::StartResult::kApiFailed);
    EXPECT_NE(why.find("the local API server could not be started"), std::string::npos) << why;
    ASSERT_NE(second.Engine(), nullptr);
    EXPECT_GT(second.Engine()->AddTask("http://127.0.0.1:1/x"), 0);
    second.Stop();
    // The first server still answers for its own engine.
    EXPECT_NE(Ask(socket_path_, R"({"cmd":"status"})").find(R"("taskCount":1,)"), std::string::npos);
}

// The window's page commands over the socket: the reply is the page's command entry's text, unchanged
// and cut to the page's capacity by the engine; a goodbye to an engine started for the window asks
// it to close once nothing runs (at once here: nothing does).
TEST_F(EngineServiceTest, PageCommandsGoThroughTheSocketAndAGoodbyeEndsAWindowsEngine)
{
    EngineService service;
    std::atomic<int> closes{0};
    service.SetCloseRequest(&CountClose, &closes);
    service.SetExitWithWindow(true);
    std::string why;
    ASSERT_EQ(service.Start(downloads_.Path(), why), EngineService::StartResult::kRunning) << why;
    engine::DownloadEngine* const eng = service.Engine();

    const auto page_reply = [&](const std::string& args, std::size_t capacity, int& code)
    {
        api::JsonObject request;
        request.SetString("args", args);
        request.SetInt("capacity", static_cast<std::int64_t>(capacity));
        request.SetInt("window", 42);
        std::string response = Ask(socket_path_, api::BuildRequestJson("", "ui", request));
        std::vector<api::RawMember> members;
        api::JsonObject data;
        std::string error;
        code = -1;
        if (!api::RawMembers(response, members))
            return response;
        for (const auto& [key, value] : members)
        {
            if (key == "data" && api::ParseFlatObject(value, data, error))
            {
                code = static_cast<int>(data.GetInt("code", -1));
                return data.GetString("out", "");
            }
        }
        return response;
    };
    const auto direct = [&](const std::string& args, std::size_t capacity, int& code)
    {
        std::string out;
        code = ui_bridge::HandleUiCommand(args.c_str(), out, capacity, [eng] { return eng; });
        return out;
    };
    struct Case
    {
        std::string args;
        std::size_t capacity;
    };
    for (const Case& c : {Case{"--ui list", 262144}, Case{"--ui state", 262144}, Case{"--ui list", 40},
                          Case{"--ui pause --id 99999", 262144}, Case{"--ui nosuch", 262144}})
    {
        int over_socket = 0;
        int in_process = 0;
        const std::string reply = page_reply(c.args, c.capacity, over_socket);
        EXPECT_EQ(reply, direct(c.args, c.capacity, in_process)) << c.args;
        EXPECT_EQ(over_socket, in_process) << c.args;
        EXPECT_LT(reply.size(), c.capacity) << c.args;
    }
    EXPECT_NE(Ask(socket_path_, R"({"cmd":"ui","args":"--ui state"})").find(R"("code":"bad_request")"),
              std::string::npos);

    EXPECT_NE(Ask(socket_path_, R"({"cmd":"windowClosed","window":42})").find(R"("exitsWhenIdle":true)"),
              std::string::npos);
    EXPECT_TRUE(test_support::WaitFor([&] { return closes.load() == 1; }));
    service.Stop();
}

} // namespace
