// Full disks and finished files in folders that no longer let us delete: on a small tmpfs, against
// the fault server. Skipped, with the reason, where mounting is not allowed.
#include "common/text.h"
#include "engine/engine_state.h"
#include "engine/records.h"
#include "engine/transfer.h"
#include "engine/transfer_prepare.h"
#include "platform/unique_fd.h"
#include "tests/engine/engine_fixture.h"
#include "tests/fault_server/fault_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/small_disk.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace engine_test
{
namespace
{

using namespace std::chrono_literals;
using engine::EngineFactory;
using test_support::AllocatedBytes;
using test_support::Entity;
using test_support::FaultServer;
using test_support::Response;
using test_support::Route;
using test_support::SmallDisk;
using test_support::WaitFor;

constexpr std::uint64_t kMiB = std::uint64_t{1024} * 1024;

TaskSnapshot Get(DownloadEngine& engine, std::int32_t id)
{
    TaskSnapshot snapshot;
    (void)engine.GetTask(id, snapshot);
    return snapshot;
}

bool SameAsPattern(const std::string& path, std::uint32_t seed, std::uint64_t size)
{
    const std::string bytes = test_support::Sandbox::ReadFile(path);
    return bytes.size() == size && bytes == test_support::PatternBytes(seed, 0, static_cast<std::size_t>(size));
}

#define REQUIRE_MOUNTED(disk)                                                                                          \
    if (!(disk).Mounted())                                                                                             \
    GTEST_SKIP() << (disk).Why() << "; the full-disk cases need a small tmpfs"

// A server announcing far more than the disk holds: refused at once, with the sizes, and nothing
// reserved; the task keeps its record and can be resumed once there is room.
TEST(DiskSpaceTest, AnAnnouncedLengthBeyondTheFreeSpaceIsRefusedBeforeAnythingIsReserved)
{
    SmallDisk disk(4 * kMiB);
    REQUIRE_MOUNTED(disk);
    FaultServer server;
    server.SetRoute("/huge.iso", Route().WithEntity(Entity().Length(100ull << 30).Etag("\"h\"")));
    auto engine = EngineFactory::Create(disk.Path());
    ASSERT_TRUE(engine);
    const std::uint64_t free_before = disk.FreeBytes();
    const std::int32_t id = engine->AddTask(server.Url("/huge.iso"));
    ASSERT_TRUE(WaitFor([&] { return Get(*engine, id).state == TaskState::kError; }, 10s));

    const TaskSnapshot task = Get(*engine, id);
    EXPECT_EQ(task.error.rfind("磁盘空间不足：还需要 100.0 GB，可用 ", 0), 0u) << task.error;
    EXPECT_EQ(AllocatedBytes(task.path), 0u);
    EXPECT_EQ(std::filesystem::file_size(task.path), 0u);
    EXPECT_GE(disk.FreeBytes() + std::uint64_t{64} * 1024, free_before); // the record's few blocks at most
    EXPECT_EQ(server.RequestCount("/huge.iso"), 1u);                     // the probe only
    EXPECT_TRUE(test_support::Sandbox::Exists(task.path + ".bnw"));
}

TEST(DiskSpaceTest, TheMessageNamesBothSizes)
{
    EXPECT_EQ(engine::FailureText(engine::Failure::NoSpace(100ull << 30, 80ull << 30)),
              "磁盘空间不足：还需要 100.0 GB，可用 80.0 GB");
    EXPECT_EQ(engine::FailureText(engine::Failure::NoSpace(1536, 512)), "磁盘空间不足：还需要 1.5 KB，可用 512 B");
    // The need is rounded up and the free space down, so two sizes a few KiB apart never read alike.
    const struct
    {
        std::uint64_t needed;
        std::uint64_t free;
        const char* text;
    } close_cases[] = {
        {10485760 + 4096, 10485760, "磁盘空间不足：还需要 10.1 MB，可用 10.0 MB"},
        {10485760, 10485760 - 4096, "磁盘空间不足：还需要 10.0 MB，可用 9.9 MB"},
        {1025, 1024, "磁盘空间不足：还需要 1.1 KB，可用 1.0 KB"},
        {(1ull << 30) + 1, (1ull << 30) - 1, "磁盘空间不足：还需要 1.1 GB，可用 1023.9 MB"},
        {2000, 1999, "磁盘空间不足：还需要 2.0 KB，可用 1.9 KB"},
    };
    for (const auto& c : close_cases)
        EXPECT_EQ(engine::FailureText(engine::Failure::NoSpace(c.needed, c.free)), c.text) << c.needed << " " << c.free;
}

void RaceForTheLastSpace(std::uint64_t limit)
{
    SmallDisk disk(8 * kMiB);
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Why() << "; the full-disk cases need a small tmpfs";
    FaultServer server;
    constexpr std::uint64_t kSize = 5 * kMiB;
    server.SetRoute("/a.bin", Route().WithEntity(Entity().Length(kSize).Seed(1).Etag("\"a\"")));
    server.SetRoute("/b.bin", Route().WithEntity(Entity().Length(kSize).Seed(2).Etag("\"b\"")));
    auto engine = EngineFactory::Create(disk.Path());
    ASSERT_TRUE(engine);
    engine->SetSpeedLimit(limit);
    const std::int32_t a = engine->AddTask(server.Url("/a.bin"));
    const std::int32_t b = engine->AddTask(server.Url("/b.bin"));
    const auto ended = [&](std::int32_t id)
    {
        const TaskState state = Get(*engine, id).state;
        return state == TaskState::kDone || state == TaskState::kError;
    };
    ASSERT_TRUE(WaitFor([&] { return ended(a) && ended(b); }, 30s));

    const TaskSnapshot first = Get(*engine, a);
    const TaskSnapshot second = Get(*engine, b);
    ASSERT_NE(first.state, second.state) << first.error << " | " << second.error;
    const TaskSnapshot& done = first.state == TaskState::kDone ? first : second;
    const TaskSnapshot& refused = first.state == TaskState::kDone ? second : first;
    EXPECT_TRUE(SameAsPattern(done.path, done.id == a ? 1 : 2, kSize));
    EXPECT_EQ(refused.error.rfind("磁盘空间不足：还需要 ", 0), 0u) << refused.error;
    EXPECT_EQ(AllocatedBytes(refused.path), 0u);

    ASSERT_EQ(::unlink(done.path.c_str()), 0);
    engine->ResumeTask(refused.id);
    ASSERT_TRUE(WaitFor([&] { return Get(*engine, refused.id).state == TaskState::kDone; }, 30s))
        << Get(*engine, refused.id).error;
    EXPECT_TRUE(SameAsPattern(refused.path, refused.id == a ? 1 : 2, kSize));
}

// Two downloads that each fit, but not together: one finishes, the other stops with the message
// and holds no space (whether the check or the reservation caught it), and finishes once there is room.
// Under a limit tmpfs reserves nothing up front: the first target's unwritten rest must still count.
TEST(DiskSpaceTest, TwoDownloadsRacingForTheLastSpace)
{
    for (const std::uint64_t limit : {std::uint64_t{0}, 64 * kMiB})
    {
        SCOPED_TRACE(limit);
        RaceForTheLastSpace(limit);
        if (HasFatalFailure())
            return;
    }
}

// What a segment that met a full disk leaves: the fetched bytes, the length, and no other blocks.
TEST(DiskSpaceTest, GivingBackKeepsTheFetchedBytesOnly)
{
    SmallDisk disk(16 * kMiB);
    REQUIRE_MOUNTED(disk);
    auto engine = EngineFactory::Create(disk.Path());
    ASSERT_TRUE(engine);
    const std::string path = disk.Join("part.bin");
    constexpr std::uint64_t kSize = 8 * kMiB;
    const std::string head = test_support::PatternBytes(3, 0, std::size_t{256} * 1024);
    const std::string middle = test_support::PatternBytes(3, 4 * kMiB, 100000);
    {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fallocate(fd, 0, 0, static_cast<off_t>(kSize)), 0);
        ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
        ASSERT_EQ(::pwrite(fd, middle.data(), middle.size(), 4 * kMiB), static_cast<ssize_t>(middle.size()));
        ::close(fd);
    }
    ASSERT_GE(AllocatedBytes(path), kSize);
    const test_support::Sandbox scratch;
    const std::int32_t id = AddProbedTask(*engine, scratch, "unused", TaskState::kError);
    WithTask(*engine, id,
             [&](DownloadTask& task)
             {
                 engine->state().table.SetPathLocked(task, path);
                 task.size = kSize;
                 task.segment_count = 2;
                 task.segment.Writable()[0] = {0, 4 * kMiB - 1, head.size()};
                 task.segment.Writable()[1] = {4 * kMiB, kSize - 1, middle.size()};
             });
    DownloadTask* task = nullptr;
    WithTask(*engine, id, [&](DownloadTask& t) { task = &t; });
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        engine::GiveBackUnwritten(engine->state(), *task, fd);
        ::close(fd);
    }
    EXPECT_EQ(std::filesystem::file_size(path), kSize);
    EXPECT_LE(AllocatedBytes(path), head.size() + middle.size() + std::size_t{2} * 4096);
    const std::string bytes = test_support::Sandbox::ReadFile(path);
    EXPECT_EQ(bytes.substr(0, head.size()), head);
    EXPECT_EQ(bytes.substr(4 * kMiB, middle.size()), middle);
}

