// The desktop's own services for the page: the clipboard, the file chooser, the default handlers
// for paths and web addresses, and dropped files. Window thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace host
{

// Sets the clipboard's text (an empty text too) and lets a clipboard manager keep it after we exit.
bool ClipboardWriteText(std::string_view text);

// Reads the clipboard's text (empty when it holds none) and hands it to `done`, which may run
// before this call returns when this process owns the clipboard.
void ClipboardReadText(std::function<void(std::string)> done);

// Gives our clipboard text to a clipboard manager, if one runs, so it outlives the window.
void ClipboardStoreAtExit();

enum class PickMode
{
    kOpen,
    kSave,
    kFolder,
    kMulti,
};

// The dialog a "pick" asks for: its mode, or (with no mode) "folder" for the kind "folder".
[[nodiscard]] PickMode PickModeFor(std::string_view mode, std::string_view kind);

struct PickResult
{
    bool cancel = true;
    std::vector<std::string> paths; // in the order the chooser returns them
};

// Shows the chooser modally over `owner` and waits for it (a nested main loop). `default_name` is the
// suggested name of a save, and the absolute folder a folder pick starts in.
[[nodiscard]] PickResult ShowFileDialog(GtkWindow* owner, PickMode mode, std::string_view filter,
                                        std::string_view title, std::string_view default_name);

// Hides every chooser ShowFileDialog is running, each of which then answers "canceled": the window's
// close ends the nested loops they run, so the window's own loop can end. Window thread.
void CancelFileDialog();

// Opens a local path (relative to the current folder) with the desktop's default application;
// false for an empty path or when the desktop has no handler or the launch fails.
bool OpenPathWithDesktop(GtkWindow* owner, std::string_view path);

// Opens an http or https address with the desktop's default browser; false for any other text.
// Neither call goes through a shell.
bool OpenUrlWithDesktop(GtkWindow* owner, std::string_view url);

// The local paths of the file: URIs of a drop, in order; other URIs are skipped.
[[nodiscard]] std::vector<std::string> LocalPathsOfUris(const char* const* uris);

// Makes `widget` accept dropped files and hands their paths to `on_drop`.
void AcceptFileDrops(GtkWidget* widget, std::function<void(std::vector<std::string>)> on_drop);

// Keeps the paths of the files being dragged over the web view, which the page itself never sees;
// the page's "dropFiles" message then takes them. The web view still handles the drop itself.
class PageDropCapture
{
public:
    void Attach(GtkWidget* web_view);
    // The paths of the latest drag over the view, handed out once.
    [[nodiscard]] std::vector<std::string> Take();

    // The drag-data-received handler, public so that tests can feed it URIs directly.
    void OnUris(const char* const* uris);

private:
    std::vector<std::string> paths_;
};

} // namespace host
