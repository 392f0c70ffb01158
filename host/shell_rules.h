// What the page may hand to the desktop's default handlers.
#pragma once

#include <string_view>

namespace host
{

// Only web addresses are opened as URLs: "http://" or "https://" in any letter case. Everything
// else (file:, javascript:, mailto:, ftp:, a bare path) is refused, since a page must not make the
// desktop run or open arbitrary things through the URL path.
[[nodiscard]] bool IsWebAddress(std::string_view url);

} // namespace host
