/*
 * Converts between bytes and standard-alphabet Base64. Decoding feeds six bits per data character
 * into an accumulator and emits a byte whenever eight are pending; encoding packs three bytes into
 * a 24-bit group and writes four characters, padding a final one or two bytes with "=".
 */
#include "common/base64.h"

#include <cstdint>

namespace common
{
namespace
{

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool IsSkipped(char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// The six-bit value of a data character, or -1.
int SextetOf(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

std::optional<std::string> DecodeBase64(std::string_view text)
{
    std::string out;
    // Four characters make at most three bytes; the extra three covers a trailing partial group.
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t bits = 0;
    int bit_count = 0;
    bool in_padding = false;
    for (const char c : text)
    {
        if (IsSkipped(c))
            continue;
        if (c == '=')
        {
            in_padding = true;
            continue;
        }
        const int sextet = SextetOf(c);
        // Any data character after an "=", even one past white space, fails the whole decode.
        if (sextet < 0 || in_padding)
            return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(sextet);
        bit_count += 6;
        // Example: three data characters give 18 bits; a byte goes out after the second (4 bits
        // left) and after the third (2 left), and those last 2 bits are dropped at the end.
        if (bit_count >= 8)
        {
            bit_count -= 8;
            out.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
        }
        // Only the pending bits matter; keeping the rest would overflow on long inputs.
        bits &= (1u << bit_count) - 1;
    }
    return out;
}

std::string EncodeBase64(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3)
    {
        const std::uint32_t group = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                                    (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                                    static_cast<std::uint8_t>(bytes[i + 2]);
        out.push_back(kAlphabet[(group >> 18) & 63]);
        out.push_back(kAlphabet[(group >> 12) & 63]);
        out.push_back(kAlphabet[(group >> 6) & 63]);
        out.push_back(kAlphabet[group & 63]);
    }
    // rest is 0, 1 or 2: five bytes give one full group and rest 2, which is written as three
    // characters and one "=".
    const std::size_t rest = bytes.size() - i;
    if (rest == 0)
        return out;
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2)
        group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(group >> 6) & 63] : '=');
    out.push_back('=');
    return out;
}

} // namespace common
