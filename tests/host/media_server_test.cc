/*
 * Tests MediaServer without HTTP: each test maps the fixture's media folder, calls Serve with the
 * path after the token and a Range value, and checks the status, reason, body, headers and stream
 * of the MediaResponse. The cases cover path decoding and refusal of anything leaving the folder,
 * parsing and clamping of ranges, the 4 MiB cap on a range, streaming of whole large files through
 * a descriptor, offsets past 2 GiB, a file the process cannot read, folder ids and content types.
 */
#include "host/services/media_server.h"
#include "tests/host/media_fixture.h"
#include "tests/support/chinese_texts.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace host::services
{
namespace
{

using test::kHugeMark;
using test::kHugeSize;
using test::kTenMiB;
using test::MediaFixture;

class MediaServerTest : public ::testing::Test
{
protected:
    // Every TEST_F needs the media folder to be id "1", because the cases write their paths as
    // "1/...". A failure here stops the test before any case runs.
    void SetUp() override
    {
        const MapResult mapped = server_.MapFolder(media_.Folder(), MediaChannel::kReady);
        ASSERT_TRUE(mapped.ok) << mapped.message;
        ASSERT_EQ(mapped.id, "1");
    }

    MediaFixture media_;
    MediaServer server_;
};

struct ServeCase
{
    std::string rest;
    std::string range;
    int status;
    std::string body;          // checked when `content_range` is not "-"
    std::string content_range; // "" = no such header; "-" = body not checked
    std::string type = {};
};

TEST_F(MediaServerTest, AnswersEachRequestAsMapped)
{
    const std::vector<ServeCase> cases = {
        {"1/hello.txt", "", 200, "hello, media", "", "application/octet-stream"},
        {"1/hello.txt", "bytes=0-4", 206, "hello", "bytes 0-4/12"},
        {"1/hello.txt", "BYTES=7-", 206, "media", "bytes 7-11/12"},
        {"1/hello.txt", "bytes=5-2", 206, ",", "bytes 5-5/12"}, // an end before the start: one byte
        {"1/hello.txt", "bytes=0-999", 206, "hello, media", "bytes 0-11/12"},
        {"1/hello.txt", "bytes=0-1,5-6", 206, "he", "bytes 0-1/12"}, // a second range is ignored
        {"1/hello.txt", "bytes= 3-4", 206, "lo", "bytes 3-4/12"},
        {"1/hello.txt", "bytes=-5", 200, "hello, media", ""}, // a suffix range: the whole file
        {"1/hello.txt", "items=0-1", 200, "hello, media", ""},
        {"1/hello.txt", "bytes=3", 200, "hello, media", ""},
        {"1/hello.txt", "bytes=12-", 416, "", "bytes */12"},
        {"1/hello.txt", "bytes=99999999999999999999999-", 416, "", "bytes */12"},
        {"1/empty.bin", "bytes=0-", 416, "", "bytes */0"},
        {"1/empty.bin", "", 200, "", ""},
        {"1/a..b", "", 200, "two dots inside a name", ""},
        {"1/with%20space.txt", "", 200, "spaced", ""},
        {"1/%E4%B8%AD%E6%96%87%20%E5%90%8D.mp4", "", 200, "chinese name", "", "video/mp4"},
        {"1/中文 名.mp4", "bytes=0-6", 206, "chinese", "bytes 0-6/12", "video/mp4"},
        {"1/50%.txt", "", 200, "percent", ""}, // a "%" without two digits after it stays text
        {"1/50%25.txt", "", 200, "percent", ""},
        {"1/12:30%20clip.webm", "", 200, "colon", "", "video/webm"},
        {"1/sub/inner.PNG", "", 200, "inner", "", "image/png"},
        {"1/sub%2finner.PNG", "", 200, "inner", "", "image/png"},
        {"1/sub-link/inner.PNG", "", 200, "inner", "", "image/png"},
        {"1/in-link", "", 200, "hello, media", ""}, // a link that stays inside is served
        {"1/x.txt?y=1", "", 200, "a name that looks like a query", ""},
        // Refused or missing: 404 with its fixed body.
        {"1/hello.txt?x=1", "", 404, "not found", ""},
        {"1/", "", 404, "not found", ""},
        {"1", "", 404, "not found", ""},
        {"", "", 404, "not found", ""},
        {"2/hello.txt", "", 404, "not found", ""},
        {"01/hello.txt", "", 404, "not found", ""},
        {"1/missing.txt", "", 404, "not found", ""},
        {"1/sub", "", 404, "not found", ""},
        {"1/sub/", "", 404, "not found", ""},
        {"1/fifo", "", 404, "not found", ""},
        {"1/../secret.txt", "", 404, "not found", ""},
        {"1/sub/../../secret.txt", "", 404, "not found", ""},
        {"1/..", "", 404, "not found", ""},
        {"1/%2e%2e/secret.txt", "", 404, "not found", ""},
        {"1/%2E%2E%2Fsecret.txt", "", 404, "not found", ""},
        {"1/sub/%2e%2e", "", 404, "not found", ""},
        {"1//etc/passwd", "", 404, "not found", ""},
        {"1/%2fetc%2fpasswd", "", 404, "not found", ""},
        {"1/hello.txt%00.png", "", 404, "not found", ""},
        {"1/out-link", "", 404, "not found", ""},
        {"1/neighbour-link/neighbour.txt", "", 404, "not found", ""},
        {"1/root-link/etc/passwd", "", 404, "not found", ""},
    };
    // For every case the loop compares the body, the Content-Range header and Content-Length,
    // where an absent header compares equal to "". Content-Type is checked only when the case
    // names one.
    for (const ServeCase& c : cases)
    {
        const MediaResponse r = server_.Serve(c.rest, c.range);
        const std::string what = c.rest + " [" + c.range + "]";
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.body, c.body) << what;
        EXPECT_EQ(r.Header("Content-Range"), c.content_range) << what;
        // Content-Length always matches the body here; for a 404 it is "9", the length of "not
        // found".
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size())) << what;
        EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << what;
        // Small files come back whole in `body`; no descriptor is left open for them.
        EXPECT_FALSE(r.stream.Valid()) << what;
        if (!c.type.empty())
        {
            EXPECT_EQ(r.Header("Content-Type"), c.type) << what;
        }
    }
}

