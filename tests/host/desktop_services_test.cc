// The desktop services against the real desktop pieces under Xvfb: the X clipboard (read back by
// a second process), the GTK file chooser driven as a user would, and the desktop's default
// handlers, with a handler of our own registered through the XDG folders.
#include "host/desktop_services.h"
#include "tests/host/gtk_display.h"
#include "tests/host/web_view_harness.h"
#include "tests/support/chinese_texts.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace host
{
namespace
{

using test_support::Sandbox;

class DesktopServicesTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // GIO reads the XDG folders once: they must be ours before the first handler lookup.
        xdg_ = new Sandbox();
        // The entry's Exec runs record.sh with one argument per launch (%u), and it claims
        // text/plain, directories and five URL schemes; the default-handler test relies on this to
        // see what the code under test actually launched.
        xdg_->WriteFile("share/applications/brennoway-test-open.desktop",
                        "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + xdg_->Join("record.sh") +
                            " %u\nMimeType=text/plain;inode/directory;x-scheme-handler/http;x-scheme-handler/https;"
                            "x-scheme-handler/ftp;x-scheme-handler/mailto;x-scheme-handler/javascript;\n");
        // Making the sandbox entry the default for ftp, mailto and javascript too means a refusal
        // in the tests below can only come from the code under test, never from a missing handler.
        xdg_->WriteFile("config/mimeapps.list", "[Default Applications]\ntext/plain=brennoway-test-open.desktop\n"
                                                "inode/directory=brennoway-test-open.desktop\n"
                                                "x-scheme-handler/http=brennoway-test-open.desktop\n"
                                                "x-scheme-handler/https=brennoway-test-open.desktop\n"
                                                "x-scheme-handler/ftp=brennoway-test-open.desktop\n"
                                                "x-scheme-handler/mailto=brennoway-test-open.desktop\n"
                                                "x-scheme-handler/javascript=brennoway-test-open.desktop\n");
        // record.sh appends its first argument and a newline to opened.txt, so the log gains one
        // line per launch; chmod 0755 lets the launcher exec it.
        xdg_->WriteFile("record.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + xdg_->Join("opened.txt") + "\n");
        ::chmod(xdg_->Join("record.sh").c_str(), 0755);
        // The MIME database stays visible; the system's applications do not.
        std::filesystem::create_directories(xdg_->Join("sys"));
        // Only the MIME database, the glib-2.0 folder (which holds the GSettings schemas SetUp
        // needs) and icons are linked in; XDG_DATA_DIRS then points only here, so no system
        // application can answer a lookup.
        for (const char* shared : {"mime", "glib-2.0", "icons"})
            std::filesystem::create_symlink(std::string("/usr/share/") + shared, xdg_->Join("sys/") + shared);
        // SetEnv records each old value before overriding it, so TearDownTestSuite can put the
        // environment back.
        SetEnv("XDG_DATA_HOME", xdg_->Join("share"));
        SetEnv("XDG_CONFIG_HOME", xdg_->Join("config"));
        SetEnv("XDG_DATA_DIRS", xdg_->Join("sys"));
    }

    // Later suites (and the web processes they start) must not look into the removed sandbox.
    static void TearDownTestSuite()
    {
        // A variable that was unset before the suite (nullopt) is unset again rather than set to
        // an empty string.
        for (const auto& [name, value] : saved_env_)
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        saved_env_.clear();
        // xdg_ is reset to null so Opened cannot reach a sandbox that no longer exists.
        delete xdg_;
        xdg_ = nullptr;
    }

    // Saves the current value of the variable, or nullopt when it is unset, and only then
    // overwrites it.
    static void SetEnv(const std::string& name, const std::string& value)
    {
        const char* old = std::getenv(name.c_str());
        saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    // Without a display the whole test is skipped; otherwise every key of the file chooser's
    // settings schema is reset to its default.
    void SetUp() override
    {
        std::string why;
        if (!test::EnsureDisplay(&why))
            GTEST_SKIP() << why;
        // The chooser remembers its mode and folder between dialogs, as it does for a user; each test
        // starts from the defaults.
        GSettings* chooser = g_settings_new("org.gtk.Settings.FileChooser");
        // The key list comes from the schema behind the settings object; the schema reference, the
        // key array and the settings object are each released after the loop.
        GSettingsSchema* schema = nullptr;
        g_object_get(chooser, "settings-schema", &schema, nullptr);
        gchar** keys = g_settings_schema_list_keys(schema);
        for (gchar** key = keys; *key != nullptr; ++key)
            g_settings_reset(chooser, *key);
        g_strfreev(keys);
        g_settings_schema_unref(schema);
        g_object_unref(chooser);
    }

    // Returns the whole launch log, one line per launch, in launch order.
    static std::string Opened() { return Sandbox::ReadFile(xdg_->Join("opened.txt")); }

    // Created once per suite and shared by every test of the fixture.
    static inline Sandbox* xdg_ = nullptr;
    // Pairs of variable name and the value it had before the suite, in the order they were set.
    static inline std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// ClipboardReadText answers through its callback, so the main loop is run until that callback sets
// done; on timeout a failure is recorded and the empty string is returned.
std::string ReadBack()
{
    std::string text;
    bool done = false;
    ClipboardReadText(
        [&](std::string t)
        {
            text = std::move(t);
            done = true;
        });
    EXPECT_TRUE(test::RunUntil([&] { return done; }));
    return text;
}

// Another X client reads the clipboard: the test binary itself, run as a child on one test.
std::string ReadClipboardFromAnotherProcess(const std::string& out_file)
{
    // The child re-executes this test binary with a filter that runs only the disabled child test,
    // and passes the output file through the environment; _exit(127) is reached only if execl
    // fails.
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::setenv("BRENNOWAY_CLIPBOARD_OUT", out_file.c_str(), 1);
        ::setenv("BRENNOWAY_TEST_USE_DISPLAY", "1", 1);
        ::execl("/proc/self/exe", "host_desktop_tests", "--gtest_also_run_disabled_tests",
                "--gtest_filter=ClipboardChild.DISABLED_WritesWhatItReads", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The owner (this process) must keep answering the X selection requests while the child asks.
    int status = 0;
    // waitpid is polled with WNOHANG inside RunUntil so the main loop keeps running: this process
    // owns the selection, and a blocking wait would leave the child waiting on an owner that never
    // answers.
    EXPECT_TRUE(test::RunUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
    return Sandbox::ReadFile(out_file);
}

// The DISABLED_ prefix keeps this test out of normal runs; it runs only in the child started with
// --gtest_also_run_disabled_tests.
TEST(ClipboardChild, DISABLED_WritesWhatItReads)
{
    std::string why;
    ASSERT_TRUE(test::EnsureDisplay(&why)) << why;
    // gtk_clipboard_wait_for_text returns null when there is no text, and the null is written out
    // as an empty file.
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    // The temporary ofstream truncates the file and flushes when the statement ends, so the parent
    // reads the whole text once the child has exited.
    std::ofstream(std::getenv("BRENNOWAY_CLIPBOARD_OUT")) << (text ? text : "");
    g_free(text);
}

TEST_F(DesktopServicesTest, ClipboardRoundTripKeepsLineFeedsQuotesAndChinese)
{
    Sandbox box;
    // The three cases are a multi-line text with quotes, a backslash, a tab and Chinese; plain
    // ASCII; and the empty string, which must also round-trip as empty.
    for (const std::string text : {"第一行\n第二行 \"引号\" \\ tab\tend", "plain", ""})
    {
        // Each case is read back twice: once in this process, and once by a separate X client
        // through child.txt, which each round overwrites.
        ASSERT_TRUE(ClipboardWriteText(text));
        EXPECT_EQ(ReadBack(), text);
        EXPECT_EQ(ReadClipboardFromAnotherProcess(box.Join("child.txt")), text);
    }
}

// Drives the chooser the way a user would while its dialog is up: `act` gets the dialog and the
// number of earlier turns (one every 50 ms) and answers it when it is ready to. A dialog still open
// after ten seconds is cancelled, so a failing test cannot hang in the dialog's loop. The driver
// ends once the returned flag is set (when the dialog call has returned).
std::shared_ptr<bool> WhenChooserShows(std::function<void(GtkFileChooserDialog*, int)> act)
{
    // The Driver is heap-allocated and owned by the timeout source; the destroy notify deletes it
    // once the source is removed.
    struct Driver
    {
        std::function<void(GtkFileChooserDialog*, int)> act;
        std::shared_ptr<bool> finished;
        std::set<gpointer> earlier; // dialogs of earlier calls that GTK has not finalised yet
        // Counts timer ticks since the driver started, whether or not a dialog was found on that
        // tick.
        int turns = 0;
    };
    // Both the caller and the Driver hold the flag. Setting it right after the dialog call returns
    // makes the next tick remove the source before act can touch the caller's locals, which act
    // captured by reference.
    auto finished = std::make_shared<bool>(false);
    std::set<gpointer> earlier;
    // Toplevels are snapshotted before the dialog exists, so choosers left over from earlier tests
    // are never driven.
    GList* existing = gtk_window_list_toplevels();
    for (GList* w = existing; w != nullptr; w = w->next)
        earlier.insert(w->data);
    g_list_free(existing);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        +[](gpointer data) noexcept -> gboolean
        {
            auto* driver = static_cast<Driver*>(data);
            if (*driver->finished)
                return G_SOURCE_REMOVE;
            GList* windows = gtk_window_list_toplevels();
            for (GList* w = windows; w != nullptr; w = w->next)
            {
                // Only visible file-chooser dialogs opened after the snapshot are acted on.
                if (!GTK_IS_FILE_CHOOSER_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data)) ||
                    driver->earlier.count(w->data) != 0)
                    continue;
                // 200 turns at 50 ms each is the ten seconds; turns counts from the driver's
                // start, not from when the dialog appeared.
                if (driver->turns > 200)
                    gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
                else
                    driver->act(GTK_FILE_CHOOSER_DIALOG(w->data), driver->turns);
            }
            g_list_free(windows);
            ++driver->turns;
            return G_SOURCE_CONTINUE;
        },
        new Driver{std::move(act), finished, std::move(earlier)},
        +[](gpointer data) { delete static_cast<Driver*>(data); });
    return finished;
}

// Presses the dialog's accept button, as a click would.
void Accept(GtkFileChooserDialog* dialog)
{
    // If the dialog has no accept button this does nothing, and callers that run on every turn
    // simply try again on the next one.
    if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT))
        gtk_button_clicked(GTK_BUTTON(button));
}

