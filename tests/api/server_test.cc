// The API server over a real socket in a private runtime folder.
#include "api/server/api_server.h"
#include "tests/api/raw_client.h"
#include "tests/api/runtime_env.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;
using test_api::RawClient;
using test_api::WithoutElapsed;

// What the test handler saw and how it answers.
struct HandlerLog
{
    std::mutex mutex;
    // Each handler call appends request.cmd, so an empty list proves that commands such as ping
    // never reached the handler.
    std::vector<std::string> commands; // guarded by mutex
    // Returned by the handler; false makes the server report a failure for the request.
    bool answer = true;                // set before the server starts
    bool set_error = false;            // set before the server starts
    // Atomic because afterSend runs on a server thread while the test polls the count.
    std::atomic<int> after_send_runs{0};
    // Copied into the response data, so a test can tell which HandlerLog served a request.
    std::string tag = "first";
};

// user_data is the HandlerLog passed to Start. The handler fills data even when it reports
// failure, so the tests also show that data goes out beside an error.
bool RecordingHandler(const api::ApiRequest& request, api::ApiResponse& response, void* user_data)
{
    auto* log = static_cast<HandlerLog*>(user_data);
    {
        // Several server threads can call the handler at once, as in
        // ManyClientsAtOnceEachGetTheirOwnAnswer.
        std::scoped_lock lock(log->mutex);
        log->commands.push_back(request.cmd);
    }
    if (log->set_error)
    {
        response.ok = false;
        response.code = "teapot";
        response.message = "handler said no";
    }
    if (request.cmd == "after")
        response.afterSend = [log] { ++log->after_send_runs; };
    response.data = "{\"by\":\"" + log->tag + "\"}";
    return log->answer;
}

class ApiServerTest : public ::testing::Test
{
protected:
    void StartServer()
    {
        std::string error;
        ASSERT_TRUE(server_.Start("Brennoway", &RecordingHandler, &log_, error)) << error;
        path_ = server_.SocketPath();
        ASSERT_FALSE(path_.empty());
    }

    std::string Expected(const std::string& tail) const
    {
        // Replaces the first "$PID" in tail with this process's pid and puts the envelope's api
        // member in front. For example, tail "\"pid\":$PID}" with pid 1234 gives
        // "...,\"pid\":1234}". Only one marker per tail is handled.
        return "{\"api\":\"Brennoway.Api.v1\"," + tail.substr(0, tail.find("$PID")) + std::to_string(::getpid()) +
               tail.substr(tail.find("$PID") + 4);
    }

    // One well-formed exchange; the response with elapsedMs zeroed, or "(none)".
    std::string Ask(const std::string& body)
    {
        RawClient client;
        // Connect retries on EAGAIN. Any failure returns a marker string that cannot equal an
        // expected answer.
        if (!client.Connect(path_) || !client.SendFrame(body))
            return "(connect or send failed)";
        const auto response = client.Response();
        return response ? WithoutElapsed(*response) : std::string("(none)");
    }

    test_api::PrivateRuntimeDir runtime_;
    HandlerLog log_;
    api::ApiServer server_;
    std::string path_;
};

TEST_F(ApiServerTest, AnswersPingItselfAndEchoesTheCommandAsSent)
{
    StartServer();
    // The "CMD" key matches "cmd" regardless of case, and the answer echoes "PiNg" as sent. Ping
    // is answered by the server itself, so the handler log stays empty.
    EXPECT_EQ(Ask(R"({"CMD":"PiNg","requestId":"p1"})"),
              Expected(R"("requestId":"p1","cmd":"PiNg","ok":true,"pid":$PID,"elapsedMs":0,"data":{"pong":true}})"));
    std::scoped_lock lock(log_.mutex);
    EXPECT_TRUE(log_.commands.empty());
}

TEST_F(ApiServerTest, RequestsReachTheHandler)
{
    StartServer();
    // The numeric requestId 7 comes back as the string "7", and the unknown member x is dropped.
    EXPECT_EQ(Ask(R"({"cmd":"status","requestId":7,"x":1})"),
              Expected(R"("requestId":"7","cmd":"status","ok":true,"pid":$PID,"elapsedMs":0,"data":{"by":"first"}})"));
}

