// The window's remembered settings: its normal rectangle, maximised state, the two "remember" flags
// and the page zoom, kept in a small key file under the user's config folder.
//
// Every value is stored as "dword:" followed by exactly eight hexadecimal digits (a 32-bit value;
// signed coordinates in two's complement). Anything else under a key (a bare number, fewer digits,
// text) reads as absent, and so does every key of a file that cannot be read or parsed: each read
// falls back to its default silently. Writes load the existing file first, so keys this program
// does not know survive, and replace the file atomically (temporary file + rename).
//
// The file is opened without blocking and used only when it is a regular file: a FIFO or a device
// put there must not hang the window before it appears. Anything else leaves the defaults in force
// and is never replaced; one line on standard error says so. A symbolic link (a dotfiles
// repository) is written through: the file it leads to is replaced, in its own folder, and the
// link stays.
//
// Window thread only; nothing is cached here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host
{

struct SaveFlags
{
    bool save_size = true;
    bool save_pos = true;
};

struct StoredPlacement
{
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool pos_valid = false;
    bool size_valid = false;
    bool maximized = false;
};

// The window's normal (restored) rectangle and whether it is, or would be restored to, maximised.
struct WindowPlacement
{
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool maximized = false;
};

class SettingsStore
{
public:
    // The store of `path`; the file and its folder are created by the first write.
    explicit SettingsStore(std::string path);

    // <user config folder>/<base_name>/settings.ini. A file left at the place older versions used
    // (<user config folder>/Varn/<base_name>/settings.ini) is moved there first, once, silently.
    [[nodiscard]] static std::string PathFor(std::string_view base_name);
    // The same under `config_folder`.
    [[nodiscard]] static std::string PathIn(std::string_view config_folder, std::string_view base_name);

    [[nodiscard]] const std::string& Path() const { return path_; }

    // A flag is false only when it is stored as the value 0.
    [[nodiscard]] SaveFlags LoadSaveFlags() const;
    [[nodiscard]] std::optional<StoredPlacement> LoadPlacement() const;
    [[nodiscard]] std::optional<std::uint32_t> LoadZoom() const;

    // Writes the position when flags.save_pos, the size and maximised state when flags.save_size;
    // nothing when both are off or the rectangle is empty.
    void SavePlacement(const WindowPlacement& placement, SaveFlags flags) const;
    void SaveZoom(double factor) const;
    void WriteSaveFlags(SaveFlags flags) const;

private:
    std::string path_;
    mutable bool refusal_said_ = false;
};

// factor × 1000 rounded half up, held to 250 … 5000.
[[nodiscard]] std::uint32_t ZoomPermille(double factor);

// "dword:" + eight hexadecimal digits, or nothing.
[[nodiscard]] std::optional<std::uint32_t> ParseDword(std::string_view text);
[[nodiscard]] std::string FormatDword(std::uint32_t value);

} // namespace host
