// The splash: a small undecorated window over the covered main window, drawn by hand with an
// animated bar until the page's first frame (or the reveal timer) reveals the main window.
#include "common/i18n.h"
#include "host/host_window.h"
#include "host/host_window_parts.h"

#include <cstdint>
#include <string>
#include <utility>

namespace host
{
namespace
{

// A comma-separated family list that Pango falls back through, with the CJK families first so the
// status line can be drawn.
constexpr const char* kSplashFonts =
    "Noto Sans CJK SC, Noto Sans CJK JP, Source Han Sans SC, WenQuanYi Micro Hei, sans";

// Splits 0xRRGGBB into three channels scaled to 0..1. For example, 0x80FF00 gives (128/255 ≈ 0.50,
// 1.0, 0.0).
void SetSourceRgb(cairo_t* cr, std::uint32_t rgb)
{
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

} // namespace

// Must run after window_ exists, because the splash is made transient for window_ and placed from
// its position and default size. Keep-above, no focus and skipping the taskbar and pager keep the
// main window as the only entry the user sees.
void ToolHostWindow::CreateSplash()
{
    splash_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (splash_ == nullptr)
        return;
    GtkWindow* win = GTK_WINDOW(splash_);
    gtk_window_set_decorated(win, FALSE);
    gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_SPLASHSCREEN);
    gtk_window_set_keep_above(win, TRUE);
    gtk_window_set_accept_focus(win, FALSE);
    gtk_window_set_focus_on_map(win, FALSE);
    gtk_window_set_skip_taskbar_hint(win, TRUE);
    gtk_window_set_skip_pager_hint(win, TRUE);
    gtk_window_set_transient_for(win, GTK_WINDOW(window_));
    gtk_window_set_resizable(win, FALSE);
    gtk_window_set_default_size(win, kSplashWidth, kSplashHeight);
    gtk_widget_set_size_request(splash_, kSplashWidth, kSplashHeight);
    gtk_window_set_title(win, window_title_.c_str());
    int x = 0;
    int y = 0;
    int w = config_.default_width;
    int h = config_.default_height;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    gtk_window_get_default_size(GTK_WINDOW(window_), &w, &h);
    // SplashRect places the splash from the main window's rectangle, given as left, top, right,
    // bottom.
    const Rect at = SplashRect(Rect{x, y, x + w, y + h});
    // Under Wayland the splash cannot place itself, so it asks to be centred on its transient
    // parent instead.
    if (!IsWayland(splash_))
        gtk_window_move(win, at.left, at.top);
    else
        gtk_window_set_position(win, GTK_WIN_POS_CENTER_ON_PARENT);
    GtkWidget* area = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(splash_), area);
    g_signal_connect(area, "draw", G_CALLBACK(&ToolHostWindow::OnSplashDraw), this);

    // The main window first, under its cover, so the web view can paint; the splash on top of it.
    gtk_widget_show_all(window_);
    gtk_widget_show_all(splash_);
    // This 30 ms repeating timer forces redraws. OnSplashDraw computes the bar from the clock, so
    // each redraw advances the animation. DestroySplash removes the timer.
    splash_timer_.Set(g_timeout_add(
        30,
        [](gpointer self) noexcept -> gboolean
        {
            if (Self(self)->splash_ != nullptr)
                gtk_widget_queue_draw(Self(self)->splash_);
            return G_SOURCE_CONTINUE;
        },
        this));
}

// Removes the redraw timer first, then clears splash_ through std::exchange before destroying the
// window. A second call therefore does nothing.
void ToolHostWindow::DestroySplash()
{
    splash_timer_.Remove();
    if (splash_ != nullptr)
        gtk_widget_destroy(std::exchange(splash_, nullptr));
}

