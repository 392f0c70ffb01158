// Whole downloads through the engine (launcher, worker, probe, transfer, records) against real
// servers on loopback: the fault server and nginx, over HTTP and TLS.
#include "engine/engine_state.h"
#include "engine/records.h"
#include "tests/engine/engine_fixture.h"
#include "tests/fault_server/fault_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/sha256.h"
#include "tests/support/wait_for.h"
#include "tests/test_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace engine
{
namespace
{

using namespace std::chrono_literals;
using test_support::Entity;
using test_support::FaultServer;
using test_support::RangeMode;
using test_support::Response;
using test_support::Route;
using test_support::WaitFor;

std::vector<std::string> FolderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename() != kFolderLockName) // the engine's own, for its whole life
            names.push_back(entry.path().filename().string());
    return names;
}

// Progress a record on disk claims: the sum of its segments; 0 when there is no valid record.
std::uint64_t RecordProgress(const std::string& record)
{
    const auto parsed = ParseRecord(test_support::Sandbox::ReadFile(record));
    if (!parsed)
        return 0;
    std::uint64_t sum = 0;
    for (std::int32_t i = 0; i < parsed->segment_count; ++i)
        sum += parsed->segment[i].done;
    return sum;
}

// Bytes the segment requests asked for (the probe's bytes=0-0 left out).
std::uint64_t AskedBytes(const std::vector<test_support::RecordedRequest>& requests)
{
    std::uint64_t asked = 0;
    for (const auto& request : requests)
    {
        unsigned long long first = 0;
        unsigned long long last = 0;
        if (std::sscanf(request.Header("Range").c_str(), "bytes=%llu-%llu", &first, &last) == 2 && last > 0)
            asked += last - first + 1;
    }
    return asked;
}

// The bytes covered by the requests' ranges, each byte once: a range split for an idle connection, or
// reopened from its offset, asks again for bytes an earlier request already named.
std::uint64_t AskedSpan(const std::vector<test_support::RecordedRequest>& requests)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const auto& request : requests)
    {
        unsigned long long first = 0;
        unsigned long long last = 0;
        if (std::sscanf(request.Header("Range").c_str(), "bytes=%llu-%llu", &first, &last) == 2 && last > 0)
            ranges.emplace_back(first, last);
    }
    std::sort(ranges.begin(), ranges.end());
    std::uint64_t span = 0;
    std::uint64_t covered_to = 0; // one past the last byte counted
    for (const auto& [first, last] : ranges)
    {
        const std::uint64_t from = std::max<std::uint64_t>(first, covered_to);
        if (last + 1 > from)
            span += last + 1 - from;
        covered_to = std::max<std::uint64_t>(covered_to, last + 1);
    }
    return span;
}

class EngineDownloadTest : public ::testing::Test
{
protected:
    void SetUp() override { Start(); }

    void Start()
    {
        engine_ = EngineFactory::Create(sandbox_.Path());
        ASSERT_TRUE(engine_);
    }

    TaskSnapshot Get(std::int32_t id)
    {
        TaskSnapshot snapshot;
        (void)engine_->GetTask(id, snapshot);
        return snapshot;
    }

    [[nodiscard]] bool WaitState(std::int32_t id, TaskState state, std::chrono::milliseconds budget = 30s)
    {
        return WaitFor([&] { return Get(id).state == state; }, budget);
    }

    test_support::Sandbox sandbox_;
    std::unique_ptr<DownloadEngine> engine_;
};

class FaultDownloadTest : public EngineDownloadTest
{
protected:
    FaultServer server_;
};

TEST_F(FaultDownloadTest, RangedDownloadMatchesTheSource)
{
    constexpr std::uint64_t kSize = 5 * 1024 * 1024 + 17;
    server_.SetRoute("/data.bin", Route().WithEntity(Entity().Length(kSize).Seed(7).Etag("\"v1\"")));
    const std::int32_t id = engine_->AddTask(server_.Url("/data.bin"));
    ASSERT_TRUE(WaitState(id, TaskState::kDone)) << Get(id).error;
    const TaskSnapshot done = Get(id);
    EXPECT_EQ(done.size, kSize);
    EXPECT_EQ(done.done, kSize);
    // Planned as four; an idle connection may split a slower range, within eight slots.
    EXPECT_GE(done.segmentCount, 4);
    EXPECT_LE(done.segmentCount, 8);
    EXPECT_EQ(done.speed, 0u);
    EXPECT_EQ(done.path, sandbox_.Join("data.bin"));
    EXPECT_EQ(test_support::FileSha256Hex(done.path), test_support::PatternSha256(7, kSize));
    EXPECT_EQ(FolderEntries(sandbox_.Path()), std::vector<std::string>{"data.bin"});
}

