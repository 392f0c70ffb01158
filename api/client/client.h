// The --api command-line client.
#pragma once

namespace api
{

// Runs the client over argv; returns the exit code, or -1 when argv holds no API command.
[[nodiscard]] int RunApiCommandLine(int argc, char** argv);

} // namespace api
