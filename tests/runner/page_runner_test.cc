/*
 * Tests the layer between a page and the command runner. RunRequestFromMessage reads id, args,
 * lane and timeoutMs from a page's JSON run message, and ResultMessage turns a RunResult back into
 * a JSON result message. QueryReplies pairs each asked query with its result, so that a repeat of
 * the text the page already holds is answered with a tag alone. The last two tests drive
 * MakePageCommandRunner end to end, with a C-style native entry and a deliver callback. They wait
 * on a condition variable because results arrive on runner threads.
 */
#include "host/page_command_runner.h"
#include "host/page_runner.h"
#include "tests/support/chinese_texts.h"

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
    // Each case is a raw message and the fields it must yield; a field that is missing or has the
    // wrong JSON type comes back empty or zero.
    struct Case
    {
        const char* message;
        const char* id;
        const char* args;
        const char* lane;
        std::int64_t timeout_ms;
    };
    // The second case needs the escaped quote and backslash unescaped and keeps the negative
    // timeout as -5, since range checks happen later in TimeoutFromMessage. The third gives
    // timeoutMs as the string "5", which yields 0, and the last has only a type, so every field
    // takes its default.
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
    // A false flag is left out entirely, so only "timeout" appears here and no flag appears in the
    // third case; a true flag always comes after out.
    r = {"h2", "执行超时", -3, false, true};
    EXPECT_EQ(host::ResultMessage(r), R"({"type":"result","id":"h2","code":-3,"out":"执行超时","timeout":true})");
    // An out that is itself JSON is embedded as an escaped string, not as a nested object.
    r = {"", "{\"ok\":true}", 0, false, false};
    EXPECT_EQ(host::ResultMessage(r), R"({"type":"result","id":"","code":0,"out":"{\"ok\":true}"})");
}

TEST(PageRunner, QueryRepliesNameTheTextThePageHolds)
{
    // Steps through one QueryReplies: a run message asked, then its result's message.
    struct Step
    {
        const char* message;
        host::services::RunResult result;
        const char* expected;
    };
    // Every step shares this prefix up to the cached field; only the id and the tail differ
    // between asks.
    const char* poll0 = R"({"type":"run","id":"%s","args":"--ui poll --offset 0 --max 500","lane":"query",)";
    // Replaces the first %s with the id and appends the tail that closes the object.
    auto ask = [&](const char* id, const char* tail)
    {
        std::string m = poll0;
        m.replace(m.find("%s"), 2, id);
        return m + tail;
    };
    // cached "" means the page holds nothing; "1" or "2" names the tag of the text the page holds;
    // a missing cached key (a7) leaves the query out of the exchange.
    const std::string a1 = ask("h1", R"("timeoutMs":0,"cached":""})");
    const std::string a2 = ask("h2", R"("timeoutMs":0,"cached":"1"})");
    const std::string a3 = ask("h3", R"("timeoutMs":0,"cached":"1"})");
    const std::string a4 = ask("h4", R"("timeoutMs":0,"cached":""})");
    const std::string a5 = ask("h5", R"("timeoutMs":0,"cached":"2"})");
    const std::string a6 = ask("h6", R"("timeoutMs":0,"cached":"2"})");
    const std::string a7 = ask("h7", R"("timeoutMs":0})");
    const Step steps[] = {
        // First query: the text and its tag.
        {a1.c_str(), {"h1", "A", 0}, R"({"type":"result","id":"h1","code":0,"out":"A","tag":"1"})"},
        // The same text under the tag the page named: the tag alone.
        {a2.c_str(), {"h2", "A", 0}, R"({"type":"result","id":"h2","code":0,"unchanged":true,"tag":"1"})"},
        // A new text: a new tag.
        {a3.c_str(), {"h3", "B", 0}, R"({"type":"result","id":"h3","code":0,"out":"B","tag":"2"})"},
        // A page that holds nothing (reloaded) gets the text again, under the tag it still has.
        {a4.c_str(), {"h4", "B", 0}, R"({"type":"result","id":"h4","code":0,"out":"B","tag":"2"})"},
        // A failure is passed on as it is and does not replace the kept text.
        {a5.c_str(), {"h5", "engine down", 1}, R"({"type":"result","id":"h5","code":1,"out":"engine down"})"},
        {a6.c_str(), {"h6", "B", 0}, R"({"type":"result","id":"h6","code":0,"unchanged":true,"tag":"2"})"},
        // A query that names no tag at all is not part of the exchange.
        {a7.c_str(), {"h7", "B", 0}, R"({"type":"result","id":"h7","code":0,"out":"B"})"},
        // Nor is the control lane, or a result whose request was never seen.
        {R"({"type":"run","id":"h8","args":"--ui poll --offset 0 --max 500","cached":"2"})",
         {"h8", "B", 0},
         R"({"type":"result","id":"h8","code":0,"out":"B"})"},
        {nullptr, {"h9", "B", 0}, R"({"type":"result","id":"h9","code":0,"out":"B"})"},
    };
    // One QueryReplies carries state across the steps: the last good text, its tag, and the asks
    // still pending by id. The steps therefore only make sense in this order.
    host::QueryReplies replies;
    for (const auto& step : steps)
    {
        // Asked records the request under its id before the result arrives, as the runner does;
        // the nullptr step skips it, so its result has no matching ask.
        if (step.message != nullptr)
            replies.Asked(step.message, host::RunRequestFromMessage(step.message));
        EXPECT_EQ(replies.Message(step.result), step.expected) << (step.message ? step.message : "unasked");
    }

    // Two commands under one id cannot be told apart: both get their whole text.
    replies.Asked(a6, host::RunRequestFromMessage(a6));
    // The second Asked leaves two pending asks under the one id h6.
    replies.Asked(a6, host::RunRequestFromMessage(a6));
    // Neither result can be tied to the cached tag, so each gets its full out and no tag.
    EXPECT_EQ(replies.Message({"h6", "B", 0}), R"({"type":"result","id":"h6","code":0,"out":"B"})");
    EXPECT_EQ(replies.Message({"h6", "B", 0}), R"({"type":"result","id":"h6","code":0,"out":"B"})");
}

