// Window mode. Until the window exists, the engine process runs without one (headless).
#pragma once

#include <string>

namespace entry
{

// Runs the engine process until it is asked to end; returns the exit code.
[[nodiscard]] int RunWindowMode(const std::string& launch_text);

} // namespace entry
