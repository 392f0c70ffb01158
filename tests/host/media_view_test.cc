// The media server as the page sees it: requests made by a real web view's fetch and media
// elements, over the "media" scheme and over the loopback HTTP server.
#include "host/services/media_http.h"
#include "host/services/media_scheme.h"
#include "host/services/media_server.h"
#include "tests/host/gtk_display.h"
#include "tests/host/media_fixture.h"
#include "tests/host/web_view_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace host::services
{
namespace
{

// AddressSanitizer keeps freed blocks in a quarantine of a few hundred MiB, so resident memory says
// nothing about whole-file reads in that build; the bounds are checked in the others.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

using test::kHugeMark;
using test::kHugeSize;

// Adapts the harness's scheme callback to AnswerMediaSchemeRequest. `server` is the MediaServer
// pointer handed to AddScheme in SetUpTestSuite, so the server must outlive the web view;
// TearDownTestSuite keeps this by deleting the harness first.
void AnswerScheme(WebKitURISchemeRequest* request, gpointer server) noexcept
{
    AnswerMediaSchemeRequest(request, *static_cast<const MediaServer*>(server));
}

// A two-second mono WAV of silence: enough for a media element to load and seek.
std::string SilentWav()
{
    const std::uint32_t rate = 8000;
    // 16-bit mono is two bytes per sample, so two seconds at 8000 Hz is 8000 * 2 * 2 = 32000 data
    // bytes.
    const std::uint32_t data = rate * 2 * 2;
    // A 44-byte header skeleton: "RIFF" plus size and "WAVE" (12), "fmt " plus 20 bytes for its
    // size and 16-byte body (24), and "data" plus its size (8). The underscores are overwritten
    // below.
    std::string w = "RIFF____WAVEfmt " + std::string(20, '_') + "data____";
    // Writes `v` little-endian at byte offset `at`, as RIFF headers store numbers; put16 does the
    // same for two bytes.
    auto put32 = [&](std::size_t at, std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            w[at + i] = static_cast<char>(v >> (8 * i));
    };
    auto put16 = [&](std::size_t at, std::uint16_t v)
    {
        w[at] = static_cast<char>(v);
        w[at + 1] = static_cast<char>(v >> 8);
    };
    // The RIFF size counts everything after its first 8 bytes: 36 header bytes plus the data, 36 +
    // 32000 = 32036.
    put32(4, 36 + data);
    // fmt chunk: body size 16, format 1 (PCM), one channel, 8000 Hz, byte rate 16000, block align
    // 2 and 16 bits per sample.
    put32(16, 16);
    put16(20, 1);
    put16(22, 1);
    put32(24, rate);
    put32(28, rate * 2);
    put16(32, 2);
    put16(34, 16);
    // Data chunk length. The 32000 zero bytes appended after it are 16-bit zero samples, i.e.
    // silence.
    put32(40, data);
    return w + std::string(data, '\0');
}

// Every test in the suite shares one display, media server, loopback HTTP server and web view.
// They are built once in SetUpTestSuite, and SetUp skips every test when there is no display.
class MediaViewTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        std::string why;
        // Without a display nothing is built and harness_ stays null. SetUp then skips each test
        // before it touches the null pointers.
        if (!test::EnsureDisplay(&why))
            return;
        media_ = new test::MediaFixture();
        server_ = new MediaServer();
        http_ = new MediaHttpServer(*server_);
        ASSERT_TRUE(http_->Start());
        // Every case URL begins with "1/", so the fixture folder must be the first thing mapped
        // and get id "1".
        ASSERT_EQ(server_->MapFolder(media_->Folder(), MediaChannel::kReady).id, "1");
        harness_ = new test::WebViewHarness();
        // The "media" scheme is added before Load, with server_ as the data passed back to
        // AnswerScheme on every request.
        harness_->AddScheme("media", AnswerScheme, server_);
        ASSERT_TRUE(harness_->Load());
    }

    // Deletes in the reverse order of building, so the web view, which holds server_ as scheme
    // data, goes before the server. Only harness_ is reset, since it is the pointer SetUp checks.
    static void TearDownTestSuite()
    {
        delete harness_;
        delete http_;
        delete server_;
        delete media_;
        harness_ = nullptr;
    }

    void SetUp() override
    {
        std::string why;
        if (!test::EnsureDisplay(&why))
            GTEST_SKIP() << why;
        // A display with a failed SetUpTestSuite leaves harness_ null; this fails the test instead
        // of dereferencing it.
        ASSERT_NE(harness_, nullptr);
    }

    // Fetches `url` with an optional Range header; "status|length|first 40 bytes as text".
    static std::string Fetch(const std::string& url, const std::string& range = "")
    {
        // `url` and `range` are spliced into the script inside single quotes, so neither may
        // contain one. Example: bytes=0-4 of hello.txt yields "206|5|hello". The length is the
        // full body, and only the first 40 bytes are decoded.
        const std::string headers = range.empty() ? "{}" : "{Range: '" + range + "'}";
        return harness_->Run("const r = await fetch('" + url + "', {headers: " + headers +
                             "});"
                             "const b = new Uint8Array(await r.arrayBuffer());"
                             "return r.status + '|' + b.length + '|' + new TextDecoder().decode(b.slice(0, 40));");
    }

    // Raw pointers owned by the suite: created in SetUpTestSuite, freed in TearDownTestSuite.
    static inline test::MediaFixture* media_ = nullptr;
    static inline MediaServer* server_ = nullptr;
    static inline MediaHttpServer* http_ = nullptr;
    static inline test::WebViewHarness* harness_ = nullptr;
};

