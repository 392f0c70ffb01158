// The argument side of the --ui command language: splitting a command text into arguments, finding
// an option's value and reading it as a number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ui_bridge
{

// Splits the page's command texts: spaces and tabs separate arguments, double quotes group (a doubled quote inside
// quotes is a literal quote), and backslashes are literal except before a quote: 2n of them and a quote give n
// backslashes and a grouping quote, 2n+1 give n backslashes and a literal quote. Empty text gives no arguments.
[[nodiscard]] std::vector<std::string> SplitUiArguments(std::string_view text);

// Quotes one argument so that SplitUiArguments gives it back unchanged.
[[nodiscard]] std::string QuoteUiArgument(std::string_view argument);

// The argument after the first one, from index 2 on, equal to `name` ignoring ASCII case; empty when
// the name is absent or stands last.
[[nodiscard]] std::string_view FindUiOption(const std::vector<std::string>& args, std::string_view name);

// Reads a signed 32-bit decimal number as the C library's strtol does with base 10: leading white
// space and one sign are accepted, reading stops at the first non-digit, and values out of range
// saturate. `fallback` is returned when no digit was read.
[[nodiscard]] std::int32_t ParseUiInteger(std::string_view text, std::int32_t fallback);

} // namespace ui_bridge
