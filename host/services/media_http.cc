/*
 * Serves media files over HTTP on a loopback port, one request per connection, all driven by GLib
 * descriptor watches on the default main context. Start binds the listener and builds the token
 * prefix. AcceptWaiting admits connections by peer user and count. Each connection then moves
 * through Advance: ReadRequest gathers the head, Respond builds the reply through
 * MediaServer::Serve, WriteResponse streams it block by block, and a drain phase reads until the
 * peer closes. connections_ (keyed by socket) and the per_peer_ counts are kept in step by
 * AcceptWaiting and Close. A timer exists only while connections do, and it closes those past
 * their deadline.
 */
#include "host/services/media_http.h"

#include "common/text.h"
#include "platform/socket_owner.h"
#include "platform/unique_fd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <glib-unix.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace host::services
{

using Clock = std::chrono::steady_clock;

namespace
{

// Bounds the request head: ReadRequest closes a connection whose head has not ended within this
// many bytes.
constexpr std::size_t kMaxRequest = 8192;
// Largest file block WriteResponse holds in out at once; a 200 KiB body goes out as blocks of 64,
// 64, 64 and 8 KiB.
constexpr std::size_t kStreamBlock = 65536;
// Accepted per wake-up, so that a flood of connections cannot hold the window thread.
constexpr int kAcceptsPerWake = 256;
// The bucket of peers whose owner the kernel did not name.
constexpr uid_t kUnknownPeer = static_cast<uid_t>(-1);

// 128 random bits as 32 hexadecimal digits; empty when the system has no randomness to give.
std::string RandomToken()
{
    // getrandom may return fewer bytes than asked, so the loop keeps filling from got until all 16
    // are in. An error or a zero return leaves the token empty, and Start then refuses to listen.
    std::array<unsigned char, 16> bytes{};
    std::size_t got = 0;
    while (got < bytes.size())
    {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n <= 0)
            return {};
        got += static_cast<std::size_t>(n);
    }
    std::string token;
    for (const unsigned char b : bytes)
    {
        // Three bytes hold the two digits and snprintf's terminator; each byte gives two
        // characters, so 16 bytes give 32.
        std::array<char, 3> hex{};
        std::snprintf(hex.data(), hex.size(), "%02x", b);
        token += hex.data();
    }
    return token;
}

// The parts of the head Respond needs; range stays empty when the request sent no Range header.
struct ParsedRequest
{
    std::string method;
    std::string target;
    std::string range;
};

// The request line and the Range header of a complete head; nothing when the head is malformed.
std::optional<ParsedRequest> ParseHead(std::string_view head)
{
    // The request line splits at its first two spaces: "GET /t/1/a.mp4 HTTP/1.1" gives method GET
    // and target /t/1/a.mp4. A line with fewer than two spaces is malformed.
    const std::size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    ParsedRequest request;
    request.method = std::string(line.substr(0, first));
    request.target = std::string(line.substr(first + 1, second - first - 1));
    // The version must begin with HTTP/1. and the target must be an absolute path, so a target
    // such as "*" or a full URL gets 400.
    if (!line.substr(second + 1).starts_with("HTTP/1.") || request.target.empty() || request.target.front() != '/')
        return std::nullopt;
    // With no CRLF the head is the request line alone, and the header loop never runs.
    std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (at < head.size())
    {
        std::size_t end = head.find("\r\n", at);
        if (end == std::string_view::npos)
            end = head.size();
        const std::string_view field = head.substr(at, end - at);
        at = end + 2;
        // Header lines without a colon are skipped, and only the first Range field counts; its
        // value is passed through common::TrimView.
        const std::size_t colon = field.find(':');
        if (colon == std::string_view::npos)
            continue;
        if (common::EqualsIgnoreAsciiCase(field.substr(0, colon), "Range") && request.range.empty())
            request.range = std::string(common::TrimView(field.substr(colon + 1)));
    }
    return request;
}

// Builds a response head from the given fields and always ends it with Connection: close and the
// blank line, since each connection carries one request.
std::string Head(int status, std::string_view reason, const std::vector<std::pair<std::string, std::string>>& headers)
{
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const auto& [name, value] : headers)
    {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    return out;
}

} // namespace

// One client connection's state. It owns its socket and, while a body is streamed, the open file;
// connections_ owns the Connection itself.
struct MediaHttpServer::Connection
{
    enum class Phase
    {
        kRequest,  // reading the request head
        kResponse, // writing the head, then the file block by block
        kDraining, // everything sent and the write side shut: reading until the peer closes, so
                   // that a close with unread bytes does not reset what the peer has yet to read
    };

