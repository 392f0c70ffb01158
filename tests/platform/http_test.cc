#include "platform/http.h"
#include "tests/fault_server/fault_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{

using platform::DescribeFailure;
using platform::HttpCause;
using platform::HttpEnd;
using platform::HttpRequest;
using platform::HttpResult;
using platform::HttpSession;
using platform::HttpSinkAction;
using test_support::Entity;
using test_support::FaultServer;
using test_support::Response;
using test_support::Route;

// Keeps every body byte and the largest chunk seen; can stop after a number of bytes.
class CollectingSink final : public platform::HttpBodySink
{
public:
    explicit CollectingSink(std::size_t stop_after = SIZE_MAX) : stop_after_(stop_after) {}

    HttpSinkAction OnBodyChunk(int status, std::span<const char> bytes) noexcept override
    {
        statuses.push_back(status);
        body.append(bytes.data(), bytes.size());
        largest_chunk = std::max(largest_chunk, bytes.size());
        return body.size() >= stop_after_ ? HttpSinkAction::kStop : HttpSinkAction::kContinue;
    }

    std::string body;
    std::vector<int> statuses;
    std::size_t largest_chunk = 0;

private:
    std::size_t stop_after_;
};

HttpRequest RequestTo(const FaultServer& server, std::string path, std::vector<std::string> headers = {})
{
    HttpRequest request;
    request.host = server.Host();
    request.port = server.Port();
    request.request_path = std::move(path);
    request.headers = std::move(headers);
    return request;
}

// Sets an environment variable for one scope.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (old_.empty())
            ::unsetenv(name_);
        else
            ::setenv(name_, old_.c_str(), 1);
    }

private:
    const char* name_;
    std::string old_;
};

class HttpTest : public ::testing::Test
{
protected:
    HttpResult Perform(const HttpRequest& request, platform::HttpBodySink& sink)
    {
        session_ = HttpSession::Open();
        EXPECT_NE(session_, nullptr);
        return session_->Perform(request, sink);
    }

    FaultServer server_;
    std::unique_ptr<HttpSession> session_;
};

TEST(BuildRequestUrlTest, RebuildsFromCrackedParts)
{
    struct Case
    {
        bool secure;
        std::string host;
        std::uint16_t port;
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {false, "example.test", 0, "/a", "http://example.test:80/a"},
        {true, "example.test", 0, "/a", "https://example.test:443/a"},
        {false, "127.0.0.1", 8080, "", "http://127.0.0.1:8080/"},
        {false, "h", 1, "?q=1", "http://h:1/?q=1"},
        {false, "::1", 81, "/x", "http://[::1]:81/x"},
        {false, "[::1]", 81, "/x", "http://[::1]:81/x"},
        {false, "fe80::1%eth0", 81, "/", "http://[fe80::1%25eth0]:81/"},
        {false, "h", 80, "/a b/../c?x=y z#frag", "http://h:80/a%20b/../c?x=y%20z"},
        {false, "h", 80, "/\xE6\x96\x87\x7F\t", "http://h:80/%E6%96%87%7F%09"},
        {false, "h", 80, "/%41%2F~!$&'()*+,;=:@", "http://h:80/%41%2F~!$&'()*+,;=:@"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::BuildRequestUrl(c.secure, c.host, c.port, c.path), c.expected) << c.path;
}

TEST_F(HttpTest, SendsFixedHeadersAndExactlyTheCallersLines)
{
    server_.SetRoute("/f", Route().WithEntity(Entity().Length(100).Etag("\"v1\"")));
    struct Case
    {
        std::vector<std::string> lines;
        std::string range;
        std::string if_range;
        int status;
    };
    const Case cases[] = {
        {{"Range: bytes=0-0", "Accept: */*"}, "bytes=0-0", "", 206},
        {{"Range: bytes=10-99", "If-Range: \"v1\"", "Accept: */*"}, "bytes=10-99", "\"v1\"", 206},
        {{"Range: bytes=10-99", "If-Range: \"old\"", "Accept: */*"}, "bytes=10-99", "\"old\"", 200},
    };
    for (const Case& c : cases)
    {
        server_.ClearRequests();
        CollectingSink sink;
        const HttpResult result = Perform(RequestTo(server_, "/f", c.lines), sink);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.end, HttpEnd::kComplete) << result.detail;
        const auto requests = server_.Requests("/f");
        ASSERT_EQ(requests.size(), 1u);
        const auto& r = requests[0];
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.version, "HTTP/1.1");
        EXPECT_EQ(r.Header("User-Agent"), "Brennoway/1.0");
        EXPECT_EQ(r.Header("Range"), c.range);
        EXPECT_EQ(r.Header("If-Range"), c.if_range);
        EXPECT_EQ(r.HasHeader("If-Range"), !c.if_range.empty());
        EXPECT_EQ(r.Header("Accept"), "*/*");
        EXPECT_FALSE(r.HasHeader("Accept-Encoding"));
        EXPECT_FALSE(r.HasHeader("Authorization"));
        // The caller's lines go out in the caller's order.
        std::vector<std::string> sent;
        for (const auto& [name, value] : r.headers)
            if (name == "Range" || name == "If-Range" || name == "Accept")
            {
                sent.push_back(name + ": ");
                sent.back() += value;
            }
        EXPECT_EQ(sent, c.lines);
    }
}

