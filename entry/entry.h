// Process entry: chooses manual, command-line or window mode from argv and returns the exit code.
#pragma once

namespace entry
{

[[nodiscard]] int RunProcess(int argc, char** argv);

} // namespace entry