// A file replaced between attempts (other size and ETag): the resume starts over on the same path,
// and the old, longer partial file is cut to the new size.
TEST_F(FaultDownloadTest, AFileReplacedBetweenAttemptsIsFetchedAfresh)
{
    server_.SetRoute("/v", Route()
                               .WithEntity(Entity().Length(6000000).Seed(1).Etag("\"a\""))
                               .Then(Response())
                               .Then(Response().DropAfter(70000))
                               .Then(Response().DropAfter(70000))
                               .Then(Response().DropAfter(70000))
                               .Then(Response().DropAfter(70000))
                               .Then(Response().Status(404)));
    const std::int32_t id = engine_->AddTask(server_.Url("/v"));
    ASSERT_TRUE(WaitState(id, TaskState::kError));
    EXPECT_EQ(Get(id).error, "服务器未按 Range 返回（HTTP 404）");
    EXPECT_GT(Get(id).done, 0u);

    server_.SetRoute("/v", Route().WithEntity(Entity().Length(4500000).Seed(2).Etag("\"b\"")));
    engine_->ResumeTask(id);
    ASSERT_TRUE(WaitState(id, TaskState::kDone)) << Get(id).error;
    const TaskSnapshot task = Get(id);
    EXPECT_EQ(task.path, sandbox_.Join("v"));
    EXPECT_EQ(task.size, 4500000u);
    EXPECT_EQ(test_support::FileSha256Hex(task.path), test_support::PatternSha256(2, 4500000));
}

