// Request headers a task carries (a browser's Referer, User-Agent and cookies, and the user's own
// headers): the Netscape cookie lines and header lines as read, then against the fault server: every
// request of a task carries them (the probe, each range, a reconnect), a redirect to another host
// gets only the cookies whose domain matches it and never Authorization, a restart brings them back,
// and none of their values reaches the download folder or a listing.
#include "common/text.h"
#include "engine/engine_state.h"
#include "engine/file_naming.h"
#include "engine/request_headers.h"
#include "tests/engine/engine_fixture.h"
#include "tests/fault_server/fault_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace engine
{
namespace
{

using namespace std::chrono_literals;
using test_support::Entity;
using test_support::FaultServer;
using test_support::ListenAddress;
using test_support::RecordedRequest;
using test_support::Response;
using test_support::Route;
using test_support::WaitFor;

constexpr std::int64_t kNow = 1'800'000'000;

// A Netscape cookie line.
std::string Cookie(std::string_view domain, bool subdomains, std::string_view path, bool secure, std::int64_t expiry,
                   std::string_view name, std::string_view value)
{
    std::string line(domain);
    line.append("\t").append(subdomains ? "TRUE" : "FALSE");
    line.append("\t").append(path);
    line.append("\t").append(secure ? "TRUE" : "FALSE");
    line.append("\t").append(std::to_string(expiry));
    line.append("\t").append(name).append("\t").append(value);
    return line;
}

TEST(CookieLines, Table)
{
    const std::string live = Cookie("example.org", true, "/", false, kNow + 60, "a", "1");
    const std::string session = Cookie(".example.org", true, "/dl", true, 0, "b", "two words=");
    const std::string http_only = "#HttpOnly_" + Cookie("files.example.org", false, "/", true, 0, "sid", "x");
    const struct
    {
        const char* name;
        std::string text;
        bool ok;
        std::vector<std::string> kept; // when ok
        const char* why;               // when not
    } cases[] = {
        {"empty", "", true, {}, ""},
        {"comments and blanks",
         "# Netscape HTTP Cookie File\n# https://curl.se/docs/http-cookies.html\n\n  \n" + live,
         true,
         {live},
         ""},
        {"windows line ends", live + "\r\n" + session + "\r\n", true, {live, session}, ""},
        {"httponly prefix kept", http_only, true, {http_only}, ""},
        {"expired dropped",
         Cookie("example.org", false, "/", false, kNow - 1, "old", "v") + "\n" + live,
         true,
         {live},
         ""},
        {"expiring now dropped", Cookie("example.org", false, "/", false, kNow, "old", "v"), true, {}, ""},
        // A browser's cookies API gives fractions of a second; some exporters write -1 for a session.
        {"fraction cut",
         "example.org\tFALSE\t/\tFALSE\t1900000000.25\tn\tv",
         true,
         {Cookie("example.org", false, "/", false, 1900000000, "n", "v")},
         ""},
        {"expired with a fraction", "example.org\tFALSE\t/\tFALSE\t1700000000.9\tn\tv", true, {}, ""},
        {"negative is a session",
         "example.org\tFALSE\t/\tFALSE\t-1\tn\tv",
         true,
         {Cookie("example.org", false, "/", false, 0, "n", "v")},
         ""},
        {"dot without digits",
         "example.org\tFALSE\t/\tFALSE\t5.\tn\tv",
         false,
         {},
         "cookies line 1: the expiry is a number of seconds (0: a session cookie)"},
        {"empty value",
         Cookie("example.org", false, "/", false, 0, "e", ""),
         true,
         {Cookie("example.org", false, "/", false, 0, "e", "")},
         ""},
        {"lower-case flags",
         "example.org\ttrue\t/\tfalse\t0\tn\tv",
         true,
         {"example.org\ttrue\t/\tfalse\t0\tn\tv"},
         ""},
        {"six fields",
         "example.org\tFALSE\t/\tFALSE\t0\tname",
         false,
         {},
         "cookies line 1: a cookie line has seven tab-separated fields"},
        {"spaces for tabs",
         "example.org FALSE / FALSE 0 n v",
         false,
         {},
         "cookies line 1: a cookie line has seven tab-separated fields"},
        {"bad flag",
         "example.org\tYES\t/\tFALSE\t0\tn\tv",
         false,
         {},
         "cookies line 1: includeSubdomains and secure are TRUE or FALSE"},
        {"relative path",
         live + "\nexample.org\tFALSE\tdl\tFALSE\t0\tn\tv",
         false,
         {},
         "cookies line 2: the path starts with / and holds no blank or ';'"},
        {"expiry not a number",
         "example.org\tFALSE\t/\tFALSE\tsoon\tn\tv",
         false,
         {},
         "cookies line 1: the expiry is a number of seconds (0: a session cookie)"},
        {"name with brackets",
         "example.org\tFALSE\t/\tFALSE\t0\ta[b]\tv",
         true,
         {"example.org\tFALSE\t/\tFALSE\t0\ta[b]\tv"},
         ""},
        {"nameless dropped", "example.org\tFALSE\t/\tFALSE\t0\t\tv\n" + live, true, {live}, ""},
        {"name with a blank",
         "example.org\tFALSE\t/\tFALSE\t0\ta b\tv",
         false,
         {},
         "cookies line 1: the cookie name holds a blank, ';', '=' or a control character"},
        {"name with =",
         "example.org\tFALSE\t/\tFALSE\t0\ta=b\tv",
         false,
         {},
         "cookies line 1: the cookie name holds a blank, ';', '=' or a control character"},
        {"semicolon in value",
         "example.org\tFALSE\t/\tFALSE\t0\tn\tv; other=1",
         false,
         {},
         "cookies line 1: the cookie value holds a control character or ';'"},
        {"control character in value",
         std::string("example.org\tFALSE\t/\tFALSE\t0\tn\tv\x01"),
         false,
         {},
         "cookies line 1: the cookie value holds a control character or ';'"},
        {"domain with a slash",
         "example.org/x\tFALSE\t/\tFALSE\t0\tn\tv",
         false,
         {},
         "cookies line 1: the domain is not a host name"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> kept;
        std::string why;
        ASSERT_EQ(ParseCookieLines(c.text, kNow, kept, why), c.ok) << why;
        if (c.ok)
            EXPECT_EQ(kept, c.kept);
        else
            EXPECT_EQ(why, c.why);
    }
}

TEST(HeaderLines, Table)
{
    const struct
    {
        const char* name;
        const char* text;
        bool ok;
        RequestHeaders read; // when ok
        const char* why;     // when not
    } cases[] = {
        {"blank", "\n\n", true, {}, ""},
        {"trimmed", "X-A:   1  \r\nAccept-Language:zh", true, {.headers = {"X-A: 1", "Accept-Language: zh"}}, ""},
        {"referer and agent become members",
         "referer: http://h/p\nUser-Agent: UA/2\nAuthorization: Bearer t",
         true,
         {.referer = "http://h/p", .user_agent = "UA/2", .headers = {"Authorization: Bearer t"}},
         ""},
        {"no colon",
         "X-A 1",
         false,
         {},
         "headers line 1: a header line is Name: value, the name of letters, digits and "
         "!#$%&'*+-.^_`|~"},
        {"space before colon",
         "X-A : 1",
         false,
         {},
         "headers line 1: a header line is Name: value, the name of "
         "letters, digits and !#$%&'*+-.^_`|~"},
        {"owned", "Accept-Encoding: gzip", false, {}, "headers line 1: the engine sends Accept-Encoding itself"},
        {"owned any case", "X: 1\nIF-RANGE: \"e\"", false, {}, "headers line 2: the engine sends IF-RANGE itself"},
        {"empty value", "X-A:  ", false, {}, "headers line 1: a header needs a value"},
        {"bare CR", "X-A: 1\rHost: h", false, {}, "headers line 1: X-A holds CR, LF, NUL or another control character"},
        {"twice", "User-Agent: a\nuser-agent: b", false, {}, "headers line 2: user-agent is given twice"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        RequestHeaders read;
        std::string why;
        ASSERT_EQ(ParseHeaderLines(c.text, read, why), c.ok) << why;
        if (c.ok)
            EXPECT_EQ(read, c.read);
        else
            EXPECT_EQ(why, c.why);
    }
}

// A browser's suggested name comes after the server's Content-Disposition and before the link's own
// name, and is made safe like any other.
TEST(SuggestedName, Table)
{
    const struct
    {
        const char* disposition;
        const char* url;
        const char* suggested;
        const char* name;
    } cases[] = {
        {"", "http://h/get?id=1", "report.pdf", "report.pdf"},
        {"attachment; filename=\"server.pdf\"", "http://h/get", "report.pdf", "server.pdf"},
        {"attachment", "http://h/a.bin", "report.pdf", "report.pdf"},
        {"", "http://h/a.bin", "", "a.bin"},
        {"", "http://h/a.bin", "  ", "a.bin"},
        {"", "http://h/get", "../../etc/passwd", "passwd"},
        {"", "http://h/get", "a:b*?.txt", "a_b__.txt"},
        {"", "http://h/get", "x.bnw", "x.bnw_"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeriveFileName(c.disposition, c.url, c.suggested), c.name) << c.suggested;
}

TEST(StoredHeaders, RoundTripAndBelongToTheirTarget)
{
    const RequestHeaders headers{.referer = "http://h/p?q=1&r=ö",
                                 .user_agent = "UA/1 (X11)",
                                 .cookies = {"#HttpOnly_h\tFALSE\t/\tFALSE\t0\tsid\tv=1%2"},
                                 .headers = {"X-Api-Key: k:e=y"}};
    const std::string text = FormatStoredHeaders("/d/a.bin", headers);
    EXPECT_EQ(ParseStoredHeaders(text, "/d/a.bin"), headers);
    EXPECT_EQ(ParseStoredHeaders(text, "/d/b.bin"), std::nullopt);
    EXPECT_EQ(ParseStoredHeaders("BRENNOWAY-LOGIN/1\ntarget=%2Fd%2Fa.bin\n", "/d/a.bin"), std::nullopt);
    // A line break smuggled into the file is never sent.
    EXPECT_EQ(ParseStoredHeaders(text + "header=X%3A%201%0D%0AHost%3A%20h\n", "/d/a.bin"), std::nullopt);
}

// Every file under `folder` (recursively) whose bytes contain `needle`.
std::vector<std::string> FilesContaining(const std::string& folder, std::string_view needle)
{
    std::vector<std::string> found;
    if (!std::filesystem::exists(folder))
        return found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    {
        if (!entry.is_regular_file())
            continue;
        const std::string bytes = test_support::Sandbox::ReadFile(entry.path().string());
        if (bytes.find(needle) != std::string::npos)
            found.push_back(entry.path().string());
    }
    return found;
}

class RequestHeadersTest : public ::testing::Test
{
protected:
    void SetUp() override { Start(); }

    void Start()
    {
        EngineOptions options;
        options.login_folder = state_.Join("brennoway/logins");
        options.netrc_file = state_.Join("netrc");
        engine_ = EngineFactory::Create(downloads_.Path(), options);
        ASSERT_TRUE(engine_);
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

    std::int32_t Add(const std::string& url, const AddOptions& options)
    {
        std::string why;
        const std::int32_t id = engine_->AddTask(url, options, why);
        EXPECT_NE(id, 0) << why;
        return id;
    }

    test_support::Sandbox downloads_;
    test_support::Sandbox state_; // stands in for the user's private state folder
    FaultServer server_;          // 127.0.0.1, also reached as "localhost"
    FaultServer second_{ListenAddress::kIpv4SecondLoopback};
    std::unique_ptr<DownloadEngine> engine_;
};

// The cookies of a Cookie header, sorted (their order is the client's choice).
std::set<std::string> CookieSet(std::string_view header)
{
    std::set<std::string> cookies;
    std::size_t from = 0;
    while (from < header.size())
    {
        const std::size_t end = std::min(header.find("; ", from), header.size());
        cookies.emplace(header.substr(from, end - from));
        from = end + 2;
    }
    return cookies;
}

// Each request carries exactly one Cookie header with exactly `expected`.
void ExpectCookies(const std::vector<RecordedRequest>& requests, const std::set<std::string>& expected)
{
    for (const RecordedRequest& r : requests)
    {
        int headers = 0;
        for (const auto& [name, value] : r.headers)
            headers += common::EqualsIgnoreAsciiCase(name, "Cookie") ? 1 : 0;
        EXPECT_EQ(headers, expected.empty() ? 0 : 1);
        EXPECT_EQ(CookieSet(r.Header("Cookie")), expected) << r.Header("Cookie");
    }
}

// A browser's cookies follow a redirect by their own domain: the first host gets its cookies, the
// host the redirect leads to gets only those that match it (host-only cookies exactly, domain cookies
// for the domain and below, path and secure respected), and a header named Authorization or Cookie
// stays with the first host. Referer, User-Agent and other headers go on every hop.
TEST_F(RequestHeadersTest, CookieDomainRulesOnARedirect)
{
    const struct
    {
        const char* name;
        std::string target;                  // where /go/<name> leads
        FaultServer* final;                  // the server that answers there
        std::string final_path;              // its route
        std::set<std::string> final_cookies; // what the host the redirect leads to gets
    } cases[] = {
        // Same host: path rules still apply at each hop; the user's Cookie line is the host's.
        {"same-host", server_.Url("/files/same.bin"), &server_, "/files/same.bin", {"a=1", "f=6", "raw=9"}},
        // Another address: only its own host-only cookie, never the first host's, never a secure one
        // over plain http, never an expired one.
        {"other-address", second_.Url("/files/other.bin"), &second_, "/files/other.bin", {"b=2"}},
        // Another name for the same address is another host to cookies; a domain cookie of that
        // name is sent too.
        {"other-name", server_.UrlVia("localhost", "/files/named.bin"), &server_, "/files/named.bin", {"c=3", "d=4"}},
    };
    const std::string cookies = "# Netscape HTTP Cookie File\n" + Cookie("127.0.0.1", false, "/", false, 0, "a", "1") +
                                "\n" + Cookie("127.0.0.2", false, "/", false, 0, "b", "2") + "\n" +
                                // Not sent over plain http to a host that is not this machine's own name or 127.0.0.1.
                                Cookie("127.0.0.2", false, "/", true, 0, "s", "5") + "\n" +
                                Cookie("localhost", false, "/", false, 0, "c", "3") + "\n" + "#HttpOnly_" +
                                Cookie("localhost", true, "/files", false, kNow * 2, "d", "4") + "\n" +
                                // Only below /files on 127.0.0.1.
                                Cookie("127.0.0.1", false, "/files", false, 0, "f", "6") + "\n" +
                                // Expired: never sent anywhere.
                                Cookie("127.0.0.2", false, "/", false, 1000, "old", "7") + "\n";
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string go = std::string("/go/") + c.name;
        server_.SetRoute(go, Route().Then(Response().Status(302).Location(c.target)));
        c.final->SetRoute(c.final_path, Route().WithEntity(Entity().Length(200000).Etag("\"v\"")));
        AddOptions options;
        options.referer = "http://127.0.0.1/page";
        options.userAgent = "TestBrowser/1.0";
        options.cookies = cookies;
        options.headers = "Authorization: Bearer t0ken\nCookie: raw=9\nX-Trace: 42";
        const std::int32_t id = Add(server_.Url(go), options);
        ASSERT_TRUE(WaitEnded(id));
        ASSERT_EQ(Get(id).state, TaskState::kDone) << Get(id).error << " " << Get(id).errorDetail;

        const std::vector<RecordedRequest> first = server_.Requests(go);
        const std::vector<RecordedRequest> final = c.final->Requests(c.final_path);
        ASSERT_FALSE(first.empty());
        ASSERT_FALSE(final.empty());
        const bool same_host = std::string_view(c.name) == "same-host";
        ExpectCookies(first, {"a=1", "raw=9"});
        ExpectCookies(final, c.final_cookies);
        for (const RecordedRequest& r : first)
            EXPECT_EQ(r.Header("Authorization"), "Bearer t0ken");
        for (const RecordedRequest& r : final)
        {
            EXPECT_EQ(r.Header("Authorization"), same_host ? "Bearer t0ken" : "");
            EXPECT_EQ(r.Header("Referer"), "http://127.0.0.1/page");
            EXPECT_EQ(r.Header("User-Agent"), "TestBrowser/1.0");
            EXPECT_EQ(r.Header("X-Trace"), "42");
        }
    }
}

// A server that refuses a range on its redirect makes a range ask where the link leads, directly:
// another host there still gets neither the Authorization header nor the login meant for the link's.
TEST_F(RequestHeadersTest, ARangeAskedDirectlyAtAnotherHostCarriesNoAuthorization)
{
    second_.SetRoute("/far.bin", Route().WithEntity(Entity().Length(100000).Etag("\"f\"")));
    // The probe is redirected; the range asked at the link is refused; the link asked again without
    // Range is redirected, and the range then goes to the other host.
    server_.SetRoute("/near", Route()
                                  .Then(Response().Status(302).Location(second_.Url("/far.bin")))
                                  .Then(Response().Status(400))
                                  .Then(Response().Status(302).Location(second_.Url("/far.bin"))));
    AddOptions options;
    options.headers = "Authorization: Bearer t0ken\nX-Trace: 7";
    const std::string link = "http://anna:pw@127.0.0.1:" + std::to_string(server_.Port()) + "/near";
    const std::int32_t id = Add(link, options);
    ASSERT_TRUE(WaitEnded(id));
    ASSERT_EQ(Get(id).state, TaskState::kDone) << Get(id).error << " " << Get(id).errorDetail;
    EXPECT_EQ(test_support::Sandbox::ReadFile(Get(id).path), test_support::PatternBytes(1, 0, 100000));
    const std::vector<RecordedRequest> near = server_.Requests("/near");
    ASSERT_GE(near.size(), 3u);
    for (const RecordedRequest& r : near)
        EXPECT_EQ(r.Header("Authorization"), "Bearer t0ken");
    const std::vector<RecordedRequest> far = second_.Requests("/far.bin");
    // The probe's hop and the range asked there.
    ASSERT_GE(far.size(), 2u);
    for (const RecordedRequest& r : far)
    {
        EXPECT_FALSE(r.HasHeader("Authorization")) << r.Header("Authorization");
        EXPECT_EQ(r.Header("X-Trace"), "7");
    }
}

// The probe, every range and every reconnect carry the same headers; the task names them and the
// suggested name is used when the server gives none.
TEST_F(RequestHeadersTest, EveryRangeAndReconnectCarriesThem)
{
    constexpr std::uint64_t kLength = 6u << 20; // four ranges
    server_.SetRoute("/dl?id=7", Route()
                                     .WithEntity(Entity().Length(kLength).Etag("\"v1\""))
                                     .Then(Response())
                                     // One range breaks off: its connection is made again.
                                     .Then(Response().DropAfter(1000))
                                     .Then(Response()));
    AddOptions options;
    options.referer = "http://127.0.0.1/list";
    options.userAgent = "TestBrowser/2.0";
    options.cookies = Cookie("127.0.0.1", false, "/", false, 0, "session", "s3ss10n");
    options.headers = "X-Requested-With: Brennoway\nAccept: application/octet-stream";
    options.fileName = "report 2026.pdf";
    const std::int32_t id = Add(server_.Url("/dl?id=7"), options);
    ASSERT_TRUE(WaitEnded(id));
    const TaskSnapshot task = Get(id);
    ASSERT_EQ(task.state, TaskState::kDone) << task.error << " " << task.errorDetail;
    EXPECT_EQ(std::filesystem::path(task.path).filename(), "report 2026.pdf");
    EXPECT_EQ(test_support::Sandbox::ReadFile(task.path), test_support::PatternBytes(1, 0, kLength));
    EXPECT_EQ(task.headers,
              (std::vector<std::string>{"Referer", "User-Agent", "Cookie", "X-Requested-With", "Accept"}));

    const std::vector<RecordedRequest> requests = server_.Requests("/dl?id=7");
    // The probe, the ranges, and at least the one made again.
    ASSERT_GE(requests.size(), 3u);
    for (const RecordedRequest& r : requests)
    {
        SCOPED_TRACE(r.Header("Range"));
        EXPECT_EQ(r.Header("Referer"), "http://127.0.0.1/list");
        EXPECT_EQ(r.Header("User-Agent"), "TestBrowser/2.0");
        EXPECT_EQ(r.Header("Cookie"), "session=s3ss10n");
        EXPECT_EQ(r.Header("X-Requested-With"), "Brennoway");
        // The engine's own Accept stays; a user's line of the same name does not double it.
        EXPECT_EQ(r.Header("Accept"), "*/*");
    }
}

// Cookies and the other values live in the private store only: not in the download folder, not in a
// listing; a restart sends them all again, and removing the task deletes them.
TEST_F(RequestHeadersTest, KeptPrivatelyAndRestoredAfterARestart)
{
    constexpr std::uint64_t kLength = 4u << 20;
    const std::string cookie_value = "c00kie-s3cret";
    const std::string token_value = "t0ken-s3cret";
    // Dripped, so the download is still running when it is paused.
    server_.SetRoute("/big.bin",
                     Route().WithEntity(Entity().Length(kLength).Etag("\"b\"")).Then(Response().Drip(256 << 10)));
    AddOptions options;
    options.referer = "http://127.0.0.1/from";
    options.cookies = Cookie("127.0.0.1", false, "/", false, 0, "sid", cookie_value);
    options.headers = "X-Api-Token: " + token_value;
    const std::int32_t id = Add(server_.Url("/big.bin"), options);
    ASSERT_TRUE(WaitFor([&] { return Get(id).done > 0; }, 30s));
    engine_->PauseTask(id);
    ASSERT_TRUE(WaitFor([&] { return Get(id).state == TaskState::kPaused; }, 30s));
    const std::string target = Get(id).path;
    ASSERT_TRUE(std::filesystem::exists(target + ".bnw"));

    for (const std::string& secret : {cookie_value, token_value, std::string("127.0.0.1/from")})
    {
        EXPECT_EQ(FilesContaining(downloads_.Path(), secret), std::vector<std::string>{}) << secret;
        for (const TaskSnapshot& t : engine_->Snapshot())
        {
            EXPECT_EQ(t.error.find(secret), std::string::npos);
            EXPECT_EQ(t.errorDetail.find(secret), std::string::npos);
        }
    }
    const std::string logins = state_.Join("brennoway/logins");
    const std::vector<std::string> stored = FilesContaining(logins, "c00kie");
    ASSERT_EQ(stored.size(), 1u);
    struct stat st
    {
    };
    ASSERT_EQ(::stat(stored[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    engine_.reset();
    server_.ClearRequests();
    server_.SetRoute("/big.bin", Route().WithEntity(Entity().Length(kLength).Etag("\"b\"")));
    Start();
    const std::vector<TaskSnapshot> restored = engine_->Snapshot();
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].headers, (std::vector<std::string>{"Referer", "Cookie", "X-Api-Token"}));
    engine_->ResumeTask(restored[0].id);
    ASSERT_TRUE(WaitEnded(restored[0].id));
    ASSERT_EQ(Get(restored[0].id).state, TaskState::kDone) << Get(restored[0].id).error;
    EXPECT_EQ(test_support::Sandbox::ReadFile(target), test_support::PatternBytes(1, 0, kLength));
    const std::vector<RecordedRequest> requests = server_.Requests("/big.bin");
    ASSERT_FALSE(requests.empty());
    for (const RecordedRequest& r : requests)
    {
        EXPECT_EQ(r.Header("Cookie"), "sid=" + cookie_value);
        EXPECT_EQ(r.Header("X-Api-Token"), token_value);
        EXPECT_EQ(r.Header("Referer"), "http://127.0.0.1/from");
    }
    // Done: the store keeps nothing of it.
    EXPECT_TRUE(WaitFor([&] { return FilesContaining(logins, "c00kie").empty(); }, 10s));
}

} // namespace
} // namespace engine