TEST_F(MediaViewTest, FetchesAnswerAsTheServerSaysOverBothTransports)
{
    struct Case
    {
        std::string rest;
        std::string range;
        std::string want;
    };
    // Each case is the path after the prefix, an optional Range, and the expected
    // "status|length|text". Encoded dots and slashes, links that lead out of the folder, a query
    // string, the bare folder and the unmapped id 7 all share the 9-byte "not found" 404. A range
    // starting at the 12-byte file's end gives 416 with no body.
    const std::vector<Case> cases = {
        {"1/hello.txt", "", "200|12|hello, media"},
        {"1/hello.txt", "bytes=0-4", "206|5|hello"},
        {"1/hello.txt", "bytes=7-", "206|5|media"},
        {"1/hello.txt", "bytes=12-", "416|0|"},
        {"1/a..b", "", "200|22|two dots inside a name"},
        {"1/%E4%B8%AD%E6%96%87%20%E5%90%8D.mp4", "", "200|12|chinese name"},
        {"1/with%20space.txt", "", "200|6|spaced"},
        {"1/sub/inner.PNG", "", "200|5|inner"},
        {"1/hello.txt?x=1", "", "404|9|not found"},
        {"1/", "", "404|9|not found"},
        {"1/%2e%2e/secret.txt", "", "404|9|not found"},
        {"1/sub/%2E%2E%2F%2E%2E%2Fsecret.txt", "", "404|9|not found"},
        {"1/..%2fsecret.txt", "", "404|9|not found"},
        {"1/out-link", "", "404|9|not found"},
        {"1/neighbour-link/neighbour.txt", "", "404|9|not found"},
        {"1/%2fetc%2fpasswd", "", "404|9|not found"},
        {"7/hello.txt", "", "404|9|not found"},
        {"1/ten.bin", "bytes=0-", "206|4194304|"},
    };
    // The same cases run over the media scheme and over the HTTP prefix, so both transports must
    // answer identically.
    for (const std::string& prefix : {std::string(kMediaSchemePrefix), http_->Prefix()})
        for (const Case& c : cases)
        {
            std::string got = Fetch(prefix + c.rest, c.range);
            // ten.bin's body is binary, so only "status|length|" is kept: the text up to and
            // including the second '|'. The open range is capped at 4194304 bytes (4 MiB).
            if (c.rest == "1/ten.bin")
                got = got.substr(0, got.find('|', got.find('|') + 1) + 1);
            // The first seven characters of the prefix tell the two transports apart in a failure
            // message.
            EXPECT_EQ(got, c.want) << prefix.substr(0, 7) << " " << c.rest << " [" << c.range << "]";
        }
}