// Servers at fault, whole downloads through the engine: the server's answers in, the task's end
// state, message, size and file out. An answer that cannot improve ends the task at once.
TEST_F(FaultDownloadTest, ServersAtFault)
{
    engine_->state().transfer_tuning.reconnect_wait_unit_ms = 10;
    constexpr std::uint64_t kBig = std::uint64_t{12} * 1024 * 1024;
    const std::string mon = "Mon, 01 Jan 2024 00:00:00 GMT";
    const std::string tue = "Tue, 02 Jan 2024 00:00:00 GMT";
    const Entity v1 = Entity().Length(kBig).Seed(1).Etag("\"v1\"");
    const Entity v2 = Entity().Length(kBig).Seed(2).Etag("\"v2\"");
    const Response ignores_if_range = Response().IfRange(test_support::IfRangeMode::kAlwaysHonour);
    const std::string big_header(200000, 'x');
    struct Case
    {
        const char* name;
        Route route;
        TaskState state;
        std::string error;
        std::string detail;   // the start of the cause
        std::uint64_t bytes;  // done: the file's size, its bytes the route entity's; error: the bytes counted
        std::size_t requests; // 0: not checked
    };
    const std::vector<Case> cases = {
        {"replaced between the probe and the ranges, If-Range ignored",
         Route().WithEntity(v1).Then(Response()).Then(Response(ignores_if_range).WithEntity(v2)), TaskState::kError,
         "服务器上的文件已更改", "ETag \"v1\" → \"v2\"", 0, 0},
        {"replaced, Last-Modified only",
         Route()
             .WithEntity(Entity().Length(kBig).Seed(1).LastModified(mon))
             .Then(Response())
             .Then(Response(ignores_if_range).WithEntity(Entity().Length(kBig).Seed(2).LastModified(tue))),
         TaskState::kError, "服务器上的文件已更改", "Last-Modified " + mon + " → " + tue, 0, 0},
        {"206 answers with another total",
         Route()
             .WithEntity(Entity().Length(kBig).Seed(1))
             .Then(Response())
             .Then(Response().WithEntity(Entity().Length(kBig + 1).Seed(1))),
         TaskState::kError, "服务器上的文件已更改", "文件大小 12582912 → 12582913", 0, 0},
        {"chunked with a stray Content-Length",
         Route()
             .WithEntity(Entity().Length(16).Seed(5))
             .Then(Response().Range(RangeMode::kIgnore).Chunked().ContentLength("123456")),
         TaskState::kDone, "", "", 16, 2},
        {"chunked 3 MiB with Content-Length 1000",
         Route()
             .WithEntity(Entity().Length(3 << 20).Seed(6))
             .Then(Response().Range(RangeMode::kIgnore).Chunked().ContentLength("1000")),
         TaskState::kDone, "", "", 3 << 20, 2},
        {"200 with two Content-Length values",
         Route()
             .WithEntity(Entity().Length(5000).Seed(7))
             .Then(Response().Range(RangeMode::kIgnore).ContentLength("1000").AddHeader("Content-Length", "5000")),
         TaskState::kError, "服务器响应无效", "服务器的响应格式错误：conflicting Content-Length: 1000, 5000", 0, 1},
        {"206 with a total of *",
         Route()
             .WithEntity(Entity().Length(70000).Seed(8))
             .Then(Response().ContentRange("bytes 0-0/*"))
             .Then(Response()),
         TaskState::kDone, "", "", 70000, 2},
        {"malformed chunked body",
         Route()
             .WithEntity(Entity().Length(300000).Seed(9))
             .Then(Response().Range(RangeMode::kIgnore).BadChunkAfter(70000)),
         TaskState::kError, "服务器响应无效", "服务器的响应格式错误：", 70000, 2},
        {"a header over the limit on the range",
         Route()
             .WithEntity(Entity().Length(100000).Seed(10))
             .Then(Response())
             .Then(Response().AddHeader("X-Big", big_header)),
         TaskState::kError, "服务器响应无效", "服务器的响应头超过上限", 0, 2},
        {"a Content-Length that is not a number on the range",
         Route().WithEntity(Entity().Length(100000).Seed(11)).Then(Response()).Then(Response().ContentLength("lots")),
         TaskState::kError, "服务器响应无效", "服务器的响应格式错误：", 0, 2},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        const std::string target = "/fault" + std::to_string(n++) + ".bin";
        server_.SetRoute(target, c.route);
        const std::int32_t id = engine_->AddTask(server_.Url(target));
        ASSERT_TRUE(WaitFor(
            [&]
            {
                const TaskState s = Get(id).state;
                return s == TaskState::kDone || s == TaskState::kError;
            },
            60s))
            << c.name;
        const TaskSnapshot task = Get(id);
        EXPECT_EQ(task.state, c.state) << c.name << ": " << task.error << " / " << task.errorDetail;
        EXPECT_EQ(task.error, c.error) << c.name;
        EXPECT_EQ(task.errorDetail.substr(0, c.detail.size()), c.detail) << c.name << ": " << task.errorDetail;
        if (c.requests != 0)
        {
            EXPECT_EQ(server_.RequestCount(target), c.requests) << c.name;
        }
        if (c.state == TaskState::kDone)
        {
            EXPECT_EQ(task.size, c.bytes) << c.name;
            EXPECT_EQ(test_support::FileSha256Hex(task.path), test_support::PatternSha256(c.route.entity.seed, c.bytes))
                << c.name;
        }
        else
        {
            // Nothing of another version, nothing of an answer whose end is in doubt, was counted;
            // only what arrived before a body broke.
            EXPECT_EQ(task.done, c.bytes) << c.name;
        }
    }
}

// A range answered "busy" waits as long as the server says, showing it in the task's row, and then
// goes on.
TEST_F(FaultDownloadTest, ABusyRangeWaitsForRetryAfterAndShowsIt)
{
    server_.SetRoute("/busy.bin", Route()
                                      .WithEntity(Entity().Length(100000).Seed(12))
                                      .Then(Response())
                                      .Then(Response().Status(503).AddHeader("Retry-After", "2"))
                                      .Then(Response()));
    const std::int32_t id = engine_->AddTask(server_.Url("/busy.bin"));
    EXPECT_TRUE(WaitFor([&] { return Get(id).statusText == "服务器繁忙，1 秒后重试"; }, 30s)) << Get(id).statusText;
    ASSERT_TRUE(WaitState(id, TaskState::kDone)) << Get(id).error;
    EXPECT_EQ(Get(id).statusText, "");
    EXPECT_EQ(server_.RequestCount("/busy.bin"), 3u);
    EXPECT_EQ(test_support::FileSha256Hex(Get(id).path), test_support::PatternSha256(12, 100000));
}