    platform::UniqueFd socket;
    uid_t peer = kUnknownPeer;
    Phase phase = Phase::kRequest;
    // The GLib source watching socket for the condition held in watching; 0 when none is
    // installed.
    guint watch = 0;
    GIOCondition watching = G_IO_IN;
    // When ExpireTimedOut closes the connection: request_timeout while reading or draining, moved
    // forward by stalled_reader_timeout after each send that makes progress while responding.
    Clock::time_point deadline;
    std::string in;       // the request head so far, at most kMaxRequest bytes
    std::string out;      // what is to be sent: the head, then one block of the file
    std::size_t sent = 0; // of `out`
    platform::UniqueFd file;
    std::uint64_t file_offset = 0;
    std::uint64_t file_left = 0;
};

MediaHttpServer::MediaHttpServer(const MediaServer& server, MediaHttpLimits limits) : server_(server), limits_(limits)
{
}

// GLib sources are removed before the connections and listener go, so no callback can reach this
// object afterwards. Clearing connections_ closes their sockets and files through their descriptor
// owners.
MediaHttpServer::~MediaHttpServer()
{
    if (tick_ != 0)
        g_source_remove(tick_);
    for (auto& [fd, connection] : connections_)
        if (connection->watch != 0)
            g_source_remove(connection->watch);
    connections_.clear();
    if (listener_watch_ != 0)
        g_source_remove(listener_watch_);
    if (listener_ >= 0)
        ::close(listener_);
}

// A non-empty prefix_ marks a started server, so a second call returns true without opening a new
// socket.
bool MediaHttpServer::Start()
{
    if (!prefix_.empty())
        return true;
    const std::string token = RandomToken();
    if (token.empty())
        return false;
    // The socket stays in fd until listening succeeds, so any early return closes it.
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at zero, so bind takes one the system picks, and getsockname reads it back
    // into address.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd.Get(), SOMAXCONN) != 0 ||
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return false;
    listener_ = fd.Release();
    // The listener watch lives until the destructor; each readable wake-up runs AcceptWaiting.
    listener_watch_ = g_unix_fd_add(listener_, G_IO_IN, &MediaHttpServer::OnListenerReadable, this);
    token_path_ = "/" + token + "/";
    prefix_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + token_path_;
    return true;
}

// Exceptions must not cross into GLib's C callback. Any thrown by AcceptWaiting are swallowed, and
// the listener stays watched.
gboolean MediaHttpServer::OnListenerReadable(gint, GIOCondition, gpointer self) noexcept
{
    try
    {
        static_cast<MediaHttpServer*>(self)->AcceptWaiting();
    }
    catch (...)
    {
    }
    return G_SOURCE_CONTINUE;
}

