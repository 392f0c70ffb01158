/*
 * Picks the user's language from the locale environment and looks texts up in the embedded
 * compiled catalogues. Each catalogue is parsed once into a sorted table of key and translation
 * views, plus the keys holding {1} to {9} placeholders. Translate does an exact lookup that falls
 * back to the key. LocalizeApiText also matches text against placeholder keys, translates the
 * pulled-out values and refills the chosen translation with them.
 */
#include "common/i18n.h"

#include "common/catalogue_data.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace common::i18n
{
namespace
{

struct Entry
{
    std::string_view key;
    std::string_view text;
};

// One language's table, read once from its compiled catalogue. msgfmt writes the keys in byte order,
// which std::string_view's comparison follows.
struct Catalogue
{
    std::vector<Entry> entries;
    std::vector<const Entry*> patterns; // keys with a placeholder, for LocalizeApiText
};

// Reverses the bytes when the catalogue was written in the other byte order; a word past the end
// reads as 0, so a truncated file yields zeros instead of reading out of range.
std::uint32_t ReadWord(std::string_view data, std::size_t at, bool swapped)
{
    std::uint32_t word = 0;
    if (at + 4 > data.size())
        return 0;
    std::memcpy(&word, data.data() + at, 4);
    if (swapped)
        word = ((word & 0xFFU) << 24) | ((word & 0xFF00U) << 8) | ((word >> 8) & 0xFF00U) | (word >> 24);
    return word;
}

std::string_view StringAt(std::string_view data, std::size_t table, std::uint32_t index, bool swapped)
{
    // Each table slot is 8 bytes: a length word, then an offset word into the whole catalogue.
    const std::size_t at = table + std::size_t{index} * 8;
    const std::uint32_t length = ReadWord(data, at, swapped);
    const std::uint32_t offset = ReadWord(data, at + 4, swapped);
    // The check subtracts so that offset plus length cannot overflow; a string out of range comes
    // back empty and is then skipped like the header.
    if (offset > data.size() || length > data.size() - offset)
        return {};
    return data.substr(offset, length);
}

bool HasPlaceholder(std::string_view text)
{
    for (std::size_t i = 0; i + 2 < text.size(); ++i)
    {
        if (text[i] == '{' && text[i + 1] >= '1' && text[i + 1] <= '9' && text[i + 2] == '}')
            return true;
    }
    return false;
}

// A broken table (only a broken build makes one) leaves the catalogue empty: every text shows its key.
Catalogue Load(std::string_view data)
{
    Catalogue catalogue;
    // The magic word is tried as read and then byte-reversed; a reversed match sets swapped for
    // every later read.
    constexpr std::uint32_t kMagic = 0x950412DEU;
    bool swapped = false;
    if (ReadWord(data, 0, false) != kMagic)
    {
        if (ReadWord(data, 0, true) != kMagic)
            return catalogue;
        swapped = true;
    }
    const std::uint32_t count = ReadWord(data, 8, swapped);
    const std::size_t keys = ReadWord(data, 12, swapped);
    const std::size_t texts = ReadWord(data, 16, swapped);
    // Each entry takes at least 8 bytes, so a larger count cannot be genuine and is refused before
    // the loop.
    if (count > data.size() / 8)
        return catalogue;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        const std::string_view key = StringAt(data, keys, i, swapped);
        if (key.empty()) // the header
            continue;
        catalogue.entries.push_back({key, StringAt(data, texts, i, swapped)});
    }
    // Sorting here makes Find's binary search correct whatever order the file holds.
    std::sort(catalogue.entries.begin(), catalogue.entries.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });
    // The pointers are taken only after sorting and point into entries, which is not changed
    // afterwards; moving the vector out of Load keeps its buffer.
    for (const Entry& entry : catalogue.entries)
    {
        if (HasPlaceholder(entry.key))
            catalogue.patterns.push_back(&entry);
    }
    return catalogue;
}

// Never destroyed: a worker left behind at exit (a stuck command's thread) may still look a text up
// while the process's static objects are being torn down.
const Catalogue& CatalogueOf(Language language)
{
    // Both statics are initialised on the first call, whichever language it asks for, and that
    // initialisation is thread-safe under the language rules.
    static const Catalogue* const chinese = new Catalogue(Load(CatalogueZhCn()));
    static const Catalogue* const english = new Catalogue(Load(CatalogueEn()));
    return language == Language::kChinese ? *chinese : *english;
}

