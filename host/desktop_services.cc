/*
 * Wraps GTK desktop services for the host: clipboard text, native file choosers, opening paths and
 * web addresses, and turning dropped URI lists into local paths. Callbacks handed to GTK are
 * heap-allocated std::function objects. The matching C callback or destroy notifier deletes them,
 * and each callback catches exceptions so none unwinds through GTK. ShowFileDialog runs a nested
 * loop and records its chooser in g_running_dialogs so CancelFileDialog can hide it.
 * PageDropCapture keeps the latest paths WebKit delivered until Take is called.
 */
#include "host/desktop_services.h"

#include "host/file_filter.h"
#include "host/shell_rules.h"

#include <memory>
#include <utility>
#include <vector>

namespace host
{
namespace
{

GtkClipboard* Clipboard()
{
    return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

void OnClipboardText(GtkClipboard*, const gchar* text, gpointer data) noexcept
{
    // This callback takes ownership of the function allocated in ClipboardReadText. The unique_ptr
    // deletes it even when the call throws.
    std::unique_ptr<std::function<void(std::string)>> done(static_cast<std::function<void(std::string)>*>(data));
    try
    {
        (*done)(text != nullptr ? std::string(text) : std::string());
    }
    catch (...)
    {
        // The reply is lost; the page's request stays unanswered rather than the process ending.
    }
}

bool ShowUri(GtkWindow* owner, const char* uri)
{
    GError* error = nullptr;
    // The error detail is discarded; callers only learn success or failure.
    const gboolean ok = gtk_show_uri_on_window(owner, uri, GDK_CURRENT_TIME, &error);
    g_clear_error(&error);
    return ok != FALSE;
}

void AddFileTypes(GtkFileChooser* chooser, std::string_view filter)
{
    // Each parsed type becomes one named filter, with glob patterns from ChooserGlobs. The chooser
    // takes ownership of the floating filter.
    for (const FileType& type : ParseFilter(filter))
    {
        GtkFileFilter* file_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(file_filter, type.name.c_str());
        for (const std::string& glob : ChooserGlobs(type.pattern))
            gtk_file_filter_add_pattern(file_filter, glob.c_str());
        gtk_file_chooser_add_filter(chooser, file_filter);
    }
}

using DropHandler = std::function<void(std::vector<std::string>)>;

void OnWidgetDrop(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
                  gpointer handler) noexcept
{
    gchar** uris = gtk_selection_data_get_uris(data);
    std::vector<std::string> paths = LocalPathsOfUris(uris);
    g_strfreev(uris);
    // The drag is finished before the handler runs, so a throwing handler cannot leave the source
    // waiting. Success is reported even when no local path was found.
    gtk_drag_finish(context, TRUE, FALSE, time);
    try
    {
        (*static_cast<DropHandler*>(handler))(std::move(paths));
    }
    catch (...)
    {
    }
}

void FreeDropHandler(gpointer handler, GClosure*)
{
    delete static_cast<DropHandler*>(handler);
}

void OnPageDragData(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                    gpointer capture) noexcept
{
    // Unlike OnWidgetDrop, this neither finishes the drag nor calls a handler; it only records
    // paths for PageDropCapture::Take.
    gchar** uris = gtk_selection_data_get_uris(data);
    static_cast<PageDropCapture*>(capture)->OnUris(uris);
    g_strfreev(uris);
}

} // namespace

bool ClipboardWriteText(std::string_view text)
{
    GtkClipboard* clipboard = Clipboard();
    // The explicit length lets a string_view without a terminating NUL be copied.
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Marking every target storable lets ClipboardStoreAtExit hand the text to a clipboard
    // manager, so it can outlive the process.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    return true;
}

void ClipboardReadText(std::function<void(std::string)> done)
{
    // The callback moves to the heap because the reply arrives later from the main loop;
    // OnClipboardText frees it.
    gtk_clipboard_request_text(Clipboard(), OnClipboardText, new std::function<void(std::string)>(std::move(done)));
}

void ClipboardStoreAtExit()
{
    gtk_clipboard_store(Clipboard());
}

PickMode PickModeFor(std::string_view mode, std::string_view kind)
{
    // With no mode, kind "folder" picks a folder and any other kind opens one file. An unknown
    // mode also falls back to kOpen.
    if (mode.empty())
        return kind == "folder" ? PickMode::kFolder : PickMode::kOpen;
    if (mode == "save")
        return PickMode::kSave;
    if (mode == "folder")
        return PickMode::kFolder;
    if (mode == "multi")
        return PickMode::kMulti;
    return PickMode::kOpen;
}

namespace
{

// The choosers ShowFileDialog is running, innermost last (a page may ask again while one is open:
// the nested loop still serves it); window thread only.
std::vector<GtkNativeDialog*> g_running_dialogs;

} // namespace

void CancelFileDialog()
{
    for (GtkNativeDialog* dialog : g_running_dialogs)
        gtk_native_dialog_hide(dialog);
}

PickResult ShowFileDialog(GtkWindow* owner, PickMode mode, std::string_view filter, std::string_view title,
                          std::string_view default_name)
{
    // kMulti uses the open action; multiple selection is switched on below.
    const GtkFileChooserAction action = mode == PickMode::kSave     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : mode == PickMode::kFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title_text(title);
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title_text.empty() ? nullptr : title_text.c_str(), owner, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (mode == PickMode::kMulti)
        gtk_file_chooser_set_select_multiple(chooser, TRUE);
    if (mode == PickMode::kSave)
    {
        // Overwrite confirmation makes GTK ask before the chosen save path replaces an existing
        // file.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!default_name.empty())
            gtk_file_chooser_set_current_name(chooser, std::string(default_name).c_str());
    }
    // A folder picker lists folders only; file types would hide nothing but confuse. It opens in the
    // folder it was given (the current choice), where 打开 takes that folder as it is.
    if (mode != PickMode::kFolder)
        AddFileTypes(chooser, filter);
    else if (!default_name.empty() && default_name.front() == '/')
        (void)gtk_file_chooser_set_current_folder(chooser, std::string(default_name).c_str());

    PickResult result;
    g_running_dialogs.push_back(GTK_NATIVE_DIALOG(dialog));
    // The run blocks in a nested loop, so a nested call pushes and pops its own dialog above this
    // one. The pop then removes exactly this dialog.
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    g_running_dialogs.pop_back();
    if (response == GTK_RESPONSE_ACCEPT)
    {
        result.cancel = false;
        if (mode == PickMode::kMulti)
        {
            GSList* names = gtk_file_chooser_get_filenames(chooser);
            for (GSList* item = names; item != nullptr; item = item->next)
                if (item->data != nullptr)
                    result.paths.emplace_back(static_cast<const char*>(item->data));
            g_slist_free_full(names, g_free);
        }
        // Single-file modes, and a multi pick that returned no names, read the one chosen filename
        // instead.
        if (result.paths.empty())
        {
            if (gchar* name = gtk_file_chooser_get_filename(chooser))
            {
                result.paths.emplace_back(name);
                g_free(name);
            }
        }
    }
    // A cancelled or closed dialog leaves result as constructed, with no paths. The chooser
    // reference is dropped on every path.
    g_object_unref(dialog);
    return result;
}

bool OpenPathWithDesktop(GtkWindow* owner, std::string_view path)
{
    if (path.empty())
        return false;
    // The path is turned into a file URI so the desktop opens it with the handler for its type.
    GFile* file = g_file_new_for_path(std::string(path).c_str());
    gchar* uri = g_file_get_uri(file);
    const bool ok = ShowUri(owner, uri);
    g_free(uri);
    g_object_unref(file);
    return ok;
}

bool OpenUrlWithDesktop(GtkWindow* owner, std::string_view url)
{
    // Only text IsWebAddress accepts is passed on; anything else is refused without asking the
    // desktop.
    if (!IsWebAddress(url))
        return false;
    return ShowUri(owner, std::string(url).c_str());
}

std::vector<std::string> LocalPathsOfUris(const char* const* uris)
{
    std::vector<std::string> paths;
    // A null list gives an empty vector.
    for (; uris != nullptr && *uris != nullptr; ++uris)
    {
        gchar* host_name = nullptr;
        // URIs that are not file URIs give null and are skipped. Both outputs are freed on every
        // round.
        gchar* path = g_filename_from_uri(*uris, &host_name, nullptr);
        // A file URI naming another machine would resolve to a different file here.
        if (path != nullptr && (host_name == nullptr || g_strcmp0(host_name, "localhost") == 0))
            paths.emplace_back(path);
        g_free(path);
        g_free(host_name);
    }
    return paths;
}

void AcceptFileDrops(GtkWidget* widget, std::function<void(std::vector<std::string>)> on_drop)
{
    static const GtkTargetEntry kUriList = {const_cast<gchar*>("text/uri-list"), 0, 0};
    // GTK_DEST_DEFAULT_ALL lets GTK handle motion, highlighting and the data request. Only
    // text/uri-list is accepted, as a copy.
    gtk_drag_dest_set(widget, GTK_DEST_DEFAULT_ALL, &kUriList, 1, GDK_ACTION_COPY);
    // Through FreeDropHandler, the connection owns the heap handler and deletes it when
    // disconnected.
    g_signal_connect_data(widget, "drag-data-received", G_CALLBACK(OnWidgetDrop), new DropHandler(std::move(on_drop)),
                          FreeDropHandler, GConnectFlags(0));
}

void PageDropCapture::Attach(GtkWidget* web_view)
{
    // The capture is passed as a raw pointer with no destroy notifier, so it must stay alive while
    // the web view can emit this signal.
    g_signal_connect(web_view, "drag-data-received", G_CALLBACK(OnPageDragData), this);
}

void PageDropCapture::OnUris(const char* const* uris)
{
    // WebKit asks for the data while the drag moves and again at the drop: keep the latest list.
    std::vector<std::string> paths = LocalPathsOfUris(uris);
    // An empty list, such as a drag of data other than files, keeps the previous paths instead of
    // clearing them.
    if (!paths.empty())
        paths_ = std::move(paths);
}

std::vector<std::string> PageDropCapture::Take()
{
    // The exchange hands the paths out and leaves the capture empty, so each list is taken once.
    return std::exchange(paths_, {});
}

} // namespace host
