#include "host/settings_store.h"

#include "common/text.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <memory>

#include <glib.h>

namespace host
{
namespace
{

constexpr const char* kGroup = "Settings";
constexpr std::string_view kDwordPrefix = "dword:";

struct KeyFileUnref
{
    void operator()(GKeyFile* file) const { g_key_file_unref(file); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileUnref>;

// The parsed file, or null when it is missing or unparsable (every value then reads as absent).
KeyFilePtr LoadForReading(const std::string& path)
{
    KeyFilePtr file(g_key_file_new());
    if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, nullptr))
        return nullptr;
    return file;
}

std::optional<std::uint32_t> ReadDword(GKeyFile* file, const char* key)
{
    if (file == nullptr)
        return std::nullopt;
    gchar* raw = g_key_file_get_value(file, kGroup, key, nullptr);
    if (raw == nullptr)
        return std::nullopt;
    auto value = ParseDword(raw);
    g_free(raw);
    return value;
}

struct Entry
{
    const char* key;
    std::uint32_t value;
};

// Loads what is there (keeping keys and comments we do not know), sets the entries and replaces the
// file in one rename. A file that cannot be parsed is replaced by one holding only our entries.
void WriteEntries(const std::string& path, std::initializer_list<Entry> entries)
{
    KeyFilePtr file(g_key_file_new());
    g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    for (const Entry& entry : entries)
        g_key_file_set_value(file.get(), kGroup, entry.key, FormatDword(entry.value).c_str());
    gchar* folder = g_path_get_dirname(path.c_str());
    const bool folder_ok = g_mkdir_with_parents(folder, 0700) == 0;
    g_free(folder);
    if (folder_ok)
        g_key_file_save_to_file(file.get(), path.c_str(), nullptr);
}

std::uint32_t AsDword(int value)
{
    return static_cast<std::uint32_t>(value);
}

} // namespace

SettingsStore::SettingsStore(std::string path) : path_(std::move(path)) {}

std::string SettingsStore::PathFor(std::string_view base_name)
{
    gchar* path =
        g_build_filename(g_get_user_config_dir(), "Varn", std::string(base_name).c_str(), "settings.ini", nullptr);
    std::string result(path);
    g_free(path);
    return result;
}

SaveFlags SettingsStore::LoadSaveFlags() const
{
    const KeyFilePtr file = LoadForReading(path_);
    SaveFlags flags;
    flags.save_size = ReadDword(file.get(), "SaveWinSize").value_or(1) != 0;
    flags.save_pos = ReadDword(file.get(), "SaveWinPos").value_or(1) != 0;
    return flags;
}

std::optional<StoredPlacement> SettingsStore::LoadPlacement() const
{
    const KeyFilePtr file = LoadForReading(path_);
    if (!file)
        return std::nullopt;
    const auto x = ReadDword(file.get(), "WinX");
    const auto y = ReadDword(file.get(), "WinY");
    const auto w = ReadDword(file.get(), "WinW");
    const auto h = ReadDword(file.get(), "WinH");
    StoredPlacement placement;
    placement.pos_valid = x && y;
    placement.size_valid = w && h && *w != 0 && *h != 0;
    if (!placement.pos_valid && !placement.size_valid)
        return std::nullopt;
    placement.x = static_cast<std::int32_t>(x.value_or(0));
    placement.y = static_cast<std::int32_t>(y.value_or(0));
    placement.width = static_cast<std::int32_t>(w.value_or(0));
    placement.height = static_cast<std::int32_t>(h.value_or(0));
    placement.maximized = ReadDword(file.get(), "WinMax").value_or(0) != 0;
    return placement;
}

std::optional<std::uint32_t> SettingsStore::LoadZoom() const
{
    const KeyFilePtr file = LoadForReading(path_);
    return ReadDword(file.get(), "ZoomPermille");
}

void SettingsStore::SavePlacement(const WindowPlacement& p, SaveFlags flags) const
{
    if (!flags.save_pos && !flags.save_size)
        return;
    if (p.width <= 0 || p.height <= 0)
        return;
    if (flags.save_pos && flags.save_size)
        WriteEntries(path_, {{"WinX", AsDword(p.x)},
                             {"WinY", AsDword(p.y)},
                             {"WinW", AsDword(p.width)},
                             {"WinH", AsDword(p.height)},
                             {"WinMax", p.maximized ? 1u : 0u}});
    else if (flags.save_pos)
        WriteEntries(path_, {{"WinX", AsDword(p.x)}, {"WinY", AsDword(p.y)}});
    else
        WriteEntries(path_,
                     {{"WinW", AsDword(p.width)}, {"WinH", AsDword(p.height)}, {"WinMax", p.maximized ? 1u : 0u}});
}

void SettingsStore::SaveZoom(double factor) const
{
    WriteEntries(path_, {{"ZoomPermille", ZoomPermille(factor)}});
}

void SettingsStore::WriteSaveFlags(SaveFlags flags) const
{
    WriteEntries(path_, {{"SaveWinSize", flags.save_size ? 1u : 0u}, {"SaveWinPos", flags.save_pos ? 1u : 0u}});
}

std::uint32_t ZoomPermille(double factor)
{
    const double value = std::floor(factor * 1000.0 + 0.5);
    // Compared as doubles first: a NaN or a huge factor must not reach the integer conversion.
    if (!(value >= 250.0))
        return 250;
    if (value > 5000.0)
        return 5000;
    return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> ParseDword(std::string_view text)
{
    if (text.size() != kDwordPrefix.size() + 8 || text.substr(0, kDwordPrefix.size()) != kDwordPrefix)
        return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text.substr(kDwordPrefix.size()))
    {
        const int digit = common::HexDigitValue(c);
        if (digit < 0)
            return std::nullopt;
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return value;
}

std::string FormatDword(std::uint32_t value)
{
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "dword:%08x", value);
    return text.data();
}

} // namespace host