const Entry* Find(const Catalogue& catalogue, std::string_view key)
{
    const auto it = std::lower_bound(catalogue.entries.begin(), catalogue.entries.end(), key,
                                     [](const Entry& entry, std::string_view k) { return entry.key < k; });
    if (it == catalogue.entries.end() || it->key != key)
        return nullptr;
    return &*it;
}

bool IsSet(const char* value)
{
    // An empty variable counts as unset, so LC_ALL="" falls through to LC_MESSAGES and then LANG.
    return value != nullptr && value[0] != '\0';
}

// Which of our languages a locale or LANGUAGE entry names, if any.
enum class Named
{
    kChinese,
    kEnglish,
    kOther,
};

Named NamedLanguage(std::string_view name)
{
    // Two letters count only when followed by the end or one of _ . @ -: "zh_CN.UTF-8" and "zh"
    // are Chinese, "zhx" is not.
    if (name.size() >= 2 && name.substr(0, 2) == "zh" &&
        (name.size() == 2 || name[2] == '_' || name[2] == '.' || name[2] == '@' || name[2] == '-'))
        return Named::kChinese;
    if (name.size() >= 2 && name.substr(0, 2) == "en" &&
        (name.size() == 2 || name[2] == '_' || name[2] == '.' || name[2] == '@' || name[2] == '-'))
        return Named::kEnglish;
    return Named::kOther;
}

// Literal pieces and placeholder numbers of a key, in order: piece, number, piece, …, piece.
struct Pattern
{
    std::vector<std::string_view> pieces;
    std::vector<int> numbers;
};

Pattern Split(std::string_view key)
{
    Pattern pattern;
    std::size_t start = 0;
    // Example: "a{1}b{2}" gives pieces "a", "b" and "" with numbers 1 and 2; there is always one
    // piece more than there are numbers.
    for (std::size_t i = 0; i + 2 < key.size(); ++i)
    {
        if (key[i] == '{' && key[i + 1] >= '1' && key[i + 1] <= '9' && key[i + 2] == '}')
        {
            pattern.pieces.push_back(key.substr(start, i - start));
            pattern.numbers.push_back(key[i + 1] - '0');
            start = i + 3;
            i += 2;
        }
    }
    pattern.pieces.push_back(key.substr(start));
    return pattern;
}

// The values that fill the pattern's placeholders to make `text`, each the shortest that lets the
// next piece follow (the last one runs up to the final piece); nothing when it does not match.
bool Match(const Pattern& pattern, std::string_view text, std::vector<std::string_view>& values)
{
    const std::string_view first = pattern.pieces.front();
    const std::string_view last = pattern.pieces.back();
    if (text.size() < first.size() + last.size() || !text.starts_with(first) || !text.ends_with(last))
        return false;
    std::size_t at = first.size();
    const std::size_t end = text.size() - last.size();
    for (std::size_t i = 0; i < pattern.numbers.size(); ++i)
    {
        std::size_t stop = end;
        if (i + 1 < pattern.numbers.size())
        {
            const std::string_view next = pattern.pieces[i + 1];
            // Searching from at + 1 makes every value at least one character long, so a
            // placeholder never matches empty text.
            stop = text.find(next, at + 1);
            if (stop == std::string_view::npos || stop + next.size() > end)
                return false;
        }
        if (stop <= at)
            return false;
        values.push_back(text.substr(at, stop - at));
        at = stop + (i + 1 < pattern.numbers.size() ? pattern.pieces[i + 1].size() : 0);
    }
    // Example: pattern "a{1}b{2}" against "axbyb": the first value stops at the first b, giving
    // "x", and the last runs to the end, giving "yb".
    return at == end;
}