struct BadBodyCase
{
    std::string body;
    const char* message;
};

TEST_F(ApiServerTest, BadBodiesGetBadRequest)
{
    StartServer();
    // Each malformed body is answered with ok false, an empty cmd and code bad_request, rather
    // than the connection being closed.
    const BadBodyCase cases[] = {
        {"", "request must be a JSON object"},
        {R"({"requestId":"x"})", "missing cmd"},
        {R"({"cmd":[1]})", "nested values are not supported"},
    };
    for (const BadBodyCase& c : cases)
    {
        EXPECT_EQ(
            Ask(c.body),
            Expected(std::string(
                         R"("cmd":"","ok":false,"pid":$PID,"elapsedMs":0,"error":{"code":"bad_request","message":")") +
                     c.message + "\"}}"))
            << c.body;
    }
}

TEST_F(ApiServerTest, HandlerFailureWithoutAnErrorIsUnavailable)
{
    // Set before StartServer because handler threads read answer without the mutex.
    log_.answer = false;
    StartServer();
    // The handler returned false without setting an error, so the server supplies code
    // unavailable; the handler's data is still sent.
    EXPECT_EQ(
        Ask(R"({"cmd":"x"})"),
        Expected(
            R"("cmd":"x","ok":false,"pid":$PID,"elapsedMs":0,"error":{"code":"unavailable","message":"API handler is not available"},"data":{"by":"first"}})"));
}

TEST_F(ApiServerTest, HandlerFailureWithItsOwnErrorStands)
{
    log_.answer = false;
    log_.set_error = true;
    StartServer();
    EXPECT_EQ(
        Ask(R"({"cmd":"x"})"),
        Expected(
            R"("cmd":"x","ok":false,"pid":$PID,"elapsedMs":0,"error":{"code":"teapot","message":"handler said no"},"data":{"by":"first"}})"));
}

TEST_F(ApiServerTest, StartArgumentsAreChecked)
{
    std::string error;
    // An empty name and a null handler are each refused with the same message, and the server
    // stays stopped.
    EXPECT_FALSE(server_.Start("", &RecordingHandler, &log_, error));
    EXPECT_EQ(error, "invalid API server arguments");
    EXPECT_FALSE(server_.Start("Brennoway", nullptr, &log_, error));
    EXPECT_EQ(error, "invalid API server arguments");
    EXPECT_FALSE(server_.Running());
}

TEST_F(ApiServerTest, SecondStartKeepsTheFirstConfiguration)
{
    StartServer();
    HandlerLog other;
    other.tag = "second";
    std::string error = "stale";
    // A Start on a running server returns true and clears error, but it keeps the first name,
    // handler and user data. The "first" tag in the answer below shows this.
    EXPECT_TRUE(server_.Start("Other", &RecordingHandler, &other, error));
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(server_.SocketPath(), path_);
    EXPECT_EQ(Ask(R"({"cmd":"who"})"),
              Expected(R"("cmd":"who","ok":true,"pid":$PID,"elapsedMs":0,"data":{"by":"first"}})"));
}

TEST_F(ApiServerTest, BrokenClientsGetNothingAndTheNextIsServed)
{
    StartServer();
    {
        RawClient silent;
        ASSERT_TRUE(silent.Connect(path_));
        // Connects and closes without sending a byte; the server must drop it quietly.
        silent.Close();
    }
    {
        RawClient oversized; // announces 5,000,000 bytes
        ASSERT_TRUE(oversized.Connect(path_));
        // The length prefix is larger than the server accepts, so the server closes without
        // answering instead of reading a body.
        ASSERT_TRUE(oversized.Send(std::string("\x40\x4B\x4C\x00", 4) + "{\"cmd\":\"status\"}"));
        EXPECT_TRUE(oversized.ClosedSilently());
    }
    {
        RawClient truncated; // announces 20 bytes, sends 5, leaves
        ASSERT_TRUE(truncated.Connect(path_));
        ASSERT_TRUE(truncated.Send(std::string("\x14\x00\x00\x00{\"cmd", 9)));
        // Shutting the write half gives the server end-of-file mid-frame at once, rather than
        // leaving it to the read deadline.
        ASSERT_TRUE(::shutdown(truncated.Fd(), SHUT_WR) == 0);
        EXPECT_TRUE(truncated.ClosedSilently());
    }
    {
        RawClient short_length; // two of the four length bytes
        ASSERT_TRUE(short_length.Connect(path_));
        ASSERT_TRUE(short_length.Send(std::string("\x02\x00", 2)));
        ASSERT_TRUE(::shutdown(short_length.Fd(), SHUT_WR) == 0);
        EXPECT_TRUE(short_length.ClosedSilently());
    }
    // After every broken client the server still answers, and none of those clients reached the
    // handler.
    EXPECT_EQ(Ask(R"({"cmd":"ping"})"),
              Expected(R"("cmd":"ping","ok":true,"pid":$PID,"elapsedMs":0,"data":{"pong":true}})"));
    std::scoped_lock lock(log_.mutex);
    EXPECT_TRUE(log_.commands.empty());
}

