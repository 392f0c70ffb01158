/*
 * Serves HTTP/1.1 on a loopback address, answering each connection with one scripted response and
 * then closing it. An accept thread polls the listening socket and a stop eventfd and starts one
 * thread per connection; each Serve reads the request head, records it, checks the route's login,
 * takes the next Response from the route's script and writes headers and a body that is either
 * fixed text or a seeded byte pattern. Tests rebuild and hash that pattern through PatternBytes,
 * PatternSha256 and the digest helpers, so a download can be checked without storing a copy.
 * Drops, stalls, drips, bad chunks, false lengths and wrong digests all come from Response fields.
 * One mutex guards the routes, recorded requests, connection list and stop flag; the destructor
 * wakes every thread through the eventfd and socket shutdowns before joining them.
 */
#include "tests/fault_server/fault_server.h"

#include "common/base64.h"
#include "common/text.h"
#include "tests/support/sha256.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <tuple>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support
{
namespace
{

// A head that grows past this without its blank line ends the connection with no answer.
constexpr std::size_t kMaxRequestHead = std::size_t{64} * 1024;
// Time allowed to receive the whole request head, counted from the connection's start.
constexpr int kRequestReadBudgetMs = 10000;
// A stalled answer gives up on its own after this long, so a forgotten client cannot hang a test.
constexpr int kStallBudgetMs = 60000;

// The SplitMix64 output function: a fixed mix of one 64-bit value with no state, so the same input
// always yields the same word.
std::uint64_t SplitMix64(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// The pattern is made of 8-byte words addressed by offset / 8, so any byte can be produced without
// producing the ones before it; the seed is folded into the index so each seed gives its own
// stream.
std::uint64_t PatternWord(std::uint32_t seed, std::uint64_t word_index)
{
    return SplitMix64(word_index ^ (std::uint64_t{seed} << 44) ^ (std::uint64_t{seed} * 0x51ED27ULL));
}

// Starts inside a word when the offset is not a multiple of 8, taking bytes from the low end of
// each word. Example: offset 13, length 5 takes bytes 5 to 7 of word 1, then bytes 0 and 1 of word
// 2.
void FillPattern(std::uint32_t seed, std::uint64_t offset, char* out, std::size_t length)
{
    std::size_t i = 0;
    while (i < length)
    {
        const std::uint64_t at = offset + i;
        const std::uint64_t word = PatternWord(seed, at / 8);
        for (unsigned byte = static_cast<unsigned>(at % 8); byte < 8 && i < length; ++byte, ++i)
            out[i] = static_cast<char>((word >> (byte * 8)) & 0xFF);
    }
}

// Statuses without a case here, such as the 401 that Serve sends for logins, get the placeholder
// phrase "Status".
const char* ReasonPhrase(int status)
{
    switch (status)
    {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Loops over partial sends; MSG_NOSIGNAL makes a closed peer return an error instead of raising
// SIGPIPE in the test process. An error or a zero-byte send gives false.
bool SendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Waits up to `timeout_ms` for the stop signal; true when stopping.
bool WaitForStop(int stop_fd, int timeout_ms)
{
    // The eventfd is never read, so once the destructor writes it every later poll finds it
    // readable at once.
    pollfd p{stop_fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
}

// Holds the connection open without sending until the client goes, the server stops or the budget ends.
void StallUntilClosed(int fd, int stop_fd)
{
    // Polls in 100 ms rounds so the deadline is noticed even when nothing arrives; incoming bytes
    // are read and thrown away.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStallBudgetMs);
    char sink[4096];
    while (std::chrono::steady_clock::now() < deadline)
    {
        pollfd p[2] = {{fd, POLLIN | POLLRDHUP, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(p, 2, 100) < 0 && errno != EINTR)
            return;
        if (p[1].revents != 0)
            return;
        // POLLRDHUP reports a half-close, so a client that only shut its writing side also ends
        // the stall.
        if (p[0].revents & (POLLERR | POLLHUP | POLLRDHUP))
            return;
        if (p[0].revents & POLLIN)
        {
            const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
            if (n <= 0)
                return;
        }
    }
}

// An inclusive span: both first and last are positions that get sent.
struct ByteRange
{
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

enum class RangeParse
{
    kNone,          // no usable Range: answer the whole entity
    kSatisfiable,   // `range` holds it
    kUnsatisfiable, // 416
};

// Accepts only a whole unsigned decimal number; empty text, a sign, spaces, trailing characters or
// a value too large for 64 bits give nullopt.
std::optional<std::uint64_t> ParseNumber(std::string_view text)
{
    std::uint64_t value = 0;
    if (text.empty())
        return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Reads one byte range against an entity of `length` bytes. Anything malformed gives kNone, so the
// whole entity is sent instead of an error.
RangeParse ParseRange(std::string_view header, std::uint64_t length, ByteRange& range)
{
    header = common::TrimView(header);
    if (!common::StartsWithIgnoreAsciiCase(header, "bytes="))
        return RangeParse::kNone;
    const std::string_view ranges = common::TrimView(header.substr(6));
    if (ranges.find(',') != std::string_view::npos)
        return RangeParse::kNone; // several ranges: not supported, answer whole
    const std::size_t dash = ranges.find('-');
    if (dash == std::string_view::npos)
        return RangeParse::kNone;
    const std::string_view a = ranges.substr(0, dash);
    const std::string_view b = ranges.substr(dash + 1);
    if (a.empty())
    {
        const auto suffix = ParseNumber(b);
        if (!suffix)
            return RangeParse::kNone;
        // Suffix form "bytes=-N" means the last N bytes, clamped to the entity. Example: length
        // 100 with "-30" gives 70 to 99, "-500" gives 0 to 99, and "-0" or an empty entity is
        // unsatisfiable.
        if (*suffix == 0 || length == 0)
            return RangeParse::kUnsatisfiable;
        range.first = length - std::min(*suffix, length);
        range.last = length - 1;
        return RangeParse::kSatisfiable;
    }
    const auto first = ParseNumber(a);
    if (!first)
        return RangeParse::kNone;
    // An open end such as "bytes=10-" runs to the last byte, and a stated end past the entity is
    // cut to it: "bytes=10-999" on 100 bytes gives 10 to 99.
    std::uint64_t last = length == 0 ? 0 : length - 1;
    if (!b.empty())
    {
        const auto parsed = ParseNumber(b);
        // An end before the start is treated as no range at all, not as unsatisfiable.
        if (!parsed || *parsed < *first)
            return RangeParse::kNone;
        last = std::min(*parsed, last);
    }
    // A start at or beyond the length is unsatisfiable; with length 0 every start is.
    if (*first >= length)
        return RangeParse::kUnsatisfiable;
    range.first = *first;
    range.last = last;
    return RangeParse::kSatisfiable;
}

// Splits the request line at its first and last space, so a target with spaces inside stays whole,
// while a line with fewer than two spaces fails.
bool ParseRequestHead(std::string_view head, RecordedRequest& request)
{
    const std::size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1)
        return false;
    request.method = std::string(line.substr(0, sp1));
    request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    request.version = std::string(line.substr(sp2 + 1));
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size())
    {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string_view::npos)
            end = head.size();
        const std::string_view header = head.substr(pos, end - pos);
        pos = end + 2;
        // Headers end at the first empty line; a line with no colon is skipped, and names keep
        // their case while values are trimmed.
        if (header.empty())
            break;
        const std::size_t colon = header.find(':');
        if (colon == std::string_view::npos)
            continue;
        request.headers.emplace_back(std::string(header.substr(0, colon)), common::Trim(header.substr(colon + 1)));
    }
    return true;
}

} // namespace

// The single-byte form of FillPattern: byte offset % 8 of word offset / 8, for tests that check
// one position.
char PatternByte(std::uint32_t seed, std::uint64_t offset)
{
    return static_cast<char>((PatternWord(seed, offset / 8) >> ((offset % 8) * 8)) & 0xFF);
}

std::string PatternBytes(std::uint32_t seed, std::uint64_t offset, std::size_t length)
{
    std::string out(length, '\0');
    FillPattern(seed, offset, out.data(), length);
    return out;
}

// Hashes the first `length` pattern bytes in 64 KiB blocks, so memory stays fixed however large
// the entity.
std::string PatternSha256(std::uint32_t seed, std::uint64_t length)
{
    Sha256 hash;
    std::string block(1 << 16, '\0');
    for (std::uint64_t offset = 0; offset < length; offset += block.size())
    {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - offset));
        FillPattern(seed, offset, block.data(), n);
        hash.Update(std::string_view(block.data(), n));
    }
    return hash.HexDigest();
}

namespace
{

// Raw digest of pattern bytes through OpenSSL.
std::string PatternDigestRaw(const EVP_MD* md, std::uint32_t seed, std::uint64_t offset, std::uint64_t length)
{
    // The unique_ptr frees the digest context on every way out, including the throw.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        throw std::runtime_error("digest");
    std::string block(std::size_t{1} << 16, '\0');
    for (std::uint64_t done = 0; done < length; done += block.size())
    {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - done));
        // Unlike PatternSha256 this can start at any offset, which Content-Digest needs for a
        // partial body.
        FillPattern(seed, offset + done, block.data(), n);
        EVP_DigestUpdate(ctx.get(), block.data(), n);
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), out, &size);
    return std::string(reinterpret_cast<const char*>(out), size);
}

// Lowercase hex MD5, the form Digest authentication hashes and compares.
std::string Md5Hex(std::string_view text)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), out, &size, EVP_md5(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i)
    {
        hex += kHex[out[i] >> 4];
        hex += kHex[out[i] & 0x0F];
    }
    return hex;
}

