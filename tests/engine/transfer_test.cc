#include "engine/transfer_plan.h"
#include "tests/engine/net_fixture.h"
#include "tests/support/sha256.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

namespace engine
{
namespace
{

using namespace std::chrono_literals;
using test_support::Entity;
using test_support::RangeMode;
using test_support::Response;
using test_support::Route;

TEST(SegmentPlan, CountsAndBoundaries)
{
    struct Case
    {
        std::uint64_t size;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    };
    const std::vector<Case> cases = {
        {1, {{0, 0}}},
        {4194303, {{0, 4194302}}},
        {4194304, {{0, 1048575}, {1048576, 2097151}, {2097152, 3145727}, {3145728, 4194303}}},
        {33554431, {{0, 8388606}, {8388607, 16777214}, {16777215, 25165822}, {25165823, 33554430}}},
        {40000000,
         {{0, 6666665},
          {6666666, 13333332},
          {13333333, 19999999},
          {20000000, 26666665},
          {26666666, 33333332},
          {33333333, 39999999}}},
    };
    for (const auto& c : cases)
    {
        const SegmentPlan plan = BuildSegmentPlan(c.size, PlannedSegmentCount(c.size));
        ASSERT_EQ(plan.count, static_cast<std::int32_t>(c.ranges.size())) << c.size;
        for (std::size_t i = 0; i < c.ranges.size(); ++i)
        {
            EXPECT_EQ(plan.segment[i].start, c.ranges[i].first) << c.size << " #" << i;
            EXPECT_EQ(plan.segment[i].end, c.ranges[i].second) << c.size << " #" << i;
            EXPECT_EQ(plan.segment[i].done, 0u);
        }
    }
    // Huge sizes neither overflow nor leave a gap.
    const std::uint64_t huge = (1ULL << 62) + 5;
    const SegmentPlan plan = BuildSegmentPlan(huge, 6);
    EXPECT_EQ(plan.segment[5].end, huge - 1);
    for (int i = 1; i < 6; ++i)
        EXPECT_EQ(plan.segment[i].start, plan.segment[i - 1].end + 1);
}

class TransferTest : public engine_test::NetTaskTest
{
protected:
    void SetUp() override
    {
        NetTaskTest::SetUp();
        State().transfer_tuning.reconnect_wait_unit_ms = 10;
    }

    // Adds and probes a task for `target`; the probe is request 0 of the route.
    std::int32_t Probed(const std::string& target)
    {
        const std::int32_t id = Add(server_.Url(target));
        EXPECT_TRUE(ProbeTask(id)) << Error(id);
        return id;
    }

    // Range headers of every request after the probe.
    std::set<std::string> SegmentRanges(const std::string& target)
    {
        std::set<std::string> ranges;
        const auto requests = server_.Requests(target);
        for (std::size_t i = 1; i < requests.size(); ++i)
            ranges.insert(requests[i].Header("Range"));
        return ranges;
    }

    std::string PathOf(std::int32_t id)
    {
        return Locked(id, [](DownloadTask& t) { return t.path.get(); });
    }