void MediaHttpServer::AcceptWaiting()
{
    // Admits only peers of this effective user, or peers whose owner the kernel did not report.
    const uid_t own = ::geteuid();
    for (int i = 0; i < kAcceptsPerWake; ++i)
    {
        platform::UniqueFd fd(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        // The socket is non-blocking, so accept4 fails once the queue is empty, which ends this
        // wake-up early.
        if (!fd)
            break;
        const uid_t peer = platform::LocalTcpPeerUid(fd.Get()).value_or(kUnknownPeer);
        // Closed at once (the descriptor goes with `fd`): another user's socket, or one past a bound.
        if (peer != own && peer != kUnknownPeer)
            continue;
        // operator[] creates a zero count for a new peer. If that peer is refused, the empty entry
        // is erased again, so per_peer_ holds only peers with open connections.
        std::size_t& of_peer = per_peer_[peer];
        if (connections_.size() >= limits_.max_connections || of_peer >= limits_.max_per_peer)
        {
            if (of_peer == 0)
                per_peer_.erase(peer);
            continue;
        }
        ++of_peer;
        auto connection = std::make_unique<Connection>();
        connection->peer = peer;
        connection->deadline = Clock::now() + limits_.request_timeout;
        // The key is read before fd moves into the connection. The first watch is for input, which
        // matches the default value of watching.
        const int key = fd.Get();
        connection->socket = std::move(fd);
        connection->watch = g_unix_fd_add(key, G_IO_IN, &MediaHttpServer::OnConnectionReady, this);
        connections_.emplace(key, std::move(connection));
    }
    // Starts the expiry timer when this wake-up added the first connection.
    UpdateTick();
}

gboolean MediaHttpServer::OnConnectionReady(gint fd, GIOCondition, gpointer self) noexcept
{
    auto* server = static_cast<MediaHttpServer*>(self);
    try
    {
        // A callback may still arrive for a descriptor already closed; the lookup then finds
        // nothing and nothing happens.
        const auto found = server->connections_.find(fd);
        if (found != server->connections_.end())
            server->Advance(*found->second);
    }
    catch (...)
    {
        // Any exception while advancing drops the connection, which frees its slot and its
        // per-peer count.
        server->Close(fd);
    }
    // Advance and Close manage the watch themselves.
    return G_SOURCE_CONTINUE;
}

// Dispatches on phase. The drain phase reads and discards whatever arrives until the peer closes
// (recv returns 0) or recv fails, and then closes. On EAGAIN it keeps waiting for more input.
bool MediaHttpServer::Advance(Connection& c)
{
    switch (c.phase)
    {
    case Connection::Phase::kRequest:
        return ReadRequest(c);
    case Connection::Phase::kResponse:
        return WriteResponse(c);
    case Connection::Phase::kDraining:
        break;
    }
    std::array<char, 4096> sink{};
    for (;;)
    {
        const ssize_t n = ::recv(c.socket.Get(), sink.data(), sink.size(), 0);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return true;
        Close(c.socket.Get());
        return false;
    }
}

bool MediaHttpServer::ReadRequest(Connection& c)
{
    std::array<char, 4096> block{};
    for (;;)
    {
        // room never lets in grow past kMaxRequest; once in is full without a blank line, the
        // connection is closed.
        const std::size_t room = std::min(block.size(), kMaxRequest - c.in.size());
        if (room == 0)
        {
            // A head larger than any request of the web view.
            Close(c.socket.Get());
            return false;
        }
        const ssize_t n = ::recv(c.socket.Get(), block.data(), room, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return true;
        // A return of zero from recv means the peer closed before the head ended; any other error
        // also closes.
        if (n <= 0)
        {
            Close(c.socket.Get());
            return false;
        }
        // The search starts three bytes before the new data, so a terminator split across reads is
        // still found: in ending in "\r\n\r" followed by a read of "\n" matches.
        const std::size_t search_from = c.in.size() >= 3 ? c.in.size() - 3 : 0;
        c.in.append(block.data(), static_cast<std::size_t>(n));
        if (c.in.find("\r\n\r\n", search_from) != std::string::npos)
            break;
    }
    // Bytes after the blank line are ignored. The reply is built and writing starts at once,
    // without waiting for a writable wake-up.
    Respond(c);
    return WriteResponse(c);
}

void MediaHttpServer::Respond(Connection& c)
{
    // end is the blank line ReadRequest found; the head passed to ParseHead stops before it.
    const std::size_t end = c.in.find("\r\n\r\n");
    const auto request = ParseHead(std::string_view(c.in).substr(0, end));
    c.phase = Connection::Phase::kResponse;
    // From here on, the deadline measures a stalled reader rather than a slow request.
    c.deadline = Clock::now() + limits_.stalled_reader_timeout;
    c.sent = 0;
    if (!request)
    {
        c.out = Head(400, "Bad Request", {{"Content-Length", "0"}});
    }
    else if (request->method != "GET" && request->method != "HEAD")
    {
        c.out = Head(405, "Method Not Allowed", {{"Allow", "GET, HEAD"}, {"Content-Length", "0"}});
    }
    else if (request->target.compare(0, token_path_.size(), token_path_) != 0)
    {
        // The Content-Length of 9 matches the "not found" body, which only GET receives; HEAD gets
        // the same head with no body.
        c.out = Head(404, "Not Found", {{"Content-Type", "text/plain"}, {"Content-Length", "9"}});
        if (request->method == "GET")
            c.out += "not found";
    }
    else
    {
        // The token prefix is cut off so Serve sees "<id>/<path>". kStreamed makes Serve hand back
        // the open file rather than reading it into memory.
        MediaResponse answer = server_.Serve(std::string_view(request->target).substr(token_path_.size()),
                                             request->range, MediaBody::kStreamed);
        c.out = Head(answer.status, answer.reason, answer.headers);
        if (request->method == "GET")
        {
            c.out += answer.body;
            c.file = std::move(answer.stream);
            c.file_offset = answer.stream_offset;
            // file_left becomes zero when the answer carries no file, so WriteResponse finishes
            // after the head and any in-memory body.
            c.file_left = c.file.Valid() ? answer.stream_length : 0;
        }
    }
    // Swapping with an empty string releases the head's buffer, which the response phase no longer
    // needs.
    std::string().swap(c.in);
}

bool MediaHttpServer::WriteResponse(Connection& c)
{
    for (;;)
    {
        // Once out is fully sent, either the body is complete and the socket moves to draining, or
        // the next block is read from the file at file_offset.
        if (c.sent == c.out.size())
        {
            if (c.file_left == 0)
            {
                // All sent: the peer reads to the end, then closes.
                ::shutdown(c.socket.Get(), SHUT_WR);
                c.file.Reset();
                std::string().swap(c.out);
                c.phase = Connection::Phase::kDraining;
                c.deadline = Clock::now() + limits_.request_timeout;
                Watch(c, G_IO_IN);
                // Advance now runs the drain phase, reading anything already waiting before the
                // next wake-up.
                return Advance(c);
            }
            // Example: with 100,000 bytes left, the first block is 65,536 bytes and the next is
            // 34,464.
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kStreamBlock, c.file_left));
            c.out.resize(want);
            const ssize_t n = ::pread(c.file.Get(), c.out.data(), want, static_cast<off_t>(c.file_offset));
            if (n <= 0)
            {
                // The file shrank or failed under us: the promised length cannot be met, so the
                // connection is cut rather than a short body sent as if it were whole.
                Close(c.socket.Get());
                return false;
            }
            c.out.resize(static_cast<std::size_t>(n));
            c.sent = 0;
            // Offset and count move by what pread returned, which may be less than want; out was
            // resized so that only bytes actually read are sent.
            c.file_offset += static_cast<std::uint64_t>(n);
            c.file_left -= static_cast<std::uint64_t>(n);
        }
        const ssize_t n = ::send(c.socket.Get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0)
        {
            c.sent += static_cast<std::size_t>(n);
            // Each send that makes progress renews the stall deadline, so only a reader that
            // accepts nothing for stalled_reader_timeout expires.
            c.deadline = Clock::now() + limits_.stalled_reader_timeout;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
        {
            // The socket buffer is full, so the watch switches to writable, and the loop resumes
            // from sent on the next wake-up.
            Watch(c, G_IO_OUT);
            return true;
        }
        Close(c.socket.Get());
        return false;
    }
}

// g_unix_fd_add fixes the condition when the source is created, so a new condition needs a new
// source; asking for the current one does nothing.
void MediaHttpServer::Watch(Connection& c, GIOCondition condition)
{
    if (c.watching == condition)
        return;
    if (c.watch != 0)
        g_source_remove(c.watch);
    c.watching = condition;
    c.watch = g_unix_fd_add(c.socket.Get(), condition, &MediaHttpServer::OnConnectionReady, this);
}

// Looks up by descriptor, so a second Close for the same fd does nothing. Erasing the map entry
// destroys the Connection and closes its socket and file, so callers must not touch it afterwards.
void MediaHttpServer::Close(int fd)
{
    const auto found = connections_.find(fd);
    if (found == connections_.end())
        return;
    Connection& c = *found->second;
    if (c.watch != 0)
        g_source_remove(c.watch);
    // The peer's count drops with the connection, and its entry is removed when the count reaches
    // zero.
    if (const auto peer = per_peer_.find(c.peer); peer != per_peer_.end() && --peer->second == 0)
        per_peer_.erase(peer);
    connections_.erase(found);
    UpdateTick();
}

gboolean MediaHttpServer::OnTick(gpointer self) noexcept
{
    try
    {
        static_cast<MediaHttpServer*>(self)->ExpireTimedOut();
    }
    catch (...)
    {
    }
    return G_SOURCE_CONTINUE;
}

// Expired descriptors are collected first because Close erases from connections_, which the first
// loop is still walking.
void MediaHttpServer::ExpireTimedOut()
{
    const auto now = Clock::now();
    std::vector<int> expired;
    for (const auto& [fd, connection] : connections_)
        if (now >= connection->deadline)
            expired.push_back(fd);
    for (const int fd : expired)
        Close(fd);
}

// A timer runs only while connections are open, often enough to end each within a quarter of the
// shorter time-out.
void MediaHttpServer::UpdateTick()
{
    if (connections_.empty() && tick_ != 0)
    {
        g_source_remove(tick_);
        tick_ = 0;
    }
    else if (!connections_.empty() && tick_ == 0)
    {
        // With the default limits of 5,000 and 30,000 ms, the timer fires every 1,250 ms; the 10
        // ms floor keeps very short limits from spinning.
        const auto shorter = std::min(limits_.request_timeout, limits_.stalled_reader_timeout);
        const auto interval = std::max<std::chrono::milliseconds::rep>(10, shorter.count() / 4);
        tick_ = g_timeout_add(static_cast<guint>(interval), &MediaHttpServer::OnTick, this);
    }
}

} // namespace host::services