TEST_F(MediaServerTest, HeadersComeInTheirOrder)
{
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // A full 200 answer has five headers in this order. A 206 answer puts Content-Range right
    // after Content-Length, a 416 answer has only three headers, and a 404 answer is text/plain
    // with a 9-byte body.
    EXPECT_EQ(server_.Serve("1/hello.txt", "").headers, (Headers{{"Content-Type", "application/octet-stream"},
                                                                 {"Content-Length", "12"},
                                                                 {"Accept-Ranges", "bytes"},
                                                                 {"Access-Control-Allow-Origin", "*"},
                                                                 {"Cache-Control", "no-cache"}}));
    EXPECT_EQ(server_.Serve("1/sub/inner.PNG", "bytes=1-2").headers, (Headers{{"Content-Type", "image/png"},
                                                                              {"Content-Length", "2"},
                                                                              {"Content-Range", "bytes 1-2/5"},
                                                                              {"Accept-Ranges", "bytes"},
                                                                              {"Access-Control-Allow-Origin", "*"},
                                                                              {"Cache-Control", "no-cache"}}));
    EXPECT_EQ(
        server_.Serve("1/hello.txt", "bytes=20-").headers,
        (Headers{{"Content-Range", "bytes */12"}, {"Content-Length", "0"}, {"Access-Control-Allow-Origin", "*"}}));
    EXPECT_EQ(server_.Serve("1/nothing", "").headers,
              (Headers{{"Content-Type", "text/plain"}, {"Content-Length", "9"}, {"Access-Control-Allow-Origin", "*"}}));
    EXPECT_EQ(server_.Serve("1/nothing", "").reason, "Not Found");
    EXPECT_EQ(server_.Serve("1/hello.txt", "bytes=0-0").reason, "Partial Content");
    EXPECT_EQ(server_.Serve("1/hello.txt", "bytes=99-").reason, "Range Not Satisfiable");
}

