// The host's logic that needs no display: geometry, page preparation, the lenient readers and the
// dispatch order, launch-forwarding frames, and the window-thread queue's ordering.
#include "host/config.h"
#include "host/content.h"
#include "host/forwarding.h"
#include "host/input_method.h"
#include "host/page_messages.h"
#include "host/window_geometry.h"
#include "platform/gtk/window_thread_queue.h"
#include "tests/support/chinese_texts.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace
{

using host::HitArea;
using host::Rect;

// With a 6-pixel margin, a point in two margins is a corner, a point in one margin is an edge, and
// a point in none is the client area. A maximized window reports client for every point, corners
// included.
TEST(HitTest, MarginOfSixPixelsPicksTheEdge)
{
    struct Case
    {
        int x, y;
        bool maximized;
        HitArea want;
    };
    // An 800 × 600 window: the margin is x < 6, x ≥ 794, y < 6, y ≥ 594.
    const Case cases[] = {
        {0, 0, false, HitArea::kTopLeft},         {5, 5, false, HitArea::kTopLeft},
        {794, 0, false, HitArea::kTopRight},      {799, 5, false, HitArea::kTopRight},
        {0, 300, false, HitArea::kLeft},          {5, 593, false, HitArea::kLeft},
        {5, 594, false, HitArea::kBottomLeft},    {799, 300, false, HitArea::kRight},
        {794, 599, false, HitArea::kBottomRight}, {400, 0, false, HitArea::kTop},
        {400, 599, false, HitArea::kBottom},      {6, 6, false, HitArea::kClient},
        {793, 593, false, HitArea::kClient},      {0, 0, true, HitArea::kClient},
        {799, 599, true, HitArea::kClient},
    };
    for (const Case& c : cases)
        EXPECT_EQ(host::HitTest(c.x, c.y, 800, 600, c.maximized), c.want) << c.x << "," << c.y;
}

// Rects are left, top, right, bottom. A rect stays put while at least 80 pixels across and 40 down
// of it lie in the work area. Otherwise it is centred: the 1000 × 700 rect moves to left (1920 −
// 1000) / 2 = 460 and top (1040 − 700) / 2 = 170.
TEST(FitToMonitor, KeepsVisibleRectanglesAndRescuesTheRest)
{
    const Rect work{0, 0, 1920, 1040};
    const Rect primary{0, 0, 1920, 1080};
    const host::Size fallback{980, 640};
    // A rect below this minimum, such as 490 × 390, or an empty one is replaced by the 980 × 640
    // fallback, centred at left (1920 − 980) / 2 = 470 and top (1040 − 640) / 2 = 200.
    const host::Size min{720, 520};
    struct Case
    {
        const char* name;
        Rect in;
        // With no work area known, a rect that needs centring is centred on the primary's full
        // 1080 height, at top (1080 − 640) / 2 = 220. A rect of acceptable size is then kept where
        // it is.
        std::optional<Rect> work;
        Rect want;
    };
    const Case cases[] = {
        {"fits: stays", {100, 50, 1100, 750}, work, {100, 50, 1100, 750}},
        {"shows 80×40 of itself: stays", {1840, 1000, 2840, 1700}, work, {1840, 1000, 2840, 1700}},
        {"shows 79 pixels across: centred", {1841, 100, 2841, 800}, work, {460, 170, 1460, 870}},
        {"above the work area: centred", {100, -800, 1100, -100}, work, {460, 170, 1460, 870}},
        {"on a monitor that is gone: centred", {5000, 100, 6000, 800}, work, {460, 170, 1460, 870}},
        {"larger than the work area: shrunk and centred", {0, 0, 2500, 1500}, work, {0, 0, 1920, 1040}},
        {"smaller than the minimum: default size centred", {10, 10, 500, 400}, work, {470, 200, 1450, 840}},
        {"empty: default size centred", {10, 10, 10, 10}, work, {470, 200, 1450, 840}},
        {"no monitor known, must centre: on the primary", {10, 10, 500, 400}, std::nullopt, {470, 220, 1450, 860}},
        {"no monitor known: kept", {30, 40, 1030, 740}, std::nullopt, {30, 40, 1030, 740}},
    };
    for (const Case& c : cases)
    {
        // FitToMonitor edits its rect in place, so each row works on its own copy.
        Rect r = c.in;
        host::FitToMonitor(r, fallback, min, c.work, primary);
        EXPECT_EQ(r, c.want) << c.name;
    }
}

// SplashBar takes elapsed milliseconds and the track width and returns pixel ranges. 725 ms is
// half of the 1450 ms sweep period, and a begin at or past its end means there is nothing to draw.
TEST(SplashBar, SweepsLeftToRightWithinTheTrack)
{
    const host::BarSegments start = host::SplashBar(0, 440);
    EXPECT_GE(start.begin, start.end) << "nothing to draw at the very start";
    const host::BarSegments mid = host::SplashBar(725, 440);
    EXPECT_EQ(mid.begin, 161); // p = 725 × 498 / 1450 = 249
    EXPECT_EQ(mid.end, 279);
    EXPECT_EQ(mid.highlight_begin, 202);
    EXPECT_EQ(mid.highlight_end, 238);
    const host::BarSegments end = host::SplashBar(1449, 440);
    EXPECT_EQ(end.end, 410) << "never past the track's right end";
    EXPECT_EQ(host::SplashBar(1450 + 725, 440).begin, mid.begin) << "one sweep every 1.45 s";
}

// A step moves to the next ladder value in its direction, so an off-ladder 1.05 goes to 1.1 or
// 1.0. Levels stay within 0.25 to 5.0: a step past either end stays there, 9.0 stepped out lands
// on 5.0, and reset gives 1.0 from any level.
TEST(Zoom, StepsAlongTheLadderWithinItsRange)
{
    struct Case
    {
        double from;
        host::ZoomStep step;
        double want;
    };
    const Case cases[] = {
        {1.0, host::ZoomStep::kIn, 1.1},    {1.0, host::ZoomStep::kOut, 0.9}, {1.05, host::ZoomStep::kIn, 1.1},
        {1.05, host::ZoomStep::kOut, 1.0},  {5.0, host::ZoomStep::kIn, 5.0},  {0.25, host::ZoomStep::kOut, 0.25},
        {3.7, host::ZoomStep::kReset, 1.0}, {9.0, host::ZoomStep::kOut, 5.0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(host::NextZoomLevel(c.from, c.step), c.want) << c.from;
    EXPECT_DOUBLE_EQ(host::ClampZoom(0.1), 0.25);
    EXPECT_DOUBLE_EQ(host::ClampZoom(9.0), 5.0);
}

// BaseNameOfPath drops the directory and the last extension, so "a.b.AppImage" gives "a.b" and
// "tool." gives "tool". It keeps a leading-dot name whole and falls back to the default program
// name when nothing is left.
TEST(Config, BaseNameAndDefaults)
{
    const std::pair<const char*, const char*> names[] = {
        {"/usr/bin/brennoway", "brennoway"},
        {"/opt/a.b.AppImage", "a.b"},
        {"/x/.hidden", ".hidden"},
        {"/x/tool.", "tool"},
        {"", "brennoway"},
        {"/x/", "brennoway"},
    };
    for (const auto& [path, want] : names)
        EXPECT_EQ(host::BaseNameOfPath(path), want) << path;

    // Zero fields and the negative width all resolve to the defaults checked below; for example,
    // width −1 becomes 880.
    BrennowayHostConfig in{};
    in.pageHtml = "<p>";
    in.bridgeScript = "";
    in.styleSheet = "";
    in.defaultWidth = -1;
    in.title = "";
    // The second argument becomes data_dir_name.
    const host::HostConfig c = host::ResolveHostConfig(in, "copy");
    EXPECT_EQ(c.window_class, "brennoway");
    EXPECT_EQ(c.default_title, "Brennoway");
    EXPECT_EQ(c.data_dir_name, "copy");
    EXPECT_EQ(c.app_host, "app.local");
    EXPECT_EQ(c.default_width, 880);
    EXPECT_EQ(c.default_height, 660);
    EXPECT_EQ(c.min_width, 720);
    EXPECT_EQ(c.min_height, 520);
    EXPECT_EQ(c.reveal_timeout_ms, 5000);
    EXPECT_EQ(c.reveal_after_load_ms, 1500);
    EXPECT_EQ(c.close_grace_ms, 2500);
    EXPECT_EQ(c.close_handshake_ms, 1500);
    EXPECT_FALSE(c.tool_cli_set);
    EXPECT_EQ(host::ResolveWindowClass(c), "brennoway");
    // With single instance on, the window class gains a dot and the data folder's name, unless
    // that name equals the class itself.
    in.singleInstance = 1;
    EXPECT_EQ(host::ResolveWindowClass(host::ResolveHostConfig(in, "copy")), "brennoway.copy");
    // The program under its own name is not named twice.
    EXPECT_EQ(host::ResolveWindowClass(host::ResolveHostConfig(in, "brennoway")), "brennoway");
}

TEST(ScriptString, EscapesToAsciiJavaScript)
{
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "\"plain text\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\nbreak\ttab", "\"line\\u000abreak\\u0009tab\""},
        {"中文", "\"\\u4e2d\\u6587\""},
        {"\x7f~", "\"\\u007f~\""},
        {"😀", "\"\\ud83d\\ude00\""},
        {"</script>", "\"</script>\""},
        {"", "\"\""},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(host::ScriptString(in), want) << in;
}

// PageTitle returns the text between the first lower-case <title> and the next </title> verbatim,
// entities and spaces included. An unclosed tag or an upper-case tag gives an empty title.
TEST(PageContent, TitleMetaAndIcon)
{
    const std::pair<std::string, std::string> titles[] = {
        {"<title>工具 A</title>", "工具 A"},
        {"<title> spaced &amp; </title>", " spaced &amp; "},
        {"<title></title>", ""},
        {"<title>no end", ""},
        {"</title><title>x</title>", "x"},
        {"<TITLE>upper</TITLE>", ""},
    };
    for (const auto& [page, want] : titles)
        EXPECT_EQ(host::PageTitle(page), want) << page;

    // MetaValue finds only a name attribute followed by its content attribute, in that order.
    EXPECT_EQ(host::MetaValue(R"(<meta name="tool-cli" content="brennoway">)", "tool-cli"), "brennoway");
    EXPECT_EQ(host::MetaValue(R"(<meta content="x" name="tool-cli">)", "tool-cli"), "") << "name must come first";
    EXPECT_EQ(host::MetaValue(R"(<meta name="other" content="x">)", "tool-cli"), "");

    // Every placeholder becomes a base64 data URL of the icon bytes, with "abc" encoding to
    // "YWJj". An empty icon replaces each placeholder with nothing.
    EXPECT_EQ(host::SubstituteIcon("<img src=\"{{APP_ICON}}\">{{APP_ICON}}", "abc"),
              "<img src=\"data:image/x-icon;base64,YWJj\">data:image/x-icon;base64,YWJj");
    EXPECT_EQ(host::SubstituteIcon("a{{APP_ICON}}b{{APP_ICON}}", ""), "ab");

    // The fourth argument says whether a tool name was configured and the fifth is that name. An
    // empty page title falls back to the given default.
    const host::PreparedContent fallback = host::PrepareContent("<title></title>", "", "默认", false, "");
    EXPECT_EQ(fallback.window_title, "默认");
    const host::PreparedContent named =
        host::PrepareContent(R"(<meta name="tool-cli" content="meta-cli"><title>T</title>)", "", "默认", false, "");
    EXPECT_EQ(named.tool_cli, "meta-cli");
    EXPECT_EQ(host::PrepareContent(R"(<meta name="tool-cli" content="meta-cli">)", "", "d", true, "").tool_cli, "")
        << "a configured tool name wins even when empty";
}

TEST(PageContent, InlineDocumentAndErrorPage)
{
    // The stylesheet goes into a style element just before </head>, or at the very front when the
    // page has no head.
    EXPECT_EQ(host::InlineDocument("<html><head><title>t</title></head></html>", "b{}"),
              "<html><head><title>t</title><style id=\"__inlineAppCss\">b{}</style></head></html>");
    EXPECT_EQ(host::InlineDocument("<p>no head</p>", "b{}"), "<style id=\"__inlineAppCss\">b{}</style><p>no head</p>");
    // The background colour is written as six hex digits into a fixed centred message page.
    EXPECT_EQ(host::ErrorPage(0x141518),
              "<body style='background:#141518;color:#eee;font:14px sans-serif;display:flex;align-items:center;"
              "justify-content:center'>页面资源缺失</body>");
}

TEST(PageContent, WebFolderIsRewrittenOnlyWhenItsBytesChange)
{
    test_support::Sandbox box;
    const std::string folder = box.Join("data/tool/web");
    // PrepareWebFolder creates the missing parent folders and writes index.html, app.js and
    // app.css.
    ASSERT_TRUE(host::PrepareWebFolder(folder, "<p>page</p>", "js();", "css{}"));
    EXPECT_EQ(test_support::Sandbox::ReadFile(folder + "/index.html"), "<p>page</p>");
    EXPECT_EQ(test_support::Sandbox::ReadFile(folder + "/app.js"), "js();");
    EXPECT_EQ(test_support::Sandbox::ReadFile(folder + "/app.css"), "css{}");

    struct stat before
    {
    };
    // Comparing inode numbers before and after shows whether index.html was replaced while only
    // app.css changed.
    ASSERT_EQ(::stat((folder + "/index.html").c_str(), &before), 0);
    EXPECT_EQ(host::WriteIfChanged(folder + "/index.html", "<p>page</p>"), host::WriteOutcome::kUnchanged);
    ASSERT_TRUE(host::PrepareWebFolder(folder, "<p>page</p>", "js();", "css{} /* new */"));
    struct stat after
    {
    };
    ASSERT_EQ(::stat((folder + "/index.html").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged file is not replaced";
    EXPECT_EQ(test_support::Sandbox::ReadFile(folder + "/app.css"), "css{} /* new */");

    // An empty page fails, and so does a folder path that lies beneath a regular file.
    EXPECT_FALSE(host::PrepareWebFolder(folder, "", "js();", "css{}")) << "no page, no folder";
    box.WriteFile("blocked", "a file where the folder should be");
    EXPECT_FALSE(host::PrepareWebFolder(box.Join("blocked/web"), "<p>", "", ""));
}

TEST(AppScheme, ServesFilesInsideTheWebFolderOnly)
{
    // Paths resolve against the folder "/w": empty or "/" gives index.html, and query and fragment
    // are cut. Percent escapes are decoded before "." and ".." are handled. Any path that climbs
    // above the folder, holds a NUL or has a malformed escape gives nullopt.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/index.html", "/w/index.html"},
        {"/", "/w/index.html"},
        {"", "/w/index.html"},
        {"/app.js?v=2#top", "/w/app.js"},
        {"/img/a%20b.png", "/w/img/a b.png"},
        {"/./app.css", "/w/app.css"},
        {"/../secret", std::nullopt},
        {"/img/../../secret", std::nullopt},
        {"/%2e%2e/secret", std::nullopt},
        {"/%2E%2E%2Fsecret", std::nullopt},
        {"/a%00b", std::nullopt},
        {"/bad%zz", std::nullopt},
    };
    for (const auto& [path, want] : cases)
        EXPECT_EQ(host::AppFilePath("/w", path), want) << path;

    // The extension is matched without regard to case, and an unknown or missing one gives the
    // generic binary type.
    EXPECT_STREQ(host::ContentTypeFor("index.html"), "text/html");
    EXPECT_STREQ(host::ContentTypeFor("app.JS"), "text/javascript");
    EXPECT_STREQ(host::ContentTypeFor("app.css"), "text/css");
    EXPECT_STREQ(host::ContentTypeFor("icon.svg"), "image/svg+xml");
    EXPECT_STREQ(host::ContentTypeFor("noext"), "application/octet-stream");
}

TEST(JsonReaders, StringField)
{
    const std::pair<std::string, std::string> cases[] = {
        {R"({"type":"run","id":"7"})", "run"},
        {R"({"type": "run"})", ""},
        {R"({"id":"a\u00e9b"})", ""}, // other member
        {R"({"type":"a\u00e9b"})", "aéb"},
        {R"({"type":"x\/y"})", "x/y"},
        {R"({"type":"q\"uote\\back"})", "q\"uote\\back"},
        {R"({"type":"l\nf\rc\tt"})", "l\nf\rc\tt"},
        {R"({"type":"\uzz12rest"})", std::string("\0rest", 5)},
        {R"({"type":"\ud83d\ude00"})", "😀"},
        {R"({"type":"cut)", "cut"},
        {"{\"type\":\"end\\", "end\\"},
        {R"({"nested":{"type":"inner"},"type":"outer"})", "inner"},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(host::JsonStringField(text, "type"), want) << text;
}

// Unlike the string reader, these readers skip spaces and tabs after the colon. A quoted value, a
// bare minus or a missing key gives the fallback.
TEST(JsonReaders, BoolAndIntFields)
{
    EXPECT_TRUE(host::JsonBoolField(R"({"a":true})", "a", false));
    EXPECT_FALSE(host::JsonBoolField(R"({"a": 	false})", "a", true));
    EXPECT_TRUE(host::JsonBoolField(R"({"a":"false"})", "a", true)) << "a string is not a bool";
    EXPECT_FALSE(host::JsonBoolField(R"({"b":true})", "a", false));

    // The largest value, 86400000, is the number of milliseconds in a day.
    const std::tuple<std::string, std::int64_t> ints[] = {
        {R"({"timeoutMs":-5})", -5},  {R"({"timeoutMs": 250,"x":1})", 250},
        {R"({"timeoutMs":"5"})", 42}, {R"({"timeoutMs":-})", 42},
        {R"({"other":5})", 42},       {R"({"timeoutMs":86400000})", 86400000},
    };
    for (const auto& [text, want] : ints)
        EXPECT_EQ(host::JsonIntField(text, "timeoutMs", 42), want) << text;
}

TEST(JsonReaders, EscapeForReplies)
{
    // Quote, backslash, newline, carriage return and tab get backslash escapes. Other control
    // characters, such as form feed and 0x01, become spaces, and UTF-8 passes through unchanged.
    EXPECT_EQ(host::JsonEscape("a\"b\\c\nd\re\tf"), "a\\\"b\\\\c\\nd\\re\\tf");
    EXPECT_EQ(host::JsonEscape("form\ffeed\x01"), "form feed ");
    EXPECT_EQ(host::JsonEscape("中文 ok"), "中文 ok");
    // Each request type has its own refusal shape. Open-URL answers with type "action" and
    // map-folder with type "result", not with their own names.
    EXPECT_EQ(host::UnsupportedReply(host::RequestType::kPick, "i\"d"),
              R"({"type":"pick","id":"i\"d","cancel":true,"path":"","paths":[]})");
    EXPECT_EQ(host::UnsupportedReply(host::RequestType::kClipboard, "1"),
              R"({"type":"clipboard","id":"1","ok":false,"text":""})");
    EXPECT_EQ(host::UnsupportedReply(host::RequestType::kOpenUrl, "2"), R"({"type":"action","id":"2","ok":false})");
    EXPECT_EQ(host::UnsupportedReply(host::RequestType::kMapFolder, "3"),
              R"({"type":"result","id":"3","code":-1,"out":""})");
}

// Records what the dispatcher asked for, as one line per call.
class Recorder final : public host::PageMessageTarget
{
public:
    // Holds only the latest call, so each message is dispatched to a fresh Recorder.
    std::string last;
    void OnTheme(std::string_view m) override { last = "theme " + std::string(m); }
    void OnBorder(std::string_view m) override { last = "border " + std::string(m); }
    void OnFirstFrame() override { last = "firstFrame"; }
    // Window commands are recorded by their enum value.
    void OnWindowCommand(host::WindowCommand c) override { last = "window " + std::to_string(static_cast<int>(c)); }
    void OnRequest(host::RequestType t, const std::string&) override
    {
        last = std::string("request ") + host::RequestTypeName(t);
    }
    void OnUnknown(const std::string&) override { last = "unknown"; }
};

// Matching is exact and case-sensitive. "__theme:" and "__border:" match with any tail, and
// "__firstFrame" only alone. The six window words map to values 0 to 5 in the order drag, min,
// max, close, close-ready, close-cancel. JSON counts when its "type" reads as a known name;
// anything else, including a space before the type's value, is unknown.
TEST(Dispatch, RecognisesMessagesInOrder)
{
    const std::pair<std::string, std::string> cases[] = {
        {"__theme:light", "theme __theme:light"},
        {"__theme:", "theme __theme:"},
        {"__border:1A2B3C", "border __border:1A2B3C"},
        {"__border:", "border __border:"},
        {"__firstFrame", "firstFrame"},
        {"__firstFrame ", "unknown"},
        {"drag", "window 0"},
        {"Drag", "unknown"},
        {"min", "window 1"},
        {"max", "window 2"},
        {"close", "window 3"},
        {"close-ready", "window 4"},
        {"close-cancel", "window 5"},
        {R"({"type":"run","id":"1","args":"--ui poll"})", "request run"},
        {R"({"type":"cancel","id":"1"})", "request cancel"},
        {R"({"type":"pick"})", "request pick"},
        {R"({"type":"openPath"})", "request openPath"},
        {R"({"type":"openUrl"})", "request openUrl"},
        {R"({"type":"mapFolder"})", "request mapFolder"},
        {R"({"type":"clipboard"})", "request clipboard"},
        {R"({"type":"winpref"})", "request winpref"},
        {R"({"type":"relaunchAdmin"})", "request relaunchAdmin"},
        {R"({"type": "run"})", "unknown"},
        {R"({"type":"Run"})", "unknown"},
        {R"({"args":"__theme:light","type":"run"})", "request run"},
        {"not json", "unknown"},
    };
    // A prefix counts only at the start of a message, so a run request whose args hold
    // "__theme:light" is still dispatched as a request.
    for (const auto& [message, want] : cases)
    {
        Recorder r;
        host::DispatchPageMessage(message, r);
        EXPECT_EQ(r.last, want) << message;
    }
}

TEST(Dispatch, ThemeAndBorderArguments)
{
    // Only the exact lower-case tail "light" gives the light background; any other tail, the empty
    // one included, gives the dark one.
    EXPECT_EQ(host::ThemeBackground("__theme:light"), host::kLightBackground);
    EXPECT_EQ(host::ThemeBackground("__theme:Light"), host::kDarkBackground);
    EXPECT_EQ(host::ThemeBackground("__theme:"), host::kDarkBackground);

    // A colour needs exactly six hex digits of either case and no '#'. The tail "reset" parses to
    // a reset instead of a colour.
    const std::pair<const char*, std::optional<std::uint32_t>> colors[] = {
        {"__border:1A2B3C", 0x1A2B3C},     {"__border:ab12cd", 0xAB12CD}, {"__border:1A2B3", std::nullopt},
        {"__border:1A2B3G", std::nullopt}, {"__border:", std::nullopt},   {"__border:#1A2B3C", std::nullopt},
    };
    for (const auto& [message, want] : colors)
    {
        const auto parsed = host::ParseBorder(message);
        ASSERT_EQ(parsed.has_value(), want.has_value()) << message;
        if (parsed)
        {
            EXPECT_FALSE(parsed->reset);
            EXPECT_EQ(parsed->color, *want) << message;
        }
    }
    const auto reset = host::ParseBorder("__border:reset");
    ASSERT_TRUE(reset);
    EXPECT_TRUE(reset->reset);
}

TEST(Forwarding, FramesRoundTripAndBadOnesAreRefused)
{
    // Frames carry the arguments and startup id byte for byte, spaces, quotes and UTF-8 included,
    // and an empty pair still round-trips.
    const std::string frame = host::EncodeForwardFrame("  a \"b\" 中", "id-1");
    const auto launch = host::DecodeForwardFrame(frame);
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->args, "  a \"b\" 中");
    EXPECT_EQ(launch->startup_id, "id-1");
    EXPECT_TRUE(host::DecodeForwardFrame(host::EncodeForwardFrame("", "")));

    // Flipping one bit of the first byte, dropping the last byte or appending one must each make
    // decoding fail.
    std::string bad_tag = frame;
    bad_tag[0] ^= 1;
    EXPECT_FALSE(host::DecodeForwardFrame(bad_tag));
    EXPECT_FALSE(host::DecodeForwardFrame(frame.substr(0, frame.size() - 1)));
    EXPECT_FALSE(host::DecodeForwardFrame(frame + "x"));
    std::string huge = frame;
    huge[7] = '\x7f'; // an argument length near 2 GiB
    EXPECT_FALSE(host::DecodeForwardFrame(huge));
}

