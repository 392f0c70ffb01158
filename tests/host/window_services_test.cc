// The host's services in the real window under Xvfb with openbox, driven through the harness page:
// the page posts a request, the harness prints the reply the page received.
#include "tests/host/window_fixture.h"
#include "tests/support/chinese_texts.h"
#include "tests/support/wait_for.h"
#include "tests/test_paths.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using window_test::XSession;

// Page the harness shows; the tests reach it only through the instructions file and the harness's
// standard output.
const std::string kHarnessPage = BRENNOWAY_TEST_DATA "/host/harness_page.html";

class WindowServicesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without a ready X session every test here is skipped, not failed.
        if (!x_.Ready())
            GTEST_SKIP() << "no Xvfb with openbox on this machine (scripts/deps test installs them)";
        instructions_ = x_.Home() + "/instructions";
        std::ofstream(instructions_).flush();
    }

    pid_t StartHarness(const std::string& name)
    {
        // Each start empties the file, so a new harness begins with no earlier posts in it.
        std::ofstream(instructions_, std::ios::trunc).flush();
        const pid_t pid = x_.Start({window_test::kHarness, kHarnessPage, instructions_}, name);
        // The harness counts as up once its output holds run:shown; on timeout both logs go into
        // the failure message.
        EXPECT_TRUE(test_support::WaitFor([&] { return Has(name, "run:shown"); }, 120s))
            << x_.Output(name) << x_.Errors(name);
        return pid;
    }

    // The temporary stream is flushed and closed at the end of the statement, so the whole line is
    // in the file before the caller waits.
    void Post(const std::string& json) { std::ofstream(instructions_, std::ios::app) << "post:" << json << "\n"; }

    // Searches the whole output, so a reply printed earlier also matches; the tests keep request
    // ids distinct within one harness.
    bool Has(const std::string& name, const std::string& text)
    {
        return x_.Output(name).find(text) != std::string::npos;
    }

    // Posts `request` and waits for the page to report `reply`.
    void ExpectReply(const std::string& name, const std::string& request, const std::string& reply)
    {
        Post(request);
        EXPECT_TRUE(test_support::WaitFor([&] { return Has(name, "run:reply:" + reply); }, 60s))
            << "request: " << request << "\n"
            << x_.Output(name);
    }

    std::string Window()
    {
        std::vector<std::string> ids;
        (void)test_support::WaitFor([&] { return !(ids = x_.VisibleWindows("host_harness")).empty(); }, 60s);
        return ids.empty() ? std::string() : ids.front();
    }

    std::string SettingsText()
    {
        // settings.ini may sit in any subdirectory of the config dir, so the tree is searched; the
        // first match wins and no match gives empty text.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(x_.Home() + "/config"))
            if (entry.path().filename() == "settings.ini")
                return test_support::Sandbox::ReadFile(entry.path().string());
        return {};
    }

    XSession x_;
    std::string instructions_;
};

TEST_F(WindowServicesTest, PageRequestsGetTheirAnswers)
{
    const pid_t pid = StartHarness("harness");
    // A line feed, a quote and Chinese text through the real clipboard and back, escaped in JSON.
    ExpectReply("harness", R"({"type":"clipboard","id":"c1","op":"write","text":"第一行\n\"引号\" 中文"})",
                R"({"type":"clipboard","id":"c1","ok":true,"text":""})");
    // The read must return exactly the text written above, escapes included.
    ExpectReply("harness", R"({"type":"clipboard","id":"c2","op":"read"})",
                R"({"type":"clipboard","id":"c2","ok":true,"text":"第一行\n\"引号\" 中文"})");
    // A javascript: URL, an empty path and a relaunch request are each refused with ok false.
    ExpectReply("harness", R"({"type":"openUrl","id":"u1","url":"javascript:void 0"})",
                R"({"type":"action","id":"u1","ok":false})");
    ExpectReply("harness", R"({"type":"openPath","id":"p1","path":""})", R"({"type":"action","id":"p1","ok":false})");
    ExpectReply("harness", R"({"type":"relaunchAdmin","id":"a1"})", R"({"type":"action","id":"a1","ok":false})");
    ExpectReply("harness", R"({"type":"mapFolder","id":"m1","path":""})",
                R"({"type":"result","id":"m1","ok":false,"message":"路径为空"})");
    // The expected reply stops after the address prefix because the port varies; Has matches it as
    // a substring.
    ExpectReply("harness", R"({"type":"mapFolder","id":"m2","path":")" + x_.Home() + R"("})",
                R"({"type":"result","id":"m2","ok":true,"host":"127.0.0.1:)");
    ExpectReply("harness", R"({"type":"winpref","id":"w1","op":"get"})",
                R"({"type":"action","id":"w1","ok":true,"saveSize":true,"savePos":true})");
    EXPECT_EQ(SettingsText().find("SaveWin"), std::string::npos) << "a get writes nothing";
    ExpectReply("harness", R"({"type":"winpref","id":"w2","op":"set","saveSize":false})",
                R"({"type":"action","id":"w2","ok":true,"saveSize":false,"savePos":true})");
    // Only saveSize changed: savePos stays true, and the two are stored as dwords 0 and 1.
    EXPECT_NE(SettingsText().find("SaveWinSize=dword:00000000"), std::string::npos) << SettingsText();
    EXPECT_NE(SettingsText().find("SaveWinPos=dword:00000001"), std::string::npos) << SettingsText();
    EXPECT_FALSE(Window().empty()) << "the window stays after a refused relaunch";
    ::kill(pid, SIGTERM);
    // Exit code 0 means the harness ended normally after SIGTERM; death by the signal would show
    // as 143.
    EXPECT_EQ(x_.Wait(pid, 20s), 0);
}