TEST_F(MediaViewTest, RangesOfASparseFilePastTwoGiBWithoutMemoryGrowth)
{
    const std::size_t before = test::ResidentBytes();
    for (const std::string& prefix : {std::string(kMediaSchemePrefix), http_->Prefix()})
    {
        const std::string url = prefix + "1/huge.bin";
        // The four bytes at kHugeMark read back as "MARK", so the range offset reaches the exact
        // spot in the sparse file.
        EXPECT_EQ(Fetch(url, "bytes=" + std::to_string(kHugeMark) + "-" + std::to_string(kHugeMark + 3)), "206|4|MARK");
        // An open range starting 10 bytes before the end answers exactly those 10 bytes, not the
        // range cap.
        const std::string last = "bytes=" + std::to_string(kHugeSize - 10) + "-";
        EXPECT_EQ(Fetch(url, last).substr(0, 7), "206|10|");
        // Thirty-two 4 MiB answers spread over the file: 128 MiB read in all.
        const std::string sweep = harness_->Run("let total = 0;"
                                                "for (let i = 0; i < 32; ++i) {"
                                                "  const start = i * 67108864;"
                                                "  const r = await fetch('" +
                                                    url +
                                                    "', {headers: {Range: 'bytes=' + start + '-'}});"
                                                    "  if (r.status !== 206) return 'status ' + r.status;"
                                                    "  total += (await r.arrayBuffer()).byteLength;"
                                                    "}"
                                                    "return String(total);",
                                                240000);
        // Each open-ended answer is cut to kMaxRangeBytes, so the sum must be 32 of them whichever
        // transport served it.
        EXPECT_EQ(sweep, std::to_string(32ull * kMaxRangeBytes)) << prefix.substr(0, 7);
    }
    const std::size_t after = test::ResidentBytes();
    if (kMemoryIsMeasurable)
    {
        // With 128 MiB read over each transport, resident memory may grow by less than 96 MiB, so
        // answers must not be kept or read whole.
        EXPECT_LT(after, before + std::size_t{96} * 1024 * 1024) << "before " << before << ", after " << after;
    }
}

TEST_F(MediaViewTest, AudioLoadsAndSeeksOverHttp)
{
    test_support::Sandbox box;
    box.WriteFile("tone.wav", SilentWav());
    // Mapping the file's own path gives a new id, and the file is then reached under that id by
    // its name.
    const MapResult mapped = server_->MapFolder(box.Join("tone.wav"), MediaChannel::kReady);
    ASSERT_TRUE(mapped.ok);
    const std::string url = http_->Prefix() + mapped.id + "/tone.wav";
    // Waiting for metadata and then seeking to 1.5 s makes the audio element load and seek the
    // file over the HTTP server. A media error rejects the metadata wait with its code.
    const std::string result = harness_->Run("const a = document.createElement('audio');"
                                             "a.preload = 'auto'; a.muted = true;"
                                             "const meta = new Promise((ok, no) => {"
                                             "  a.onloadedmetadata = ok; a.onerror = () => no(a.error.code); });"
                                             "a.src = '" +
                                                 url +
                                                 "'; document.body.appendChild(a);"
                                                 "await meta;"
                                                 "const seeked = new Promise(ok => { a.onseeked = ok; });"
                                                 "a.currentTime = 1.5; await seeked;"
                                                 "return a.duration.toFixed(1) + ' ' + a.currentTime.toFixed(1);",
                                             30000);
    // A duration of 2.0 follows from SilentWav's 32000 data bytes at a byte rate of 16000 per
    // second.
    EXPECT_EQ(result, "2.0 1.5");
}