// The parameters of a Digest credentials header: name=value or name="value", comma-separated.
std::map<std::string, std::string> DigestParameters(std::string_view text)
{
    // Names are lower-cased so lookups ignore case; a quoted value runs to the next quote with no
    // escapes, an unquoted one to the next comma. Parsing stops at a part with no '=' or an
    // unclosed quote, keeping what came before, and a repeated name keeps its last value.
    std::map<std::string, std::string> out;
    std::size_t i = 0;
    while (i < text.size())
    {
        while (i < text.size() && (text[i] == ' ' || text[i] == ','))
            ++i;
        const std::size_t eq = text.find('=', i);
        if (eq == std::string_view::npos)
            break;
        std::string name = common::AsciiLower(common::TrimView(text.substr(i, eq - i)));
        std::string value;
        i = eq + 1;
        if (i < text.size() && text[i] == '"')
        {
            const std::size_t close = text.find('"', i + 1);
            if (close == std::string_view::npos)
                break;
            value = std::string(text.substr(i + 1, close - i - 1));
            i = close + 1;
        }
        else
        {
            const std::size_t comma = std::min(text.find(',', i), text.size());
            value = common::Trim(text.substr(i, comma - i));
            i = comma;
        }
        out[std::move(name)] = std::move(value);
    }
    return out;
}

