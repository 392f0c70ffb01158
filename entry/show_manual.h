// Getting the manual to the user from a process that may have been started anywhere: a terminal, a
// script with redirected output, a desktop launcher with nothing attached.
#pragma once

#include <string_view>

namespace entry
{

// Writes `text` (UTF-8, no byte-order mark) to standard output when that is a terminal, a regular
// file, a pipe or a socket; otherwise to the controlling terminal; otherwise to standard error when
// it is open. Never fails towards the caller.
void ShowManual(std::string_view text) noexcept;

} // namespace entry
