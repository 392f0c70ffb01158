// Pointer and keyboard input: resizing from the frame, the title-bar drag the page asks for, the
// page's window commands, and zoom by keys and wheel.
#include "host/host_window.h"

#include <optional>

namespace host
{
namespace
{

// Gives the cursor name that gdk_cursor_new_from_name looks up for each edge and corner area.
// kClient gets nullptr, which OnFrameMotion passes to gdk_window_set_cursor so the frame sets no
// cursor of its own there.
const char* CursorName(HitArea area)
{
    switch (area)
    {
    case HitArea::kLeft:
        return "w-resize";
    case HitArea::kRight:
        return "e-resize";
    case HitArea::kTop:
        return "n-resize";
    case HitArea::kBottom:
        return "s-resize";
    case HitArea::kTopLeft:
        return "nw-resize";
    case HitArea::kTopRight:
        return "ne-resize";
    case HitArea::kBottomLeft:
        return "sw-resize";
    case HitArea::kBottomRight:
        return "se-resize";
    case HitArea::kClient:
        break;
    }
    return nullptr;
}

// Same mapping as CursorName, but to the GdkWindowEdge that gtk_window_begin_resize_drag takes.
// The empty optional for kClient tells OnFramePress that the press is not a resize.
std::optional<GdkWindowEdge> EdgeOf(HitArea area)
{
    switch (area)
    {
    case HitArea::kLeft:
        return GDK_WINDOW_EDGE_WEST;
    case HitArea::kRight:
        return GDK_WINDOW_EDGE_EAST;
    case HitArea::kTop:
        return GDK_WINDOW_EDGE_NORTH;
    case HitArea::kBottom:
        return GDK_WINDOW_EDGE_SOUTH;
    case HitArea::kTopLeft:
        return GDK_WINDOW_EDGE_NORTH_WEST;
    case HitArea::kTopRight:
        return GDK_WINDOW_EDGE_NORTH_EAST;
    case HitArea::kBottomLeft:
        return GDK_WINDOW_EDGE_SOUTH_WEST;
    case HitArea::kBottomRight:
        return GDK_WINDOW_EDGE_SOUTH_EAST;
    case HitArea::kClient:
        break;
    }
    return std::nullopt;
}

} // namespace

// Carries out the window commands that DispatchPageMessage decodes from the page's plain strings.
// It returns at once after OnDestroy has cleared window_, so a command that arrives after
// destruction does nothing.
void ToolHostWindow::OnWindowCommand(WindowCommand command)
{
    AssertWindowThread();
    if (window_ == nullptr)
        return;
    GtkWindow* win = GTK_WINDOW(window_);
    switch (command)
    {
    case WindowCommand::kDrag:
        // The message comes from the web process after the press; moving is only started while the
        // button is still down, or the window manager could stay in move mode.
        if (press_button_ != 0)
        {
            // The command carries no pointer data, so the move uses the button, root coordinates
            // and timestamp that OnViewPress stored. Clearing press_button_ afterwards makes a
            // second drag message for the same press do nothing.
            gtk_window_begin_move_drag(win, static_cast<gint>(press_button_), static_cast<gint>(press_x_root_),
                                       static_cast<gint>(press_y_root_), press_time_);
            press_button_ = 0;
        }
        break;
    case WindowCommand::kMinimize:
        gtk_window_iconify(win);
        break;
    case WindowCommand::kMaximize:
        if (gtk_window_is_maximized(win))
            gtk_window_unmaximize(win);
        else
            gtk_window_maximize(win);
        break;
    // Posted to the window queue rather than called here, so the close request runs after this
    // message handler has returned.
    case WindowCommand::kClose:
        queue_->Post([this] { RequestCloseOnWindowThread(); });
        break;
    // The page's answer to __toolPrepareClose, which RequestCloseOnWindowThread sent. Without the
    // handshake configured, the message is ignored.
    case WindowCommand::kCloseReady:
        if (config_.page_close_handshake)
            queue_->Post([this] { BeginClose(); });
        break;
    // The page declined to close. Removing the timer keeps OnCloseTimer from forcing the close,
    // and resetting close_asked_ makes the next request ask the page again. Once BeginClose has
    // run, a cancel is ignored.
    case WindowCommand::kCloseCancel:
        if (config_.page_close_handshake && !close_started_)
        {
            close_timer_.Remove();
            close_asked_ = false;
        }
        break;
    }
}

// Every zoom change, from keys, the wheel or elsewhere, reaches this handler and is stored through
// services_.
void ToolHostWindow::OnZoomChanged(WebKitWebView* view, GParamSpec*, gpointer data) noexcept
{
    Self(data)->services_->SaveZoom(webkit_web_view_get_zoom_level(view));
}

// Only a single press of button 1 can start a resize, because double and triple clicks arrive with
// other event types. HitTest classifies the point in the frame's own coordinates. TRUE consumes an
// edge press; FALSE leaves a client-area press to other handlers.
gboolean ToolHostWindow::OnFramePress(GtkWidget* widget, GdkEventButton* event, gpointer data) noexcept
{
    ToolHostWindow* self = Self(data);
    if (event->type != GDK_BUTTON_PRESS || event->button != 1 || self->window_ == nullptr)
        return FALSE;
    const HitArea area =
        HitTest(static_cast<int>(event->x), static_cast<int>(event->y), gtk_widget_get_allocated_width(widget),
                gtk_widget_get_allocated_height(widget), self->maximized_);
    if (const auto edge = EdgeOf(area))
    {
        gtk_window_begin_resize_drag(GTK_WINDOW(self->window_), *edge, static_cast<gint>(event->button),
                                     static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
        return TRUE;
    }
    return FALSE;
}

// Sets the cursor again on every motion, so it follows the pointer across edges, corners and the
// client area. The reference from gdk_cursor_new_from_name is dropped once the cursor is set.
// FALSE lets the motion go on.
gboolean ToolHostWindow::OnFrameMotion(GtkWidget* widget, GdkEventMotion* event, gpointer data) noexcept
{
    ToolHostWindow* self = Self(data);
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (gdk_window == nullptr)
        return FALSE;
    const HitArea area =
        HitTest(static_cast<int>(event->x), static_cast<int>(event->y), gtk_widget_get_allocated_width(widget),
                gtk_widget_get_allocated_height(widget), self->maximized_);
    const char* name = CursorName(area);
    GdkCursor* cursor = name != nullptr ? gdk_cursor_new_from_name(gtk_widget_get_display(widget), name) : nullptr;
    gdk_window_set_cursor(gdk_window, cursor);
    if (cursor != nullptr)
        g_object_unref(cursor);
    return FALSE;
}

// Records each single press of any button so that a later kDrag command can start a move with it.
// Returning FALSE lets the web view still receive the click.
gboolean ToolHostWindow::OnViewPress(GtkWidget*, GdkEventButton* event, gpointer data) noexcept
{
    ToolHostWindow* self = Self(data);
    if (event->type == GDK_BUTTON_PRESS)
    {
        self->press_button_ = event->button;
        self->press_x_root_ = event->x_root;
        self->press_y_root_ = event->y_root;
        self->press_time_ = event->time;
    }
    return FALSE;
}

// Any release clears press_button_, so a drag message that arrives after the button is up starts
// no move.
gboolean ToolHostWindow::OnViewRelease(GtkWidget*, GdkEventButton*, gpointer data) noexcept
{
    Self(data)->press_button_ = 0;
    return FALSE;
}

// Both keyboard and wheel zoom pass through ClampZoom here before the level reaches the view.
void ToolHostWindow::SetZoom(double level)
{
    if (view_ != nullptr)
        webkit_web_view_set_zoom_level(view_, ClampZoom(level));
}

gboolean ToolHostWindow::OnViewKey(GtkWidget*, GdkEventKey* event, gpointer data) noexcept
{
    ToolHostWindow* self = Self(data);
    const bool ctrl = (event->state & GDK_CONTROL_MASK) != 0;
    const guint key = event->keyval;
    // Reloading would throw away the page's state; the keyboard must not do it.
    if (key == GDK_KEY_F5 || (ctrl && (key == GDK_KEY_r || key == GDK_KEY_R)))
        return TRUE;
    // Without Ctrl, every key except the reload keys goes on to the page.
    if (!ctrl || self->view_ == nullptr)
        return FALSE;
    // Each step starts from the view's current level, and NextZoomLevel picks the next one. The
    // main and keypad keys do the same thing, so Ctrl+=, Ctrl++ and keypad + all zoom in.
    const double level = webkit_web_view_get_zoom_level(self->view_);
    switch (key)
    {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
        self->SetZoom(NextZoomLevel(level, ZoomStep::kIn));
        return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
        self->SetZoom(NextZoomLevel(level, ZoomStep::kOut));
        return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
        self->SetZoom(NextZoomLevel(level, ZoomStep::kReset));
        return TRUE;
    // Other Ctrl combinations are left to the page.
    default:
        return FALSE;
    }
}

// With Ctrl held, each wheel event makes one zoom step, whatever the size of the delta. Up or a
// negative smooth delta zooms in; down or a positive one, e.g. delta_y 0.4, zooms out. Sideways
// scrolls give dy 0 and change nothing, but the event is still consumed.
gboolean ToolHostWindow::OnViewScroll(GtkWidget*, GdkEventScroll* event, gpointer data) noexcept
{
    ToolHostWindow* self = Self(data);
    if ((event->state & GDK_CONTROL_MASK) == 0 || self->view_ == nullptr)
        return FALSE;
    double dy = 0;
    if (event->direction == GDK_SCROLL_UP)
        dy = -1;
    else if (event->direction == GDK_SCROLL_DOWN)
        dy = 1;
    else if (event->direction == GDK_SCROLL_SMOOTH)
        dy = event->delta_y;
    if (dy != 0)
    {
        const double level = webkit_web_view_get_zoom_level(self->view_);
        self->SetZoom(NextZoomLevel(level, dy < 0 ? ZoomStep::kIn : ZoomStep::kOut));
    }
    return TRUE;
}

// Returning TRUE stops the web view from showing its context menu on any right click.
gboolean ToolHostWindow::OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                       gpointer) noexcept
{
    return TRUE;
}

} // namespace host