    std::uint64_t DoneOf(std::int32_t id)
    {
        return Locked(id, [](DownloadTask& t) { return t.done; });
    }
};

TEST_F(TransferTest, EachSegmentAsksForItsRangeWithTheValidator)
{
    const std::string mon = "Mon, 01 Jan 2024 00:00:00 GMT";
    struct Case
    {
        std::string etag;
        std::string last_modified;
        std::string if_range; // empty: no If-Range at all
    };
    const std::vector<Case> cases = {
        {"\"v1\"", mon, "\"v1\""},
        // A weak ETag in If-Range gets the whole file from a correct server: the date goes instead.
        {"W/\"weak\"", mon, mon},
        {"W/\"weak\"", "", ""},
        {"", mon, mon}, // without an ETag the date still guards the ranges
        {"", "", ""},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        const std::string target = "/v" + std::to_string(n++);
        server_.SetRoute(
            target, Route().WithEntity(Entity().Length(4194304).Seed(3).Etag(c.etag).LastModified(c.last_modified)));
        const std::int32_t id = Probed(target);
        ASSERT_EQ(TransferTask(id), TransferOutcome::kCompleted) << target << ": " << Error(id);
        // The four planned ranges; a slow one may also be split for an idle connection on a busy
        // machine, which only adds requests for its tail.
        const std::set<std::string> asked = SegmentRanges(target);
        for (const char* range :
             {"bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-3145727", "bytes=3145728-4194303"})
            EXPECT_EQ(asked.count(range), 1u) << target << " " << range;
        const auto requests = server_.Requests(target);
        for (std::size_t i = 1; i < requests.size(); ++i)
        {
            EXPECT_EQ(requests[i].HasHeader("If-Range"), !c.if_range.empty()) << target;
            EXPECT_EQ(requests[i].Header("If-Range"), c.if_range) << target;
            EXPECT_EQ(requests[i].Header("Accept"), "*/*");
        }
        if (n == 1) // the bytes themselves once; the other cases differ only in their headers
        {
            EXPECT_EQ(test_support::FileSha256Hex(PathOf(id)), test_support::PatternSha256(3, 4194304));
        }
    }
}

TEST_F(TransferTest, ResumedSegmentsContinueAtStartPlusDone)
{
    constexpr std::uint64_t kSize = 4194304;
    server_.SetRoute("/r", Route().WithEntity(Entity().Length(kSize).Seed(5).Etag("\"v1\"")));
    const std::int32_t id = Probed("/r");
    const std::string path = PathOf(id);
    // An earlier attempt wrote parts of segments 0 and 2 and all of segment 3.
    const SegmentPlan plan = BuildSegmentPlan(kSize, 4);
    const std::uint64_t done[4] = {1000, 0, 70000, 1048576};
    {
        std::string file(kSize, '\0');
        for (int i = 0; i < 4; ++i)
        {
            const auto part = test_support::PatternBytes(5, plan.segment[i].start, done[i]);
            std::copy(part.begin(), part.end(), file.begin() + static_cast<std::ptrdiff_t>(plan.segment[i].start));
        }
        sandbox_.WriteFile("r", file);
    }
    Locked(id,
           [&](DownloadTask& t)
           {
               t.segment_count = 4;
               for (int i = 0; i < 4; ++i)
               {
                   t.segment.Writable()[i] = plan.segment[i];
                   t.segment.Writable()[i].done = done[i];
               }
           });
    ASSERT_EQ(TransferTask(id), TransferOutcome::kCompleted) << Error(id);
    // Each resumed range asks from its start plus what it had; a slow one may also be split for an idle
    // connection on a busy machine, which adds a request inside it, never one for bytes already there.
    const std::set<std::string> asked = SegmentRanges("/r");
    for (const char* range : {"bytes=1000-1048575", "bytes=1048576-2097151", "bytes=2167152-3145727"})
        EXPECT_EQ(asked.count(range), 1u) << range;
    for (const std::string& range : asked)
    {
        unsigned long long first = 0;
        ASSERT_EQ(std::sscanf(range.c_str(), "bytes=%llu-", &first), 1) << range;
        for (int i = 0; i < 4; ++i)
            EXPECT_FALSE(first >= plan.segment[i].start && first < plan.segment[i].start + done[i]) << range;
    }
    EXPECT_EQ(DoneOf(id), kSize);
    EXPECT_EQ(test_support::FileSha256Hex(path), test_support::PatternSha256(5, kSize));
}

// A file replaced on the server after part of it was fetched: with If-Range the server answers 200,
// and the old bytes are neither mixed with the new ones nor counted again.
TEST_F(TransferTest, AReplacedFileIsRefusedOnResume)
{
    const std::string mon = "Mon, 01 Jan 2024 00:00:00 GMT";
    const std::string tue = "Tue, 02 Jan 2024 00:00:00 GMT";
    struct Case
    {
        Entity before;
        Entity after;
    };
    const std::vector<Case> cases = {
        {Entity().Length(4194304).Seed(1).Etag("\"v1\""), Entity().Length(4194304).Seed(2).Etag("\"v2\"")},
        {Entity().Length(4194304).Seed(1).LastModified(mon), Entity().Length(4194304).Seed(2).LastModified(tue)},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        const std::string target = "/changed" + std::to_string(n++);
        server_.SetRoute(target, Route().WithEntity(c.before));
        const std::int32_t id = Probed(target);
        Locked(id,
               [&](DownloadTask& t)
               {
                   const SegmentPlan plan = BuildSegmentPlan(t.size, 4);
                   t.segment_count = 4;
                   t.segment = plan.segment;
                   t.segment.Writable()[1].done = 5000;
                   t.done = 5000;
               });
        server_.SetEntity(target, c.after);
        EXPECT_EQ(TransferTask(id), TransferOutcome::kFailed) << target;
        EXPECT_EQ(Error(id), "服务器未按 Range 返回（HTTP 200）") << target;
        EXPECT_EQ(DoneOf(id), 5000u) << target;
    }
}

// A single fresh segment takes a 200 of the file the probe saw. A file that has grown since is
// another version: keeping its first bytes as the whole would report a cut file done.
TEST_F(TransferTest, ASingleFreshSegmentTakesA200OfTheSameFileOnly)
{
    struct Case
    {
        std::uint64_t length_now;
        TransferOutcome outcome;
        std::string error;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {1000, TransferOutcome::kCompleted, "", ""},
        {300000, TransferOutcome::kFailed, "服务器上的文件已更改", "文件大小 1000 → 300000"},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        const std::string target = "/grown" + std::to_string(n++);
        server_.SetRoute(target,
                         Route().WithEntity(Entity().Length(1000).Seed(4)).Then(Response().Range(RangeMode::kIgnore)));
        const std::int32_t id = Probed(target);
        server_.SetEntity(target, Entity().Length(c.length_now).Seed(4));
        ASSERT_EQ(TransferTask(id), c.outcome) << Error(id);
        EXPECT_EQ(Error(id), c.error);
        EXPECT_EQ(Locked(id, [](DownloadTask& t) { return t.error_detail.str(); }), c.detail);
        EXPECT_EQ(server_.Requests(target)[1].Header("Range"), "bytes=0-999");
        if (c.outcome == TransferOutcome::kCompleted)
        {
            const std::string path = PathOf(id);
            EXPECT_EQ(std::filesystem::file_size(path), 1000u);
            EXPECT_EQ(test_support::FileSha256Hex(path), test_support::PatternSha256(4, 1000));
        }
        else
        {
            EXPECT_EQ(DoneOf(id), 0u);
        }
    }
}

TEST_F(TransferTest, ASingleStreamStartsOverOnEveryAttempt)
{
    server_.SetRoute("/stream",
                     Route().WithEntity(Entity().Length(70000).Seed(6)).Then(Response().Range(RangeMode::kIgnore)));
    const std::int32_t id = Probed("/stream");
    Locked(id,
           [](DownloadTask& t)
           {
               t.segment_count = 1;
               t.segment.Writable()[0] = {0, 69999, 40000};
               t.done = 40000;
           });
    ASSERT_EQ(TransferTask(id), TransferOutcome::kCompleted) << Error(id);
    EXPECT_EQ(server_.Requests("/stream")[1].Header("Range"), "bytes=0-69999");
    EXPECT_EQ(test_support::FileSha256Hex(PathOf(id)), test_support::PatternSha256(6, 70000));
}

// A 206 must carry the bytes asked for: one that starts elsewhere, or says nothing about where it
// starts, is refused before any of it is written.
TEST_F(TransferTest, A206ForOtherBytesIsRefused)
{
    const std::vector<Response> wrong = {
        Response().RangeStartOverride(0),
        Response().ContentRange("bytes 0-1048575/4194304"),
        Response().OmitContentRange(),
    };
    int n = 0;
    for (const auto& response : wrong)
    {
        const std::string target = "/wrong" + std::to_string(n++);
        server_.SetRoute(target, Route().WithEntity(Entity().Length(4194304).Seed(9)).Then(Response()).Then(response));
        const std::int32_t id = Probed(target);
        EXPECT_EQ(TransferTask(id), TransferOutcome::kFailed) << target;
        EXPECT_EQ(Error(id), "服务器未按 Range 返回（HTTP 206）") << target;
        // Segments 1-3 never wrote a byte; their part of the pre-sized file is still zeros.
        Locked(id,
               [&](DownloadTask& t)
               {
                   for (int i = 1; i < 4; ++i)
                       EXPECT_EQ(t.segment[i].done, 0u) << target << " #" << i;
               });
        const std::string file = test_support::Sandbox::ReadFile(PathOf(id));
        ASSERT_EQ(file.size(), 4194304u);
        EXPECT_EQ(file.find_first_not_of('\0', 1048576), std::string::npos) << target;
    }
}

// A connection that breaks or is turned away for now is opened again from the segment's own offset,
// with If-Range, and the download completes without anyone resuming it.
TEST_F(TransferTest, ABrokenConnectionContinuesFromItsOffset)
{
    constexpr std::uint64_t kSize = 1048576; // one segment, so the order of answers is known
    struct Case
    {
        Response fault;
        std::string next_range;
    };
    const std::vector<Case> cases = {
        {Response().DropAfter(100000), "bytes=100000-1048575"},
        {Response().DropAfter(0), "bytes=0-1048575"},
        {Response().Status(503).AddHeader("Retry-After", "0"), "bytes=0-1048575"},
        {Response().Status(429).AddHeader("Retry-After", "0"), "bytes=0-1048575"},
        {Response().Status(500), "bytes=0-1048575"},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        const std::string target = "/cut" + std::to_string(n++);
        server_.SetRoute(target, Route()
                                     .WithEntity(Entity().Length(kSize).Seed(8).Etag("\"e\""))
                                     .Then(Response())
                                     .Then(c.fault)
                                     .Then(Response()));
        const std::int32_t id = Probed(target);
        ASSERT_EQ(TransferTask(id), TransferOutcome::kCompleted) << target << ": " << Error(id);
        EXPECT_EQ(test_support::FileSha256Hex(PathOf(id)), test_support::PatternSha256(8, kSize)) << target;
        const auto requests = server_.Requests(target);
        ASSERT_EQ(requests.size(), 3u) << target;
        EXPECT_EQ(requests[2].Header("Range"), c.next_range) << target;
        EXPECT_EQ(requests[2].Header("If-Range"), "\"e\"") << target;
    }
}

// A server without ranges that cuts the stream is asked for the whole file again.
TEST_F(TransferTest, ACutSingleStreamStartsAgainFromTheFirstByte)
{
    server_.SetRoute("/whole", Route()
                                   .WithEntity(Entity().Length(300000).Seed(12))
                                   .Then(Response().Range(RangeMode::kIgnore))
                                   .Then(Response().Range(RangeMode::kIgnore).DropAfter(100000))
                                   .Then(Response().Range(RangeMode::kIgnore)));
    const std::int32_t id = Probed("/whole");
    ASSERT_EQ(TransferTask(id), TransferOutcome::kCompleted) << Error(id);
    EXPECT_EQ(DoneOf(id), 300000u);
    EXPECT_EQ(test_support::FileSha256Hex(PathOf(id)), test_support::PatternSha256(12, 300000));
    const auto requests = server_.Requests("/whole");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].Header("Range"), "bytes=0-299999");
}

