#include "engine/probe.h"

#include "common/text.h"
#include "engine/file_naming.h"
#include "engine/reconnect_policy.h"
#include "engine/records.h"
#include "engine/transfer.h"
#include "engine/transfer_plan.h"
#include "platform/http.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

namespace engine
{
namespace
{

constexpr std::size_t kMaxSchemeUnits = 63;
constexpr std::size_t kMaxHostUnits = 511;
constexpr std::size_t kMaxPathUnits = 4095;
constexpr std::size_t kMaxExtraUnits = 2047;

bool IsAsciiAlnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A registered name (letters, digits, "-._~", sub-delimiters, percent escapes and non-ASCII for
// international names) or an IPv4 address. Anything that could make the rebuilt URL name another
// host or port is refused.
bool IsPlainHost(std::string_view host)
{
    for (const char c : host)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || IsAsciiAlnum(c))
            continue;
        if (std::string_view("-._~!$&'()*+,;=%").find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

// An IPv6 literal, optionally with a zone.
bool IsIpv6Literal(std::string_view host)
{
    const std::size_t zone = host.find('%');
    const std::string_view address = host.substr(0, zone);
    if (address.empty() || address.find(':') == std::string_view::npos)
        return false;
    for (const char c : address)
        if (!IsAsciiAlnum(c) && c != ':' && c != '.')
            return false;
    if (zone != std::string_view::npos)
        for (const char c : host.substr(zone + 1))
            if (!IsAsciiAlnum(c) && std::string_view("-._~").find(c) == std::string_view::npos)
                return false;
    return true;
}

bool ParsePort(std::string_view text, std::uint16_t& port)
{
    std::uint32_t value = 0;
    if (text.empty() || text.size() > 5)
        return false;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// Leading decimal digits; false when there are none or the number does not fit.
bool ParseLeadingDigits(std::string_view text, std::uint64_t& value)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end != text.data();
}

void SetError(DownloadEngine::State& engine, DownloadTask& task, const Failure& failure, std::string detail = {})
{
    std::scoped_lock lock(engine.table_lock);
    TaskTable::NoteFailureLocked(task, failure, std::move(detail));
}

// What the task knew before this probe.
struct KnownBefore
{
    std::string url;
    std::string path;
    std::string etag;
    std::string last_modified;
    std::uint64_t size = 0;
    std::int32_t segment_count = 0;
    std::optional<Credentials> login;
    RequestHeaders headers;
    std::string suggested_name;
};

// What the probe's answer says.
struct ProbeAnswer
{
    std::uint64_t size = 0;
    bool range = false;
    std::string etag;
    std::string last_modified;
    std::string disposition;
    std::string final_url;                         // after redirects; empty when none was followed
    std::optional<ExpectedDigest> declared_digest; // Repr-Digest, else Digest
    // A 200 without Content-Length (chunked, or ended by closing): fetched as one stream to its end.
    bool length_unknown = false;
};

KnownBefore CopyKnown(DownloadEngine::State& engine, const DownloadTask& task)
{
    std::scoped_lock lock(engine.table_lock);
    return KnownBefore{.url = task.url,
                       .path = task.path,
                       .etag = task.etag,
                       .last_modified = task.last_modified,
                       .size = task.size,
                       .segment_count = task.segment_count,
                       .login = task.login ? std::optional<Credentials>(*task.login) : std::nullopt,
                       .headers = task.request_headers ? *task.request_headers : RequestHeaders{},
                       .suggested_name = task.suggested_name};
}

// A Content-Range whose total is a plain 0, as in "bytes */0": the server says the file is empty.
bool TotalIsZero(std::string_view content_range)
{
    const std::size_t slash = content_range.find('/');
    if (slash == std::string_view::npos)
        return false;
    const std::string_view total = common::TrimView(content_range.substr(slash + 1));
    return !total.empty() && total.find_first_not_of('0') == std::string_view::npos;
}

// A Content-Range whose total is "*": the length of the whole is unknown.
bool TotalIsUnknown(std::string_view content_range)
{
    const std::size_t slash = content_range.find('/');
    return slash != std::string_view::npos && common::TrimView(content_range.substr(slash + 1)) == "*";
}

// Size and range support from the final status alone. False with the task's error set when the
// answer gives no usable size.
bool ReadAnswer(DownloadEngine::State& engine, DownloadTask& task, const platform::HttpSession& session, int status,
                ProbeAnswer& answer)
{
    std::string content_range;
    (void)QueryHeader(session, "Content-Range", content_range);
    (void)QueryHeader(session, "ETag", answer.etag);
    (void)QueryHeader(session, "Last-Modified", answer.last_modified);
    (void)QueryHeader(session, "Content-Disposition", answer.disposition);
    answer.declared_digest = DeclaredDigest(session);

    // An empty file is a size of its own: a 200 whose Content-Length is 0, or a 416 to the one-byte
    // range whose Content-Range total is 0. Everything else of length 0 means the size is unknown.
    bool empty_file = false;
    if (status == 206)
    {
        answer.size = ParseContentRangeTotal(content_range);
        answer.range = answer.size != 0;
        // "bytes 0-0/*": the server sends ranges but does not know the whole; fetched as one stream.
        answer.length_unknown = TotalIsUnknown(content_range);
    }
    else if (status == 200)
    {
        // A length beside a transfer coding says nothing: the body is a stream (RFC 9112 §6.3).
        const platform::DeclaredBody declared = session.Declared();
        if (declared.framing == platform::BodyFraming::kLength)
        {
            answer.size = static_cast<std::uint64_t>(declared.length);
            empty_file = declared.length == 0;
        }
        answer.length_unknown = declared.framing == platform::BodyFraming::kTransferCoded ||
                                declared.framing == platform::BodyFraming::kUntilClose;
    }
    else if (status == 416 && TotalIsZero(content_range))
    {
        empty_file = true;
    }
    else if (status == 401 || status == 407)
    {
        // Asking again cannot help: the credentials are missing or were refused.
        SetError(engine, task, Failure::Status(FailureCause::kAuthRequired, status));
        return false;
    }
    else
    {
        SetError(engine, task, Failure::Status(FailureCause::kHttpStatus, status));
        return false;
    }
    if (answer.size == 0 && !empty_file && !answer.length_unknown)
    {
        SetError(engine, task, FailureCause::kNoSize);
        return false;
    }
    return true;
}

// A refusal of the probe's range itself rather than of the download.
bool RefusesRange(const platform::HttpSession& session, int status)
{
    return status == 400 || (status == 416 && !TotalIsZero(session.Header("Content-Range")));
}

// Earlier progress is kept only for the same file: same size, a plan, and no sign of replacement.
bool MustReset(const KnownBefore& before, const ProbeAnswer& answer)
{
    const bool etag_changed = !before.etag.empty() && !answer.etag.empty() && before.etag != answer.etag;
    // Without any ETag, Last-Modified is the only sign that the file was replaced.
    const bool date_changed = before.etag.empty() && answer.etag.empty() && !before.last_modified.empty() &&
                              !answer.last_modified.empty() && before.last_modified != answer.last_modified;
    return before.size != answer.size || before.segment_count == 0 || etag_changed || date_changed;
}

void StoreAnswer(DownloadEngine::State& engine, DownloadTask& task, const std::string& name, const ProbeAnswer& answer,
                 bool reset)
{
    std::scoped_lock lock(engine.table_lock);
    task.name = name;
    task.size = answer.size;
    task.range = answer.range;
    task.etag = answer.etag;
    task.last_modified = answer.last_modified;
    task.declared_digest = answer.declared_digest ? std::make_unique<ExpectedDigest>(*answer.declared_digest) : nullptr;
    TaskTable::ClearFailureLocked(task);
    task.segment_failed = false;
    if (reset)
    {
        task.done = 0;
        task.segment_count = 0;
        task.segment.Clear();
    }
    if (answer.length_unknown)
        PlanOpenEndedLocked(task);
    if (task.done > task.size)
        task.done = 0;
}

// Sends the one-byte request once, with the task's login; the session answers for its final response.
std::unique_ptr<platform::HttpSession> ExchangeOnce(const DownloadEngine::State& engine, DownloadTask& task,
                                                    const CrackedUrl& cracked, const KnownBefore& before,
                                                    platform::HttpResult& result)
{
    auto session = platform::HttpSession::Open();
    if (!session)
        return nullptr;
    platform::HttpRequest request;
    request.secure = cracked.secure;
    request.host = cracked.host;
    request.port = cracked.port;
    request.request_path = cracked.request_path;
    request.headers = {"Range: bytes=0-0", "Accept: */*"};
    ApplyLogin(engine, before.login, request);
    ApplyRequestHeaders(before.headers, request);
    // A stop (engine stop or remove) need not wait for a silent server; a pause lets the probe
    // finish, and the worker then pauses the task.
    request.should_abort = [&task] { return task.stop_event.IsSet(); };
    platform::StopAtFirstChunkSink sink;
    result = session->Perform(request, sink);
    // Some servers refuse the one-byte range outright (webfsd answers 400 for an empty file, others
    // 416 without a total): asked without Range, they answer as to any download, as a single stream.
    if (result.Exchanged() && RefusesRange(*session, result.status))
    {
        auto plain = platform::HttpSession::Open();
        if (!plain)
            return nullptr;
        request.headers = {"Accept: */*"};
        platform::HttpResult second = plain->Perform(request, sink);
        if (second.Exchanged() && second.status == 200)
        {
            session = std::move(plain);
            result = std::move(second);
        }
    }
    return session;
}

// Sends the one-byte request and reads its answer, asking again as a segment does while the server
// is busy or cannot be reached; false with the task's error set (or left empty when a stop cut the
// exchange short or a pause or stop ended a wait).
bool Exchange(DownloadEngine::State& engine, DownloadTask& task, const CrackedUrl& cracked, const KnownBefore& before,
              ProbeAnswer& answer)
{
    int failures = 0;
    for (;;)
    {
        platform::HttpResult result;
        const std::unique_ptr<platform::HttpSession> session = ExchangeOnce(engine, task, cracked, before, result);
        if (!session)
        {
            SetError(engine, task, FailureCause::kSessionUnavailable);
            return false;
        }
        if (result.end == platform::HttpEnd::kAborted && !result.Exchanged())
            return false;
        // The answer itself is unusable (its lengths, its header block, its chunks) or the server
        // is not trusted: asking again gives the same.
        if (platform::CannotImprove(result))
        {
            const bool answered = result.Exchanged() && result.end != platform::HttpEnd::kInvalidRequest &&
                                  result.cause != platform::HttpCause::kCertificate;
            SetError(engine, task, answered ? FailureCause::kBadReply : FailureCause::kCannotConnect,
                     platform::DescribeFailure(result));
            return false;
        }
        const bool busy = result.Exchanged() && RetryableStatus(result.status);
        if (result.Exchanged() && !busy)
        {
            answer.final_url = result.final_url;
            return ReadAnswer(engine, task, *session, result.status, answer);
        }
        if (++failures > kMaxReconnects)
        {
            if (busy)
                SetError(engine, task, Failure::Status(FailureCause::kHttpStatus, result.status));
            else
                SetError(engine, task, FailureCause::kCannotConnect, platform::DescribeFailure(result));
            return false;
        }
        const std::chrono::milliseconds wait = RetryWait(engine.transfer_tuning.reconnect_wait_unit_ms, failures,
                                                         busy ? session->RetryAfterSeconds() : -1);
        if (!WaitBeforeRetry(engine, task, wait, busy))
            return false;
    }
}

bool RunProbe(DownloadEngine::State& engine, DownloadTask& task)
{
    const KnownBefore before = CopyKnown(engine, task);
    CrackedUrl cracked;
    if (!CrackUrl(before.url, cracked))
    {
        SetError(engine, task, FailureCause::kBadUrl);
        return false;
    }
    ProbeAnswer answer;
    if (!Exchange(engine, task, cracked, before, answer))
        return false;

    // A link that redirects is named after where it led, as a browser names it; a name the browser
    // suggested comes before the link's, after the server's.
    const std::string name = DeriveFileName(
        answer.disposition, answer.final_url.empty() ? before.url : answer.final_url, before.suggested_name);
    bool reset = false;
    if (!before.path.empty())
    {
        reset = MustReset(before, answer);
    }
    else
    {
        int why = 0;
        const std::string path = MakeUniquePath(engine, task, name, &why);
        if (path.empty())
        {
            // The real cause (a read-only folder, one that cannot be made), with the folder: the empty
            // path must never reach the transfer, which could only say that "" does not exist.
            SetError(engine, task, FailureCause::kCannotCreateTarget,
                     why != 0 ? std::string(std::strerror(why)) + ": " + engine.folder
                              : "every name for " + name + " is taken in " + engine.folder);
            return false;
        }
        // Before the first record: a restart finds the login of every record it restores. A store
        // that cannot be written leaves the login in memory; the task still runs.
        if (before.login)
            (void)engine.logins.Save(path, *before.login);
        if (!before.headers.Empty())
            (void)engine.logins.SaveHeaders(path, FormatStoredHeaders(path, before.headers));
    }
    StoreAnswer(engine, task, name, answer, reset);
    SaveRecord(engine, task, FlushTarget::kNo);
    return true;
}

} // namespace

bool CrackUrl(std::string_view url, CrackedUrl& out)
{
    const std::size_t separator = url.find("://");
    if (separator == std::string_view::npos)
        return false;
    const std::string_view scheme = url.substr(0, separator);
    if (common::Utf16Length(scheme) > kMaxSchemeUnits)
        return false;
    bool secure = false;
    if (common::EqualsIgnoreAsciiCase(scheme, "https"))
        secure = true;
    else if (!common::EqualsIgnoreAsciiCase(scheme, "http"))
        return false;

    const std::string_view rest = url.substr(separator + 3);
    const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    const std::string_view tail = rest.substr(authority_end);
    // User name and password are dropped here and never sent.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);

    std::string_view host;
    std::string_view port_text;
    if (authority.starts_with('['))
    {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty())
        {
            if (after.front() != ':')
                return false;
            port_text = after.substr(1);
        }
        if (!IsIpv6Literal(host))
            return false;
    }
    else
    {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos)
            port_text = authority.substr(colon + 1);
        if (!IsPlainHost(host))
            return false;
        // An international name is sent in its ASCII form; one that has none is not a host name.
        std::string ascii;
        if (!platform::HostToAscii(host, ascii))
            return false;
    }
    if (host.empty() || common::Utf16Length(host) > kMaxHostUnits)
        return false;
    std::uint16_t port = secure ? 443 : 80;
    if (!port_text.empty() && !ParsePort(port_text, port))
        return false;

