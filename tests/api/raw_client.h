// A client that speaks to the API socket byte by byte, so tests can send what a well-behaved client
// never would (nothing, half a frame, an oversized length) and see what comes back.
#pragma once

#include "api/protocol/envelope.h"
#include "platform/local_socket.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

namespace test_api
{

class RawClient
{
public:
    // Retries while the server is busy (its backlog full), as the real client does.
    [[nodiscard]] bool Connect(const std::string& path, std::chrono::milliseconds budget = std::chrono::seconds(5))
    {
        const auto deadline = std::chrono::steady_clock::now() + budget;
        for (;;)
        {
            auto connection = platform::ConnectLocal(path);
            if (connection)
            {
                fd_ = std::move(connection.value());
                return true;
            }
            if (connection.error().code != EAGAIN || std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    [[nodiscard]] bool Send(const std::string& bytes)
    {
        return platform::SendExact(fd_.Get(), bytes.data(), bytes.size());
    }
    [[nodiscard]] bool SendFrame(const std::string& body) { return api::WriteFrame(fd_.Get(), body); }
    void Close() { fd_.Reset(); }

    // Whether something (a byte or the end) arrives within `budget`.
    [[nodiscard]] bool Readable(std::chrono::milliseconds budget) const
    {
        pollfd p{fd_.Get(), POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(budget.count())) == 1;
    }

    // The response frame, or nothing when the server closed the connection without one. Fails the
    // wait (nothing) after `budget` as well, so a hung server cannot hang the test.
    [[nodiscard]] std::optional<std::string> Response(std::chrono::milliseconds budget = std::chrono::seconds(5))
    {
        if (!Readable(budget))
            return std::nullopt;
        std::string body;
        if (!api::ReadFrame(fd_.Get(), body))
            return std::nullopt;
        return body;
    }

    // True when the server closed the connection without writing anything. A server that closes
    // with our bytes still unread makes the kernel report ECONNRESET instead of the end.
    [[nodiscard]] bool ClosedSilently(std::chrono::milliseconds budget = std::chrono::seconds(5))
    {
        if (!Readable(budget))
            return false;
        char byte = 0;
        const ssize_t n = ::recv(fd_.Get(), &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    [[nodiscard]] int Fd() const { return fd_.Get(); }

private:
    platform::UniqueFd fd_;
};

// Responses carry the time the server spent; tests compare them with that member set to 0.
inline std::string WithoutElapsed(const std::string& response)
{
    static const std::regex elapsed("\"elapsedMs\":[0-9]+");
    return std::regex_replace(response, elapsed, "\"elapsedMs\":0");
}

} // namespace test_api
