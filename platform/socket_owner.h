// Which user opened the other end of a TCP connection on this machine. Loopback TCP carries no
// credentials the way a Unix socket does, but the kernel knows the owner of every socket and says
// so through its socket-diagnostics interface (what `ss -e` shows): the peer's socket is looked up
// by its exact address pair.
#pragma once

#include <optional>

#include <sys/types.h>

namespace platform
{

// The uid owning the peer socket of the connected IPv4 TCP socket `fd`, when the peer is on this
// machine and the kernel answers; nothing otherwise.
[[nodiscard]] std::optional<uid_t> LocalTcpPeerUid(int fd);

} // namespace platform
