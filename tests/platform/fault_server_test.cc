// The fault server is what the engine's tests trust to misbehave exactly as told; these cases pin
// its answers down, through the real HTTP client.
#include "platform/http.h"
#include "tests/fault_server/fault_server.h"
#include "tests/support/sha256.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace
{

using test_support::Entity;
using test_support::FaultServer;
using test_support::IfRangeMode;
using test_support::PatternBytes;
using test_support::RangeMode;
using test_support::Response;
using test_support::Route;

class KeepAll final : public platform::HttpBodySink
{
public:
    platform::HttpSinkAction OnBodyChunk(int /*status*/, std::span<const char> bytes) noexcept override
    {
        body.append(bytes.data(), bytes.size());
        return platform::HttpSinkAction::kContinue;
    }
    std::string body;
};

struct Answer
{
    platform::HttpResult result;
    std::string body;
    std::string content_range;
    std::string etag;
    std::int64_t content_length = -1;
};

Answer Get(const FaultServer& server, const std::string& path, std::vector<std::string> headers)
{
    platform::HttpRequest request;
    request.host = server.Host();
    request.port = server.Port();
    request.request_path = path;
    request.headers = std::move(headers);
    auto session = platform::HttpSession::Open();
    Answer answer;
    if (!session)
        return answer;
    KeepAll sink;
    answer.result = session->Perform(request, sink);
    answer.body = std::move(sink.body);
    answer.content_range = session->Header("Content-Range");
    answer.etag = session->Header("ETag");
    answer.content_length = session->ContentLength();
    return answer;
}

TEST(FaultServerTest, AnswersRangesAndValidatorsAsConfigured)
{
    const Entity entity = Entity().Length(100).Etag("\"v1\"").LastModified("Tue, 02 Jan 2024 00:00:00 GMT");
    struct Case
    {
        const char* name;
        Response response;
        std::vector<std::string> headers;
        int status;
        std::string content_range;
        std::uint64_t body_offset;
        std::size_t body_length;
    };
    const Case cases[] = {
        {"closed range", Response(), {"Range: bytes=10-19"}, 206, "bytes 10-19/100", 10, 10},
        {"open range", Response(), {"Range: bytes=90-"}, 206, "bytes 90-99/100", 90, 10},
        {"suffix range", Response(), {"Range: bytes=-5"}, 206, "bytes 95-99/100", 95, 5},
        {"end past the entity", Response(), {"Range: bytes=95-200"}, 206, "bytes 95-99/100", 95, 5},
        {"unsatisfiable", Response(), {"Range: bytes=100-"}, 416, "bytes */100", 0, 0},
        {"no range", Response(), {}, 200, "", 0, 100},
        {"range ignored", Response().Range(RangeMode::kIgnore), {"Range: bytes=10-19"}, 200, "", 0, 100},
        {"If-Range ETag matches",
         Response(),
         {"Range: bytes=10-19", "If-Range: \"v1\""},
         206,
         "bytes 10-19/100",
         10,
         10},
        {"If-Range date matches",
         Response(),
         {"Range: bytes=10-19", "If-Range: Tue, 02 Jan 2024 00:00:00 GMT"},
         206,
         "bytes 10-19/100",
         10,
         10},
        {"If-Range mismatch", Response(), {"Range: bytes=10-19", "If-Range: \"v0\""}, 200, "", 0, 100},
        {"If-Range wrongly ignored",
         Response().IfRange(IfRangeMode::kAlwaysHonour),
         {"Range: bytes=10-19", "If-Range: \"v0\""},
         206,
         "bytes 10-19/100",
         10,
         10},
        {"If-Range wrongly refused",
         Response().IfRange(IfRangeMode::kAlwaysFull),
         {"Range: bytes=10-19", "If-Range: \"v1\""},
         200,
         "",
         0,
         100},
        {"range from another byte",
         Response().RangeStartOverride(5),
         {"Range: bytes=10-19"},
         206,
         "bytes 5-19/100",
         5,
         15},
        {"false total", Response().ContentRange("bytes 0-0/*"), {"Range: bytes=0-0"}, 206, "bytes 0-0/*", 0, 1},
        {"answered 206 without Content-Range", Response().OmitContentRange(), {"Range: bytes=0-0"}, 206, "", 0, 1},
    };
    for (const Case& c : cases)
    {
        FaultServer server;
        server.SetRoute("/e", Route().WithEntity(entity).Then(c.response));
        const Answer answer = Get(server, "/e", c.headers);
        EXPECT_EQ(answer.result.status, c.status) << c.name << " " << answer.result.detail;
        EXPECT_EQ(answer.content_range, c.content_range) << c.name;
        EXPECT_EQ(answer.etag, "\"v1\"") << c.name;
        if (c.status != 416)
        {
            EXPECT_EQ(answer.body, PatternBytes(entity.seed, c.body_offset, c.body_length)) << c.name;
        }
    }
}

TEST(FaultServerTest, StatusSequenceEntityChangesAndRecording)
{
    FaultServer server;
    server.SetRoute("/seq", Route()
                                .WithEntity(Entity().Length(50).Etag("\"a\""))
                                .Then(Response().Status(503))
                                .Then(Response().AddHeader("Content-Disposition", "attachment; filename=x.bin"))
                                .Then(Response().WithEntity(Entity().Length(70).Etag("\"b\"").Seed(9))));
    const Answer first = Get(server, "/seq", {"Range: bytes=0-0"});
    EXPECT_EQ(first.result.status, 503);
    EXPECT_EQ(first.body, "status 503\n");
    const Answer second = Get(server, "/seq", {"Range: bytes=0-0"});
    EXPECT_EQ(second.result.status, 206);
    EXPECT_EQ(second.content_range, "bytes 0-0/50");
    const Answer third = Get(server, "/seq", {"Range: bytes=60-69"});
    EXPECT_EQ(third.content_range, "bytes 60-69/70");
    EXPECT_EQ(third.etag, "\"b\"");
    EXPECT_EQ(third.body, PatternBytes(9, 60, 10));
    // The last answer repeats; SetEntity keeps the counter.
    server.SetEntity("/seq", Entity().Length(80));
    const Answer fourth = Get(server, "/seq", {});
    EXPECT_EQ(fourth.body.size(), 70u);

    const auto requests = server.Requests("/seq");
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[2].Header("Range"), "bytes=60-69");
    EXPECT_FALSE(requests[3].HasHeader("Range"));
    EXPECT_EQ(server.ConnectionCount(), 4u);
}