// A server that does not tell the length (chunked, or a body ended by closing) is fetched as one
// stream without Range until the body ends; the file and the size are what arrived. A chunked body
// cut before its last chunk is fetched again from the first byte, and bytes of a longer earlier try
// do not stay behind.
TEST_F(TransferTest, AStreamOfUnknownLengthIsSavedAsItArrived)
{
    const auto stream = [] { return Response().Range(RangeMode::kIgnore).OmitContentLength(); };
    struct Case
    {
        std::string label;
        std::vector<Response> segment_answers;
        std::uint64_t length; // of the last answer, seed 12
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"ended by closing", {stream()}, 300000, 2},
        {"chunked", {stream().Chunked()}, 300000, 2},
        {"empty chunked", {stream().Chunked().WithEntity(Entity().Length(0).Seed(12))}, 0, 2},
        {"chunked, cut, then shorter",
         {stream().Chunked().DropAfter(200000), stream().Chunked().WithEntity(Entity().Length(120000).Seed(12))},
         120000,
         3},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        const std::string target = "/unknown" + std::to_string(n++);
        Route route = Route().WithEntity(Entity().Length(300000).Seed(12)).Then(stream().Chunked());
        for (const Response& answer : c.segment_answers)
            route.Then(answer);
        server_.SetRoute(target, route);
        const std::int32_t id = Probed(target);
        ASSERT_EQ(TransferTask(id), TransferOutcome::kCompleted) << c.label << ": " << Error(id);
        const std::string path = PathOf(id);
        EXPECT_EQ(std::filesystem::file_size(path), c.length) << c.label;
        EXPECT_EQ(test_support::FileSha256Hex(path), test_support::PatternSha256(12, c.length)) << c.label;
        Locked(id,
               [&](DownloadTask& t)
               {
                   EXPECT_EQ(t.size, c.length) << c.label;
                   EXPECT_EQ(t.done, c.length) << c.label;
               });
        const auto requests = server_.Requests(target);
        ASSERT_EQ(requests.size(), c.requests) << c.label;
        for (std::size_t i = 1; i < requests.size(); ++i)
        {
            EXPECT_FALSE(requests[i].HasHeader("Range")) << c.label;
            EXPECT_FALSE(requests[i].HasHeader("If-Range")) << c.label;
        }
    }
}