// Blocks are reserved up front where that is cheap (extents), and on tmpfs only with no limit in
// force: clearing every page first would delay the first byte past what a limit can make up.
TEST(DiskSpaceTest, BlocksAreReservedWhereThatPays)
{
    const struct
    {
        std::int64_t type;
        bool unlimited;
        bool limited;
    } types[] = {
        {0xEF53, true, true},       // ext2, ext3, ext4
        {0x58465342, true, true},   // xfs
        {0x9123683E, true, true},   // btrfs
        {0x01021994, true, false},  // tmpfs
        {0x6969, false, false},     // nfs
        {0x65735546, false, false}, // fuse
        {0, false, false},
    };
    for (const auto& t : types)
    {
        EXPECT_EQ(engine::ReservesBlocks(t.type, false), t.unlimited) << std::hex << t.type;
        EXPECT_EQ(engine::ReservesBlocks(t.type, true), t.limited) << std::hex << t.type;
    }
}

// The same decision on real folders, with and without a limit: a small tmpfs where mounting is
// allowed, and the sandbox's own folder, whatever it lies on. The file gets its length either way,
// its blocks only where reserved.
TEST(DiskSpaceTest, PreparingATargetReservesBlocksAsItsFileSystemAllows)
{
    SmallDisk disk(16 * kMiB);
    const test_support::Sandbox sandbox;
    auto engine = EngineFactory::Create(sandbox.Path());
    ASSERT_TRUE(engine);
    std::vector<std::string> folders{sandbox.Path()};
    if (disk.Mounted())
        folders.push_back(disk.Path());
    constexpr std::uint64_t kSize = 4 * kMiB;
    int n = 0;
    for (const std::uint64_t limit : {std::uint64_t{0}, 100 * kMiB})
    {
        engine->SetSpeedLimit(limit);
        for (const std::string& folder : folders)
        {
            struct statfs fs
            {
            };
            ASSERT_EQ(::statfs(folder.c_str(), &fs), 0);
            const bool reserves = engine::ReservesBlocks(static_cast<std::int64_t>(fs.f_type), limit != 0);
            if (folder == disk.Path())
            {
                EXPECT_EQ(reserves, limit == 0);
            }
            const std::string name = "target-" + std::to_string(++n) + ".bin";
            const std::string path = common::JoinPath(folder, name);
            const std::int32_t id = AddProbedTask(*engine, sandbox, "unused-" + name, TaskState::kError);
            DownloadTask* task = nullptr;
            WithTask(*engine, id, [&](DownloadTask& t) { task = &t; });
            platform::UniqueFd target;
            ASSERT_TRUE(engine::PrepareTarget(engine->state(), *task, path, kSize, target)) << folder;
            EXPECT_EQ(std::filesystem::file_size(path), kSize) << folder;
            if (reserves)
            {
                EXPECT_GE(AllocatedBytes(path), kSize) << folder << " limit " << limit;
            }
            else
            {
                EXPECT_EQ(AllocatedBytes(path), 0u) << folder << " limit " << limit;
            }
        }
    }
}