// An empty file on the server becomes an empty file here and a done task, whichever way the server
// says its length is 0, and leaves no record behind.
// Under a limit the speed a front end reads stays near the limit from one look to the next and never
// drops to nothing while bytes flow. Loose bounds: a busy machine may stall a worker for a moment.
TEST_F(FaultDownloadTest, TheShownSpeedIsSteadyUnderALimit)
{
    constexpr std::uint64_t kLimit = std::uint64_t{200} * 1024;
    constexpr std::uint64_t kSize = std::uint64_t{1200} * 1024;
    server_.SetRoute("/steady.bin", Route().WithEntity(Entity().Length(kSize).Seed(9)));
    engine_->SetSpeedLimit(kLimit);
    const std::int32_t id = engine_->AddTask(server_.Url("/steady.bin"));
    ASSERT_TRUE(WaitFor([&] { return Get(id).speed > 0; }, 20s)) << Get(id).error;
    // The average has settled after a couple of seconds of bytes.
    const auto settle = std::chrono::steady_clock::now() + 2s;
    ASSERT_TRUE(WaitFor([&] { return std::chrono::steady_clock::now() >= settle; }, 5s));
    std::vector<std::uint64_t> seen;
    while (true)
    {
        const TaskSnapshot now = Get(id);
        if (now.state != TaskState::kDownloading || now.done + kLimit / 2 >= kSize)
            break;
        seen.push_back(now.speed);
        std::this_thread::sleep_for(250ms);
    }
    ASSERT_GE(seen.size(), 4u) << "too few looks while downloading";
    const auto [low, high] = std::minmax_element(seen.begin(), seen.end());
    EXPECT_GT(*low, kLimit / 4) << "the speed fell towards nothing while bytes flowed";
    EXPECT_LT(*high, kLimit * 5 / 2);
    EXPECT_LT(static_cast<double>(*high) / static_cast<double>(*low), 2.5);
    ASSERT_TRUE(WaitState(id, TaskState::kDone)) << Get(id).error;
}

TEST_F(FaultDownloadTest, AnEmptyFileIsSavedEmpty)
{
    server_.SetRoute("/empty416", Route().WithEntity(Entity().Length(0)));
    server_.SetRoute("/empty200",
                     Route().WithEntity(Entity().Length(0)).Then(Response().Range(test_support::RangeMode::kIgnore)));
    for (const char* target : {"/empty416", "/empty200"})
    {
        const std::int32_t id = engine_->AddTask(server_.Url(target));
        ASSERT_TRUE(WaitState(id, TaskState::kDone)) << target << ": " << Get(id).error;
        const TaskSnapshot task = Get(id);
        EXPECT_EQ(task.size, 0u) << target;
        EXPECT_EQ(task.path, sandbox_.Join(std::string(target).substr(1))) << target;
        ASSERT_TRUE(std::filesystem::exists(task.path)) << target;
        EXPECT_EQ(std::filesystem::file_size(task.path), 0u) << target;
        // The worker deletes the record just after it marks the task done.
        EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(task.path + ".bnw"); }, 30s)) << target;
    }
}

// Work moved to new connections survives a pause and a restart: the record keeps the ranges as
// they are now, in at most eight slots, and the resumed download is byte-exact.
TEST_F(FaultDownloadTest, RangesSplitForIdleConnectionsRestoreAfterARestart)
{
    constexpr std::uint64_t kSize = 24 << 20;
    const std::uint64_t slow = kSize / 4 * 3; // the last of the four planned ranges
    server_.SetRoute("/split", Route()
                                   .WithEntity(Entity().Length(kSize).Seed(31).Etag("\"s\""))
                                   .ForRangeFrom(slow, Response().Drip(256 << 10)));
    const std::int32_t id = engine_->AddTask(server_.Url("/split"));
    const auto moved = [&]
    {
        for (const auto& request : server_.Requests("/split"))
        {
            unsigned long long first = 0;
            if (std::sscanf(request.Header("Range").c_str(), "bytes=%llu-", &first) == 1 && first > slow)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(WaitFor(moved, 20s));
    engine_->PauseTask(id);
    ASSERT_TRUE(WaitState(id, TaskState::kPaused));
    const std::string path = Get(id).path;
    const auto record = ParseRecord(test_support::Sandbox::ReadFile(path + ".bnw"));
    ASSERT_TRUE(record.has_value());
    // The ranges as they are now, in at most eight slots, still tile the file. Whether the moved tail
    // still has a slot of its own depends on how far it got before the pause (a finished range may
    // give its slot away), so only the tiling and the byte-exact resume are asked.
    EXPECT_LE(record->segment_count, 8);
    EXPECT_TRUE(PlanTiles(kSize, record->segment_count, record->segment));

    engine_.reset();
    Start();
    const std::vector<TaskSnapshot> restored = engine_->Snapshot();
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].path, path);
    engine_->ResumeTask(restored[0].id);
    ASSERT_TRUE(WaitState(restored[0].id, TaskState::kDone)) << Get(restored[0].id).error;
    EXPECT_EQ(test_support::FileSha256Hex(path), test_support::PatternSha256(31, kSize));
}