    const std::size_t extra_start = std::min(tail.find_first_of("?#"), tail.size());
    if (common::Utf16Length(tail.substr(0, extra_start)) > kMaxPathUnits ||
        common::Utf16Length(tail.substr(extra_start)) > kMaxExtraUnits)
        return false;

    out.host = std::string(host);
    out.request_path = tail.empty() ? std::string("/") : std::string(tail);
    out.port = port;
    out.secure = secure;
    return true;
}

bool SameOrigin(const CrackedUrl& a, const CrackedUrl& b)
{
    return a.secure == b.secure && a.port == b.port && common::EqualsIgnoreAsciiCase(a.host, b.host);
}

void ApplyLogin(const DownloadEngine::State& engine, const std::optional<Credentials>& login,
                platform::HttpRequest& request)
{
    if (login)
    {
        request.user = login->user;
        request.password = login->password;
    }
    request.use_netrc = true;
    request.netrc_file = engine.netrc_file;
}

std::optional<ExpectedDigest> DeclaredDigest(const platform::HttpSession& session)
{
    if (const std::string repr = session.Header("Repr-Digest"); !repr.empty())
        if (std::optional<ExpectedDigest> digest = ParseDigestField(repr))
            return digest;
    return ParseLegacyDigestField(session.Header("Digest"));
}

bool QueryHeader(const platform::HttpSession& session, std::string_view name, std::string& value)
{
    value = session.Header(name);
    return !value.empty();
}

std::uint64_t ParseContentRangeTotal(std::string_view text)
{
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos || slash + 1 == text.size())
        return 0;
    const std::string_view total = common::TrimView(text.substr(slash + 1));
    if (total.empty() || total.front() == '*')
        return 0;
    std::uint64_t value = 0;
    return ParseLeadingDigits(total, value) ? value : 0;
}

bool ParseContentRangeStart(std::string_view text, std::uint64_t& start)
{
    std::string_view rest = common::TrimView(text);
    if (!common::StartsWithIgnoreAsciiCase(rest, "bytes") || rest.size() < 6 || (rest[5] != ' ' && rest[5] != '\t'))
        return false;
    rest = common::TrimView(rest.substr(5));
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc() || end == rest.data() || end == rest.data() + rest.size() || *end != '-')
        return false;
    start = value;
    return true;
}

bool ParseContentRangeSpan(std::string_view text, std::uint64_t& first, std::uint64_t& last)
{
    if (!ParseContentRangeStart(text, first))
        return false;
    const std::size_t dash = text.find('-');
    const std::string_view rest = text.substr(dash + 1);
    return ParseLeadingDigits(common::TrimView(rest), last) && last >= first;
}

bool Probe(DownloadEngine::State& engine, DownloadTask& task)
{
    try
    {
        return RunProbe(engine, task);
    }
    catch (...)
    {
        // Out of memory or a thread error: the worker reports its default message.
        return false;
    }
}

} // namespace engine
