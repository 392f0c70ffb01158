// The media server on a loopback HTTP port, for <video> and <audio>: WebKitGTK plays media only
// from http(s), blob, data and file URLs, never from a custom scheme.
//
// It listens on 127.0.0.1 only, on a port the system picks, and answers only paths under a random
// per-run token ("/<32 hex digits>/<id>/<path>"), so no other local user or web page can read the
// mapped folders without the base URL the page was given. The token is never logged.
//
// Any local process can connect, so the server guards the window process that hosts it:
//   - a connection from another user's socket (the kernel names the owner of a loopback peer) is
//     closed at once: the web view runs as this user;
//   - at most `max_connections` at a time, and `max_per_peer` per peer user; a connection past
//     either bound is closed at once, so the listener's queue keeps draining and nothing waits
//     there for a slot;
//   - a request not complete within `request_timeout` of its connection is dropped, and so is a
//     reader that takes no byte for `stalled_reader_timeout`;
//   - each connection holds at most an 8 KiB request and one 64 KiB block of its file: bodies are
//     read from the file as the socket drains, never whole.
// One request per connection ("Connection: close"): loopback connections are cheap, and the
// bounds then count requests. Everything runs on the default main context (the window thread's),
// like the scheme's requests.
#pragma once

#include "host/services/media_server.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include <glib.h>
#include <sys/types.h>

namespace host::services
{

struct MediaHttpLimits
{
    std::size_t max_connections = 64;
    std::size_t max_per_peer = 32;
    std::chrono::milliseconds request_timeout{5000};
    std::chrono::milliseconds stalled_reader_timeout{30000};
};

class MediaHttpServer
{
public:
    explicit MediaHttpServer(const MediaServer& server, MediaHttpLimits limits = {});
    ~MediaHttpServer();
    MediaHttpServer(const MediaHttpServer&) = delete;
    MediaHttpServer& operator=(const MediaHttpServer&) = delete;

    // Starts listening; true when it is (also when it already was).
    bool Start();
    // "http://127.0.0.1:<port>/<token>/", empty before a successful Start.
    [[nodiscard]] const std::string& Prefix() const { return prefix_; }
    // Connections held open now.
    [[nodiscard]] std::size_t ConnectionCount() const { return connections_.size(); }

    struct Connection;

private:
    static gboolean OnListenerReadable(gint fd, GIOCondition condition, gpointer self) noexcept;
    static gboolean OnConnectionReady(gint fd, GIOCondition condition, gpointer self) noexcept;
    static gboolean OnTick(gpointer self) noexcept;

    void AcceptWaiting();
    // False once the connection is finished and has been closed.
    bool Advance(Connection& connection);
    bool ReadRequest(Connection& connection);
    bool WriteResponse(Connection& connection);
    void Respond(Connection& connection);
    void Watch(Connection& connection, GIOCondition condition);
    void Close(int fd);
    void ExpireTimedOut();
    void UpdateTick();

    const MediaServer& server_;
    const MediaHttpLimits limits_;
    int listener_ = -1;
    unsigned listener_watch_ = 0;
    unsigned tick_ = 0;
    std::string token_path_; // "/<token>/"
    std::string prefix_;
    std::map<int, std::unique_ptr<Connection>> connections_; // by socket
    std::map<uid_t, std::size_t> per_peer_;
};

} // namespace host::services
