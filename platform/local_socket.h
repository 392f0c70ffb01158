// Unix domain stream sockets for the local API: a listener that recovers a stale socket file but
// never takes over a live one, a non-blocking connect whose errno tells absent from busy, the peer's
// credentials, and whole-buffer reads and writes that a second descriptor (an eventfd) can cut short.
//
// Connect errors, as the client reads them: ENOENT (no socket file) and ECONNREFUSED (a file left
// by a server that died) mean no server; EAGAIN means a server is there but its single backlog slot
// is taken, so it is busy; anything else is a real failure.
#pragma once

#include "common/result.h"
#include "platform/unique_fd.h"

#include <cstddef>
#include <optional>
#include <string>

#include <sys/types.h>

namespace platform
{

// sun_path holds 108 bytes, the terminating NUL included.
inline constexpr std::size_t kMaxLocalSocketPath = 107;

struct LocalListener
{
    UniqueFd fd; // non-blocking, so an accept after a spurious wake-up never blocks
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};

// Binds `path` with mode 0600 and listens with `backlog` (0: one client may wait while another is
// served). A leftover file nobody listens on is unlinked and bound again; a socket a live server
// listens on makes this fail with EADDRINUSE.
[[nodiscard]] common::Result<LocalListener> ListenLocal(const std::string& path, int backlog = 0);

// Removes the socket file only while it is still the one `listener` bound: a later server may have
// replaced it.
void UnlinkIfOurs(const LocalListener& listener);

// Connects to `path` without blocking on a full backlog; the socket is blocking once connected.
// The error's code is the errno of the failed call.
[[nodiscard]] common::Result<UniqueFd> ConnectLocal(const std::string& path);

// The uid of the peer process (for a client: of the server when it called listen), or nothing when
// the kernel does not say.
[[nodiscard]] std::optional<uid_t> PeerUid(int fd);

// Sends or reads exactly `size` bytes. False on any error, on end of input before `size` bytes, or
// as soon as `wake_fd` (when not -1) becomes readable.
[[nodiscard]] bool SendExact(int fd, const void* data, std::size_t size, int wake_fd = -1);
[[nodiscard]] bool ReadExact(int fd, void* data, std::size_t size, int wake_fd = -1);

} // namespace platform
