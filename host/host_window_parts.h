// Small pieces the host window's source files share; not for use outside them.
#pragma once

#include <gtk/gtk.h>

namespace host
{

// True on a Wayland display, where a client cannot place its own windows.
[[nodiscard]] bool IsWayland(GtkWidget* widget);

} // namespace host
