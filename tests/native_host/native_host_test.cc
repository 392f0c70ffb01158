// The native messaging host as the browsers run it: the built program over pipes, with its engine
// a socket server of the test's own (BRENNOWAY_SOCKET), so that what it forwards and the exact size
// of what comes back are the test's to choose.
#include "api/protocol/envelope.h"
#include "common/base64.h"
#include "native_host/manifests.h"
#include "native_host/native_host.h"
#include "platform/local_socket.h"
#include "tests/support/sandbox.h"
#include "tests/support/sha256.h"
#include "tests/test_paths.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

const std::string kHost = std::string(BRENNOWAY_BINARY_DIR) + "/entry/brennoway-native-host";
const std::string kChromiumOrigin = "chrome-extension://" + std::string(native_host::kChromiumExtensionId) + "/";

// An engine stand-in: answers every request with `answer` and keeps the requests it saw.
class FakeEngine
{
public:
    // Opens the listener before starting the thread, so Run never sees an unset listener_ or
    // stop_. The pipe's read end stop_[0] is the only way to end Run; if pipe() fails, both ends
    // are set to -1 to mark them as absent.
    explicit FakeEngine(std::string path) : path_(std::move(path))
    {
        auto listener = platform::ListenLocal(path_, 8);
        if (listener)
            listener_ = std::move(listener.value());
        if (::pipe(stop_.data()) != 0)
            stop_ = {-1, -1};
        thread_ = std::thread([this] { Run(); });
    }
    // Writing one byte makes stop_[0] readable, so poll in Run returns and Run exits; the thread
    // is joined before the pipe ends are closed, so Run never polls a closed descriptor.
    ~FakeEngine()
    {
        if (stop_[1] >= 0)
            (void)::write(stop_[1], "x", 1);
        thread_.join();
        for (const int fd : stop_)
        {
            if (fd >= 0)
                ::close(fd);
        }
    }
    // Copying is deleted because the running thread holds this object's address.
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    // The engine thread reads answer_ under the same mutex, so a new answer applies from the next
    // connection on.
    void SetAnswer(std::string answer)
    {
        const std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    // Returns the requests seen so far and leaves the list empty, so each table case compares only
    // the requests its own host run forwarded.
    std::vector<std::string> TakeRequests()
    {
        const std::lock_guard lock(mutex_);
        return std::exchange(requests_, {});
    }

private:
    // Serves one request per connection: accept, read one frame, record it, write the answer and
    // close. If a client and the stop byte are ready together, the stop wins and the pending
    // client is never served.
    void Run()
    {
        for (;;)
        {
            std::array<pollfd, 2> fds = {pollfd{listener_.fd.Get(), POLLIN, 0}, pollfd{stop_[0], POLLIN, 0}};
            if (::poll(fds.data(), fds.size(), -1) < 0 || (fds[1].revents & POLLIN) != 0)
                return;
            // A failed accept only starts the next poll round; SOCK_CLOEXEC keeps the client
            // descriptor out of host processes forked meanwhile.
            const int client = ::accept4(listener_.fd.Get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            // The exchange is blocking: the host sends its frame at once.
            ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) & ~O_NONBLOCK);
            // When no whole frame arrives, nothing is recorded and nothing is written back, so the
            // request list holds only complete frames.
            std::string body;
            if (api::ReadFrame(client, body))
            {
                std::string answer;
                {
                    // The answer is copied under the lock and written after it, so a slow client
                    // never holds mutex_ against SetAnswer or TakeRequests.
                    const std::lock_guard lock(mutex_);
                    requests_.push_back(body);
                    answer = answer_;
                }
                (void)api::WriteFrame(client, answer);
            }
            ::close(client);
        }
    }

    std::string path_;
    platform::LocalListener listener_;
    std::array<int, 2> stop_{-1, -1};
    std::mutex mutex_;
    // Until SetAnswer is called, every request gets this plain success.
    std::string answer_ = R"({"ok":true})";
    std::vector<std::string> requests_;
    std::thread thread_;
};

// Prefixes the body with its length as four bytes in host byte order, the framing browsers use for
// native messages. For example, the 14-byte body {"cmd":"ping"} becomes 18 bytes: the length 14,
// then the body.
std::string Frame(std::string_view body)
{
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string out(4, '\0');
    std::memcpy(out.data(), &length, 4);
    return out.append(body);
}

