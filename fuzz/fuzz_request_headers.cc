// Cookie-file lines and header lines as an add brings them: whatever comes in, what is accepted can
// never split a request (no CR, LF or NUL in any line, no header the engine sends itself), a cookie
// line keeps its seven fields, and the store gives back exactly what it was given.
// Input: the cookie text, a NUL byte, the header text.
#include "common/text.h"
#include "engine/request_headers.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace
{

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

bool HasBreak(std::string_view line)
{
    return line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    engine::AddOptions options;
    options.cookies = std::string(input.substr(0, nul));
    options.headers = nul == std::string_view::npos ? std::string() : std::string(input.substr(nul + 1));

    std::string why;
    std::optional<engine::RequestHeaders> headers = engine::ParseRequestHeaders(options, 1'800'000'000, why);
    if (!headers)
    {
        Check(!why.empty());
        return 0;
    }
    engine::BindCookieHeaders(*headers, "example.org");
    Check(!HasBreak(headers->referer) && !HasBreak(headers->user_agent));
    for (const std::string& cookie : headers->cookies)
    {
        Check(!HasBreak(cookie));
        std::size_t tabs = 0;
        for (const char c : cookie)
            tabs += c == '\t' ? 1 : 0;
        Check(tabs == 6);
    }
    for (const std::string& line : headers->headers)
    {
        Check(!HasBreak(line));
        const std::string_view name = std::string_view(line).substr(0, line.find(':'));
        Check(!common::EqualsIgnoreAsciiCase(name, "Host") && !common::EqualsIgnoreAsciiCase(name, "Range") &&
              !common::EqualsIgnoreAsciiCase(name, "Content-Length") && !common::EqualsIgnoreAsciiCase(name, "Cookie"));
    }
    Check(engine::ParseStoredHeaders(engine::FormatStoredHeaders("/d/f", *headers), "/d/f") == headers);
    return 0;
}
