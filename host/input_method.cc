/*
 * Picks GTK_IM_MODULE before GTK starts. SetInputMethodModule reads the environment. Only when the
 * user has set no module and a session bus already exists does it ask the bus daemon whether any
 * IBus name, then any Fcitx name, has an owner. ChooseInputMethod turns these facts into a module
 * name; an empty answer leaves the environment untouched.
 */
#include "host/input_method.h"

#include <gio/gio.h>

#include <array>
#include <cstdlib>
#include <string>

namespace host
{
namespace
{

// Each NameHasOwner call waits at most 500 ms, so with five names the bus check can delay startup
// by at most about 2.5 s.
constexpr int kBusCallTimeoutMs = 500;
constexpr std::array<const char*, 2> kIbusNames = {"org.freedesktop.IBus", "org.freedesktop.portal.IBus"};
constexpr std::array<const char*, 3> kFcitxNames = {"org.fcitx.Fcitx5", "org.fcitx.Fcitx",
                                                    "org.freedesktop.portal.Fcitx"};

// A failed call, including a timeout, counts as not owned. NO_AUTO_START keeps the query from
// activating the service it asks about.
bool HasOwner(GDBusConnection* bus, const char* name)
{
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusCallTimeoutMs, nullptr, &error);
    if (reply == nullptr)
    {
        g_clear_error(&error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

// Stops at the first owned name, so later names are not queried.
template <std::size_t N> bool AnyOwned(GDBusConnection* bus, const std::array<const char*, N>& names)
{
    for (const char* name : names)
    {
        if (HasOwner(bus, name))
            return true;
    }
    return false;
}

// Only a bus that is already there: looking for one must not start a bus daemon.
bool SessionBusKnown()
{
    // A set address means a bus is already known. Otherwise the bus socket under XDG_RUNTIME_DIR
    // must already exist.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0')
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime != nullptr && *runtime != '\0' &&
           g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS) != FALSE;
}

} // namespace

std::string ChooseInputMethod(std::string_view set_module, std::string_view xmodifiers, bool ibus_running,
                              bool fcitx_running)
{
    if (!set_module.empty())
        return std::string(set_module);
    if (ibus_running)
        return "ibus";
    if (fcitx_running)
        return "fcitx";
    // An X input method server other than these two may be what the user runs: GTK's XIM then.
    const std::size_t at = xmodifiers.find("@im=");
    if (at != std::string_view::npos)
    {
        // The server name is whatever follows "@im=". For example, "@im=other" returns empty and
        // leaves the choice to GTK, while "@im=ibus" or "@im=none" falls through to the simple
        // context.
        const std::string_view server = xmodifiers.substr(at + 4);
        if (!server.empty() && !server.starts_with("none") && !server.starts_with("ibus") &&
            !server.starts_with("fcitx"))
            return {};
    }
    return "gtk-im-context-simple";
}

void SetInputMethodModule()
{
    const char* set = std::getenv("GTK_IM_MODULE");
    const char* xmodifiers = std::getenv("XMODIFIERS");
    bool ibus = false;
    bool fcitx = false;
    // A user setting is never overridden, so the bus is not asked when GTK_IM_MODULE is non-empty.
    if ((set == nullptr || *set == '\0') && SessionBusKnown())
    {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus != nullptr)
        {
            ibus = AnyOwned(bus, kIbusNames);
            // Fcitx is checked only when no IBus name is owned, so IBus wins when both run.
            fcitx = !ibus && AnyOwned(bus, kFcitxNames);
            g_object_unref(bus);
        }
        g_clear_error(&error);
    }
    const std::string module =
        ChooseInputMethod(set != nullptr ? set : "", xmodifiers != nullptr ? xmodifiers : "", ibus, fcitx);
    if (!module.empty())
        g_setenv("GTK_IM_MODULE", module.c_str(), TRUE);
}

} // namespace host