// Returns the filter names in the order the chooser lists them; the list itself is freed, but the
// filters belong to the chooser.
std::vector<std::string> FilterNames(GtkFileChooser* chooser)
{
    std::vector<std::string> names;
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    for (GSList* f = filters; f != nullptr; f = f->next)
        names.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
    g_slist_free(filters);
    return names;
}

// The display name and the filename are both set to the same name, so a pattern matches whichever
// field the filter looks at.
bool FilterAccepts(GtkFileFilter* filter, const char* name)
{
    GtkFileFilterInfo info{};
    info.contains = static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_FILENAME);
    info.display_name = name;
    info.filename = name;
    return gtk_file_filter_filter(filter, &info);
}

// The spec "Images|*.png;*.jpg" must yield an Images filter first and an all-files filter last.
// Turn 0 inspects the filters and sets the folder, and turns 1–3 give the folder time to load.
TEST_F(DesktopServicesTest, OpenDialogOffersTheFilterAndAnswersThePickedFile)
{
    Sandbox box;
    const std::string shot = box.WriteFile("SHOT.PNG", "png");
    std::vector<std::string> names;
    bool png_upper = false;
    bool txt_in_first = true;
    bool all_takes_dotless = false;
    const auto driven = WhenChooserShows(
        [&](GtkFileChooserDialog* dialog, int turn)
        {
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
            if (turn == 0)
            {
                names = FilterNames(chooser);
                GSList* filters = gtk_file_chooser_list_filters(chooser);
                // The first filter is the one built from the spec; the upper-case SHOT.PNG checks
                // that pattern matching ignores letter case.
                png_upper = FilterAccepts(GTK_FILE_FILTER(filters->data), "SHOT.PNG");
                txt_in_first = FilterAccepts(GTK_FILE_FILTER(filters->data), "notes.txt");
                // The last filter is the all-files one, and Makefile checks that it also takes a
                // name with no dot.
                all_takes_dotless = FilterAccepts(GTK_FILE_FILTER(g_slist_last(filters)->data), "Makefile");
                g_slist_free(filters);
                gtk_file_chooser_set_current_folder(chooser, box.Path().c_str());
            }
            else if (turn >= 4)
            {
                gtk_file_chooser_select_filename(chooser, shot.c_str());
                // get_filename stays null until the folder has loaded and the selection has taken
                // effect, so Accept is only pressed once it is set.
                if (gchar* name = gtk_file_chooser_get_filename(chooser))
                {
                    g_free(name);
                    Accept(dialog);
                }
            }
        });
    // As the table below shows, mode "open" wins over kind "folder", so this is a file-open dialog
    // with a Chinese title.
    const PickResult result =
        ShowFileDialog(nullptr, PickModeFor("open", "folder"), "Images|*.png;*.jpg", "选择图片", "");
    *driven = true;
    EXPECT_FALSE(result.cancel);
    EXPECT_EQ(result.paths, std::vector<std::string>{shot});
    EXPECT_EQ(names, (std::vector<std::string>{"Images", "所有文件 (*.*)"}));
    EXPECT_TRUE(png_upper) << "patterns match in any letter case";
    EXPECT_FALSE(txt_in_first);
    EXPECT_TRUE(all_takes_dotless) << "all files means names without a dot too";
}

