// The catalogues and the lookup: the language the locale variables choose, filling placeholders,
// translating the engine's texts, and a check over the whole tree that every text the code and the
// page look up is in both catalogues, that no catalogue entry is left unused, and that no Chinese
// text is written in the code outside a lookup.
#include "common/i18n.h"
#include "tests/support/sandbox.h"
#include "tests/test_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{

using common::i18n::Language;

TEST(I18nTest, TheLocaleVariablesChooseTheLanguage)
{
    const struct
    {
        const char* language;
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        Language expected;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, Language::kEnglish},
        {nullptr, nullptr, nullptr, "zh_CN.UTF-8", Language::kChinese},
        {nullptr, nullptr, nullptr, "zh_SG", Language::kChinese},
        {nullptr, nullptr, nullptr, "zh_TW.UTF-8@x", Language::kChinese},
        {nullptr, nullptr, nullptr, "zhx", Language::kEnglish},
        {nullptr, nullptr, nullptr, "en_US.UTF-8", Language::kEnglish},
        {nullptr, nullptr, nullptr, "C", Language::kEnglish},
        {nullptr, nullptr, nullptr, "POSIX", Language::kEnglish},
        {nullptr, nullptr, nullptr, "ja_JP.UTF-8", Language::kEnglish},
        {nullptr, nullptr, "zh_CN.UTF-8", "en_US.UTF-8", Language::kChinese},
        {nullptr, nullptr, "en_US.UTF-8", "zh_CN.UTF-8", Language::kEnglish},
        {nullptr, "zh_CN.UTF-8", "en_US.UTF-8", "en_US.UTF-8", Language::kChinese},
        {nullptr, "", "", "zh_CN.UTF-8", Language::kChinese}, // empty counts as unset
        {"zh_CN:en", nullptr, nullptr, "C.UTF-8", Language::kChinese},
        {"fr:de:en", nullptr, nullptr, "zh_CN.UTF-8", Language::kEnglish},
        {"fr", nullptr, nullptr, "zh_CN.UTF-8", Language::kChinese},
        {"", nullptr, nullptr, "zh_CN.UTF-8", Language::kChinese},
        {"zh_CN", nullptr, nullptr, "C", Language::kEnglish},
        {"zh_CN", nullptr, nullptr, nullptr, Language::kEnglish},
        {"zh", "POSIX", nullptr, "zh_CN.UTF-8", Language::kEnglish},
    };
    for (const auto& c : cases)
    {
        common::i18n::LocaleVariables variables;
        variables.language = c.language;
        variables.lc_all = c.lc_all;
        variables.lc_messages = c.lc_messages;
        variables.lang = c.lang;
        EXPECT_EQ(common::i18n::LanguageOf(variables), c.expected)
            << (c.language ? c.language : "-") << " " << (c.lc_all ? c.lc_all : "-") << " "
            << (c.lc_messages ? c.lc_messages : "-") << " " << (c.lang ? c.lang : "-");
    }
}

TEST(I18nTest, FormatFillsNumberedPlaceholdersInAnyOrder)
{
    using common::i18n::Format;
    EXPECT_EQ(Format("{1} of {2}", {"3", "7"}), "3 of 7");
    EXPECT_EQ(Format("{2} before {1}", {"a", "b"}), "b before a");
    EXPECT_EQ(Format("{1}{1}", {"x"}), "xx");
    EXPECT_EQ(Format("{3} stays", {"a"}), "{3} stays");
    EXPECT_EQ(Format("{0} {x} {", {"a"}), "{0} {x} {");
    EXPECT_EQ(Format("{1}", {"{2}", "no"}), "{2}"); // a value is never read again
}

TEST(I18nTest, TranslateFallsBackToTheKey)
{
    using common::i18n::Translate;
    EXPECT_EQ(Translate("下载", Language::kEnglish), "Download");
    EXPECT_EQ(Translate("下载", Language::kChinese), "下载");
    EXPECT_EQ(Translate("not a key", Language::kEnglish), "not a key");
    EXPECT_EQ(Translate("", Language::kEnglish), "");
}