// A download that completes after its folder stopped letting us delete files must not come back as
// a task at the next start.
TEST(CompletionTest, ARecordThatCannotBeDeletedDoesNotBringTheFinishedFileBack)
{
    SmallDisk disk(16 * kMiB);
    REQUIRE_MOUNTED(disk);
    FaultServer server;
    constexpr std::uint64_t kSize = 2 * kMiB;
    server.SetRoute("/r.bin", Route()
                                  .WithEntity(Entity().Length(kSize).Seed(4).Etag("\"r\""))
                                  .Then(Response())
                                  .Then(Response().Drip(1 * kMiB)));
    const std::string folder = disk.Join("dl");
    std::string path;
    {
        auto engine = EngineFactory::Create(folder);
        ASSERT_TRUE(engine);
        const std::int32_t id = engine->AddTask(server.Url("/r.bin"));
        ASSERT_TRUE(WaitFor([&] { return Get(*engine, id).done > 0; }, 10s));
        if (!test_support::SetImmutable(folder, true))
            GTEST_SKIP() << "the folder cannot be made immutable here";
        ASSERT_TRUE(WaitFor([&] { return Get(*engine, id).state == TaskState::kDone; }, 20s)) << Get(*engine, id).error;
        path = Get(*engine, id).path;
    }
    EXPECT_TRUE(test_support::Sandbox::Exists(path + ".bnw")); // the folder kept it
    EXPECT_TRUE(SameAsPattern(path, 4, kSize));
    ASSERT_TRUE(test_support::SetImmutable(folder, false));

    auto engine = EngineFactory::Create(folder);
    ASSERT_TRUE(engine);
    EXPECT_TRUE(engine->Snapshot().empty());
    EXPECT_TRUE(SameAsPattern(path, 4, kSize));
}

