// The loopback media server under abuse from other local processes: floods of connections, requests
// that never finish, readers that never read. The server runs on this thread's main loop; clients
// are plain sockets (and a process of another user).
#include "host/services/media_http.h"
#include "host/services/media_server.h"
#include "platform/unique_fd.h"
#include "tests/host/gtk_display.h"
#include "tests/host/media_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace host::services
{
namespace
{

using namespace std::chrono_literals;
using platform::UniqueFd;

#ifdef __SANITIZE_ADDRESS__
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

constexpr uid_t kOtherUid = 65534;

struct Served
{
    test::MediaFixture media;
    MediaServer server;
    MediaHttpServer http;
    int port = 0;
    std::string token_path;

    explicit Served(MediaHttpLimits limits) : http(server, limits)
    {
        EXPECT_TRUE(http.Start());
        EXPECT_EQ(server.MapFolder(media.Folder(), MediaChannel::kReady).id, "1");
        const std::string& prefix = http.Prefix();
        port = std::stoi(prefix.substr(17, prefix.find('/', 17) - 17));
        token_path = prefix.substr(prefix.find('/', 17));
    }
};

sockaddr_in Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A connected socket; `receive_buffer` > 0 keeps the kernel from reading ahead much for a reader
// that does not read.
UniqueFd Connect(int port, int receive_buffer = 0)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (receive_buffer > 0)
        (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    const sockaddr_in address = Loopback(port);
    if (!fd || ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return UniqueFd();
    return fd;
}

// The server has closed its end: end of input (or a reset) is waiting, with no bytes before it.
bool ClosedByServer(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1)
        return false;
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// A whole GET on a thread while this thread runs the server's loop; the raw response.
std::string Get(const Served& s, const std::string& path)
{
    std::atomic<bool> done{false};
    std::string response;
    std::thread client(
        [&]
        {
            UniqueFd fd = Connect(s.port);
            const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            if (fd && ::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) > 0)
            {
                char buffer[4096];
                ssize_t n = 0;
                while ((n = ::recv(fd.Get(), buffer, sizeof(buffer), 0)) > 0)
                    response.append(buffer, static_cast<std::size_t>(n));
            }
            done = true;
        });
    EXPECT_TRUE(test::RunUntil([&] { return done.load(); }, 60s));
    client.join();
    return response;
}

TEST(MediaHttpAbuse, AFloodPastTheBoundsIsTurnedAwayAndServingResumesAfterIt)
{
    struct Case
    {
        const char* what;
        std::size_t max_connections;
        std::size_t max_per_peer;
        std::size_t held; // of this user's flood
    };
    const Case cases[] = {
        {"the bound per peer user", 16, 6, 6},
        {"the bound of the server", 5, 16, 5},
    };
    constexpr std::size_t kFlood = 300;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        MediaHttpLimits limits;
        limits.max_connections = c.max_connections;
        limits.max_per_peer = c.max_per_peer;
        // Long enough that the time-outs play no part here.
        limits.request_timeout = 10min;
        Served s(limits);

        std::vector<UniqueFd> flood;
        for (std::size_t i = 0; i < kFlood; ++i)
        {
            flood.push_back(Connect(s.port));
            ASSERT_TRUE(flood.back().Valid());
        }
        auto turned_away = [&] {
            return std::count_if(flood.begin(), flood.end(),
                                 [](const UniqueFd& fd) { return ClosedByServer(fd.Get()); });
        };
        EXPECT_TRUE(test::RunUntil([&] { return turned_away() == static_cast<long>(kFlood - c.held); }, 60s))
            << turned_away() << " of " << kFlood << " closed";
        EXPECT_EQ(s.http.ConnectionCount(), c.held);

        flood.clear();
        ASSERT_TRUE(test::RunUntil([&] { return s.http.ConnectionCount() == 0; }, 60s));
        const std::string response = Get(s, s.token_path + "1/hello.txt");
        EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
        EXPECT_TRUE(response.ends_with("\r\n\r\nhello, media")) << response;
    }
}

TEST(MediaHttpAbuse, AnotherUsersConnectionsAreClosedAtOnce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user";
    MediaHttpLimits limits;
    limits.request_timeout = 10min;
    Served s(limits);
    constexpr int kFlood = 200;
    const sockaddr_in address = Loopback(s.port);
    int fds[kFlood] = {};
    // After fork the child makes plain system calls only, since this process has threads.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        if (::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 || ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
            ::_exit(10);
        for (int& fd : fds)
        {
            fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
                ::_exit(11);
        }
        for (const int fd : fds)
        {
            pollfd p{fd, POLLIN, 0};
            char byte = 0;
            if (::poll(&p, 1, 60000) != 1 || ::recv(fd, &byte, 1, 0) > 0)
                ::_exit(12);
        }
        ::_exit(0);
    }
    int status = 0;
    EXPECT_TRUE(test::RunUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 120s));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not act as the other user; 11: no connection; 12: kept open";
    EXPECT_EQ(Get(s, s.token_path + "1/hello.txt").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST(MediaHttpAbuse, ARequestNotCompleteInTimeIsClosed)
{
    MediaHttpLimits limits;
    limits.request_timeout = 300ms;
    Served s(limits);
    const std::string cases[] = {
        "",
        "GET " + s.token_path,
        "GET " + s.token_path + "1/hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n",
    };
    for (const std::string& sent : cases)
    {
        SCOPED_TRACE("sent: " + sent);
        UniqueFd fd = Connect(s.port);
        ASSERT_TRUE(fd.Valid());
        ASSERT_EQ(::send(fd.Get(), sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
        EXPECT_TRUE(test::RunUntil([&] { return ClosedByServer(fd.Get()); }, 60s));
        EXPECT_TRUE(test::RunUntil([&] { return s.http.ConnectionCount() == 0; }, 60s));
    }
}

TEST(MediaHttpAbuse, StalledReadersAreDroppedAndHoldLittleMemory)
{
    MediaHttpLimits limits;
    limits.max_connections = 512;
    limits.max_per_peer = 512;
    limits.stalled_reader_timeout = 500ms;
    Served s(limits);
    constexpr int kReaders = 200;
    // Ranges from the start of a file past 2 GiB: each answer is as large as an answer can be.
    const std::string request =
        "GET " + s.token_path + "1/huge.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-\r\n\r\n";
    const std::size_t before = test::ResidentBytes();
    std::vector<UniqueFd> readers;
    std::atomic<int> served{0};
    std::atomic<bool> done{false};
    // The readers connect while the server's loop runs; each is served (its head is there to peek
    // at), and none takes a byte.
    std::thread client(
        [&]
        {
            for (int i = 0; i < kReaders; ++i)
            {
                readers.push_back(Connect(s.port, 4096));
                if (readers.back().Valid())
                    (void)::send(readers.back().Get(), request.data(), request.size(), MSG_NOSIGNAL);
            }
            for (const UniqueFd& fd : readers)
            {
                pollfd p{fd.Get(), POLLIN, 0};
                char head[12] = {};
                if (fd.Valid() && ::poll(&p, 1, 60000) == 1 &&
                    ::recv(fd.Get(), head, sizeof(head), MSG_PEEK | MSG_WAITALL) == sizeof(head) &&
                    std::string(head, sizeof(head)) == "HTTP/1.1 206")
                    ++served;
            }
            done = true;
        });
    std::size_t peak = before;
    // Then every one is dropped once it has taken nothing for the time-out.
    EXPECT_TRUE(test::RunUntil(
        [&]
        {
            peak = std::max(peak, test::ResidentBytes());
            return done && s.http.ConnectionCount() == 0;
        },
        120s));
    client.join();
    EXPECT_EQ(served, kReaders);
    if (kMemoryIsMeasurable)
    {
        EXPECT_LT(peak, before + std::size_t{48} * 1024 * 1024) << "before " << before << ", peak " << peak;
    }
    readers.clear();
    EXPECT_EQ(Get(s, s.token_path + "1/hello.txt").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

} // namespace
} // namespace host::services