// The engine's texts (Chinese in the API) as front ends show them.
TEST(I18nTest, ApiTextsAreTranslatedWithTheirValues)
{
    const struct
    {
        std::string api;
        std::string english;
    } cases[] = {
        {"校验失败", "Checksum mismatch"},
        {"服务器返回 HTTP 404", "The server answered HTTP 404"},
        {"需要身份验证（HTTP 401）", "Authentication required (HTTP 401)"},
        {"磁盘空间不足：还需要 1.5 KB，可用 512 B", "Not enough disk space: 1.5 KB needed, 512 B free"},
        {"服务器繁忙，12 秒后重试", "Server busy, retrying in 12 s"},
        // A cause with libcurl's words after it: the cause is translated, the words stay.
        {"连接中断：Recv failure: Connection reset by peer", "Connection lost: Recv failure: Connection reset by peer"},
        {"连接超时：a：b", "Connection timed out: a：b"},
        {"文件大小 100 → 200", "file size 100 → 200"},
        {"something else", "something else"},
        {"", ""},
        {"服务器返回 HTTP ", "服务器返回 HTTP "}, // a placeholder holds at least one character
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(common::i18n::LocalizeApiText(c.api, Language::kEnglish), c.english) << c.api;
        EXPECT_EQ(common::i18n::LocalizeApiText(c.api, Language::kChinese), c.api) << c.api;
    }
}

TEST(I18nTest, ThePageCatalogueIsOneJsonObjectOfEveryEntry)
{
    const std::string json = common::i18n::CatalogueJson(Language::kEnglish);
    ASSERT_GE(json.size(), 2U);
    EXPECT_EQ(json.front(), '{');
    EXPECT_EQ(json.back(), '}');
    EXPECT_NE(json.find(R"("下载":"Download")"), std::string::npos);
    // Line feeds and quotes are escaped.
    EXPECT_NE(json.find(R"(\"brennoway --api quit\")"), std::string::npos);
    EXPECT_EQ(json.find('\n'), std::string::npos);
    EXPECT_EQ(common::i18n::CatalogueKeys(Language::kEnglish), common::i18n::CatalogueKeys(Language::kChinese));
}

// ---- the whole tree -------------------------------------------------------------------------------

const std::filesystem::path kRoot = std::filesystem::path(BRENNOWAY_TEST_DATA).parent_path().parent_path();

// Reads a C or JavaScript string literal's body.
std::string Unescape(const std::string& body)
{
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i)
    {
        if (body[i] != '\\' || i + 1 >= body.size())
        {
            out.push_back(body[i]);
            continue;
        }
        const char next = body[++i];
        out.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : next);
    }
    return out;
}

// Comments blanked (their line feeds kept), string literals kept as they are.
std::string WithoutComments(const std::string& text)
{
    std::string out = text;
    for (std::size_t i = 0; i < out.size(); ++i)
    {
        if (out[i] == '"' || out[i] == '\'')
        {
            const char quote = out[i];
            for (++i; i < out.size() && out[i] != quote && out[i] != '\n'; ++i)
            {
                if (out[i] == '\\')
                    ++i;
            }
        }
        else if (out.compare(i, 2, "//") == 0)
        {
            for (; i < out.size() && out[i] != '\n'; ++i)
                out[i] = ' ';
        }
        else if (out.compare(i, 2, "/*") == 0)
        {
            for (; i < out.size() && out.compare(i, 2, "*/") != 0; ++i)
            {
                if (out[i] != '\n')
                    out[i] = ' ';
            }
            if (i + 1 < out.size())
                out[i] = out[i + 1] = ' ';
            ++i;
        }
    }
    return out;
}

// Chinese characters (U+3400–U+9FFF) or the full-width and CJK punctuation (U+3000–U+303F,
// U+FF00–U+FFEF) that Chinese texts use.
bool HasChinese(std::string_view text)
{
    for (std::size_t i = 0; i + 2 < text.size(); ++i)
    {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if ((b0 & 0xF0) != 0xE0)
            continue;
        const unsigned code = ((b0 & 0x0FU) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3FU) << 6) |
                              (static_cast<unsigned char>(text[i + 2]) & 0x3FU);
        if ((code >= 0x3400 && code <= 0x9FFF) || (code >= 0x3000 && code <= 0x303F) ||
            (code >= 0xFF00 && code <= 0xFFEF))
            return true;
    }
    return false;
}

struct Found
{
    std::map<std::string, std::set<std::string>> keys; // key -> where
    std::vector<std::string> loose;                    // Chinese literals outside a lookup
    std::vector<std::string> markup;                   // texts of the page's markup
};