// The download folder deleted while three downloads run and a fourth waits: the three end in error
// with the cause, never done with a path that leads nowhere; the fourth finds the folder made again
// and completes; the three, resumed, start over and complete.
TEST(VanishedFolderTest, DownloadsIntoAFolderThatIsGoneFailAndStartOverOnResume)
{
    test_support::Sandbox sandbox;
    FaultServer server;
    constexpr std::uint64_t kSize = std::uint64_t{256} * 1024;
    // A link of its own for each task: the engine refuses a link a listed task still has.
    for (int i = 0; i < 4; ++i)
        server.SetRoute("/v" + std::to_string(i) + ".bin", Route()
                                                               .WithEntity(Entity().Length(kSize).Seed(7).Etag("\"v\""))
                                                               .Then(Response())
                                                               .Then(Response().Drip(std::uint64_t{128} * 1024)));
    const std::string folder = sandbox.Join("dl");
    auto engine = EngineFactory::Create(folder);
    ASSERT_TRUE(engine);
    std::vector<std::int32_t> ids;
    ids.reserve(4);
    for (int i = 0; i < 4; ++i)
        ids.push_back(engine->AddTask(server.Url("/v" + std::to_string(i) + ".bin")));
    const std::vector<std::int32_t> running(ids.begin(), ids.begin() + 3);
    ASSERT_TRUE(WaitFor(
        [&] {
            return std::all_of(running.begin(), running.end(),
                               [&](std::int32_t id) { return Get(*engine, id).done > 0; });
        },
        10s));
    EXPECT_EQ(Get(*engine, ids[3]).state, TaskState::kQueued);
    std::filesystem::remove_all(folder);

    const auto ended = [&](std::int32_t id)
    {
        const TaskState state = Get(*engine, id).state;
        return state == TaskState::kDone || state == TaskState::kError;
    };
    ASSERT_TRUE(WaitFor([&] { return std::all_of(ids.begin(), ids.end(), ended); }, 20s));
    for (const std::int32_t id : running)
    {
        const TaskSnapshot task = Get(*engine, id);
        EXPECT_EQ(task.state, TaskState::kError) << id;
        EXPECT_EQ(task.error, engine::FailureText(engine::FailureCause::kTargetVanished)) << id;
        EXPECT_NE(task.errorDetail.find(task.path), std::string::npos) << task.errorDetail;
        EXPECT_EQ(task.done, 0u) << "the bytes went with the folder";
    }
    const TaskSnapshot queued = Get(*engine, ids[3]);
    EXPECT_EQ(queued.state, TaskState::kDone) << queued.error << " " << queued.errorDetail;
    EXPECT_TRUE(SameAsPattern(queued.path, 7, kSize));

    for (const std::int32_t id : running)
        engine->ResumeTask(id);
    ASSERT_TRUE(WaitFor([&] { return std::all_of(running.begin(), running.end(), ended); }, 20s));
    for (const std::int32_t id : running)
    {
        const TaskSnapshot task = Get(*engine, id);
        EXPECT_EQ(task.state, TaskState::kDone) << task.error << " " << task.errorDetail;
        EXPECT_TRUE(SameAsPattern(task.path, 7, kSize)) << task.path;
        // The task reads done a moment before the worker deletes its record.
        EXPECT_TRUE(WaitFor([&] { return !test_support::Sandbox::Exists(task.path + ".bnw"); }, 20s)) << task.path;
    }
}

// A folder that refuses new files says why, with the folder, instead of "No such file or directory"
// about an empty path. Immutable, since the tests may run as root, whom a read-only mode does not stop.
TEST(VanishedFolderTest, AFolderThatRefusesNewFilesSaysWhy)
{
    SmallDisk disk(4 * kMiB);
    REQUIRE_MOUNTED(disk);
    FaultServer server;
    server.SetRoute("/f.bin", Route().WithEntity(Entity().Length(1000)));
    const std::string folder = disk.Join("dl");
    auto engine = EngineFactory::Create(folder);
    ASSERT_TRUE(engine);
    if (!test_support::SetImmutable(folder, true))
        GTEST_SKIP() << "the folder cannot be made immutable here";
    const std::int32_t id = engine->AddTask(server.Url("/f.bin"));
    const bool failed = WaitFor([&] { return Get(*engine, id).state == TaskState::kError; }, 10s);
    const TaskSnapshot task = Get(*engine, id);
    ASSERT_TRUE(test_support::SetImmutable(folder, false));
    ASSERT_TRUE(failed) << engine::TaskStateName(static_cast<std::int32_t>(task.state));
    EXPECT_EQ(task.error, engine::FailureText(engine::FailureCause::kCannotCreateTarget));
    EXPECT_EQ(task.errorDetail, std::string(std::strerror(EPERM)) + ": " + folder);
}

} // namespace
} // namespace engine_test