TEST_F(WindowServicesTest, PlacementAndZoomSurviveARestart)
{
    pid_t pid = StartHarness("first");
    std::string id = Window();
    ASSERT_FALSE(id.empty());
    (void)x_.Capture({"xdotool", "windowsize", id, "900", "640"});
    (void)x_.Capture({"xdotool", "windowmove", id, "37", "51"});
    // Waits until the window manager has applied both the move and the resize.
    EXPECT_TRUE(test_support::WaitFor(
        [&]
        {
            const auto g = x_.WindowGeometry(id);
            return g.x == 37 && g.y == 51 && g.width == 900 && g.height == 640;
        },
        60s));
    // Ctrl+plus zooms the page; the level is stored as it changes.
    (void)x_.Capture({"xdotool", "windowactivate", "--sync", id, "key", "ctrl+plus"});
    // Any stored ZoomPermille value counts here; its exact value is checked after exit.
    EXPECT_TRUE(test_support::WaitFor(
        [&] { return SettingsText().find("ZoomPermille=dword:00000") != std::string::npos; }, 30s))
        << SettingsText();
    ::kill(pid, SIGTERM);
    ASSERT_EQ(x_.Wait(pid, 20s), 0);
    // Values are stored as hex dwords: 37 = 0x25, 51 = 0x33, 900 = 0x384, 640 = 0x280, and 0x3e8 =
    // 1000 per mille is zoom 1.0, which must not remain after zooming in.
    const std::string stored = SettingsText();
    EXPECT_NE(stored.find("WinX=dword:00000025"), std::string::npos) << stored;
    EXPECT_NE(stored.find("WinY=dword:00000033"), std::string::npos) << stored;
    EXPECT_NE(stored.find("WinW=dword:00000384"), std::string::npos) << stored;
    EXPECT_NE(stored.find("WinH=dword:00000280"), std::string::npos) << stored;
    EXPECT_NE(stored.find("WinMax=dword:00000000"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("ZoomPermille=dword:000003e8"), std::string::npos) << "zoomed in, not 1.0: " << stored;

    // The second harness reads the same settings, so its window must open at the stored place and
    // size.
    pid = StartHarness("second");
    id = Window();
    // Read once: Window() already waited for the window to be visible.
    const auto g = x_.WindowGeometry(id);
    EXPECT_EQ(g.x, 37);
    EXPECT_EQ(g.y, 51);
    EXPECT_EQ(g.width, 900);
    EXPECT_EQ(g.height, 640);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(x_.Wait(pid, 20s), 0);
}

TEST_F(WindowServicesTest, AFileDialogAnswersCancelWhenClosed)
{
    const pid_t pid = StartHarness("harness");
    const std::string main_window = Window();
    // Asks the page for an open-file chooser, which appears as another host_harness window.
    Post(R"({"type":"pick","id":"p1","mode":"open","filter":"Images|*.png","title":"选择"})");
    std::string dialog;
    // Any visible host_harness window other than the main one is taken as the dialog.
    ASSERT_TRUE(test_support::WaitFor(
        [&]
        {
            for (const std::string& w : x_.VisibleWindows("host_harness"))
                if (w != main_window)
                    dialog = w;
            return !dialog.empty();
        },
        60s))
        << "the chooser did not appear";
    // Escape in the chooser, as a user would press it.
    (void)x_.Capture({"xdotool", "windowactivate", "--sync", dialog, "key", "Escape"});
    // Closing the chooser must still answer the request, with cancel set and no paths.
    EXPECT_TRUE(test_support::WaitFor(
        [&] { return Has("harness", R"(run:reply:{"type":"pick","id":"p1","cancel":true,"path":"","paths":[]})"); },
        60s))
        << x_.Output("harness");
    ::kill(pid, SIGTERM);
    EXPECT_EQ(x_.Wait(pid, 20s), 0);
}

} // namespace