// The realm and nonce are fixed: every challenge sends them and every Digest answer must return
// them unchanged.
constexpr std::string_view kRealm = "brennoway-test";
constexpr std::string_view kNonce = "a1b2c3d4e5f60718293a4b5c6d7e8f90";

// Basic compares the whole header with the encoded "user:password". Digest recomputes the qop=auth
// answer: HA1 over user, realm and password, HA2 over method and target, then MD5 of HA1, nonce,
// nc, cnonce, "auth" and HA2.
bool Authorized(const RouteLogin& login, const RecordedRequest& request)
{
    const std::string header = request.Header("Authorization");
    if (login.scheme == AuthScheme::kBasic)
        return header == "Basic " + common::EncodeBase64(login.user + ":" + login.password);
    if (!common::StartsWithIgnoreAsciiCase(header, "Digest "))
        return false;
    std::map<std::string, std::string> p = DigestParameters(std::string_view(header).substr(7));
    // uri must equal the request target exactly; operator[] yields an empty string for a missing
    // key, so a missing nc or cnonce fails the emptiness checks.
    if (p["username"] != login.user || p["realm"] != kRealm || p["nonce"] != kNonce || p["uri"] != request.target ||
        p["qop"] != "auth" || p["nc"].empty() || p["cnonce"].empty())
        return false;
    const std::string ha1 = Md5Hex(login.user + ":" + std::string(kRealm) + ":" + login.password);
    const std::string ha2 = Md5Hex(request.method + ":" + request.target);
    const std::string expected =
        Md5Hex(ha1 + ":" + std::string(kNonce) + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
    return p["response"] == expected;
}

} // namespace