// A range is cut at 4 MiB, which is 4194304 bytes. For example, "bytes=0-" ends at 4194303.
// "bytes=8388608-" has only 2097152 bytes left, so it runs to the end at 10485759. An 11-byte
// range crossing the 4 MiB mark is served exactly as asked.
TEST_F(MediaServerTest, RangesOfALargeFileAreCutAtFourMiB)
{
    struct Case
    {
        std::string range;
        std::uint64_t first;
        std::uint64_t last;
    };
    const std::vector<Case> cases = {
        {"bytes=0-", 0, 4194303},
        {"bytes=0-10485759", 0, 4194303},
        {"bytes=8388608-", 8388608, kTenMiB - 1},
        {"bytes=10485759-", kTenMiB - 1, kTenMiB - 1},
        {"bytes=4194300-4194310", 4194300, 4194310},
    };
    for (const Case& c : cases)
    {
        const MediaResponse r = server_.Serve("1/ten.bin", c.range);
        ASSERT_EQ(r.status, 206) << c.range;
        EXPECT_EQ(r.Header("Content-Range"),
                  "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + std::to_string(kTenMiB))
            << c.range;
        ASSERT_EQ(r.body.size(), c.last - c.first + 1) << c.range;
        for (std::uint64_t i = c.first; i <= c.last; i += 4093)
            ASSERT_EQ(r.body[i - c.first], test::TenMiBByte(i)) << c.range << " at " << i;
        EXPECT_EQ(r.body.back(), test::TenMiBByte(c.last)) << c.range;
    }
}

// With no range, a large file is not read into `body`. The answer carries an open descriptor and
// stream_length, and Content-Length still gives the full size.
TEST_F(MediaServerTest, AWholeLargeFileIsStreamedNotRead)
{
    for (const std::string name : {"ten.bin", "huge.bin"})
    {
        MediaResponse r = server_.Serve("1/" + name, "");
        ASSERT_EQ(r.status, 200) << name;
        EXPECT_TRUE(r.body.empty()) << name;
        ASSERT_TRUE(r.stream.Valid()) << name;
        const std::uint64_t size = name == "ten.bin" ? kTenMiB : kHugeSize;
        EXPECT_EQ(r.stream_length, size);
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(size));
        char first = 0;
        // pread at offset 0 shows the descriptor reads from the file's start no matter where its
        // position is. For huge.bin the first byte lies in a hole, so it is '\0'.
        ASSERT_EQ(::pread(r.stream.Get(), &first, 1, 0), 1);
        EXPECT_EQ(first, name == "ten.bin" ? test::TenMiBByte(0) : '\0');
    }
}

// kHugeMark is 2147483648, one past the largest signed 32-bit value. Reading "MARK" back there,
// and getting the last two zero bytes with their exact Content-Range, shows offsets and lengths
// are not cut to 32 bits.
TEST_F(MediaServerTest, OffsetsPastTwoGiBStayExact)
{
    const std::string mark = std::to_string(kHugeMark);
    MediaResponse r = server_.Serve("1/huge.bin", "bytes=" + mark + "-" + std::to_string(kHugeMark + 3));
    ASSERT_EQ(r.status, 206);
    EXPECT_EQ(r.body, "MARK");
    r = server_.Serve("1/huge.bin", "bytes=" + std::to_string(kHugeSize - 2) + "-");
    EXPECT_EQ(r.Header("Content-Range"), "bytes " + std::to_string(kHugeSize - 2) + "-" +
                                             std::to_string(kHugeSize - 1) + "/" + std::to_string(kHugeSize));
    EXPECT_EQ(r.body, std::string(2, '\0'));
    // A start equal to the size is unsatisfiable, just as it is for small files.
    EXPECT_EQ(server_.Serve("1/huge.bin", "bytes=" + std::to_string(kHugeSize) + "-").status, 416);
}

// Root reads every file through its capabilities; this thread gives up the two that override file
// modes while it lives, so the file really is unreadable to it.
class NoFileModeOverride
{
public:
    // If capget fails, ok_ stays false, nothing is changed, and the destructor restores nothing.
    NoFileModeOverride()
    {
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return;
        // Version 3 capabilities come as two 32-bit words. CAP_DAC_OVERRIDE and
        // CAP_DAC_READ_SEARCH are both below 32, so only the first word's effective set needs
        // clearing.
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
        ok_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    // Puts back the saved sets only if they were changed, so the capabilities later tests see are
    // the ones they started with.
    ~NoFileModeOverride()
    {
        if (ok_)
            (void)::syscall(SYS_capset, &header_, saved_);
    }
    NoFileModeOverride(const NoFileModeOverride&) = delete;
    NoFileModeOverride& operator=(const NoFileModeOverride&) = delete;
    [[nodiscard]] bool Ok() const { return ok_; }

private:
    // The header carries the ABI version; pid 0 means the calling thread, since capabilities are
    // held per thread.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool ok_ = false;
};

// With mode 0 and no capability to override it, open fails even for root. Serve then answers 500
// with an empty body, not 404, because the file does exist.
TEST_F(MediaServerTest, AnUnreadableFileGivesServerError)
{
    ::chmod(media_.Join("hello.txt").c_str(), 0);
    NoFileModeOverride no_override;
    ASSERT_TRUE(no_override.Ok());
    const MediaResponse r = server_.Serve("1/hello.txt", "");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.Header("Content-Length"), "0");
}

