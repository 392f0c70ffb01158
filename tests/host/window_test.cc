// The real window under Xvfb with openbox: the host harness for what only the page can report, the
// program itself for the process's life (single instance, signals, "quit", no display).
#include "tests/host/window_fixture.h"
#include "tests/support/wait_for.h"
#include "tests/test_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <unistd.h>

namespace
{

using namespace std::chrono_literals;
using window_test::XSession;

const std::string kHarnessPage = BRENNOWAY_TEST_DATA "/host/harness_page.html";
const std::string kSlowPage = BRENNOWAY_TEST_DATA "/host/harness_slow_page.html";

std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

class WindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!x_.Ready())
            GTEST_SKIP() << "no Xvfb with openbox on this machine (scripts/deps test installs them)";
        instructions_ = x_.Home() + "/instructions";
        std::ofstream(instructions_).flush();
    }

    // Starts the harness and waits until its page reports the reveal.
    pid_t StartHarness(const std::string& name, const std::vector<std::string>& launch = {})
    {
        std::vector<std::string> argv = {window_test::kHarness, kHarnessPage, instructions_};
        argv.insert(argv.end(), launch.begin(), launch.end());
        const pid_t pid = x_.Start(argv, name);
        EXPECT_TRUE(test_support::WaitFor([&] { return Has(name, "run:shown"); }, 120s))
            << "the page never reported __hostShown\n"
            << x_.Output(name) << x_.Errors(name);
        return pid;
    }

    // Hands the page one instruction ("post:<message>" or "echo:<text>").
    void Instruct(const std::string& line) { std::ofstream(instructions_, std::ios::app) << line << "\n"; }

    bool Has(const std::string& name, const std::string& text)
    {
        return x_.Output(name).find(text) != std::string::npos;
    }

    std::string HarnessWindow()
    {
        std::vector<std::string> ids;
        (void)test_support::WaitFor([&] { return !(ids = x_.VisibleWindows("host_harness")).empty(); }, 60s);
        return ids.empty() ? std::string() : ids.front();
    }

    XSession x_;
    std::string instructions_;
};

