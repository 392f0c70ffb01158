// Names from a server's Content-Disposition header and from a URL: whatever comes in, the result is
// one safe, non-empty, valid UTF-8 file-name component that fits the length limits.
// Input: the header value, a newline, the URL.
#include "common/text.h"
#include "engine/file_naming.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace
{

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string_view disposition = input.substr(0, newline);
    const std::string_view url = newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);

    const std::string decoded = engine::PercentDecode(input);
    Check(decoded.find('\0') == std::string::npos);
    Check(common::SanitizeUtf8(decoded) == decoded);

    const std::string name = engine::DeriveFileName(disposition, url);
    Check(!name.empty());
    Check(name != "." && name != "..");
    Check(name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);
    Check(common::SanitizeUtf8(name) == name);
    // A name that would end in the record's suffix gains one "_", so the cut length may be passed by
    // one; with " (999)" and ".bnw.tmp" it still fits a 255-byte component.
    Check(name.size() <= engine::kMaxNameBytes + 1);
    Check(name.size() + std::string_view(" (999).bnw.tmp").size() <= 255);
    Check(common::Utf16Length(name) <= engine::kMaxNameUnits + 1);
    return 0;
}
