// The private per-user folder that holds the API socket, the single-instance lock and the forwarding
// socket. Both ends of the API compute it the same way, so a client only ever reaches a server of its
// own user:
//   1. $XDG_RUNTIME_DIR, when it is an absolute path to a directory of ours with no group or other
//      permission bits;
//   2. else /run/user/<uid>, under the same checks (cron jobs and clients started without the
//      session's environment find the session's folder this way);
//   3. else <cache folder>/brennoway/run ($XDG_CACHE_HOME, or ~/.cache), created with mode 0700:
//      no other user can create it first, unlike a name in /tmp. It is used only when a socket path
//      under it still fits sun_path;
//   4. else /tmp/brennoway-<uid>, created with mode 0700 and refused unless it is a real directory
//      (not a symbolic link), ours, and exactly 0700. Another user can plant that name first; the
//      refusal then says how to choose a folder instead.
// The order never depends on what exists in /tmp, so a client and its server cannot be split
// between two folders by someone removing or planting a folder there.
#pragma once

#include "common/result.h"
#include "platform/paths.h"

#include <cstddef>
#include <string>

namespace platform
{

// Room kept after the folder for "/" and the longest socket name placed there.
inline constexpr std::size_t kRuntimeNameReserve = 48;

// Where the fixed candidates live; tests point them at a sandbox.
struct RuntimePlaces
{
    std::string run_user_root = "/run/user";
    std::string tmp_root = "/tmp";
};

[[nodiscard]] common::Result<std::string> PrivateRuntimeDir(const EnvLookup& env, const RuntimePlaces& places);
// The same for this process's environment.
[[nodiscard]] common::Result<std::string> PrivateRuntimeDir();

} // namespace platform
