/*
 * Turns the BrennowayHostConfig handed in by the embedding program into a HostConfig with every
 * default filled in, and derives names from the executable's file name. ExeBaseName passes the
 * platform's executable path through BaseNameOfPath. That result reaches ResolveHostConfig as
 * base_name, where it also serves as the default data folder name. ResolveWindowClass later
 * appends it to the window class when single_instance is set.
 */
#include "host/config.h"

#include "host/web_files.h"
#include "platform/paths.h"

namespace host
{
namespace
{

// Null and empty text both fall back, so a caller cannot blank a field through this helper.
std::string TextOr(const char* text, const char* fallback)
{
    return text != nullptr && text[0] != '\0' ? std::string(text) : std::string(fallback);
}

// Zero and negative values count as unset: defaultWidth 0 or -5 both give 880.
int PositiveOr(std::int32_t value, int fallback)
{
    return value > 0 ? value : fallback;
}

} // namespace

std::string BaseNameOfPath(std::string_view path)
{
    // rfind gives npos without a slash, and npos + 1 wraps to 0, so the whole path is kept;
    // "/opt/app/tool.bin" leaves "tool.bin".
    std::string_view name = path.substr(path.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    // dot > 0 keeps a leading dot, so ".hidden" stays whole while "tool.bin" becomes "tool". A
    // path ending in '/' leaves name empty and yields the fallback.
    if (dot != std::string_view::npos && dot > 0)
        name = name.substr(0, dot);
    return name.empty() ? std::string(kFallbackBaseName) : std::string(name);
}

std::string ExeBaseName()
{
    const std::string path = platform::ExecutablePath();
    return path.empty() ? std::string(kFallbackBaseName) : BaseNameOfPath(path);
}

HostConfig ResolveHostConfig(const BrennowayHostConfig& in, const std::string& base_name)
{
    HostConfig c;
    c.base_name = base_name;
    c.window_class = TextOr(in.windowClass, kDefaultWindowClass);
    c.default_title = TextOr(in.title, kDefaultTitle);
    c.data_dir_name = TextOr(in.userDataDir, base_name.c_str());
    c.app_host = TextOr(in.appHost, kDefaultAppHost);
    c.media_host = TextOr(in.mediaHost, "");
    c.tool_cli_set = in.toolCli != nullptr;
    c.tool_cli = TextOr(in.toolCli, "");
    c.launch_args = TextOr(in.launchArgs, "");
    // These parts test for null rather than emptiness, so an empty string given by the caller
    // replaces the built-in file with nothing.
    c.page_html = in.pageHtml != nullptr ? std::string(in.pageHtml) : std::string(BuiltInPage());
    c.bridge_script = in.bridgeScript != nullptr ? std::string(in.bridgeScript) : std::string(BuiltInBridgeScript());
    c.style_sheet = in.styleSheet != nullptr ? std::string(in.styleSheet) : std::string(BuiltInStyleSheet());
    // The icon is binary, so its length comes from pageIconSize rather than a terminating NUL.
    c.page_icon = in.pageIcon != nullptr ? std::string(reinterpret_cast<const char*>(in.pageIcon), in.pageIconSize)
                                         : std::string(BuiltInIcon());
    c.default_width = PositiveOr(in.defaultWidth, 880);
    c.default_height = PositiveOr(in.defaultHeight, 660);
    c.min_width = PositiveOr(in.minWidth, 720);
    c.min_height = PositiveOr(in.minHeight, 520);
    // Only the low 24 bits are kept: 0xFF141518 becomes 0x141518.
    c.background_color = in.backgroundColor & 0xFFFFFF;
    c.reveal_timeout_ms = PositiveOr(in.revealTimeoutMs, 5000);
    c.reveal_after_load_ms = PositiveOr(in.revealAfterLoadMs, 1500);
    c.close_grace_ms = PositiveOr(in.closeGraceMs, 2500);
    c.close_handshake_ms = PositiveOr(in.closeGraceMs, 1500);
    c.native_command = in.nativeCommand;
    c.native_free = in.nativeFree;
    c.shutdown_hook = in.shutdownHook;
    c.message_hook = in.messageHook;
    c.message_hook_context = in.messageHookContext;
    c.page_close_handshake = in.pageCloseHandshake != 0;
    c.serve_from_web_folder = in.serveFromWebFolder != 0;
    c.single_instance = in.singleInstance != 0;
    return c;
}

std::string ResolveWindowClass(const HostConfig& config)
{
    // Without single instance, or when the base name equals the class, the class is used as is.
    // Otherwise class "brennoway" with base name "tool" gives "brennoway.tool".
    if (!config.single_instance || config.base_name == config.window_class)
        return config.window_class;
    return config.window_class + "." + config.base_name;
}

} // namespace host