void AppendJsonString(std::string& out, std::string_view text)
{
    out.push_back('"');
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
        {
            out.push_back('\\');
            out.push_back(c);
        }
        else if (byte < 0x20)
        {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        }
        else
        {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

} // namespace

Language LanguageOf(const LocaleVariables& variables)
{
    const char* locale = "C";
    // The first set variable among LC_ALL, LC_MESSAGES and LANG names the locale; when none is set
    // it is C.
    for (const char* value : {variables.lc_all, variables.lc_messages, variables.lang})
    {
        if (IsSet(value))
        {
            locale = value;
            break;
        }
    }
    const std::string_view name(locale);
    // LANGUAGE counts only when the locale is not C or POSIX, and its first colon-separated entry
    // naming Chinese or English wins: LANG=de_DE with LANGUAGE=fr:zh_TW gives Chinese.
    if (name != "C" && name != "POSIX" && IsSet(variables.language))
    {
        std::string_view list(variables.language);
        while (!list.empty())
        {
            const std::size_t colon = list.find(':');
            const std::string_view item = list.substr(0, colon);
            const Named named = NamedLanguage(item);
            if (named != Named::kOther)
                return named == Named::kChinese ? Language::kChinese : Language::kEnglish;
            if (colon == std::string_view::npos)
                break;
            list.remove_prefix(colon + 1);
        }
    }
    return NamedLanguage(name) == Named::kChinese ? Language::kChinese : Language::kEnglish;
}

Language ProcessLanguage()
{
    LocaleVariables variables;
    variables.language = std::getenv("LANGUAGE");
    variables.lc_all = std::getenv("LC_ALL");
    variables.lc_messages = std::getenv("LC_MESSAGES");
    variables.lang = std::getenv("LANG");
    return LanguageOf(variables);
}

std::string_view LanguageTag(Language language)
{
    return language == Language::kChinese ? "zh_CN" : "en";
}

std::string_view Translate(std::string_view msgid, Language language)
{
    const Entry* entry = Find(CatalogueOf(language), msgid);
    // An entry with an empty translation shows its key. When nothing is found, the result views
    // the caller's msgid and lives only as long as it does.
    return entry != nullptr && !entry->text.empty() ? entry->text : msgid;
}

std::string_view Tr(std::string_view msgid)
{
    return Translate(msgid, ProcessLanguage());
}

std::string Format(std::string_view pattern, std::initializer_list<std::string_view> args)
{
    std::string out;
    out.reserve(pattern.size());
    for (std::size_t i = 0; i < pattern.size(); ++i)
    {
        // Example: "{2} of {1}" with args a and b gives "b of a"; a number beyond the args, such
        // as {3} here, is copied literally.
        if (pattern[i] == '{' && i + 2 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9' &&
            pattern[i + 2] == '}')
        {
            const auto number = static_cast<std::size_t>(pattern[i + 1] - '1');
            if (number < args.size())
            {
                out.append(*(args.begin() + number));
                i += 2;
                continue;
            }
        }
        out.push_back(pattern[i]);
    }
    return out;
}

std::string LocalizeApiText(std::string_view text, Language language)
{
    const Catalogue& catalogue = CatalogueOf(language);
    if (const Entry* entry = Find(catalogue, text))
        return std::string(entry->text.empty() ? entry->key : entry->text);
    const Entry* best = nullptr;
    std::size_t best_literal = 0;
    std::vector<std::string_view> best_values;
    for (const Entry* entry : catalogue.patterns)
    {
        const Pattern pattern = Split(entry->key);
        std::vector<std::string_view> values;
        if (!Match(pattern, text, values))
            continue;
        std::size_t literal = 0;
        for (const std::string_view piece : pattern.pieces)
            literal += piece.size();
        // The match with the most literal characters is kept; on a tie the earlier key in byte
        // order stays, since the comparison is strict.
        if (best == nullptr || literal > best_literal)
        {
            best = entry;
            best_literal = literal;
            best_values.clear();
            // Placeholders may come in any order in the key: values are kept by their number.
            best_values.resize(9);
            // A number used twice in a key keeps its last value; numbers the key does not use stay
            // empty.
            for (std::size_t i = 0; i < values.size(); ++i)
                best_values[static_cast<std::size_t>(pattern.numbers[i] - 1)] = values[i];
        }
    }
    if (best == nullptr)
        return std::string(text);
    std::vector<std::string> translated;
    translated.reserve(best_values.size());
    for (const std::string_view value : best_values)
        translated.emplace_back(Translate(value, language));
    const std::string_view shown = best->text.empty() ? best->key : best->text;
    // All nine slots are passed, so Format fills every placeholder the translation uses, with
    // empty text for numbers the key lacked.
    return Format(shown, {translated[0], translated[1], translated[2], translated[3], translated[4], translated[5],
                          translated[6], translated[7], translated[8]});
}

std::string CatalogueJson(Language language)
{
    std::string out = "{";
    bool first = true;
    // Members come in key byte order, and an untranslated entry maps to its key.
    for (const Entry& entry : CatalogueOf(language).entries)
    {
        if (!first)
            out.push_back(',');
        first = false;
        AppendJsonString(out, entry.key);
        out.push_back(':');
        AppendJsonString(out, entry.text.empty() ? entry.key : entry.text);
    }
    out.push_back('}');
    return out;
}

std::vector<std::string_view> CatalogueKeys(Language language)
{
    std::vector<std::string_view> keys;
    for (const Entry& entry : CatalogueOf(language).entries)
        keys.push_back(entry.key);
    return keys;
}

} // namespace common::i18n