// A single stream keeps nothing of a cut connection, so a server that cuts it every time is not
// asked forever: after the reconnects the attempt fails, and a stream of unknown length is never
// taken as complete for what it counted.
TEST_F(TransferTest, AStreamCutEveryTimeFailsAfterTheReconnects)
{
    const auto whole = [] { return Response().Range(RangeMode::kIgnore).DropAfter(100000); };
    const std::vector<std::pair<std::string, Response>> cases = {
        {"known length", whole()},
        {"unknown length", whole().Chunked()},
    };
    int n = 0;
    for (const auto& [label, answer] : cases)
    {
        const std::string target = "/cutting" + std::to_string(n++);
        server_.SetRoute(target, Route().WithEntity(Entity().Length(300000).Seed(5)).Then(answer));
        const std::int32_t id = Probed(target);
        EXPECT_EQ(TransferTask(id), TransferOutcome::kFailed) << label;
        EXPECT_EQ(Error(id), "分段未全部完成") << label;
        EXPECT_EQ(server_.RequestCount(target), 7u) << label; // the probe, then 1 + 5 tries
    }
}

// What will not get better by asking again fails at once: a file that changed (200 to If-Range)
// and a refusal (4xx other than 429). Each comes on the reconnect after a cut.
TEST_F(TransferTest, AnswersThatWillNotChangeAreNotRetried)
{
    struct Case
    {
        Response answer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {Response().WithEntity(Entity().Length(1048576).Seed(2).Etag("\"other\"")),
         "服务器未按 Range 返回（HTTP 200）"},
        {Response().Status(404), "服务器未按 Range 返回（HTTP 404）"},
        {Response().Status(403), "服务器未按 Range 返回（HTTP 403）"},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        const std::string target = "/final" + std::to_string(n++);
        server_.SetRoute(target, Route()
                                     .WithEntity(Entity().Length(1048576).Seed(1).Etag("\"e\""))
                                     .Then(Response())
                                     .Then(Response().DropAfter(100000))
                                     .Then(c.answer));
        const std::int32_t id = Probed(target);
        EXPECT_EQ(TransferTask(id), TransferOutcome::kFailed) << target;
        EXPECT_EQ(Error(id), c.error) << target;
        EXPECT_EQ(server_.RequestCount(target), 3u) << target;
        EXPECT_EQ(DoneOf(id), 100000u) << target;
    }
}

