// The probe: one GET for the first byte of a task's URL, before any byte is transferred. Its answer
// gives the total size, whether the server honours byte ranges, the validators (ETag,
// Last-Modified) and the file name, and decides whether earlier progress can be kept.
//
// Size and range support come from the final status alone: a 206 gives the total after "/" in
// Content-Range and range support (a total of "*", a stream of unknown length); a 200 gives
// Content-Length and a single stream (a stream of unknown length without one, or beside a transfer
// coding). A busy server (408, 429, 500, 502, 503, 504) or one that cannot be reached is asked again
// as a segment is: five more tries, waiting 1, 2, 4, 8, 16 units or what its Retry-After says (at
// most five minutes), with the wait shown as the task's status text. An answer that cannot improve
// (unusable lengths, an oversized header, a malformed chunked body, an untrusted certificate) fails
// at once with its cause; so does a 401 or 407, a login missing or refused. Earlier progress is
// discarded when the size changed, when there was no plan, when both the old and the new ETag
// are non-empty and differ, or, without any ETag, when both Last-Modified values are non-empty and
// differ. The path of a task, once chosen, never changes; only the display name follows each probe.
#pragma once

#include "engine/credentials.h"
#include "engine/digest.h"
#include "engine/internal.h"
#include "engine/worker.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform
{
class HttpSession;
struct HttpRequest;
} // namespace platform

namespace engine
{

// The parts of a URL the engine sends. Credentials and the fragment never leave the program:
// the request URL is rebuilt from these.
struct CrackedUrl
{
    std::string host;         // never empty; an IPv6 literal without its brackets
    std::string request_path; // path and query exactly as in the URL; "/" when both are empty
    std::uint16_t port = 0;   // from the URL, or the scheme's default
    bool secure = false;      // https
};

// False when the URL cannot be split, its scheme is neither http nor https (any case), its host is
// empty or not a plain host name or address (an international name must have an ASCII form), its
// port is not 1–65535, or a part is longer than the limits (scheme 63, host 511, path 4095, query
// and what follows 2047 UTF-16 units: counted as the page's JavaScript counts text, so a link the
// page's input takes is judged the same here).
[[nodiscard]] bool CrackUrl(std::string_view url, CrackedUrl& out);
// The same scheme, host (any case) and port: what a login and an Authorization line are bound to.
[[nodiscard]] bool SameOrigin(const CrackedUrl& a, const CrackedUrl& b);

// Puts the task's login (copied under the table lock) and the engine's netrc choice on a request.
void ApplyLogin(const DownloadEngine::State& engine, const std::optional<Credentials>& login,
                platform::HttpRequest& request);

// The digest of the whole representation the final response declares: Repr-Digest, else the older
// Digest field; empty when neither names one we check.
[[nodiscard]] std::optional<ExpectedDigest> DeclaredDigest(const platform::HttpSession& session);

// The first occurrence of the named header of the final response, trimmed; false and empty text
// when it is absent or empty.
[[nodiscard]] bool QueryHeader(const platform::HttpSession& session, std::string_view name, std::string& value);

// The total after "/" in a Content-Range value; 0 when absent, "*" or not a number.
[[nodiscard]] std::uint64_t ParseContentRangeTotal(std::string_view text);

// The first and last byte of a Content-Range value such as "bytes 100-199/1000"; false when the
// value has another shape or the last comes before the first.
[[nodiscard]] bool ParseContentRangeSpan(std::string_view text, std::uint64_t& first, std::uint64_t& last);

// The first byte of a Content-Range value such as "bytes 100-199/1000"; false when the value has
// another shape.
[[nodiscard]] bool ParseContentRangeStart(std::string_view text, std::uint64_t& start);

} // namespace engine