TEST(Ipv6DownloadTest, ABracketedLoopbackAddressWorks)
{
    FaultServer server(test_support::ListenAddress::kIpv6Loopback);
    test_support::Sandbox sandbox;
    server.SetRoute("/six", Route().WithEntity(Entity().Length(300000).Seed(6)));
    auto engine = EngineFactory::Create(sandbox.Path());
    const std::int32_t id = engine->AddTask(server.Url("/six"));
    TaskSnapshot task;
    ASSERT_TRUE(WaitFor([&] { return engine->GetTask(id, task) && task.state == TaskState::kDone; }, 10s))
        << task.error;
    EXPECT_EQ(test_support::FileSha256Hex(task.path), test_support::PatternSha256(6, 300000));
}

TEST_F(FaultDownloadTest, RemoveWhileProbingEndsTheTaskAtOnce)
{
    server_.SetRoute("/silent", Route().WithEntity(Entity().Length(100)).Then(Response().StallBeforeHeaders()));
    const std::int32_t id = engine_->AddTask(server_.Url("/silent"));
    ASSERT_TRUE(WaitFor([&] { return server_.RequestCount("/silent") == 1; }, 30s));
    engine_->RemoveTask(id);
    EXPECT_FALSE(engine_->GetTask(id, *std::make_unique<TaskSnapshot>()));
    EXPECT_TRUE(WaitFor([&] { return !engine_test::InTable(*engine_, id); }, 30s));
    EXPECT_TRUE(FolderEntries(sandbox_.Path()).empty());
}

TEST_F(FaultDownloadTest, RemoveWhileDownloadingDeletesTheFiles)
{
    server_.SetRoute(
        "/slow",
        Route().WithEntity(Entity().Length(4194304)).Then(Response()).Then(Response().Drip(std::uint64_t{256} * 1024)));
    const std::int32_t id = engine_->AddTask(server_.Url("/slow"));
    ASSERT_TRUE(WaitFor([&] { return Get(id).done > 0; }, 10s));
    engine_->RemoveTask(id);
    EXPECT_TRUE(WaitFor([&] { return !engine_test::InTable(*engine_, id); }, 30s));
    EXPECT_TRUE(FolderEntries(sandbox_.Path()).empty());
}

// An engine stopped mid-transfer keeps the partial file and its record; the next engine on the
// folder restores the task paused and, once resumed, continues every segment where it stopped.
TEST_F(FaultDownloadTest, StopMidTransferThenRestoreAndResume)
{
    constexpr std::uint64_t kSize = 4194304;
    server_.SetRoute("/s", Route()
                               .WithEntity(Entity().Length(kSize).Seed(11).Etag("\"s\""))
                               .Then(Response())
                               .Then(Response().Drip(std::uint64_t{512} * 1024)));
    const std::int32_t id = engine_->AddTask(server_.Url("/s"));
    ASSERT_TRUE(WaitFor([&] { return Get(id).done >= std::uint64_t{4} * 65536; }, 10s));
    engine_.reset();

    const std::string path = sandbox_.Join("s");
    const std::uint64_t saved = RecordProgress(path + ".bnw");
    EXPECT_GT(saved, 0u);
    EXPECT_LT(saved, kSize);

    server_.SetRoute("/s", Route().WithEntity(Entity().Length(kSize).Seed(11).Etag("\"s\"")));
    server_.ClearRequests();
    Start();
    const auto restored = engine_->Snapshot();
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].state, TaskState::kPaused);
    EXPECT_EQ(restored[0].done, saved);
    engine_->ResumeAll();
    ASSERT_TRUE(WaitState(restored[0].id, TaskState::kDone)) << Get(restored[0].id).error;
    EXPECT_EQ(test_support::FileSha256Hex(path), test_support::PatternSha256(11, kSize));
    // Segments with saved progress asked only for the rest. A range split for an idle connection on a
    // busy machine asks its tail a second time (the cut request had named the whole rest); only then
    // may more be asked.
    const auto requests = server_.Requests("/s");
    if (requests.size() <= static_cast<std::size_t>(restored[0].segmentCount))
        EXPECT_EQ(AskedBytes(requests), kSize - saved);
    else
        EXPECT_GE(AskedBytes(requests), kSize - saved);
}