// A server that applies the Range to its own redirect refuses the range on the link as added (webfsd
// answers 400); followed once without Range, the link leads on, and the range is asked there.
TEST_F(TransferTest, ARangeRefusedOnARedirectingLinkIsAskedWhereItLeads)
{
    constexpr std::uint64_t kSize = 1048576;
    server_.SetRoute("/file", Route().WithEntity(Entity().Length(kSize).Seed(14)));
    const Response hop = Response().Status(302).Location("/file");
    server_.SetRoute("/hop", Route().Then(hop).Then(Response().Status(400)).Then(hop).Then(Response().Status(404)));
    const std::int32_t id = Probed("/hop");
    ASSERT_EQ(TransferTask(id), TransferOutcome::kCompleted) << Error(id);
    EXPECT_EQ(test_support::FileSha256Hex(PathOf(id)), test_support::PatternSha256(14, kSize));
    const auto hops = server_.Requests("/hop");
    ASSERT_EQ(hops.size(), 3u);
    EXPECT_EQ(hops[1].Header("Range"), "bytes=0-1048575");
    EXPECT_FALSE(hops[2].HasHeader("Range"));
    const auto files = server_.Requests("/file");
    ASSERT_EQ(files.size(), 3u); // the probe's, the one without Range, the range
    EXPECT_EQ(files[2].Header("Range"), "bytes=0-1048575");

    // A link that refuses the range and leads nowhere else still fails at once.
    server_.SetRoute("/bad",
                     Route().WithEntity(Entity().Length(kSize).Seed(14)).Then(Response()).Then(Response().Status(400)));
    const std::int32_t bad = Probed("/bad");
    EXPECT_EQ(TransferTask(bad), TransferOutcome::kFailed);
    EXPECT_EQ(Error(bad), "服务器未按 Range 返回（HTTP 400）");
    EXPECT_EQ(server_.RequestCount("/bad"), 3u);
}

