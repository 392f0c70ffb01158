// Process entry: chooses manual, command-line or window mode from argv and returns the exit code.
#pragma once

#include <string>

namespace entry
{

[[nodiscard]] int RunProcess(int argc, char** argv);

enum class Mode
{
    kCommandLine, // manual or --api client
    kWindow,
};

// Only argv[1] decides: an argument that begins with "-" or "/", other than "--gui" in any letter
// case, means command-line mode; anything else, and no argument at all, means window mode.
[[nodiscard]] Mode ChooseMode(int argc, char** argv);

// What window mode hands on as the launch arguments: argv[1..] joined with single spaces, each
// http(s) link on a line of its own, without leading spaces and tabs.
[[nodiscard]] std::string LaunchText(int argc, char** argv);

// True when any argument from argv[1] on that begins with "-" or "/" reads "?", "help" or "h"
// (ASCII case ignored) once all its leading "-" and "/" are stripped.
[[nodiscard]] bool IsHelpRequested(int argc, char** argv);

// The manual when help is requested anywhere on the line, else the --api client; a negative client
// result (no API command on the line) becomes 0.
[[nodiscard]] int RunCommandLineMode(int argc, char** argv);

} // namespace entry