// The native entry's C contract: the reply is allocated by the entry and freed through nativeFree.
int EchoEntry(const char* args, std::size_t capacity, char** reply)
{
    // The reply echoes args and the capacity the runner passed, so the result text shows the
    // buffer limit (262144 below).
    const std::string text = std::string(args) + "|" + std::to_string(capacity);
    *reply = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(*reply, text.c_str(), text.size() + 1);
    // A fixed nonzero code, so the code in the result can only have come from this entry.
    return 3;
}

TEST(PageRunner, MessagesInResultMessagesOut)
{
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> delivered;
    host::PageCommandSetup setup;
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
    // Run takes the raw JSON, and each result comes back through deliver on a runner thread.
    auto runner = host::MakePageCommandRunner(std::move(setup));
    runner->Run(R"({"type":"run","id":"h1","args":"--ui state","lane":"control","timeoutMs":0})");
    runner->Run(R"({"type":"run","id":"h2","args":"x","lane":"query","timeoutMs":0})");
    {
        std::unique_lock lock(mutex);
        // The control and query lanes run separately, so the two results can arrive in either
        // order; hence the sort below.
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return delivered.size() == 2; }));
    }
    // The texts first differ at the id, so h1 sorts before h2.
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered[0], R"({"type":"result","id":"h1","code":3,"out":"--ui state|262144"})");
    EXPECT_EQ(delivered[1], R"({"type":"result","id":"h2","code":3,"out":"x|262144"})");
    // After BeginClose a new run is not executed, but it is still answered, with code -4 and the
    // fixed closing text.
    runner->BeginClose();
    runner->Run(R"({"type":"run","id":"h3","args":"late"})");
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return delivered.size() == 3; }));
    EXPECT_EQ(delivered[2], R"({"type":"result","id":"h3","code":-4,"out":"正在关闭，命令未执行"})");
    // deliver takes the same mutex, so it is released before Stop, which may wait on runner
    // threads.
    lock.unlock();
    runner->Stop();
}

TEST(PageRunner, RepeatedQueryThroughTheRunnerComesBackAsItsTag)
{
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> delivered;
    host::PageCommandSetup setup;
    // A lambda with no captures converts to the C function pointer; 12 bytes are the 11 characters
    // of the JSON text plus its terminator.
    setup.native_command = [](const char*, std::size_t, char** reply)
    {
        *reply = static_cast<char*>(std::malloc(12));
        std::memcpy(*reply, "{\"ok\":true}", 12);
        return 0;
    };
    setup.native_free = [](char* p) { std::free(p); };
    setup.deliver = [&](std::string json)
    {
        {
            std::scoped_lock lock(mutex);
            delivered.push_back(std::move(json));
        }
        cv.notify_all();
    };
    auto runner = host::MakePageCommandRunner(std::move(setup));
    runner->Run(R"({"type":"run","id":"h1","args":"--ui poll","lane":"query","timeoutMs":0,"cached":""})");
    {
        std::unique_lock lock(mutex);
        // Waiting for the first result makes sure tag "1" exists before h2 names it.
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return delivered.size() == 1; }));
    }
    // h2 names tag 1 and the entry returns the same text again, so the expected reply is unchanged
    // with the tag alone.
    runner->Run(R"({"type":"run","id":"h2","args":"--ui poll","lane":"query","timeoutMs":0,"cached":"1"})");
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return delivered.size() == 2; }));
    EXPECT_EQ(delivered[0], R"({"type":"result","id":"h1","code":0,"out":"{\"ok\":true}","tag":"1"})");
    EXPECT_EQ(delivered[1], R"({"type":"result","id":"h2","code":0,"unchanged":true,"tag":"1"})");
    lock.unlock();
    runner->Stop();
}

} // namespace