// A user's own headers come after the engine's lines, never doubling one of them; Referer and
// User-Agent replace nothing else; a line break in any of them refuses the request unsent.
TEST_F(HttpTest, UsersHeadersJoinTheEnginesAndCannotSplitTheRequest)
{
    server_.SetRoute("/u", Route().WithEntity(Entity().Length(100)));
    HttpRequest request = RequestTo(server_, "/u", {"Range: bytes=0-9", "Accept: */*"});
    request.extra_headers = {"X-Trace: 42", "accept: text/html", "Accept-Language: zh-CN"};
    request.user_agent = "Mozilla/5.0 (X11; Linux x86_64)";
    request.referer = "http://127.0.0.1/page";
    request.cookies = {"127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tabc", "#HttpOnly_127.0.0.1\tFALSE\t/u\tFALSE\t0\th\t1"};
    CollectingSink sink;
    ASSERT_EQ(Perform(request, sink).status, 206);
    // Sorted: the order of the engine's lines is their own test's; the longer cookie path comes first.
    const auto requests = server_.Requests("/u");
    ASSERT_EQ(requests.size(), 1u);
    std::vector<std::string> sent;
    for (const auto& [name, value] : requests[0].headers)
        if (name != "Host")
            sent.push_back(name + ": " += value);
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"Accept-Language: zh-CN", "Accept: */*", "Cookie: h=1; sid=abc",
                                              "Range: bytes=0-9", "Referer: http://127.0.0.1/page",
                                              "User-Agent: Mozilla/5.0 (X11; Linux x86_64)", "X-Trace: 42"}));

    HttpRequest split_line = RequestTo(server_, "/u");
    split_line.extra_headers = {"X-A: 1\r\nX-Evil: 1"};
    HttpRequest split_agent = RequestTo(server_, "/u");
    split_agent.user_agent = "UA\r\nX-Evil: 1";
    HttpRequest split_referer = RequestTo(server_, "/u");
    split_referer.referer = std::string("http://h/\0x", 11);
    for (const HttpRequest* refused : {&split_line, &split_agent, &split_referer})
    {
        server_.ClearRequests();
        EXPECT_EQ(Perform(*refused, sink).end, HttpEnd::kInvalidRequest);
        EXPECT_EQ(server_.RequestCount("/u"), 0u);
    }
}

TEST_F(HttpTest, PathIsSentAsIsWithOnlyControlSpaceAndNonAsciiEscaped)
{
    server_.SetRoute("/a%20b/../%E6%96%87?q=x%20y&r=/./", Route().WithEntity(Entity().Length(10)));
    CollectingSink sink;
    const HttpResult result = Perform(RequestTo(server_, "/a b/../\xE6\x96\x87?q=x y&r=/./#frag"), sink);
    EXPECT_EQ(result.status, 200);
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/a%20b/../%E6%96%87?q=x%20y&r=/./");
}

