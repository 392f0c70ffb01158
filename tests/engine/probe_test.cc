#include "engine/probe.h"
#include "engine/reconnect_policy.h"
#include "tests/engine/net_fixture.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace engine
{
namespace
{

using namespace std::chrono_literals;
using test_support::Entity;
using test_support::RangeMode;
using test_support::Response;
using test_support::Route;

constexpr const char* kNoSize = "服务器未返回文件大小";
constexpr const char* kBadUrl = "URL 格式不正确（只支持 HTTP/HTTPS 直链）";
constexpr const char* kBadReply = "服务器响应无效";

TEST(CrackUrl, SplitsWhatIsSent)
{
    struct Case
    {
        std::string url;
        std::string host;
        std::string path;
        std::uint16_t port;
        bool secure;
    };
    const std::vector<Case> cases = {
        {"http://example.com", "example.com", "/", 80, false},
        {"HTTPS://Example.com:8443/a/b?x=1#frag", "Example.com", "/a/b?x=1#frag", 8443, true},
        {"https://example.com/", "example.com", "/", 443, true},
        {"http://user:pw@h/p", "h", "/p", 80, false},
        {"http://a@b@h:81/p", "h", "/p", 81, false},
        {"http://[::1]:8080/x", "::1", "/x", 8080, false},
        {"http://[fe80::1%25eth0]/", "fe80::1%25eth0", "/", 80, false},
        {"http://h?q=1", "h", "?q=1", 80, false},
        {"http://h/./a/../b%20c", "h", "/./a/../b%20c", 80, false},
        {"http://127.0.0.1:/x", "127.0.0.1", "/x", 80, false},
        {"http://中文.example/文件", "中文.example", "/文件", 80, false},
        {"http://h/" + std::string(4094, 'p'), "h", "/" + std::string(4094, 'p'), 80, false},
    };
    for (const auto& c : cases)
    {
        CrackedUrl cracked;
        ASSERT_TRUE(CrackUrl(c.url, cracked)) << c.url;
        EXPECT_EQ(cracked.host, c.host) << c.url;
        EXPECT_EQ(cracked.request_path, c.path) << c.url;
        EXPECT_EQ(cracked.port, c.port) << c.url;
        EXPECT_EQ(cracked.secure, c.secure) << c.url;
    }
}

TEST(CrackUrl, RefusesWhatCannotBeSentSafely)
{
    const std::vector<std::string> urls = {
        "ftp://h/",
        "noscheme",
        "http:///x",
        "http://:80/x",
        "http://user@/x",
        "http://h:0/",
        "http://h:65536/",
        "http://h:8o/",
        "http://h:80:90/",
        "http://[::1/",
        "http://[::1]x/",
        "http://[evil.com]/",
        "http://h\\evil.com/",
        "http://a b/",
        "http://h" + std::string(1, '\x01') + "/",
        "http://" + std::string(512, 'a') + "/",
        "http://h/" + std::string(4095, 'p'),
        "http://h/?" + std::string(2047, 'q'),
        std::string(64, 'x') + "://h/",
        "http://bad\xFF\xFE.example/", // not a valid international name
    };
    for (const auto& url : urls)
    {
        CrackedUrl cracked;
        EXPECT_FALSE(CrackUrl(url, cracked)) << url;
    }
}

TEST(ContentRange, TotalAndStart)
{
    struct Case
    {
        std::string text;
        std::uint64_t total;
        std::optional<std::uint64_t> start;
    };
    const std::vector<Case> cases = {
        {"bytes 0-0/1048576", 1048576, 0},
        {"bytes 100-199/1000", 1000, 100},
        {"BYTES  5-9/ 10 ", 10, 5},
        {"bytes 0-0/5000000000", 5000000000ULL, 0},
        {"bytes 0-0/*", 0, 0},
        {"bytes 0-0/", 0, 0},
        {"bytes 0-0/12abc", 12, 0},
        {"bytes 0-0/abc", 0, 0},
        {"bytes 0-0/99999999999999999999999", 0, 0},
        {"bytes */1000", 1000, std::nullopt},
        {"100-199/1000", 1000, std::nullopt},
        {"bytes 100/1000", 1000, std::nullopt},
        {"bytes=100-199/1000", 1000, std::nullopt},
        {"", 0, std::nullopt},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(ParseContentRangeTotal(c.text), c.total) << c.text;
        std::uint64_t start = 77;
        EXPECT_EQ(ParseContentRangeStart(c.text, start), c.start.has_value()) << c.text;
        if (c.start)
        {
            EXPECT_EQ(start, *c.start) << c.text;
        }
    }
}

class ProbeTest : public engine_test::NetTaskTest
{
protected:
    void SetUp() override
    {
        NetTaskTest::SetUp();
        State().transfer_tuning.reconnect_wait_unit_ms = 10;
    }
};

TEST_F(ProbeTest, SizeAndRangeSupportComeFromTheStatus)
{
    struct Case
    {
        std::string label;
        std::uint64_t length;
        Response response;
        bool ok;
        std::uint64_t size;
        bool range;
        std::string error;
        std::optional<Response> then = std::nullopt; // the answer to a second request
        std::string detail = "";                     // the cause, in plain words, when one is known
        std::size_t requests = 0;                    // requests the probe sent; 0: not checked
    };
    const std::string big(200000, 'x');
    const std::vector<Case> cases = {
        {"206", 1048576, Response(), true, 1048576, true, ""},
        // "bytes 0-0/*": ranges without a known whole, fetched as one stream of unknown length.
        {"206 star", 1048576, Response().ContentRange("bytes 0-0/*"), true, 0, false, ""},
        {"206 no range", 1048576, Response().OmitContentRange(), false, 0, false, kNoSize},
        {"200", 5000, Response().Range(RangeMode::kIgnore), true, 5000, false, ""},
        {"200 over 4 GiB", 5000000000ULL, Response().Range(RangeMode::kIgnore), true, 5000000000ULL, false, ""},
        // A stream whose length nobody knows yet (chunked, or ended by closing): size 0 until it
        // has arrived whole. A length beside a transfer coding is ignored.
        {"200 no length", 5000, Response().Range(RangeMode::kIgnore).OmitContentLength(), true, 0, false, ""},
        {"200 chunked", 5000, Response().Range(RangeMode::kIgnore).Chunked(), true, 0, false, ""},
        {"200 chunked with a stray length", 16, Response().Range(RangeMode::kIgnore).Chunked().ContentLength("123456"),
         true, 0, false, ""},
        // Answers that cannot say where their body ends, or whose header block is over the limit:
        // the same comes back when asked again, so the probe fails at once with the cause.
        {"200 bad length", 5000, Response().Range(RangeMode::kIgnore).ContentLength("5k"), false, 0, false, kBadReply,
         std::nullopt, "服务器的响应格式错误：", 1},
        {"200 two lengths", 5000,
         Response().Range(RangeMode::kIgnore).ContentLength("1000").AddHeader("Content-Length", "5000"), false, 0,
         false, kBadReply, std::nullopt, "服务器的响应格式错误：conflicting Content-Length: 1000, 5000", 1},
        {"206 header over the limit", 5000, Response().AddHeader("X-Big", big), false, 0, false, kBadReply,
         std::nullopt, "服务器的响应头超过上限", 1},
        // A refusal of the one-byte range itself is asked again without Range; only a 200 counts then.
        {"400, then 200", 5000, Response().Status(400), true, 5000, false, "", Response().Range(RangeMode::kIgnore)},
        {"400 to an empty file, then 200", 0, Response().Status(400), true, 0, false, "",
         Response().Range(RangeMode::kIgnore)},
        {"416 without a total, then 200", 70, Response().Status(416).OmitContentRange(), true, 70, false, "",
         Response().Range(RangeMode::kIgnore)},
        {"400 twice", 10, Response().Status(400), false, 0, false, "服务器返回 HTTP 400"},
        // An empty file is a size like any other: 416 to the one-byte range with a total of 0, or a
        // 200 saying Content-Length 0.
        {"empty, 416", 0, Response(), true, 0, false, ""},
        {"empty, 200", 0, Response().Range(RangeMode::kIgnore), true, 0, false, ""},
        {"416 with a size", 10, Response().Status(416).ContentRange("bytes */10"), false, 0, false,
         "服务器返回 HTTP 416"},
        {"404", 10, Response().Status(404), false, 0, false, "服务器返回 HTTP 404"},
        // A busy server is asked again, five more times at most.
        {"503 every time", 10, Response().Status(503), false, 0, false, "服务器返回 HTTP 503", std::nullopt, "", 6},
        {"503, then 206", 10, Response().Status(503), true, 10, true, "", Response(), "", 2},
        {"408, then 206", 10, Response().Status(408), true, 10, true, "", Response(), "", 2},
        {"429 with Retry-After 0, then 206", 10, Response().Status(429).AddHeader("Retry-After", "0"), true, 10, true,
         "", Response(), "", 2},
        {"504, then 200", 10, Response().Status(504), true, 10, false, "", Response().Range(RangeMode::kIgnore), "", 2},
        {"501 is not retried", 10, Response().Status(501), false, 0, false, "服务器返回 HTTP 501", std::nullopt, "", 1},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        const std::string target = "/c" + std::to_string(n++) + ".bin";
        Route route = Route().WithEntity(Entity().Length(c.length)).Then(c.response);
        if (c.then)
            route.Then(*c.then);
        server_.SetRoute(target, route);
        const std::int32_t id = Add(server_.Url(target));
        EXPECT_EQ(ProbeTask(id), c.ok) << c.label;
        if (c.requests != 0)
        {
            EXPECT_EQ(server_.RequestCount(target), c.requests) << c.label;
        }
        Locked(id,
               [&](DownloadTask& t)
               {
                   EXPECT_EQ(t.error, c.error) << c.label;
                   EXPECT_EQ(t.error_detail.str().substr(0, c.detail.size()), c.detail) << c.label;
                   EXPECT_EQ(t.status_text, "") << c.label;
                   EXPECT_EQ(t.size, c.size) << c.label;
                   EXPECT_EQ(t.range, c.range) << c.label;
                   // A failed probe chooses no path; a good one a free path named after the URL.
                   EXPECT_EQ(t.path, c.ok ? sandbox_.Join(target.substr(1)) : "") << c.label;
               });
        if (c.ok)
        {
            EXPECT_TRUE(test_support::Sandbox::Exists(sandbox_.Join(target.substr(1)) + ".bnw")) << c.label;
        }
    }
}

TEST_F(ProbeTest, SendsOnlyTheProbeHeadersAndNeverTheCredentials)
{
    server_.SetRoute("/p?q=1", Route().WithEntity(Entity().Length(100)));
    const std::string url = "http://user:secret@127.0.0.1:" + std::to_string(server_.Port()) + "/p?q=1#part";
    const std::int32_t id = Add(url);
    ASSERT_TRUE(ProbeTask(id)) << Error(id);
    const auto requests = server_.Requests("/p?q=1");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Range"), "bytes=0-0");
    EXPECT_EQ(requests[0].Header("Accept"), "*/*");
    EXPECT_EQ(requests[0].Header("User-Agent"), "Brennoway/1.0");
    EXPECT_FALSE(requests[0].HasHeader("Authorization"));
    EXPECT_FALSE(requests[0].HasHeader("If-Range"));
    Locked(id, [](DownloadTask& t) { EXPECT_EQ(t.name, "p"); });
}

TEST_F(ProbeTest, ARedirectChainEndingIn206TakesTheFinalAnswer)
{
    server_.SetRoute("/r1", Route().Then(Response()
                                             .Status(302)
                                             .Location("/r2")
                                             .AddHeader("ETag", "\"r1\"")
                                             .AddHeader("Content-Disposition", "attachment; filename=r1.txt")));
    server_.SetRoute("/r2", Route().Then(Response().Status(307).Location(server_.Url("/final"))));
    server_.SetRoute("/final", Route().WithEntity(Entity().Length(4242).Etag("\"final\"")));
    const std::int32_t id = Add(server_.Url("/r1"));
    ASSERT_TRUE(ProbeTask(id)) << Error(id);
    Locked(id,
           [this](DownloadTask& t)
           {
               EXPECT_EQ(t.size, 4242u);
               EXPECT_TRUE(t.range);
               EXPECT_EQ(t.etag, "\"final\"");
               EXPECT_EQ(t.name, "final"); // named after where the link led
               EXPECT_EQ(t.url, server_.Url("/r1"));
           });
    EXPECT_EQ(server_.Requests("/final")[0].Header("Range"), "bytes=0-0");
}

// A link that redirects is named after the final URL, unless the final answer names the file.
TEST_F(ProbeTest, ARedirectedLinkIsNamedAfterWhereItLed)
{
    struct Case
    {
        std::string location;
        std::vector<std::pair<std::string, std::string>> headers; // of the final answer
        std::string name;
    };
    const std::vector<Case> cases = {
        {"/files/setup.bin", {}, "setup.bin"},
        {"/files/tool%20v2.tar.gz?token=abc", {}, "tool v2.tar.gz"},
        {"/files/setup.bin", {{"Content-Disposition", "attachment; filename=\"real.iso\""}}, "real.iso"},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        const std::string link = "/download?id=" + std::to_string(n++);
        server_.SetRoute(link, Route().Then(Response().Status(302).Location(c.location)));
        Response final_answer;
        for (const auto& [key, value] : c.headers)
            final_answer.AddHeader(key, value);
        server_.SetRoute(c.location, Route().WithEntity(Entity().Length(100)).Then(final_answer));
        const std::int32_t id = Add(server_.Url(link));
        ASSERT_TRUE(ProbeTask(id)) << Error(id);
        Locked(id, [&](DownloadTask& t) { EXPECT_EQ(t.name, c.name) << c.location; });
    }
}

TEST_F(ProbeTest, NamesComeFromContentDispositionAndPathsStayUnique)
{
    struct Case
    {
        std::string disposition;
        std::string target;
        std::string name;
        std::string file;
    };
    const std::vector<Case> cases = {
        {"attachment; filename*=UTF-8''%E4%B8%AD%E6%96%87.txt", "/a", "中文.txt", "中文.txt"},
        {"attachment; filename=\"../../evil.sh\"", "/b", "evil.sh", "evil.sh"},
        {"", "/files/report%20final.pdf?id=7", "report final.pdf", "report final.pdf"},
        // The same name again: the display name stays, the path gets a number.
        {"attachment; filename=\"evil.sh\"", "/c", "evil.sh", "evil (1).sh"},
        {"inline; filename=\"a:b?.txt\"", "/d", "a_b_.txt", "a_b_.txt"},
    };
    for (const auto& c : cases)
    {
        Response response;
        if (!c.disposition.empty())
            response.AddHeader("Content-Disposition", c.disposition);
        server_.SetRoute(c.target, Route().WithEntity(Entity().Length(10)).Then(response));
        const std::int32_t id = Add(server_.Url(c.target));
        ASSERT_TRUE(ProbeTask(id)) << Error(id);
        Locked(id,
               [&](DownloadTask& t)
               {
                   EXPECT_EQ(t.name, c.name);
                   EXPECT_EQ(t.path, sandbox_.Join(c.file));
               });
    }
}

TEST_F(ProbeTest, ConnectionAndUrlFailures)
{
    // A port that nobody listens on: bind one, then close it.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(s);

    struct Case
    {
        std::string url;
        std::string error;
        std::string detail_begins; // the cause, in plain words
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x", "连接服务器失败",
         "服务器拒绝连接或无法到达："},
        {"http:///x", kBadUrl, ""},
        {"http://127.0.0.1:99999/x", kBadUrl, ""},
    };
    for (const auto& c : cases)
    {
        const std::int32_t id = Add(c.url);
        EXPECT_FALSE(ProbeTask(id)) << c.url;
        EXPECT_EQ(Error(id), c.error) << c.url;
        const std::string detail = Locked(id, [](DownloadTask& t) { return t.error_detail.str(); });
        EXPECT_EQ(detail.substr(0, c.detail_begins.size()), c.detail_begins) << c.url;
        EXPECT_EQ(detail.empty(), c.detail_begins.empty()) << c.url;
    }
}

TEST_F(ProbeTest, ResetRulesOnALaterProbe)
{
    struct Side
    {
        std::string etag;
        std::string last_modified;
        std::uint64_t size;
    };
    struct Case
    {
        std::string label;
        Side old_side;
        std::int32_t old_segments;
        Side new_side;
        bool reset;
    };
    const std::string mon = "Mon, 01 Jan 2024 00:00:00 GMT";
    const std::string tue = "Tue, 02 Jan 2024 00:00:00 GMT";
    const std::vector<Case> cases = {
        {"unchanged", {"\"v1\"", mon, 8000000}, 4, {"\"v1\"", mon, 8000000}, false},
        {"size changed", {"\"v1\"", mon, 8000000}, 4, {"\"v1\"", mon, 8000001}, true},
        {"no plan", {"\"v1\"", mon, 8000000}, 0, {"\"v1\"", mon, 8000000}, true},
        {"ETag changed", {"\"v1\"", mon, 8000000}, 4, {"\"v2\"", mon, 8000000}, true},
        {"ETag gone", {"\"v1\"", mon, 8000000}, 4, {"", tue, 8000000}, false},
        {"ETag new", {"", mon, 8000000}, 4, {"\"v2\"", tue, 8000000}, false},
        {"same ETag, other date", {"\"v1\"", mon, 8000000}, 4, {"\"v1\"", tue, 8000000}, false},
        {"no ETag, date changed", {"", mon, 8000000}, 4, {"", tue, 8000000}, true},
        {"no ETag, same date", {"", mon, 8000000}, 4, {"", mon, 8000000}, false},
        {"no ETag, date new", {"", "", 8000000}, 4, {"", tue, 8000000}, false},
        {"no ETag, date gone", {"", mon, 8000000}, 4, {"", "", 8000000}, false},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        const std::string target = "/r" + std::to_string(n++);
        server_.SetRoute(
            target, Route().WithEntity(
                        Entity().Length(c.new_side.size).Etag(c.new_side.etag).LastModified(c.new_side.last_modified)));
        const std::int32_t id = Add(server_.Url(target));
        const std::string path = sandbox_.WriteFile("kept" + std::to_string(n), "partial");
        Locked(id,
               [&](DownloadTask& t)
               {
                   State().table.SetPathLocked(t, path);
                   t.etag = c.old_side.etag;
                   t.last_modified = c.old_side.last_modified;
                   t.size = c.old_side.size;
                   t.range = true;
                   t.segment_count = c.old_segments;
                   if (c.old_segments > 0)
                   {
                       t.segment.Writable()[0] = {0, 1999999, 1000};
                       t.segment.Writable()[1] = {2000000, 3999999, 2000};
                       t.segment.Writable()[2] = {4000000, 5999999, 0};
                       t.segment.Writable()[3] = {6000000, 7999999, 3000};
                   }
                   t.done = 6000;
               });
        ASSERT_TRUE(ProbeTask(id)) << c.label << ": " << Error(id);
        Locked(id,
               [&](DownloadTask& t)
               {
                   EXPECT_EQ(t.path, path) << c.label;
                   EXPECT_EQ(t.etag, c.new_side.etag) << c.label;
                   EXPECT_EQ(t.last_modified, c.new_side.last_modified) << c.label;
                   EXPECT_EQ(t.size, c.new_side.size) << c.label;
                   if (c.reset)
                   {
                       EXPECT_EQ(t.done, 0u) << c.label;
                       EXPECT_EQ(t.segment_count, 0) << c.label;
                       EXPECT_EQ(t.segment[1].done, 0u) << c.label;
                   }
                   else
                   {
                       EXPECT_EQ(t.done, 6000u) << c.label;
                       EXPECT_EQ(t.segment_count, 4) << c.label;
                       EXPECT_EQ(t.segment[1].done, 2000u) << c.label;
                   }
               });
    }
}

TEST_F(ProbeTest, AFailedProbeLeavesTheTaskAsItWas)
{
    server_.SetRoute("/gone", Route().Then(Response().Status(404)));
    const std::int32_t id = Add(server_.Url("/gone"));
    const std::string path = sandbox_.WriteFile("gone", "partial");
    Locked(id,
           [&](DownloadTask& t)
           {
               State().table.SetPathLocked(t, path);
               t.size = 100;
               t.range = true;
               t.segment_count = 1;
               t.segment.Writable()[0] = {0, 99, 7};
               t.done = 7;
           });
    EXPECT_FALSE(ProbeTask(id));
    Locked(id,
           [&](DownloadTask& t)
           {
               EXPECT_EQ(t.error, "服务器返回 HTTP 404");
               EXPECT_EQ(t.size, 100u);
               EXPECT_EQ(t.done, 7u);
               EXPECT_EQ(t.segment_count, 1);
           });
}

TEST_F(ProbeTest, AStopLeavesAProbeOfASilentServerWithoutAMessage)
{
    server_.SetRoute("/silent", Route().WithEntity(Entity().Length(100)).Then(Response().StallBeforeHeaders()));
    const std::int32_t id = Add(server_.Url("/silent"));
    auto probe = std::async(std::launch::async, [&] { return ProbeTask(id); });
    ASSERT_TRUE(test_support::WaitFor([&] { return server_.RequestCount("/silent") == 1; }, 30s));
    Task(id).stop_event.Set();
    // Well before the 30 s low-speed time that would end the silent probe otherwise.
    ASSERT_EQ(probe.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(probe.get());
    EXPECT_EQ(Error(id), "");
}

// The probe waits as long as the server's Retry-After says, as seconds or as an HTTP date, and
// shows the wait in the task's status text meanwhile.
TEST_F(ProbeTest, RetryAfterIsWaitedForAndShown)
{
    // An HTTP date three seconds ahead, made just before it is served; whole seconds, so at least
    // two are left when it arrives.
    const auto date_ahead = []
    {
        char date[64];
        const std::time_t later = std::time(nullptr) + 3;
        std::tm tm{};
        ::gmtime_r(&later, &tm);
        std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        return std::string(date);
    };
    struct Case
    {
        bool as_date;
        std::chrono::milliseconds at_least; // lower bound only: the machine may be slow
    };
    const std::vector<Case> cases = {{false, 1900ms}, {true, 1900ms}};
    int n = 0;
    for (const Case& c : cases)
    {
        const std::string target = "/busy" + std::to_string(n++);
        const std::string retry_after = c.as_date ? date_ahead() : "2";
        server_.SetRoute(target, Route()
                                     .WithEntity(Entity().Length(100))
                                     .Then(Response().Status(503).AddHeader("Retry-After", retry_after))
                                     .Then(Response()));
        const std::int32_t id = Add(server_.Url(target));
        const auto started = std::chrono::steady_clock::now();
        auto probe = std::async(std::launch::async, [&] { return ProbeTask(id); });
        const auto status = [&] { return Locked(id, [](DownloadTask& t) { return t.status_text.str(); }); };
        EXPECT_TRUE(test_support::WaitFor([&] { return status() == BusyRetryText(1); }, 10s))
            << retry_after << ": " << status();
        ASSERT_EQ(probe.wait_for(10s), std::future_status::ready) << retry_after;
        EXPECT_TRUE(probe.get()) << Error(id);
        EXPECT_GE(std::chrono::steady_clock::now() - started, c.at_least) << retry_after;
        EXPECT_EQ(server_.RequestCount(target), 2u) << retry_after;
        EXPECT_EQ(status(), "") << retry_after;
    }
    EXPECT_EQ(BusyRetryText(5), "服务器繁忙，5 秒后重试");
}

// A pause ends the wait for a busy server at once, and the task ends paused, not failed.
TEST_F(ProbeTest, APauseEndsTheWaitForABusyServer)
{
    server_.SetRoute(
        "/long", Route().WithEntity(Entity().Length(100)).Then(Response().Status(503).AddHeader("Retry-After", "120")));
    const std::int32_t id = Add(server_.Url("/long"));
    auto probe = std::async(std::launch::async, [&] { return ProbeTask(id); });
    ASSERT_TRUE(
        test_support::WaitFor([&] { return Locked(id, [](DownloadTask& t) { return !t.status_text.empty(); }); }, 10s));
    EXPECT_EQ(Locked(id, [](DownloadTask& t) { return t.status_text.str(); }), BusyRetryText(120));
    Task(id).pause_event.Set();
    ASSERT_EQ(probe.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(probe.get());
    EXPECT_EQ(Error(id), "");
    EXPECT_EQ(server_.RequestCount("/long"), 1u);
}

} // namespace
} // namespace engine