TEST_F(DesktopServicesTest, MultiSelectionAnswersEveryFile)
{
    Sandbox box;
    const std::set<std::string> files = {box.WriteFile("a.txt", "a"), box.WriteFile("b.txt", "b"),
                                         box.WriteFile("c.txt", "c")};
    const auto driven = WhenChooserShows(
        [&](GtkFileChooserDialog* dialog, int turn)
        {
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
            if (turn == 0)
                gtk_file_chooser_set_current_folder(chooser, box.Path().c_str());
            // Turns 1–3 wait for the folder set on turn 0 to load.
            if (turn < 4)
                return;
            // Selecting one name moves the cursor and drops the rest; the folder holds just the three.
            gtk_file_chooser_select_all(chooser);
            GSList* selected = gtk_file_chooser_get_filenames(chooser);
            // Accept is pressed only once all three files are selected; otherwise the driver
            // retries on the next turn.
            if (g_slist_length(selected) == files.size())
                Accept(dialog);
            g_slist_free_full(selected, g_free);
        });
    // An empty filter spec and title; only the multi-selection mode matters here.
    const PickResult result = ShowFileDialog(nullptr, PickMode::kMulti, "", "", "");
    *driven = true;
    EXPECT_FALSE(result.cancel);
    EXPECT_EQ(std::set<std::string>(result.paths.begin(), result.paths.end()), files);
}