TEST(Forwarding, DeliversOverTheSocketOrReportsNoWindow)
{
    test_support::Sandbox box;
    const std::string path = box.Join("fwd.sock");
    // With no socket at the path yet, the send reports that no window exists rather than a
    // failure.
    EXPECT_EQ(host::SendForward(path, {"x", ""}, std::chrono::milliseconds(500)).outcome,
              host::ForwardOutcome::kNoWindow);

    auto listener = host::ListenForForwards(path);
    ASSERT_TRUE(listener);
    std::optional<host::ForwardedLaunch> received;
    // The receiver waits up to 5 s for the connection, then serves one forward and stores what
    // arrives.
    std::thread receiver(
        [&]
        {
            pollfd p{listener.value().fd.Get(), POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1)
                return;
            (void)host::ServeOneForward(listener.value().fd.Get(), std::chrono::milliseconds(2000),
                                        [&](const host::ForwardedLaunch& launch) { received = launch; });
        });
    EXPECT_EQ(host::SendForward(path, {"open 中 file", "startup-7"}, std::chrono::milliseconds(3000)).outcome,
              host::ForwardOutcome::kDelivered);
    receiver.join();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->args, "open 中 file");
    EXPECT_EQ(received->startup_id, "startup-7");
    // Removes the socket file the listener created.
    platform::UnlinkIfOurs(listener.value());
}

