/*
 * Turns one command text into arguments and back: SplitUiArguments applies the quoting and
 * backslash rules, and QuoteUiArgument writes the form those rules read back unchanged.
 * FindUiOption and ParseUiInteger then read option values from the split list, skipping its first
 * two entries.
 */
#include "ui_bridge/ui_args.h"

#include "common/text.h"

#include <limits>

namespace ui_bridge
{
namespace
{

bool IsSeparator(char c)
{
    return c == ' ' || c == '\t';
}

// Space plus tab through carriage return, the same set the C library's isspace accepts in the
// default locale; only the number reader uses it.
bool IsNumberSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

std::vector<std::string> SplitUiArguments(std::string_view text)
{
    std::vector<std::string> args;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (true)
    {
        while (i < n && IsSeparator(text[i]))
            ++i;
        if (i >= n)
            break;
        std::string arg;
        bool quoted = false;
        while (i < n && (quoted || !IsSeparator(text[i])))
        {
            // Example: \\"x y" gives the one argument \x y, since two backslashes leave one and
            // the quote then opens a group.
            if (text[i] == '\\')
            {
                std::size_t slashes = 0;
                while (i < n && text[i] == '\\')
                {
                    ++slashes;
                    ++i;
                }
                if (i < n && text[i] == '"')
                {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2 == 1)
                    {
                        arg.push_back('"');
                        ++i;
                    }
                    // An even count leaves the quote to the grouping rule below.
                }
                else
                {
                    arg.append(slashes, '\\');
                }
                continue;
            }
            if (text[i] == '"')
            {
                // Inside quotes "" is a literal quote, so "a""b" gives a"b; outside quotes the
                // pair opens and closes a group, so "" alone gives one empty argument.
                if (quoted && i + 1 < n && text[i + 1] == '"')
                {
                    arg.push_back('"');
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg.push_back(text[i]);
            ++i;
        }
        // An argument is pushed even when empty, which a quoted empty text relies on.
        args.push_back(std::move(arg));
    }
    return args;
}

std::string QuoteUiArgument(std::string_view argument)
{
    const bool plain = !argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos;
    if (plain)
        return std::string(argument);
    std::string out = "\"";
    std::size_t slashes = 0;
    for (const char c : argument)
    {
        if (c == '\\')
        {
            ++slashes;
            continue;
        }
        if (c == '"')
        {
            // Backslashes before a quote are doubled, and the quote itself is escaped.
            out.append(slashes * 2 + 1, '\\');
            out.push_back('"');
        }
        else
        {
            out.append(slashes, '\\');
            out.push_back(c);
        }
        slashes = 0;
    }
    // Backslashes before the closing quote are doubled so that it still closes.
    out.append(slashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::string_view FindUiOption(const std::vector<std::string>& args, std::string_view name)
{
    // The first match wins, even when a later copy of the same option has a value.
    for (std::size_t i = 2; i < args.size(); ++i)
    {
        if (common::EqualsIgnoreAsciiCase(args[i], name))
            return i + 1 < args.size() ? std::string_view(args[i + 1]) : std::string_view();
    }
    return {};
}

std::int32_t ParseUiInteger(std::string_view text, std::int32_t fallback)
{
    std::size_t i = 0;
    while (i < text.size() && IsNumberSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulated as a magnitude in 64 bits and clamped, so that long digit strings saturate.
    constexpr std::int64_t kMaxMagnitude = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1;
    // The magnitude may reach 2^31, so "-2147483648" is exact while "2147483648" clamps to the
    // largest int, and "  -99999999999" gives -2147483648.
    std::int64_t magnitude = 0;
    bool any_digit = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    {
        any_digit = true;
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > kMaxMagnitude)
            magnitude = kMaxMagnitude;
    }
    // "abc", the empty text and a lone sign all return the fallback.
    if (!any_digit)
        return fallback;
    if (negative)
        return static_cast<std::int32_t>(-magnitude);
    if (magnitude > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(magnitude);
}

} // namespace ui_bridge