// Repaints everything on each frame: the background, a 3-pixel line at the top, the icon scaled to
// 48×48 at (30, 34), the title and status lines, then the track and the animated bar 28 pixels
// above the bottom edge.
gboolean ToolHostWindow::OnSplashDraw(GtkWidget* widget, cairo_t* cr, gpointer data) noexcept
{
    ToolHostWindow* self = Self(data);
    const int w = gtk_widget_get_allocated_width(widget);
    const int h = gtk_widget_get_allocated_height(widget);
    SetSourceRgb(cr, 0x17191E);
    cairo_paint(cr);
    SetSourceRgb(cr, 0x4C8DFF);
    cairo_rectangle(cr, 0, 0, w, 3);
    cairo_fill(cr);
    if (self->icon_)
    {
        auto scaled = platform_gtk::Adopt(gdk_pixbuf_scale_simple(self->icon_.get(), 48, 48, GDK_INTERP_BILINEAR));
        if (scaled)
        {
            gdk_cairo_set_source_pixbuf(cr, scaled.get(), 30, 34);
            cairo_paint(cr);
        }
    }
    // Lays out each text as one line in the column from x = 96 to w − 24, ellipsized at the end,
    // and centres it vertically between top and bottom. For example, a 24-pixel-high title in the
    // band 36..68 starts at y = 36 + (32 − 24) / 2 = 40.
    auto draw_text = [&](const std::string& text, int pixel_size, int weight, std::uint32_t color, int top, int bottom)
    {
        auto layout = platform_gtk::Adopt(pango_cairo_create_layout(cr));
        PangoFontDescription* font = pango_font_description_from_string(kSplashFonts);
        pango_font_description_set_absolute_size(font, pixel_size * PANGO_SCALE);
        pango_font_description_set_weight(font, static_cast<PangoWeight>(weight));
        pango_layout_set_font_description(layout.get(), font);
        pango_font_description_free(font);
        pango_layout_set_text(layout.get(), text.c_str(), -1);
        pango_layout_set_width(layout.get(), (w - 24 - 96) * PANGO_SCALE);
        pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
        pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
        int text_w = 0;
        int text_h = 0;
        pango_layout_get_pixel_size(layout.get(), &text_w, &text_h);
        SetSourceRgb(cr, color);
        cairo_move_to(cr, 96, top + (bottom - top - text_h) / 2.0);
        pango_cairo_show_layout(cr, layout.get());
    };
    // Before a title has been set, the configured default title is drawn.
    const std::string& title = self->window_title_.empty() ? self->config_.default_title : self->window_title_;
    draw_text(title, 21, PANGO_WEIGHT_SEMIBOLD, 0xF5F7FB, 36, 68);
    draw_text(std::string(common::i18n::Tr("正在启动，请稍候…")), 13, PANGO_WEIGHT_NORMAL, 0xA6B0BF, 72, 98);
    SetSourceRgb(cr, 0x2C3038);
    cairo_rectangle(cr, 30, h - 28, w - 60, 4);
    cairo_fill(cr);
    // SplashBar takes the monotonic clock in milliseconds and the width. An empty segment (begin ≥
    // end) draws nothing over the track, and the highlight is drawn only inside a non-empty bar.
    const BarSegments bar = SplashBar(static_cast<std::uint64_t>(g_get_monotonic_time() / 1000), w);
    if (bar.begin < bar.end)
    {
        SetSourceRgb(cr, 0x4C8DFF);
        cairo_rectangle(cr, bar.begin, h - 28, bar.end - bar.begin, 4);
        cairo_fill(cr);
        if (bar.highlight_begin < bar.highlight_end)
        {
            SetSourceRgb(cr, 0x9CC0FF);
            cairo_rectangle(cr, bar.highlight_begin, h - 28, bar.highlight_end - bar.highlight_begin, 4);
            cairo_fill(cr);
        }
    }
    return TRUE;
}

// Shows the main window once, whether from the first frame, the reveal timer or a load failure;
// shown_ blocks any repeat. It removes the splash and hides the cover so the web view can be seen,
// applies a deferred maximize, presents the window and tells the page with __hostShown.
void ToolHostWindow::RevealWindow()
{
    AssertWindowThread();
    if (shown_ || window_ == nullptr)
        return;
    shown_ = true;
    reveal_timer_.Remove();
    DestroySplash();
    if (cover_ != nullptr)
        gtk_widget_hide(cover_);
    if (start_maximized_)
    {
        start_maximized_ = false;
        gtk_window_maximize(GTK_WINDOW(window_));
    }
    gtk_window_present(GTK_WINDOW(window_));
    PostString("__hostShown");
}

} // namespace host
