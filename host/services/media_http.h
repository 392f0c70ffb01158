// The media server on a loopback HTTP port, for <video> and <audio>: WebKitGTK plays media only
// from http(s), blob, data and file URLs, never from a custom scheme.
//
// It listens on 127.0.0.1 only, on a port the system picks, and answers only paths under a random
// per-run token ("/<32 hex digits>/<id>/<path>"), so no other local user or web page can read the
// mapped folders without the base URL the page was given. The token is never logged. Requests run
// on the window thread's main loop, like those of the scheme; a whole large file is written out in
// blocks as the socket drains, never read whole.
#pragma once

#include "host/services/media_server.h"

#include <memory>
#include <string>

typedef struct _SoupServer SoupServer;

namespace host::services
{

class MediaHttpServer
{
public:
    explicit MediaHttpServer(const MediaServer& server);
    ~MediaHttpServer();
    MediaHttpServer(const MediaHttpServer&) = delete;
    MediaHttpServer& operator=(const MediaHttpServer&) = delete;

    // Starts listening; true when it is (also when it already was).
    bool Start();
    // "http://127.0.0.1:<port>/<token>/", empty before a successful Start.
    [[nodiscard]] const std::string& Prefix() const { return prefix_; }

private:
    const MediaServer& server_;
    SoupServer* soup_ = nullptr;
    std::string token_path_; // "/<token>/"
    std::string prefix_;
};

} // namespace host::services