// Clients that stall in every phase of an exchange must not hold up a well-behaved one, and each is
// closed once its own deadline has passed.
TEST(ApiServerDeadlines, StalledClientsDelayNobodyAndAreClosedAtTheirDeadline)
{
    test_api::PrivateRuntimeDir runtime;
    HandlerLog log;
    // Deadlines far longer than a loaded machine needs to answer the good client.
    api::ApiServer server(api::ApiServerDeadlines{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000)});
    std::string error;
    ASSERT_TRUE(server.Start("Brennoway", &RecordingHandler, &log, error)) << error;
    const std::string path = server.SocketPath();

    RawClient silent; // connected, nothing sent
    ASSERT_TRUE(silent.Connect(path));
    RawClient half_length; // two of the four length bytes
    ASSERT_TRUE(half_length.Connect(path));
    // half_length and half_body leave the server part-way through reading a frame; deaf leaves it
    // with an answer that is never read.
    ASSERT_TRUE(half_length.Send(std::string("\x10\x00", 2)));
    RawClient half_body; // the length and part of the body
    ASSERT_TRUE(half_body.Connect(path));
    ASSERT_TRUE(half_body.Send(std::string("\x10\x00\x00\x00{\"cmd\"", 10)));
    RawClient deaf; // sends a whole request and never reads the answer
    ASSERT_TRUE(deaf.Connect(path));
    ASSERT_TRUE(deaf.SendFrame(R"({"cmd":"status"})"));

    RawClient good;
    ASSERT_TRUE(good.Connect(path));
    ASSERT_TRUE(good.SendFrame(R"({"cmd":"ping"})"));
    const auto answer = good.Response(30s);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("\"pong\":true"), std::string::npos);
    // Still open: the good client's answer did not wait for the stalled clients' deadline.
    EXPECT_FALSE(silent.Readable(0ms)) << "a stalled client held up a well-behaved one";

    // deaf is left out, since it sent a whole request and may have an answer waiting rather than a
    // bare close.
    for (RawClient* stalled : {&silent, &half_length, &half_body})
        EXPECT_TRUE(stalled->ClosedSilently(60s));
}

// One handler that takes its time must not keep the others waiting: requests are served side by side.
TEST(ApiServerFairness, ASlowCommandDoesNotHoldUpOthers)
{
    test_api::PrivateRuntimeDir runtime;
    // Static so the captureless lambda can use it; it is reset in case the test runs more than
    // once in one process.
    static std::atomic<bool> release{false};
    release = false;
    const api::ApiHandler handler = [](const api::ApiRequest& request, api::ApiResponse& response, void*)
    {
        if (request.cmd == "slow")
            (void)test_support::WaitFor([] { return release.load(); }, 90s);
        response.data = "{\"cmd\":\"" + request.cmd + "\"}";
        return true;
    };
    api::ApiServer server;
    std::string error;
    ASSERT_TRUE(server.Start("Brennoway", handler, nullptr, error)) << error;

    RawClient slow;
    ASSERT_TRUE(slow.Connect(server.SocketPath()));
    ASSERT_TRUE(slow.SendFrame(R"({"cmd":"slow"})"));
    RawClient quick;
    ASSERT_TRUE(quick.Connect(server.SocketPath()));
    ASSERT_TRUE(quick.SendFrame(R"({"cmd":"quick"})"));
    // Far less than the slow command's own wait, however busy the machine.
    const auto quick_answer = quick.Response(30s);
    ASSERT_TRUE(quick_answer) << "the quick command waited for the slow one";
    EXPECT_NE(quick_answer->find(R"("data":{"cmd":"quick"})"), std::string::npos);
    // slow is still unanswered, so quick's answer did not come after slow's.
    EXPECT_FALSE(slow.Readable(0ms));
    release = true;
    const auto slow_answer = slow.Response();
    ASSERT_TRUE(slow_answer);
    EXPECT_NE(slow_answer->find(R"("data":{"cmd":"slow"})"), std::string::npos);
}