// A structured-field digest value: the algorithm label, then the base64 of the raw hash between
// colons.
std::string PatternDigestField(std::uint32_t seed, std::uint64_t offset, std::uint64_t length, bool sha512)
{
    const std::string raw = PatternDigestRaw(sha512 ? EVP_sha512() : EVP_sha256(), seed, offset, length);
    return std::string(sha512 ? "sha-512=:" : "sha-256=:") + common::EncodeBase64(raw) + ":";
}

// The older header form: "SHA-256=" and the base64 hash of the whole entity from offset 0.
std::string PatternLegacyDigest(std::uint32_t seed, std::uint64_t length)
{
    return "SHA-256=" + common::EncodeBase64(PatternDigestRaw(EVP_sha256(), seed, 0, length));
}

// Empty means no challenge: the target has no route, its route needs no login, or the request
// already carries valid credentials. Otherwise Serve answers 401 with this value.
std::string FaultServer::ChallengeFor(const RecordedRequest& request) const
{
    std::scoped_lock lock(mutex_);
    const auto it = routes_.find(request.target);
    if (it == routes_.end() || !it->second.route.login || Authorized(*it->second.route.login, request))
        return {};
    if (it->second.route.login->scheme == AuthScheme::kBasic)
        return "Basic realm=\"" + std::string(kRealm) + "\"";
    return "Digest realm=\"" + std::string(kRealm) + "\", qop=\"auth\", nonce=\"" + std::string(kNonce) +
           "\", algorithm=MD5";
}

// The first header whose name matches ignoring ASCII case; an empty string when there is none,
// which HasHeader tells apart from an empty value.
std::string RecordedRequest::Header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (common::EqualsIgnoreAsciiCase(key, name))
            return value;
    return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const
{
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& header) { return common::EqualsIgnoreAsciiCase(header.first, name); });
}

FaultServer::FaultServer(ListenAddress address) : address_(address)
{
    // Used only as a stop signal that every poll in the server watches.
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0)
        throw std::runtime_error("eventfd failed");
    const bool v6 = address == ListenAddress::kIpv6Loopback;
    listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
    {
        ::close(stop_fd_);
        throw std::runtime_error("socket failed");
    }
    int rc = 0;
    if (v6)
    {
        // The port is left at zero so the kernel picks a free one; getsockname reads it back into
        // port_.
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        rc = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        if (rc == 0)
            rc = ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin6_port);
    }
    else
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr =
            htonl(address == ListenAddress::kIpv4SecondLoopback ? INADDR_LOOPBACK + 1 : INADDR_LOOPBACK);
        rc = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        if (rc == 0)
            rc = ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    // Both descriptors are closed before the throw, since a constructor that throws leaves the
    // destructor unrun.
    if (rc != 0 || ::listen(listen_fd_, 64) != 0)
    {
        const std::string why = std::strerror(errno);
        ::close(listen_fd_);
        ::close(stop_fd_);
        throw std::runtime_error("fault server cannot listen: " + why);
    }
    // The accept thread starts last, once everything it reads is in place.
    accept_thread_ = std::thread([this] { AcceptLoop(); });
}

