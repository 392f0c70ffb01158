// The manual: the text that --help prints and the manual window shows.
#pragma once

#include <string_view>

namespace entry
{

// Constant data, safe from any thread; lines end in LF.
[[nodiscard]] std::string_view ManualText();

} // namespace entry