// Many clients at once: every one gets through on its first connect (no "busy") and gets exactly
// the answer it would get alone.
TEST_F(ApiServerTest, ManyClientsAtOnceEachGetTheirOwnAnswer)
{
    StartServer();
    // All 200 clients connect at nearly the same moment, and every one is expected to succeed on
    // its first try without EAGAIN.
    constexpr int kClients = 200;
    std::vector<std::string> answers(kClients);
    std::vector<int> connect_errors(kClients, 0);
    std::vector<std::thread> threads;
    threads.reserve(kClients);
    std::atomic<int> ready{0};
    for (int i = 0; i < kClients; ++i)
    {
        threads.emplace_back(
            [&, i]
            {
                // A start barrier: each thread counts itself in and spins until all have started,
                // so the connects arrive together.
                ++ready;
                while (ready.load() < kClients)
                    std::this_thread::yield();
                auto connection = platform::ConnectLocal(path_);
                if (!connection)
                {
                    // Each thread writes only its own slot, and the vectors are read only after
                    // join, so no lock is needed.
                    connect_errors[i] = connection.error().code;
                    return;
                }
                std::string body;
                if (api::WriteFrame(connection.value().Get(), R"({"cmd":"c)" + std::to_string(i) +
                                                                  R"(","requestId":")" + std::to_string(i) + "\"}") &&
                    api::ReadFrame(connection.value().Get(), body))
                    answers[i] = WithoutElapsed(body);
            });
    }
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < kClients; ++i)
    {
        EXPECT_EQ(connect_errors[i], 0) << "client " << i;
        const std::string n = std::to_string(i);
        std::string expected = R"("requestId":")";
        expected += n;
        expected += R"(","cmd":"c)";
        expected += n;
        expected += R"(","ok":true,"pid":$PID,"elapsedMs":0,"data":{"by":"first"}})";
        EXPECT_EQ(answers[i], Expected(expected)) << "client " << i;
    }
    std::scoped_lock lock(log_.mutex);
    // Exactly one handler call per client: no request is lost or run twice.
    EXPECT_EQ(log_.commands.size(), static_cast<std::size_t>(kClients));
}

TEST_F(ApiServerTest, StopEndsPromptlyWhileAClientIsIdle)
{
    // An idle client's deadline far beyond any wait a loaded machine causes: a Stop that waited for
    // it would take a minute.
    api::ApiServer server(api::ApiServerDeadlines{std::chrono::seconds(60), std::chrono::seconds(60)});
    std::string error;
    ASSERT_TRUE(server.Start("Brennoway", &RecordingHandler, &log_, error)) << error;
    const std::string path = server.SocketPath();
    RawClient idle;
    ASSERT_TRUE(idle.Connect(path));
    // Each probe retries on EAGAIN for up to 5 s and closes when the lambda returns.
    ASSERT_TRUE(test_support::WaitFor(
        [&]
        {
            // The server has accepted the idle client once the next one queues instead.
            RawClient probe;
            return probe.Connect(path);
        },
        30s));

    const auto before = std::chrono::steady_clock::now();
    server.Stop();
    // The idle client's deadline is 60 s, so finishing within 30 s shows that Stop closes
    // connections rather than waiting for them to expire.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    EXPECT_FALSE(server.Running());
    // Stop clears SocketPath and removes the socket file it created.
    EXPECT_TRUE(server.SocketPath().empty());
    struct stat st
    {
    };
    EXPECT_NE(::stat(path.c_str(), &st), 0) << "the socket file was left behind";
    EXPECT_TRUE(idle.ClosedSilently());

    // A second Stop, and a Stop on a server that never started, both return without effect.
    server.Stop(); // harmless
    api::ApiServer never_started;
    never_started.Stop();
}

