/*
 * Exercises the request/response envelope and its length-prefixed framing. Request and response
 * builders are compared with exact JSON text, so key order and the rules for leaving keys out are
 * pinned. WriteFrame and ReadFrame run over a connected Unix socket pair held by the
 * FrameOverSocket fixture. PipeNameFor is checked to build a per-user path in the runtime folder
 * and to refuse one too long for a socket address.
 */
#include "api/protocol/envelope.h"
#include "platform/unique_fd.h"
#include "tests/api/runtime_env.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using api::ApiRequest;
using api::ApiResponse;
using api::JsonObject;

TEST(Envelope, ApiNames)
{
    EXPECT_EQ(api::ApiNameFor("Brennoway"), "Brennoway.Api.v1");
    EXPECT_EQ(api::ApiNameFor(""), "Tessaran.Api.v1");
}

TEST(Envelope, RequestJsonSkipsTheEnvelopeKeys)
{
    JsonObject arguments;
    arguments.SetString("url", std::string_view("http://h/a\"b"));
    arguments.SetInt("id", -3);
    // "CMD" and "requestid" match the envelope keys only when case is ignored, and the expected
    // text drops both; other arguments keep insertion order, the url's quote is escaped and the
    // default JsonValue is written as null.
    arguments.SetString("CMD", std::string_view("evil"));
    arguments.SetString("requestid", std::string_view("evil"));
    api::JsonValue flag;
    flag.kind = api::JsonValue::Kind::kBoolean;
    flag.boolean = true;
    arguments.Set("flag", flag);
    arguments.Set("none", api::JsonValue{});
    EXPECT_EQ(api::BuildRequestJson("r1", "add", arguments),
              R"({"requestId":"r1","cmd":"add","url":"http://h/a\"b","id":-3,"flag":true,"none":null})");
    // An empty request id leaves out the requestId key, and empty arguments leave only cmd.
    EXPECT_EQ(api::BuildRequestJson("", "status", JsonObject{}), R"({"cmd":"status"})");
}

// cmd_or_error holds the expected cmd when ok is true and the expected error text otherwise.
struct ParseCase
{
    const char* body;
    bool ok;
    const char* cmd_or_error;
    const char* request_id;
};

TEST(Envelope, ParseRequest)
{
    // Non-string cmd and requestId values come back as their literal text (12 gives "12"), cmd is
    // matched ignoring case, and an empty, null or absent cmd all fail with "missing cmd".
    const ParseCase cases[] = {
        {R"({"cmd":"status","requestId":7})", true, "status", "7"},
        {R"({"CMD":"Get","id":3})", true, "Get", ""},
        {R"({"cmd":12,"requestId":true})", true, "12", "true"},
        {R"({"cmd":false})", true, "false", ""},
        {R"({"requestId":"x"})", false, "missing cmd", ""},
        {R"({"cmd":""})", false, "missing cmd", ""},
        {R"({"cmd":null})", false, "missing cmd", ""},
        {"", false, "request must be a JSON object", ""},
    };
    for (const ParseCase& c : cases)
    {
        ApiRequest request;
        std::string error;
        EXPECT_EQ(api::ParseApiRequest(c.body, request, error), c.ok) << c.body;
        if (c.ok)
        {
            EXPECT_EQ(request.cmd, c.cmd_or_error);
            EXPECT_EQ(request.requestId, c.request_id);
        }
        else
        {
            EXPECT_EQ(error, c.cmd_or_error);
        }
    }
}

TEST(Envelope, ResponseJson)
{
    ApiResponse ok;
    // The largest 32-bit unsigned value must print in full, not wrap or turn negative.
    ok.elapsedMs = 4294967295u;
    EXPECT_EQ(
        api::BuildResponseJson("Brennoway.Api.v1", "r1", "Ping", ok, 5120),
        R"({"api":"Brennoway.Api.v1","requestId":"r1","cmd":"Ping","ok":true,"pid":5120,"elapsedMs":4294967295,"data":{}})");

    ok.data = R"({"pong":true})";
    EXPECT_EQ(
        api::BuildResponseJson("Brennoway.Api.v1", "", "ping", ok, 1),
        R"({"api":"Brennoway.Api.v1","cmd":"ping","ok":true,"pid":1,"elapsedMs":4294967295,"data":{"pong":true}})");

    ApiResponse failed;
    failed.ok = false;
    failed.code = "not_found";
    failed.message = "task not found";
    EXPECT_EQ(
        api::BuildResponseJson("Brennoway.Api.v1", "r1", "get", failed, 5120),
        R"({"api":"Brennoway.Api.v1","requestId":"r1","cmd":"get","ok":false,"pid":5120,"elapsedMs":0,"error":{"code":"not_found","message":"task not found"}})");

    // A failure with no code gets "error" as its code; an empty cmd is still written, unlike an
    // empty request id, and data set on a failure follows the error object.
    ApiResponse no_code;
    no_code.ok = false;
    no_code.data = "[1]";
    EXPECT_EQ(
        api::BuildResponseJson("X", "", "", no_code, 2),
        R"({"api":"X","cmd":"","ok":false,"pid":2,"elapsedMs":0,"error":{"code":"error","message":""},"data":[1]})");
}

TEST(Frame, LengthIsLittleEndian)
{
    const auto bytes = api::EncodeFrameLength(0x01020304u);
    EXPECT_EQ(bytes[0], 0x04);
    EXPECT_EQ(bytes[1], 0x03);
    EXPECT_EQ(bytes[2], 0x02);
    EXPECT_EQ(bytes[3], 0x01);
    const unsigned char big[4] = {0x40, 0x4B, 0x4C, 0x00};
    EXPECT_EQ(api::DecodeFrameLength(big), 5000000u);
    const unsigned char max[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(api::DecodeFrameLength(max), 0xFFFFFFFFu);
}

// a_ is the writing end and b_ the reading end of a connected stream pair.
class FrameOverSocket : public ::testing::Test
{
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a_.Reset(fds[0]);
        b_.Reset(fds[1]);
    }

    void SendRaw(const std::string& bytes)
    {
        ASSERT_EQ(::write(a_.Get(), bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }

    platform::UniqueFd a_;
    platform::UniqueFd b_;
};

TEST_F(FrameOverSocket, RoundTrip)
{
    // received starts as "stale" so the check also shows ReadFrame replaces the buffer instead of
    // appending.
    for (const std::string& body : {std::string(), std::string("{\"cmd\":\"status\"}"), std::string(100000, 'x')})
    {
        std::string received = "stale";
        // The write runs on its own thread because a 100000-byte body can exceed the socket
        // buffer, blocking until ReadFrame drains it.
        std::thread writer([&] { EXPECT_TRUE(api::WriteFrame(a_.Get(), body)); });
        EXPECT_TRUE(api::ReadFrame(b_.Get(), received));
        writer.join();
        EXPECT_EQ(received, body);
    }
}

TEST_F(FrameOverSocket, RefusesOversizedFramesBothWays)
{
    EXPECT_FALSE(api::WriteFrame(a_.Get(), std::string(api::kMaxFrameBytes + 1, 'x')));
    // Nothing at all was sent: the next frame arrives intact.
    ASSERT_TRUE(api::WriteFrame(a_.Get(), "{}"));
    std::string body;
    ASSERT_TRUE(api::ReadFrame(b_.Get(), body));
    EXPECT_EQ(body, "{}");

    // The header announces 5000000 bytes, as decoded above, but only two follow; ReadFrame must
    // refuse it without waiting for the body, since a_ stays open.
    SendRaw(std::string("\x40\x4B\x4C\x00", 4) + "{}");
    EXPECT_FALSE(api::ReadFrame(b_.Get(), body));
    EXPECT_TRUE(body.empty());
}

TEST_F(FrameOverSocket, AcceptsExactlyTheLimit)
{
    // With the oversize case above, this makes kMaxFrameBytes an inclusive limit on both sides.
    const std::string body(api::kMaxFrameBytes, 'y');
    std::thread writer([&] { EXPECT_TRUE(api::WriteFrame(a_.Get(), body)); });
    std::string received;
    EXPECT_TRUE(api::ReadFrame(b_.Get(), received));
    writer.join();
    EXPECT_EQ(received.size(), body.size());
}

TEST_F(FrameOverSocket, TruncatedInputFails)
{
    // One input stops inside the four-byte header, the other announces five bytes and sends two.
    for (const std::string& partial : {std::string("\x05\x00", 2), std::string("\x05\x00\x00\x00{}", 6)})
    {
        SetUp();
        SendRaw(partial);
        // Releasing the writing end lets the reader see end of stream instead of blocking on the
        // missing bytes.
        a_.Reset();
        std::string body = "stale";
        EXPECT_FALSE(api::ReadFrame(b_.Get(), body));
        EXPECT_TRUE(body.empty());
    }
}

TEST_F(FrameOverSocket, WakeDescriptorEndsAWaitingRead)
{
    // No data ever reaches b_, so only this eventfd, passed to ReadFrame as a descriptor to watch,
    // can end the read.
    platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
    ASSERT_TRUE(wake);
    std::thread waker(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const std::uint64_t one = 1;
            // An eventfd write takes an 8-byte counter, hence the uint64_t and the expected 8.
            EXPECT_EQ(::write(wake.Get(), &one, sizeof(one)), 8);
        });
    std::string body;
    EXPECT_FALSE(api::ReadFrame(b_.Get(), body, wake.Get()));
    waker.join();
}

TEST(PipeName, LivesInThePrivateRuntimeFolder)
{
    test_api::PrivateRuntimeDir runtime;
    auto path = api::PipeNameFor("Brennoway");
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(path.value(), runtime.Path() + "/Brennoway.Api.v1." + std::to_string(::getuid()));
    auto fallback = api::PipeNameFor("");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback.value(), runtime.Path() + "/Tessaran.Api.v1." + std::to_string(::getuid()));
}

TEST(PipeName, RefusesAPathThatDoesNotFitASocketAddress)
{
    test_api::PrivateRuntimeDir runtime;
    std::string deep = runtime.Path();
    // Nests folders until the path holds at least 100 characters; adding "/", the 16-character api
    // name, a dot and the uid then exceeds the 108-byte sun_path of a Linux socket address.
    while (deep.size() < 100)
    {
        deep += "/dddddddddd";
        ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    }
    // The test expects PipeNameFor to build on XDG_RUNTIME_DIR and report ENAMETOOLONG rather than
    // truncate.
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1), 0);
    auto path = api::PipeNameFor("Brennoway");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().code, ENAMETOOLONG);
}

} // namespace
