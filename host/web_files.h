// The web files built into the module: the page, its bridge script, its style sheet and the icon.
// The build embeds web/index.html, web/app.js and web/app.css when the tree has them, else the
// small placeholder page in host/placeholder/.
#pragma once

#include <string_view>

namespace host
{

[[nodiscard]] std::string_view BuiltInPage();
[[nodiscard]] std::string_view BuiltInBridgeScript();
[[nodiscard]] std::string_view BuiltInStyleSheet();
[[nodiscard]] std::string_view BuiltInIcon(); // .ico bytes

} // namespace host
