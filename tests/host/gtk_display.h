// A private X server for the tests that need a display: Xvfb is started once per test binary,
// GTK is initialised against it, and the main loop is run until a condition holds or a budget ends.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <glib.h>

namespace host::test
{

// Starts Xvfb (once) and initialises GTK on it; false with a reason when there is no Xvfb or GTK
// cannot open it.
bool EnsureDisplay(std::string* why);

// Iterates the default main context until `done` holds or `budget` ends; returns `done()`.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds budget = std::chrono::seconds(60));

// Lets pending main-loop work run for `period`.
void Pump(std::chrono::milliseconds period);

// Resident set size of this process in bytes.
[[nodiscard]] std::size_t ResidentBytes();

} // namespace host::test
