#include "host/command_runner.h"
#include "host/services/page_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace
{

using namespace std::chrono_literals;

TEST(PageRunner, RunMessageFields)
{
    struct Case
    {
        const char* message;
        const char* id;
        const char* args;
        const char* lane;
        std::int64_t timeout_ms;
    };
    const Case cases[] = {
        {R"({"type":"run","id":"h1","args":"--ui poll --offset 0 --max 500","lane":"query","timeoutMs":0})", "h1",
         "--ui poll --offset 0 --max 500", "query", 0},
        {R"({"type":"run","id":"h\"2","args":"a\\b","timeoutMs":-5})", "h\"2", "a\\b", "", -5},
        {R"({"type":"run","id":"h3","timeoutMs":"5"})", "h3", "", "", 0},
        {R"({"type":"run"})", "", "", "", 0},
    };
    for (const auto& c : cases)
    {
        auto r = host::RunRequestFromMessage(c.message);
        EXPECT_EQ(r.id, c.id) << c.message;
        EXPECT_EQ(r.args, c.args) << c.message;
        EXPECT_EQ(r.lane, c.lane) << c.message;
        EXPECT_EQ(r.timeout_ms, c.timeout_ms) << c.message;
    }
}

TEST(PageRunner, ResultMessageEscapesAndAddsFlagsLast)
{
    host::services::RunResult r{"h\"1", "a\tb\x0c\xe4\xb8\xad", -2, true, false};
    EXPECT_EQ(host::ResultMessage(r), R"({"type":"result","id":"h\"1","code":-2,"out":"a\tb 中","canceled":true})");
    r = {"h2", "执行超时", -3, false, true};
    EXPECT_EQ(host::ResultMessage(r), R"({"type":"result","id":"h2","code":-3,"out":"执行超时","timeout":true})");
    r = {"", "{\"ok\":true}", 0, false, false};
    EXPECT_EQ(host::ResultMessage(r), R"({"type":"result","id":"","code":0,"out":"{\"ok\":true}"})");
}

// The native entry's C contract: the reply is allocated by the entry and freed through nativeFree.
int EchoEntry(const char* args, std::size_t capacity, char** reply)
{
    const std::string text = std::string(args) + "|" + std::to_string(capacity);
    *reply = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(*reply, text.c_str(), text.size() + 1);
    return 3;
}

TEST(PageRunner, MessagesInResultMessagesOut)
{
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> delivered;
    host::RunnerSetup setup;
    setup.native_command = &EchoEntry;
    setup.native_free = [](char* p) { std::free(p); };
    setup.deliver = [&](std::string json)
    {
        {
            std::scoped_lock lock(mutex);
            delivered.push_back(std::move(json));
        }
        cv.notify_all();
    };
    auto runner = host::MakeCommandRunner(std::move(setup));
    runner->Run(R"({"type":"run","id":"h1","args":"--ui state","lane":"control","timeoutMs":0})");
    runner->Run(R"({"type":"run","id":"h2","args":"x","lane":"query","timeoutMs":0})");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return delivered.size() == 2; }));
    }
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered[0], R"({"type":"result","id":"h1","code":3,"out":"--ui state|262144"})");
    EXPECT_EQ(delivered[1], R"({"type":"result","id":"h2","code":3,"out":"x|262144"})");
    runner->BeginClose();
    runner->Run(R"({"type":"run","id":"h3","args":"late"})");
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return delivered.size() == 3; }));
    EXPECT_EQ(delivered[2], R"({"type":"result","id":"h3","code":-4,"out":"正在关闭，命令未执行"})");
    lock.unlock();
    runner->Stop();
}

} // namespace
