/*
 * Builds the text the web view loads and the scripts injected around it, and maps app-scheme
 * requests to files. PrepareContent substitutes the icon first, then reads the title and the
 * tool-cli meta from the substituted page. PrepareWebFolder writes page, bridge script and style
 * into a folder, skipping files whose bytes already match. InlineDocument and ErrorPage produce
 * the documents used without that folder. Every value handed to page script goes through
 * ScriptString, so injected text is always a pure-ASCII string literal.
 */
#include "host/content.h"

#include "common/base64.h"
#include "common/i18n.h"
#include "common/text.h"
#include "platform/file.h"

#include <cstdio>

namespace host
{
namespace
{

void ReplaceAll(std::string& text, std::string_view from, std::string_view to)
{
    // Searching resumes after the inserted text, so a replacement that itself contains `from` is
    // not expanded again and the loop ends.
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos)
    {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

std::string HexColor(std::uint32_t rgb)
{
    char buffer[8];
    // The mask limits the value to six hex digits, so the text plus its NUL fits the 8-byte
    // buffer; 0x141518 prints "141518".
    std::snprintf(buffer, sizeof(buffer), "%06X", static_cast<unsigned>(rgb & 0xFFFFFF));
    return buffer;
}

// Percent-decodes a URI path; nothing when an escape is malformed.
std::optional<std::string> DecodePath(std::string_view path)
{
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i)
    {
        if (path[i] != '%')
        {
            out.push_back(path[i]);
            continue;
        }
        // An escape needs two characters after '%'. A trailing "%" or "%4" fails the whole path
        // instead of passing through literally.
        if (i + 2 >= path.size())
            return std::nullopt;
        const int hi = common::HexDigitValue(path[i + 1]);
        const int lo = common::HexDigitValue(path[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // "%2F" gives hi 2 and lo 15, so byte 47 ('/'). That is why AppFilePath splits segments on
        // the decoded text.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

} // namespace

std::string ScriptString(std::string_view utf8)
{
    // Working on UTF-16 units makes a character beyond the BMP come out as two surrogates, each
    // escaped on its own, the way JavaScript stores it.
    const std::u16string units = common::Utf8ToUtf16(utf8);
    std::string out = "\"";
    for (const char16_t u : units)
    {
        if (u == u'"' || u == u'\\')
        {
            out.push_back('\\');
            out.push_back(static_cast<char>(u));
        }
        else if (u < 0x20 || u > 0x7E)
        {
            char buffer[8];
            std::snprintf(buffer, sizeof(buffer), "\\u%04x", static_cast<unsigned>(u));
            out += buffer;
        }
        else
        {
            out.push_back(static_cast<char>(u));
        }
    }
    out.push_back('"');
    return out;
}

std::string SubstituteIcon(std::string_view page, std::string_view icon_bytes)
{
    std::string text(page);
    // Without icon bytes the placeholder is replaced by an empty string, which removes it.
    const std::string url =
        icon_bytes.empty() ? std::string() : std::string(kIconUrlPrefix) + common::EncodeBase64(icon_bytes);
    ReplaceAll(text, kIconPlaceholder, url);
    return text;
}

std::string PageTitle(std::string_view page)
{
    const std::size_t open = page.find("<title>");
    if (open == std::string_view::npos)
        return {};
    // 7 is the length of "<title>". The close tag is searched only from there, so an earlier stray
    // "</title>" is ignored.
    const std::size_t begin = open + 7;
    const std::size_t close = page.find("</title>", begin);
    if (close == std::string_view::npos)
        return {};
    return std::string(page.substr(begin, close - begin));
}

std::string MetaValue(std::string_view page, std::string_view name)
{
    const std::string key = "name=\"" + std::string(name) + "\"";
    const std::size_t at = page.find(key);
    if (at == std::string_view::npos)
        return {};
    // The first content=" at or after the name match is taken; 9 skips the length of that key.
    const std::size_t content = page.find("content=\"", at);
    if (content == std::string_view::npos)
        return {};
    const std::size_t begin = content + 9;
    const std::size_t end = page.find('"', begin);
    if (end == std::string_view::npos)
        return {};
    return std::string(page.substr(begin, end - begin));
}

PreparedContent PrepareContent(std::string_view page, std::string_view icon_bytes, std::string_view default_title,
                               bool tool_cli_set, std::string_view tool_cli)
{
    PreparedContent c;
    c.page_html = SubstituteIcon(page, icon_bytes);
    c.window_title = PageTitle(c.page_html);
    if (c.window_title.empty())
        c.window_title = default_title;
    // A toolCli given by the caller, even an empty one, wins; the page's tool-cli meta is read
    // only when none was given.
    c.tool_cli = tool_cli_set ? std::string(tool_cli) : MetaValue(c.page_html, "tool-cli");
    return c;
}

std::string InlineDocument(std::string_view page, std::string_view style_sheet)
{
    const std::string style = "<style id=\"__inlineAppCss\">" + std::string(style_sheet) + "</style>";
    std::string text(page);
    const std::size_t head = text.find("</head>");
    // Without a "</head>" the style is inserted at position 0, ahead of all page text.
    text.insert(head == std::string::npos ? 0 : head, style);
    return text;
}

std::string ErrorPage(std::uint32_t background_rgb)
{
    return "<body style='background:#" + HexColor(background_rgb) +
           ";color:#eee;font:14px sans-serif;display:flex;align-items:center;justify-content:center'>" +
           std::string(common::i18n::Tr("页面资源缺失")) + "</body>";
}

WriteOutcome WriteIfChanged(const std::string& path, std::string_view bytes)
{
    // An existing file with identical bytes is left untouched. A missing file or different bytes
    // is rewritten through the atomic writer.
    if (platform::IsRegularFile(path) && platform::ReadSmallFile(path) == bytes)
        return WriteOutcome::kUnchanged;
    return platform::WriteFileAtomic(path, bytes) ? WriteOutcome::kWritten : WriteOutcome::kFailed;
}

bool PrepareWebFolder(const std::string& folder, std::string_view page, std::string_view script, std::string_view style)
{
    // An empty page counts as failure, so no folder is prepared for a page without text.
    if (folder.empty() || page.empty() || !platform::CreateDirectories(folder))
        return false;
    const std::string index = common::JoinPath(folder, "index.html");
    const std::string js = common::JoinPath(folder, "app.js");
    const std::string css = common::JoinPath(folder, "app.css");
    // The && chain stops at the first failed write, leaving later files unwritten; both kUnchanged
    // and kWritten count as in place.
    return WriteIfChanged(index, page) != WriteOutcome::kFailed &&
           WriteIfChanged(js, script) != WriteOutcome::kFailed && WriteIfChanged(css, style) != WriteOutcome::kFailed;
}

std::string_view WebViewShimScript()
{
    // The early return keeps a second injection into the same document from replacing the bridge.
    // The frozen, non-writable property keeps page code from swapping it. __deliver silently drops
    // text that is not valid JSON.
    return R"JS((function(){
if(window.brennoway)return;
var handlers=window.webkit&&window.webkit.messageHandlers;
var events=new EventTarget();
function post(m){if(handlers&&handlers.host)handlers.host.postMessage(m);}
var bridge={
postMessage:function(m){post(m);},
addEventListener:function(t,f,o){events.addEventListener(t,f,o);},
removeEventListener:function(t,f,o){events.removeEventListener(t,f,o);},
__deliver:function(text){var data;try{data=JSON.parse(text);}catch(e){return;}events.dispatchEvent(new MessageEvent('message',{data:data}));}
};
Object.defineProperty(window,'brennoway',{value:Object.freeze(bridge),enumerable:true});
})();)JS";
}

// Only the tag "zh_CN" maps to "zh-CN"; every other language reports "en".
std::string TextsScript(common::i18n::Language language)
{
    // Parsed from a string, like every reply the page gets, rather than run as code.
    return "window.__texts=JSON.parse(" + ScriptString(common::i18n::CatalogueJson(language)) +
           ");window.__lang=" + ScriptString(common::i18n::LanguageTag(language) == "zh_CN" ? "zh-CN" : "en") + ";";
}

std::string StartupScript(std::string_view tool_cli, std::string_view launch_args, std::string_view bridge_script)
{
    // The globals are assigned ahead of the bridge script text, so the bridge can read __toolName
    // and __toolLaunchArgs as soon as it runs.
    return "window.__toolName=" + ScriptString(tool_cli) + ";" +
           "window.__toolLaunchArgs=" + ScriptString(launch_args) + ";" + std::string(bridge_script);
}

std::string_view FirstFrameScript()
{
    // A page that sets __hostFirstFrameFromPage while it loads posts the message itself, once its
    // content is drawn.
    return "(function(){function p(){try{if(window.brennoway)brennoway.postMessage('__firstFrame');}"
           "catch(e){}}function w(){if(window.__hostFirstFrameFromPage)return;"
           "requestAnimationFrame(function(){requestAnimationFrame(function(){setTimeout(p,0);"
           "});});}if(document.readyState==='complete')w();else window.addEventListener('load',w);})();";
}

std::string DeliverScript(std::string_view json_text)
{
    // The guard makes the script a no-op in a document where the shim never defined
    // window.brennoway.
    return "window.brennoway&&window.brennoway.__deliver(" + ScriptString(json_text) + ");";
}

std::optional<std::string> AppFilePath(std::string_view web_folder, std::string_view uri_path)
{
    // Query and fragment are cut before decoding, so an encoded %3F stays part of the file name.
    const std::size_t cut = uri_path.find_first_of("?#");
    if (cut != std::string_view::npos)
        uri_path = uri_path.substr(0, cut);
    auto decoded = DecodePath(uri_path);
    if (!decoded)
        return std::nullopt;
    std::string path = *decoded;
    // Checked after decoding, since "%00" only becomes a NUL here.
    if (path.find('\0') != std::string::npos)
        return std::nullopt;
    std::string relative;
    std::size_t start = 0;
    // The <= lets the text after the last slash be visited as a segment. "/a//./b/" collapses to
    // "a/b" because empty and "." segments are dropped.
    while (start <= path.size())
    {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string_view segment(path.data() + start, end - start);
        // A ".." segment rejects the whole request rather than being resolved, so "/a/../b" yields
        // nothing.
        if (segment == "..")
            return std::nullopt;
        if (!segment.empty() && segment != ".")
        {
            if (!relative.empty())
                relative.push_back('/');
            relative.append(segment);
        }
        start = end + 1;
    }
    // "/", "" and "/./" all leave nothing, so each names index.html.
    if (relative.empty())
        relative = "index.html";
    return common::JoinPath(web_folder, relative);
}

const char* ContentTypeFor(std::string_view file_name)
{
    const std::size_t dot = file_name.rfind('.');
    // Extensions compare in lower case, so "LOGO.PNG" gets image/png. A name without a dot or with
    // an unlisted extension gets application/octet-stream.
    const std::string ext =
        dot == std::string_view::npos ? std::string() : common::AsciiLower(file_name.substr(dot + 1));
    struct Entry
    {
        const char* ext;
        const char* type;
    };
    static constexpr Entry kTypes[] = {
        {"html", "text/html"},      {"htm", "text/html"},         {"js", "text/javascript"},
        {"mjs", "text/javascript"}, {"css", "text/css"},          {"json", "application/json"},
        {"svg", "image/svg+xml"},   {"png", "image/png"},         {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},     {"gif", "image/gif"},         {"webp", "image/webp"},
        {"ico", "image/x-icon"},    {"woff2", "font/woff2"},      {"woff", "font/woff"},
        {"txt", "text/plain"},      {"wasm", "application/wasm"},
    };
    for (const Entry& e : kTypes)
    {
        if (ext == e.ext)
            return e.type;
    }
    return "application/octet-stream";
}

} // namespace host
