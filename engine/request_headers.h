// Request headers a task carries: the Referer, User-Agent, cookies and other headers a browser (or the
// user) handed over with the link. They go with every request of the task (the probe, each range,
// each reconnect) through platform/http.h, whose libcurl handle picks the cookies for each request
// URL by their domain, path, secure flag and expiry (RFC 6265), so a redirect to another host
// carries only the cookies that match it, and a header named Authorization or Cookie is never sent
// to another host. Referer and User-Agent stay on every hop, as a browser keeps them.
//
// Every value counts as a secret: none goes into a resume record, a log or a listing (a listing
// shows the header names only). They survive a restart in the credential store (a 0600 file beside
// the task's login, engine/credentials.h) and are deleted with the task.
#pragma once

#include "engine/engine.h"
#include "engine/internal.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform
{
struct HttpRequest;
}

namespace engine
{

struct RequestHeaders
{
    std::string referer{};
    std::string user_agent{};
    std::vector<std::string> cookies{}; // checked Netscape lines, "#HttpOnly_" kept
    std::vector<std::string> headers{}; // checked "Name: value" lines
    [[nodiscard]] bool Empty() const
    {
        return referer.empty() && user_agent.empty() && cookies.empty() && headers.empty();
    }
    friend bool operator==(const RequestHeaders&, const RequestHeaders&) = default;
};

// The lines of a Netscape cookie file that still count at `now` (Unix seconds): blank lines and
// comments skipped, cookies past their expiry or without a name dropped. False with `why` (naming the
// line) when a line is malformed: not seven tab-separated fields, TRUE/FALSE not so, a path not
// starting with "/", an expiry that is no number, a blank, ';' or '=' in a name, a control character
// or ';' in a value.
[[nodiscard]] bool ParseCookieLines(std::string_view text, std::int64_t now, std::vector<std::string>& cookies,
                                    std::string& why);

// "Name: value" lines (blank lines skipped), the value trimmed. False with `why` when a name is not
// an HTTP token, a value holds CR or NUL, or the name is one the engine sends itself (Host,
// Content-Length, Range, If-Range, Transfer-Encoding, TE, Connection, Keep-Alive, Upgrade, Expect,
// Accept-Encoding, Proxy-Connection, Trailer). A Referer or User-Agent line sets that member of
// `into` (refused when the member is already set); the others join `into.headers`. A Cookie line
// must hold name=value pairs separated by ';' (see BindCookieHeaders).
[[nodiscard]] bool ParseHeaderLines(std::string_view text, RequestHeaders& into, std::string& why);

// A Cookie line of the headers ("Cookie: a=1; b=2") becomes host-only session cookies of `host`
// for every path, so that the one cookie engine sends them (a request carries one Cookie header) and
// they stay with the link's host as a browser's cookies would.
void BindCookieHeaders(RequestHeaders& headers, std::string_view host);

// All of an add's headers at once (Referer and User-Agent first, then cookies, then the lines).
[[nodiscard]] std::optional<RequestHeaders> ParseRequestHeaders(const AddOptions& options, std::int64_t now,
                                                                std::string& why);

// The names a listing shows.
[[nodiscard]] std::vector<std::string> HeaderNames(const RequestHeaders& headers);

// Puts them on a request.
void ApplyRequestHeaders(const RequestHeaders& headers, platform::HttpRequest& request);
// Takes off a request what belongs to the link's own host only (an Authorization line), for a
// request sent straight to another host the link led to.
void DropHostBoundHeaders(platform::HttpRequest& request);

// The text of the store's file and back; nullopt when the text is not such a file or names another
// target.
[[nodiscard]] std::string FormatStoredHeaders(const std::string& target, const RequestHeaders& headers);
[[nodiscard]] std::optional<RequestHeaders> ParseStoredHeaders(std::string_view text, const std::string& target);

} // namespace engine