// Launches at once, each a process of its own, against a window whose thread takes a while over
// each text: every launch waits its turn, every text arrives once, and every launch exits 0.
TEST(Forwarding, ConcurrentLaunchesAllArriveOnceWhileTheWindowIsSlow)
{
    // 64 senders against 15 ms per text keep senders waiting for up to about 960 ms, well inside
    // each sender's 60 s budget.
    constexpr int kLaunches = 64;
    test_support::Sandbox box;
    const std::string path = box.Join("fwd.sock");
    auto listener = host::ListenForForwards(path);
    ASSERT_TRUE(listener);

    std::mutex mutex;
    std::vector<std::string> taken; // guarded by mutex
    std::atomic<bool> stop{false};
    std::thread window(
        [&]
        {
            while (!stop)
            {
                pollfd p{listener.value().fd.Get(), POLLIN, 0};
                // Polling in 50 ms slices lets the loop see stop soon after the children are done.
                if (::poll(&p, 1, 50) != 1)
                    continue;
                (void)host::ServeOneForward(listener.value().fd.Get(), std::chrono::milliseconds(2000),
                                            [&](const host::ForwardedLaunch& launch)
                                            {
                                                // A busy window thread.
                                                std::this_thread::sleep_for(std::chrono::milliseconds(15));
                                                std::scoped_lock guard(mutex);
                                                taken.push_back(launch.args);
                                            });
            }
        });

    std::vector<pid_t> children;
    for (int i = 0; i < kLaunches; ++i)
    {
        const std::string text = "link-" + std::to_string(i);
        // Each launch runs as a separate process, as a second start of the program would.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            // The child leaves through _exit, skipping exit handlers inherited from the test
            // process; its exit code reports whether the text was delivered.
            const auto sent = host::SendForward(path, {text, ""}, std::chrono::seconds(60));
            ::_exit(sent.outcome == host::ForwardOutcome::kDelivered ? 0 : 1);
        }
        children.push_back(child);
    }
    int failed = 0;
    for (const pid_t child : children)
    {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++failed;
    }
    // stop is set only after every child has exited, so no text can still be in flight.
    stop = true;
    window.join();
    platform::UnlinkIfOurs(listener.value());

    EXPECT_EQ(failed, 0);
    std::vector<std::string> want;
    want.reserve(kLaunches);
    for (int i = 0; i < kLaunches; ++i)
        want.push_back("link-" + std::to_string(i));
    // Arrival order is not fixed, so both lists are sorted before they are compared.
    std::sort(want.begin(), want.end());
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, want) << "each text exactly once";
}

