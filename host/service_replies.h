// The replies and events of the host's services, built as the page expects them (members in their
// order, strings through JsonEscape). Free of GTK so the shapes can be checked without a display.
#pragma once

#include "host/services/media_server.h"
#include "host/settings_store.h"

#include <string>
#include <string_view>
#include <vector>

namespace host
{

[[nodiscard]] std::string PickReply(std::string_view id, bool cancel, const std::vector<std::string>& paths);
[[nodiscard]] std::string ActionReply(std::string_view id, bool ok);
[[nodiscard]] std::string ClipboardReply(std::string_view id, bool ok, std::string_view text);
[[nodiscard]] std::string DropEvent(const std::vector<std::string>& paths);

// "winpref": with op "set", takes saveSize/savePos (each missing one keeps its flag), stores both
// and answers the flags now in force; any other op only answers them.
[[nodiscard]] std::string HandleWinPref(const std::string& message, SaveFlags& flags, const SettingsStore& store);

// "mapFolder": `base_prefix` is where folder URLs start ("http://127.0.0.1:<port>/<token>/", or
// the media scheme's prefix); empty means no channel is ready yet.
[[nodiscard]] std::string HandleMapFolder(const std::string& message, services::MediaServer& server,
                                          std::string_view base_prefix);

} // namespace host
