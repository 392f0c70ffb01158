// Turning the built-in web files into the running document: the page text with its icon, title and
// tool name, the per-user web folder the page is served from, the scripts injected into every
// document, the inline and error documents used when the folder cannot be served, and the file
// lookup of the "app" scheme.
#pragma once

#include "common/i18n.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host
{

inline constexpr std::string_view kIconPlaceholder = "{{APP_ICON}}";
inline constexpr std::string_view kIconUrlPrefix = "data:image/x-icon;base64,";

// A JavaScript string literal of pure ASCII: `"` and `\` escaped, every UTF-16 unit outside
// 0x20..0x7E written as \uXXXX (lower-case hex; characters beyond the BMP as two surrogate escapes).
[[nodiscard]] std::string ScriptString(std::string_view utf8);

// Every occurrence of {{APP_ICON}} replaced by the icon's data URL (or removed without an icon).
[[nodiscard]] std::string SubstituteIcon(std::string_view page, std::string_view icon_bytes);
// The text between the first "<title>" and the first "</title>" after it, unchanged; empty when
// either is missing.
[[nodiscard]] std::string PageTitle(std::string_view page);
// The content="…" value after name="<name>" in the page; empty when either is missing.
[[nodiscard]] std::string MetaValue(std::string_view page, std::string_view name);

struct PreparedContent
{
    std::string page_html; // icon substituted
    std::string window_title;
    std::string tool_cli;
};
[[nodiscard]] PreparedContent PrepareContent(std::string_view page, std::string_view icon_bytes,
                                             std::string_view default_title, bool tool_cli_set,
                                             std::string_view tool_cli);

// The page with the style sheet inlined before its first "</head>" (in front of it all without one).
[[nodiscard]] std::string InlineDocument(std::string_view page, std::string_view style_sheet);
// Shown when there is no page at all.
[[nodiscard]] std::string ErrorPage(std::uint32_t background_rgb);

enum class WriteOutcome
{
    kUnchanged,
    kWritten,
    kFailed,
};
// Rewrites `path` only when its bytes differ from `bytes` (replaced whole, never half-written).
WriteOutcome WriteIfChanged(const std::string& path, std::string_view bytes);

// Creates `folder` and writes index.html, app.js and app.css into it (each only when changed). True
// when all three are in place, so that the page can be served from the folder.
[[nodiscard]] bool PrepareWebFolder(const std::string& folder, std::string_view page, std::string_view script,
                                    std::string_view style);

// Injected first into every document: window.brennoway over the WebKit message handler "host".
[[nodiscard]] std::string_view WebViewShimScript();
// Injected before the bridge script: the catalogue of the user's language (window.__texts, key to
// text) and its tag (window.__lang), which the page's t() and tApi() look texts up in.
[[nodiscard]] std::string TextsScript(common::i18n::Language language);
// The page globals followed by the bridge script, as one script.
[[nodiscard]] std::string StartupScript(std::string_view tool_cli, std::string_view launch_args,
                                        std::string_view bridge_script);
// Posts "__firstFrame" two animation frames after the load, unless the page said it posts it.
[[nodiscard]] std::string_view FirstFrameScript();
// Delivers a JSON text to the page's message listeners; the JSON travels as a string literal and is
// parsed in the page, so a badly escaped reply cannot run as code.
[[nodiscard]] std::string DeliverScript(std::string_view json_text);

// The file an app:// request names inside `web_folder`: nothing for paths that climb out (".."),
// hold a NUL or are empty; "/" alone names index.html. The query and fragment are ignored.
[[nodiscard]] std::optional<std::string> AppFilePath(std::string_view web_folder, std::string_view uri_path);
[[nodiscard]] const char* ContentTypeFor(std::string_view file_name);

} // namespace host