// A 200 to If-Range that still names the same file (same length, the same ETag weak or strong, or
// the same date) means the server found the validator too weak, as Apache does for a file written
// within the last second: the range is asked again with the answer's strong ETag, or without
// If-Range, and the download completes. A changed file still fails at once (see above).
TEST_F(TransferTest, AValidatorTheServerFindsTooWeakIsReplaced)
{
    constexpr std::uint64_t kSize = 1048576;
    const std::string mon = "Mon, 01 Jan 2024 00:00:00 GMT";
    const Entity weak = Entity().Length(kSize).Seed(3).Etag("W/\"e\"").LastModified(mon);
    const Entity strong = Entity().Length(kSize).Seed(3).Etag("\"e\"").LastModified(mon);
    const Entity dated = Entity().Length(kSize).Seed(3).LastModified(mon);
    struct Case
    {
        std::string label;
        Entity entity;
        Response refusal;
        Response next;
        std::string next_if_range; // empty: none
    };
    const std::vector<Case> cases = {
        {"weak for now, then strong", weak,
         Response().IfRange(test_support::IfRangeMode::kAlwaysFull).WithEntity(strong), Response().WithEntity(strong),
         "\"e\""},
        {"always weak, date refused", weak, Response().IfRange(test_support::IfRangeMode::kAlwaysFull),
         Response().IfRange(test_support::IfRangeMode::kAlwaysFull), ""},
        {"no ETag, date refused", dated, Response().IfRange(test_support::IfRangeMode::kAlwaysFull),
         Response().IfRange(test_support::IfRangeMode::kAlwaysFull), ""},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        const std::string target = "/weak" + std::to_string(n++);
        server_.SetRoute(target, Route()
                                     .WithEntity(c.entity)
                                     .Then(Response())
                                     .Then(Response().DropAfter(100000))
                                     .Then(c.refusal)
                                     .Then(c.next));
        const std::int32_t id = Probed(target);
        ASSERT_EQ(TransferTask(id), TransferOutcome::kCompleted) << c.label << ": " << Error(id);
        EXPECT_EQ(test_support::FileSha256Hex(PathOf(id)), test_support::PatternSha256(3, kSize)) << c.label;
        const auto requests = server_.Requests(target);
        ASSERT_EQ(requests.size(), 4u) << c.label;
        EXPECT_EQ(requests[3].Header("Range"), "bytes=100000-1048575") << c.label;
        EXPECT_EQ(requests[3].Header("If-Range"), c.next_if_range) << c.label;
        EXPECT_EQ(requests[3].HasHeader("If-Range"), !c.next_if_range.empty()) << c.label;
    }
}

// Five reconnects that get nowhere, then the task fails and says why.
TEST_F(TransferTest, ReconnectsThatGetNowhereEndAfterFive)
{
    const std::vector<std::pair<Response, std::string>> cases = {
        {Response().DropAfter(0), "分段未全部完成"},
        {Response().Status(503), "服务器未按 Range 返回（HTTP 503）"},
    };
    int n = 0;
    for (const auto& [fault, error] : cases)
    {
        const std::string target = "/nowhere" + std::to_string(n++);
        server_.SetRoute(target, Route().WithEntity(Entity().Length(1048576)).Then(Response()).Then(fault));
        const std::int32_t id = Probed(target);
        EXPECT_EQ(TransferTask(id), TransferOutcome::kFailed) << target;
        EXPECT_EQ(Error(id), error) << target;
        EXPECT_EQ(server_.RequestCount(target), 1u + 6u) << target;
        EXPECT_EQ(DoneOf(id), 0u);
    }
    // A connection cut before any byte says so in the detail.
    EXPECT_NE(Locked(1, [](DownloadTask& t) { return t.error_detail.str(); }), "");
}