// A download whose length the server does not tell, stopped half-way, comes back paused after a
// restart and, resumed, is fetched whole from its first byte.
TEST_F(FaultDownloadTest, AStreamOfUnknownLengthComesBackAfterARestart)
{
    constexpr std::uint64_t kSize = std::uint64_t{2} * 1024 * 1024;
    const auto stream = [] { return Response().Range(test_support::RangeMode::kIgnore).Chunked(); };
    server_.SetRoute(
        "/u", Route().WithEntity(Entity().Length(kSize).Seed(13)).Then(stream().Drip(std::uint64_t{512} * 1024)));
    const std::int32_t id = engine_->AddTask(server_.Url("/u"));
    ASSERT_TRUE(WaitFor([&] { return Get(id).done >= std::uint64_t{4} * 65536; }, 10s)) << Get(id).error;
    engine_.reset();
    const std::string path = sandbox_.Join("u");
    ASSERT_TRUE(test_support::Sandbox::Exists(path + ".bnw"));

    server_.SetRoute("/u", Route().WithEntity(Entity().Length(kSize).Seed(13)).Then(stream()));
    Start();
    const auto restored = engine_->Snapshot();
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].state, TaskState::kPaused);
    EXPECT_EQ(restored[0].size, 0u);
    engine_->ResumeAll();
    ASSERT_TRUE(WaitState(restored[0].id, TaskState::kDone)) << Get(restored[0].id).error;
    EXPECT_EQ(Get(restored[0].id).size, kSize);
    EXPECT_EQ(test_support::FileSha256Hex(path), test_support::PatternSha256(13, kSize));
    EXPECT_FALSE(test_support::Sandbox::Exists(path + ".bnw"));
}

TEST_F(FaultDownloadTest, AProcessKilledMidTransferResumesToACorrectFile)
{
    constexpr std::uint64_t kSize = std::uint64_t{8} * 1024 * 1024;
    server_.SetRoute("/k", Route()
                               .WithEntity(Entity().Length(kSize).Seed(12).Etag("\"k\""))
                               .Then(Response())
                               .Then(Response().Drip(std::uint64_t{512} * 1024)));
    const std::string driver = std::string(BRENNOWAY_BINARY_DIR) + "/tests/engine/download_driver";
    const std::string dir_env = "BRENNOWAY_DOWNLOAD_DIR=" + sandbox_.Path();
    std::vector<std::string> env_strings = {dir_env};
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string_view(*e).rfind("BRENNOWAY_DOWNLOAD_DIR=", 0) != 0)
            env_strings.emplace_back(*e);
    const auto spawn = [&](std::vector<std::string> args)
    {
        std::vector<char*> argv;
        argv.reserve(args.size() + 2);
        args.insert(args.begin(), driver);
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        envp.reserve(env_strings.size() + 1);
        for (auto& e : env_strings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(::posix_spawn(&pid, driver.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
        return pid;
    };
    const auto wait_exit = [](pid_t pid, std::chrono::milliseconds budget)
    {
        int status = -1;
        const bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, budget);
        if (!ended)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        return status;
    };

    const std::string path = sandbox_.Join("k");
    engine_.reset(); // this test's engine must not touch the folder
    const pid_t first = spawn({"add", server_.Url("/k")});
    ASSERT_GT(first, 0);
    // Killed once a periodic save has recorded progress, in the middle of the transfer.
    const bool progressed = WaitFor([&] { return RecordProgress(path + ".bnw") > 0; }, 15s);
    ::kill(first, SIGKILL);
    const int killed = wait_exit(first, 20s);
    ASSERT_TRUE(progressed);
    ASSERT_TRUE(WIFSIGNALED(killed));
    const std::uint64_t saved = RecordProgress(path + ".bnw");
    ASSERT_LT(saved, kSize);

    server_.SetRoute("/k", Route().WithEntity(Entity().Length(kSize).Seed(12).Etag("\"k\"")));
    server_.ClearRequests();
    const pid_t second = spawn({"resume"});
    ASSERT_GT(second, 0);
    const int resumed = wait_exit(second, 30s);
    ASSERT_TRUE(WIFEXITED(resumed));
    EXPECT_EQ(WEXITSTATUS(resumed), 0);
    EXPECT_EQ(test_support::FileSha256Hex(path), test_support::PatternSha256(12, kSize));
    EXPECT_FALSE(test_support::Sandbox::Exists(path + ".bnw"));
    // The second run continued the segments rather than starting over.
    EXPECT_LE(AskedSpan(server_.Requests("/k")), kSize - saved);
}

// --- nginx: real files, HTTP and TLS ---

// SHA-256 by the system's sha256sum: the debug and sanitizer builds of the test's own hash would
// spend most of the suite's time on the large files.
std::string Sha256Of(const std::string& path)
{
    const std::string command = "sha256sum -b -- '" + path + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {};
    char digest[65] = {};
    const std::size_t n = std::fread(digest, 1, 64, pipe);
    ::pclose(pipe);
    return n == 64 ? std::string(digest, 64) : std::string();
}

// Writes `size` bytes to `path`: one random 1 MiB block, stamped every 4 KiB with the block's number
// and the file's seed value, so every 4 KiB of the file differs and a byte written at a wrong offset shows.
void WriteGeneratedFile(const std::string& path, std::uint64_t size, std::uint64_t seed)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    constexpr std::size_t kBlock = 1 << 20;
    std::vector<std::uint64_t> words(kBlock / 8);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (auto& w : words)
    {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        w = x;
    }
    for (std::uint64_t written = 0, block = 0; written < size; ++block)
    {
        for (std::size_t i = 0; i < words.size(); i += 512)
            words[i] = (block << 32) ^ (i << 8) ^ seed;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - written));
        ASSERT_EQ(std::fwrite(words.data(), 1, n, file), n);
        written += n;
    }
    std::fclose(file);
}