TEST_F(HttpTest, BodyArrivesWholeInChunksOfAtMost16KiB)
{
    const std::uint64_t length = 3 * 1024 * 1024 + 7;
    server_.SetRoute("/big", Route().WithEntity(Entity().Length(length).Seed(7)));
    CollectingSink sink;
    const HttpResult result =
        Perform(RequestTo(server_, "/big", {"Range: bytes=1000-" + std::to_string(length - 1)}), sink);
    EXPECT_EQ(result.status, 206);
    EXPECT_EQ(result.end, HttpEnd::kComplete);
    EXPECT_EQ(sink.body, test_support::PatternBytes(7, 1000, length - 1000));
    EXPECT_LE(sink.largest_chunk, 16384u);
    EXPECT_EQ(session_->ContentLength(), static_cast<std::int64_t>(length - 1000));
    EXPECT_EQ(session_->Header("Content-Range"), "bytes 1000-3145734/3145735");
    for (const int status : sink.statuses)
        ASSERT_EQ(status, 206);
}

TEST_F(HttpTest, HeadersComeFromTheFinalResponseOfARedirectChain)
{
    const std::string disposition = "attachment; filename=\"r1.bin\"";
    server_.SetRoute("/r1",
                     Route()
                         .WithEntity(Entity().Etag("\"r1\"").LastModified("Mon, 01 Jan 2024 00:00:00 GMT"))
                         .Then(Response().Status(302).Location("/r2").AddHeader("Content-Disposition", disposition)));
    server_.SetRoute("/r2", Route().Then(Response().Status(307).Location(server_.Url("/r3"))));
    server_.SetRoute("/r3", Route().WithEntity(Entity().Length(1048576).Etag("\"final\"")));
    CollectingSink sink;
    const HttpResult result = Perform(RequestTo(server_, "/r1", {"Range: bytes=0-0", "Accept: */*"}), sink);
    EXPECT_EQ(result.status, 206);
    EXPECT_TRUE(result.Exchanged());
    EXPECT_EQ(result.final_url, server_.Url("/r3"));
    EXPECT_EQ(session_->Header("ETag"), "\"final\"");
    EXPECT_EQ(session_->Header("etag"), "\"final\"");
    EXPECT_EQ(session_->Header("Content-Disposition"), "");
    EXPECT_EQ(session_->Header("Last-Modified"), "");
    EXPECT_EQ(session_->Header("Content-Range"), "bytes 0-0/1048576");
    // Every hop carried the caller's Range.
    for (const char* hop : {"/r1", "/r2", "/r3"})
    {
        const auto requests = server_.Requests(hop);
        ASSERT_EQ(requests.size(), 1u) << hop;
        EXPECT_EQ(requests[0].Header("Range"), "bytes=0-0") << hop;
    }
}

TEST_F(HttpTest, ContentLengthIsRead64Bit)
{
    struct Case
    {
        std::optional<std::string> header;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"5000000000", 5000000000LL},
        {"", -1}, // left out
        {"0", 0},
        {"18446744073709551616", -1},
    };
    for (const Case& c : cases)
    {
        // A short answer that only claims the length, as a server cut off early would send it.
        Response response = Response().DropAfter(16);
        response.content_length = c.header;
        server_.SetRoute("/len", Route().WithEntity(Entity().Length(64)).Then(response));
        platform::StopAtFirstChunkSink sink;
        const HttpResult result = Perform(RequestTo(server_, "/len"), sink);
        const std::string label = c.header.value_or("(none)");
        EXPECT_EQ(result.status, 200) << label << " " << result.detail;
        EXPECT_TRUE(result.Exchanged()) << label;
        EXPECT_EQ(session_->ContentLength(), c.expected) << label;
    }
}

