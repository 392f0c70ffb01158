/*
 * Checks and normalizes what a user adds to a download's requests (Referer, User-Agent, cookie
 * lines in the tab-separated cookie-file format, raw header lines) into a RequestHeaders, refusing
 * bad input with a reason that names the line. ParseRequestHeaders applies the overall size cap,
 * checks the two single values, then runs ParseCookieLines and ParseHeaderLines in that order.
 * BindCookieHeaders later turns the pairs of Cookie header lines into cookie lines for one host,
 * and ApplyRequestHeaders copies everything onto an HttpRequest, from which DropHostBoundHeaders
 * can remove Authorization lines. FormatStoredHeaders and ParseStoredHeaders write and read a
 * tagged, percent-encoded store file bound to its target path, checking every value again on read.
 */
#include "engine/request_headers.h"

#include "common/text.h"
#include "engine/credentials.h"
#include "platform/http.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace engine
{
namespace
{

// First line of a store file; ParseStoredHeaders refuses text that does not start with it.
constexpr std::string_view kStoreTag = "BRENNOWAY-HEADERS/1";
// A cookie line with this prefix is HttpOnly: the prefix is removed before the field checks and
// put back on the kept line, while any other line starting with '#' is a comment and skipped.
constexpr std::string_view kHttpOnlyPrefix = "#HttpOnly_";
// Far above what any browser sends, low enough that a task's store file stays small.
constexpr std::size_t kMaxHeaderLines = 100;
// Counts kept cookies only: expired and nameless lines are dropped before the count is checked.
constexpr std::size_t kMaxCookieLines = 3000;
// Caps the Referer, the User-Agent, each cookie value and each header value on its own.
constexpr std::size_t kMaxValueBytes = std::size_t{16} * 1024;
// Percent-encoded in the store, three times this still fits the store's file.
constexpr std::size_t kMaxTotalBytes = std::size_t{1024} * 1024;

// Names the engine sends itself, or that would change how the body is framed or encoded.
constexpr std::array<std::string_view, 13> kOwnedNames = {
    "Host",       "Content-Length", "Range",  "If-Range",        "Transfer-Encoding", "TE",      "Connection",
    "Keep-Alive", "Upgrade",        "Expect", "Accept-Encoding", "Proxy-Connection",  "Trailer",
};

bool IsTokenChar(char c)
{
    // The HTTP token alphabet: ASCII letters, digits and these fifteen symbols; bytes past ASCII
    // are not tokens.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

// Field content: visible characters, space, tab and bytes past ASCII; no other control character.
bool IsFieldValue(std::string_view text)
{
    return std::none_of(text.begin(), text.end(),
                        [](char c)
                        {
                            const auto byte = static_cast<unsigned char>(c);
                            // The cast makes bytes 0x80 and above pass (0xC3 passes), while 0x0D
                            // or 0x00 fails.
                            return (byte < 0x20 && c != '\t') || byte == 0x7F;
                        });
}

bool ReadBool(std::string_view text, bool& value)
{
    // Case-insensitive ("true" and "False" pass); on failure `value` is left as it was.
    if (common::EqualsIgnoreAsciiCase(text, "TRUE"))
        value = true;
    else if (common::EqualsIgnoreAsciiCase(text, "FALSE"))
        value = false;
    else
        return false;
    return true;
}

// The lines of `text`, a CR before each line break dropped.
std::vector<std::string_view> Lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t from = 0;
    // Using <= emits a final empty line after a trailing LF ("a\n" gives "a" and ""), and empty
    // text gives one empty line; callers skip blank lines.
    while (from <= text.size())
    {
        // find returns npos for the last line; min clamps it to the end.
        const std::size_t eol = std::min(text.find('\n', from), text.size());
        std::string_view line = text.substr(from, eol - from);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        from = eol + 1;
    }
    return lines;
}

std::string LineError(std::size_t number, std::string_view what)
{
    return "line " + std::to_string(number) + ": " + std::string(what);
}

// Why a cookie line is malformed; empty when it is fine. `expired` tells whether it is past `now`;
// `kept` receives the line as libcurl reads it: the expiry in whole seconds (a browser's cookies API
// gives fractions; a negative one, as some exporters write for a session cookie, becomes 0).
std::string CheckCookieLine(std::string_view line, std::int64_t now, bool& expired, std::string& kept)
{
    std::vector<std::string_view> fields;
    std::size_t from = 0;
    // Same splitting on tabs, so exactly six tabs make seven fields; "a\tb\t" yields three, the
    // last empty.
    while (from <= line.size())
    {
        const std::size_t tab = std::min(line.find('\t', from), line.size());
        fields.push_back(line.substr(from, tab - from));
        from = tab + 1;
    }
    if (fields.size() != 7)
        return "a cookie line has seven tab-separated fields";
    const std::string_view domain = fields[0];
    // Besides token characters, ':' '[' and ']' pass, so an address such as "[::1]" is accepted; a
    // leading dot passes, a lone "." does not.
    if (domain.empty() || domain == "." ||
        !std::all_of(domain.begin(), domain.end(),
                     [](char c) { return IsTokenChar(c) || c == ':' || c == '[' || c == ']'; }))
        return "the domain is not a host name";
    bool flag = false;
    // Both fields are read into one throwaway flag: only their spelling is checked.
    if (!ReadBool(fields[1], flag) || !ReadBool(fields[3], flag))
        return "includeSubdomains and secure are TRUE or FALSE";
    const std::string_view path = fields[2];
    if (!path.starts_with('/') || !IsFieldValue(path) || path.find_first_of(" \t;") != std::string_view::npos)
        return "the path starts with / and holds no blank or ';'";
    std::string_view expiry = fields[4];
    // The sign is removed before from_chars, so "-1" parses as 1 with `negative` set; such a line
    // is written with expiry 0 and never counts as expired.
    const bool negative = expiry.starts_with('-');
    if (negative)
        expiry.remove_prefix(1);
    std::int64_t when = 0;
    // from_chars stops at '.', overflow gives an error code, and the rest must be '.' plus at
    // least one digit: "1700000000.25" passes with when 1700000000, "12." and "1e3" fail.
    const auto [end, ec] = std::from_chars(expiry.data(), expiry.data() + expiry.size(), when);
    const std::string_view fraction(end, static_cast<std::size_t>(expiry.data() + expiry.size() - end));
    const bool whole_or_fraction =
        fraction.empty() || (fraction.size() > 1 && fraction.front() == '.' &&
                             fraction.find_first_not_of("0123456789", 1) == std::string_view::npos);
    if (expiry.empty() || ec != std::errc() || !whole_or_fraction)
        return "the expiry is a number of seconds (0: a session cookie)";
    // Browsers keep names that are no token ("a[b]"); only what would break the Cookie header is out.
    const std::string_view name = fields[5];
    // An empty name passes here; it is dropped through `expired` below.
    if (!IsFieldValue(name) || name.find_first_of(" \t;=") != std::string_view::npos)
        return "the cookie name holds a blank, ';', '=' or a control character";
    const std::string_view value = fields[6];
    if (!IsFieldValue(value) || value.find_first_of("\t;") != std::string_view::npos || value.size() > kMaxValueBytes)
        return "the cookie value holds a control character or ';'";
    // A nameless cookie (a browser may hold one) has no form libcurl reads back: left out like an
    // expired one.
    expired = (!negative && when > 0 && when <= now) || name.empty();
    kept.clear();
    // Reassembles the seven fields with the expiry rewritten: "-1.5" becomes "0", "1700000000.25"
    // becomes "1700000000".
    for (std::size_t i = 0; i < fields.size(); ++i)
    {
        if (i > 0)
            kept.push_back('\t');
        kept += i == 4 ? std::to_string(negative ? 0 : when) : std::string(fields[i]);
    }
    return {};
}

// The name=value pairs of a Cookie header; false when one is not such a pair.
bool SplitCookiePairs(std::string_view value, std::vector<std::pair<std::string_view, std::string_view>>& pairs)
{
    std::size_t from = 0;
    while (from <= value.size())
    {
        // Empty pieces, as in "a=1;;b=2" or a trailing ';', are skipped; a value may be empty
        // ("a=").
        const std::size_t semicolon = std::min(value.find(';', from), value.size());
        const std::string_view pair = common::TrimView(value.substr(from, semicolon - from));
        from = semicolon + 1;
        if (pair.empty())
            continue;
        const std::size_t eq = pair.find('=');
        // The trimmed name must be a token, and a tab anywhere in the pair refuses it.
        if (eq == std::string_view::npos || !IsToken(common::TrimView(pair.substr(0, eq))) ||
            pair.find('\t') != std::string_view::npos)
            return false;
        pairs.emplace_back(common::TrimView(pair.substr(0, eq)), common::TrimView(pair.substr(eq + 1)));
    }
    // Pairs are appended, not replaced; a value with no pair at all (";") is refused.
    return !pairs.empty();
}

bool IsOwnedName(std::string_view name)
{
    // Case-insensitive, so "content-length" is refused too.
    return std::any_of(kOwnedNames.begin(), kOwnedNames.end(),
                       [name](std::string_view owned) { return common::EqualsIgnoreAsciiCase(owned, name); });
}

// Why a value given on its own (the Referer or User-Agent of an add) is refused; empty when fine.
std::string CheckValue(std::string_view what, std::string_view value)
{
    // An empty value passes; the callers treat empty as not given.
    if (!IsFieldValue(value))
        return std::string(what) + " holds CR, LF, NUL or another control character";
    if (value.size() > kMaxValueBytes)
        return std::string(what) + " is longer than " + std::to_string(kMaxValueBytes) + " bytes";
    return {};
}

} // namespace

bool ParseCookieLines(std::string_view text, std::int64_t now, std::vector<std::string>& cookies, std::string& why)
{
    cookies.clear();
    std::size_t number = 0;
    for (std::string_view line : Lines(text))
    {
        ++number;
        // Blank lines are skipped but still counted, so the number in an error matches the user's
        // own line.
        if (common::TrimView(line).empty())
            continue;
        std::string_view fields = line;
        const bool http_only = fields.starts_with(kHttpOnlyPrefix);
        if (http_only)
            fields.remove_prefix(kHttpOnlyPrefix.size());
        else if (fields.starts_with('#'))
            continue;
        bool expired = false;
        std::string kept;
        // The first bad line ends the whole parse with its reason.
        if (const std::string error = CheckCookieLine(fields, now, expired, kept); !error.empty())
        {
            why = "cookies " + LineError(number, error);
            return false;
        }
        if (expired)
            continue;
        // Checked before the push, so at most kMaxCookieLines are kept and one more live cookie
        // fails.
        if (cookies.size() == kMaxCookieLines)
        {
            why = "more than " + std::to_string(kMaxCookieLines) + " cookies";
            return false;
        }
        cookies.push_back(http_only ? std::string(kHttpOnlyPrefix) + kept : kept);
    }
    return true;
}

bool ParseHeaderLines(std::string_view text, RequestHeaders& into, std::string& why)
{
    std::size_t number = 0;
    for (std::string_view line : Lines(text))
    {
        ++number;
        if (common::TrimView(line).empty())
            continue;
        // The name ends at the first colon, so "X: a:b" has value "a:b" and "X : v" fails because
        // its name holds a blank.
        const std::size_t colon = line.find(':');
        const std::string_view name = line.substr(0, colon);
        const auto fail = [&](std::string_view what)
        {
            why = "headers " + LineError(number, what);
            return false;
        };
        if (colon == std::string_view::npos || !IsToken(name))
            return fail("a header line is Name: value, the name of letters, digits and !#$%&'*+-.^_`|~");
        if (IsOwnedName(name))
            return fail("the engine sends " + std::string(name) + " itself");
        const std::string_view value = common::TrimView(line.substr(colon + 1));
        if (value.empty())
            return fail("a header needs a value");
        if (std::string error = CheckValue(name, value); !error.empty())
            return fail(error);
        std::vector<std::pair<std::string_view, std::string_view>> pairs;
        // A Cookie header line is only checked here and kept as a header line; BindCookieHeaders
        // later turns it into cookie lines.
        if (common::EqualsIgnoreAsciiCase(name, "Cookie") && !SplitCookiePairs(value, pairs))
            return fail("a Cookie header holds name=value pairs separated by ';'");
        std::string* member = nullptr;
        if (common::EqualsIgnoreAsciiCase(name, "Referer"))
            member = &into.referer;
        else if (common::EqualsIgnoreAsciiCase(name, "User-Agent"))
            member = &into.user_agent;
        if (member != nullptr)
        {
            // `into` may already hold the add's own referer or userAgent, so giving one there and
            // as a header line also counts as twice.
            if (!member->empty())
                return fail(std::string(name) + " is given twice");
            member->assign(value);
            continue;
        }
        // The limit counts generic header lines, Cookie lines included, but not Referer or
        // User-Agent.
        if (into.headers.size() == kMaxHeaderLines)
            return fail("more than " + std::to_string(kMaxHeaderLines) + " headers");
        // Stored normalized as "Name: value" with the trimmed value.
        into.headers.push_back(std::string(name) + ": " + std::string(value));
    }
    return true;
}

void BindCookieHeaders(RequestHeaders& headers, std::string_view host)
{
    std::vector<std::string> kept;
    for (std::string& line : headers.headers)
    {
        const std::size_t colon = line.find(':');
        if (!common::EqualsIgnoreAsciiCase(std::string_view(line).substr(0, colon), "Cookie"))
        {
            // Every non-Cookie line is moved to `kept`, which replaces the list at the end, so all
            // Cookie lines leave `headers`.
            kept.push_back(std::move(line));
            continue;
        }
        std::vector<std::pair<std::string_view, std::string_view>> pairs;
        (void)SplitCookiePairs(common::TrimView(std::string_view(line).substr(colon + 1)), pairs);
        // libcurl matches cookies against the name it connects to, the ASCII form.
        std::string ascii;
        // When the host has no ASCII form, this Cookie line is dropped with none of its pairs
        // kept.
        if (!platform::HostToAscii(host, ascii))
            continue;
        for (const auto& [name, value] : pairs)
        {
            std::string cookie(ascii);
            // A host-only, path "/", non-secure session cookie: "Cookie: a=1; b=2" for host
            // example.com gives "example.com\tFALSE\t/\tFALSE\t0\ta\t1" and a second line for b.
            cookie.append("\tFALSE\t/\tFALSE\t0\t").append(name).append("\t").append(value);
            headers.cookies.push_back(std::move(cookie));
        }
    }
    headers.headers = std::move(kept);
}

std::optional<RequestHeaders> ParseRequestHeaders(const AddOptions& options, std::int64_t now, std::string& why)
{
    RequestHeaders headers;
    const auto refuse = [&why](std::string text)
    {
        why = std::move(text);
        return std::nullopt;
    };
    // The raw sizes are summed before any parsing, so oversized input is refused without scanning
    // it.
    if (options.referer.size() + options.userAgent.size() + options.cookies.size() + options.headers.size() >
        kMaxTotalBytes)
        return refuse("referer, userAgent, cookies and headers together exceed 1 MiB");
    if (std::string error = CheckValue("referer", options.referer); !error.empty())
        return refuse(std::move(error));
    if (std::string error = CheckValue("userAgent", options.userAgent); !error.empty())
        return refuse(std::move(error));
    // The values were checked untrimmed and are stored trimmed; trimming only shortens them.
    headers.referer = common::Trim(options.referer);
    headers.user_agent = common::Trim(options.userAgent);
    // Cookie lines are parsed before header lines, and Cookie header lines are not merged into
    // headers.cookies here.
    if (!ParseCookieLines(options.cookies, now, headers.cookies, why))
        return std::nullopt;
    if (!ParseHeaderLines(options.headers, headers, why))
        return std::nullopt;
    return headers;
}

std::vector<std::string> HeaderNames(const RequestHeaders& headers)
{
    std::vector<std::string> names;
    // Order: Referer, User-Agent, Cookie when any cookie line exists, then each header name once,
    // compared case-insensitively, so a "cookie" header line is not listed twice.
    if (!headers.referer.empty())
        names.emplace_back("Referer");
    if (!headers.user_agent.empty())
        names.emplace_back("User-Agent");
    if (!headers.cookies.empty())
        names.emplace_back("Cookie");
    for (const std::string& line : headers.headers)
    {
        std::string name = line.substr(0, line.find(':'));
        if (std::none_of(names.begin(), names.end(),
                         [&name](const std::string& seen) { return common::EqualsIgnoreAsciiCase(seen, name); }))
            names.push_back(std::move(name));
    }
    return names;
}

void ApplyRequestHeaders(const RequestHeaders& headers, platform::HttpRequest& request)
{
    // Plain assignment: whatever the request held in these four fields is replaced.
    request.referer = headers.referer;
    request.user_agent = headers.user_agent;
    request.cookies = headers.cookies;
    request.extra_headers = headers.headers;
}

void DropHostBoundHeaders(platform::HttpRequest& request)
{
    // Only Authorization lines are removed, matched case-insensitively; cookies, Referer and
    // User-Agent stay.
    std::erase_if(request.extra_headers,
                  [](const std::string& line)
                  {
                      const std::string_view name = std::string_view(line).substr(0, line.find(':'));
                      return common::EqualsIgnoreAsciiCase(name, "Authorization");
                  });
}

std::string FormatStoredHeaders(const std::string& target, const RequestHeaders& headers)
{
    // Tag, target, referer and agent lines, then one line per cookie and per header in order, each
    // value passed through PercentEncodeBytes and read back with PercentDecodeBytes.
    std::string text(kStoreTag);
    text.append("\ntarget=").append(PercentEncodeBytes(target));
    text.append("\nreferer=").append(PercentEncodeBytes(headers.referer));
    text.append("\nagent=").append(PercentEncodeBytes(headers.user_agent));
    for (const std::string& cookie : headers.cookies)
        text.append("\ncookie=").append(PercentEncodeBytes(cookie));
    for (const std::string& line : headers.headers)
        text.append("\nheader=").append(PercentEncodeBytes(line));
    text.append("\n");
    return text;
}

std::optional<RequestHeaders> ParseStoredHeaders(std::string_view text, const std::string& target)
{
    if (!text.starts_with(kStoreTag))
        return std::nullopt;
    RequestHeaders headers;
    std::string stored_target;
    for (const std::string_view line : Lines(text))
    {
        // The tag line has no '=' and is skipped like any such line; keys split at the first '=',
        // unknown keys are ignored, and a repeated referer or agent keeps the last.
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string_view key = line.substr(0, eq);
        std::string value = PercentDecodeBytes(line.substr(eq + 1));
        if (key == "target")
            stored_target = std::move(value);
        else if (key == "referer")
            headers.referer = std::move(value);
        else if (key == "agent")
            headers.user_agent = std::move(value);
        else if (key == "cookie")
            headers.cookies.push_back(std::move(value));
        else if (key == "header")
            headers.headers.push_back(std::move(value));
    }
    // The name is a hash: the file must say it belongs to this very target.
    if (stored_target != target)
        return std::nullopt;
    // Checked again: the file is ours, but a header line is never sent unchecked.
    const auto safe = [](const std::string& line) { return IsFieldValue(line); };
    // Only the field-value check is rerun here; token rules, length caps and owned names are not.
    if (!safe(headers.referer) || !safe(headers.user_agent) ||
        !std::all_of(headers.cookies.begin(), headers.cookies.end(), safe) ||
        !std::all_of(headers.headers.begin(), headers.headers.end(), safe))
        return std::nullopt;
    return headers;
}

} // namespace engine