// Order matters: set stopping_, signal the eventfd, join the accept thread so no connection can be
// added, then shut every socket down and join the connection threads.
FaultServer::~FaultServer()
{
    {
        std::scoped_lock lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    if (accept_thread_.joinable())
        accept_thread_.join();
    // The accept thread is gone, so the list no longer grows. Shutting a socket down wakes a
    // connection thread blocked in send or recv.
    {
        std::scoped_lock lock(mutex_);
        for (Connection& connection : connections_)
            ::shutdown(connection.fd, SHUT_RDWR);
    }
    // Runs without the lock: ReapFinished is called only from the accept thread, so after its join
    // nothing else changes the list.
    for (Connection& connection : connections_)
    {
        if (connection.thread.joinable())
            connection.thread.join();
        ::close(connection.fd);
    }
    ::close(listen_fd_);
    ::close(stop_fd_);
}

std::string FaultServer::Host() const
{
    switch (address_)
    {
    case ListenAddress::kIpv6Loopback:
        return "::1";
    case ListenAddress::kIpv4SecondLoopback:
        return "127.0.0.2";
    case ListenAddress::kIpv4Loopback:
        break;
    }
    return "127.0.0.1";
}

std::string FaultServer::Url(std::string_view path) const
{
    // An IPv6 host is bracketed in a URL, as "[::1]", while Host returns the bare address.
    return UrlVia(address_ == ListenAddress::kIpv6Loopback ? "[::1]" : Host(), path);
}

std::string FaultServer::UrlVia(std::string_view host, std::string_view path) const
{
    // Lets a test reach the same port under another host name, such as localhost.
    return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

void FaultServer::SetRoute(const std::string& target, Route route)
{
    std::scoped_lock lock(mutex_);
    // Replacing a route sets its answered count back to 0, so its script starts again from the
    // first response.
    routes_[target] = RouteState{std::move(route), 0};
}

void FaultServer::SetEntity(const std::string& target, Entity entity)
{
    std::scoped_lock lock(mutex_);
    // Unlike SetRoute this keeps the script and its answered count; an unknown target gets a
    // default route holding only this entity.
    routes_[target].route.entity = std::move(entity);
}

std::vector<RecordedRequest> FaultServer::Requests() const
{
    std::scoped_lock lock(mutex_);
    // A copy, so callers can look at it while connection threads keep appending.
    return requests_;
}

std::vector<RecordedRequest> FaultServer::Requests(std::string_view target) const
{
    std::scoped_lock lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& request : requests_)
        if (request.target == target)
            out.push_back(request);
    return out;
}

std::size_t FaultServer::RequestCount(std::string_view target) const
{
    std::scoped_lock lock(mutex_);
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [&](const RecordedRequest& r) { return r.target == target; }));
}

void FaultServer::ClearRequests()
{
    std::scoped_lock lock(mutex_);
    requests_.clear();
}

std::size_t FaultServer::ConnectionCount() const
{
    std::scoped_lock lock(mutex_);
    // Counts every connection accepted during the server's life; neither reaping nor ClearRequests
    // lowers it.
    return connection_count_;
}

// Finished connections are spliced out under the lock; splice moves list nodes without moving
// their elements, so references held by running Serve threads stay valid. The joins and closes run
// after the lock is released.
void FaultServer::ReapFinished()
{
    std::list<Connection> done;
    {
        std::scoped_lock lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();)
        {
            auto next = std::next(it);
            if (it->finished.load())
                done.splice(done.end(), connections_, it);
            it = next;
        }
    }
    for (Connection& connection : done)
    {
        connection.thread.join();
        ::close(connection.fd);
    }
}

