// Base64 with the standard alphabet, as the page sends pasted text: it is lenient about white space
// and missing padding and strict about everything else, so that a damaged payload is refused whole
// instead of adding links cut from garbage.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common
{

// Tab, LF, CR and space are skipped anywhere. The first "=" ends the data; after it only those
// white-space characters and more "=" may follow. Leftover bits at the end are dropped, so missing
// padding is accepted. Any other character (non-ASCII bytes included) makes the decoding fail.
// Empty text decodes to empty bytes.
[[nodiscard]] std::optional<std::string> DecodeBase64(std::string_view text);

// Standard alphabet with "=" padding, no line breaks.
[[nodiscard]] std::string EncodeBase64(std::string_view bytes);

} // namespace common