TEST_F(WindowTest, RevealsOnTheFirstFrameAndPostsHostShown)
{
    // The harness's reveal timers are ten minutes long: only the page's first frame can reveal it this soon.
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = StartHarness("harness", {"two  words", "中文"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);
    EXPECT_EQ(Count(x_.Output("harness"), "run:shown"), 1U);
    // The launch event follows the first frame, once; the page globals carry the same text.
    EXPECT_TRUE(
        test_support::WaitFor([&] { return Has("harness", "run:launch:two  words 中文|two  words 中文"); }, 30s))
        << x_.Output("harness");
    const std::string id = HarnessWindow();
    ASSERT_FALSE(id.empty());
    const window_test::Geometry g = x_.WindowGeometry(id);
    EXPECT_EQ(g.width, 800);
    EXPECT_EQ(g.height, 600);
    // Revealed means the cover is gone: the page's own background shows.
    EXPECT_EQ(x_.Screenshot(id, "harness-revealed.png", g.width / 2, g.height / 2).Rgb(), 0x202830U);
    EXPECT_EQ(Count(x_.Output("harness"), "run:shown"), 1U) << "revealed once";
    ::kill(pid, SIGTERM);
    EXPECT_EQ(x_.Wait(pid, 20s), 0);
}

TEST_F(WindowTest, SplashStandsOverTheCoveredWindowUntilTheFirstFrame)
{
    const pid_t pid = x_.Start({window_test::kHarness, kSlowPage, instructions_}, "slow");
    // The page holds its first frame back for 15 s; meanwhile the splash and the cover show.
    std::vector<std::string> windows;
    ASSERT_TRUE(test_support::WaitFor([&] { return (windows = x_.VisibleWindows("host_harness")).size() == 2; }, 60s));
    EXPECT_TRUE(test_support::WaitFor(
        [&] { return x_.Screenshot("root", "splash.png", 640, 400 - 98 + 20).Rgb() == 0x17191EU; }, 12s))
        << "the splash, centred on the 800 × 600 window";
    EXPECT_EQ(x_.Screenshot("root", "splash.png", 640 - 300, 400).Rgb(), 0x141518U)
        << "the window under it shows only its cover in the background colour";
    EXPECT_TRUE(test_support::WaitFor([&] { return x_.VisibleWindows("host_harness").size() == 1; }, 60s))
        << "the splash goes with the reveal";
    ::kill(pid, SIGTERM);
    EXPECT_EQ(x_.Wait(pid, 20s), 0);
}

TEST_F(WindowTest, MessageRoundTripKeepsTheTextIntact)
{
    const pid_t pid = StartHarness("harness");
    // page → host (a run through the query lane) → page (the result) → host again.
    Instruct(R"(echo:中文 "quoted" back\slash </script> end)");
    EXPECT_TRUE(test_support::WaitFor(
        [&] { return Has("harness", R"(run:echoed:中文 "quoted" back\slash </script> end|r)"); }, 60s))
        << x_.Output("harness");
    // A service request is answered, not left pending.
    Instruct(R"(post:{"type":"clipboard","id":"c1","op":"read"})");
    EXPECT_TRUE(test_support::WaitFor(
        [&] { return Has("harness", R"(run:reply:{"type":"clipboard","id":"c1","ok":true,"text":)"); }, 60s))
        << x_.Output("harness");
    ::kill(pid, SIGTERM);
    EXPECT_EQ(x_.Wait(pid, 20s), 0);
}

TEST_F(WindowTest, ForeignContentCannotReachTheHost)
{
    const pid_t pid = StartHarness("harness");
    // A frame of another origin posting straight to the host's message handler, then the whole page
    // sent elsewhere: neither may close the window, and the tool's own page stays.
    const std::string foreign =
        "data:text/html,<script>window.webkit.messageHandlers.host.postMessage('close')</script>";
    Instruct("js:var f=document.createElement('iframe');f.src=\"" + foreign + "\";document.body.appendChild(f);");
    Instruct("js:location.href=\"" + foreign + "\";");
    std::this_thread::sleep_for(1500ms);
    Instruct("echo:still here");
    EXPECT_TRUE(test_support::WaitFor([&] { return Has("harness", "run:echoed:still here|"); }, 60s))
        << x_.Output("harness");
    EXPECT_EQ(x_.VisibleWindows("host_harness").size(), 1U);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(x_.Wait(pid, 20s), 0);
}

TEST_F(WindowTest, ThemeAndBorderMessagesRepaintTheMargin)
{
    const pid_t pid = StartHarness("harness");
    const std::string id = HarnessWindow();
    ASSERT_FALSE(id.empty());
    const window_test::Geometry g = x_.WindowGeometry(id);
    auto margin = [&](const std::string& shot) { return x_.Screenshot(id, shot, 2, g.height / 2).Rgb(); };
    EXPECT_EQ(margin("margin-dark.png"), 0x141518U);

    struct Step
    {
        const char* message;
        unsigned want;
        const char* shot;
    };
    const Step steps[] = {
        {"__border:1A2B3C", 0x1A2B3C, "margin-border.png"},
        {"__theme:light", 0x1A2B3C, "margin-light-kept-border.png"}, // an explicit border stays
        {"__border:reset", 0xF3F5F9, "margin-light.png"},            // then follows the theme
        {"__border:12345", 0xF3F5F9, "margin-ignored.png"},          // five digits: ignored
        {"__theme:dark", 0x141518, "margin-dark-again.png"},
    };
    for (const Step& step : steps)
    {
        Instruct(std::string("post:") + step.message);
        EXPECT_TRUE(test_support::WaitFor([&] { return margin(step.shot) == step.want; }, 30s))
            << step.message << ": margin is " << std::hex << margin(step.shot);
    }
    EXPECT_EQ(x_.Screenshot(id, "margin-page.png", g.width / 2, g.height / 2).Rgb(), 0x202830U)
        << "the page inside the margin is untouched";
    ::kill(pid, SIGTERM);
    EXPECT_EQ(x_.Wait(pid, 20s), 0);
}

TEST_F(WindowTest, MaximiseFillsTheScreenWithoutTheMargin)
{
    const pid_t pid = StartHarness("harness");
    const std::string id = HarnessWindow();
    ASSERT_FALSE(id.empty());
    Instruct("post:max");
    ASSERT_TRUE(test_support::WaitFor([&] { return x_.WindowGeometry(id).width == 1280; }, 30s));
    EXPECT_TRUE(
        test_support::WaitFor([&] { return x_.Screenshot(id, "maximised.png", 2, 400).Rgb() == 0x202830U; }, 30s))
        << "maximised, the page reaches the edge";
    Instruct("post:max");
    EXPECT_TRUE(test_support::WaitFor([&] { return x_.WindowGeometry(id).width == 800; }, 30s));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(x_.Wait(pid, 20s), 0);
}

TEST_F(WindowTest, SecondLaunchHandsItsTextToTheRunningWindow)
{
    const pid_t first = StartHarness("first");
    const pid_t second = x_.Start({window_test::kHarness, kHarnessPage, instructions_, "open", "中 \"x\""}, "second");
    EXPECT_EQ(x_.Wait(second, 10s), 0);
    EXPECT_TRUE(test_support::WaitFor([&] { return Has("first", "run:launch:open 中 \"x\"|open 中 \"x\""); }, 30s))
        << x_.Output("first");
    EXPECT_EQ(x_.VisibleWindows("host_harness").size(), 1U);
    EXPECT_EQ(x_.Output("second"), "") << "the second launch ran nothing itself";
    ::kill(first, SIGTERM);
    EXPECT_EQ(x_.Wait(first, 20s), 0);
}

// A window that does not take a launch's text (here: stopped) gets the launch to say so and exit 1,
// and the text is not taken later behind the user's back once the window runs again.
TEST_F(WindowTest, ALaunchTheWindowDoesNotTakeFailsWithAMessage)
{
    const pid_t first = StartHarness("first");
    const std::string window = HarnessWindow();
    ASSERT_FALSE(window.empty());
    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    const pid_t second = x_.Start({window_test::kHarness, kHarnessPage, instructions_, "lost-link"}, "second");
    std::vector<std::string> dialogs;
    const bool said = test_support::WaitFor(
        [&]
        {
            dialogs = x_.VisibleWindows("host_harness");
            dialogs.erase(std::remove(dialogs.begin(), dialogs.end(), window), dialogs.end());
            return !dialogs.empty() && x_.Errors("second").find("未能把这次启动的内容交给") != std::string::npos;
        },
        60s);
    ::kill(first, SIGCONT);
    ASSERT_TRUE(said) << x_.Errors("second");
    EXPECT_NE(x_.Errors("second").find(std::to_string(first)), std::string::npos) << "names the window's pid";
    (void)x_.Capture({"xdotool", "windowactivate", "--sync", dialogs.front(), "key", "Return"});
    EXPECT_EQ(x_.Wait(second, 10s), 1);

    // Launches are served in order: once a later one has arrived, the failed one has been passed over.
    const pid_t third = x_.Start({window_test::kHarness, kHarnessPage, instructions_, "third-link"}, "third");
    EXPECT_EQ(x_.Wait(third, 20s), 0);
    EXPECT_TRUE(test_support::WaitFor([&] { return Has("first", "run:launch:third-link"); }, 10s))
        << x_.Output("first");
    EXPECT_FALSE(Has("first", "lost-link")) << x_.Output("first");
    ::kill(first, SIGTERM);
    EXPECT_EQ(x_.Wait(first, 5s), 0);
}

TEST_F(WindowTest, EveryWayOutRunsTheShutdownHookOnceAndExitsZero)
{
    enum class Way
    {
        kCloseButton,
        kPageClose,
        kSigterm,
        kSigint,
    };
    const std::pair<Way, const char*> ways[] = {
        {Way::kCloseButton, "close button"},
        {Way::kPageClose, "page close message"},
        {Way::kSigterm, "SIGTERM"},
        {Way::kSigint, "SIGINT"},
    };
    for (const auto& [way, label] : ways)
    {
        SCOPED_TRACE(label);
        std::ofstream(instructions_, std::ios::trunc).flush();
        const pid_t pid = StartHarness("harness");
        const std::string id = HarnessWindow();
        ASSERT_FALSE(id.empty());
        const auto asked = std::chrono::steady_clock::now();
        switch (way)
        {
        case Way::kCloseButton:
        {
            // A real click on the page's close button at the window's top right, inside the margin.
            const window_test::Geometry g = x_.WindowGeometry(id);
            (void)x_.Capture({"xdotool", "mousemove", "--sync", std::to_string(g.x + g.width - 26),
                              std::to_string(g.y + 26), "click", "1"});
            break;
        }
        case Way::kPageClose:
            Instruct("post:close");
            break;
        case Way::kSigterm:
            ::kill(pid, SIGTERM);
            break;
        case Way::kSigint:
            ::kill(pid, SIGINT);
            break;
        }
        EXPECT_EQ(x_.Wait(pid, 45s), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s) << "without waiting out the minute's grace";
        EXPECT_EQ(Count(x_.Output("harness"), "hook"), 1U) << x_.Output("harness");
        EXPECT_TRUE(x_.VisibleWindows("host_harness").empty());
    }
}

// The program itself: its window, its engine and its ways out.
// The real page (its markup, script and style sheet) in the window under each locale: its static
// texts, the page script's and the chrome's, read from the DOM once the window shows, and a
// screenshot of each (window-screenshots/page-<language>.png).
TEST_F(WindowTest, ThePageSpeaksTheLanguageOfTheLocale)
{
    const std::string web = BRENNOWAY_TEST_DATA "/../../web/";
    std::string page = test_support::Sandbox::ReadFile(web + "index.html");
    ASSERT_FALSE(page.empty());
    // The host injects the bridge and the style sheet; the harness has neither, so the page gets them.
    const std::size_t head = page.find("<head>");
    ASSERT_NE(head, std::string::npos);
    page.insert(head + 6, "<style>" + test_support::Sandbox::ReadFile(web + "app.css") + "</style><script>" +
                              test_support::Sandbox::ReadFile(web + "app.js") + "</script>");
    // Reports the texts as one command line once the window shows.
    const std::size_t body_end = page.rfind("</body>");
    ASSERT_NE(body_end, std::string::npos);
    page.insert(body_end, R"(<script>
(function () {
  var wv = window.brennoway;
  function q(s) { var e = document.querySelector(s); return e ? e.textContent.trim() : "?"; }
  wv.addEventListener("message", function (e) {
    if (e.data !== "__hostShown") return;
    var heads = Array.prototype.map.call(document.querySelectorAll("th"), function (h) { return h.textContent; });
    var texts = [document.documentElement.lang, q("#add"), q("#cleardone"), document.getElementById("urls").placeholder,
      heads.join("|"), q("#empty"), q("#summary"), document.querySelector('.wb[data-act="close"]').title,
      window.t("已加入 {1} 个任务", 3), window.tApi("服务器返回 HTTP 404")];
    wv.postMessage(JSON.stringify({ type: "run", id: "dom", args: "dom:" + texts.join(" ~ "), lane: "query", timeoutMs: 0 }));
  });
})();
</script>
)");
    const std::string page_file = x_.Home() + "/real_page.html";
    std::ofstream(page_file) << page;

    const struct
    {
        const char* name;
        std::vector<std::string> locale;
        const char* expected;
    } cases[] = {
        {"en",
         {"LANG=en_US.UTF-8"},
         "dom:en ~ Download ~ Clear finished ~ Paste direct HTTP/HTTPS links, one a line; Enter downloads, Shift+Enter "
         "starts a new line ~ "
         "File name|Size|Progress|Speed|Status|Left|Saved in ~ No tasks yet ~ Tasks 0 · downloading 0 · done 0 ~ "
         "Close ~ Tasks added: 3 ~ The server answered HTTP 404\n"},
        {"zh_CN",
         {"LANG=C.UTF-8", "LANGUAGE=zh_CN"},
         "dom:zh-CN ~ 下载 ~ 清空已完成 ~ 粘贴 HTTP/HTTPS 直链，每行一个；Enter 下载，Shift+Enter 换行 ~ "
         "文件名|大小|进度|速度|状态|剩余|保存路径 ~ "
         "暂无任务 ~ "
         "共 0 个任务 · 下载中 0 · 已完成 0 ~ 关闭 ~ 已加入 3 个任务 ~ 服务器返回 HTTP 404\n"},
    };
    for (const auto& c : cases)
    {
        x_.SetLocale(c.locale);
        const std::string name = std::string("page-") + c.name;
        const pid_t pid = x_.Start({window_test::kHarness, page_file, instructions_}, name);
        ASSERT_TRUE(test_support::WaitFor([&] { return Has(name, "run:dom:"); }, 120s))
            << x_.Output(name) << x_.Errors(name);
        const std::string out = x_.Output(name);
        const std::size_t at = out.find("run:dom:");
        EXPECT_EQ(out.substr(at + 4, out.find('\n', at) - at - 3), c.expected);
        const std::string id = HarnessWindow();
        ASSERT_FALSE(id.empty());
        (void)x_.Screenshot(id, name + ".png");
        ::kill(pid, SIGTERM);
        EXPECT_EQ(x_.Wait(pid, 60s), 0) << x_.Errors(name);
    }
}

class ProgramWindowTest : public WindowTest
{
protected:
    // Only once the API runs: a client that finds no API starts an engine of its own.
    std::string Api(const std::string& command) { return x_.Capture({window_test::kProgram, "--api", command}); }
    // The revealed main window alone: the splash (440 wide) may map a moment after the window.
    std::string RevealedWindow()
    {
        std::vector<std::string> ids;
        const bool alone = test_support::WaitFor(
            [&]
            {
                ids = x_.VisibleWindows("brennoway");
                if (ids.size() != 1 || x_.WindowGeometry(ids.front()).width != 980)
                    return false;
                // Revealed, not merely mapped before its splash: the cover is gone and the primary
                // button shows its blue.
                const window_test::Pixel p = x_.Screenshot(ids.front(), "revealing.png", 897, 87);
                return p.b > p.r * 2 && p.b > 100;
            },
            60s);
        return alone ? ids.front() : std::string();
    }
    pid_t EnginePid()
    {
        const std::string status = Api("status");
        const std::size_t at = status.find("\"pid\":");
        return at == std::string::npos ? -1 : static_cast<pid_t>(std::atol(status.c_str() + at + 6));
    }
    // Ended and reaped, or a zombie waiting for whoever adopted it.
    static bool Gone(pid_t pid)
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text))
            return true;
        const std::size_t close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
    }
    bool ApiUp()
    {
        const std::string socket = x_.RuntimeDir() + "/Brennoway.Api.v1." + std::to_string(::getuid());
        return test_support::WaitFor([&] { return test_support::Sandbox::Exists(socket); }, 60s) &&
               Api("status").find("\"ok\":true") != std::string::npos;
    }
};

