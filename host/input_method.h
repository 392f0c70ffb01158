// Which GTK input method module the window asks for, chosen before GTK starts.
#pragma once

#include <string>
#include <string_view>

namespace host
{

// The module for GTK_IM_MODULE given what is running: the user's own setting wins; else the input
// method found on the session bus ("ibus", "fcitx"); else, when XMODIFIERS names no other X input
// method server, the simple context. Under a Chinese locale GTK would otherwise pick XIM, which
// with no server behind it stops the page from repainting once the text box has focus. Empty:
// leave GTK's own choice.
[[nodiscard]] std::string ChooseInputMethod(std::string_view set_module, std::string_view xmodifiers, bool ibus_running,
                                            bool fcitx_running);

// Sets GTK_IM_MODULE from ChooseInputMethod, asking the session bus (when there is one) which input
// methods run. Call before gtk_init.
void SetInputMethodModule();

} // namespace host