// The proposed name "a.txt" must show up in the dialog. On turn 4 the name is replaced with
// "report", and from turn 6 the dialog is accepted; the result must be "report" exactly, despite
// the *.txt filter.
TEST_F(DesktopServicesTest, SaveDialogProposesTheNameAndAddsNoExtension)
{
    Sandbox box;
    std::string proposed;
    const auto driven = WhenChooserShows(
        [&](GtkFileChooserDialog* dialog, int turn)
        {
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
            if (turn == 0)
            {
                gchar* name = gtk_file_chooser_get_current_name(chooser);
                proposed = name ? name : "";
                g_free(name);
                gtk_file_chooser_set_current_folder(chooser, box.Path().c_str());
            }
            else if (turn == 4)
            {
                gtk_file_chooser_set_current_name(chooser, "report");
            }
            else if (turn >= 6)
            {
                Accept(dialog);
            }
        });
    const PickResult result = ShowFileDialog(nullptr, PickModeFor("save", ""), "Text|*.txt", "", "a.txt");
    *driven = true;
    EXPECT_EQ(proposed, "a.txt");
    EXPECT_FALSE(result.cancel);
    EXPECT_EQ(result.paths, std::vector<std::string>{box.Join("report")});
}

TEST_F(DesktopServicesTest, FolderPickerAndCancel)
{
    Sandbox box;
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    const auto driven = WhenChooserShows(
        [&](GtkFileChooserDialog* dialog, int)
        {
            // The first turn records the chooser's action and cancels at once.
            action = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog));
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        });
    // An empty mode with kind "folder" gives kFolder, so the chooser must be in select-folder
    // mode.
    const PickResult result = ShowFileDialog(nullptr, PickModeFor("", "folder"), "", "", "");
    *driven = true;
    EXPECT_EQ(action, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_TRUE(result.cancel);
    EXPECT_TRUE(result.paths.empty());
}