// exit_code stays -1 when the pipes cannot be made or the host does not exit normally.
struct HostRun
{
    int exit_code = -1;
    std::vector<std::string> replies;
    std::string trailing; // bytes that do not make a whole message
};

// Runs the host with `args` after the program, feeds it `input`, closes its input and reads all it writes.
HostRun RunHost(const std::vector<std::string>& args, const std::string& input, const std::string& socket_path)
{
    // The test writes in[1] and the host reads in[0]; out works the other way. dup2 clears
    // close-on-exec on stdin and stdout, so only those two survive execv in the child.
    std::array<int, 2> in{};
    std::array<int, 2> out{};
    if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0)
        return {};
    // A host that refuses its caller exits before reading the frame fed to it; that write must fail
    // with EPIPE here, not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::setenv("BRENNOWAY_SOCKET", socket_path.c_str(), 1);
        // argv[0] is the host path; args follow as the browser would pass them, an origin for
        // Chromium, or a manifest path and an extension id for Firefox.
        std::vector<std::string> all = {kHost};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        argv.reserve(all.size() + 1);
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(kHost.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Input is written on its own thread while this thread reads the output, so neither side
    // blocks when a pipe buffer fills, as it would with the oversized message. Closing fd is what
    // tells the host its input has ended; a failed write (EPIPE once the host has exited) just
    // stops the writing.
    std::thread writer(
        [fd = in[1], &input]
        {
            std::size_t sent = 0;
            while (sent < input.size())
            {
                const ssize_t n = ::write(fd, input.data() + sent, input.size() - sent);
                if (n <= 0)
                    break;
                sent += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
    // Reads until end of file, that is until the host has closed its stdout or exited.
    std::string all;
    std::array<char, 65536> buffer{};
    for (;;)
    {
        const ssize_t n = ::read(out[0], buffer.data(), buffer.size());
        if (n <= 0)
            break;
        all.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // The writer is joined before waitpid, so its descriptor is closed by the time the exit status
    // is read.
    writer.join();
    HostRun run;
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Cuts the output into length-prefixed replies; it stops when fewer than four bytes remain or
    // the announced length runs past the end, and the rest goes to trailing. For example, a length
    // of 11 followed by 11 bytes gives one reply and an empty trailing.
    std::size_t at = 0;
    while (all.size() - at >= 4)
    {
        std::uint32_t length = 0;
        std::memcpy(&length, all.data() + at, 4);
        // Checked as remaining-after-prefix < length, and the loop only enters with at least four
        // bytes left, so the subtraction cannot wrap.
        if (all.size() - at - 4 < length)
            break;
        run.replies.push_back(all.substr(at + 4, length));
        at += 4 + length;
    }
    run.trailing = all.substr(at);
    return run;
}

// A response of exactly `size` bytes, as the engine would send it.
std::string AnswerOfSize(std::size_t size)
{
    // The head is 26 bytes and the tail 3, so size must be at least 29. For example,
    // AnswerOfSize(100) pads with 71 'x'.
    const std::string head = R"({"ok":true,"data":{"pad":")";
    const std::string tail = R"("}})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Returns the first lowercase "code" value in the reply, or an empty string when there is none.
std::string Code(const std::string& reply)
{
    std::smatch m;
    if (std::regex_search(reply, m, std::regex(R"re("code":"([a-z_]+)")re")))
        return m[1];
    return "";
}

// Members are initialised in declaration order: the sandbox, then the socket path inside it, then
// the engine listening there. Reordering them would start the engine on an empty path.
class NativeHostTest : public ::testing::Test
{
protected:
    test_support::Sandbox dir_;
    std::string socket_ = dir_.Join("engine.sock");
    FakeEngine engine_{socket_};
};

struct MessageCase
{
    const char* name;
    std::string input;                  // the bytes the browser writes
    std::string answer;                 // what the engine answers, when it is asked
    int exit_code;                      // the host's
    std::vector<std::string> replies;   // each reply, or "code:<c>" for a refusal with that code
    std::vector<std::string> forwarded; // the requests the engine saw
};

TEST_F(NativeHostTest, MessagesTable)
{
    const std::string ping = Frame(R"({"cmd":"ping"})");
    const std::string ok = R"({"ok":true})";
    // exactly is as long as the host may pass on and over is one byte longer; the table expects
    // the first to be relayed whole and the second to be refused with too_large.
    const std::string exactly = AnswerOfSize(native_host::kMaxReplyBytes);
    const std::string over = AnswerOfSize(native_host::kMaxReplyBytes + 1);
    // A prefix announcing 10 bytes; the table follows it with only the 6 bytes {"cmd", so the
    // input ends inside the message.
    std::string length_only(4, '\0');
    const std::uint32_t ten = 10;
    std::memcpy(length_only.data(), &ten, 4);
    std::string too_long(4, '\0');
    const auto beyond = static_cast<std::uint32_t>(native_host::kMaxIncomingBytes + 1);
    std::memcpy(too_long.data(), &beyond, 4);
    // The cookies alone are kMaxFrameBytes long, so this add cannot fit one frame.
    const std::string big =
        R"({"cmd":"add","url":"http://h/f","cookies":")" + std::string(api::kMaxFrameBytes, 'c') + R"("})";

    // The rows expect: ping forwarded as status; add stripped of checksum and folder, with
    // requestId moved to the front; the list limit cut to 20; quit, config and a plain status
    // refused. Input ending mid-length, mid-message or with an oversized length gives exit 1; no
    // input at all gives exit 0 with no reply.
    const MessageCase cases[] = {
        {"ping asks the engine's status", ping, ok, 0, {ok}, {R"({"cmd":"status"})"}},
        {"add passes its own members only",
         Frame(R"({"cmd":"add","url":"http://h/f.iso","referer":"http://h/page","userAgent":"UA/1",)"
               R"("cookies":"h\tFALSE\t/\tFALSE\t0\tsid\t42","headers":"X-A: 1","fileName":"f.iso",)"
               R"("checksum":"sha-1=00","folder":"/etc","requestId":"r7"})"),
         ok,
         0,
         {ok},
         {R"({"requestId":"r7","cmd":"add","url":"http://h/f.iso","referer":"http://h/page","userAgent":"UA/1",)"
          R"("cookies":"h\tFALSE\t/\tFALSE\t0\tsid\t42","headers":"X-A: 1","fileName":"f.iso"})"}},
        {"add without a link", Frame(R"({"cmd":"add","referer":"http://h/"})"), ok, 0, {"code:bad_request"}, {}},
        {"add with a number for a string", Frame(R"({"cmd":"add","url":5})"), ok, 0, {"code:bad_request"}, {}},
        {"list is capped", Frame(R"({"cmd":"list","limit":100000})"), ok, 0, {ok}, {R"({"cmd":"list","limit":20})"}},
        {"quit is not the browser's", Frame(R"({"cmd":"quit"})"), ok, 0, {"code:bad_command"}, {}},
        {"settings are not the browser's", Frame(R"({"cmd":"config","maxActive":9})"), ok, 0, {"code:bad_command"}, {}},
        {"a command the host does not know", Frame(R"({"cmd":"status"})"), ok, 0, {"code:bad_command"}, {}},
        {"a long unknown command and request id are not echoed",
         Frame(R"({"cmd":")" + std::string(native_host::kMaxReplyBytes + 1, 'q') + R"(","requestId":")" +
               std::string(native_host::kMaxReplyBytes + 1, 'r') + R"("})"),
         ok,
         0,
         {"code:bad_command"},
         {}},
        {"invalid UTF-8", Frame("{\"cmd\":\"add\",\"url\":\"http://h/\xC3\x28\"}"), ok, 0, {"code:bad_request"}, {}},
        {"not JSON", Frame("cmd=add"), ok, 0, {"code:bad_request"}, {}},
        {"a reply of exactly 1 MiB goes to the browser", ping, exactly, 0, {exactly}, {R"({"cmd":"status"})"}},
        {"a reply of 1 MiB + 1 does not", ping, over, 0, {"code:too_large"}, {R"({"cmd":"status"})"}},
        {"a message larger than a frame is refused and the next one served",
         Frame(big) + ping,
         ok,
         0,
         {"code:too_large", ok},
         {R"({"cmd":"status"})"}},
        {"input ends inside the length", ping + std::string("\x05\x00", 2), ok, 1, {ok}, {R"({"cmd":"status"})"}},
        {"input ends inside the message", length_only + "{\"cmd\"", ok, 1, {}, {}},
        {"a length beyond what browsers send", too_long, ok, 1, {}, {}},
        {"no message at all", "", ok, 0, {}, {}},
    };
    // Each case runs a fresh host process against the one engine, so only the answer and the
    // recorded requests are reset between cases.
    for (const MessageCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        engine_.SetAnswer(c.answer);
        const HostRun run = RunHost({kChromiumOrigin}, c.input, socket_);
        EXPECT_EQ(run.exit_code, c.exit_code);
        // Every case expects the host to write whole frames only, with no stray bytes.
        EXPECT_EQ(run.trailing, "");
        ASSERT_EQ(run.replies.size(), c.replies.size());
        for (std::size_t i = 0; i < c.replies.size(); ++i)
        {
            // Refusals are checked by code, by "ok":false and by a size under 1024 bytes, which
            // also proves that long commands and request ids are not echoed back.
            if (c.replies[i].starts_with("code:"))
            {
                EXPECT_EQ(Code(run.replies[i]), c.replies[i].substr(5)) << run.replies[i].substr(0, 200);
                EXPECT_NE(run.replies[i].find(R"("ok":false)"), std::string::npos);
                EXPECT_LT(run.replies[i].size(), 1024U);
            }
            else
                EXPECT_TRUE(run.replies[i] == c.replies[i]) << run.replies[i].substr(0, 200);
        }
        EXPECT_EQ(engine_.TakeRequests(), c.forwarded);
    }
}

// Only the Chromium origin with its trailing slash, or the Firefox manifest path with the expected
// extension id, is served. Any other caller gets exit code 2 and one forbidden reply, and nothing
// reaches the engine.
TEST_F(NativeHostTest, CallersTable)
{
    struct Caller
    {
        std::vector<std::string> args;
        bool allowed;
    };
    const Caller callers[] = {
        {{kChromiumOrigin}, true},
        {{"/usr/lib/mozilla/native-messaging-hosts/org.brennoway.native_host.json", "brennoway@brennoway.org"}, true},
        {{"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"}, false},
        {{"chrome-extension://" + std::string(native_host::kChromiumExtensionId)}, false},
        {{"/usr/lib/mozilla/native-messaging-hosts/org.brennoway.native_host.json", "other@example.org"}, false},
        {{}, false},
    };
    for (const Caller& caller : callers)
    {
        SCOPED_TRACE(caller.args.empty() ? std::string("no arguments") : caller.args.back());
        const HostRun run = RunHost(caller.args, Frame(R"({"cmd":"ping"})"), socket_);
        ASSERT_EQ(run.replies.size(), 1U);
        if (caller.allowed)
        {
            EXPECT_EQ(run.exit_code, 0);
            EXPECT_EQ(run.replies[0], R"({"ok":true})");
            EXPECT_EQ(engine_.TakeRequests().size(), 1U);
        }
        else
        {
            EXPECT_EQ(run.exit_code, 2);
            EXPECT_EQ(Code(run.replies[0]), "forbidden");
            EXPECT_TRUE(engine_.TakeRequests().empty());
        }
    }
}

// With no listener on the named socket, the host still exits 0 and answers with the unavailable
// code.
TEST_F(NativeHostTest, AnAbsentEngineIsReportedAndNothingStarts)
{
    // Nobody listens on a socket named by BRENNOWAY_SOCKET, and nothing is launched for it.
    const HostRun run =
        RunHost({kChromiumOrigin}, Frame(R"({"cmd":"add","url":"http://h/f"})"), dir_.Join("none.sock"));
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.replies.size(), 1U);
    EXPECT_EQ(Code(run.replies[0]), "unavailable");
}

// Chromium derives the extension's id from the public key in its manifest; the host's must be it.
TEST(NativeHostIdentity, ChromiumIdIsTheManifestKeys)
{
    std::ifstream file(std::string(BRENNOWAY_TEST_DATA) + "/../../browser/manifest.json");
    std::stringstream text;
    text << file.rdbuf();
    std::smatch m;
    const std::string manifest = text.str();
    // Takes the base64 public key from the extension manifest.
    ASSERT_TRUE(std::regex_search(manifest, m, std::regex(R"re("key"\s*:\s*"([A-Za-z0-9+/=]+)")re")));
    const auto der = common::DecodeBase64(m[1].str());
    ASSERT_TRUE(der.has_value());
    // The id is the first 32 hex digits of the key's SHA-256, each digit 0–f mapped to a letter
    // a–p. For example, a digest starting with "0a" gives an id starting with "ak".
    const std::string digest = test_support::Sha256Hex(*der).substr(0, 32);
    std::string id;
    for (const char c : digest)
        id.push_back(static_cast<char>('a' + (c <= '9' ? c - '0' : c - 'a' + 10)));
    EXPECT_EQ(id, native_host::kChromiumExtensionId);
    EXPECT_NE(manifest.find(std::string(native_host::kGeckoExtensionId)), std::string::npos);

    // The system-wide host manifests name the same ids as the host and its per-user manifests.
    const std::string native_host_dir = std::string(BRENNOWAY_TEST_DATA) + "/../../native_host/";
    const std::string chromium = test_support::Sandbox::ReadFile(native_host_dir + "chromium-host.json.in");
    const std::string firefox = test_support::Sandbox::ReadFile(native_host_dir + "firefox-host.json.in");
    EXPECT_NE(chromium.find(R"("allowed_origins": [")" + kChromiumOrigin + R"("])"), std::string::npos);
    EXPECT_NE(firefox.find(R"("allowed_extensions": [")" + std::string(native_host::kGeckoExtensionId) + R"("])"),
              std::string::npos);
    // Both templates must carry the host name the program uses.
    for (const std::string* host_manifest : {&chromium, &firefox})
        EXPECT_NE(host_manifest->find(R"("name": ")" + std::string(native_host::kHostName) + R"(")"),
                  std::string::npos);
}

TEST(NativeHostInstall, UserInstallWritesEachBrowsersManifest)
{
    test_support::Sandbox home;
    // XDG_CONFIG_HOME is set empty, and the Chromium-family manifests are then expected under
    // HOME/.config.
    const std::string command = "env HOME=" + home.Path() + " XDG_CONFIG_HOME= " + kHost;
    ASSERT_EQ(std::system((command + " --install-user >/dev/null").c_str()), 0);
    const std::string chromium = test_support::Sandbox::ReadFile(
        home.Join(".config/chromium/NativeMessagingHosts/org.brennoway.native_host.json"));
    const std::string chrome = test_support::Sandbox::ReadFile(
        home.Join(".config/google-chrome/NativeMessagingHosts/org.brennoway.native_host.json"));
    const std::string firefox =
        test_support::Sandbox::ReadFile(home.Join(".mozilla/native-messaging-hosts/org.brennoway.native_host.json"));
    // The files must match ManifestJson byte for byte, and the google-chrome copy must match the
    // chromium one.
    EXPECT_EQ(chromium, native_host::ManifestJson(native_host::Browser::kChromium, kHost));
    EXPECT_EQ(chrome, chromium);
    EXPECT_EQ(firefox, native_host::ManifestJson(native_host::Browser::kFirefox, kHost));
    EXPECT_NE(chromium.find(R"("allowed_origins":[")" + kChromiumOrigin + R"("])"), std::string::npos);
    EXPECT_NE(firefox.find(R"("allowed_extensions":["brennoway@brennoway.org"])"), std::string::npos);
    EXPECT_NE(chromium.find(R"("path":")" + kHost + R"(")"), std::string::npos);

    // After uninstalling, the Firefox and Chromium manifests must be gone.
    ASSERT_EQ(std::system((command + " --uninstall-user >/dev/null").c_str()), 0);
    EXPECT_FALSE(
        test_support::Sandbox::Exists(home.Join(".mozilla/native-messaging-hosts/org.brennoway.native_host.json")));
    EXPECT_FALSE(test_support::Sandbox::Exists(
        home.Join(".config/chromium/NativeMessagingHosts/org.brennoway.native_host.json")));
}

} // namespace
