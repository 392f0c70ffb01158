// Integrity checks: the user's expected digest and the server's declared one (Repr-Digest, the older
// Digest) checked after the last byte, a ranged answer's Content-Digest checked against its part,
// and the hash that follows the ranges while they arrive.
#include "engine/digest.h"
#include "engine/engine_state.h"
#include "tests/engine/engine_fixture.h"
#include "tests/fault_server/fault_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace engine
{
namespace
{

using namespace std::chrono_literals;
using test_support::DigestDeclaration;
using test_support::Entity;
using test_support::FaultServer;
using test_support::Response;
using test_support::Route;
using test_support::WaitFor;

constexpr std::uint64_t kLength = 12u << 20; // six ranges

std::string Sha256Of(std::uint32_t seed, std::uint64_t length)
{
    return "sha-256=" + test_support::PatternSha256(seed, length);
}

class IntegrityTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        engine_ = EngineFactory::Create(sandbox_.Path());
        ASSERT_TRUE(engine_);
        // Parts that fail their check are fetched again; the waits between need not be long here.
        engine_->state().transfer_tuning.reconnect_wait_unit_ms = 20;
    }

    TaskSnapshot Get(std::int32_t id)
    {
        TaskSnapshot snapshot;
        (void)engine_->GetTask(id, snapshot);
        return snapshot;
    }

    [[nodiscard]] bool WaitEnded(std::int32_t id)
    {
        return WaitFor(
            [&]
            {
                const TaskState s = Get(id).state;
                return s == TaskState::kDone || s == TaskState::kError;
            },
            60s);
    }

    test_support::Sandbox sandbox_;
    FaultServer server_;
    std::unique_ptr<DownloadEngine> engine_;
};

TEST_F(IntegrityTest, DigestRows)
{
    const std::string wrong = Sha256Of(2, kLength);
    const struct
    {
        const char* name;
        std::string checksum; // the user's; empty: none
        Response answer;
        TaskState end;
        const char* error;
        bool verified;
        std::string shown; // the task's checksum member
    } cases[] = {
        {"match", Sha256Of(1, kLength), Response(), TaskState::kDone, "", true, Sha256Of(1, kLength)},
        {"mismatch", wrong, Response(), TaskState::kError, "校验失败", false, wrong},
        {"absent", "", Response(), TaskState::kDone, "", false, ""},
        {"repr-digest", "", Response().ReprDigest(DigestDeclaration::kTrue), TaskState::kDone, "", true,
         Sha256Of(1, kLength)},
        {"repr-digest-wrong", "", Response().ReprDigest(DigestDeclaration::kWrong), TaskState::kError, "校验失败",
         false, wrong},
        {"legacy-digest", "",
         Response().AddHeader("Digest", "MD5=abc, " + test_support::PatternLegacyDigest(1, kLength)), TaskState::kDone,
         "", true, Sha256Of(1, kLength)},
        {"user-and-server", Sha256Of(1, kLength), Response().ReprDigest(DigestDeclaration::kTrue), TaskState::kDone, "",
         true, Sha256Of(1, kLength)},
        {"content-digest", "", Response().ContentDigest(DigestDeclaration::kTrue), TaskState::kDone, "", false, ""},
        {"content-digest-wrong", "", Response().ContentDigest(DigestDeclaration::kWrong), TaskState::kError, "校验失败",
         false, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/") + c.name + ".bin";
        server_.SetRoute(path, Route().WithEntity(Entity().Length(kLength).Etag("\"e\"")).Then(c.answer));
        const std::int32_t id = engine_->AddTask(server_.Url(path), c.checksum);
        ASSERT_NE(id, 0);
        ASSERT_TRUE(WaitEnded(id));
        const TaskSnapshot task = Get(id);
        EXPECT_EQ(task.state, c.end) << task.error << " " << task.errorDetail;
        EXPECT_EQ(task.error, c.error);
        EXPECT_EQ(task.verified, c.verified);
        EXPECT_EQ(task.checksum, c.shown);
        const std::string file = sandbox_.Join(std::string(c.name) + ".bin");
        ASSERT_TRUE(std::filesystem::exists(file));
        if (std::string_view(c.name) == "content-digest-wrong")
        {
            // Parts that failed their check are not counted (a part cut short by a split could not be
            // checked and keeps its bytes): the record, kept as for any error, resumes the rest.
            EXPECT_LT(task.done, kLength);
            EXPECT_TRUE(std::filesystem::exists(file + ".bnw"));
            continue;
        }
        // Whatever the end, no record is left that could resume the file into the same bytes.
        EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(file + ".bnw"); }, 10s));
        if (c.end == TaskState::kError)
        {
            // A whole file that failed its check is kept as it arrived, for inspection.
            EXPECT_EQ(std::filesystem::file_size(file), kLength);
            EXPECT_NE(task.errorDetail.find("expected"), std::string::npos) << task.errorDetail;
        }
    }
}