TEST_F(ApiServerTest, RestartsAfterStop)
{
    StartServer();
    server_.Stop();
    StartServer();
    EXPECT_EQ(Ask(R"({"cmd":"ping"})"),
              Expected(R"("cmd":"ping","ok":true,"pid":$PID,"elapsedMs":0,"data":{"pong":true}})"));
}

TEST_F(ApiServerTest, NeverTakesOverALiveServer)
{
    StartServer();
    api::ApiServer rival;
    HandlerLog rival_log;
    std::string error;
    EXPECT_FALSE(rival.Start("Brennoway", &RecordingHandler, &rival_log, error));
    EXPECT_FALSE(error.empty());
    rival.Stop();
    EXPECT_EQ(Ask(R"({"cmd":"still"})"),
              Expected(R"("cmd":"still","ok":true,"pid":$PID,"elapsedMs":0,"data":{"by":"first"}})"));
}

TEST_F(ApiServerTest, ReplacesTheFileOfADeadServer)
{
    // PipeNameFor gives the path that a server with this name listens on, so the dead listener
    // occupies exactly the path StartServer will use.
    auto path = api::PipeNameFor("Brennoway");
    ASSERT_TRUE(path);
    {
        auto dead = platform::ListenLocal(path.value());
        ASSERT_TRUE(dead);
    } // closed without unlinking, as after a crash
    StartServer();
    EXPECT_EQ(path_, path.value());
    EXPECT_EQ(Ask(R"({"cmd":"ping"})"),
              Expected(R"("cmd":"ping","ok":true,"pid":$PID,"elapsedMs":0,"data":{"pong":true}})"));
}

TEST_F(ApiServerTest, AfterSendRunsOnceTheAnswerIsOut)
{
    StartServer();
    RawClient client;
    ASSERT_TRUE(client.Connect(path_));
    ASSERT_TRUE(client.SendFrame(R"({"cmd":"after"})"));
    ASSERT_TRUE(client.Response());
    // afterSend can run after the client has read the answer, so the test waits for the counter;
    // == 1 also checks that it ran only once.
    EXPECT_TRUE(test_support::WaitFor([&] { return log_.after_send_runs.load() == 1; }, 30s));
}

// A process of another user reaches the socket only through loosened modes (root passes them
// anyway); the server must still refuse it.
TEST_F(ApiServerTest, RefusesAPeerOfAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    StartServer();
    // 0711 lets other users pass through the folder and 0666 lets them connect, so only the
    // server's own peer check can refuse them.
    ASSERT_EQ(::chmod(runtime_.Path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);

    // Everything the child needs is prepared here: after fork it makes plain system calls only,
    // since the parent has threads.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path plus a terminating zero; address is zero-initialised, so the
    // memcpy leaves it terminated.
    ASSERT_LT(path_.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path_.data(), path_.size());
    const std::string body = R"({"cmd":"status"})";
    // The frame is built before fork, so the child does no allocation.
    const auto length = api::EncodeFrameLength(static_cast<std::uint32_t>(body.size()));
    const std::string frame = std::string(length.begin(), length.end()) + body;

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The group is changed before the user, because after setresuid the child could no longer
        // change its gid.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
            ::_exit(11);
        // The server may close before the request is out: that is a refusal too.
        const ssize_t sent = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        if (sent < 0 && (errno == EPIPE || errno == ECONNRESET))
            ::_exit(0);
        if (sent != static_cast<ssize_t>(frame.size()))
            ::_exit(12);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
            ::_exit(14);
        char byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 13);
    }
    int status = 0;
    // Polls with WNOHANG for up to 10 s, so a hung child cannot hang the test.
    ASSERT_TRUE(test_support::WaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10s));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10-12: could not act as the other user; 13: got an answer; 14: no close";
    std::scoped_lock lock(log_.mutex);
    // The refused peer's request never reached the handler.
    EXPECT_TRUE(log_.commands.empty());
}

} // namespace