TEST_F(HttpTest, ProbeSinkCutsOffAServerSendingAWholeFile)
{
    server_.SetRoute(
        "/whole",
        Route().WithEntity(Entity().Length(1ULL << 32)).Then(Response().Range(test_support::RangeMode::kIgnore)));
    platform::StopAtFirstChunkSink sink;
    const HttpResult result = Perform(RequestTo(server_, "/whole", {"Range: bytes=0-0", "Accept: */*"}), sink);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.end, HttpEnd::kStoppedBySink);
    EXPECT_TRUE(result.Exchanged());
    EXPECT_EQ(session_->ContentLength(), std::int64_t{1} << 32);
}

TEST_F(HttpTest, SinkSeesTheStatusBeforeTakingAnyByte)
{
    server_.SetRoute("/changed", Route().WithEntity(Entity().Length(5000).Etag("\"new\"")));
    CollectingSink sink(/*stop_after=*/1);
    const HttpResult result =
        Perform(RequestTo(server_, "/changed", {"Range: bytes=100-199", "If-Range: \"old\"", "Accept: */*"}), sink);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.end, HttpEnd::kStoppedBySink);
    ASSERT_FALSE(sink.statuses.empty());
    EXPECT_EQ(sink.statuses.front(), 200);
}

// The segment sink checks the answer's Content-Range before it takes a byte.
class HeaderReadingSink final : public platform::HttpBodySink
{
public:
    explicit HeaderReadingSink(const HttpSession& session) : session_(session) {}
    HttpSinkAction OnBodyChunk(int /*status*/, std::span<const char> /*bytes*/) noexcept override
    {
        content_range = session_.Header("Content-Range");
        content_length = session_.ContentLength();
        return HttpSinkAction::kStop;
    }
    std::string content_range;
    std::int64_t content_length = -2;

private:
    const HttpSession& session_;
};

TEST_F(HttpTest, FinalHeadersAreReadableInsideTheSink)
{
    server_.SetRoute("/r1", Route().WithEntity(Entity().Etag("\"r1\"")).Then(Response().Status(302).Location("/r2")));
    server_.SetRoute("/r2", Route().WithEntity(Entity().Length(1000)));
    auto session = HttpSession::Open();
    ASSERT_NE(session, nullptr);
    HeaderReadingSink sink(*session);
    const HttpResult result = session->Perform(RequestTo(server_, "/r1", {"Range: bytes=200-299"}), sink);
    EXPECT_EQ(result.end, HttpEnd::kStoppedBySink);
    EXPECT_EQ(sink.content_range, "bytes 200-299/1000");
    EXPECT_EQ(sink.content_length, 100);
}

TEST_F(HttpTest, AbortHookLeavesAStalledExchangeWithinAboutASecond)
{
    struct Case
    {
        const char* name;
        Response response;
        bool exchanged;
    };
    const Case cases[] = {
        {"stalled body", Response().StallAfter(1000), true},
        {"stalled before headers", Response().StallBeforeHeaders(), false},
    };
    for (const Case& c : cases)
    {
        server_.SetRoute("/stall", Route().WithEntity(Entity().Length(100000)).Then(c.response));
        std::atomic<bool> stop{false};
        HttpRequest request = RequestTo(server_, "/stall", {"Range: bytes=0-99999"});
        request.should_abort = [&stop] { return stop.load(); };
        CollectingSink sink;
        std::thread stopper(
            [&]
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                stop = true;
            });
        const auto start = std::chrono::steady_clock::now();
        const HttpResult result = Perform(request, sink);
        const auto took = std::chrono::steady_clock::now() - start;
        stopper.join();
        // Without the hook the stall would last the 30 s low-speed time and end as a failure.
        EXPECT_LT(took, std::chrono::seconds(20)) << c.name;
        EXPECT_EQ(result.end, HttpEnd::kAborted) << c.name << " " << result.detail;
        EXPECT_EQ(result.Exchanged(), c.exchanged) << c.name;
        if (c.exchanged)
        {
            EXPECT_EQ(result.status, 206);
            EXPECT_EQ(sink.body.size(), 1000u);
        }
    }
}