// The string literal starting at text[at] (a '"'), or npos when it does not close on its line.
std::size_t LiteralEnd(const std::string& text, std::size_t at)
{
    for (std::size_t i = at + 1; i < text.size() && text[i] != '\n'; ++i)
    {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return std::string::npos;
}

bool IsWordCharacter(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '$';
}

// The lookups `names` make with literal keys (adjacent literals joined), and every Chinese literal
// that is not such a key. `text` has its comments blanked.
void ScanCode(const std::string& text, const std::string& where, std::initializer_list<std::string_view> names,
              Found& found)
{
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const std::string_view name : names)
    {
        const std::string call = std::string(name) + "(";
        for (std::size_t at = text.find(call); at != std::string::npos; at = text.find(call, at + 1))
        {
            // window.t( counts, but not format( or a Tr( inside another word.
            if (at > 0 && IsWordCharacter(text[at - 1]) &&
                !(name == "t" && at >= 7 && text.compare(at - 7, 7, "window.") == 0))
                continue;
            std::size_t i = at + call.size();
            std::string key;
            const std::size_t begin = i;
            std::size_t end = begin;
            bool any = false;
            while (true)
            {
                while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0)
                    ++i;
                if (i >= text.size() || text[i] != '"')
                    break;
                const std::size_t close = LiteralEnd(text, i);
                if (close == std::string::npos)
                    break;
                key += Unescape(text.substr(i + 1, close - i - 2));
                any = true;
                i = close;
                end = close;
            }
            if (!any || i >= text.size() || (text[i] != ',' && text[i] != ')'))
                continue;
            found.keys[key].insert(where);
            spans.emplace_back(begin, end);
        }
    }
    for (std::size_t at = text.find('"'); at != std::string::npos;)
    {
        const std::size_t close = LiteralEnd(text, at);
        if (close == std::string::npos)
        {
            at = text.find('"', at + 1);
            continue;
        }
        if (HasChinese(std::string_view(text).substr(at, close - at)) &&
            std::none_of(spans.begin(), spans.end(),
                         [&](const auto& span) { return at >= span.first && at < span.second; }))
            found.loose.push_back(where + ": " + text.substr(at, close - at));
        at = text.find('"', close);
    }
}

// Everything outside the <script> elements blanked, line feeds kept.
std::string ScriptsOnly(const std::string& page)
{
    std::string out(page.size(), ' ');
    std::size_t at = 0;
    while ((at = page.find("<script", at)) != std::string::npos)
    {
        const std::size_t open_end = page.find('>', at);
        const std::size_t close = page.find("</script>", at);
        if (open_end == std::string::npos || close == std::string::npos)
            break;
        std::copy(page.begin() + static_cast<std::ptrdiff_t>(open_end + 1),
                  page.begin() + static_cast<std::ptrdiff_t>(close),
                  out.begin() + static_cast<std::ptrdiff_t>(open_end + 1));
        at = close + 9;
    }
    for (std::size_t i = 0; i < page.size(); ++i)
    {
        if (page[i] == '\n')
            out[i] = '\n';
    }
    return out;
}

// Removes every element `tag` (<tag …>…</tag>) from the page.
std::string Without(std::string page, const std::string& open, const std::string& close)
{
    std::size_t at = 0;
    while ((at = page.find(open, at)) != std::string::npos)
    {
        const std::size_t end = page.find(close, at);
        if (end == std::string::npos)
            break;
        page.erase(at, end + close.size() - at);
    }
    return page;
}

std::string Trimmed(std::string text)
{
    text.erase(0, text.find_first_not_of(" \t\r\n"));
    text.erase(text.find_last_not_of(" \t\r\n") + 1);
    return text;
}

// The page's static texts, which app.js translates in place: text between tags and the title,
// placeholder, aria-label, alt and (of a meta element) content attributes, outside scripts and styles.
void ScanMarkup(const std::string& page, Found& found)
{
    const std::string text =
        Without(Without(Without(page, "<script", "</script>"), "<style", "</style>"), "<!--", "-->");
    for (std::size_t at = text.find('>'); at != std::string::npos; at = text.find('>', at + 1))
    {
        const std::size_t next = text.find('<', at);
        if (next == std::string::npos)
            break;
        const std::string piece = Trimmed(text.substr(at + 1, next - at - 1));
        if (HasChinese(piece))
            found.markup.push_back(piece);
    }
    for (const std::string attribute : {" title=\"", " placeholder=\"", " aria-label=\"", " alt=\"", " content=\""})
    {
        for (std::size_t at = text.find(attribute); at != std::string::npos; at = text.find(attribute, at + 1))
        {
            const std::size_t begin = at + attribute.size();
            const std::size_t end = text.find('"', begin);
            if (end == std::string::npos)
                break;
            const std::string value = text.substr(begin, end - begin);
            if (HasChinese(value))
                found.markup.push_back(value);
        }
    }
}

std::string Read(const std::filesystem::path& file)
{
    return test_support::Sandbox::ReadFile(file.string());
}

