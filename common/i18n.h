// The user's language and the texts in it. Every user text is written in the code in Chinese and is
// its own key (msgid); po/zh_CN.po and po/en.po hold the text each language shows, and the build
// compiles them (msgfmt) into tables inside the program. Tr() marks a text shown in this process's
// language; ApiText() marks one the engine puts into the API, which speaks Chinese whatever the
// locale (scripts read it) and which front ends put into their own language with LocalizeApiText.
// Placeholders are {1} to {9}, so that a translation may order them as its language needs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace common::i18n
{

enum class Language : std::uint8_t
{
    kChinese,
    kEnglish,
};

// The locale variables as the environment holds them; null for an unset one.
struct LocaleVariables
{
    const char* language = nullptr; // LANGUAGE, a colon-separated list of preferences
    const char* lc_all = nullptr;
    const char* lc_messages = nullptr;
    const char* lang = nullptr;
};

// Gettext's precedence: the first set of LC_ALL, LC_MESSAGES and LANG names the locale; unless that
// is C or POSIX, LANGUAGE's first entry for a language we have (zh…, en…) wins over it. A Chinese
// locale (zh…) gives Chinese, every other one (C, POSIX and unset included) English. Only the names
// are read, so a locale that was never generated works alike.
[[nodiscard]] Language LanguageOf(const LocaleVariables& variables);
// This process's language, read from its environment at each call (no cache: cheap, and tests may
// change the environment between calls).
[[nodiscard]] Language ProcessLanguage();
// "zh_CN" or "en": the catalogue's name, and what the page is told.
[[nodiscard]] std::string_view LanguageTag(Language language);

// The catalogue's text for `msgid` in `language`, or `msgid` itself when it has none. The view
// stays valid for the life of the process.
[[nodiscard]] std::string_view Translate(std::string_view msgid, Language language);
// Translate into this process's language.
[[nodiscard]] std::string_view Tr(std::string_view msgid);
// A text the engine writes into the API: Chinese as written, a catalogue key for front ends.
[[nodiscard]] constexpr std::string_view ApiText(std::string_view msgid)
{
    return msgid;
}

// `pattern` with {1}…{9} replaced by the arguments (a placeholder with no argument stays as it is).
[[nodiscard]] std::string Format(std::string_view pattern, std::initializer_list<std::string_view> args);

// An API text (made from ApiText keys, with its placeholders filled) in `language`: the catalogue's
// text when it is a key; else the most specific key with placeholders that it matches, refilled
// with the values it held (each value itself translated when it is a key); else the text unchanged.
[[nodiscard]] std::string LocalizeApiText(std::string_view text, Language language);

// The whole catalogue of `language` as one JSON object, key to text: what the page looks texts up in.
[[nodiscard]] std::string CatalogueJson(Language language);
// Every key of `language`'s catalogue, in the catalogue's order (for tests).
[[nodiscard]] std::vector<std::string_view> CatalogueKeys(Language language);

} // namespace common::i18n
