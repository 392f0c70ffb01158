// Geometry of the frameless window, free of GTK so it can be checked without a display: which edge
// a point of the 6-pixel margin resizes, how a remembered rectangle is fitted onto a monitor, where
// the splash goes and how its progress bar moves.
#pragma once

#include <cstdint>
#include <optional>

namespace host
{

inline constexpr int kResizeMargin = 6;
inline constexpr int kSplashWidth = 440;
inline constexpr int kSplashHeight = 196;

enum class HitArea
{
    kClient,
    kLeft,
    kRight,
    kTop,
    kBottom,
    kTopLeft,
    kTopRight,
    kBottomLeft,
    kBottomRight,
};

// (x, y) in window coordinates of a width × height window. A maximised window is all client.
[[nodiscard]] HitArea HitTest(int x, int y, int width, int height, bool maximized);

struct Rect
{
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    [[nodiscard]] int Width() const { return right - left; }
    [[nodiscard]] int Height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};

struct Size
{
    int width = 0;
    int height = 0;
};

// Fits `rect` onto `work_area` (the work area of the monitor nearest to it; nothing when none is
// known, then `primary` is used to centre a rectangle that must be centred). A rectangle smaller
// than `min` becomes `fallback` and is centred; one larger than the work area is shrunk and centred;
// one showing less than 80 × 40 pixels of itself is centred.
void FitToMonitor(Rect& rect, Size fallback, Size min, const std::optional<Rect>& work_area, const Rect& primary);

// The window's first rectangle: the default size centred on the primary monitor.
[[nodiscard]] Rect CenteredRect(Size size, const Rect& area);

// The splash's top-left corner, centred on the main window's rectangle.
[[nodiscard]] Rect SplashRect(const Rect& main_window);

// The moving part of the splash's progress bar at `now_ms` for a bar drawn in a window `width`
// wide: [begin, end) of the segment and of its highlight; empty ranges have begin ≥ end.
struct BarSegments
{
    int begin = 0;
    int end = 0;
    int highlight_begin = 0;
    int highlight_end = 0;
};
[[nodiscard]] BarSegments SplashBar(std::uint64_t now_ms, int width);

inline constexpr double kMinZoom = 0.25;
inline constexpr double kMaxZoom = 5.0;

enum class ZoomStep
{
    kIn,
    kOut,
    kReset,
};
// The next level on a browser's usual ladder (…, 0.9, 1, 1.1, 1.25, …), within kMinZoom..kMaxZoom.
[[nodiscard]] double NextZoomLevel(double current, ZoomStep step);
[[nodiscard]] double ClampZoom(double level);

} // namespace host
