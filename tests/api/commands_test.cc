// The API commands called directly against a real engine (no launcher, so tasks stay where the test
// puts them), compared as whole response texts.
#include "api/server/api_commands.h"
#include "api/server/api_server.h"
#include "engine/engine.h"
#include "engine/engine_state.h"
#include "tests/api/raw_client.h"
#include "tests/api/runtime_env.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include <unistd.h>

namespace
{

using engine::TaskState;
using engine_test::AddProbedTask;
using engine_test::SetStateOf;
using engine_test::WithTask;

// The one refusal text every control-character link gets. Both the single-link refusals and the
// list refusal below compare against this exact spelling.
constexpr const char* kControlRefusal =
    "the link holds a control character (NUL, CR, LF, tab or another), which no link may hold";

// Replace returns a copy of text with every occurrence of from replaced by to.
std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    // The next search starts just past the inserted text (at + to.size()), so a replacement that
    // itself contains from is not rewritten again. For example, Replace("$DIR/$DIR", "$DIR", "/x")
    // gives "/x//x".
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Builds the expected status object with its counts in the order the reply prints them.
// downloadDir stays the "$DIR" placeholder, so any expectation built from it must go through Dir
// before it is compared.
std::string Status(int tasks, int queued, int active, int paused, int done, int error, std::uint64_t limit)
{
    // limit is a 64-bit unsigned value, so the clamped 9223372036854775807 in the limit test
    // prints exactly.
    return R"({"app":"Brennoway","version":"1.0","downloadDir":"$DIR","taskCount":)" + std::to_string(tasks) +
           ",\"queued\":" + std::to_string(queued) + ",\"active\":" + std::to_string(active) +
           ",\"paused\":" + std::to_string(paused) + ",\"done\":" + std::to_string(done) +
           ",\"error\":" + std::to_string(error) + ",\"speedLimit\":" + std::to_string(limit) + ",\"apiReady\":true}";
}

// The object a freshly added, unprobed task shows: every number zero, every text empty, and state
// 0 named "queued". The url is pasted in unescaped, so only links without quotes or backslashes
// fit here.
std::string QueuedTask(int id, const std::string& url)
{
    return "{\"id\":" + std::to_string(id) + ",\"url\":\"" + url +
           R"(","name":"","path":"","size":0,"done":0,"percent":0,"speed":0,"segments":0,"range":false,"state":0,"stateName":"queued","error":"","errorDetail":"","statusText":"","hasCredentials":false,"checksum":"","verified":false,"headers":""})";
}

// The success envelope without a requestId member. This matches requests that sent none. pid 42
// and elapsedMs 0 are what Run's framing always puts in.
std::string Ok(const std::string& cmd, const std::string& data)
{
    return R"({"api":"Brennoway.Api.v1","cmd":")" + cmd + R"(","ok":true,"pid":42,"elapsedMs":0,"data":)" + data + "}";
}

// The error envelope carries only code and message and has no data member. Refusals that also
// return data (already_listed, links_refused) are therefore spelled out literally in the tests.
std::string Failed(const std::string& cmd, const std::string& code, const std::string& message)
{
    return R"({"api":"Brennoway.Api.v1","cmd":")" + cmd + R"(","ok":false,"pid":42,"elapsedMs":0,"error":{"code":")" +
           code + R"(","message":")" + message + "\"}}";
}

// Each test gets its own engine over a sandbox folder, an API context pointing at it, and a
// running server on that same context. Direct calls through Run and socket calls therefore see one
// task table.
class ApiCommandsTest : public ::testing::Test
{
protected:
    // Any failed ASSERT here stops the test before its body runs against a half-built fixture.
    void SetUp() override
    {
        engine::EngineOptions options;
        // With no launcher, nothing moves a task out of the state the test put it in. Queued tasks
        // stay queued, and resumed tasks go back to queued rather than active.
        options.start_launcher = false;
        engine_ = engine::EngineFactory::Create(downloads_.Path(), options);
        ASSERT_NE(engine_, nullptr);
        context_.engine = engine_.get();
        context_.folder = downloads_.Path();
        // The close hook only counts. This lets the Quit test check that closing was asked for
        // exactly once, while the engine stays alive.
        context_.request_close = [this] { ++close_requests_; };
        std::string error;
        // The server gets the same handler and context that Run uses, so ThroughTheSocket reaches
        // the same engine.
        ASSERT_TRUE(server_.Start("Brennoway", &api::HandleApiCommand, &context_, error)) << error;
    }

    // Stops the server before the members it points at (context_, engine_) are destroyed.
    void TearDown() override { server_.Stop(); }

    // One request through the handler, as the server would frame it (pid 42, no time spent).
    std::string Run(const std::string& body)
    {
        api::ApiRequest request;
        std::string error;
        // EXPECT rather than ASSERT: a request that fails to parse still runs, and the mismatch
        // also shows up in the compared response.
        EXPECT_TRUE(api::ParseApiRequest(body, request, error)) << body << ": " << error;
        api::ApiResponse response;
        EXPECT_TRUE(api::HandleApiCommand(request, response, &context_));
        // Records whether the command left a hook for after the reply. The hook is called right
        // here, since nothing is actually sent, and the Quit test reads both after_send_ and the
        // close count afterwards.
        after_send_ = static_cast<bool>(response.afterSend);
        if (response.afterSend)
            response.afterSend();
        // The pid is fixed at 42 so that expected texts do not depend on the process. The
        // requestId appears only when the request carried one.
        return api::BuildResponseJson("Brennoway.Api.v1", request.requestId, request.cmd, response, 42);
    }