TEST_F(HttpTest, SilentServerTimesOutAfterTheLowSpeedTime)
{
    server_.SetRoute("/silent", Route().Then(Response().StallBeforeHeaders()));
    HttpRequest request = RequestTo(server_, "/silent");
    request.low_speed_time = std::chrono::seconds(1);
    CollectingSink sink;
    const auto start = std::chrono::steady_clock::now();
    const HttpResult result = Perform(request, sink);
    // Well before the default of 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(result.end, HttpEnd::kFailed);
    EXPECT_FALSE(result.Exchanged());
    EXPECT_FALSE(result.detail.empty());
}

std::uint16_t DeadPort()
{
    std::uint16_t port = 0;
    {
        FaultServer gone;
        port = gone.Port();
    }
    return port;
}

TEST_F(HttpTest, OutcomesOfBrokenExchanges)
{
    const std::uint16_t dead_port = DeadPort();
    server_.SetRoute("/to-dead", Route().Then(Response().Status(302).Location(
                                     "http://127.0.0.1:" + std::to_string(dead_port) + "/x")));
    server_.SetRoute("/loop", Route().Then(Response().Status(302).Location("/loop")));
    server_.SetRoute("/cut", Route().WithEntity(Entity().Length(100000)).Then(Response().DropAfter(100)));
    server_.SetRoute("/missing-status", Route().Then(Response().Status(404)));
    struct Case
    {
        const char* name;
        HttpRequest request;
        int status;
        HttpEnd end;
        HttpCause cause;
    };
    HttpRequest refused = RequestTo(server_, "/x");
    refused.port = dead_port;
    HttpRequest injected = RequestTo(server_, "/cut", {"If-Range: \"a\"\r\nX-Evil: 1"});
    HttpRequest no_host = RequestTo(server_, "/cut");
    no_host.host.clear();
    const Case cases[] = {
        {"refused", refused, 0, HttpEnd::kFailed, HttpCause::kConnect},
        {"redirect to a dead port", RequestTo(server_, "/to-dead"), 0, HttpEnd::kFailed, HttpCause::kConnect},
        {"redirect loop", RequestTo(server_, "/loop"), 0, HttpEnd::kFailed, HttpCause::kTooManyRedirects},
        {"body cut short", RequestTo(server_, "/cut"), 200, HttpEnd::kFailed, HttpCause::kConnectionLost},
        {"404 is an exchange", RequestTo(server_, "/missing-status"), 404, HttpEnd::kComplete, HttpCause::kNone},
        {"unknown path", RequestTo(server_, "/nowhere"), 404, HttpEnd::kComplete, HttpCause::kNone},
        {"header injection", injected, 0, HttpEnd::kInvalidRequest, HttpCause::kNone},
        {"empty host", no_host, 0, HttpEnd::kInvalidRequest, HttpCause::kNone},
    };
    for (const Case& c : cases)
    {
        server_.ClearRequests();
        CollectingSink sink;
        const HttpResult result = Perform(c.request, sink);
        EXPECT_EQ(result.status, c.status) << c.name << " " << result.detail;
        EXPECT_EQ(result.end, c.end) << c.name << " " << result.detail;
        EXPECT_EQ(result.Exchanged(), c.status != 0) << c.name;
        EXPECT_EQ(result.cause, c.cause) << c.name;
        EXPECT_EQ(result.final_url, "") << c.name; // no redirect reached a final answer
        // The cause in words leads, libcurl's own text follows for the specifics.
        EXPECT_EQ(DescribeFailure(result).empty(), c.cause == HttpCause::kNone) << c.name;
        if (c.end == HttpEnd::kInvalidRequest)
        {
            EXPECT_TRUE(server_.Requests().empty()) << c.name;
        }
    }
}

TEST_F(HttpTest, CredentialsInARedirectAreNeverSent)
{
    const std::string target = "http://user:secret@127.0.0.1:" + std::to_string(server_.Port()) + "/end";
    server_.SetRoute("/start", Route().Then(Response().Status(302).Location(target)));
    server_.SetRoute("/end", Route().WithEntity(Entity().Length(10)));
    CollectingSink sink;
    const HttpResult result = Perform(RequestTo(server_, "/start"), sink);
    EXPECT_EQ(result.status, 200) << result.detail;
    for (const auto& request : server_.Requests())
        EXPECT_FALSE(request.HasHeader("Authorization")) << request.target;
}

