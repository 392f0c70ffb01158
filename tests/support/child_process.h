// Servers the tests start as real processes (nginx, a forward proxy): a free loopback port, a child
// with its output in a log, the wait until it listens and its stop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace test_support
{

// A loopback port free at the moment of asking; 0 when none could be found.
[[nodiscard]] std::uint16_t FreeLoopbackPort();
// Whether something accepts connections on the loopback `port`.
[[nodiscard]] bool Accepts(std::uint16_t port);
// Starts argv[0] (a full path) with standard output and error appended to `log` and no standard
// input; the child's pid, or -1.
[[nodiscard]] pid_t SpawnLogged(const std::vector<std::string>& argv, const std::string& log);
// SIGTERM, then SIGKILL after 5 s; reaps the child and sets `pid` to -1. Nothing when `pid` <= 0.
void StopChild(pid_t& pid);
// Waits up to 10 s until every port in `ports` accepts: "" then; else why not, with the child stopped
// (or reaped when it exited at start).
[[nodiscard]] std::string WaitListening(pid_t& pid, const std::vector<std::uint16_t>& ports, const std::string& what);

} // namespace test_support