void FaultServer::AcceptLoop() noexcept
{
    for (;;)
    {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        // No timeout: only a new connection or the stop eventfd wakes it.
        if (::poll(p, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[1].revents != 0)
            return;
        if ((p[0].revents & POLLIN) == 0)
            continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Reaping on each accept keeps the list about as long as the number of live connections.
        ReapFinished();
        try
        {
            std::scoped_lock lock(mutex_);
            // stopping_ is read under the lock the destructor sets it under, so a connection
            // accepted during shutdown is closed instead of added after the destructor's shutdown
            // loop.
            if (stopping_)
            {
                ::close(fd);
                return;
            }
            Connection& connection = connections_.emplace_back();
            connection.fd = fd;
            ++connection_count_;
            // The lambda holds a reference to the list element, which stays valid because list
            // elements never move and each is removed only after its thread is joined.
            connection.thread = std::thread([this, &connection] { Serve(connection); });
        }
        catch (...)
        {
            // A thread that cannot start: the client sees a closed connection.
            std::scoped_lock lock(mutex_);
            // Removes the element only when it is the one just added and its thread never started.
            if (!connections_.empty() && connections_.back().fd == fd && !connections_.back().thread.joinable())
                connections_.pop_back();
            ::close(fd);
        }
    }
}

// A Range start listed in by_range_start gets that special response and does not advance the
// script. Otherwise the script entry at the answered count is used, with the last one repeated
// once the script runs out: responses [A, B] answer A, B, B, B. An empty script gives a default
// Response, and a response's own entity replaces the route's.
std::pair<Response, Entity> FaultServer::NextAnswer(const RecordedRequest& request, bool& found)
{
    std::scoped_lock lock(mutex_);
    const auto it = routes_.find(request.target);
    found = it != routes_.end();
    if (!found)
        return {};
    RouteState& state = it->second;
    Response response;
    const std::string range = request.Header("Range");
    std::uint64_t first = 0;
    // Only the start of "bytes=N-" is read, stopping at the first non-digit; from_chars fails on a
    // suffix range such as "bytes=-5", so those never reach the special table.
    if (!state.route.by_range_start.empty() && range.starts_with("bytes=") &&
        std::from_chars(range.data() + 6, range.data() + range.size(), first).ec == std::errc())
    {
        if (const auto special = state.route.by_range_start.find(first); special != state.route.by_range_start.end())
        {
            Entity entity = special->second.entity ? *special->second.entity : state.route.entity;
            return {special->second, std::move(entity)};
        }
    }
    if (!state.route.responses.empty())
        response = state.route.responses[std::min(state.answered, state.route.responses.size() - 1)];
    ++state.answered;
    Entity entity = response.entity ? *response.entity : state.route.entity;
    return {std::move(response), std::move(entity)};
}

// Each connection gets exactly one request and one answer. Failures, and normal endings such as
// HEAD, are thrown so that every path reaches the single shutdown at the end.
void FaultServer::Serve(Connection& connection) noexcept
{
    const int fd = connection.fd;
    try
    {
        // Read the request head.
        std::string head;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestReadBudgetMs);
        char buffer[8192];
        while (head.find("\r\n\r\n") == std::string::npos)
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The size is checked before each read, so a head can pass the limit by at most one
            // buffer before it is refused.
            if (left.count() <= 0 || head.size() > kMaxRequestHead)
                throw std::runtime_error("request head");
            pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            // A timeout or the stop signal ends the read.
            if (::poll(p, 2, static_cast<int>(left.count())) <= 0 || p[1].revents != 0)
                throw std::runtime_error("request head");
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                throw std::runtime_error("request head");
            head.append(buffer, static_cast<std::size_t>(n));
        }
        // Keeps the CRLF of the last header line but drops the blank line and any bytes after it,
        // such as a body.
        head.resize(head.find("\r\n\r\n") + 2);

        RecordedRequest request;
        if (!ParseRequestHead(head, request))
            throw std::runtime_error("request line");
        {
            std::scoped_lock lock(mutex_);
            // Recorded before the answer is chosen, so requests that get 401, 404 or a stall are
            // recorded too.
            requests_.push_back(request);
        }

        bool found = false;
        Response response;
        Entity entity;
        if (const std::string challenge = ChallengeFor(request); !challenge.empty())
        {
            response.status = 401;
            response.headers.emplace_back("WWW-Authenticate", challenge);
            // found stays true so the 401 is not turned into 404; wants_entity is still false for
            // it, so the body is the text "status 401".
            found = true;
        }
        else
        {
            std::tie(response, entity) = NextAnswer(request, found);
        }
        if (!found)
        {
            response = Response{};
            response.status = 404;
            response.body = "not found\n";
        }
        // Stalls before any header: the client keeps an open connection with no response.
        if (response.stall_before_headers)
        {
            StallUntilClosed(fd, stop_fd_);
            throw std::runtime_error("stalled");
        }

        int status = response.status;
        bool generated = false;
        std::uint64_t body_first = 0;
        std::uint64_t body_count = 0;
        std::string content_range;
        std::string text_body;
        // A status of 0 lets the range logic choose 200, 206 or 416; an explicit 2xx status is
        // kept and still carries the entity, while any other status sends text.
        const bool wants_entity = found && (status == 0 || (status >= 200 && status < 300));
        if (wants_entity)
        {
            ByteRange range;
            RangeParse parse = RangeParse::kNone;
            const std::string range_header = request.Header("Range");
            // Ranges are considered only when the response honours them and the request sent one.
            if (response.range == RangeMode::kHonour && !range_header.empty())
            {
                parse = ParseRange(range_header, entity.length, range);
                if (parse != RangeParse::kNone && request.HasHeader("If-Range"))
                {
                    const std::string validator = request.Header("If-Range");
                    bool keep = true;
                    switch (response.if_range)
                    {
                    case IfRangeMode::kCorrect:
                        // A strong ETag equal to the validator, or an equal Last-Modified, keeps
                        // the range; a weak "W/" ETag never does.
                        keep = (!entity.etag.empty() && !entity.etag.starts_with("W/") && validator == entity.etag) ||
                               (!entity.last_modified.empty() && validator == entity.last_modified);
                        break;
                    case IfRangeMode::kAlwaysHonour:
                        keep = true;
                        break;
                    case IfRangeMode::kAlwaysFull:
                        keep = false;
                        break;
                    }
                    if (!keep)
                        parse = RangeParse::kNone;
                }
            }
            if (parse == RangeParse::kUnsatisfiable)
            {
                status = status == 0 ? 416 : status;
                content_range = "bytes */" + std::to_string(entity.length);
                text_body = "range not satisfiable\n";
            }
            else if (parse == RangeParse::kSatisfiable)
            {
                status = status == 0 ? 206 : status;
                generated = true;
                body_first = response.range_start_override.value_or(range.first);
                body_count = body_first <= range.last ? range.last - body_first + 1 : 0;
                content_range = body_count > 0 ? "bytes " + std::to_string(body_first) + "-" +
                                                     std::to_string(range.last) + "/" + std::to_string(entity.length)
                                               : "bytes */" + std::to_string(entity.length);
            }
            else
            {
                status = status == 0 ? 200 : status;
                generated = true;
                body_first = 0;
                body_count = entity.length;
            }
        }
        else
        {
            // The scripted body, or "status N" and a newline when none is set.
            text_body = !response.body.empty() ? response.body : "status " + std::to_string(status) + "\n";
        }
        if (!generated)
            body_count = text_body.size();
        const bool head_only = request.method == "HEAD";

        std::string out = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
        out += "Server: brennoway-fault-server\r\nConnection: close\r\n";
        const std::string true_length = std::to_string(body_count);
        // content_length replaces the true length, so a false one can be declared; with chunked
        // and no override, or an empty override, no Content-Length is sent.
        const std::string length_value = response.content_length.value_or(response.chunked ? "" : true_length);
        if (!length_value.empty())
            out += "Content-Length: " + length_value + "\r\n";
        if (response.chunked)
            out += "Transfer-Encoding: chunked\r\n";
        const std::string range_value = response.content_range.value_or(content_range);
        if (!range_value.empty())
            out += "Content-Range: " + range_value + "\r\n";
        // Accept-Ranges goes out only for a found route that honours ranges.
        if (found && response.range == RangeMode::kHonour)
            out += "Accept-Ranges: bytes\r\n";
        if (!entity.etag.empty())
            out += "ETag: " + entity.etag + "\r\n";
        if (!entity.last_modified.empty())
            out += "Last-Modified: " + entity.last_modified + "\r\n";
        if (!response.location.empty())
            out += "Location: " + response.location + "\r\n";
        const auto declare = [&](DigestDeclaration how, std::uint64_t offset, std::uint64_t length)
        {
            // kTrue hashes the real pattern; any other declaration hashes the seed + 1 stream, so
            // the declared digest does not match the bytes sent.
            const std::uint32_t seed = how == DigestDeclaration::kTrue ? entity.seed : entity.seed + 1;
            return PatternDigestField(seed, offset, length);
        };
        // Repr-Digest covers the whole entity from offset 0, Content-Digest only the bytes this
        // response carries.
        if (generated && response.repr_digest != DigestDeclaration::kNone)
            out += "Repr-Digest: " + declare(response.repr_digest, 0, entity.length) + "\r\n";
        if (generated && response.content_digest != DigestDeclaration::kNone)
            out += "Content-Digest: " + declare(response.content_digest, body_first, body_count) + "\r\n";
        // Scripted headers are written last and as given, even when they repeat one already
        // written.
        for (const auto& [name, value] : response.headers)
        {
            out += name;
            out += ": ";
            out += value;
            out += "\r\n";
        }
        out += "\r\n";
        if (!SendAll(fd, out.data(), out.size()))
            throw std::runtime_error("send");
        // HEAD ends here, right after the headers.
        if (head_only)
            throw std::runtime_error("done");

        // The body: as much as allowed before a drop or a stall, possibly dripped.
        std::uint64_t to_send = body_count;
        // The smallest of the drop, stall and bad-chunk limits caps the body: 1000 bytes with
        // drop_after 300 and stall_after 500 sends 300.
        if (response.drop_after)
            to_send = std::min(to_send, *response.drop_after);
        if (response.stall_after)
            to_send = std::min(to_send, *response.stall_after);
        if (response.bad_chunk_after)
            to_send = std::min(to_send, *response.bad_chunk_after);
        const std::uint64_t rate = response.drip_bytes_per_second;
        // A drip sends slices of one twentieth of the rate, kept between 1 and 65536 bytes: 100000
        // bytes per second gives 5000-byte slices about every 50 ms.
        const std::size_t slice =
            rate > 0 ? static_cast<std::size_t>(std::clamp<std::uint64_t>(rate / 20, 1, 65536)) : std::size_t{65536};
        std::string block(slice, '\0');
        const auto start = std::chrono::steady_clock::now();
        std::uint64_t sent = 0;
        while (sent < to_send)
        {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(slice, to_send - sent));
            if (generated)
                FillPattern(entity.seed, body_first + sent, block.data(), n);
            else
                std::memcpy(block.data(), text_body.data() + sent, n);
            if (response.chunked)
            {
                char size_line[32];
                // Each slice becomes one chunk, preceded by its size in hex.
                const int length = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
                if (!SendAll(fd, size_line, static_cast<std::size_t>(length)))
                    throw std::runtime_error("send");
            }
            if (!SendAll(fd, block.data(), n) || (response.chunked && !SendAll(fd, "\r\n", 2)))
                throw std::runtime_error("send");
            sent += n;
            if (rate > 0 && sent < to_send)
            {
                // Each due time counts from the start, not from the last slice, so slow sends do
                // not add up; a stop signal ends the wait early.
                const auto due = start + std::chrono::milliseconds(sent * 1000 / rate);
                const auto wait =
                    std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
                if (wait.count() > 0 && WaitForStop(stop_fd_, static_cast<int>(wait.count())))
                    throw std::runtime_error("stopping");
            }
        }
        if (response.bad_chunk_after)
        {
            (void)SendAll(fd, "zz\r\nbad\r\n", 9);
            throw std::runtime_error("malformed");
        }
        // The final zero chunk goes out only when the whole body was sent, so a drop or stall in
        // chunked mode leaves the body unfinished.
        if (response.chunked && sent == body_count && !SendAll(fd, "0\r\n\r\n", 5))
            throw std::runtime_error("send");
        // With stall_after alone the connection is held after the partial body; with drop_after
        // also set it closes at once.
        if (response.stall_after && !response.drop_after)
            StallUntilClosed(fd, stop_fd_);
    }
    catch (...)
    {
        // Every way out closes the connection; nothing here is an error of the test itself.
    }
    ::shutdown(fd, SHUT_RDWR);
    // Set only after the shutdown, so ReapFinished joins the thread and closes the descriptor only
    // once Serve is done with it.
    connection.finished.store(true);
}

} // namespace test_support