// A pause during the wait before a reconnect acts at once, not after the wait.
TEST_F(TransferTest, APauseEndsAReconnectWait)
{
    State().transfer_tuning.reconnect_wait_unit_ms = 600000; // ten minutes: only the pause ends it soon
    server_.SetRoute("/wait",
                     Route().WithEntity(Entity().Length(1048576)).Then(Response()).Then(Response().Status(503)));
    const std::int32_t id = Probed("/wait");
    auto transfer = std::async(std::launch::async, [&] { return TransferTask(id); });
    ASSERT_TRUE(test_support::WaitFor([&] { return server_.RequestCount("/wait") == 2; }, 30s));
    Task(id).pause_event.Set();
    ASSERT_EQ(transfer.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(transfer.get(), TransferOutcome::kPaused);
}

// Ranges whose requests began at other offsets than the plan's: tails handed to new connections.
std::vector<std::uint64_t> MovedStarts(const std::vector<test_support::RecordedRequest>& requests,
                                       const SegmentPlan& plan, std::uint64_t from, std::uint64_t to)
{
    std::vector<std::uint64_t> starts;
    for (const auto& request : requests)
    {
        unsigned long long first = 0;
        if (std::sscanf(request.Header("Range").c_str(), "bytes=%llu-", &first) != 1 || first == 0)
            continue;
        const bool planned = std::any_of(plan.segment.begin(), plan.segment.begin() + plan.count,
                                         [&](const Segment& s) { return s.start == first; });
        if (!planned && first > from && first < to)
            starts.push_back(first);
    }
    return starts;
}

// The ranges of a task cover the file exactly once, in at most eight slots, all done.
void ExpectCompletePartition(DownloadTask& t)
{
    ASSERT_GE(t.segment_count, 1);
    ASSERT_LE(t.segment_count, kMaxSegments);
    std::vector<Segment> ranges(t.segment.All().begin(), t.segment.All().begin() + t.segment_count);
    std::sort(ranges.begin(), ranges.end(), [](const Segment& a, const Segment& b) { return a.start < b.start; });
    std::uint64_t next = 0;
    for (const Segment& s : ranges)
    {
        EXPECT_EQ(s.start, next);
        EXPECT_EQ(s.done, s.end - s.start + 1);
        next = s.end + 1;
    }
    EXPECT_EQ(next, t.size);
}

// One slow connection of four: once the others are done, its tail goes to new connections, and
// the file is still byte-exact.
TEST_F(TransferTest, ASlowRangeIsSplitForIdleConnections)
{
    constexpr std::uint64_t kSize = 24 << 20;
    const SegmentPlan plan = BuildSegmentPlan(kSize, 4);
    const std::uint64_t slow = plan.segment[3].start;
    server_.SetRoute(
        "/uneven",
        Route().WithEntity(Entity().Length(kSize).Seed(21).Etag("\"u\"")).ForRangeFrom(slow, Response().Drip(1 << 20)));
    const std::int32_t id = Probed("/uneven");
    ASSERT_EQ(TransferTask(id), TransferOutcome::kCompleted) << Error(id);
    EXPECT_EQ(test_support::FileSha256Hex(PathOf(id)), test_support::PatternSha256(21, kSize));
    EXPECT_FALSE(MovedStarts(server_.Requests("/uneven"), plan, slow, kSize).empty());
    Locked(id, [](DownloadTask& t) { ExpectCompletePartition(t); });
}

// A connection that stops sending mid-range is taken over long before its 30 s time-out.
TEST_F(TransferTest, AStalledRangeIsTakenOver)
{
    State().transfer_tuning.stall_takeover_ms = 300;
    constexpr std::uint64_t kSize = 4194304;
    const SegmentPlan plan = BuildSegmentPlan(kSize, 4);
    const std::uint64_t stalled = plan.segment[2].start;
    server_.SetRoute(
        "/stalled",
        Route().WithEntity(Entity().Length(kSize).Seed(22)).ForRangeFrom(stalled, Response().StallAfter(100000)));
    const std::int32_t id = Probed("/stalled");
    auto transfer = std::async(std::launch::async, [&] { return TransferTask(id); });
    ASSERT_EQ(transfer.wait_for(15s), std::future_status::ready);
    ASSERT_EQ(transfer.get(), TransferOutcome::kCompleted) << Error(id);
    EXPECT_EQ(test_support::FileSha256Hex(PathOf(id)), test_support::PatternSha256(22, kSize));
    // The new connection went on from the bytes the stalled one had delivered.
    EXPECT_EQ(MovedStarts(server_.Requests("/stalled"), plan, stalled, kSize),
              std::vector<std::uint64_t>{stalled + 100000});
}

TEST_F(TransferTest, APauseReachesASegmentWhoseServerSendsNothing)
{
    server_.SetRoute("/stall",
                     Route().WithEntity(Entity().Length(4194304)).Then(Response()).Then(Response().StallAfter(100000)));
    const std::int32_t id = Probed("/stall");
    auto transfer = std::async(std::launch::async, [&] { return TransferTask(id); });
    ASSERT_TRUE(test_support::WaitFor([&] { return DoneOf(id) >= std::uint64_t{4} * 65536; }, 30s));
    Task(id).pause_event.Set();
    // Well before the 30 s low-speed time that would end the silent connections otherwise.
    ASSERT_EQ(transfer.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(transfer.get(), TransferOutcome::kPaused);
    // What arrived is written and counted, the tail of a block too: never less than the whole blocks
    // seen before the pause, never more than the server sent (on a busy machine the pause can come
    // before every connection has had its 100,000 bytes).
    EXPECT_GE(DoneOf(id), std::uint64_t{4} * 65536);
    EXPECT_LE(DoneOf(id), 4 * 100000u);
    Locked(id, [](DownloadTask& t) { EXPECT_EQ(t.state, TaskState::kDownloading); });
}

TEST_F(TransferTest, TheTargetIsSizedExactlyOnEveryAttempt)
{
    server_.SetRoute("/sized",
                     Route().WithEntity(Entity().Length(123457)).Then(Response()).Then(Response().Status(404)));
    const std::int32_t id = Probed("/sized");
    sandbox_.WriteFile("sized", std::string(200000, 'x')); // an older, larger file
    EXPECT_EQ(TransferTask(id), TransferOutcome::kFailed);
    EXPECT_EQ(Error(id), "服务器未按 Range 返回（HTTP 404）");
    EXPECT_EQ(std::filesystem::file_size(PathOf(id)), 123457u);
}

// A kept plan (from a record) that does not fit the size is planned afresh rather than trusted:
// a range past the end would grow the file, progress past a range's end would claim missing bytes.
TEST_F(TransferTest, APlanThatDoesNotFitTheSizeIsReplanned)
{
    constexpr std::uint64_t kSize = 4194304;
    const std::vector<std::vector<Segment>> plans = {
        {{0, kSize + 99, 0}},                   // past the end
        {{0, 999, 5000}, {1000, kSize - 1, 0}}, // more done than the range holds
        {{500, 100, 0}, {101, kSize - 1, 0}},   // start after end
    };
    int n = 0;
    for (const auto& plan : plans)
    {
        // A link of its own for each case: the engine refuses a link a listed task still has.
        const std::string target = "/fit" + std::to_string(++n);
        server_.SetRoute(target, Route().WithEntity(Entity().Length(kSize).Seed(13)));
        const std::int32_t id = Probed(target);
        Locked(id,
               [&](DownloadTask& t)
               {
                   t.segment_count = static_cast<std::int32_t>(plan.size());
                   std::copy(plan.begin(), plan.end(), t.segment.Writable().begin());
               });
        ASSERT_EQ(TransferTask(id), TransferOutcome::kCompleted) << Error(id);
        // A fresh plan of four ranges (an idle connection may have taken over a slow one's tail):
        // together they cover the file exactly.
        Locked(id,
               [&](DownloadTask& t)
               {
                   EXPECT_GE(t.segment_count, 4);
                   std::vector<Segment> ranges(t.segment.All().begin(), t.segment.All().begin() + t.segment_count);
                   std::sort(ranges.begin(), ranges.end(),
                             [](const Segment& a, const Segment& b) { return a.start < b.start; });
                   std::uint64_t next = 0;
                   for (const Segment& r : ranges)
                   {
                       EXPECT_EQ(r.start, next);
                       next = r.end + 1;
                   }
                   EXPECT_EQ(next, kSize);
               });
        EXPECT_EQ(std::filesystem::file_size(PathOf(id)), kSize);
        EXPECT_EQ(test_support::FileSha256Hex(PathOf(id)), test_support::PatternSha256(13, kSize));
    }
}

TEST_F(TransferTest, FileErrors)
{
    struct Case
    {
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {sandbox_.Join("missing-folder/f"), "无法创建目标文件（磁盘或权限问题）"},
        {"/dev/full", "写盘失败（磁盘可能已满）"},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        // A link of its own for each case: the engine refuses a link a listed task still has.
        const std::string target = "/f" + std::to_string(++n);
        server_.SetRoute(target, Route().WithEntity(Entity().Length(5000)));
        const std::int32_t id = Probed(target);
        const std::string probed_path = PathOf(id);
        Locked(id, [&](DownloadTask& t) { State().table.SetPathLocked(t, c.path); });
        EXPECT_EQ(TransferTask(id), TransferOutcome::kFailed) << c.path;
        EXPECT_EQ(Error(id), c.error) << c.path;
        EXPECT_NE(Locked(id, [](DownloadTask& t) { return t.error_detail.str(); }), "") << c.path;
        EXPECT_EQ(DoneOf(id), 0u);
        // Records of this task must not land beside the device.
        Locked(id, [&](DownloadTask& t) { State().table.SetPathLocked(t, probed_path); });
    }
}

} // namespace
} // namespace engine
