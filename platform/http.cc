#include "platform/http.h"

#include "common/text.h"
#include "platform/process.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <idn2.h>
#include <signal.h>

namespace platform
{
namespace
{

constexpr char kUserAgent[] = "Brennoway/1.0";
constexpr long kConnectTimeoutMs = 40000;
// libcurl's 16 KiB default costs a read and a callback per 16 KiB; on a fast link larger reads
// halve the CPU a gigabyte costs.
constexpr long kReceiveBufferBytes = 256L * 1024;
constexpr long kMaxRedirects = 10;

struct CurlEasyDeleter
{
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter
{
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistDeleter>;

std::once_flag g_global_init_once;

bool IsIpv6Literal(std::string_view host)
{
    return host.find(':') != std::string_view::npos;
}

void AppendPercentEncoded(std::string& out, unsigned char byte)
{
    constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
}

bool IsSafeHeaderLine(std::string_view line)
{
    return line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Parses a plain decimal number; -1 for anything else (empty, signs, garbage, overflow).
std::int64_t ParseDecimal(std::string_view text)
{
    if (text.empty())
        return -1;
    std::int64_t value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return -1;
        const int digit = c - '0';
        if (value > (INT64_MAX - digit) / 10)
            return -1;
        value = value * 10 + digit;
    }
    return value;
}

// The name of a header line, up to its colon.
std::string_view NameOf(std::string_view line)
{
    return line.substr(0, line.find(':'));
}

// The request's header lines. Without a login of its own, behind an empty "Authorization:", which
// stops libcurl from making one: a redirect whose Location holds "user:password@" would otherwise
// send them in answer to a challenge (an empty header is not sent). Null when all is well, else why
// the request is refused. The user's own lines follow the engine's, without one of a name the engine's
// lines already hold.
const char* BuildHeaderList(const HttpRequest& request, bool may_authenticate, CurlSlistPtr& out)
{
    const auto append = [&out](const std::string& line) -> const char*
    {
        if (!IsSafeHeaderLine(line))
            return "header line holds CR, LF or NUL";
        curl_slist* grown = curl_slist_append(out.get(), line.c_str());
        if (grown == nullptr)
            return "out of memory";
        (void)out.release();
        out.reset(grown);
        return nullptr;
    };
    // A user's own Authorization line goes before the empty one, which then no longer matters:
    // libcurl takes the first line of a name as the one that stops its own.
    for (const std::string& line : request.extra_headers)
        if (common::EqualsIgnoreAsciiCase(NameOf(line), "Authorization"))
            if (const char* why = append(line))
                return why;
    if (!may_authenticate)
        if (const char* why = append("Authorization:"))
            return why;
    for (const std::string& line : request.headers)
        if (const char* why = append(line))
            return why;
    for (const std::string& line : request.extra_headers)
    {
        const std::string_view name = NameOf(line);
        const bool taken =
            std::any_of(request.headers.begin(), request.headers.end(),
                        [name](const std::string& own) { return common::EqualsIgnoreAsciiCase(NameOf(own), name); });
        if (taken || common::EqualsIgnoreAsciiCase(name, "Authorization"))
            continue;
        if (const char* why = append(line))
            return why;
    }
    return nullptr;
}

HttpCause CauseOf(CURLcode rc)
{
    switch (rc)
    {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return HttpCause::kResolve;
    case CURLE_COULDNT_CONNECT:
        return HttpCause::kConnect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return HttpCause::kCertificate;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED:
        return HttpCause::kTls;
    case CURLE_OPERATION_TIMEDOUT:
        return HttpCause::kTimeout;
    case CURLE_TOO_MANY_REDIRECTS:
        return HttpCause::kTooManyRedirects;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return HttpCause::kConnectionLost;
    default:
        return HttpCause::kOther;
    }
}

bool IsAscii(std::string_view text)
{
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// Answers unusable in themselves. libcurl reports a malformed chunked body with the receive error of
// a broken connection, and a Content-Length that is not a number with the code it also gives a
// connection that broke off oddly (which a retry may mend); only its text tells them apart.
bool IsMalformedReply(CURLcode rc, std::string_view detail)
{
    return (rc == CURLE_RECV_ERROR && detail.find("chunked-encoding") != std::string_view::npos) ||
           (rc == CURLE_WEIRD_SERVER_REPLY && detail.find("Content-Length") != std::string_view::npos);
}

// Unusable framing: the answer cannot say where its body ends.
bool IsBadFraming(BodyFraming framing)
{
    return framing == BodyFraming::kConflicting || framing == BodyFraming::kInvalid;
}

} // namespace

struct HttpSession::Impl
{
    CurlEasyPtr handle;
    char error_buffer[CURL_ERROR_SIZE] = {};

    // State of the running Perform, read by the callbacks.
    HttpBodySink* sink = nullptr;
    const std::function<bool()>* should_abort = nullptr;
    int body_status = 0;
    bool sink_stopped = false;
    bool aborted = false;
    bool callback_failed = false;
    bool bad_framing = false; // the final response's Content-Length is unusable; no byte reached the sink

    static size_t OnWrite(char* data, size_t size, size_t count, void* user) noexcept;
    static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept;
    [[nodiscard]] bool AbortRequested() noexcept;
    [[nodiscard]] bool ApplyOptions(const HttpRequest& request, const std::string& url, curl_slist* headers);
    [[nodiscard]] HttpEnd EndOf(CURLcode rc) const;
    [[nodiscard]] bool BrokeOffInRedirect(CURLcode rc, int status) const;
    [[nodiscard]] std::string FinalUrl() const;
    [[nodiscard]] static DeclaredBody DeclaredBy(CURL* handle);
};

DeclaredBody HttpSession::Impl::DeclaredBy(CURL* handle)
{
    DeclaredBody declared;
    curl_header* header = nullptr;
    const bool coded = curl_easy_header(handle, "Transfer-Encoding", 0, CURLH_HEADER, -1, &header) == CURLHE_OK;
    header = nullptr;
    if (curl_easy_header(handle, "Content-Length", 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr)
    {
        declared.framing = coded ? BodyFraming::kTransferCoded : BodyFraming::kUntilClose;
        return declared;
    }
    const std::size_t amount = header->amount;
    std::int64_t length = -1;
    bool invalid = false;
    bool conflicting = false;
    for (std::size_t i = 0; i < amount; ++i)
    {
        if (i > 0 && curl_easy_header(handle, "Content-Length", i, CURLH_HEADER, -1, &header) != CURLHE_OK)
            break;
        const std::string_view line = header->value != nullptr ? header->value : "";
        if (!declared.lengths.empty())
            declared.lengths += ", ";
        declared.lengths += common::TrimView(line);
        // A list of equal values ("1000, 1000") is one length.
        std::size_t from = 0;
        while (from <= line.size())
        {
            const std::size_t comma = std::min(line.find(',', from), line.size());
            const std::int64_t value = ParseDecimal(common::TrimView(line.substr(from, comma - from)));
            if (value < 0)
                invalid = true;
            else if (length >= 0 && value != length)
                conflicting = true;
            else
                length = value;
            from = comma + 1;
        }
    }
    // A transfer coding wins over any length, even an unusable one: the coding says where the body ends.
    if (coded)
        declared.framing = BodyFraming::kTransferCoded;
    else if (invalid)
        declared.framing = BodyFraming::kInvalid;
    else if (conflicting)
        declared.framing = BodyFraming::kConflicting;
    else
    {
        declared.framing = BodyFraming::kLength;
        declared.length = length;
    }
    return declared;
}

// The fixed settings of the header comment, plus this request's URL, headers and callbacks. False
// when libcurl refuses the URL.
bool HttpSession::Impl::ApplyOptions(const HttpRequest& request, const std::string& url, curl_slist* headers)
{
    CURL* h = handle.get();
    const char* ca_bundle = std::getenv("BRENNOWAY_CA_BUNDLE");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.empty() ? kUserAgent : request.user_agent.c_str());
    if (!request.referer.empty())
        curl_easy_setopt(h, CURLOPT_REFERER, request.referer.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (ca_bundle != nullptr && *ca_bundle != '\0')
    {
        // The named bundle replaces the system store, folder included, for the servers and for an
        // https:// proxy alike (a company's own CA signs both).
        curl_easy_setopt(h, CURLOPT_CAINFO, ca_bundle);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, ca_bundle);
        curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
    }
    // Offered only after a challenge (two methods make libcurl ask first), so Basic never goes out
    // unasked; a redirect to another host, port or scheme gets nothing.
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<unsigned long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    if (!request.user.empty())
    {
        curl_easy_setopt(h, CURLOPT_USERNAME, request.user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, request.password.c_str());
    }
    else if (request.use_netrc)
    {
        curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_OPTIONAL));
        if (!request.netrc_file.empty())
            curl_easy_setopt(h, CURLOPT_NETRC_FILE, request.netrc_file.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    for (const std::string& cookie : request.cookies)
    {
        // A line libcurl cannot read is left out, as curl leaves it out of a cookie file.
        if (IsSafeHeaderLine(cookie))
            (void)curl_easy_setopt(h, CURLOPT_COOKIELIST, cookie.c_str());
    }
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::OnWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Impl::OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    return curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
}

HttpEnd HttpSession::Impl::EndOf(CURLcode rc) const
{
    if (rc == CURLE_OK)
        return HttpEnd::kComplete;
    if (sink_stopped && rc == CURLE_WRITE_ERROR)
        return HttpEnd::kStoppedBySink;
    if (aborted && rc == CURLE_ABORTED_BY_CALLBACK && !callback_failed)
        return HttpEnd::kAborted;
    return HttpEnd::kFailed;
}

// A 3xx that carries a Location was being followed; if the chain broke off there (too many hops,
// the next hop failed or was aborted), no final response exists. The response code then still
// names the redirect, so look whether the last request got headers.
bool HttpSession::Impl::BrokeOffInRedirect(CURLcode rc, int status) const
{
    return rc != CURLE_OK && status >= 300 && status < 400 && body_status == 0 &&
           (rc == CURLE_TOO_MANY_REDIRECTS || curl_easy_nextheader(handle.get(), CURLH_HEADER, -1, nullptr) == nullptr);
}

std::string HttpSession::Impl::FinalUrl() const
{
    CURL* h = handle.get();
    long redirects = 0;
    char* effective = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects) != CURLE_OK || redirects <= 0 ||
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || effective == nullptr)
        return {};
    return effective;
}

void HttpGlobalInit()
{
    std::call_once(g_global_init_once,
                   []
                   {
                       IgnoreSigpipe();
                       curl_global_init(CURL_GLOBAL_DEFAULT);
                   });
}

std::string BuildRequestUrl(bool secure, std::string_view host, std::uint16_t port, std::string_view request_path)
{
    std::string url;
    url.reserve(16 + host.size() + request_path.size() * 3);
    url += secure ? "https://" : "http://";
    if (IsIpv6Literal(host) && !host.starts_with('['))
    {
        url.push_back('[');
        // A zone id ("fe80::1%eth0") must reach the URL parser as "%25".
        for (const char c : host)
        {
            if (c == '%')
                url += "%25";
            else
                url.push_back(c);
        }
        url.push_back(']');
    }
    else
    {
        url += host;
    }
    url.push_back(':');
    url += std::to_string(port != 0 ? port : (secure ? 443 : 80));

    const std::string_view path = request_path.substr(0, request_path.find('#'));
    if (!path.starts_with('/'))
        url.push_back('/');
    for (const char c : path)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F)
            AppendPercentEncoded(url, byte);
        else
            url.push_back(c);
    }
    return url;
}