// Reads one whole response from the HTTP server on a plain socket, counting the body's bytes.
std::uint64_t CountBodyBytes(int port, const std::string& path, std::string* head)
{
    // Returns 0 when the connection to the loopback port fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A server that stops answering ends the read instead of the test run.
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return 0;
    // "Connection: close" makes the server end the stream after one response, which is what ends
    // the read loop below (recv returns 0).
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::vector<char> buffer(1 << 20);
    std::uint64_t body = 0;
    bool in_body = false;
    while (true)
    {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        // A negative result also covers the 10-second receive timeout set above.
        if (n <= 0)
            break;
        if (in_body)
        {
            body += static_cast<std::uint64_t>(n);
            continue;
        }
        // Bytes collect in `head` until the blank line. Body bytes that arrived in the same read
        // are counted, and `head` is cut before the CRLF CRLF. Example: 100 bytes with the blank
        // line at 60 count 100 - 60 - 4 = 36 body bytes.
        head->append(buffer.data(), static_cast<std::size_t>(n));
        const std::size_t end = head->find("\r\n\r\n");
        if (end != std::string::npos)
        {
            in_body = true;
            body += head->size() - end - 4;
            head->resize(end);
        }
    }
    ::close(fd);
    return body;
}

// The same, on a thread, while this thread runs the main loop that serves it; `tick` runs on every
// loop turn.
std::uint64_t RawGet(int port, const std::string& path, std::string* head, const std::function<void()>& tick = {})
{
    // The client blocks in recv on its own thread because the server answers from this thread's
    // main loop; doing both on one thread would never return.
    std::atomic<bool> done{false};
    std::uint64_t body = 0;
    std::thread client(
        [&]
        {
            body = CountBodyBytes(port, path, head);
            done = true;
        });
    (void)test::RunUntil(
        [&]
        {
            if (tick)
                tick();
            return done.load();
        },
        std::chrono::seconds(120));
    // join waits for the client even if RunUntil gave up after 120 s, and the client's own receive
    // timeout ends it. `body` and `head` are read only after the join.
    client.join();
    return body;
}

TEST_F(MediaViewTest, OnlyTheTokenOpensTheHttpServer)
{
    const std::string& prefix = http_->Prefix();
    ASSERT_EQ(prefix.rfind("http://127.0.0.1:", 0), 0u) << "loopback only";
    const int port = std::stoi(prefix.substr(17, prefix.find('/', 17) - 17));
    // token_path is "/TOKEN/", which is the part each request path must begin with.
    const std::string token_path = prefix.substr(prefix.find('/', 17));
    ASSERT_EQ(token_path.size(), 34u) << "a slash, 32 hexadecimal digits, a slash";
    // Three paths must be refused: no token, a well-formed but wrong token, and the slash plus
    // only the first 31 digits of the real token.
    for (const std::string& path :
         {std::string("/1/hello.txt"), std::string("/0123456789abcdef0123456789abcdef/1/hello.txt"),
          token_path.substr(0, 32) + "/1/hello.txt"})
    {
        std::string head;
        (void)RawGet(port, path, &head);
        EXPECT_EQ(head.rfind("HTTP/1.1 404", 0), 0u) << path << "\n" << head;
    }
    std::string head;
    // 12 is the length of hello.txt, reached only with the full token path.
    EXPECT_EQ(RawGet(port, token_path + "1/hello.txt", &head), 12u);
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
}

TEST_F(MediaViewTest, AWholeTwoGiBFileIsStreamedWithoutMemoryGrowth)
{
    const std::string& prefix = http_->Prefix();
    const int port = std::stoi(prefix.substr(17, prefix.find('/', 17) - 17));
    const std::string path = prefix.substr(prefix.find('/', 17)) + "1/huge.bin";
    const std::size_t before = test::ResidentBytes();
    std::size_t peak = before;
    std::string head;
    // tick samples resident memory on each main-loop turn, so the peak during the stream is
    // caught, not just the level at the end.
    const std::uint64_t body = RawGet(port, path, &head, [&] { peak = std::max(peak, test::ResidentBytes()); });
    EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(kHugeSize)), std::string::npos) << head;
    // A request without Range gets the whole file in one 200 answer, unlike the capped open
    // ranges.
    EXPECT_EQ(body, kHugeSize);
    if (kMemoryIsMeasurable)
    {
        // Growth is bounded by 64 MiB while kHugeSize bytes pass through, so the server must
        // stream the file rather than read it whole.
        EXPECT_LT(peak, before + std::size_t{64} * 1024 * 1024) << "before " << before << ", peak " << peak;
    }
}

} // namespace
} // namespace host::services