TEST_F(ProgramWindowTest, TheWindowStartsAnEngineThatEndsWithIt)
{
    const pid_t pid = x_.Start({window_test::kProgram}, "program");
    // The page's first poll started an engine process, and with it the local API.
    ASSERT_TRUE(ApiUp()) << x_.Errors("program");
    const pid_t engine = EnginePid();
    ASSERT_GT(engine, 0);
    EXPECT_NE(engine, pid) << "the engine runs in a process of its own";
    const std::string id = RevealedWindow();
    ASSERT_FALSE(id.empty()) << x_.Errors("program");
    std::this_thread::sleep_for(500ms);
    x_.Screenshot(id, "program-window.png");

    // A second launch comes to the same window and exits 0.
    const pid_t second = x_.Start({window_test::kProgram, "second", "launch"}, "second");
    EXPECT_EQ(x_.Wait(second, 10s), 0);
    EXPECT_EQ(x_.VisibleWindows("brennoway").size(), 1U);

    // Nothing runs: the engine the window started ends with the window.
    ::kill(pid, SIGTERM);
    EXPECT_EQ(x_.Wait(pid, 20s), 0) << x_.Errors("program");
    EXPECT_TRUE(x_.VisibleWindows("brennoway").empty());
    EXPECT_TRUE(test_support::WaitFor([&] { return Gone(engine); }, 20s)) << "the window's engine stayed";
}

