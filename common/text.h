// Text helpers shared by every layer. Text inside the program is UTF-8; where the system counts
// characters the way the page and the protocol see them, it counts UTF-16 units of that text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common
{

// Removes space, tab, CR and LF from both ends.
[[nodiscard]] std::string_view TrimView(std::string_view text);
[[nodiscard]] std::string Trim(std::string_view text);

// A–Z become a–z; nothing else changes.
[[nodiscard]] std::string AsciiLower(std::string_view text);
[[nodiscard]] bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);
[[nodiscard]] bool StartsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix);

// Invalid UTF-8 sequences become U+FFFD, as the platform's conversion does.
[[nodiscard]] std::string SanitizeUtf8(std::string_view text);
[[nodiscard]] std::u16string Utf8ToUtf16(std::string_view text);
[[nodiscard]] std::string Utf16ToUtf8(std::u16string_view text);

// UTF-16 units that the (valid) UTF-8 text would take.
[[nodiscard]] std::size_t Utf16Length(std::string_view text);
// The longest prefix of `text` that takes at most `units` UTF-16 units, never cut inside a character.
[[nodiscard]] std::string_view Utf8PrefixByUtf16Units(std::string_view text, std::size_t units);
// The longest prefix of at most `bytes` bytes that does not end inside a character.
[[nodiscard]] std::string_view Utf8PrefixByBytes(std::string_view text, std::size_t bytes);

// The value of one hexadecimal digit (either case), or -1.
[[nodiscard]] int HexDigitValue(char c);

// folder + "/" + name, without doubling a separator the folder already ends with.
[[nodiscard]] std::string JoinPath(std::string_view folder, std::string_view name);

// A C0 control character, DEL, or one of U+0080–U+009F (C2 80 – C2 9F in UTF-8): what no link, path
// or line of a stored file may hold.
[[nodiscard]] bool HasControlCharacter(std::string_view text);

} // namespace common