// A window that never answers: the launch fails within its budget and says why; a window that
// takes the connection but never confirms gets the same.
TEST(Forwarding, ALaunchNoWindowAnswersFailsWithItsReason)
{
    test_support::Sandbox box;
    const std::string path = box.Join("fwd.sock");
    auto listener = host::ListenForForwards(path);
    ASSERT_TRUE(listener);
    // The listener exists but nothing serves it, so the 300 ms send must fail and carry a
    // non-empty reason.
    const auto silent = host::SendForward(path, {"lost?", ""}, std::chrono::milliseconds(300));
    EXPECT_EQ(silent.outcome, host::ForwardOutcome::kFailed);
    EXPECT_FALSE(silent.detail.empty());

    // Once the sender has given up, the window does not take its text after all.
    bool taken = false;
    // Serving after the sender's timeout must report false without calling the callback.
    EXPECT_FALSE(host::ServeOneForward(listener.value().fd.Get(), std::chrono::milliseconds(500),
                                       [&](const host::ForwardedLaunch&) { taken = true; }));
    EXPECT_FALSE(taken) << "a text its sender reported lost was delivered";
    platform::UnlinkIfOurs(listener.value());
}

TEST(WindowThreadQueue, RunsTasksInPostingOrderOnTheLoopThread)
{
    GMainContext* context = g_main_context_default();
    auto queue = platform_gtk::WindowThreadQueue::Create();
    std::vector<int> seen;
    std::atomic<int> posted{0};
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    // One poster at a time hands over to the next, so the global posting order is known.
    std::vector<std::thread> posters;
    posters.reserve(kThreads);
    // Posters take turns through turn, so the global posting order is thread index × 500 + i, and
    // the loop thread must see 0 to 1999 in order.
    std::atomic<int> turn{0};
    for (int t = 0; t < kThreads; ++t)
    {
        posters.emplace_back(
            [&, t]
            {
                // Busy-waits until the previous poster stores this poster's index.
                while (turn.load() != t)
                    std::this_thread::yield();
                for (int i = 0; i < kEach; ++i)
                {
                    const int n = t * kEach + i;
                    queue->Post([&seen, n] { seen.push_back(n); });
                    ++posted;
                }
                turn.store(t + 1);
            });
    }
    // The 10 s deadline lets a lost task fail the size assertion instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Tasks run on this thread while the posters are still posting.
    while (seen.size() < std::size_t{kThreads} * kEach && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(context, FALSE);
    for (auto& p : posters)
        p.join();
    // Drains what is left; the iteration returns false once nothing was dispatched.
    while (g_main_context_iteration(context, FALSE))
    {
    }
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
    for (int i = 0; i < kThreads * kEach; ++i)
        ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);

    // A task posted by a running task runs after the ones already queued.
    std::string order;
    // The task this one posts while running goes behind "b", which was queued before it ran.
    queue->Post(
        [&]
        {
            order += "a";
            queue->Post([&] { order += "c"; });
        });
    queue->Post([&] { order += "b"; });
    while (g_main_context_iteration(context, FALSE))
    {
    }
    EXPECT_EQ(order, "abc");

    // Close discards this queued task and makes later posts return false, so order stays "abc".
    queue->Post([&] { order += "dropped"; });
    queue->Close();
    EXPECT_FALSE(queue->Post([&] { order += "refused"; }));
    while (g_main_context_iteration(context, FALSE))
    {
    }
    EXPECT_EQ(order, "abc");
}

} // namespace