bool HttpSession::Impl::AbortRequested() noexcept
{
    if (should_abort == nullptr || !*should_abort)
        return false;
    try
    {
        return (*should_abort)();
    }
    catch (...)
    {
        callback_failed = true;
        return true;
    }
}

size_t HttpSession::Impl::OnWrite(char* data, size_t size, size_t count, void* user) noexcept
{
    auto* self = static_cast<Impl*>(user);
    const size_t bytes = size * count;
    if (bytes == 0)
        return 0;
    if (self->body_status == 0)
    {
        // Bodies of followed redirects never arrive here, so this is the final response's status.
        long code = 0;
        curl_easy_getinfo(self->handle.get(), CURLINFO_RESPONSE_CODE, &code);
        // A challenge's page is no body of ours: libcurl may answer the challenge and ask again, and
        // a sink that stopped here would end the exchange before it could.
        if (code == 401 || code == 407)
            return bytes;
        self->body_status = static_cast<int>(code);
        // libcurl takes the last of several Content-Length values; a body whose end is in doubt is
        // not handed on at all.
        if (IsBadFraming(DeclaredBy(self->handle.get()).framing))
        {
            self->bad_framing = true;
            return CURL_WRITEFUNC_ERROR;
        }
    }
    if (self->sink->OnBodyChunk(self->body_status, std::span<const char>(data, bytes)) == HttpSinkAction::kStop)
    {
        self->sink_stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
}

int HttpSession::Impl::OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept
{
    auto* self = static_cast<Impl*>(user);
    if (self->AbortRequested())
    {
        self->aborted = true;
        return 1;
    }
    return 0;
}

HttpSession::HttpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpSession::~HttpSession() = default;

std::unique_ptr<HttpSession> HttpSession::Open()
{
    try
    {
        HttpGlobalInit();
        auto impl = std::make_unique<Impl>();
        impl->handle.reset(curl_easy_init());
        if (!impl->handle)
            return nullptr;
        return std::unique_ptr<HttpSession>(new HttpSession(std::move(impl)));
    }
    catch (...)
    {
        return nullptr;
    }
}

HttpResult HttpSession::Perform(const HttpRequest& request, HttpBodySink& sink)
{
    try
    {
        return Run(request, sink);
    }
    catch (...)
    {
        impl_->sink = nullptr;
        impl_->should_abort = nullptr;
        HttpResult result;
        result.end = HttpEnd::kFailed;
        result.cause = HttpCause::kOther;
        result.detail = "internal error";
        return result;
    }
}

HttpResult HttpSession::Run(const HttpRequest& request, HttpBodySink& sink)
{
    HttpResult result;
    const auto refuse = [&result](const char* why)
    {
        result.end = HttpEnd::kInvalidRequest;
        result.detail = why;
        return result;
    };
    if (request.host.empty())
        return refuse("empty host");
    CurlSlistPtr headers;
    if (const char* why = BuildHeaderList(request, !request.user.empty() || request.use_netrc, headers))
        return refuse(why);
    for (const std::string* text : {&request.user_agent, &request.referer})
        if (!IsSafeHeaderLine(*text))
            return refuse("header line holds CR, LF or NUL");

    Impl& impl = *impl_;
    impl.sink = &sink;
    impl.should_abort = &request.should_abort;
    impl.body_status = 0;
    impl.sink_stopped = false;
    impl.aborted = false;
    impl.callback_failed = false;
    impl.bad_framing = false;
    impl.error_buffer[0] = '\0';
    CURL* h = impl.handle.get();
    // Converted here rather than by libcurl, whose conversion reads the host in the locale's
    // encoding and refuses any international name in the C locale a service runs in.
    std::string ascii_host;
    if (!HostToAscii(request.host, ascii_host))
    {
        impl.sink = nullptr;
        impl.should_abort = nullptr;
        return refuse("host name is not a valid international name");
    }
    const std::string url = BuildRequestUrl(request.secure, ascii_host, request.port, request.request_path);
    if (!impl.ApplyOptions(request, url, headers.get()))
    {
        impl.sink = nullptr;
        impl.should_abort = nullptr;
        return refuse("URL refused");
    }

    const CURLcode rc = curl_easy_perform(h);
    impl.sink = nullptr;
    impl.should_abort = nullptr;
    // The slist must outlive the transfer only; drop the handle's pointer to it.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    result.status = static_cast<int>(code);
    result.curl_code = static_cast<int>(rc);
    if (rc != CURLE_OK)
        result.detail = impl.error_buffer[0] != '\0' ? impl.error_buffer : curl_easy_strerror(rc);
    result.end = impl.EndOf(rc);
    if (result.end == HttpEnd::kFailed)
    {
        result.cause = CauseOf(rc);
        if (IsMalformedReply(rc, result.detail))
            result.cause = HttpCause::kMalformedReply;
        // Before the final status nothing else of ours allocates; past it, libcurl refuses a header
        // line over its limit with this code and no text of its own.
        if (rc == CURLE_OUT_OF_MEMORY && impl.body_status == 0)
            result.cause = HttpCause::kHeaderTooLarge;
    }
    if (impl.BrokeOffInRedirect(rc, result.status))
        result.status = 0;
    // Also an answer with no body byte: its framing headers are just as unusable.
    if (result.status > 0 && (impl.bad_framing || (rc == CURLE_OK && IsBadFraming(Declared().framing))))
    {
        const DeclaredBody declared = Declared();
        result.end = HttpEnd::kFailed;
        result.cause = HttpCause::kMalformedReply;
        result.detail = (declared.framing == BodyFraming::kConflicting ? "conflicting Content-Length: "
                                                                       : "invalid Content-Length: ") +
                        declared.lengths;
    }
    if (result.Exchanged())
        result.final_url = impl.FinalUrl();
    return result;
}

std::string HttpSession::Header(std::string_view name) const
{
    const std::string key(name);
    curl_header* header = nullptr;
    if (curl_easy_header(impl_->handle.get(), key.c_str(), 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
        header == nullptr || header->value == nullptr)
        return {};
    return common::Trim(header->value);
}

std::string DescribeFailure(const HttpResult& result)
{
    const char* words = nullptr;
    switch (result.cause)
    {
    case HttpCause::kNone:
        return {};
    case HttpCause::kResolve:
        words = "无法解析服务器名称";
        break;
    case HttpCause::kConnect:
        words = "服务器拒绝连接或无法到达";
        break;
    case HttpCause::kCertificate:
        words = "服务器证书不受信任";
        break;
    case HttpCause::kTls:
        words = "TLS 握手失败";
        break;
    case HttpCause::kTimeout:
        words = "连接超时";
        break;
    case HttpCause::kTooManyRedirects:
        words = "重定向次数过多";
        break;
    case HttpCause::kConnectionLost:
        words = "连接中断";
        break;
    case HttpCause::kMalformedReply:
        words = "服务器的响应格式错误";
        break;
    case HttpCause::kHeaderTooLarge:
        // libcurl's own text here is "Out of memory", which it is not.
        return "服务器的响应头超过上限";
    case HttpCause::kOther:
        words = "网络错误";
        break;
    }
    return result.detail.empty() ? std::string(words) : std::string(words) + "：" + result.detail;
}

bool CannotImprove(const HttpResult& result)
{
    return result.end == HttpEnd::kInvalidRequest ||
           (result.end == HttpEnd::kFailed &&
            (result.cause == HttpCause::kCertificate || result.cause == HttpCause::kMalformedReply ||
             result.cause == HttpCause::kHeaderTooLarge));
}

DeclaredBody HttpSession::Declared() const
{
    return Impl::DeclaredBy(impl_->handle.get());
}

std::int64_t HttpSession::ContentLength() const
{
    const DeclaredBody declared = Declared();
    return declared.framing == BodyFraming::kLength ? declared.length : -1;
}

std::int64_t HttpSession::RetryAfterSeconds() const
{
    return ParseRetryAfter(Header("Retry-After"), static_cast<std::int64_t>(std::time(nullptr)));
}

bool HostToAscii(std::string_view host, std::string& ascii)
{
    if (IsAscii(host))
    {
        ascii.assign(host);
        return true;
    }
    const std::string input(host);
    char* output = nullptr;
    // Non-transitional first (IDNA2008 as browsers resolve "ß" today); transitional for the names
    // only it accepts, as curl and wget do.
    int rc = idn2_to_ascii_8z(input.c_str(), &output, IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK)
        rc = idn2_to_ascii_8z(input.c_str(), &output, IDN2_TRANSITIONAL);
    if (rc != IDN2_OK || output == nullptr)
        return false;
    ascii = output;
    idn2_free(output);
    return true;
}

std::int64_t ParseRetryAfter(std::string_view value, std::int64_t now)
{
    const std::string_view text = common::TrimView(value);
    if (text.empty())
        return -1;
    if (text.find_first_not_of("0123456789") == std::string_view::npos)
    {
        const std::int64_t seconds = ParseDecimal(text);
        return seconds >= 0 ? seconds : INT64_MAX; // more digits than fit: a very long wait
    }
    const std::string date(text);
    const time_t when = curl_getdate(date.c_str(), nullptr);
    if (when == -1)
        return -1;
    return std::max<std::int64_t>(0, static_cast<std::int64_t>(when) - now);
}

} // namespace platform