Found ScanTree()
{
    Found found;
    for (const char* folder :
         {"common", "platform", "engine", "engine_module", "ui_bridge", "api", "host", "entry", "native_host"})
    {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(kRoot / folder))
        {
            const std::string ext = entry.path().extension().string();
            if (entry.is_regular_file() && (ext == ".cc" || ext == ".h"))
                ScanCode(WithoutComments(Read(entry.path())), std::filesystem::relative(entry.path(), kRoot).string(),
                         {"Tr", "ApiText", "Translate"}, found);
        }
    }
    ScanCode(WithoutComments(Read(kRoot / "web/app.js")), "web/app.js", {"t"}, found);
    const std::string page = Read(kRoot / "web/index.html");
    ScanCode(WithoutComments(ScriptsOnly(page)), "web/index.html", {"t"}, found);
    ScanMarkup(page, found);
    // A markup text that is a key uses it; one that only fills a key's placeholders needs none.
    const std::vector<std::string_view> keys = common::i18n::CatalogueKeys(Language::kChinese);
    for (const std::string& text : found.markup)
    {
        if (std::find(keys.begin(), keys.end(), text) != keys.end())
            found.keys[text].insert("web/index.html");
    }
    return found;
}

// A text as a .po file writes it: escaped, one line per line of the text.
std::string PoString(const std::string& text)
{
    std::string escaped;
    for (const char c : text)
    {
        if (c == '"' || c == '\\')
            escaped.push_back('\\');
        if (c == '\n')
            escaped += "\\n\"\n\"";
        else
            escaped.push_back(c);
    }
    const bool lines = text.find('\n') != std::string::npos && text.find('\n') + 1 < text.size();
    std::string out = (lines ? "\"\"\n\"" : "\"") + escaped + "\"";
    const std::string dangling = "\n\"\"";
    if (out.size() >= dangling.size() && out.compare(out.size() - dangling.size(), dangling.size(), dangling) == 0)
        out.erase(out.size() - dangling.size());
    return out;
}

std::string PoEntry(const std::string& key, const std::set<std::string>& where, const std::string& text)
{
    std::string refs;
    for (const std::string& place : where)
        refs += " " + place;
    return "#:" + refs + "\nmsgid " + PoString(key) + "\nmsgstr " + PoString(text) + "\n";
}

TEST(CatalogueTest, EveryTextInTheCodeAndPageIsInBothCataloguesAndEveryEntryIsUsed)
{
    const Found found = ScanTree();
    ASSERT_GT(found.keys.size(), 100U) << "the scan found too little: is " << kRoot << " the source tree?";
    for (const Language language : {Language::kChinese, Language::kEnglish})
    {
        const std::vector<std::string_view> keys = common::i18n::CatalogueKeys(language);
        const std::set<std::string, std::less<>> catalogue(keys.begin(), keys.end());
        const char* name = language == Language::kChinese ? "po/zh_CN.po" : "po/en.po";
        for (const auto& [key, where] : found.keys)
            EXPECT_TRUE(catalogue.contains(key))
                << name << " lacks the text of " << *where.begin() << "; its entry, to fill in:\n"
                << PoEntry(key, where, language == Language::kChinese ? key : "");
        for (const std::string_view key : keys)
            EXPECT_TRUE(found.keys.contains(std::string(key))) << name << " holds a text nothing uses:\n" << key;
    }
    // A static text of the markup is a key, or a key's placeholders filled (the figures shown before
    // the first reply).
    ASSERT_FALSE(found.markup.empty());
    for (const std::string& text : found.markup)
    {
        EXPECT_TRUE(found.keys.contains(text) || common::i18n::LocalizeApiText(text, Language::kEnglish) != text)
            << "web/index.html shows a text no catalogue entry matches: " << text;
    }
}

TEST(CatalogueTest, NoChineseTextIsWrittenOutsideALookup)
{
    const Found found = ScanTree();
    for (const std::string& loose : found.loose)
        ADD_FAILURE() << "a Chinese text outside Tr/ApiText/Translate (C++) or t() (page): " << loose;
}

// Every English entry says something: an empty msgstr would show the Chinese key.
TEST(CatalogueTest, EveryEnglishTextIsTranslated)
{
    for (const std::string_view key : common::i18n::CatalogueKeys(Language::kEnglish))
    {
        const std::string_view text = common::i18n::Translate(key, Language::kEnglish);
        const bool brand = key.starts_with("Brennoway · 汲川");
        EXPECT_TRUE(brand || !HasChinese(text)) << key << " -> " << text;
    }
}

} // namespace