TEST(HttpIpv6Test, BracketsAnIpv6Host)
{
    FaultServer server(test_support::ListenAddress::kIpv6Loopback);
    server.SetRoute("/six", Route().WithEntity(Entity().Length(6)));
    auto session = HttpSession::Open();
    ASSERT_NE(session, nullptr);
    CollectingSink sink;
    const HttpResult result = session->Perform(RequestTo(server, "/six"), sink);
    EXPECT_EQ(result.status, 200) << result.detail;
    EXPECT_EQ(sink.body, test_support::PatternBytes(1, 0, 6));
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].Header("Host"), "[::1]:" + std::to_string(server.Port()));
}

class HttpNginxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(nginx_.Ok()) << nginx_.Error();
        content_ = test_support::PatternBytes(3, 0, 300000);
        nginx_.WriteFile("dir/file.bin", content_);
    }

    HttpRequest Request(bool secure, std::string host, std::vector<std::string> headers = {}) const
    {
        HttpRequest request;
        request.secure = secure;
        request.host = std::move(host);
        request.port = secure ? nginx_.HttpsPort() : nginx_.HttpPort();
        request.request_path = "/dir/file.bin";
        request.headers = std::move(headers);
        return request;
    }

    test_support::NginxServer nginx_;
    std::string content_;
};

TEST_F(HttpNginxTest, TlsIsVerifiedAgainstTheConfiguredCa)
{
    struct Case
    {
        const char* name;
        bool trust_test_ca;
        std::string host;
        int status;
    };
    const Case cases[] = {
        {"test CA, IP address", true, "127.0.0.1", 206},
        {"test CA, host name", true, "localhost", 206},
        {"system store only", false, "127.0.0.1", 0},
    };
    for (const Case& c : cases)
    {
        std::optional<ScopedEnv> env;
        if (c.trust_test_ca)
            env.emplace("BRENNOWAY_CA_BUNDLE", nginx_.CaFile());
        else
            ::unsetenv("BRENNOWAY_CA_BUNDLE");
        auto session = HttpSession::Open();
        ASSERT_NE(session, nullptr);
        CollectingSink sink;
        const HttpResult result = session->Perform(Request(true, c.host, {"Range: bytes=100-199"}), sink);
        EXPECT_EQ(result.status, c.status) << c.name << " " << result.detail;
        if (c.status == 206)
        {
            EXPECT_EQ(result.end, HttpEnd::kComplete) << c.name;
            EXPECT_EQ(sink.body, content_.substr(100, 100)) << c.name;
            EXPECT_EQ(session->Header("Content-Range"), "bytes 100-199/300000") << c.name;
        }
        else
        {
            EXPECT_EQ(result.end, HttpEnd::kFailed) << c.name;
            EXPECT_EQ(result.curl_code, 60) << c.name << " " << result.detail; // peer certificate not verified
            EXPECT_EQ(result.cause, platform::HttpCause::kCertificate) << c.name;
            EXPECT_TRUE(platform::DescribeFailure(result).starts_with("服务器证书不受信任：")) << c.name;
        }
    }
}

TEST_F(HttpNginxTest, PlainHttpRangeAndWholeFile)
{
    auto session = HttpSession::Open();
    ASSERT_NE(session, nullptr);
    CollectingSink whole;
    const HttpResult result = session->Perform(Request(false, "127.0.0.1"), whole);
    EXPECT_EQ(result.status, 200) << result.detail;
    EXPECT_EQ(whole.body, content_);
    EXPECT_EQ(session->ContentLength(), 300000);
}