TEST_F(ProgramWindowTest, SigtermEndsTheWindowProcessCleanly)
{
    const pid_t pid = x_.Start({window_test::kProgram}, "program");
    ASSERT_TRUE(ApiUp());
    const pid_t engine = EnginePid();
    ASSERT_FALSE(RevealedWindow().empty());
    ::kill(pid, SIGTERM);
    EXPECT_EQ(x_.Wait(pid, 20s), 0) << x_.Errors("program");
    EXPECT_TRUE(x_.VisibleWindows("brennoway").empty());
    EXPECT_TRUE(test_support::WaitFor([&] { return Gone(engine); }, 20s));
}

// An engine started by hand (or by the user service) no longer keeps the window out: the window
// opens onto it, and the engine stays when the window goes.
TEST_F(ProgramWindowTest, TheWindowOpensOntoAHeadlessEngineThatStaysAfterIt)
{
    const pid_t headless = x_.Start({window_test::kProgram, "--headless"}, "headless");
    ASSERT_TRUE(ApiUp());
    ASSERT_EQ(EnginePid(), headless);
    const pid_t window = x_.Start({window_test::kProgram}, "window");
    const std::string id = RevealedWindow();
    ASSERT_FALSE(id.empty()) << x_.Errors("window");
    x_.Screenshot(id, "window-onto-headless.png");
    ::kill(window, SIGTERM);
    EXPECT_EQ(x_.Wait(window, 20s), 0) << x_.Errors("window");
    EXPECT_EQ(x_.Errors("window"), "");
    EXPECT_EQ(EnginePid(), headless);
    EXPECT_NE(Api("quit").find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(x_.Wait(headless, 20s), 0);
}

TEST_F(ProgramWindowTest, WithoutADisplayTheWindowModeRunsHeadless)
{
    // C.UTF-8 speaks English and exists everywhere: GTK has no missing locale to warn about.
    x_.SetLocale({"LANG=C.UTF-8"});
    const pid_t pid = x_.Start({window_test::kProgram}, "program", /*with_display=*/false);
    ASSERT_TRUE(ApiUp()) << x_.Errors("program");
    const std::string errors = x_.Errors("program");
    EXPECT_EQ(Count(errors, "\n"), 1U) << "one line says why: " << errors;
    EXPECT_NE(errors.find("running headless"), std::string::npos) << errors;
    EXPECT_NE(Api("quit").find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(x_.Wait(pid, 20s), 0);
}

TEST(ProgramLinks, NeitherGtkNorWebKitNorCurl)
{
    XSession x;
    const std::string libraries = x.Capture({"ldd", window_test::kProgram}, false);
    ASSERT_FALSE(libraries.empty());
    for (const char* name : {"libgtk", "libwebkit", "libcurl", "libglib", "libjavascriptcore"})
        EXPECT_EQ(libraries.find(name), std::string::npos) << name << " in\n" << libraries;
}

} // namespace

namespace
{

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A JavaScript string literal of `text`, on one line.
std::string ScriptLiteral(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text)
    {
        if (c == '\\' || c == '"')
            out += std::string("\\") + c;
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out + "\"";
}

// The download page in a frame of the window's page size (the default 980 × 640 and the smallest
// 720 × 520 windows, less the 6 px frame), in both palettes, fed by a stand-in host with the widest
// figures the table shows; each figure cell must hold its text whole and the action row one line.
TEST_F(WindowTest, TheTableShowsEveryFigureWholeAtTheDefaultAndTheSmallestSize)
{
    const std::string web = BRENNOWAY_TEST_DATA "/../../web/";
    std::string page = ReadAll(web + "index.html");
    const std::string link = R"(<link rel="stylesheet" href="app.css">)";
    const std::size_t at = page.find(link);
    ASSERT_NE(at, std::string::npos);
    page.replace(at, link.size(), "<style>" + ReadAll(web + "app.css") + "</style>");

    constexpr double kGiB = 1073741824.0;
    constexpr double kMiB = 1048576.0;
    // The widest of each column: sizes and speed of five digits, a time left of 99:59:59, each state.
    const std::string tasks =
        "[{id:1,url:'http://h.test/a/wide.iso',name:'wide.iso',path:'/d/wide.iso',size:" +
        std::to_string(static_cast<long long>(999.9 * kGiB)) +
        ",done:" + std::to_string(static_cast<long long>(999.9 * kGiB) - 1) +
        ",speed:" + std::to_string(static_cast<long long>(999.9 * kMiB)) +
        ",stateName:'downloading'},"
        "{id:2,url:'http://h.test/b.bin',name:'b.bin',path:'/d/b.bin',size:359999001,done:1,speed:1000,"
        "stateName:'downloading'},"
        "{id:3,url:'http://h.test/c.bin',name:'c.bin',path:'/d/c.bin',size:1000,done:1000,stateName:'done',"
        "verified:true,checksum:'sha-256=ab'},"
        "{id:4,url:'http://h.test/d.bin',name:'',path:'',size:0,done:0,stateName:'error',error:'服务器返回错误',"
        "errorDetail:'HTTP 404'},"
        "{id:5,url:'http://h.test/e.bin',name:'e.bin',path:'/d/e.bin',size:2048,done:1024,stateName:'paused'},"
        "{id:6,url:'http://h.test/f.bin',name:'f.bin',path:'/d/f.bin',stateName:'probing'},"
        "{id:7,url:'http://h.test/g.bin',name:'g.bin',path:'/d/g.bin',stateName:'queued'}]";
    const std::string host =
        "<script>window.toolHost={run:function(){return Promise.resolve({out:JSON.stringify({ok:true,"
        "state:{downloadDir:'/d',speedLimit:0,taskCount:7,active:2,done:1},tasks:" +
        tasks + ",count:7,offset:0,shown:7,more:false})});}};</script>";
    page.insert(page.find("<script>"), host);

    const pid_t pid = StartHarness("fit");
    // Each case reports "fit:<w>x<h>:<theme>:" and what did not fit (nothing when all did).
    const std::string check = R"JS(
function fitCase(w, h, theme) {
  var f = document.createElement('iframe');
  f.style.cssText = 'position:fixed;left:0;top:0;border:0;width:' + w + 'px;height:' + h + 'px';
  f.srcdoc = PAGE;
  f.onload = function () {
    var d = f.contentDocument;
    d.documentElement.setAttribute('data-theme', theme);
    setTimeout(function () {
      var bad = [];
      var rows = d.querySelectorAll('#rows tr');
      if (rows.length !== 7) bad.push('rows ' + rows.length);
      rows.forEach(function (tr) {
        ['c-size', 'c-speed', 'c-state', 'c-left'].forEach(function (c) {
          var td = tr.querySelector('td.' + c);
          if (td && td.scrollWidth > td.clientWidth)
            bad.push(c + ' ' + JSON.stringify(td.textContent) + ' ' + td.scrollWidth + '>' + td.clientWidth);
        });
        var span = tr.querySelector('td.c-prog span');
        var prog = tr.querySelector('td.c-prog .bar');
        if (span && prog && span.scrollWidth > prog.clientWidth) bad.push('c-prog ' + span.textContent);
        var nm = tr.querySelector('td.name .nm');
        if (!nm || !nm.textContent) bad.push('no name in row ' + tr.getAttribute('data-id'));
      });
      var acts = d.querySelectorAll('.acts > *');
      var line = acts[0].getBoundingClientRect();
      var right = d.querySelector('.acts').getBoundingClientRect().right;
      acts.forEach(function (b) {
        var r = b.getBoundingClientRect();
        var middle = (r.top + r.bottom) / 2;
        if (middle < line.top || middle > line.bottom) bad.push('action row wraps at ' + (b.textContent || b.id));
        if (r.right > right) bad.push('action row cut at ' + (b.textContent || b.id));
      });
      run('fit:' + w + 'x' + h + ':' + theme + ':' + bad.join('; '));
      f.remove();
    }, 1500);
  };
  document.body.appendChild(f);
}
)JS";
    std::string one_line;
    for (const char c : check)
        one_line += c == '\n' ? ' ' : c;
    Instruct("js:var PAGE=" + ScriptLiteral(page) + ";" + one_line +
             "var n=0; window.run=function(a){window.brennoway.postMessage(JSON.stringify({type:'run',id:'f'+(++n),"
             "args:a,lane:'query',timeoutMs:0}));};");
    for (const auto& [w, h] : {std::pair{968, 628}, std::pair{708, 508}})
    {
        for (const char* theme : {"dark", "light"})
        {
            const std::string head = "run:fit:" + std::to_string(w) + "x" + std::to_string(h) + ":" + theme + ":";
            Instruct("js:fitCase(" + std::to_string(w) + "," + std::to_string(h) + ",'" + theme + "');");
            ASSERT_TRUE(test_support::WaitFor([&] { return Has("fit", head); }, 60s)) << x_.Output("fit");
            const std::string out = x_.Output("fit");
            const std::size_t from = out.find(head) + head.size();
            EXPECT_EQ(out.substr(from, out.find('\n', from) - from), "") << head;
        }
    }
    ::kill(pid, SIGTERM);
    EXPECT_EQ(x_.Wait(pid, 20s), 0);
}

} // namespace
