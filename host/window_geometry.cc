/*
 * Pure geometry and zoom arithmetic for the window, with no window-system calls. HitTest maps a
 * pointer position to a resize edge or corner. CenteredRect and FitToMonitor place a window
 * rectangle on a work area. SplashRect and SplashBar lay out the splash window and its moving bar
 * for a given time. ClampZoom and NextZoomLevel keep zoom levels within kMinZoom to kMaxZoom.
 */
#include "host/window_geometry.h"

#include <algorithm>
#include <iterator>

namespace host
{

HitArea HitTest(int x, int y, int width, int height, bool maximized)
{
    if (maximized)
        return HitArea::kClient;
    // Corners are tested before edges, so a point inside both margins takes the corner. For
    // example, x = width - 1 with y = 0 gives kTopRight.
    const int m = kResizeMargin;
    if (y < m && x < m)
        return HitArea::kTopLeft;
    if (y < m && x >= width - m)
        return HitArea::kTopRight;
    if (x < m)
        return y < height - m ? HitArea::kLeft : HitArea::kBottomLeft;
    if (x >= width - m)
        return y < height - m ? HitArea::kRight : HitArea::kBottomRight;
    if (y < m)
        return HitArea::kTop;
    return y < height - m ? HitArea::kClient : HitArea::kBottom;
}

Rect CenteredRect(Size size, const Rect& area)
{
    Rect r;
    // Integer halving. An area smaller than the size gives a negative offset, so the rectangle
    // overhangs both sides.
    r.left = area.left + (area.Width() - size.width) / 2;
    r.top = area.top + (area.Height() - size.height) / 2;
    r.right = r.left + size.width;
    r.bottom = r.top + size.height;
    return r;
}

void FitToMonitor(Rect& rect, Size fallback, Size min, const std::optional<Rect>& work_area, const Rect& primary)
{
    int w = rect.Width();
    int h = rect.Height();
    bool center = false;
    if (w <= 0 || h <= 0 || w < min.width || h < min.height)
    {
        w = fallback.width;
        h = fallback.height;
        center = true;
    }
    if (!work_area)
    {
        if (center)
        {
            rect = CenteredRect({w, h}, primary);
            return;
        }
        rect.right = rect.left + w;
        rect.bottom = rect.top + h;
        return;
    }
    // The rectangle is recentred when it needs the fallback, when it is larger than the work area,
    // or when less than mx by my of it would stay on the work area. For example, with work.left 0,
    // fit_w 1000 and mx 80, a left of -950 leaves only 50 visible, so it is recentred.
    const Rect& work = *work_area;
    const int big_w = work.Width();
    const int big_h = work.Height();
    const int fit_w = std::min(big_w, w);
    const int fit_h = std::min(big_h, h);
    const int mx = std::min(fit_w, 80);
    const int my = std::min(fit_h, 40);
    const bool off_screen = rect.left + fit_w < work.left + mx || rect.left > work.right - mx ||
                            rect.top + fit_h < work.top + my || rect.top > work.bottom - my;
    if (center || big_w < w || big_h < h || off_screen)
    {
        rect.left = work.left + (big_w - fit_w) / 2;
        rect.top = work.top + (big_h - fit_h) / 2;
    }
    rect.right = rect.left + fit_w;
    rect.bottom = rect.top + fit_h;
}

Rect SplashRect(const Rect& main_window)
{
    return CenteredRect({kSplashWidth, kSplashHeight}, main_window);
}

BarSegments SplashBar(std::uint64_t now_ms, int width)
{
    // The offset p sweeps from 0 to width + 58 every 1450 ms, computed in 64 bits. For width 400
    // at 725 ms, p is 229, giving a bar from 141 to 259 and a highlight from 182 to 218, each kept
    // within 30 of the sides.
    const std::int64_t p = static_cast<std::int64_t>(now_ms % 1450) * (width + 58) / 1450;
    const std::int64_t w = width;
    BarSegments s;
    s.begin = static_cast<int>(std::max<std::int64_t>(30, p - 88));
    s.end = static_cast<int>(std::min<std::int64_t>(w - 30, p + 30));
    s.highlight_begin = static_cast<int>(std::max<std::int64_t>(30, p - 47));
    s.highlight_end = static_cast<int>(std::min<std::int64_t>(w - 30, p - 11));
    return s;
}

double ClampZoom(double level)
{
    return std::clamp(level, kMinZoom, kMaxZoom);
}

double NextZoomLevel(double current, ZoomStep step)
{
    static constexpr double kLadder[] = {0.25, 0.33, 0.5,  0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                         1.25, 1.5,  1.75, 2.0,  2.5,  3.0, 4.0, 5.0};
    // A level set from outside may lie between rungs; a small tolerance keeps rounding noise from
    // counting as a step.
    constexpr double kEpsilon = 0.001;
    if (step == ZoomStep::kReset)
        return 1.0;
    // Any level within kEpsilon of a rung counts as that rung. For example, stepping in from
    // 1.0995 skips 1.1 and returns 1.25, and a level above the top rung gives kMaxZoom.
    if (step == ZoomStep::kIn)
    {
        for (const double rung : kLadder)
        {
            if (rung > current + kEpsilon)
                return rung;
        }
        return kMaxZoom;
    }
    for (auto it = std::rbegin(kLadder); it != std::rend(kLadder); ++it)
    {
        if (*it < current - kEpsilon)
            return *it;
    }
    return kMinZoom;
}

} // namespace host