TEST_F(HttpNginxTest, RedirectsAreFollowedAcrossSchemes)
{
    ScopedEnv env("BRENNOWAY_CA_BUNDLE", nginx_.CaFile());
    struct Case
    {
        const char* name;
        bool secure;
        std::string path;
    };
    const Case cases[] = {
        {"https to http", true, "/to-http/dir/file.bin"},
        {"http to https", false, "/to-https/dir/file.bin"},
    };
    for (const Case& c : cases)
    {
        HttpRequest request = Request(c.secure, "127.0.0.1", {"Range: bytes=5-9"});
        request.request_path = c.path;
        auto session = HttpSession::Open();
        ASSERT_NE(session, nullptr);
        CollectingSink sink;
        const HttpResult result = session->Perform(request, sink);
        EXPECT_EQ(result.status, 206) << c.name << " " << result.detail;
        EXPECT_EQ(sink.body, content_.substr(5, 5)) << c.name;
        EXPECT_EQ(session->Header("Location"), "") << c.name;
    }
}

TEST_F(HttpNginxTest, AbortReachesARateLimitedTransfer)
{
    HttpRequest request = Request(false, "127.0.0.1");
    request.request_path = "/slow/dir/file.bin";
    std::atomic<bool> stop{false};
    request.should_abort = [&stop] { return stop.load(); };
    auto session = HttpSession::Open();
    ASSERT_NE(session, nullptr);
    CollectingSink sink;
    std::thread stopper(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            stop = true;
        });
    const HttpResult result = session->Perform(request, sink);
    stopper.join();
    // The whole file takes about 4.6 s at the slow location's 64 KiB/s: an aborted end with part of
    // the body is the abort at work, however slow the machine.
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.end, HttpEnd::kAborted) << result.detail;
    EXPECT_LT(sink.body.size(), content_.size());
    EXPECT_EQ(sink.body, content_.substr(0, sink.body.size()));
}

} // namespace