// The table shows that a non-empty mode decides alone; kind "folder" counts only when the mode is
// empty; both strings match case-sensitively ("Folder", "Save"); and anything unknown falls back
// to kOpen.
TEST(PickModeFor, Table)
{
    struct Case
    {
        const char* mode;
        const char* kind;
        PickMode want;
    };
    for (const Case& c : std::vector<Case>{{"", "folder", PickMode::kFolder},
                                           {"open", "folder", PickMode::kOpen},
                                           {"", "", PickMode::kOpen},
                                           {"", "Folder", PickMode::kOpen},
                                           {"save", "", PickMode::kSave},
                                           {"multi", "", PickMode::kMulti},
                                           {"folder", "", PickMode::kFolder},
                                           {"Save", "", PickMode::kOpen}})
        EXPECT_EQ(PickModeFor(c.mode, c.kind), c.want) << c.mode << "/" << c.kind;
}

TEST_F(DesktopServicesTest, DefaultHandlersOpenPathsAndWebAddressesOnly)
{
    Sandbox box;
    // The file name holds a space and Chinese, checking that the path reaches the handler intact.
    const std::string notes = box.WriteFile("说明 notes.txt", "plain text\n");
    ASSERT_TRUE(OpenPathWithDesktop(nullptr, notes));
    // The handler runs in its own process, so the log is polled until its first line appears.
    ASSERT_TRUE(test_support::WaitFor([] { return !Opened().empty(); }));
    EXPECT_EQ(Opened(), notes + "\n"); // a local file reaches the application as its path

    // The directory goes through the inode/directory handler; the URL has an upper-case scheme and
    // must still be accepted as https.
    ASSERT_TRUE(OpenPathWithDesktop(nullptr, box.Path()));
    ASSERT_TRUE(OpenUrlWithDesktop(nullptr, "HTTPS://example.com/a?b=1"));
    // Only the URL's line is waited for here; the directory's line is checked in the final log
    // below.
    ASSERT_TRUE(test_support::WaitFor([] { return Opened().find("example") != std::string::npos; }));

    // Refused before any handler is asked, though one is registered for each of these.
    for (const char* url :
         {"ftp://example.com/", "mailto:a@example.com", "javascript:alert(1)", "file:///etc/passwd", "", "/etc/passwd"})
        EXPECT_FALSE(OpenUrlWithDesktop(nullptr, url)) << url;
    EXPECT_FALSE(OpenPathWithDesktop(nullptr, ""));

    // No handler for the type: false, at once.
    const std::string blob = box.WriteFile("data.bin", std::string("\x00\x01\x02\xff", 4));
    EXPECT_FALSE(OpenPathWithDesktop(nullptr, blob));

    // Gives any launch that should not have happened time to write to the log before the log is
    // checked.
    test::Pump(std::chrono::milliseconds(300));
    const std::string opened = Opened();
    // The newlines on both sides make the directory match a whole line; without them it would also
    // match as a prefix of the notes file's path on the first line.
    EXPECT_NE(opened.find("\n" + box.Path() + "\n"), std::string::npos) << opened;
    EXPECT_NE(opened.find("HTTPS://example.com/a?b=1\n"), std::string::npos) << opened;
    EXPECT_EQ(opened.find("ftp:"), std::string::npos) << opened;
    EXPECT_EQ(opened.find("mailto:"), std::string::npos) << opened;
    EXPECT_EQ(opened.find("javascript:"), std::string::npos) << opened;
    EXPECT_EQ(opened.find("data.bin"), std::string::npos) << opened;
}

