// The engine module's owner of start and stop, over a real engine, a real API socket and a real
// download folder.
#include "api/protocol/json.h"
#include "engine_module/engine_service.h"
#include "tests/api/raw_client.h"
#include "tests/api/runtime_env.h"
#include "tests/fault_server/fault_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"
#include "tests/test_paths.h"
#include "ui_bridge/ui_command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// The user's private state folder (where the engine keeps secrets) set for one test, and put back
// however the test ends.
class ScopedStateHome
{
public:
    explicit ScopedStateHome(const std::string& path)
    {
        if (const char* old = std::getenv("XDG_STATE_HOME"))
            saved_ = old;
        ::setenv("XDG_STATE_HOME", path.c_str(), 1);
    }
    ~ScopedStateHome()
    {
        if (saved_)
            ::setenv("XDG_STATE_HOME", saved_->c_str(), 1);
        else
            ::unsetenv("XDG_STATE_HOME");
    }
    ScopedStateHome(const ScopedStateHome&) = delete;
    ScopedStateHome& operator=(const ScopedStateHome&) = delete;

private:
    std::optional<std::string> saved_;
};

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

// A task added over the API with a browser's cookie and an Authorization header: the server gets
// them, and afterwards no file of the download folder and no reply of the API or the page holds
// either value.
TEST_F(EngineServiceTest, CookieAndTokenValuesReachTheServerAndNoFileOrReply)
{
    const std::string cookie = "c00kie-9f8e7d";
    const std::string token = "t0ken-1a2b3c";
    Sandbox state;
    const ScopedStateHome state_home(state.Path());
    test_support::FaultServer server;
    server.SetRoute("/s.bin", test_support::Route().WithEntity(test_support::Entity().Length(300000).Etag("\"s\"")));

    EngineService service;
    std::string why;
    ASSERT_EQ(service.Start(downloads_.Path(), why), EngineService::StartResult::kRunning) << why;
    api::JsonObject add;
    add.SetString("url", server.Url("/s.bin"));
    add.SetString("referer", "http://127.0.0.1/page");
    add.SetString("cookies", "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\t" + cookie + "\n");
    add.SetString("headers", "Authorization: Bearer " + token);
    add.SetString("fileName", "s.bin");
    std::vector<std::string> replies = {Ask(socket_path_, api::BuildRequestJson("", "add", add))};
    ASSERT_NE(replies[0].find(R"("headers":["Referer","Cookie","Authorization"])"), std::string::npos) << replies[0];
    const std::size_t id_at = replies[0].find(R"("id":)");
    ASSERT_NE(id_at, std::string::npos);
    const std::string get = R"({"cmd":"get","id":)" + std::to_string(std::atoi(replies[0].c_str() + id_at + 5)) + "}";
    EXPECT_TRUE(test_support::WaitFor(
        [&] { return Ask(socket_path_, get).find(R"("stateName":"done")") != std::string::npos; }));

    for (const char* body : {R"({"cmd":"list"})", R"({"cmd":"status"})", R"({"cmd":"wait","after":0,"timeoutMs":0})",
                             R"({"cmd":"ui","args":"--ui poll","capacity":262144,"window":42})",
                             R"({"cmd":"ui","args":"--ui list","capacity":262144,"window":42})",
                             R"({"cmd":"ui","args":"--ui state","capacity":262144,"window":42})"})
        replies.push_back(Ask(socket_path_, body));
    replies.push_back(Ask(socket_path_, get));
    for (const std::string& reply : replies)
    {
        EXPECT_EQ(reply.find(cookie), std::string::npos) << reply;
        EXPECT_EQ(reply.find(token), std::string::npos) << reply;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(downloads_.Path()))
    {
        if (!entry.is_regular_file())
            continue;
        const std::string bytes = Sandbox::ReadFile(entry.path().string());
        EXPECT_EQ(bytes.find(cookie), std::string::npos) << entry.path();
        EXPECT_EQ(bytes.find(token), std::string::npos) << entry.path();
    }
    const auto requests = server.Requests("/s.bin");
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests)
    {
        EXPECT_EQ(request.Header("Cookie"), "sid=" + cookie);
        EXPECT_EQ(request.Header("Authorization"), "Bearer " + token);
    }
    service.Stop();
}

} // namespace