TEST_F(IntegrityTest, OtherAlgorithmsAndRefusedChecksums)
{
    server_.SetRoute("/s.bin", Route().WithEntity(Entity().Length(3000)));
    for (const std::string& checksum : {std::string("SHA-1=") + "0000000000000000000000000000000000000000",
                                        std::string("sha-512=") + std::string(128, 'f')})
    {
        const std::int32_t id = engine_->AddTask(server_.Url("/s.bin"), checksum);
        ASSERT_TRUE(WaitEnded(id));
        EXPECT_EQ(Get(id).error, "校验失败") << checksum;
        engine_->RemoveTask(id);
    }
    // Right digests of the same bytes, computed apart from the engine.
    const std::string bytes = test_support::PatternBytes(1, 0, 3000);
    for (const DigestAlgorithm a : {DigestAlgorithm::kSha1, DigestAlgorithm::kSha512})
    {
        Hasher h(a);
        h.Update(bytes);
        const std::string checksum = FormatChecksum(ExpectedDigest{a, h.Final()});
        // The same link once more: the first download finished, so it is asked for again.
        engine::AddOptions options;
        options.checksum = checksum;
        options.again = true;
        const std::int32_t id = engine_->AddLink(server_.Url("/s.bin"), options).id;
        ASSERT_TRUE(WaitEnded(id));
        EXPECT_TRUE(Get(id).verified) << checksum << " " << Get(id).error;
    }
    for (const char* refused : {"sha-256=abc", "md5=d41d8cd98f00b204e9800998ecf8427e", "sha-256", "=00",
                                "sha-1=zz00000000000000000000000000000000000000"})
        EXPECT_EQ(engine_->AddTask(server_.Url("/s.bin"), refused), 0) << refused;
}

TEST(DigestFieldTest, Table)
{
    const std::string a256 = std::string(32, 'a');
    const std::string b512 = std::string(64, 'b');
    const std::string a256_b64 = "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE=";
    const std::string b512_b64 =
        "YmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYg==";
    const struct
    {
        std::string field;
        bool legacy;
        std::optional<ExpectedDigest> expected;
    } cases[] = {
        {"sha-256=:" + a256_b64 + ":", false, ExpectedDigest{DigestAlgorithm::kSha256, a256}},
        {"sha-256=:" + a256_b64 + ":, sha-512=:" + b512_b64 + ":", false,
         ExpectedDigest{DigestAlgorithm::kSha512, b512}},
        {"unixsum=:AAA=:, sha-256=:" + a256_b64 + ":", false, ExpectedDigest{DigestAlgorithm::kSha256, a256}},
        {"sha-256=" + a256_b64, false, std::nullopt},      // not a byte sequence
        {"sha-256=:YWFh:", false, std::nullopt},           // too short for its algorithm
        {"sha-1=:" + a256_b64 + ":", false, std::nullopt}, // not taken from a server
        {"SHA-256=" + a256_b64, true, ExpectedDigest{DigestAlgorithm::kSha256, a256}},
        {"MD5=x, SHA-512=" + b512_b64, true, ExpectedDigest{DigestAlgorithm::kSha512, b512}},
        {"", true, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.legacy ? ParseLegacyDigestField(c.field) : ParseDigestField(c.field), c.expected) << c.field;
}

// Several writers in random order, a part already on disk: the digest is the file's, and the
// bytes that arrived in order were hashed as they came.
TEST(InOrderHasherTest, FollowsWritersInAnyOrder)
{
    test_support::Sandbox sandbox;
    const std::uint64_t size = 8u << 20;
    const std::string content = test_support::PatternBytes(3, 0, size);
    const std::string path = sandbox.WriteFile("f", std::string(size, '\0'));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, content.data(), 1u << 20, 0), 1 << 20);
    InOrderHasher hasher(path, {DigestAlgorithm::kSha256, DigestAlgorithm::kSha1});
    hasher.OnDisk(0, 1u << 20);
    // Four ranges of the rest, each written in 64 KiB blocks by its own thread.
    std::vector<std::thread> writers;
    writers.reserve(4);
    const std::uint64_t share = (size - (1u << 20)) / 4;
    for (int r = 0; r < 4; ++r)
    {
        writers.emplace_back(
            [&, r]
            {
                const std::uint64_t from = (1u << 20) + share * static_cast<std::uint64_t>(r);
                for (std::uint64_t at = from; at < from + share; at += 65536)
                {
                    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(65536, from + share - at));
                    ASSERT_EQ(::pwrite(fd, content.data() + at, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
                    hasher.Written(at, std::span<const char>(content.data() + at, n));
                }
            });
    }
    for (auto& w : writers)
        w.join();
    ::close(fd);
    const std::vector<std::string> digests = hasher.Finish(size);
    ASSERT_EQ(digests.size(), 2u);
    Hasher whole256(DigestAlgorithm::kSha256);
    Hasher whole1(DigestAlgorithm::kSha1);
    whole256.Update(content);
    whole1.Update(content);
    EXPECT_EQ(digests[0], whole256.Final());
    EXPECT_EQ(digests[1], whole1.Final());
}

} // namespace
} // namespace engine