namespace
{

// Answers whose framing is at fault: the body is a stream when a transfer coding is present, and
// an answer that cannot say where its body ends fails at once, before the sink sees a byte.
TEST_F(HttpTest, FramingFaultsOfTheServer)
{
    const std::string big(200000, 'a');
    struct Case
    {
        const char* name;
        Response response;
        std::uint64_t entity_length;
        HttpEnd end;
        HttpCause cause;
        std::size_t body; // bytes the sink received
        // As the session reads the headers afterwards; none where libcurl refused them itself.
        std::optional<platform::BodyFraming> framing;
        std::int64_t length; // ContentLength() afterwards
    };
    const std::vector<Case> cases = {
        {"chunked with a stray Content-Length", Response().Chunked().ContentLength("123456"), 16, HttpEnd::kComplete,
         HttpCause::kNone, 16, platform::BodyFraming::kTransferCoded, -1},
        {"chunked 3 MB with Content-Length 1000", Response().Chunked().ContentLength("1000"), 3000000,
         HttpEnd::kComplete, HttpCause::kNone, 3000000, platform::BodyFraming::kTransferCoded, -1},
        {"two different Content-Length headers",
         Response().ContentLength("1000").AddHeader("Content-Length", "3000000"), 3000000, HttpEnd::kFailed,
         HttpCause::kMalformedReply, 0, platform::BodyFraming::kConflicting, -1},
        {"a list of different lengths", Response().ContentLength("3000, 2999"), 3000, HttpEnd::kFailed,
         HttpCause::kMalformedReply, 0, platform::BodyFraming::kConflicting, -1},
        {"a list of one length repeated", Response().ContentLength("3000, 3000"), 3000, HttpEnd::kComplete,
         HttpCause::kNone, 3000, platform::BodyFraming::kLength, 3000},
        {"Content-Length not a number", Response().ContentLength("abc"), 3000, HttpEnd::kFailed,
         HttpCause::kMalformedReply, 0, std::nullopt, -1},
        {"negative Content-Length", Response().ContentLength("-5"), 3000, HttpEnd::kFailed, HttpCause::kMalformedReply,
         0, std::nullopt, -1},
        {"a header over the limit", Response().AddHeader("X-Big", big), 3000, HttpEnd::kFailed,
         HttpCause::kHeaderTooLarge, 0, std::nullopt, 3000},
        {"malformed chunked body", Response().BadChunkAfter(70000), 300000, HttpEnd::kFailed,
         HttpCause::kMalformedReply, 70000, platform::BodyFraming::kTransferCoded, -1},
        {"no length at all", Response().OmitContentLength(), 5000, HttpEnd::kComplete, HttpCause::kNone, 5000,
         platform::BodyFraming::kUntilClose, -1},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        const std::string target = "/framing" + std::to_string(n++);
        server_.SetRoute(target, Route().WithEntity(Entity().Length(c.entity_length)).Then(c.response));
        CollectingSink sink;
        const HttpResult result = Perform(RequestTo(server_, target), sink);
        EXPECT_EQ(result.status, 200) << c.name;
        EXPECT_EQ(result.end, c.end) << c.name << ": " << result.detail;
        EXPECT_EQ(result.cause, c.cause) << c.name << ": " << result.detail;
        EXPECT_EQ(sink.body.size(), c.body) << c.name;
        if (c.framing)
        {
            EXPECT_EQ(session_->Declared().framing, *c.framing) << c.name;
            EXPECT_EQ(session_->ContentLength(), c.length) << c.name;
        }
        EXPECT_EQ(platform::CannotImprove(result), c.cause != HttpCause::kNone) << c.name;
        if (c.cause == HttpCause::kHeaderTooLarge)
        {
            EXPECT_EQ(DescribeFailure(result).find("memory"), std::string::npos) << DescribeFailure(result);
        }
    }
}

TEST(HostToAsciiTest, InternationalNamesBecomePunycode)
{
    struct Case
    {
        std::string host;
        bool ok;
        std::string ascii;
    };
    const std::vector<Case> cases = {
        {"bücher.example", true, "xn--bcher-kva.example"},
        {"例子.测试", true, "xn--fsqu00a.xn--0zwm56d"},
        {"пример.рф", true, "xn--e1afmkfd.xn--p1ai"},
        {"straße.de", true, "xn--strae-oqa.de"},
        {"Example.COM", true, "Example.COM"}, // ASCII stays exactly as given
        {"127.0.0.1", true, "127.0.0.1"},
        {"::1", true, "::1"},
        {"bad\xff\xfe.example", false, ""},
    };
    for (const Case& c : cases)
    {
        std::string ascii;
        EXPECT_EQ(platform::HostToAscii(c.host, ascii), c.ok) << c.host;
        if (c.ok)
        {
            EXPECT_EQ(ascii, c.ascii) << c.host;
        }
    }
}

TEST(RetryAfterTest, SecondsAndHttpDates)
{
    const std::int64_t now = 1784160000; // Thu, 16 Jul 2026 00:00:00 GMT
    struct Case
    {
        const char* value;
        std::int64_t seconds;
    };
    const Case cases[] = {
        {"", -1},
        {"0", 0},
        {"120", 120},
        {" 7 ", 7},
        {"Thu, 16 Jul 2026 00:02:00 GMT", 120},
        {"Thursday, 16-Jul-26 00:00:30 GMT", 30},
        {"Thu Jul 16 00:00:05 2026", 5},
        {"Wed, 15 Jul 2026 23:00:00 GMT", 0}, // already past
        {"-5", -1},
        {"soon", -1},
        {"99999999999999999999999", INT64_MAX},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::ParseRetryAfter(c.value, now), c.seconds) << c.value;
}

// A host name in any script reaches the server in its ASCII form, whatever the locale: libcurl
// takes names under .localhost as the loopback, so the Host line on the wire shows it.
TEST_F(HttpTest, AnInternationalNameIsSentInItsAsciiForm)
{
    server_.SetRoute("/idn", Route().WithEntity(Entity().Length(10)));
    HttpRequest request = RequestTo(server_, "/idn");
    request.host = "bücher.localhost";
    CollectingSink sink;
    const HttpResult result = Perform(request, sink);
    ASSERT_EQ(result.status, 200) << result.detail;
    ASSERT_EQ(server_.Requests("/idn").size(), 1u);
    EXPECT_EQ(server_.Requests("/idn")[0].Header("Host"), "xn--bcher-kva.localhost:" + std::to_string(server_.Port()));
}

} // namespace
