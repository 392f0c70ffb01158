#include "platform/http.h"

#include "common/text.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include <signal.h>

namespace platform
{
namespace
{

constexpr char kUserAgent[] = "Brennoway/1.0";
constexpr long kConnectTimeoutMs = 40000;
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

} // namespace

void IgnoreSigpipe()
{
    ::signal(SIGPIPE, SIG_IGN);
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

    static size_t OnWrite(char* data, size_t size, size_t count, void* user) noexcept;
    static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept;
    [[nodiscard]] bool AbortRequested() noexcept;
};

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
        self->body_status = static_cast<int>(code);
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
    HttpResult result;
    try
    {
        if (request.host.empty())
        {
            result.end = HttpEnd::kInvalidRequest;
            result.detail = "empty host";
            return result;
        }
        // "Authorization:" with nothing after it stops libcurl from making one: a redirect whose Location
        // holds "user:password@" would otherwise send them as Basic auth. An empty header is not sent.
        CurlSlistPtr headers(curl_slist_append(nullptr, "Authorization:"));
        if (!headers)
        {
            result.end = HttpEnd::kInvalidRequest;
            result.detail = "out of memory";
            return result;
        }
        for (const std::string& line : request.headers)
        {
            if (!IsSafeHeaderLine(line))
            {
                result.end = HttpEnd::kInvalidRequest;
                result.detail = "header line holds CR, LF or NUL";
                return result;
            }
            curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
            if (grown == nullptr)
            {
                result.end = HttpEnd::kInvalidRequest;
                result.detail = "out of memory";
                return result;
            }
            (void)headers.release();
            headers.reset(grown);
        }

        CURL* h = impl_->handle.get();
        Impl& impl = *impl_;
        impl.sink = &sink;
        impl.should_abort = &request.should_abort;
        impl.body_status = 0;
        impl.sink_stopped = false;
        impl.aborted = false;
        impl.callback_failed = false;
        impl.error_buffer[0] = '\0';

        const std::string url = BuildRequestUrl(request.secure, request.host, request.port, request.request_path);
        const char* ca_bundle = std::getenv("BRENNOWAY_CA_BUNDLE");

        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, impl.error_buffer);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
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
        if (ca_bundle != nullptr && *ca_bundle != '\0')
        {
            // The named bundle replaces the system store, folder included.
            curl_easy_setopt(h, CURLOPT_CAINFO, ca_bundle);
            curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        }
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::OnWrite);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &impl);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Impl::OnProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &impl);
        if (curl_easy_setopt(h, CURLOPT_URL, url.c_str()) != CURLE_OK)
        {
            result.end = HttpEnd::kInvalidRequest;
            result.detail = "URL refused";
            return result;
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

        if (rc == CURLE_OK)
            result.end = HttpEnd::kComplete;
        else if (impl.sink_stopped && rc == CURLE_WRITE_ERROR)
            result.end = HttpEnd::kStoppedBySink;
        else if (impl.aborted && rc == CURLE_ABORTED_BY_CALLBACK && !impl.callback_failed)
            result.end = HttpEnd::kAborted;
        else
            result.end = HttpEnd::kFailed;

        // A 3xx that carries a Location was being followed; if the chain broke off there (too many
        // hops, the next hop failed or was aborted), no final response exists.
        // The response code then still names the redirect, so look whether the last request got headers.
        if (rc != CURLE_OK && result.status >= 300 && result.status < 400 && impl.body_status == 0 &&
            (rc == CURLE_TOO_MANY_REDIRECTS || curl_easy_nextheader(h, CURLH_HEADER, -1, nullptr) == nullptr))
            result.status = 0;
        return result;
    }
    catch (...)
    {
        impl_->sink = nullptr;
        impl_->should_abort = nullptr;
        result.status = 0;
        result.end = HttpEnd::kFailed;
        result.detail = "internal error";
        return result;
    }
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

std::int64_t HttpSession::ContentLength() const
{
    return ParseDecimal(Header("Content-Length"));
}

} // namespace platform