TEST(FaultServerTest, MissingLengthDripAndDrop)
{
    FaultServer server;
    server.SetRoute("/nolen", Route().WithEntity(Entity().Length(3000)).Then(Response().OmitContentLength()));
    server.SetRoute("/drip", Route().WithEntity(Entity().Length(20000)).Then(Response().Drip(40000)));
    server.SetRoute("/drop", Route().WithEntity(Entity().Length(20000)).Then(Response().DropAfter(1234)));

    const Answer nolen = Get(server, "/nolen", {});
    EXPECT_EQ(nolen.result.status, 200);
    EXPECT_EQ(nolen.content_length, -1);
    EXPECT_EQ(nolen.body, PatternBytes(1, 0, 3000)); // read until the server closes

    const auto start = std::chrono::steady_clock::now();
    const Answer drip = Get(server, "/drip", {});
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(drip.body, PatternBytes(1, 0, 20000));

    const Answer drop = Get(server, "/drop", {});
    EXPECT_EQ(drop.result.status, 200);
    EXPECT_EQ(drop.result.end, platform::HttpEnd::kFailed);
    EXPECT_EQ(drop.body, PatternBytes(1, 0, 1234));
}

TEST(Sha256Test, KnownVectorsAndPattern)
{
    EXPECT_EQ(test_support::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(test_support::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(test_support::Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    for (const std::uint64_t length : {0ULL, 1ULL, 63ULL, 64ULL, 65ULL, 65536ULL, 200001ULL})
        EXPECT_EQ(test_support::PatternSha256(4, length), test_support::Sha256Hex(PatternBytes(4, 0, length)))
            << length;
    EXPECT_NE(PatternBytes(1, 0, 64), PatternBytes(2, 0, 64));
}

} // namespace
