/*
 * Byte-level helpers for ASCII case, trimming and UTF-8 text, none of them dependent on the
 * locale. A strict decoder (DecodeOne) and an encoder (AppendUtf8) back the conversions.
 * SanitizeUtf8 and Utf8ToUtf16 replace each byte that starts no valid sequence with U+FFFD and
 * then move on by one byte. The length and prefix functions read only lead bytes through
 * LeadLength and do not validate, so they suit text that is already valid. Every function works on
 * its arguments alone and keeps no state.
 */
#include "common/text.h"

#include <cstdint>

namespace common
{
namespace
{

bool IsTrimmed(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Decodes one code point at `pos`; returns its length in bytes, or 0 for an invalid sequence.
std::size_t DecodeOne(std::string_view text, std::size_t pos, char32_t& cp)
{
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80)
    {
        cp = b0;
        return 1;
    }
    // min is the smallest code point each sequence length may carry, and a value below it is an
    // overlong form: C0 80 decodes to 0, which is below 0x80, so it is rejected.
    std::size_t len = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0)
    {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    }
    else if ((b0 & 0xF0) == 0xE0)
    {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    }
    else if ((b0 & 0xF8) == 0xF0)
    {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    }
    else
    {
        return 0;
    }
    if (pos + len > text.size())
        return 0;
    for (std::size_t i = 1; i < len; ++i)
    {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Besides overlong forms, values past 0x10FFFF and surrogates D800–DFFF are rejected, so every
    // decoded cp is a Unicode scalar value.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// Emits the shortest form for cp's range. The callers here pass only decoded values, U+FFFD or a
// recombined surrogate pair, all at most 0x10FFFF.
void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80)
    {
        out.push_back(static_cast<char>(cp));
    }
    else if (cp < 0x800)
    {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    else if (cp < 0x10000)
    {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    else
    {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The length a lead byte implies. Continuation bytes and invalid bytes count as 1, so every scan
// always advances.
std::size_t LeadLength(unsigned char b)
{
    if (b < 0x80)
        return 1;
    if ((b & 0xE0) == 0xC0)
        return 2;
    if ((b & 0xF0) == 0xE0)
        return 3;
    if ((b & 0xF8) == 0xF0)
        return 4;
    return 1;
}

} // namespace

std::string_view TrimView(std::string_view text)
{
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && IsTrimmed(text[b]))
        ++b;
    while (e > b && IsTrimmed(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

std::string Trim(std::string_view text)
{
    return std::string(TrimView(text));
}

std::string AsciiLower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = LowerAscii(c);
    return out;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    return true;
}

bool StartsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && EqualsIgnoreAsciiCase(text.substr(0, prefix.size()), prefix);
}

std::string SanitizeUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size())
    {
        char32_t cp = 0;
        const std::size_t len = DecodeOne(text, pos, cp);
        if (len == 0)
        {
            // Only one byte is replaced and skipped, so a bad byte followed by valid text loses
            // nothing else: FF 41 gives EF BF BD 41.
            AppendUtf8(out, 0xFFFD);
            ++pos;
            continue;
        }
        out.append(text.substr(pos, len));
        pos += len;
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size())
    {
        char32_t cp = 0;
        std::size_t len = DecodeOne(text, pos, cp);
        if (len == 0)
        {
            cp = 0xFFFD;
            len = 1;
        }
        // Code points above the BMP split into a pair: for 0x1F600, subtracting 0x10000 leaves
        // 0xF600, giving high 0xD800 + 0x3D = 0xD83D and low 0xDC00 + 0x200 = 0xDE00.
        if (cp >= 0x10000)
        {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        }
        else
        {
            out.push_back(static_cast<char16_t>(cp));
        }
        pos += len;
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        char32_t cp = text[i];
        // Only a high surrogate directly followed by a low one is joined; any other surrogate unit
        // becomes U+FFFD.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
        {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        else if (cp >= 0xD800 && cp <= 0xDFFF)
        {
            cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

std::size_t Utf16Length(std::string_view text)
{
    std::size_t units = 0;
    std::size_t pos = 0;
    while (pos < text.size())
    {
        // Counts from lead bytes only: a 4-byte sequence is two units and anything else is one,
        // with no check of the bytes that follow.
        const std::size_t len = LeadLength(static_cast<unsigned char>(text[pos]));
        units += (len == 4) ? 2 : 1;
        pos += len;
    }
    return units;
}

std::string_view Utf8PrefixByUtf16Units(std::string_view text, std::size_t units)
{
    std::size_t used = 0;
    std::size_t pos = 0;
    while (pos < text.size())
    {
        const std::size_t len = LeadLength(static_cast<unsigned char>(text[pos]));
        const std::size_t cost = (len == 4) ? 2 : 1;
        // Stops before a character that would exceed the budget or run past the text's end: with
        // 'a' then a 4-byte character and units 2, the result is 'a'.
        if (used + cost > units || pos + len > text.size())
            break;
        used += cost;
        pos += len;
    }
    return text.substr(0, pos);
}

std::string_view Utf8PrefixByBytes(std::string_view text, std::size_t bytes)
{
    // Text that already fits is returned whole without a scan.
    if (text.size() <= bytes)
        return text;
    std::size_t pos = 0;
    while (pos < text.size())
    {
        const std::size_t len = LeadLength(static_cast<unsigned char>(text[pos]));
        // A character crossing the limit is left out: a 3-byte character at offset 0 with bytes 2
        // yields an empty view.
        if (pos + len > bytes)
            break;
        pos += len;
    }
    return text.substr(0, pos);
}

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string JoinPath(std::string_view folder, std::string_view name)
{
    std::string out(folder);
    // An empty folder yields the name alone, with no leading separator.
    if (!out.empty() && out.back() != '/')
        out.push_back('/');
    out.append(name);
    return out;
}

bool HasControlCharacter(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const auto byte = static_cast<unsigned char>(text[i]);
        // U+0080–U+009F are encoded as C2 followed by 80–9F, so a pair of bytes is checked. The
        // test byte < 0x20 also covers tab, CR and LF.
        const bool c1 = byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (byte < 0x20 || byte == 0x7F || c1)
            return true;
    }
    return false;
}

} // namespace common