// The input is a null-terminated array. File URIs with an empty host or localhost are
// percent-decoded to paths; other hosts, other schemes and non-URIs are dropped, and a null array
// gives an empty result.
TEST(LocalPathsOfUris, FileUrisOnly)
{
    const char* uris[] = {"file:///tmp/a%20b.txt",
                          "file:///tmp/%E4%B8%AD.mp4",
                          "http://example.com/x",
                          "file://otherhost/etc/passwd",
                          "file://localhost/tmp/c",
                          "not a uri",
                          nullptr};
    EXPECT_EQ(LocalPathsOfUris(uris), (std::vector<std::string>{"/tmp/a b.txt", "/tmp/中.mp4", "/tmp/c"}));
    EXPECT_TRUE(LocalPathsOfUris(nullptr).empty());
}

// Each list that contains files replaces the one kept before, and Take hands the list out and
// leaves the capture empty.
TEST(PageDropCapture, KeepsTheLatestDragAndHandsItOutOnce)
{
    PageDropCapture capture;
    const char* first[] = {"file:///tmp/one", nullptr};
    const char* second[] = {"file:///tmp/two", "file:///tmp/three", nullptr};
    const char* none[] = {"https://example.com/", nullptr};
    capture.OnUris(first);
    capture.OnUris(second);
    capture.OnUris(none); // a drag of links only leaves the files' list as it was
    EXPECT_EQ(capture.Take(), (std::vector<std::string>{"/tmp/two", "/tmp/three"}));
    EXPECT_TRUE(capture.Take().empty());
}

} // namespace
} // namespace host

namespace host
{
namespace
{

// A drag source offering two files, and the X server's own pointer (through xdotool) dragging
// them: the drop goes through the X drag-and-drop protocol as a user's would.
class DropTest : public ::testing::Test
{
protected:
    // Skips the test without a display or without xdotool. The 120×120 source at the screen origin
    // puts its middle at (60, 60), where DragTo presses the button.
    void SetUp() override
    {
        std::string why;
        if (!test::EnsureDisplay(&why))
            GTEST_SKIP() << why;
        if (g_find_program_in_path("xdotool") == nullptr)
            GTEST_SKIP() << "xdotool is missing";
        files_ = {box_.WriteFile("第一 file.txt", "1"), box_.WriteFile("second.bin", "2")};
        source_ = gtk_window_new(GTK_WINDOW_POPUP);
        gtk_window_move(GTK_WINDOW(source_), 0, 0);
        gtk_window_resize(GTK_WINDOW(source_), 120, 120);
        GtkWidget* box = gtk_event_box_new();
        gtk_container_add(GTK_CONTAINER(source_), box);
        // One target, text/uri-list, offered for copy only when button 1 is held.
        static const GtkTargetEntry kUriList = {const_cast<gchar*>("text/uri-list"), 0, 0};
        gtk_drag_source_set(box, GDK_BUTTON1_MASK, &kUriList, 1, GDK_ACTION_COPY);
        // On request, each path of files_ is converted to a file URI; files_ is a fixture member,
        // and TearDown destroys the source before the members go.
        g_signal_connect(
            box, "drag-data-get",
            G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer files) noexcept
                       {
                           std::vector<gchar*> uris;
                           for (const std::string& f : *static_cast<std::vector<std::string>*>(files))
                               uris.push_back(g_filename_to_uri(f.c_str(), nullptr, nullptr));
                           // gtk_selection_data_set_uris expects a null-terminated array; the
                           // freeing loop also passes the terminator to g_free, which ignores
                           // null.
                           uris.push_back(nullptr);
                           gtk_selection_data_set_uris(data, uris.data());
                           for (gchar* u : uris)
                               g_free(u);
                       }),
            &files_);
        gtk_widget_show_all(source_);
    }

    // After destroying the source, the pump lets the pending X events settle before the next test.
    void TearDown() override
    {
        if (source_ != nullptr)
            gtk_widget_destroy(source_);
        test::Pump(std::chrono::milliseconds(100));
    }

