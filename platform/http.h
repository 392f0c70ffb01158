// The HTTP client every network exchange of the engine goes through: libcurl's easy interface, one
// handle per request, never shared, freed when the session goes away (so no connection is reused
// between attempts).
//
// Fixed settings of every request: user agent "Brennoway/1.0"; the environment's proxy (http_proxy,
// https_proxy, all_proxy, no_proxy); HTTP/1.1; no Accept-Encoding, so byte counts stay raw; one
// 40 s budget for resolve + connect + TLS handshake; a transfer that moves no byte for 30 s ends
// (libcurl averages speed over a few seconds, so after data has flowed this fires after 30-35 s);
// no overall time limit; redirects followed (at most 10, http and https only, HTTPS -> HTTP too);
// certificates always verified (of the servers and of an https:// proxy), against BRENNOWAY_CA_BUNDLE
// when that names a file, else the system store. Credentials and the fragment of a URL are never sent: the caller hands
// over the parts of a cracked URL, and the request URL is rebuilt from them (see BuildRequestUrl). A host name in
// any script is sent in its ASCII form (punycode), converted here from UTF-8 whatever the process's locale is. A login
// travels apart from the URL (HttpRequest::user) and goes out only in answer to a challenge.
//
// Where a body ends (RFC 9112 §6.3): a transfer coding wins over any Content-Length, which is then ignored, and the
// body is a stream; Content-Length values that disagree or are not numbers make the answer unusable, and the exchange
// fails before the sink sees a byte. Such answers, a header block larger than libcurl takes, and a malformed chunked
// body are the server's fault and do not get better when asked again (CannotImprove).
//
// Use:
//     auto session = platform::HttpSession::Open();     // null: the client could not be initialised
//     platform::HttpRequest request{.secure = ..., .host = ..., .port = ..., .request_path = ...,
//                                   .headers = {"Range: bytes=0-0", "Accept: */*"}};
//     platform::StopAtFirstChunkSink sink;
//     platform::HttpResult result = session->Perform(request, sink);
//     if (!result.Exchanged()) ...                        // no final status: connection/TLS/redirect failure
//     result.status, session->Header("ETag"), session->ContentLength()  // all of the FINAL response
//
// Body bytes reach the sink in chunks of at most 16 KiB (libcurl's limit, whatever its buffer size);
// a caller that wants bigger blocks gathers them itself. Nothing here allocates per chunk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform
{

// Process start, before any thread: initialises libcurl once and ignores SIGPIPE. Safe to call
// more than once and from several threads; HttpSession::Open calls it too.
void HttpGlobalInit();

// The ASCII form of a host name: an international name (UTF-8, any script) becomes its punycode form
// ("bücher.example" -> "xn--bcher-kva.example"); a name or address already in ASCII is returned as it
// is. False when the name is not a valid international name.
[[nodiscard]] bool HostToAscii(std::string_view host, std::string& ascii);

// Seconds to wait from a Retry-After value at `now` (Unix seconds): delay-seconds, or an HTTP date
// (a date already past gives 0). -1 when the value is empty or neither form.
[[nodiscard]] std::int64_t ParseRetryAfter(std::string_view value, std::int64_t now);

// "scheme://host:port" + request_path, as libcurl is given it. An IPv6 host is bracketed (unless it
// already is); in the path every byte <= 0x20 or >= 0x7F is percent-encoded (a literal space would
// make libcurl refuse the URL), everything else stays exactly as given (no dot-segment removal, no
// decoding); a '#' and what follows is dropped; an empty path becomes "/".
[[nodiscard]] std::string BuildRequestUrl(bool secure, std::string_view host, std::uint16_t port,
                                          std::string_view request_path);

// What the sink wants after a chunk.
enum class HttpSinkAction
{
    kContinue,
    // End the transfer now. This is the caller's own decision (segment complete, wrong status,
    // paused, write failed): the result says kStoppedBySink, never kFailed.
    kStop,
};

// Receives the body of the final response. Called on the thread that runs Perform.
class HttpBodySink
{
public:
    virtual ~HttpBodySink() = default;
    // `status` is the final response's status code, the same for every chunk of one exchange, so the
    // sink can refuse a body before writing any of it. `bytes` is never empty and holds at most
    // 16 KiB; it is only valid during the call. The session's Header and ContentLength already answer
    // for the final response here. Must not throw.
    virtual HttpSinkAction OnBodyChunk(int status, std::span<const char> bytes) noexcept = 0;
};

// The probe's sink: looks at no byte and ends the transfer at the first chunk, so a server that
// ignores Range and starts sending a whole file is cut off at once.
class StopAtFirstChunkSink final : public HttpBodySink
{
public:
    HttpSinkAction OnBodyChunk(int /*status*/, std::span<const char> /*bytes*/) noexcept override
    {
        return HttpSinkAction::kStop;
    }
};

struct HttpRequest
{
    bool secure = false;            // https
    std::string host;               // as cracked from the URL: no credentials, no brackets needed
    std::uint16_t port = 0;         // 0: the scheme's default
    std::string request_path = "/"; // path + query, exactly as in the URL
    // Whole header lines in the order they are sent, without CR LF, e.g. "Range: bytes=0-99",
    // "If-Range: \"abc\"", "Accept: */*". A line holding CR, LF or NUL makes the request fail
    // (kInvalidRequest) without sending anything: a header can never smuggle in another one.
    std::vector<std::string> headers;
    // The user's own header lines ("Name: value"), sent after `headers` (a name `headers` already
    // holds is left out here), under the same refusal of CR, LF and NUL. Like every custom header
    // they go with each followed redirect, except a line named Authorization or Cookie, which
    // libcurl sends to the first host only.
    std::vector<std::string> extra_headers;
    std::string user_agent; // empty: the engine's own
    std::string referer;    // empty: none; kept on every hop, as a browser keeps it
    // Netscape cookie-file lines, loaded into this request's own cookie engine, which picks for each
    // hop the cookies whose domain, path, secure flag and expiry match its URL (RFC 6265), so a
    // redirect to another host gets only its own. Cookies a response sets join them for later hops of
    // the same request; nothing is kept after it. Empty: no cookie engine at all.
    std::vector<std::string> cookies;
    // Polled about once a second and between chunks while the exchange runs (also while waiting for
    // headers on a stalled connection); returning true ends it within about a second (kAborted).
    // Empty: never.
    std::function<bool()> should_abort;
    // Credentials for the URL's own host. They are offered only when the server asks (a 401), through
    // Basic or Digest as its challenge names, and never to another host a redirect leads to. Without
    // a user and with use_netrc, an entry of the netrc file for the host is used when there is one.
    // With neither, no Authorization header is ever sent.
    std::string user;
    std::string password;
    bool use_netrc = false;
    std::string netrc_file; // empty: ~/.netrc
    // Seconds without a single byte before the transfer gives up. Tests shorten it; everything else
    // keeps 30.
    std::chrono::seconds low_speed_time{30};
};

enum class HttpEnd
{
    kComplete,       // the final response arrived whole
    kStoppedBySink,  // the sink returned kStop
    kAborted,        // should_abort returned true
    kFailed,         // anything else: connection, TLS, time-out, too many redirects, body cut short
    kInvalidRequest, // refused before sending: empty host, a bad header line, a URL libcurl rejects
};

// Why an exchange failed, in the classes a user can act on.
enum class HttpCause
{
    kNone,
    kResolve,          // the host name does not resolve
    kConnect,          // refused or unreachable
    kCertificate,      // the server's certificate is not trusted or does not match the host
    kTls,              // any other TLS failure
    kTimeout,          // connect budget spent, or no byte for the low-speed time
    kTooManyRedirects, // more hops than allowed
    kConnectionLost,   // the connection closed or broke during the answer
    kMalformedReply,   // Content-Length invalid or conflicting, a malformed chunked body, a garbled answer
    kHeaderTooLarge,   // a header larger than libcurl takes (it reports this as "out of memory")
    kOther,
};

// Where the final response's body ends, from its framing headers.
enum class BodyFraming
{
    kUntilClose,    // no transfer coding, no Content-Length: the body ends when the connection closes
    kLength,        // one Content-Length value (repeated identically at most)
    kTransferCoded, // a transfer coding (chunked): a stream, whatever Content-Length says
    kConflicting,   // Content-Length values that differ
    kInvalid,       // a Content-Length that is not a plain decimal number
};

struct DeclaredBody
{
    BodyFraming framing = BodyFraming::kUntilClose;
    std::int64_t length = -1; // with kLength only
    std::string lengths;      // the Content-Length values as sent, comma-separated, for messages
};

struct HttpResult
{
    // Status code of the final response (after redirects); 0 when none was received. A redirect that
    // could not be followed (too many, or its target failed) leaves 0 too: no final response.
    int status = 0;
    HttpEnd end = HttpEnd::kFailed;
    int curl_code = 0;                  // CURLcode, for logs
    std::string detail;                 // libcurl's error text, for logs; empty on success
    HttpCause cause = HttpCause::kNone; // kNone unless end is kFailed
    // The URL of the final response when at least one redirect was followed; empty otherwise.
    std::string final_url;

    // A final status was received, whatever happened to the body afterwards. This is the test for
    // "the exchange succeeded"; a body cut short, a time-out during the body or our own stop or abort
    // leave it true.
    [[nodiscard]] bool Exchanged() const { return status > 0; }
};

// The cause of a failed exchange in plain words, with libcurl's text after it (or our own specifics
// where libcurl's text misleads); empty when the result carries no failure.
[[nodiscard]] std::string DescribeFailure(const HttpResult& result);

// A failure asking again will not mend: the server's answer itself is unusable, or its certificate
// is not trusted.
[[nodiscard]] bool CannotImprove(const HttpResult& result);

// One request on its own libcurl handle. Used by one thread at a time; one Perform per session.
class HttpSession
{
public:
    // Null when libcurl cannot give a handle.
    [[nodiscard]] static std::unique_ptr<HttpSession> Open();
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Runs the GET to the end, to the sink's stop, to the abort or to a failure. Never throws.
    [[nodiscard]] HttpResult Perform(const HttpRequest& request, HttpBodySink& sink);

    // After Perform: the first occurrence of header `name` (any case) in the final response,
    // trimmed of space, tab, CR and LF; empty when absent. Headers of redirect responses are never seen.
    [[nodiscard]] std::string Header(std::string_view name) const;
    // After Perform (or inside the sink): how the final response frames its body.
    [[nodiscard]] DeclaredBody Declared() const;
    // After Perform: the final response's body length as a 64-bit number; -1 when it declares none
    // (a stream: no Content-Length, or a transfer coding beside it) or an unusable one.
    [[nodiscard]] std::int64_t ContentLength() const;
    // After Perform: the final response's Retry-After in seconds from now; -1 when absent or unreadable.
    [[nodiscard]] std::int64_t RetryAfterSeconds() const;

private:
    struct Impl;
    [[nodiscard]] HttpResult Run(const HttpRequest& request, HttpBodySink& sink);
    explicit HttpSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace platform