class NginxDownloadTest : public EngineDownloadTest
{
protected:
    static void SetUpTestSuite()
    {
        test_support::NginxOptions options;
        options.slow_rate_bytes_per_second = std::uint64_t{1024} * 1024;
        nginx_ = new test_support::NginxServer(options);
    }
    static void TearDownTestSuite()
    {
        delete nginx_;
        nginx_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(nginx_->Ok()) << nginx_->Error();
        EngineDownloadTest::SetUp();
    }

    // Serves a generated file and returns its SHA-256.
    static std::string Serve(const std::string& name, std::uint64_t size, std::uint64_t seed)
    {
        const std::string path = nginx_->ServedFolder() + "/" + name;
        WriteGeneratedFile(path, size, seed);
        return Sha256Of(path);
    }

    static test_support::NginxServer* nginx_;
};

test_support::NginxServer* NginxDownloadTest::nginx_ = nullptr;

TEST_F(NginxDownloadTest, FilesOfEverySegmentPlanMatchTheSource)
{
    struct Case
    {
        std::uint64_t size;
        std::int32_t segments;
    };
    // An empty file (nginx answers the one-byte probe with 416 and a total of 0) is saved empty.
    const std::vector<Case> cases = {{0, 0}, {1, 1}, {4194303, 1}, {4194304, 4}, {33554432, 6}, {40000000, 6}};
    std::vector<std::pair<std::int32_t, std::string>> started;
    for (const auto& c : cases)
    {
        const std::string name = "plan-" + std::to_string(c.size) + ".bin";
        const std::string sha = Serve(name, c.size, c.size);
        started.emplace_back(engine_->AddTask(nginx_->HttpUrl("/" + name)), sha);
    }
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        const auto [id, sha] = started[i];
        ASSERT_TRUE(WaitState(id, TaskState::kDone)) << cases[i].size << ": " << Get(id).error;
        const TaskSnapshot task = Get(id);
        EXPECT_EQ(task.size, cases[i].size);
        // The plan is the start; ranges may be split for idle connections, within eight slots.
        EXPECT_GE(task.segmentCount, cases[i].segments) << cases[i].size;
        EXPECT_LE(task.segmentCount, 8) << cases[i].size;
        EXPECT_EQ(std::filesystem::file_size(task.path), cases[i].size);
        EXPECT_EQ(Sha256Of(task.path), sha) << cases[i].size;
    }
}