    // Drags from the source's middle to (x, y) with the real pointer.
    static void DragTo(int x, int y)
    {
        // The release point is reached by two moves, the second 3 px further on, so the target
        // receives motion at the drop point before the button goes up.
        const std::string to = std::to_string(x) + " " + std::to_string(y);
        const std::string near = std::to_string(x + 3) + " " + std::to_string(y + 3);
        // Presses inside the source, moves 10 px to pass the drag threshold, moves out of the
        // source to (150, 70), then goes to the target, with pauses so each step's events are
        // processed.
        const std::string script = "xdotool mousemove 60 60 sleep 0.3 mousedown 1 sleep 0.2 mousemove 70 70 sleep 0.2 "
                                   "mousemove 150 70 sleep 0.2 mousemove " +
                                   to + " sleep 0.3 mousemove " + near + " sleep 0.3 mouseup 1";
        gchar** argv = nullptr;
        ASSERT_TRUE(g_shell_parse_argv(script.c_str(), nullptr, &argv, nullptr));
        GPid pid = 0;
        // G_SPAWN_DO_NOT_REAP_CHILD leaves the child for the waitpid below to collect, and
        // G_SPAWN_SEARCH_PATH finds xdotool.
        ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                                  nullptr, &pid, nullptr));
        g_strfreev(argv);
        int status = 0;
        // The main loop keeps running while the script runs, because this process is both drag
        // source and target and must answer the X drag messages.
        EXPECT_TRUE(test::RunUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
        g_spawn_close_pid(pid);
    }

    // The popup covers x 300–600 and y 0–240, so (400, 100) lands inside it and clear of the
    // source at the origin.
    static GtkWidget* TargetWindow(GtkWidget* child)
    {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
        gtk_window_move(GTK_WINDOW(window), 300, 0);
        gtk_window_resize(GTK_WINDOW(window), 300, 240);
        gtk_container_add(GTK_CONTAINER(window), child);
        gtk_widget_show_all(window);
        return window;
    }

    Sandbox box_;
    std::vector<std::string> files_;
    GtkWidget* source_ = nullptr;
};

TEST_F(DropTest, FilesDroppedOnTheMarginArriveInOrder)
{
    GtkWidget* frame = gtk_event_box_new();
    std::vector<std::string> dropped;
    int drops = 0;
    AcceptFileDrops(frame,
                    [&](std::vector<std::string> paths)
                    {
                        dropped = std::move(paths);
                        ++drops;
                    });
    GtkWidget* target = TargetWindow(frame);
    // Dragged onto only once the window is on screen: on a busy machine mapping it can take long.
    ASSERT_TRUE(test::RunUntil([&] { return gtk_widget_get_mapped(target) != FALSE; }, std::chrono::seconds(60)));
    test::Pump(std::chrono::milliseconds(300));
    DragTo(400, 100);
    EXPECT_TRUE(test::RunUntil([&] { return drops > 0; }, std::chrono::seconds(60)));
    // Exactly one callback for one drop, with the paths in the order the source offered them.
    EXPECT_EQ(drops, 1);
    EXPECT_EQ(dropped, files_);
    gtk_widget_destroy(target);
}

TEST_F(DropTest, FilesDroppedOnThePageAreCapturedForItsMessage)
{
    test::WebViewHarness page;
    // The fixed, full-window div makes the page itself the drop target everywhere in the view.
    ASSERT_TRUE(page.Load("<div style='position:fixed;inset:0'></div>"));
    // The page never sees the files' paths; the host keeps them for the page's "dropFiles" message.
    PageDropCapture capture;
    capture.Attach(GTK_WIDGET(page.View()));
    // Moves the page window to x = 300, to the right of the 120 px source, so (450, 150) falls on
    // the view.
    gtk_window_move(GTK_WINDOW(page.Window()), 300, 0);
    test::Pump(std::chrono::milliseconds(500));
    DragTo(450, 150);
    test::Pump(std::chrono::milliseconds(500));
    // The capture must hold both files in the source's order, even though the drop landed on the
    // web view.
    EXPECT_EQ(capture.Take(), files_);
}

} // namespace
} // namespace host