// Each new folder gets the next id in order of first mapping. A trailing or doubled slash, a file
// inside the folder, and a path through ".." that lands inside it all map to the folder's existing
// id "1". media2 gets its own id "3", so a shared name prefix does not make it the same folder.
TEST(MediaServer, MapsFoldersOnceEach)
{
    MediaFixture media;
    MediaServer server;
    struct Case
    {
        std::string path;
        MediaChannel channel;
        bool ok;
        std::string id_or_message;
    };
    const std::string folder = media.Folder();
    // The first case fails because a folder not yet known needs a ready channel; once the folder
    // is mapped, the third case succeeds even with kNotReady.
    const std::vector<Case> cases = {
        {folder, MediaChannel::kNotReady, false, "媒体通道尚未就绪"},
        {folder + "/", MediaChannel::kReady, true, "1"},
        {folder, MediaChannel::kNotReady, true, "1"}, // known folders need no channel
        {folder + "//", MediaChannel::kReady, true, "1"},
        {folder + "/hello.txt", MediaChannel::kReady, true, "1"},
        {folder + "/sub/../hello.txt", MediaChannel::kReady, true, "1"},
        {folder + "/sub", MediaChannel::kReady, true, "2"},
        {media.Root() + "/media2", MediaChannel::kReady, true, "3"},
        {"", MediaChannel::kReady, false, "路径为空"},
        {folder + "/missing", MediaChannel::kReady, false, "路径不存在"},
    };
    for (const Case& c : cases)
    {
        const MapResult r = server.MapFolder(c.path, c.channel);
        EXPECT_EQ(r.ok, c.ok) << c.path;
        EXPECT_EQ(r.ok ? r.id : r.message, c.id_or_message) << c.path;
    }
    // Id "2" is rooted at media/sub, so inner.PNG is found directly under it.
    EXPECT_EQ(server.Serve("2/inner.PNG", "").body, "inner");
    EXPECT_EQ(server.Serve("3/neighbour.txt", "").status, 200);

    // Folder names differing in case are different folders here.
    test_support::Sandbox box;
    box.WriteFile("Case/f", "upper");
    box.WriteFile("case/f", "lower");
    const MapResult upper = server.MapFolder(box.Join("Case"), MediaChannel::kReady);
    const MapResult lower = server.MapFolder(box.Join("case"), MediaChannel::kReady);
    EXPECT_NE(upper.id, lower.id);
    EXPECT_EQ(server.Serve(lower.id + "/f", "").body, "lower");

    // A relative path is taken from the current folder.
    const auto cwd = std::filesystem::current_path();
    // The working directory is restored right after the call, before any assertion can return
    // early, so later tests see the original one. The relative "media" resolves to the already
    // mapped folder and gets back id "1".
    std::filesystem::current_path(media.Root());
    const MapResult relative = server.MapFolder("media", MediaChannel::kReady);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(relative.id, "1");

    // Clear drops every mapping, so an id that used to work now gets 404.
    server.Clear();
    EXPECT_EQ(server.Serve("1/hello.txt", "").status, 404);
}

TEST(MediaContentType, ByExtensionInAnyCase)
{
    // Only the last extension counts, and its case is ignored. A dot in a folder name does not
    // count as an extension, ".part" after ".mp4" gives the fallback type, and a name that is only
    // ".ogg" is still treated as audio/ogg.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/a/b.MP4", "video/mp4"},
        {"/a/b.jpeg", "image/jpeg"},
        {"/a/b.M4A", "audio/aac"},
        {"/a/b.ts", "video/mp2t"},
        {"/a/b.svg", "image/svg+xml"},
        {"/a/b", "application/octet-stream"},
        {"/a.d/b", "application/octet-stream"},
        {"/a/b.mp4.part", "application/octet-stream"},
        {"/a/.ogg", "audio/ogg"},
    };
    for (const auto& [path, type] : cases)
        EXPECT_EQ(MediaContentType(path), type) << path;
}

} // namespace
} // namespace host::services
