/*
 * Turns the page's filter text into the dialogs' list of named file types. It also turns each
 * type's pattern into globs that the chooser matches regardless of ASCII letter case. ParseFilter
 * yields the name and pattern pairs, and ChooserGlobs is then applied to one pattern at a time.
 */
#include "host/file_filter.h"

#include "common/i18n.h"

namespace host
{
namespace
{

constexpr const char* kAllFilesPattern = "*.*";

// Every separator starts a new piece, so empty pieces survive: "a;;b" gives "a", "", "b", and an
// empty text gives one empty piece.
std::vector<std::string_view> Split(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true)
    {
        const std::size_t at = text.find(separator, start);
        pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            return pieces;
        start = at + 1;
    }
}

bool IsAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string CaseInsensitiveGlob(std::string_view glob)
{
    std::string out;
    bool in_class = false;
    for (const char c : glob)
    {
        // Letters inside a bracket class already list what they match; doubling them there would
        // nest brackets.
        if (c == '[')
            in_class = true;
        else if (c == ']')
            in_class = false;
        // Letters inside a bracket class and all non-letters are copied unchanged. The ']' that
        // closes a class has already cleared in_class before this check, so it is copied as a
        // non-letter.
        if (in_class || !IsAsciiLetter(c))
        {
            out += c;
            continue;
        }
        // Setting bit 0x20 lowercases an ASCII letter, and the sum two lines below gives its
        // uppercase, so 'P' becomes "[pP]".
        const char lower = static_cast<char>(c | 0x20);
        out += '[';
        out += lower;
        out += static_cast<char>(lower - 'a' + 'A');
        out += ']';
    }
    return out;
}

} // namespace

std::vector<FileType> ParseFilter(std::string_view filter)
{
    std::vector<FileType> types;
    if (filter.find('|') != std::string_view::npos)
    {
        const auto pieces = Split(filter, '|');
        // Pieces are taken two at a time, so a trailing name with no pattern is dropped:
        // "Text|*.txt|Other" gives one type.
        for (std::size_t i = 0; i + 1 < pieces.size(); i += 2)
        {
            if (pieces[i + 1].empty())
                continue;
            const std::string_view name = pieces[i].empty() ? pieces[i + 1] : pieces[i];
            types.push_back({std::string(name), std::string(pieces[i + 1])});
        }
    }
    else if (!filter.empty())
    {
        types.push_back({common::i18n::Format(common::i18n::Tr("匹配的文件 ({1})"), {filter}), std::string(filter)});
    }
    types.push_back({std::string(common::i18n::Tr("所有文件 (*.*)")), kAllFilesPattern});
    return types;
}

std::vector<std::string> ChooserGlobs(std::string_view pattern)
{
    std::vector<std::string> globs;
    for (const std::string_view piece : Split(pattern, ';'))
    {
        if (piece.empty())
            continue;
        globs.push_back(piece == "*.*" ? std::string("*") : CaseInsensitiveGlob(piece));
    }
    return globs;
}

} // namespace host