    // Dir puts the sandbox path in place of every "$DIR" in an expected text.
    std::string Dir(const std::string& text) const { return Replace(text, "$DIR", downloads_.Path()); }

    // The object AddProbedTask yields for a paused "b.bin": size 100, done 7 (so percent 7), one
    // segment, range support, state 3. path keeps "$DIR", so the result needs Dir.
    std::string PausedProbedTask(int id) const
    {
        return "{\"id\":" + std::to_string(id) +
               R"(,"url":"http://127.0.0.1/b.bin","name":"b.bin","path":"$DIR/b.bin","size":100,"done":7,"percent":7,"speed":0,"segments":1,"range":true,"state":3,"stateName":"paused","error":"","errorDetail":"","statusText":"","hasCredentials":false,"checksum":"","verified":false,"headers":""})";
    }

    // Members are destroyed in reverse order. server_ goes first, then the context, then the
    // engine, then the sandbox folder it downloads into, then the private runtime directory.
    test_api::PrivateRuntimeDir runtime_;
    test_support::Sandbox downloads_;
    std::unique_ptr<engine::DownloadEngine> engine_;
    api::ApiContext context_;
    api::ApiServer server_;
    // How many times context_.request_close has been called.
    int close_requests_ = 0;
    // Whether the last Run's response carried an afterSend hook.
    bool after_send_ = false;
};

// One request body and the whole response text expected for it.
struct Exchange
{
    // Raw JSON request body as Run parses it.
    std::string request;
    // The response may hold "$DIR", so the loops pass it through Dir before comparing.
    std::string response; // "$DIR" stands for the download folder
};

// Reads on a two-task table, then requests that must be refused, each compared as a whole reply.
TEST_F(ApiCommandsTest, ReadsAndRefusals)
{
    // Task 1 is a plain queued link. Task 2 is probed and paused, so the list shows both task
    // shapes.
    ASSERT_EQ(engine_->AddTask("http://h/1"), 1);
    ASSERT_EQ(AddProbedTask(*engine_, downloads_, "b.bin", TaskState::kPaused), 2);
    const std::string both = "[" + QueuedTask(1, "http://h/1") + "," + PausedProbedTask(2) + "]";
    // count always reports the whole table (2), even when the list is cut. Limit 0, -5 and "1"
    // each return only the first task in these expectations. Command and member names match in any
    // case, and numeric strings are accepted for limit and id.
    const std::string first = "[" + QueuedTask(1, "http://h/1") + "]";

    // Only the first request carries a requestId. It is echoed between api and cmd, so that reply
    // is spelled out rather than built with Ok.
    const Exchange exchanges[] = {
        {R"({"cmd":"status","requestId":"s1"})",
         R"({"api":"Brennoway.Api.v1","requestId":"s1","cmd":"status","ok":true,"pid":42,"elapsedMs":0,"data":)" +
             Status(2, 1, 0, 1, 0, 0, 0) + "}"},
        {R"({"cmd":"list"})", Ok("list", "{\"count\":2,\"tasks\":" + both + "}")},
        {R"({"cmd":"list","limit":0})", Ok("list", "{\"count\":2,\"tasks\":" + first + "}")},
        {R"({"cmd":"list","limit":-5})", Ok("list", "{\"count\":2,\"tasks\":" + first + "}")},
        {R"({"cmd":"LIST","LIMIT":"1"})", Ok("LIST", "{\"count\":2,\"tasks\":" + first + "}")},
        {R"({"cmd":"get","id":2})", Ok("get", "{\"task\":" + PausedProbedTask(2) + "}")},
        {R"({"cmd":"Get","ID":"2"})", Ok("Get", "{\"task\":" + PausedProbedTask(2) + "}")},
        {R"({"cmd":"get","id":"abc"})", Failed("get", "not_found", "task not found")},
        {R"({"cmd":"get"})", Failed("get", "not_found", "task not found")},
        {R"({"cmd":"get","id":-1})", Failed("get", "not_found", "task not found")},
        {R"({"cmd":"get","id":3})", Failed("get", "not_found", "task not found")},
        // 2^32 + 2 must not wrap onto task 2.
        {R"({"cmd":"get","id":4294967298})", Failed("get", "not_found", "task not found")},
        {R"({"cmd":"pause","id":9})", Failed("pause", "not_found", "task not found")},
        {R"({"cmd":"resume","id":9})", Failed("resume", "not_found", "task not found")},
        {R"({"cmd":"remove","id":9})", Failed("remove", "not_found", "task not found")},
        {R"({"cmd":"delete","id":9})", Failed("delete", "not_found", "task not found")},
        {R"({"cmd":"add"})", Failed("add", "bad_request", "url is required")},
        {R"({"cmd":"add","url":null})", Failed("add", "bad_request", "url is required")},
        {R"({"cmd":"add","url":""})", Failed("add", "bad_request", "url is required")},
        {R"({"cmd":"add","url":"ftp://h/a"})",
         Failed("add", "invalid_url", "only http:// and https:// URLs are supported")},
        {R"({"cmd":"add","url":"http://"})",
         Failed("add", "invalid_url", "only http:// and https:// URLs are supported")},
        // A link that would write a line of its own into its resume record, and other control characters.
        {R"({"cmd":"add","url":"http://h/A/report\nurl=http://h/B/other.bin"})",
         Failed("add", "invalid_url", kControlRefusal)},
        {R"({"cmd":"add","url":"http://h/a\rb"})", Failed("add", "invalid_url", kControlRefusal)},
        {R"({"cmd":"add","url":"http://h/a\u0000b"})", Failed("add", "invalid_url", kControlRefusal)},
        {R"({"cmd":"add","url":"http://h/a\u001bb"})", Failed("add", "invalid_url", kControlRefusal)},
        {R"({"cmd":"add","urls":"http://h/a\rurl=http://h/b"})",
         R"({"api":"Brennoway.Api.v1","cmd":"add","ok":false,"pid":42,"elapsedMs":0,"error":{"code":"links_refused","message":"1 of 1 links were refused"},"data":{"added":0,"refused":1,"tasks":[],"errors":[{"line":1,"url":"http://h/a\rurl=http://h/b","code":"invalid_url","message":")" +
             std::string(kControlRefusal) + R"("}]}})"},
        {R"({"cmd":"frobnicate"})", Failed("frobnicate", "bad_command", "unknown command: frobnicate")},
        {R"({"cmd":"ping"})", Failed("ping", "bad_command", "unknown command: ping")},
    };
    // Streaming the request into the failure message shows which exchange broke.
    for (const Exchange& e : exchanges)
        EXPECT_EQ(Run(e.request), Dir(e.response)) << e.request;
    // Every refused add or lookup above must have left the table at its two tasks.
    EXPECT_EQ(engine_->Snapshot().size(), 2u) << "a refused request changed the table";
}

