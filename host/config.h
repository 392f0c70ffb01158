// The host's view of its configuration: every BrennowayHostConfig field with its default applied,
// and the names the host derives from the executable's file name.
#pragma once

#include "host/host_config.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace host
{

inline constexpr const char* kDefaultWindowClass = "brennoway";
inline constexpr const char* kDefaultTitle = "Brennoway";
inline constexpr const char* kDefaultAppHost = "app.local";
inline constexpr const char* kFallbackBaseName = "brennoway";

// Colours are 0xRRGGBB.
inline constexpr std::uint32_t kLightBackground = 0xF3F5F9;
inline constexpr std::uint32_t kDarkBackground = 0x141518;

struct HostConfig
{
    std::string window_class;
    std::string default_title;
    std::string data_dir_name; // relative to the XDG data and cache folders
    std::string app_host;
    std::string media_host;
    bool tool_cli_set = false; // a toolCli was given (even an empty one)
    std::string tool_cli;
    std::string launch_args;
    std::string page_html; // empty: the module's page
    std::string bridge_script;
    std::string style_sheet;
    std::string page_icon; // the .ico bytes
    int default_width = 880;
    int default_height = 660;
    int min_width = 720;
    int min_height = 520;
    std::uint32_t background_color = kDarkBackground;
    int reveal_timeout_ms = 5000;
    int reveal_after_load_ms = 1500;
    int close_grace_ms = 2500;     // waiting for a running command before the shutdown hook
    int close_handshake_ms = 1500; // waiting for the page's close answer
    int (*native_command)(const char*, std::size_t, char**) = nullptr;
    void (*native_free)(char*) = nullptr;
    void (*shutdown_hook)() = nullptr;
    void (*message_hook)(void*, const char*) = nullptr;
    void* message_hook_context = nullptr;
    bool page_close_handshake = false;
    bool serve_from_web_folder = true;
    bool single_instance = true;
    std::string base_name; // ExeBaseName at the time the configuration was read
};

// The file name of the running executable without folder and extension: the text from the last "."
// on is cut unless that "." is the first character. "brennoway" when the name cannot be read.
[[nodiscard]] std::string ExeBaseName();
// The same rule for a given path (empty path → "brennoway").
[[nodiscard]] std::string BaseNameOfPath(std::string_view path);

// Defaults applied; missing page parts are taken from the module's built-in web files.
[[nodiscard]] HostConfig ResolveHostConfig(const BrennowayHostConfig& config, const std::string& base_name);

// windowClass (or its default), followed with singleInstance by "." and the base name unless that
// is the class itself.
[[nodiscard]] std::string ResolveWindowClass(const HostConfig& config);

} // namespace host