namespace
{

// The input method module: the user's wins, a running ibus or fcitx next, and with neither the
// simple context, unless XMODIFIERS names another X input method server.
TEST(InputMethodChoice, Table)
{
    struct Case
    {
        const char* set;
        const char* xmodifiers;
        bool ibus;
        bool fcitx;
        const char* module;
    };
    const Case cases[] = {
        {"xim", "", true, false, "xim"},
        {"", "", true, true, "ibus"},
        {"", "@im=ibus", false, true, "fcitx"},
        {"", "", false, false, "gtk-im-context-simple"},
        {"", "@im=ibus", false, false, "gtk-im-context-simple"},
        {"", "@im=fcitx", false, false, "gtk-im-context-simple"},
        {"", "@im=none", false, false, "gtk-im-context-simple"},
        {"", "@im=SCIM", false, false, ""},
    };
    // An explicit setting is returned unchanged even while ibus runs, and ibus is chosen over
    // fcitx when both run. When neither runs, XMODIFIERS naming ibus, fcitx or none still gives
    // the simple context, and any other server name gives an empty module.
    for (const Case& c : cases)
        EXPECT_EQ(host::ChooseInputMethod(c.set, c.xmodifiers, c.ibus, c.fcitx), c.module) << c.set << c.xmodifiers;
}

} // namespace