TEST_F(NginxDownloadTest, TlsChecksTheCertificate)
{
    const std::string sha = Serve("tls.bin", 4194304 + 3, 99);
    // Without the test CA the server is a stranger: the probe fails like any connection failure.
    ::unsetenv("BRENNOWAY_CA_BUNDLE");
    const std::int32_t refused = engine_->AddTask(nginx_->HttpsUrl("/tls.bin"));
    ASSERT_TRUE(WaitState(refused, TaskState::kError));
    EXPECT_EQ(Get(refused).error, "连接服务器失败");
    EXPECT_TRUE(Get(refused).errorDetail.starts_with("服务器证书不受信任：")) << Get(refused).errorDetail;
    engine_.reset();

    ::setenv("BRENNOWAY_CA_BUNDLE", nginx_->CaFile().c_str(), 1);
    Start();
    const std::int32_t id = engine_->AddTask(nginx_->HttpsUrl("/tls.bin"));
    const bool done = WaitState(id, TaskState::kDone);
    const TaskSnapshot task = Get(id);
    engine_.reset();
    ::unsetenv("BRENNOWAY_CA_BUNDLE");
    ASSERT_TRUE(done) << task.error;
    EXPECT_GE(task.segmentCount, 4);
    EXPECT_LE(task.segmentCount, 8);
    EXPECT_EQ(Sha256Of(task.path), sha);
}

TEST_F(NginxDownloadTest, ALargeFileMatchesTheSource)
{
    constexpr std::uint64_t kSize = 256ULL * 1024 * 1024 + 12345;
    const std::string sha = Serve("large.bin", kSize, 256);
    const auto started = std::chrono::steady_clock::now();
    const std::int32_t id = engine_->AddTask(nginx_->HttpUrl("/large.bin"));
    ASSERT_TRUE(WaitState(id, TaskState::kDone, 120s)) << Get(id).error;
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const TaskSnapshot task = Get(id);
    EXPECT_GE(task.segmentCount, 6);
    EXPECT_LE(task.segmentCount, 8);
    EXPECT_EQ(Sha256Of(task.path), sha);
    std::printf("256 MiB over loopback: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    std::filesystem::remove(nginx_->ServedFolder() + "/large.bin");
}

TEST_F(NginxDownloadTest, PauseAndResumeMidTransfer)
{
    constexpr std::uint64_t kSize = std::uint64_t{6} * 1024 * 1024;
    const std::string sha = Serve("pause.bin", kSize, 5);
    const std::int32_t id = engine_->AddTask(nginx_->SlowUrl("/pause.bin"));
    ASSERT_TRUE(WaitFor([&] { return Get(id).done >= std::uint64_t{512} * 1024; }, 10s));
    engine_->PauseTask(id);
    ASSERT_TRUE(WaitFor([&] { return !engine_test::RunningOf(*engine_, id); }, 30s));
    const TaskSnapshot paused = Get(id);
    EXPECT_EQ(paused.state, TaskState::kPaused);
    EXPECT_LT(paused.done, kSize);
    EXPECT_EQ(RecordProgress(paused.path + ".bnw"), paused.done);

    engine_->ResumeTask(id);
    std::uint64_t lowest = paused.done;
    ASSERT_TRUE(WaitFor(
        [&]
        {
            const TaskSnapshot now = Get(id);
            lowest = std::min(lowest, now.done);
            return now.state == TaskState::kDone || now.state == TaskState::kError;
        },
        20s));
    EXPECT_EQ(Get(id).state, TaskState::kDone) << Get(id).error;
    EXPECT_EQ(lowest, paused.done); // progress kept, never started over
    EXPECT_EQ(Sha256Of(paused.path), sha);
}

TEST_F(NginxDownloadTest, TheRateLimitHoldsOnAverage)
{
    constexpr std::uint64_t kSize = std::uint64_t{3} * 1024 * 1024;
    constexpr std::uint64_t kLimit = std::uint64_t{1024} * 1024;
    const std::string sha = Serve("limited.bin", kSize, 6);
    engine_->SetSpeedLimit(kLimit);
    const std::int32_t id = engine_->AddTask(nginx_->HttpUrl("/limited.bin"));
    ASSERT_TRUE(WaitFor([&] { return Get(id).done > 0; }, 10s));
    const auto first_bytes = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitState(id, TaskState::kDone, 20s)) << Get(id).error;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_bytes).count();
    // About 3 s at the limit; loose bounds, since precise figures belong to benchmarks.
    const double rate = static_cast<double>(kSize) / seconds;
    EXPECT_GT(rate, kLimit * 0.5) << seconds << " s";
    EXPECT_LT(rate, kLimit * 1.6) << seconds << " s";
    EXPECT_EQ(Sha256Of(Get(id).path), sha);
}

} // namespace
} // namespace engine