// Adds two links, pauses and resumes one, removes both, then checks that a new add takes the next
// id.
TEST_F(ApiCommandsTest, AddPauseResumeRemove)
{
    // Leading space and tab and the trailing CR LF are trimmed, while the inner space of "a b" is
    // kept in the task's url.
    EXPECT_EQ(Run(R"({"cmd":"add","url":" \thttp://h/a b\r\n"})"),
              Ok("add", "{\"id\":1,\"task\":" + QueuedTask(1, "http://h/a b") + "}"));
    // An upper-case scheme is accepted, and the link is stored in the case it was given.
    EXPECT_EQ(Run(R"({"cmd":"ADD","URL":"HTTPS://H/x"})"),
              Ok("ADD", "{\"id\":2,\"task\":" + QueuedTask(2, "HTTPS://H/x") + "}"));

    // The paused shape is the queued one with state 0 turned into 3 and "queued" into "paused".
    const std::string paused =
        Replace(Replace(QueuedTask(1, "http://h/a b"), "\"state\":0", "\"state\":3"), "\"queued\"", "\"paused\"");
    EXPECT_EQ(Run(R"({"cmd":"pause","id":1})"), Ok("pause", "{\"id\":1,\"task\":" + paused + "}"));
    // Pausing an already paused task, with the id given as a string, still answers ok with the
    // same object.
    EXPECT_EQ(Run(R"({"cmd":"pause","id":"1"})"), Ok("pause", "{\"id\":1,\"task\":" + paused + "}"));
    // Resume brings the task back to queued. With no launcher it goes no further.
    EXPECT_EQ(Run(R"({"cmd":"resume","id":1})"),
              Ok("resume", "{\"id\":1,\"task\":" + QueuedTask(1, "http://h/a b") + "}"));

    EXPECT_EQ(Run(R"({"cmd":"remove","id":1})"), Ok("remove", R"({"id":1,"removed":true})"));
    EXPECT_EQ(Run(R"({"cmd":"get","id":1})"), Failed("get", "not_found", "task not found"));
    // "delete" is answered just like "remove".
    EXPECT_EQ(Run(R"({"cmd":"delete","id":2})"), Ok("delete", R"({"id":2,"removed":true})"));
    // Both tasks are gone, so the next add shows whether ids continue or restart.
    EXPECT_TRUE(engine_->Snapshot().empty());
    // Ids are never reused.
    EXPECT_EQ(Run(R"({"cmd":"add","url":"http://h/c"})"),
              Ok("add", "{\"id\":3,\"task\":" + QueuedTask(3, "http://h/c") + "}"));
}

// Several links in one request: good, refused, duplicate and blank lines. Every good link becomes a
// task in line order, each refusal names its line, and the answer is ok only when nothing was refused.
TEST_F(ApiCommandsTest, AddManyListsNewTasksAndEveryRefusal)
{
    const std::string mixed =
        Run(R"({"cmd":"add","urls":"http://h/1\n\n ftp://h/2 \r\nhttp://h/3\nhttp://h/1\nhttp://h/3"})");
    EXPECT_EQ(
        mixed,
        R"({"api":"Brennoway.Api.v1","cmd":"add","ok":false,"pid":42,"elapsedMs":0,"error":{"code":"links_refused","message":"3 of 5 links were refused"},"data":{"added":2,"refused":3,"tasks":[{"id":1,"task":)" +
            QueuedTask(1, "http://h/1") + R"(},{"id":2,"task":)" + QueuedTask(2, "http://h/3") +
            R"(}],"errors":[{"line":3,"url":"ftp://h/2","code":"invalid_url","message":"only http:// and https:// URLs are supported"},{"line":5,"url":"http://h/1","code":"duplicate_url","message":"the same link appears earlier in this request"},{"line":6,"url":"http://h/3","code":"duplicate_url","message":"the same link appears earlier in this request"}]}})");
    // Only the two good links became tasks.
    EXPECT_EQ(engine_->Snapshot().size(), 2u);

    // With no refusal, the list form is an ordinary ok reply, and new ids continue at 3.
    EXPECT_EQ(Run(R"({"cmd":"add","urls":"http://h/4"})"),
              Ok("add", R"({"added":1,"refused":0,"tasks":[{"id":3,"task":)" + QueuedTask(3, "http://h/4") +
                            R"(}],"errors":[]})"));
    // An empty urls text holds no links. That is zero added and zero refused, which counts as
    // success.
    EXPECT_EQ(Run(R"({"cmd":"add","urls":""})"), Ok("add", R"({"added":0,"refused":0,"tasks":[],"errors":[]})"));
    // "urls" null is no list: the request is read as a single add, as before the member existed.
    EXPECT_EQ(Run(R"({"cmd":"add","urls":null})"), Failed("add", "bad_request", "url is required"));
}

// A link a listed task holds: refused with the task's id while it is unfinished; once it finished,
// refused unless "again" is set. Lists answer the same in their errors, with the task's id.
TEST_F(ApiCommandsTest, ALinkTheListHoldsIsRefusedAndAFinishedOneTakesAgain)
{
    // The paused task's id is kept because the already_listed refusals must name it.
    const std::int32_t paused = AddProbedTask(*engine_, downloads_, "p.bin", TaskState::kPaused);
    (void)AddProbedTask(*engine_, downloads_, "d.bin", TaskState::kDone, "complete");
    const std::string held = "http://127.0.0.1/p.bin";
    const std::string finished = "http://127.0.0.1/d.bin";
    // Sends a single add for url. more is appended raw, so it must begin with a comma when it is
    // not empty.
    const auto add = [this](const std::string& url, const std::string& more)
    { return Run(R"({"cmd":"add","url":")" + url + "\"" + more + "}"); };
    // The already_listed refusal carries data with the holding task's id.
    EXPECT_EQ(
        add(held, ""),
        R"({"api":"Brennoway.Api.v1","cmd":"add","ok":false,"pid":42,"elapsedMs":0,"error":{"code":"already_listed","message":"a listed task has this link and is not finished"},"data":{"id":)" +
            std::to_string(paused) + "}}");
    // A finished task's link is refused with a different code, already_done.
    EXPECT_NE(add(finished, "").find(R"("code":"already_done")"), std::string::npos);
    EXPECT_NE(add(held, R"(,"again":true)").find(R"("code":"already_listed")"), std::string::npos)
        << "again never adds a link whose task is unfinished";
    // again lets a finished link become a new task. That new task is queued and unfinished, which
    // decides the list case below.
    const std::string again = add(finished, R"(,"again":true)");
    EXPECT_NE(again.find(R"("ok":true)"), std::string::npos) << again;

    // The "\\n" puts a JSON escape in the body, so the decoded urls text holds two lines.
    const std::string many = Run(R"({"cmd":"add","urls":")" + held + "\\n" + finished + "\"}");
    EXPECT_NE(
        many.find(R"({"line":1,"url":")" + held +
                  R"(","code":"already_listed","message":"a listed task has this link and is not finished","id":)" +
                  std::to_string(paused) + "}"),
        std::string::npos)
        << many;
    // The finished link's second task is queued now, so it holds the link unfinished.
    EXPECT_NE(many.find(R"({"line":2,"url":")" + finished + R"(","code":"already_listed")"), std::string::npos) << many;
}

// A login in a link never comes back in a reply: the task says that it has one, and refused links are
// echoed without it. A checksum goes with a single link and is shown as the task's.
TEST_F(ApiCommandsTest, LoginsAreNeverEchoedAndChecksumsAreShown)
{
    // A login inside a link must not come back in any reply. Checksums are normalized and bound to
    // single adds.
    const std::string secret = "pa55-w0rd";
    // The added task's url is shown with the login stripped, and hasCredentials reports that one
    // exists.
    const std::string added = Run(R"({"cmd":"add","url":"https://anna:)" + secret + R"(@h/a.iso"})");
    EXPECT_NE(added.find(R"("url":"https://h/a.iso")"), std::string::npos) << added;
    EXPECT_NE(added.find(R"("hasCredentials":true)"), std::string::npos) << added;
    // Three lines: an ftp link with a login, which is refused and echoed without it; an http link
    // with a login, which is added as task 2; and the same link again, refused as a duplicate.
    const std::string many = Run(R"({"cmd":"add","urls":"ftp://anna:)" + secret + R"(@h/x\nhttp://bo:)" + secret +
                                 R"(@h/b\nhttp://bo:)" + secret + R"(@h/b"})");
    EXPECT_NE(many.find(R"("url":"ftp://h/x")"), std::string::npos) << many;
    // The secret is searched for in every reply that could show it: both adds, the list, and each
    // task.
    for (const std::string& reply :
         {added, many, Run(R"({"cmd":"list"})"), Run(R"({"cmd":"get","id":1})"), Run(R"({"cmd":"get","id":2})")})
        EXPECT_EQ(reply.find(secret), std::string::npos) << reply;

    // Given in upper case, the algorithm and hex come back lower-cased as the task's checksum, not
    // yet verified.
    const std::string digest = "sha-256=" + std::string(64, 'a');
    const std::string with_checksum =
        Run(R"({"cmd":"add","url":"http://h/c","checksum":"SHA-256=)" + std::string(64, 'A') + R"("})");
    EXPECT_NE(with_checksum.find(R"("checksum":")" + digest + R"(","verified":false)"), std::string::npos)
        << with_checksum;
    // A hex part of the wrong length for the named algorithm is refused before any task is made.
    EXPECT_EQ(Run(R"({"cmd":"add","url":"http://h/c","checksum":"sha-256=12"})"),
              Failed("add", "bad_request", "checksum must be sha-256=<hex>, sha-512=<hex> or sha-1=<hex>"));
    // A checksum cannot be given with the urls list form.
    EXPECT_EQ(Run(R"({"cmd":"add","urls":"http://h/d","checksum":")" + digest + R"("})"),
              Failed("add", "bad_request", "checksum goes with a single url"));
}

// An add's request headers: the task names the ones it sends and never shows a value; what cannot be
// sent as it is (a name that is no token, a line break, a header the engine owns, a malformed cookie
// line, a value of another kind) is refused with a bad_request that says why, and adds no task.
TEST_F(ApiCommandsTest, RequestHeadersAreNamedNeverShownAndCheckedOnAdd)
{
    // The cookies text is in Netscape file format. Its first line is a comment, and the second is
    // a cookie line with the #HttpOnly_ prefix.
    const std::string cookie = "c00kie-v4lue";
    const std::string token = "t0ken-v4lue";
    const std::string added =
        Run(R"({"cmd":"add","url":"http://h/a.iso","referer":"http://h/page","userAgent":"UA/1",)"
            R"("cookies":"# Netscape HTTP Cookie File\n#HttpOnly_h\tFALSE\t/\tFALSE\t0\tsid\t)" +
            cookie + R"(\n","headers":"X-Api-Token: )" + token + R"(\nAccept-Language: zh","fileName":"b.iso"})");
    // The task's headers member lists names only: referer, user agent and cookie first, then the
    // custom headers in the order given.
    EXPECT_NE(added.find(R"("headers":"Referer, User-Agent, Cookie, X-Api-Token, Accept-Language")"), std::string::npos)
        << added;
    // Neither the cookie value nor the token may appear in the add reply, the list, or the task.
    for (const std::string& reply : {added, Run(R"({"cmd":"list"})"), Run(R"({"cmd":"get","id":1})")})
    {
        EXPECT_EQ(reply.find(cookie), std::string::npos) << reply;
        EXPECT_EQ(reply.find(token), std::string::npos) << reply;
    }

    const struct
    {
        const char* members; // JSON members besides cmd and url
        const char* message;
    } refused[] = {
        {R"("headers":"Bad Name: x")", "headers line 1: a header line is Name: value, the name of letters, digits "
                                       "and !#$%&'*+-.^_`|~"},
        {R"("headers":"X-A: 1\nRange: bytes=0-")", "headers line 2: the engine sends Range itself"},
        {R"("headers":"host: other")", "headers line 1: the engine sends host itself"},
        {R"("headers":"Transfer-Encoding: chunked")", "headers line 1: the engine sends Transfer-Encoding itself"},
        {R"("headers":"Content-Length: 1")", "headers line 1: the engine sends Content-Length itself"},
        {R"("headers":"Connection: close")", "headers line 1: the engine sends Connection itself"},
        {R"("headers":"X-A: 1\rHost: b")", "headers line 1: X-A holds CR, LF, NUL or another control character"},
        {R"("headers":"X-A: \u0000")", "headers line 1: X-A holds CR, LF, NUL or another control character"},
        {R"("headers":"X-A:")", "headers line 1: a header needs a value"},
        {R"("headers":"Referer: a","referer":"b")", "headers line 1: Referer is given twice"},
        {R"("referer":"http://h/\r\nX: 1")", "referer holds CR, LF, NUL or another control character"},
        {R"("userAgent":"UA\n")", "userAgent holds CR, LF, NUL or another control character"},
        {R"("cookies":"h\tFALSE\t/\tFALSE\t0\tsid")", "cookies line 1: a cookie line has seven tab-separated fields"},
        {R"("cookies":7)", "cookies must be a string"},
        {R"("headers":true)", "headers must be a string"},
    };
    // SCOPED_TRACE tags any failure with the members under test.
    for (const auto& c : refused)
    {
        SCOPED_TRACE(c.members);
        EXPECT_EQ(Run(R"({"cmd":"add","url":"http://h/b",)" + std::string(c.members) + "}"),
                  Failed("add", "bad_request", c.message));
    }
    // The per-link request options are refused in the list form just as a checksum is.
    EXPECT_EQ(Run(R"({"cmd":"add","urls":"http://h/c","referer":"http://h/"})"),
              Failed("add", "bad_request", "referer, userAgent, cookies, headers and fileName go with a single url"));
    // Only the first add made a task. Every refusal in this test added none.
    EXPECT_EQ(engine_->Counts().total, 1);
}

// A list too long for its answer to fit one frame with whole task objects gets ids alone.
TEST_F(ApiCommandsTest, AddManyAnswerAlwaysFitsOneFrame)
{
    std::string urls;
    const std::string padding(300, 'p');
    for (int i = 0; i < 10000; ++i)
        urls += "http://h/" + padding + std::to_string(i) + "\\n";
    const std::string response = Run(R"({"cmd":"add","urls":")" + urls + "\"}");
    // The whole framed reply must fit kMaxFrameBytes.
    EXPECT_LE(response.size(), api::kMaxFrameBytes);
    // The tasks array falls back to bare {"id":n} objects, still in line order from 1 to 10000.
    EXPECT_NE(response.find(R"("data":{"added":10000,"refused":0,"tasks":[{"id":1},{"id":2},)"), std::string::npos);
    EXPECT_NE(response.find(R"({"id":10000}],"errors":[]})"), std::string::npos);
}

// Removing a finished task drops it from the table but leaves its downloaded file.
TEST_F(ApiCommandsTest, RemovingADoneTaskKeepsItsFile)
{
    const std::int32_t id = AddProbedTask(*engine_, downloads_, "done.bin", TaskState::kDone, "complete");
    EXPECT_EQ(Run("{\"cmd\":\"remove\",\"id\":" + std::to_string(id) + "}"),
              Ok("remove", "{\"id\":" + std::to_string(id) + ",\"removed\":true}"));
    // "complete" is the content AddProbedTask wrote for the task, so it must still be on disk.
    EXPECT_EQ(test_support::Sandbox::ReadFile(downloads_.Join("done.bin")), "complete");
}

// limit reads bytesPerSec when present and value otherwise. The reply is the status object with
// the new limit.
TEST_F(ApiCommandsTest, LimitReadsBytesPerSecThenValue)
{
    // bytesPerSec "2048" beats value 1 and may be a string. A negative value becomes 0. A number
    // past 64 bits clamps to 9223372036854775807. A request with neither member clears the limit.
    const Exchange exchanges[] = {
        {R"({"cmd":"limit","value":1024})", Ok("limit", Status(0, 0, 0, 0, 0, 0, 1024))},
        {R"({"cmd":"limit","value":1,"bytesPerSec":"2048"})", Ok("limit", Status(0, 0, 0, 0, 0, 0, 2048))},
        {R"({"cmd":"limit","BYTESPERSEC":-7})", Ok("limit", Status(0, 0, 0, 0, 0, 0, 0))},
        {R"({"cmd":"limit","bytesPerSec":99999999999999999999})",
         Ok("limit", Status(0, 0, 0, 0, 0, 0, 9223372036854775807ull))},
        {R"({"cmd":"limit"})", Ok("limit", Status(0, 0, 0, 0, 0, 0, 0))},
    };
    for (const Exchange& e : exchanges)
        EXPECT_EQ(Run(e.request), Dir(e.response)) << e.request;
    // The last exchange set no limit, so the engine is left with none.
    EXPECT_EQ(engine_->GetSpeedLimit(), 0u);
}

// "config": get, and set with every member checked before any applies; a refused value changes nothing.
TEST_F(ApiCommandsTest, ConfigSetsWhatItChecksAndRefusesBadValues)
{
    // Builds the expected config reply. downloadDir is the configured folder, while
    // downloadDirInUse stays the sandbox folder the engine was created with.
    const auto config =
        [this](const std::string& limit, const std::string& max, const std::string& dir, const std::string& notify)
    {
        return Ok("config", R"({"speedLimit":)" + limit + R"(,"maxActive":)" + max + R"(,"downloadDir":")" + dir +
                                R"(","downloadDirInUse":")" + downloads_.Path() + R"(","notify":)" + notify + "}");
    };
    // Defaults: no speed limit, 3 active tasks, no configured folder, notify on.
    EXPECT_EQ(Run(R"({"cmd":"config"})"), config("0", "3", "", "true"));
    const std::string folder = downloads_.Join("next");
    // A set of all four members answers with the new configuration.
    EXPECT_EQ(Run(R"({"cmd":"config","action":"set","speedLimit":1000,"maxActive":10,"notify":false,"downloadDir":")" +
                  folder + R"("})"),
              config("1000", "10", folder, "false"));
    // The set reached the engine itself, not only the reply.
    EXPECT_EQ(engine_->GetSpeedLimit(), 1000U);
    EXPECT_EQ(engine_->state().max_running.load(), 10);

    struct Refusal
    {
        std::string request;
        std::string message;
    };
    // The last case pairs a valid speedLimit 5 with a bad maxActive. The final get, which still
    // shows 1000, proves nothing was applied from a refused set.
    const Refusal refusals[] = {
        {R"("maxActive":0)", "maxActive must be 1..10"},
        {R"("maxActive":11)", "maxActive must be 1..10"},
        {R"("maxActive":"5")", "maxActive must be 1..10"},
        {R"("speedLimit":-1)", "speedLimit must be a whole number of bytes per second, 0 for none"},
        {R"("speedLimit":"fast")", "speedLimit must be a whole number of bytes per second, 0 for none"},
        {R"("notify":1)", "notify must be true or false"},
        {R"("downloadDir":7)", "downloadDir must be a text"},
        {R"("downloadDir":"relative")", "downloadDir must be an absolute path"},
        {R"("downloadDir":"/tmp/a\nb")", "downloadDir holds a control character or is not UTF-8"},
        {R"("downloadDir":"/proc/no/such")", "downloadDir cannot be created or written: /proc/no/such"},
        {R"("speedLimit":5,"maxActive":99)", "maxActive must be 1..10"},
    };
    for (const Refusal& r : refusals)
    {
        // Bad values answer bad_value, while a set with nothing to set or an unknown action
        // answers bad_request.
        EXPECT_EQ(Run(R"({"cmd":"config","action":"set",)" + r.request + "}"), Failed("config", "bad_value", r.message))
            << r.request;
    }
    EXPECT_EQ(Run(R"({"cmd":"config","action":"set"})"),
              Failed("config", "bad_request", "config set needs speedLimit, maxActive, downloadDir or notify"));
    EXPECT_EQ(Run(R"({"cmd":"config","action":"reset"})"),
              Failed("config", "bad_request", "action must be get or set"));
    EXPECT_EQ(Run(R"({"cmd":"config","action":"get"})"), config("1000", "10", folder, "false"));
}

// The whole-table commands each answer with the status object, in whichever spelling they were
// sent.
TEST_F(ApiCommandsTest, WholeTableCommandsAnswerWithTheStatus)
{
    ASSERT_EQ(engine_->AddTask("http://h/1"), 1);
    ASSERT_EQ(engine_->AddTask("http://h/2"), 2);
    // Both queued tasks become paused. On resume they return to queued, not active, since no
    // launcher runs.
    EXPECT_EQ(Run(R"({"cmd":"PAUSEALL"})"), Dir(Ok("PAUSEALL", Status(2, 0, 0, 2, 0, 0, 0))));
    EXPECT_EQ(Run(R"({"cmd":"resume_all"})"), Dir(Ok("resume_all", Status(2, 2, 0, 0, 0, 0, 0))));
    EXPECT_EQ(Run(R"({"cmd":"pause_all"})"), Dir(Ok("pause_all", Status(2, 0, 0, 2, 0, 0, 0))));
    EXPECT_EQ(Run(R"({"cmd":"resumeAll"})"), Dir(Ok("resumeAll", Status(2, 2, 0, 0, 0, 0, 0))));
    // open_dir changes no task and answers with the unchanged counts.
    EXPECT_EQ(Run(R"({"cmd":"open_dir"})"), Dir(Ok("open_dir", Status(2, 2, 0, 0, 0, 0, 0))));
    EXPECT_EQ(Run(R"({"cmd":"openDir"})"), Dir(Ok("openDir", Status(2, 2, 0, 0, 0, 0, 0))));
}

// clearDone drops finished and failed tasks and keeps the others.
TEST_F(ApiCommandsTest, ClearDoneRemovesFinishedAndFailedTasks)
{
    AddProbedTask(*engine_, downloads_, "done.bin", TaskState::kDone);
    AddProbedTask(*engine_, downloads_, "error.bin", TaskState::kError);
    AddProbedTask(*engine_, downloads_, "paused.bin", TaskState::kPaused);
    // One task in each of paused, done and error.
    EXPECT_EQ(Run(R"({"cmd":"status"})"), Dir(Ok("status", Status(3, 0, 0, 1, 1, 1, 0))));
    EXPECT_EQ(Run(R"({"cmd":"clearDone"})"), Ok("clearDone", R"({"removed":2})"));
    EXPECT_EQ(Run(R"({"cmd":"status"})"), Dir(Ok("status", Status(1, 0, 0, 1, 0, 0, 0))));
    // Nothing is left to clear, so a second call answers removed 0.
    EXPECT_EQ(Run(R"({"cmd":"clear_done"})"), Ok("clear_done", R"({"removed":0})"));
}

// How edge values and every state show in a task object and in the status counts.
TEST_F(ApiCommandsTest, TaskObjectAndCounts)
{
    const std::int32_t id = AddProbedTask(*engine_, downloads_, "b.bin", TaskState::kDownloading);
    WithTask(*engine_, id,
             [](engine::DownloadTask& task)
             {
                 // With size 100, percent comes out as 250, the ratio taken as it is.
                 task.done = 250; // more than the size: reported as it is
                 // The largest 64-bit value prints exactly in the reply.
                 task.speed = 18446744073709551615ull;
                 // The tab and quotes come back escaped, and the UTF-8 bytes pass through as they
                 // are.
                 task.error = "tab\there \"quoted\" \xE4\xB8\xAD";
             });
    const std::int32_t probing = engine_->AddTask("http://h/p");
    SetStateOf(*engine_, probing, TaskState::kProbing);
    const std::int32_t canceled = engine_->AddTask("http://h/c");
    SetStateOf(*engine_, canceled, TaskState::kCanceled);
    const std::int32_t odd = engine_->AddTask("http://h/odd");
    // A state value outside the named ones is shown with its number and the name "unknown".
    SetStateOf(*engine_, odd, static_cast<TaskState>(99));

    EXPECT_EQ(
        Run(R"({"cmd":"get","id":1})"),
        Dir(Ok(
            "get",
            R"({"task":{"id":1,"url":"http://127.0.0.1/b.bin","name":"b.bin","path":"$DIR/b.bin","size":100,"done":250,"percent":250,"speed":18446744073709551615,"segments":1,"range":true,"state":2,"stateName":"downloading","error":"tab\there \"quoted\" )"
            "\xE4\xB8\xAD\",\"errorDetail\":\"\",\"statusText\":\"\",\"hasCredentials\":false,\"checksum\":\"\","
            "\"verified\":false,\"headers\":\"\"}}")));
    EXPECT_NE(Run(R"({"cmd":"get","id":2})").find("\"state\":1,\"stateName\":\"probing\""), std::string::npos);
    EXPECT_NE(Run(R"({"cmd":"get","id":3})").find("\"state\":6,\"stateName\":\"canceled\""), std::string::npos);
    EXPECT_NE(Run(R"({"cmd":"get","id":4})").find("\"state\":99,\"stateName\":\"unknown\""), std::string::npos);
    // Canceled and unknown states count only in taskCount.
    EXPECT_EQ(Run(R"({"cmd":"status"})"), Dir(Ok("status", Status(4, 0, 2, 0, 0, 0, 0))));
}

// 5001 tasks with a much larger limit: count reports all 5001, but only 5000 objects are returned.
TEST_F(ApiCommandsTest, ListCapsAtFiveThousand)
{
    for (int i = 0; i < 5001; ++i)
        ASSERT_GT(engine_->AddTask("http://h/" + std::to_string(i)), 0);
    const std::string response = Run(R"({"cmd":"list","limit":100000})");
    EXPECT_NE(response.find("\"count\":5001,"), std::string::npos);
    std::size_t objects = 0;
    // Each task object starts with {"id":, and the envelope and data objects do not, so the
    // matches count tasks.
    for (std::size_t at = response.find("{\"id\":"); at != std::string::npos; at = response.find("{\"id\":", at + 1))
        ++objects;
    EXPECT_EQ(objects, 5000u);
    EXPECT_NE(response.find(QueuedTask(5000, "http://h/4999")), std::string::npos);
}

// Quit answers with the status and leaves a hook that Run calls after building the reply. That
// hook asks the owner to close once.
TEST_F(ApiCommandsTest, QuitAnswersFirstThenAsksTheOwnerToClose)
{
    EXPECT_EQ(Run(R"({"cmd":"Quit"})"), Dir(Ok("Quit", Status(0, 0, 0, 0, 0, 0, 0))));
    EXPECT_TRUE(after_send_);
    EXPECT_EQ(close_requests_, 1);
    // A later ordinary command leaves no hook and asks for no further close.
    EXPECT_EQ(Run(R"({"cmd":"status"})"), Dir(Ok("status", Status(0, 0, 0, 0, 0, 0, 0))));
    EXPECT_FALSE(after_send_);
    EXPECT_EQ(close_requests_, 1);
}

// A task and a limit of 5 exist in the engine, but with no engine in the context status reports
// zeros. Every other command, even an unknown one, answers not_ready, so the engine check comes
// before the command lookup.
TEST_F(ApiCommandsTest, WithoutAnEngineOnlyStatusAndQuitWork)
{
    ASSERT_EQ(engine_->AddTask("http://h/1"), 1);
    engine_->SetSpeedLimit(5);
    // The server shares context_, so it is stopped before its engine pointer is cleared.
    server_.Stop();
    context_.engine = nullptr;
    const Exchange exchanges[] = {
        {R"({"cmd":"status"})", Ok("status", Status(0, 0, 0, 0, 0, 0, 0))},
        {R"({"cmd":"quit"})", Ok("quit", Status(0, 0, 0, 0, 0, 0, 0))},
        {R"({"cmd":"list"})", Failed("list", "not_ready", "download engine is not ready")},
        {R"({"cmd":"add","url":"http://h/x"})", Failed("add", "not_ready", "download engine is not ready")},
        {R"({"cmd":"frobnicate"})", Failed("frobnicate", "not_ready", "download engine is not ready")},
    };
    for (const Exchange& e : exchanges)
        EXPECT_EQ(Run(e.request), Dir(e.response)) << e.request;
}

// The same kind of lookup through the running server's socket: a real frame, this process's pid,
// and the requestId echoed.
TEST_F(ApiCommandsTest, ThroughTheSocket)
{
    auto path = api::PipeNameFor("Brennoway");
    ASSERT_TRUE(path);
    test_api::RawClient client;
    ASSERT_TRUE(client.Connect(path.value()));
    // The table is empty, so id 3 is not found.
    ASSERT_TRUE(client.SendFrame(R"({"requestId":"r1","cmd":"get","id":3})"));
    const auto response = client.Response();
    ASSERT_TRUE(response);
    // WithoutElapsed puts elapsedMs at 0, so the reply can be compared as a whole text.
    EXPECT_EQ(test_api::WithoutElapsed(*response),
              R"({"api":"Brennoway.Api.v1","requestId":"r1","cmd":"get","ok":false,"pid":)" +
                  std::to_string(::getpid()) +
                  R"(,"elapsedMs":0,"error":{"code":"not_found","message":"task not found"}})");
}

} // namespace
